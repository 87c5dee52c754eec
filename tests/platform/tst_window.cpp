// The main window: options applied when ready, and what a close request does.
#include "test_main.h"

#include "window/quick_window_manager.h"

#include <QGuiApplication>
#include <QQuickWindow>
#include <QScreen>

using namespace kelvaro::platform;

namespace {
// Counts the close notifications, so a test can tell a refused close that was reported from one
// the listener never heard of.
struct CloseCounter : WindowListener {
    int closes = 0;
    void onWindowClose() override { ++closes; }
};
} // namespace

class TestWindow : public QObject {
    Q_OBJECT
private slots:
    void optionsAppliedWhenReady() {
        QQuickWindow window;
        window.resize(200, 100);
        // Starting maximized gives the WindowNoState check below something to prove; a fresh
        // window would pass it untouched.
        window.setWindowStates(Qt::WindowMaximized);
        QuickWindowManager manager(&window);
        bool called = false;
        WindowOptions options;
        options.size = QSize(420, 760);
        options.minimumSize = QSize(380, 640);
        options.title = QStringLiteral("Kelvaro Computer");
        options.backgroundColor = Qt::white;
        // The lambda sets a local by reference, so the test must stay in scope until it has run;
        // QTRY_VERIFY spins the event loop until then.
        auto ready = manager.waitUntilReadyToShow(options, [&]() -> QCoro::Task<> {
            called = true;
            co_return;
        });
        QVERIFY(!called); // the caller goes on while the window gets ready
        QTRY_VERIFY(called);
        QCOMPARE(window.windowStates(), Qt::WindowNoState);
        // The size asked for, as far as the screen's free area allows (this one is 600 high).
        const QRect area = window.screen()->availableGeometry();
        // boundedTo takes the smaller value of each dimension: with 600 free pixels of height,
        // both the 760 asked for and the minimum of 640 come down to 600.
        QCOMPARE(window.size(), QSize(420, 760).boundedTo(area.size()));
        QCOMPARE(window.minimumSize(), QSize(380, 640).boundedTo(area.size()));
        QVERIFY2(area.contains(window.geometry()), qPrintable(QStringLiteral("%1,%2 %3x%4").arg(window.x()).arg(window.y())
                                                                 .arg(window.width()).arg(window.height())));
        QCOMPARE(window.title(), QStringLiteral("Kelvaro Computer"));
        QCOMPARE(window.color(), QColor(Qt::white));
        QCOMPARE(window.flags() & Qt::WindowType_Mask, Qt::Window); // shown in the task bar
        // Centred within the free area, not the whole screen, hence the area's own x and y. A
        // window as high as the area gets a vertical offset of 0.
        QCOMPARE(window.position(), QPoint(area.x() + (area.width() - window.width()) / 2,
                                           area.y() + (area.height() - window.height()) / 2));
    }

    void closeHidesInPreventCloseModeOnly() {
        QQuickWindow window;
        int quits = 0;
        QuickWindowManager manager(&window, [&] { ++quits; });
        CloseCounter listener;
        manager.addListener(&listener);
        manager.show();
        QVERIFY(manager.isVisible());

        manager.setPreventClose(true);
        window.close();
        QCOMPARE(listener.closes, 1);
        QVERIFY(window.isVisible()); // the listener decides; the close itself was refused

        manager.removeListener(&listener);
        manager.setPreventClose(false);
        // With prevention off the close goes through, but it only hides the window: the quit
        // callback runs on destroy(), further down.
        window.close();
        QCOMPARE(listener.closes, 1);
        QVERIFY(!window.isVisible());
        QCOMPARE(quits, 0);

        manager.show();
        manager.destroy();
        QVERIFY(!window.isVisible());
        QCOMPARE(quits, 1);
    }

    void operationsAfterWindowGoneFail() {
        // On the heap so that it can die before its manager. Afterwards a query answers false,
        // while an operation throws.
        auto *window = new QQuickWindow;
        QuickWindowManager manager(window);
        delete window;
        QVERIFY(!manager.isVisible());
        QVERIFY_THROWS_EXCEPTION(kelvaro::Error, manager.show());
    }
};

KELVARO_TEST_MAIN(TestWindow)
#include "tst_window.moc"
