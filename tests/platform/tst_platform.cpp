// The registry, the host's registration order, and the small information services.
#include "test_main.h"
#include "log_capture.h"

#include "platform_services.h"

#include "kelvaro/platform/http_engine.h"
#include "kelvaro/platform/network_info.h"
#include "kelvaro/platform/package_info.h"
#include "kelvaro/platform/preferences.h"
#include "kelvaro/platform/tasks.h"

#include <QQuickWindow>
#include <qcoro/qcorotimer.h>

using namespace kelvaro;
using namespace kelvaro::platform;

// Tests the service registry, what the host puts into it, and a few of the registered services.
// The registry is shared static state, so the tests that need services register the full set
// themselves and cleanup empties it afterwards. Services are then looked up by interface type, as
// the application does. The last test does without the registry and follows an exception out of a
// detached coroutine into the log.
class TestPlatform : public QObject {
    Q_OBJECT
private slots:
    // Without this, services from one test would still be there in the next, and both the
    // missing-service check and the exact list of names depend on a fresh start.
    void cleanup() { Platform::reset(); }

    void unregisteredServiceThrowsNamedError() {
        try {
            Platform::service<HttpEngine>();
            // If the lookup returned normally, the test would otherwise run to its end and pass.
            QFAIL("no error");
        } catch (const ServiceUnavailable &e) {
            // The message uses the service's readable name, not its C++ type.
            QCOMPARE(e.message(), QStringLiteral("HTTP server engine is not available: no implementation is registered"));
        }
    }

    void hostRegistersInOrder() {
        QQuickWindow window;
        host::registerPlatformServices(window);
        // The comparison is exact in content and order, so adding, dropping or moving a
        // registration in the host means changing this list too.
        QCOMPARE(Platform::registeredNames(),
                 QStringList({"DNS-SD advertiser", "cloud document store", "cloud document store client", "cloud functions",
                              "network reachability probe", "file and directory chooser",
                              "cloud account service", "cloud project initialisation", "application package information",
                              "key-value preferences", "tray icon and menu", "window manager", "launch at login",
                              "network information", "file and folder opener",
                              "HTTP server engine", "HTTP download client"}));
        // What the host registers is what App gets back.
        QVERIFY(Platform::has<Preferences>());
        QCOMPARE(Platform::service<PackageInfo>().appName(), QStringLiteral("Kelvaro Computer"));
    }

    void packageInfoComesFromTheBuild() {
        QQuickWindow window;
        host::registerPlatformServices(window);
        const auto &info = Platform::service<PackageInfo>();
        // The expected version is a macro set by the build, so no number has to be kept up to date
        // here.
        QCOMPARE(info.version(), QStringLiteral(KELVARO_TEST_VERSION));
        QVERIFY(!info.buildNumber().isEmpty());
    }

    void networkInfoListsLoopbackAndHost() {
        QQuickWindow window;
        host::registerPlatformServices(window);
        const auto &net = Platform::service<NetworkInfo>();
        bool loopback = false;
        for (const auto &interface : net.interfaces()) {
            QVERIFY(!interface.name.isEmpty());
            for (const QString &address : interface.ipv4) {
                // IPv6 addresses contain colons and dotted IPv4 ones do not, so a colon means an
                // address landed in the wrong list.
                QVERIFY2(!address.contains(u':'), qPrintable(address));
                // One match on one interface is enough, and later addresses cannot clear the flag
                // again.
                loopback = loopback || address == QLatin1String("127.0.0.1");
            }
        }
        QVERIFY(loopback);
        QVERIFY(!net.hostName().isEmpty());
        QVERIFY(!net.osVersion().isEmpty());
    }

    void detachedTaskLogsItsErrorWithPrefix() {
        test::LogCapture log;
        // The lambda object dies at the end of this statement while its coroutine is still asleep.
        // That works because it captures nothing; a capture would be left dangling after the
        // sleep.
        runDetached([]() -> QCoro::Task<> {
            // The pause makes the throw happen after runDetached has returned, when no caller is
            // left to catch it.
            co_await QCoro::sleepFor(std::chrono::milliseconds(5));
            throw Error(QStringLiteral("boom"));
        }(),
                    QStringLiteral("Worker error: "));
        // Waiting here runs the event loop, which the sleeping task needs to resume. The error
        // must be logged exactly once, as prefix plus message.
        QTRY_COMPARE(log.linesStartingWith(QStringLiteral("Worker error: ")), QStringList{"Worker error: boom"});
    }
};

KELVARO_TEST_MAIN(TestPlatform)
#include "tst_platform.moc"
