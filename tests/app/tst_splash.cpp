// The splash screen: what it shows, and where it goes after two seconds.
#include "test_main.h"
#include "await.h"
#include "fakes.h"
#include "log_capture.h"

#include "app_root.h"
#include "services/tray_service.h"
#include "screens/routes.h"
#include "screens/dashboard/dashboard_screen.h"
#include "screens/pairing_screen.h"
#include "screens/splash_screen.h"

#include <QElapsedTimer>
#include <QQuickItem>
#include <QQuickView>

using namespace kelvaro;
using namespace kelvaro::test;
using kelvaro::platform::Platform;

namespace {
// Tries one cast after another; a null current screen fails each cast too, because qobject_cast
// passes null through, so it ends as "none" and not as a crash.
QString screenName(const app::Navigator &navigator) {
    QObject *current = navigator.current();
    if (qobject_cast<app::DashboardScreenState *>(current))
        return QStringLiteral("dashboard");
    if (qobject_cast<app::PairingScreenState *>(current))
        return QStringLiteral("pairing");
    if (qobject_cast<app::SplashScreenState *>(current))
        return QStringLiteral("splash");
    return QStringLiteral("none");
}

// Walks the item tree depth first, an item's own text before that of its children. Items without a
// "text" property return an invalid QVariant and add nothing, nor do empty texts. The item must
// not be null.
QStringList texts(QQuickItem *item) {
    QStringList out;
    const QVariant text = item->property("text");
    if (text.isValid() && !text.toString().isEmpty())
        out << text.toString();
    for (QQuickItem *child : item->childItems())
        out << texts(child);
    return out;
}
} // namespace

// The routing tests drive a bare Navigator, the view test loads the real QML, and the close tests
// call the root's window listener directly. init() gives each test new fakes, so a test that sets
// nothing starts neither paired nor signed in.
class TestSplash : public QObject {
    Q_OBJECT

    std::shared_ptr<FakePreferences> preferences;
    std::shared_ptr<FakeAccountService> account;

private slots:
    void init() {
        const FakePlatform fakes({FakePlatform::Preferences, FakePlatform::Account, FakePlatform::Window});
        preferences = fakes.preferences;
        account = fakes.account;
    }

    // The stored uid is a QVariant so that a row can tell three cases apart: no value at all (an
    // invalid QVariant), an empty string, and a value that is not a string. The last two must
    // count as not paired.
    void routesAfterTwoSeconds_data() {
        QTest::addColumn<QVariant>("pairedUid");
        QTest::addColumn<bool>("signedIn");
        QTest::addColumn<bool>("accountFails");
        QTest::addColumn<QString>("expected");
        QTest::newRow("paired, not signed in") << QVariant("uid-1") << false << false << "dashboard";
        QTest::newRow("signed in, not paired") << QVariant() << true << false << "dashboard";
        QTest::newRow("neither") << QVariant() << false << false << "pairing";
        QTest::newRow("empty paired uid") << QVariant("") << false << false << "pairing";
        QTest::newRow("paired uid of wrong type") << QVariant(true) << false << false << "pairing";
        // The stored uid alone would lead to the dashboard, as in the first row; the failing
        // account call is what turns the result to pairing.
        QTest::newRow("account service error") << QVariant("uid-1") << false << true << "pairing";
    }
    void routesAfterTwoSeconds() {
        QFETCH(QVariant, pairedUid);
        QFETCH(bool, signedIn);
        QFETCH(bool, accountFails);
        QFETCH(QString, expected);
        // An invalid value leaves the key out of the store, which is a different case from storing
        // an empty string.
        if (pairedUid.isValid())
            preferences->values["paired_uid"] = pairedUid;
        if (signedIn)
            account->user = platform::CloudUser{"uid-2", "s@example.com", {}, {}};
        if (accountFails)
            account->failing.insert("account.currentUser");

        LogCapture log;
        app::Navigator navigator;
        app::installRoutes(navigator);
        QElapsedTimer clock;
        // Started before the splash screen exists, so the measured time cannot come out shorter
        // than the splash's own wait.
        clock.start();
        navigator.replace(new app::SplashScreenState(navigator));
        // Polls while the event loop runs, so the splash's timer can fire; the 5000 ms are only
        // the limit for giving up.
        QTRY_VERIFY_WITH_TIMEOUT(screenName(navigator) != "splash", 5000);
        // Two seconds are expected; the 100 ms below that leave room for a timer that fires
        // slightly early.
        QVERIFY(clock.elapsed() >= 1900);
        QCOMPARE(screenName(navigator), expected);
        // The cast gives null in the pairing rows, so these two checks apply to the dashboard rows
        // alone.
        if (auto *dashboard = qobject_cast<app::DashboardScreenState *>(navigator.current())) {
            QCOMPARE(dashboard->initialTabIndex(), 0);
            QCOMPARE(dashboard->showStorageSetup(), false);
        }
        // The error must be logged once in the failing row and not at all in the others, so an
        // unpaired start is not reported as an error.
        QCOMPARE(log.linesStartingWith("SplashScreen _checkAuthState error: ").size(), accountFails ? 1 : 0);
    }

