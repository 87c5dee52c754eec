// The real tray on a private X display with a tray host: the icon is embedded, the menu holds
// the eight entries, and clicks made through the X server reach the tray service.
#include "test_main.h"
#include "await.h"
#include "fakes.h"
#include "x_display.h"

#include "services/tray_service.h"
#include "tray/system_tray_icon.h"

#include <QAction>
#include <QMenu>
#include <QProcess>
#include <QSystemTrayIcon>
#include <QWidget>

#include <cstdio>

using namespace kelvaro;
using namespace kelvaro::test;
using kelvaro::platform::Platform;

namespace {

// Sends input through the X server, as a user's mouse and keyboard do.
bool xdotool(const QStringList &arguments) {
    // waitForFinished blocks without running the application's event loop, so the tray reacts only
    // after this returns, which is why callers poll for the effect. A failed start, a run beyond 5
    // s or a nonzero exit code gives false.
    QProcess process;
    process.start(QStringLiteral("xdotool"), arguments);
    return process.waitForFinished(5000) && process.exitCode() == 0;
}

// The embedded window is a private Qt class, so it can only be recognised by its class name. A
// hidden one counts as absent, which lets the same lookup prove that the icon has gone.
QWidget *embeddedIconWindow() {
    for (QWidget *widget : QApplication::topLevelWidgets())
        if (qstrcmp(widget->metaObject()->className(), "QSystemTrayIconSys") == 0 && widget->isVisible())
            return widget;
    return nullptr;
}

} // namespace

// The slots share one tray and run in the order declared. The menu checks need the start-on-login
// state set in initTestCase, the toggle then changes it, and the exit test removes the icon, so it
// has to stay last.
class TestSystemTray : public QObject {
    Q_OBJECT

    std::shared_ptr<platform::SystemTrayIcon> tray;
    std::shared_ptr<FakeWindowManager> window;
    std::shared_ptr<FakeLaunchAtLogin> launch;
    // Statuses passed to the replaced exitProcess, kept in order so that a second exit would show.
    QList<int> exits;

private slots:
    void initTestCase() {
        // The tray host may still be starting, and without it there is nowhere to embed the icon.
        QTRY_VERIFY_WITH_TIMEOUT(QSystemTrayIcon::isSystemTrayAvailable(), 10000);
        tray = std::make_shared<platform::SystemTrayIcon>();
        window = std::make_shared<FakeWindowManager>();
        launch = std::make_shared<FakeLaunchAtLogin>();
        // Set before initialize(), so that the menu starts with "Start on Login" checked.
        launch->enabled = true;
        Platform::registerService<platform::TrayIcon>(tray);
        Platform::registerService<platform::WindowManager>(window);
        Platform::registerService<platform::LaunchAtLogin>(launch);
        Platform::registerService<platform::Preferences>(std::make_shared<FakePreferences>());
        // Records the status instead of ending the process, which would take the test run with it.
        app::TrayService::instance().exitProcess = [this](int status) -> QCoro::Task<> {
            exits << status;
            co_return;
        };
        await(app::TrayService::instance().initialize());
    }

    void iconIsEmbeddedWithItsToolTip() {
        // Embedding takes an exchange with the tray host through the X server, so the window is
        // polled for.
        QTRY_VERIFY_WITH_TIMEOUT(embeddedIconWindow(), 5000);
        QVERIFY(tray->isShown());
        QVERIFY(app::TrayService::instance().isIconShown());
        QCOMPARE(tray->icon()->toolTip(), QStringLiteral("Kelvaro Computer - Active"));
        QVERIFY(!tray->icon()->icon().isNull());
    }

    void menuHoldsTheEightEntriesInOrder() {
        const QList<QAction *> actions = tray->menu()->actions();
        QCOMPARE(actions.size(), 8);
        // An empty label stands for a separator. fromUtf8 is needed for the bytes outside ASCII.
        const QStringList labels = {QString::fromUtf8("Kelvaro Computer: Active \xF0\x9F\x9F\xA2"), "", "Open Kelvaro",
                                    "Open Storage Folder", "", "Start on Login", "", "Exit Kelvaro"};
        for (int i = 0; i < 8; ++i) {
            QCOMPARE(actions[i]->isSeparator(), labels[i].isEmpty());
            if (!labels[i].isEmpty())
                QCOMPARE(actions[i]->text(), labels[i]);
        }
        QVERIFY(!actions[0]->isEnabled());
        QVERIFY(actions[2]->isEnabled());
        QVERIFY(actions[5]->isCheckable());
        QVERIFY(actions[5]->isChecked());
        QVERIFY(!actions[2]->isCheckable());
    }

    void leftClickThroughXShowsTheWindow() {
        QWidget *icon = embeddedIconWindow();
        QVERIFY(icon);
        // Cleared first, so that only the click can make it true again.
        window->visible = false;
        // The point 4,4 is relative to the icon's own window, so the test does not depend on where
        // the host put it. Button 1 is the left one.
        QVERIFY(xdotool({"mousemove", "--window", QString::number(icon->winId()), "4", "4", "click", "1"}));
        QTRY_VERIFY(window->visible);
    }

    void toggleThroughTheRealMenuActsOnTheTraysCopy() {
        launch->enabled = false; // changed elsewhere; the tray still holds "on"
        // The tray holds "on", so the toggle must ask for "off". Had it read the fake's current
        // "off" first, it would have switched to "on".
        tray->menu()->actions()[5]->trigger();
        QTRY_VERIFY(!app::TrayService::instance().autoStartState());
        QVERIFY(!launch->enabled);
        // The actions are fetched from the menu again, so the check holds even if the toggle
        // rebuilt them. The count of 8 catches entries added twice.
        QTRY_VERIFY(!tray->menu()->actions()[5]->isChecked());
        QCOMPARE(tray->menu()->actions().size(), 8);
    }

    void rightClickThroughXOpensTheMenuAndExitEndsWithZero() {
        QWidget *icon = embeddedIconWindow();
        QVERIFY(icon);
        QVERIFY(xdotool({"mousemove", "--window", QString::number(icon->winId()), "4", "4", "click", "3"}));
        // The keys below go to whatever has the keyboard, so the menu has to be open before they
        // are sent.
        QTRY_VERIFY(tray->menu()->isVisible());
        // From no highlighted entry, Up wraps to the last one: "Exit Kelvaro".
        QVERIFY(xdotool({"key", "--delay", "100", "Up", "Return"}));
        QTRY_COMPARE(exits, QList<int>{0});
        QTRY_VERIFY(!embeddedIconWindow());
        QVERIFY(!tray->isShown());
    }

    void cleanupTestCase() {
        // The tray's widgets must go while the application still exists.
        app::TrayService::reset();
        // This fixture holds its own reference to the icon, so resetting the service and the
        // registry would not be enough to destroy it.
        tray.reset();
        Platform::reset();
    }
};

KELVARO_TEST_MAIN_WITH_TRAY(TestSystemTray)
#include "tst_system_tray.moc"
