#include "platform_services.h"
#include "single_instance.h"

#include "app_root.h"
#include "main.h"
#include "services/tray_service.h"

#include "kelvaro/platform/log.h"
#include "kelvaro/platform/tasks.h"
#include "kelvaro/platform/window_manager.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QIcon>
#include <QQuickView>
#include <QQuickWindow>
#include <QSGRendererInterface>

namespace {

// Without a display the program still serves uploads: it runs offscreen.
void chooseDisplay() {
#if defined(Q_OS_LINUX)
    if (qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        return;
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    else if (!qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "wayland;xcb;offscreen"); // falls through to offscreen if none connects
    else
        qputenv("QT_QPA_PLATFORM", "xcb;offscreen");
#endif
}

} // namespace

int main(int argc, char *argv[]) {
    QElapsedTimer sinceStart;
    sinceStart.start();
    const bool offscreenAsked = qgetenv("QT_QPA_PLATFORM") == "offscreen";
    chooseDisplay();

    QApplication application(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Kelvaro"));
    QApplication::setApplicationName(QStringLiteral("Kelvaro Computer"));
    QApplication::setApplicationVersion(QStringLiteral(KELVARO_VERSION_TEXT));
    // The window hides instead of closing; the process ends only when asked to.
    QApplication::setQuitOnLastWindowClosed(false);
    kelvaro::installDebugLog();

    // A second start (login plus a click on the menu entry) shows the running copy instead.
    kelvaro::host::SingleInstance single;
    const auto claimed = single.claim([]() {
        try {
            auto &window = kelvaro::platform::Platform::service<kelvaro::platform::WindowManager>();
            window.show();
            window.focus();
        } catch (const std::exception &e) {
            qCWarning(lcStartup).noquote() << QStringLiteral("Single instance show error: ") + kelvaro::errorText(e);
        }
    });
    if (claimed == kelvaro::host::SingleInstance::Outcome::HandedOver) {
        qCInfo(lcStartup) << "Kelvaro Computer is already running: its window was brought forward";
        return 0;
    }
    if (claimed == kelvaro::host::SingleInstance::Outcome::AlreadyRunning) {
        // Busy or stuck, it still holds the port and the files: a second copy would only fight it.
        qCInfo(lcStartup).noquote() << QStringLiteral("Kelvaro Computer is already running (process %1) but did not answer; "
                                                      "this start ends")
                                           .arg(single.holder());
        return 0;
    }

    if (QGuiApplication::platformName() == QLatin1String("offscreen")) {
        if (!offscreenAsked)
            qCWarning(lcStartup) << "No display available: running offscreen, no window will appear";
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    }
    QApplication::setWindowIcon(QIcon(QString::fromLatin1(kelvaro::app::TrayService::iconAsset)));

    // The main window's definition; App applies its own size and title once it is ready.
    QQuickView view;
    view.resize(420, 760);
    view.setTitle(QStringLiteral("Kelvaro Computer"));
    QObject::connect(&view, &QWindow::visibleChanged, &view, [&sinceStart](bool visible) {
        static bool reported = false;
        if (visible && !reported) {
            reported = true;
            qCInfo(lcStartup) << "Main window shown" << sinceStart.elapsed() << "ms after start";
        }
    });

    QObject::connect(&view, &QQuickWindow::frameSwapped, &view, [&sinceStart]() {
        static bool reported = false;
        if (!reported) {
            reported = true;
            qCInfo(lcStartup) << "First frame drawn" << sinceStart.elapsed() << "ms after start";
        }
    }, Qt::DirectConnection);

    kelvaro::host::registerPlatformServices(view);
    kelvaro::runDetached(
        [](QQuickView &view) -> QCoro::Task<> { co_await kelvaro::app::main(view); }(view),
        QStringLiteral("App main error: "), lcStartup());
    const int status = application.exec();
    // The platform's objects (the tray's widgets among them) go while the application exists.
    kelvaro::platform::Platform::reset();
    return status;
}