    // A splash that has been replaced must not navigate when its time is up. Tab 2 marks the
    // dashboard put here by the test: one opened by the splash would have tab 0, as
    // routesAfterTwoSeconds checks.
    void splashRemovedMeanwhileGoesNowhere() {
        app::Navigator navigator;
        navigator.replace(new app::SplashScreenState(navigator));
        navigator.replace(new app::DashboardScreenState(navigator, 2, true));
        // Outlasts the two seconds with the event loop running, so a timer left over from the
        // splash would have fired by now.
        QTest::qWait(2300);
        auto *dashboard = qobject_cast<app::DashboardScreenState *>(navigator.current());
        QVERIFY(dashboard);
        QCOMPARE(dashboard->initialTabIndex(), 2);
    }

    void viewShowsSplashThenReplacesIt() {
        QQuickView view;
        app::registerQmlTypes(view);
        app::BrevantaDesktopApp *root = app::runApp(view);
        QVERIFY(view.errors().isEmpty());
        auto *loader = view.rootObject()->findChild<QQuickItem *>("screenLoader");
        QVERIFY(loader);
        // The loader may create its item on a later turn of the event loop, so the item is waited
        // for before it is used.
        QTRY_VERIFY(loader->property("item").value<QQuickItem *>());
        auto *splash = loader->property("item").value<QQuickItem *>();
        QCOMPARE(splash->objectName(), QStringLiteral("SplashScreen"));
        const QStringList shown = texts(splash);
        QVERIFY(shown.contains("Kelvaro Computer"));
        QVERIFY(shown.contains("Photo & Video Sync Server"));
        auto *logo = splash->findChild<QQuickItem *>("logo");
        QVERIFY(logo);
        QTRY_COMPARE(logo->property("status").toInt(), 1); // Image.Ready: the asset is in the program
        QCOMPARE(logo->width(), 120.0);

        // The item is read anew on each poll and tested for null first: the loader can be empty
        // between two screens, and the splash pointer taken above may no longer be valid after the
        // change.
        QTRY_VERIFY_WITH_TIMEOUT(loader->property("item").value<QQuickItem *>() &&
                                     loader->property("item").value<QQuickItem *>()->objectName() == "PairingScreen",
                                 5000);
        QVERIFY(texts(loader->property("item").value<QQuickItem *>()).contains("Scan this QR code with your mobile app to pair"));
        QCOMPARE(root->title(), QStringLiteral("Kelvaro Computer"));
    }

    // With a tray icon to come back from, the same close request hides the window while
    // preventClose is set and destroys it once that is off.
    void closeRequestHidesOrDestroys() {
        auto window = std::make_shared<FakeWindowManager>();
        Platform::registerService<platform::WindowManager>(window);
        auto tray = std::make_shared<FakeTrayIcon>();
        Platform::registerService<platform::TrayIcon>(tray);
        // TrayService initializes once per instance, so without the reset an instance used earlier
        // would ignore the tray registered above.
        app::TrayService::reset();
        await(app::TrayService::instance().initialize());
        app::BrevantaDesktopApp root;
        // The root adds itself as the window's one listener, so first() below is the root itself.
        QCOMPARE(window->listeners.size(), 1);
        window->visible = true;
        window->preventClose = true;
        window->listeners.first()->onWindowClose();
        QVERIFY(!window->visible);
        QVERIFY(!window->destroyed);
        window->preventClose = false;
        window->listeners.first()->onWindowClose();
        QVERIFY(window->destroyed);
    }

    void closeWithoutTrayIconEndsTheProgram() {
        // Hidden with no icon to bring it back, the window would be lost for good.
        auto window = std::make_shared<FakeWindowManager>();
        Platform::registerService<platform::WindowManager>(window);
        auto tray = std::make_shared<FakeTrayIcon>();
        // Set before initialize(), which then shows no icon. This is the one difference from the
        // hiding case above: preventClose is true in both.
        tray->available = false;
        Platform::registerService<platform::TrayIcon>(tray);
        app::TrayService::reset();
        await(app::TrayService::instance().initialize());
        app::BrevantaDesktopApp root;
        window->visible = true;
        window->preventClose = true;
        window->listeners.first()->onWindowClose();
        QVERIFY(window->destroyed);
    }
};

KELVARO_TEST_MAIN(TestSplash)
#include "tst_splash.moc"
