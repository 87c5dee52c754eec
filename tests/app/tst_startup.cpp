// The start-up sequence: order, one guard per step, the user interface last.
#include "test_main.h"
#include "await.h"
#include "fakes.h"
#include "log_capture.h"

#include "app_root.h"
#include "main.h"
#include "screens/splash_screen.h"
#include "services/autostart_service.h"
#include "services/http_server_service.h"
#include "services/pairing_service.h"
#include "services/tray_service.h"

#include "autostart/autostart.h"
#include "preferences/settings_preferences.h"

#include <QFile>
#include <QQuickView>

using namespace kelvaro;
using namespace kelvaro::test;
using kelvaro::platform::Platform;

namespace {
// Log lines in the order the steps must leave them. Three are error lines because registerFakes()
// provides no tray, no server engine and no advertiser: there the error is the proof that the step
// was reached. launchAtLogin.enable appears because no autostart choice is stored yet.
const QStringList stepMarkers = {
    "call: window.ensureInitialized",
    "call: launchAtLogin.enable",
    "TrayService initialize error: ",
    "call: cloud.initializeDefault",
    "call: documents.setPersistence",
    "HttpServerService start error: ",
    "call: preferences.setString pairing_token",
    "MdnsService: Error starting mDNS broadcast: ",
    "Starting the user interface",
};

// What the log shows of a marker: a call line ("call: x") or the program's own line.
int position(const LogCapture &log, const QString &marker) { return log.indexOf(marker); }
} // namespace

// Runs the whole of app::main() on fakes and reads the order of the steps from the log, where the
// fakes record their calls beside the program's own lines. The last test puts the real autostart
// entry and settings in place of two fakes.
class TestStartup : public QObject {
    Q_OBJECT

    std::shared_ptr<FakeWindowManager> window;
    std::shared_ptr<FakeLaunchAtLogin> launch;
    std::shared_ptr<FakePreferences> preferences;
    std::shared_ptr<FakeCloudApp> cloud;
    std::shared_ptr<FakeDocumentStore> documents;

    // The document store is not in the set passed to FakePlatform, so it is registered by hand at
    // the end. Adding a tray, server engine or advertiser here would remove error lines that
    // stepMarkers expects.
    void registerFakes() {
        const FakePlatform fakes({FakePlatform::Window, FakePlatform::LaunchAtLogin, FakePlatform::Preferences,
                                  FakePlatform::CloudApp},
                                 false);
        window = fakes.window;
        launch = fakes.launch;
        preferences = fakes.preferences;
        cloud = fakes.cloud;
        documents = fakes.documents;
        // Only the store's offline setting is asked at start: the store interface alone.
        Platform::registerService<platform::DocumentStore>(documents);
        // Tray, LAN server engine and DNS-SD advertiser are deliberately missing.
    }

private slots:
    // The services are singletons that outlive a test, so each is dropped before the next start.
    // The fakes are registered last, after Platform::reset().
    void init() {
        Platform::reset();
        app::HttpServerService::reset();
        app::PairingService::reset();
        app::TrayService::reset();
        app::AutostartService::reset();
        registerFakes();
    }

    void stepsRunInOrderAndUiStartsLast() {
        LogCapture log;
        // Stored before the start, so that the server can be seen below to have taken it over.
        preferences->values["paired_uid"] = QStringLiteral("uid-42");
        QQuickView view;
        app::BrevantaDesktopApp *root = await(app::main(view));

        // Compares neighbours, hence the start at 1. A marker that was not logged has a negative
        // position: the first test catches it as "before", and as "after" it cannot be greater
        // than a position of 0 or more.
        for (int i = 1; i < stepMarkers.size(); ++i) {
            const int before = position(log, stepMarkers[i - 1]);
            const int after = position(log, stepMarkers[i]);
            QVERIFY2(before >= 0 && after > before, qPrintable(stepMarkers[i - 1] + " then " + stepMarkers[i]));
        }
        QVERIFY(root);
        // app::main() returns while the splash is still up; where it goes next is not part of the
        // start-up sequence.
        QVERIFY(qobject_cast<app::SplashScreenState *>(root->navigator()->current()));
        QVERIFY(view.rootObject());

        // The window was shown, focused and put into prevent-close mode, in that order.
        QTRY_VERIFY(window->preventClose);
        QVERIFY(window->visible);
        QVERIFY(position(log, "call: window.show") < position(log, "call: window.focus"));
        QVERIFY(position(log, "call: window.focus") < position(log, "call: window.setPreventClose"));
        QCOMPARE(window->appliedOptions.size, QSize(420, 760));
        QCOMPARE(window->appliedOptions.minimumSize, QSize(380, 640));
        QCOMPARE(window->appliedOptions.title, QStringLiteral("Kelvaro Computer"));
        QVERIFY(window->appliedOptions.center);

        QCOMPARE(launch->appName, QStringLiteral("Kelvaro Computer"));
        QCOMPARE(launch->appPath, QCoreApplication::applicationFilePath());
        // Recorded once the entry has been enabled; launchAtLoginOnlyOnFirstStart relies on this
        // value at later starts.
        QCOMPARE(preferences->values.value("autostart_enabled"), QVariant(true));
        QCOMPARE(cloud->options.projectId, QStringLiteral("demo-kelvaro"));
        QVERIFY(documents->persistence);
        QCOMPARE(documents->cacheSize, -1);
        QCOMPARE(app::HttpServerService::instance().pairedUid(), QStringLiteral("uid-42"));
        // No token was stored beforehand, so this one was made during the start.
        QVERIFY(preferences->values.value("pairing_token").toString().startsWith("kv-"));
        // Each missing service is reported once.
        QCOMPARE(log.linesStartingWith("TrayService initialize error: ").size(), 1);
        QCOMPARE(log.linesStartingWith("MdnsService: Error starting mDNS broadcast: ").size(), 1);
    }

