#include "app_root.h"

#include "qr_code.h"

#include "screens/routes.h"
#include "services/tray_service.h"

#include "kelvaro/platform/log.h"

#include <QImage>
#include <QLocale>
#include <QPainter>
#include <QPainterPath>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickImageProvider>
#include <QQuickStyle>
#include <QQuickView>

// Qt's own switch for mnemonic shortcuts (exported by Qt GUI, declared in no public header).
Q_GUI_EXPORT void qt_set_sequence_auto_mnemonic(bool enabled);

namespace kelvaro::app {

using platform::Platform;
using platform::WindowManager;

namespace {

// "image://rounded/<radius>/<resource path>": a resource image with rounded corners,
// drawn once at the requested size.
class RoundedImageProvider : public QQuickImageProvider {
public:
    RoundedImageProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}

    QImage requestImage(const QString &id, QSize *size, const QSize &requestedSize) override {
        const qsizetype slash = id.indexOf(u'/');
        const double radius = id.left(slash).toDouble();
        const QImage source(QStringLiteral(":/") + id.mid(slash + 1));
        const QSize target = requestedSize.isValid() ? requestedSize : source.size();
        QImage out(target, QImage::Format_ARGB32_Premultiplied);
        out.fill(Qt::transparent);
        QPainter painter(&out);
        painter.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
        QPainterPath clip;
        clip.addRoundedRect(QRectF(QPointF(0, 0), target), radius, radius);
        painter.setClipPath(clip);
        painter.drawImage(QRect(QPoint(0, 0), target), source);
        if (size)
            *size = target;
        return out;
    }
};

} // namespace

BrevantaDesktopApp::BrevantaDesktopApp(QObject *parent) : QObject(parent) {
    installRoutes(_navigator);
    initState();
}

BrevantaDesktopApp::~BrevantaDesktopApp() { dispose(); }

void BrevantaDesktopApp::initState() {
    try {
        Platform::service<WindowManager>().addListener(this);
        _listening = true;
    } catch (const std::exception &e) {
        qCWarning(lcWindow).noquote() << QStringLiteral("BrevantaDesktopApp window listener error: ") + errorText(e);
    }
}

void BrevantaDesktopApp::dispose() {
    if (!_listening)
        return;
    // The window manager may have gone first; then there is nothing left to unregister from.
    if (Platform::has<WindowManager>())
        Platform::service<WindowManager>().removeListener(this);
    _listening = false;
}

void BrevantaDesktopApp::start() { _navigator.show({Navigator::Screen::Splash}); }

void BrevantaDesktopApp::onWindowClose() {
    try {
        auto &windowManager = Platform::service<WindowManager>();
        // Hidden with no tray icon, the window could never come back: then closing ends it.
        if (windowManager.isPreventClose() && TrayService::instance().isIconShown())
            windowManager.hide();
        else
            windowManager.destroy();
    } catch (const std::exception &e) {
        qCWarning(lcWindow).noquote() << QStringLiteral("BrevantaDesktopApp onWindowClose error: ") + errorText(e);
    }
}

void registerQmlTypes(QQuickView &view) {
    // Once per process, before any view imports the controls: the Material style, and texts
    // drawn as written. Qt would take an "&" in a button's text as the marker of an Alt
    // shortcut ("Disconnect & Sign Out" would answer Alt+Space); the program has none.
    static const bool textRules = [] {
        QQuickStyle::setStyle(QStringLiteral("Material"));
        qt_set_sequence_auto_mnemonic(false);
        return true;
    }();
    Q_UNUSED(textRules);
    // The module "Kelvaro" (views and screen-state types) is compiled into this library.
    view.engine()->addImportPath(QStringLiteral("qrc:/"));
    // The window shows before its views load, and an accessibility client may ask about it then.
    // Qt Quick caches its lookup of the "Accessible" attached type on that first question, so its
    // types must already be registered or every view's names and roles read back empty for the run.
    QQmlComponent quickTypes(view.engine());
    quickTypes.setData("import QtQuick\nItem {}", QUrl());
    if (!view.engine()->imageProvider(QStringLiteral("rounded")))
        view.engine()->addImageProvider(QStringLiteral("rounded"), new RoundedImageProvider);
    if (!view.engine()->imageProvider(QStringLiteral("qr")))
        view.engine()->addImageProvider(QStringLiteral("qr"), new QrImageProvider);
}

BrevantaDesktopApp *runApp(QQuickView &view) {
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    auto *root = new BrevantaDesktopApp(&view);
    root->start();
    view.setInitialProperties({{QStringLiteral("app"), QVariant::fromValue(root)}});
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    view.setSource(ScreenState::viewUrl(QStringLiteral("Main")));
    for (const QQmlError &error : view.errors())
        qCWarning(lcApp).noquote() << "QML error:" << error.toString();
    return root;
}

} // namespace kelvaro::app
