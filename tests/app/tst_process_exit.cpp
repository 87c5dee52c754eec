// How the program leaves: a quit request from the system takes the road of "Exit Kelvaro", and
// at the end the screens close before the services go, in the reverse order of their making.
#include "test_main.h"
#include "await.h"
#include "fakes.h"
#include "log_capture.h"

#include "app_root.h"
#include "lifecycle.h"
#include "screens/dashboard/dashboard_screen.h"
#include "services/http_server_service.h"
#include "services/pairing_service.h"
#include "services/process_exit.h"
#include "services/sync_service.h"

#include "http/mhd_http_server.h"

#include <QPointer>
#include <QQuickView>
#include <QTimer>

using namespace kelvaro;
using namespace kelvaro::test;
using kelvaro::platform::Platform;

class TestProcessExit : public QObject {
    Q_OBJECT

    std::shared_ptr<FakePreferences> preferences;
    std::shared_ptr<FakeAccountService> account;
    std::shared_ptr<FakeDocumentStore> documents;
    std::shared_ptr<FakeTrayIcon> tray;

private slots:
    void init() {
        const FakePlatform fakes({FakePlatform::Preferences, FakePlatform::Account, FakePlatform::Documents,
                                  FakePlatform::Window, FakePlatform::Tray});
        preferences = fakes.preferences;
        account = fakes.account;
        documents = fakes.documents;
        tray = fakes.tray;
        Platform::registerService<platform::HttpEngine>(std::make_shared<platform::MhdHttpEngine>());
    }

    // The dashboard closes while everything it uses is there (its offline mark is written),
    // and then every service goes.
    void shutDownClosesTheScreensBeforeTheServices() {
        preferences->values["paired_uid"] = QStringLiteral("u-exit");
        account->user = platform::CloudUser{QStringLiteral("u-exit"), {}, {}, {}};
        app::Lifecycle lifecycle({}); // the test registered the platform's services itself
        const QList<QPointer<QObject>> services{&app::HttpServerService::instance(), &app::DesktopSyncService::instance(),
                                                &app::PairingService::instance()};
        QQuickView view;
        app::registerQmlTypes(view);
        app::BrevantaDesktopApp *root = app::runApp(view);
        root->navigator()->replace(new app::DashboardScreenState(*root->navigator(), 0, false));

        lifecycle.shutDown(view, std::chrono::milliseconds(2000));
        QVERIFY(!view.findChild<app::BrevantaDesktopApp *>());
        for (const QPointer<QObject> &service : services)
            QVERIFY(!service);
        const bool markedOffline = std::any_of(documents->writes.cbegin(), documents->writes.cend(), [](const auto &write) {
            return write.path == QLatin1String("users/u-exit/devices/desktop") &&
                   write.fields.at(QStringLiteral("status")).toString() == QLatin1String("offline");
        });
        QVERIFY(markedOffline);
    }

    // The desktop session's quit (or any quit request) does not end the loop where it is: the
    // tray icon goes, the LAN server stops taking requests, and the loop ends with status 0.
    void aQuitRequestTakesTheExitRoad() {
        LogCapture log;
        app::takeQuitRequests(*QCoreApplication::instance());
        await(app::HttpServerService::instance().start(QStringLiteral("127.0.0.1"), 0));
        QVERIFY(app::HttpServerService::instance().isRunning());
        QTimer::singleShot(0, [] { QCoreApplication::quit(); });
        const int status = QCoreApplication::exec();
        QCOMPARE(status, 0);
        QVERIFY(app::isLeaving());
        QVERIFY(!app::HttpServerService::instance().isRunning());
        QVERIFY(log.indexOf(QStringLiteral("call: tray.destroy")) >= 0);
        QVERIFY2(log.indexOf(QStringLiteral("Leaving on a quit request")) >= 0, qPrintable(log.lines().join(u'\n')));
        app::HttpServerService::reset();
    }
};

KELVARO_TEST_MAIN(TestProcessExit)
#include "tst_process_exit.moc"
