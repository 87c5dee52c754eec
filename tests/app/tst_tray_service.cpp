// The tray's menu, its events, and its tick of the one launch-at-login state.
#include "test_main.h"
#include "await.h"
#include "fakes.h"
#include "log_capture.h"

#include "services/autostart_service.h"
#include "services/storage_settings_service.h"
#include "services/tray_service.h"

using namespace kelvaro;
using namespace kelvaro::test;
using kelvaro::platform::Platform;
using kelvaro::platform::TrayMenuItem;
using Kind = kelvaro::platform::TrayMenuItem::Kind;

// Events are sent straight to TrayService, as the tray would send them, and the results are read
// from the fakes and the log. Clicks start asynchronous work, so most of their effects are awaited
// with QTRY macros.
class TestTrayService : public QObject {
    Q_OBJECT

    std::shared_ptr<FakeTrayIcon> tray;
    std::shared_ptr<FakeWindowManager> window;
    std::shared_ptr<FakeLaunchAtLogin> launch;
    std::shared_ptr<FakeOpener> opener;
    // Statuses passed to exitProcess; it stays empty as long as nothing asked the program to
    // leave.
    QList<int> exits;

    // Looked up at each use, because init() resets the singleton and a kept reference would point
    // to the old instance.
    app::TrayService &service() { return app::TrayService::instance(); }

    // Clicks the entry as the menu holds it at this moment, with its current tick. An unknown key
    // fails the test and does not pass as a click without effect.
    void choose(const QString &key) {
        for (const TrayMenuItem &item : tray->menu)
            if (item.key == key)
                return service().onTrayMenuItemClick(item);
        QFAIL(qPrintable("no menu entry " + key));
    }

private slots:
    void init() {
        app::TrayService::reset();
        app::AutostartService::reset();
        app::StorageSettingsService::reset();
        const FakePlatform fakes({FakePlatform::Tray, FakePlatform::Window, FakePlatform::LaunchAtLogin, FakePlatform::Opener,
                                  FakePlatform::Preferences});
        tray = fakes.tray;
        window = fakes.window;
        launch = fakes.launch;
        opener = fakes.opener;
        exits.clear();
        // Replaces the real exit, which would end the test program, by a record of the status. It
        // must follow the reset above, since it is set on the new instance.
        service().exitProcess = [this](int status) -> QCoro::Task<> {
            exits << status;
            co_return;
        };
    }

    void initializeSetsIconTooltipAndTheEightEntries() {
        // Set before initialize(), which reads the state for the tick; the "autostart" entry is
        // therefore expected to be ticked.
        launch->enabled = true;
        await(service().initialize());
        QCOMPARE(tray->icon, QStringLiteral(":/Kelvaro/assets/images/app_icon.png"));
        QCOMPARE(tray->toolTip, QStringLiteral("Kelvaro Computer - Active"));
        // The order counts as well: other tests reach the autostart entry as menu[5], the sixth
        // entry with separators included.
        const QList<TrayMenuItem> expected = {
            {"status", Kind::Normal, QString::fromUtf8("Kelvaro Computer: Active \xF0\x9F\x9F\xA2"), false, false},
            TrayMenuItem::separator(),
            {"open", Kind::Normal, "Open Kelvaro", true, false},
            {"folder", Kind::Normal, "Open Storage Folder", true, false},
            TrayMenuItem::separator(),
            {"autostart", Kind::Checkbox, "Start on Login", true, true},
            TrayMenuItem::separator(),
            {"exit", Kind::Normal, "Exit Kelvaro", true, false},
        };
        QCOMPARE(tray->menu, expected);
        // The same sign again, this time by its code point, so a slip in the UTF-8 bytes above
        // would show.
        QVERIFY(tray->menu.first().label.endsWith(QStringLiteral(" ") + QString::fromUcs4(U"\U0001F7E2")));
        QCOMPARE(tray->listeners.size(), 1);
    }

    // initialize() counts as done after its first run, even if that run failed; only
    // TrayService::reset() allows another.
    void secondInitializeDoesNothingEvenAfterAFailure() {
        tray->failing << "tray.setContextMenu";
        LogCapture log;
        await(service().initialize());
        QCOMPARE(log.linesStartingWith("TrayManager setContextMenu error: ").size(), 1);
        // With the fault gone a second attempt would succeed and leave calls in the log, so the
        // empty log below proves that none was made.
        tray->failing.clear();
        log.clear();
        await(service().initialize());
        QVERIFY2(log.lines().filter("call: tray.").isEmpty(), qPrintable(log.lines().join('\n')));
        QVERIFY(tray->menu.isEmpty());
    }

    void failuresAreLoggedAndTheRestStillWorks_data() {
        QTest::addColumn<QString>("failing");
        QTest::addColumn<QString>("logged");
        QTest::addColumn<bool>("toolTipSet");
        QTest::addColumn<bool>("ticked");
        // Icon and tooltip share one guard and one message. The icon comes first, so its failure
        // leaves the tooltip unset too, while the menu is still built.
        QTest::newRow("icon") << "tray.setIcon" << "TrayManager setIcon error: " << false << true;
        QTest::newRow("tooltip") << "tray.setToolTip" << "TrayManager setIcon error: " << false << true;
        // Unknown, the tick shows on, as the Settings switch does.
        QTest::newRow("launch-at-login state") << "launchAtLogin.isEnabled" << "TrayService launch-at-login state error: "
                                               << true << true;
    }
    void failuresAreLoggedAndTheRestStillWorks() {
        QFETCH(QString, failing);
        QFETCH(QString, logged);
        QFETCH(bool, toolTipSet);
        QFETCH(bool, ticked);
        // Off in the launch-at-login row, so the tick expected there can only come from the
        // fallback and not from the real state.
        launch->enabled = !failing.startsWith("launchAtLogin");
        // Both fakes get the name; only the one that makes this call fails.
        tray->failing << failing;
        launch->failing << failing;
        LogCapture log;
        await(service().initialize());
        QCOMPARE(log.linesStartingWith(logged).size(), 1);
        QCOMPARE(!tray->toolTip.isEmpty(), toolTipSet);
        // The menu must be complete whichever call failed.
        QCOMPARE(tray->menu.size(), 8);
        QCOMPARE(tray->menu[5].checked, ticked);
    }