    // Each row names one call that must throw and the start of the line its guard logs.
    void failingStepIsLoggedAndLaterStepsRun_data() {
        QTest::addColumn<QString>("failingCall");
        QTest::addColumn<QString>("logPrefix");
        QTest::newRow("window") << "window.ensureInitialized" << "Window manager initialisation error: ";
        QTest::newRow("launch at login") << "launchAtLogin.enable" << "Launch at login setup error: ";
        QTest::newRow("cloud") << "cloud.initializeDefault" << "Cloud initialisation error: ";
        QTest::newRow("offline cache") << "documents.setPersistence" << "Firestore offline persistence error: ";
        // The key belongs to the name, so only the write of the token fails and the other
        // preference writes still work. The token is written within the advertiser's step, so that
        // step's guard reports it.
        QTest::newRow("preferences") << "preferences.setString pairing_token" << "MdnsService start error: ";
    }
    void failingStepIsLoggedAndLaterStepsRun() {
        QFETCH(QString, failingCall);
        QFETCH(QString, logPrefix);
        // The name goes into all five fakes, which saves a mapping from row to fake: only the fake
        // that makes the call of that name reacts to it.
        for (CallRecorder *fake : std::initializer_list<CallRecorder *>{window.get(), launch.get(), preferences.get(),
                                                                       cloud.get(), documents.get()})
            fake->failing.insert(failingCall);
        LogCapture log;
        QQuickView view;
        app::BrevantaDesktopApp *root = await(app::main(view));
        QVERIFY(root);
        // The fake's own message must follow the prefix, so the line is known to come from this
        // failure, and it may appear only once.
        QCOMPARE(log.linesStartingWith(logPrefix + failingCall + " failed on purpose").size(), 1);
        // Every later step still ran (the advertisement belongs to the token's own step).
        const int failedAt = stepMarkers.indexOf("call: " + failingCall);
        // For "window" failedAt is 0 and checking starts at 1. For "preferences" it is 6, and
        // checking starts at 8 with the user interface: marker 7, the advertiser's error, is
        // skipped because that step ends when the token cannot be written.
        const int firstLater = failingCall.startsWith("preferences") ? failedAt + 2 : failedAt + 1;
        for (int i = firstLater; i < stepMarkers.size(); ++i)
            QVERIFY2(position(log, stepMarkers[i]) > position(log, "call: " + failingCall), qPrintable(stepMarkers[i]));
        if (failingCall == QLatin1String("launchAtLogin.enable"))
            QVERIFY(!preferences->values.contains("autostart_enabled")); // tried again at the next start
    }

    // Starts the program twice on the same settings. A stored false counts as a choice already
    // made and is kept, whereas an absent key makes the next start try again, as the failing
    // "launch at login" row shows.
    void launchAtLoginOnlyOnFirstStart() {
        // Real autostart entry and settings file under the temporary home.
        auto autostart = std::make_shared<platform::XdgAutostart>();
        auto settings = std::make_shared<platform::SettingsPreferences>();
        Platform::registerService<platform::LaunchAtLogin>(autostart);
        Platform::registerService<platform::Preferences>(settings);
        {
            // The inner scope destroys the first view and its user interface before the second
            // start begins.
            QQuickView view;
            await(app::main(view));
        }
        QVERIFY(autostart->isEnabled());
        // Compared as an optional, so a key that was never written cannot pass for a stored value.
        QCOMPARE(settings->getBool("autostart_enabled"), std::optional<bool>(true));

        // The surveyor turned it off; a later start leaves it off.
        autostart->disable();
        // Entry and stored value are both turned off, so the two agree when the second start reads
        // them.
        settings->setBool("autostart_enabled", false);
        {
            QQuickView view;
            await(app::main(view));
        }
        QVERIFY(!autostart->isEnabled());
        QCOMPARE(settings->getBool("autostart_enabled"), std::optional<bool>(false));
    }
};

KELVARO_TEST_MAIN(TestStartup)
#include "tst_startup.moc"
