// The dashboard drawn on a real X display: not blank, and its Hindi labels drawn with real
// glyphs, not the boxes a missing font leaves.
#include "test_main.h"
#include "x_display.h"
#include "dashboard_fixture.h"

#include "app_root.h"
#include "screens/dashboard/dashboard_screen.h"

#include <QImage>
#include <QQuickItem>
#include <QQuickView>
#include <QSet>

#include <functional>

using namespace kelvaro;
using namespace kelvaro::app;
using namespace kelvaro::test;

namespace {

bool isDevanagari(QChar c) { return c.unicode() >= 0x0900 && c.unicode() <= 0x097F; }

// Every Devanagari letter of `text` replaced by `missing`, a code point no font has.
QString withMissingGlyphs(QString text, QChar missing) {
    for (QChar &c : text)
        if (isDevanagari(c))
            c = missing;
    return text;
}

} // namespace

class TestDashboardRender : public QObject {
    Q_OBJECT

    std::unique_ptr<DashboardFixture> fixture;

    static QImage drawn(QQuickView &view, QQuickItem *item) {
        QCoreApplication::processEvents();
        QTest::qWait(100);
        const QImage shot = view.grabWindow();
        const qreal ratio = shot.devicePixelRatio();
        const QRectF area = item->mapRectToScene(item->boundingRect());
        return shot.copy(QRectF(area.topLeft() * ratio, area.size() * ratio).toAlignedRect());
    }

private slots:
    void initTestCase() { fixture = std::make_unique<DashboardFixture>(); }
    void cleanupTestCase() { fixture.reset(); }

    void dashboardIsDrawnWithRealGlyphs() {
        QQuickView view;
        view.resize(420, 760); // the program's window size
        registerQmlTypes(view);
        BrevantaDesktopApp *root = runApp(view);
        root->navigator()->replace(new DashboardScreenState(*root->navigator(), 0, false));
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        auto *loader = view.rootObject()->findChild<QQuickItem *>("screenLoader");
        QTRY_VERIFY(loader->property("item").value<QQuickItem *>() &&
                    loader->property("item").value<QQuickItem *>()->objectName() == "DashboardScreen");
        auto *screen = loader->property("item").value<QQuickItem *>();
        // The new account has no surveys yet: the list settles on its empty notice.
        // The visible Hindi texts, through the visual tree (delegates are not QObject children).
        const auto labels = [&] {
            QList<QQuickItem *> found;
            const std::function<void(QQuickItem *)> walk = [&](QQuickItem *item) {
                if (!item->isVisible())
                    return;
                const QString text = item->property("text").toString();
                if (item->inherits("QQuickText") && item->width() > 0 && std::any_of(text.begin(), text.end(), isDevanagari))
                    found << item;
                for (QQuickItem *child : item->childItems())
                    walk(child);
            };
            walk(screen);
            return found;
        };
        const auto emptyNoticeShown = [&] {
            const QList<QQuickItem *> shown = labels();
            return std::any_of(shown.cbegin(), shown.cend(),
                               [](QQuickItem *l) { return l->property("text") == "अभी तक कोई सर्वे नहीं है"; });
        };
        QTRY_VERIFY_WITH_TIMEOUT(emptyNoticeShown(), 60000);

        // Every tab drawn, not blank: the header, tab bar and the tab's own cards leave many
        // colours on the white.
        auto *state = qobject_cast<DashboardScreenState *>(root->navigator()->current());
        for (int tab = 3; tab >= 0; --tab) {
            state->setCurrentTabIndex(tab);
            QTest::qWait(300);
            const QImage shot = view.grabWindow().convertToFormat(QImage::Format_RGB32);
            QSet<QRgb> colours;
            qsizetype inked = 0;
            for (int y = 0; y < shot.height(); ++y)
                for (int x = 0; x < shot.width(); ++x) {
                    colours.insert(shot.pixel(x, y));
                    inked += shot.pixel(x, y) != qRgb(255, 255, 255);
                }
            QVERIFY2(colours.size() > 50, qPrintable(QStringLiteral("tab %1: %2 colours").arg(tab).arg(colours.size())));
            QVERIFY2(inked > shot.width() * shot.height() / 100, qPrintable(QStringLiteral("tab %1: %2 pixels").arg(tab).arg(inked)));
        }

        // Each Hindi label against the same label in glyphs no font has: a missing font
        // would draw both as the same row of boxes.
        const QList<QQuickItem *> shown = labels();
        QVERIFY(shown.size() >= 5);
        for (QQuickItem *label : shown) {
            const QString text = label->property("text").toString();
            const QImage real = drawn(view, label);
            label->setProperty("text", withMissingGlyphs(text, QChar(0x0378)));
            const QImage boxes = drawn(view, label);
            // The yardstick: two different missing code points draw alike.
            label->setProperty("text", withMissingGlyphs(text, QChar(0x0379)));
            QCOMPARE(drawn(view, label), boxes);
            QVERIFY2(real != boxes, qPrintable(text + QStringLiteral(" is drawn as boxes")));
            label->setProperty("text", text);
        }
    }
};

KELVARO_TEST_MAIN_WITH_TRAY(TestDashboardRender)
#include "tst_dashboard_render.moc"