    // A desktop without a tray is a normal case: it gets one plain line, and no line may contain
    // "error" in any case of letters.
    void withoutATrayOneLineAndNoCrash() {
        tray->available = false;
        LogCapture log;
        await(service().initialize());
        QCOMPARE(log.lines().filter("error", Qt::CaseInsensitive).size(), 0);
        QCOMPARE(log.linesStartingWith("TrayService: the desktop has no system tray").size(), 1);
        QVERIFY(!service().isIconShown());
    }

    void clicksShowTheWindowOrTheMenu() {
        await(service().initialize());
        LogCapture log;
        service().onTrayIconMouseDown();
        // Joined into one string so that the order is checked too: the window is shown first and
        // then focused.
        QCOMPARE(log.lines().filter("call: window.").join(','), QStringLiteral("kelvaro.test: call: window.show,kelvaro.test: call: window.focus"));
        log.clear();
        choose("open");
        // The "open" entry makes the same two calls as a left click.
        QCOMPARE(log.lines().filter("call: window.").size(), 2);
        service().onTrayIconRightMouseDown();
        QCOMPARE(log.linesStartingWith("call: tray.popUpContextMenu").size(), 1);
        choose("status"); // informational: nothing happens
        QVERIFY(window->visible);
        QVERIFY(exits.isEmpty());
    }

    void folderOpensTheMediaRootCreatingIt() {
        await(service().initialize());
        const QString root = QDir::homePath() + "/Documents/survys";
        // Removed first, so that the folder found at the end must have been created by the click.
        QDir(root).removeRecursively();
        choose("folder");
        // The folder is opened asynchronously; once the opener has been called, the folder must
        // already exist.
        QTRY_COMPARE(opener->opened, QStringList{root});
        QVERIFY(QDir(root).exists());
    }

    // The tick is the one state: a change made elsewhere (the Settings switch) re-ticks the
    // menu, and a click does the opposite of what the tick shows.
    void tickFollowsTheOneStateAndAClickFlipsIt() {
        launch->enabled = true;
        await(service().initialize());
        QVERIFY(tray->menu[5].checked);
        // Goes through AutostartService and not through the tray, so the tick can change only if
        // TrayService hears of it and sends the menu again.
        app::AutostartService::instance().setEnabled(false);
        QTRY_VERIFY(!tray->menu[5].checked);
        QVERIFY(!launch->enabled);
        // The entry is unticked now, so this click turns launch at login on; the second click
        // below finds it ticked and turns it off.
        choose("autostart");
        QTRY_VERIFY(tray->menu[5].checked);
        QVERIFY(launch->enabled);
        QVERIFY(app::AutostartService::instance().isEnabled());
        // The platform hands out the interface; the cast gets back to the fake, whose stored
        // values can be read directly.
        auto *preferences = dynamic_cast<FakePreferences *>(&Platform::service<platform::Preferences>());
        QCOMPARE(preferences->values.value("autostart_enabled"), QVariant(true));
        choose("autostart");
        QTRY_VERIFY(!tray->menu[5].checked);
        QVERIFY(!launch->enabled);
    }

    // State and tick change only when the platform call succeeds, so the menu never shows a
    // setting that was not made.
    void failedToggleKeepsTheState() {
        await(service().initialize());
        QVERIFY(!tray->menu[5].checked);
        launch->failing << "launchAtLogin.enable";
        LogCapture log;
        choose("autostart");
        // The log line is awaited first: state and tick are expected to stay as they were, so
        // checking them earlier would pass before the toggle had run.
        QTRY_COMPARE(log.linesStartingWith("Failed to toggle auto start: ").size(), 1);
        QVERIFY(!service().autoStartState());
        QVERIFY(!tray->menu[5].checked);
    }

    // By the time the exit status arrives the icon must be gone, removed by exactly one call.
    void exitRemovesTheIconThenExitsWithZero() {
        await(service().initialize());
        LogCapture log;
        choose("exit");
        QTRY_COMPARE(exits, QList<int>{0});
        QVERIFY(!tray->iconSet);
        QCOMPARE(log.linesStartingWith("call: tray.destroy").size(), 1);
    }

    // The exit waits for the removal of the icon: when that throws, exitProcess is not reached and
    // the program keeps running.
    void failedRemovalDoesNotExit() {
        await(service().initialize());
        tray->failing << "tray.destroy";
        choose("exit");
        // There is no event to wait for when nothing should happen, so the loop runs for a short
        // while to give a wrong exit time to show.
        QTest::qWait(50);
        QVERIFY(exits.isEmpty());
    }
};

KELVARO_TEST_MAIN(TestTrayService)
#include "tst_tray_service.moc"
