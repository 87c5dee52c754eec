// The advertisement as another machine on the LAN sees it, through the real avahi-daemon.
#include "test_main.h"
#include "await.h"
#include "log_capture.h"

#include "services/mdns_service.h"

#include "dnssd/avahi_advertiser.h"

#include <QProcess>
#include <QRegularExpression>

using namespace kelvaro;
using namespace kelvaro::test;
using kelvaro::app::MdnsService;
using kelvaro::platform::Platform;

namespace {
// Resolved "_kelvaro._tcp" services: one "name;port;txt" line each.
QStringList browse() {
    QProcess process;
    // -r resolves each service to its port and TXT data, -p prints fields separated by semicolons,
    // and -t ends the run once the known services are listed, instead of watching on.
    process.start(QStringLiteral("avahi-browse"), {"-rpt", "_kelvaro._tcp"});
    // The timeout returns a line of text, not an empty list, so it cannot pass for "nothing is
    // advertised" and it appears in the failure message.
    if (!process.waitForFinished(15000))
        return {QStringLiteral("avahi-browse did not finish")};
    QStringList found;
    for (const QString &line : QString::fromUtf8(process.readAllStandardOutput()).split(u'\n')) {
        const QStringList fields = line.split(u';');
        // Only "=" lines are resolved and carry all ten fields: 3 is the name, 8 the port, 9 the
        // TXT data. Keeping to IPv4 drops the second copy of a service announced over IPv6 as
        // well.
        if (fields.size() >= 10 && fields[0] == QLatin1String("=") && fields[2] == QLatin1String("IPv4"))
            found << fields[3] + u';' + fields[8] + u';' + fields[9];
    }
    // A service is listed once per network interface. Without this, the tests that expect exactly
    // one entry would depend on the machine's interfaces.
    found.removeDuplicates();
    return found;
}

// avahi-browse exits with an error when it cannot reach the daemon, so the exit code is the
// answer, whether or not any service is found.
bool daemonAnswers() {
    QProcess process;
    process.start(QStringLiteral("avahi-browse"), {"-pt", "_kelvaro._tcp"});
    return process.waitForFinished(15000) && process.exitCode() == 0;
}

// The advertisement appears or goes within a few seconds (goodbye packets take about one).
bool waitFor(const std::function<bool(const QStringList &)> &condition) {
    // Up to 30 readings with 300 ms between them, so at least 9 s pass before giving up, plus the
    // time each browse() takes.
    for (int i = 0; i < 30; ++i) {
        if (condition(browse()))
            return true;
        QTest::qWait(300);
    }
    return false;
}
} // namespace

class TestMdns : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        // A test whose daemon is missing fails rather than passing quietly.
        QVERIFY2(daemonAnswers(), "avahi-daemon is not running: start it as scripts/test does");
    }

    void init() {
        // Each test starts from a fresh service over the real Avahi advertiser, which is
        // registered after the platform reset so that it stays in place.
        Platform::reset();
        MdnsService::reset();
        Platform::registerService<platform::DnsSdAdvertiser>(std::make_shared<platform::AvahiAdvertiser>());
    }

    // Runs after failed tests too. An advertisement left behind would show up in the next test's
    // browse(), where the lists are compared as a whole.
    void cleanup() { await(MdnsService::instance().stop()); }

    // The advertised name ends in the first eight characters of the token: "kv-hp4niqogbo0" gives
    // "kv-hp4ni". A token of eight or fewer is used whole, while the TXT entry carries the full
    // token in each case.
    void advertisesNamePortAndTxt_data() {
        QTest::addColumn<QString>("token");
        QTest::addColumn<QString>("name");
        QTest::newRow("pairing token") << "kv-hp4niqogbo0" << "Kelvaro-kv-hp4ni";
        QTest::newRow("short token") << "abc" << "Kelvaro-abc";
        QTest::newRow("eight characters") << "uid12345" << "Kelvaro-uid12345";
    }
    void advertisesNamePortAndTxt() {
        QFETCH(QString, token);
        QFETCH(QString, name);
        LogCapture log;
        await(MdnsService::instance().start(token));
        QVERIFY(MdnsService::instance().isBroadcasting());
        QCOMPARE(log.linesStartingWith("MdnsService: Successfully started mDNS broadcast for _kelvaro._tcp on port 3511").size(), 1);
        // avahi-browse lists TXT strings last-first; on the wire "token" comes first.
        const QString expected = name + ";3511;\"version=1.0.0\" \"token=" + token + "\"";
        // The whole list must equal this one entry, so another _kelvaro._tcp service on the same
        // network makes the test fail.
        QVERIFY2(waitFor([&](const QStringList &found) { return found == QStringList{expected}; }),
                 qPrintable(browse().join(" | ")));

        await(MdnsService::instance().stop());
        QVERIFY(!MdnsService::instance().isBroadcasting());
        QCOMPARE(log.linesStartingWith("MdnsService: Stopped mDNS broadcast").size(), 1);
        QVERIFY2(waitFor([](const QStringList &found) { return found.isEmpty(); }), qPrintable(browse().join(" | ")));
    }

    // A second start without a stop must replace the first: one entry is left, and it carries the
    // second token's prefix.
    void startingTwiceAdvertisesOnce() {
        await(MdnsService::instance().start("first-token"));
        await(MdnsService::instance().start("second-token"));
        QVERIFY2(waitFor([](const QStringList &found) {
                     return found.size() == 1 && found.first().startsWith("Kelvaro-second-t;");
                 }),
                 qPrintable(browse().join(" | ")));
    }

    void stopWhenIdleOnlyResets() {
        LogCapture log;
        await(MdnsService::instance().stop());
        QVERIFY(log.linesStartingWith("MdnsService").isEmpty());
    }

    void noDaemonLeavesServiceIdle() {
        const QString config = qEnvironmentVariable("KELVARO_AVAHI_CONFIG");
        // Checked before the daemon is killed, because without the configuration it could not be
        // started again for the tests that follow.
        QVERIFY2(!config.isEmpty(), "KELVARO_AVAHI_CONFIG names the daemon's configuration (scripts/test sets it)");
        QCOMPARE(QProcess::execute("avahi-daemon", {"-k"}), 0);
        // --check returns 0 while a daemon is running, so this waits until it has really gone.
        QTRY_VERIFY_WITH_TIMEOUT(QProcess::execute("avahi-daemon", {"--check"}) != 0, 5000);
        LogCapture log;
        await(MdnsService::instance().start("kv-nodaemon"));
        // The result is kept and the daemon restarted before anything is checked. A failed check
        // returns from the test at once and would leave later tests without a daemon.
        const bool broadcasting = MdnsService::instance().isBroadcasting();
        QCOMPARE(QProcess::execute("avahi-daemon", {"-f", config, "--no-chroot", "-D"}), 0);
        QVERIFY(!broadcasting);
        QCOMPARE(log.linesStartingWith("MdnsService: Error starting mDNS broadcast: ").size(), 1);

        // The next start does not try to stop anything, and works once the client sees the daemon.
        QVERIFY(daemonAnswers());
        log.clear();
        // Tries for about 5 s or more, as the client may need a moment to notice the new daemon.
        for (int attempt = 0; attempt < 50 && !MdnsService::instance().isBroadcasting(); ++attempt) {
            QTest::qWait(100);
            await(MdnsService::instance().start("kv-again"));
        }
        QVERIFY(MdnsService::instance().isBroadcasting());
        // The failed start left nothing running, so the retries must not log a stop.
        QVERIFY(log.linesStartingWith("MdnsService: Stopped").isEmpty());
    }

    // start() is called only once here. The entry seen after the restart must therefore come from
    // the advertiser registering again by itself.
    void daemonRestartRegistersAgain() {
        const QString config = qEnvironmentVariable("KELVARO_AVAHI_CONFIG");
        QVERIFY2(!config.isEmpty(), "KELVARO_AVAHI_CONFIG names the daemon's configuration (scripts/test sets it)");
        await(MdnsService::instance().start("kv-restart"));
        // The entry has to be visible before the daemon is killed, or the last check could be met
        // by the first registration arriving late.
        QVERIFY(waitFor([](const QStringList &found) { return found.size() == 1; }));
        QCOMPARE(QProcess::execute("avahi-daemon", {"-k"}), 0);
        QTest::qWait(500);
        QCOMPARE(QProcess::execute("avahi-daemon", {"-f", config, "--no-chroot", "-D"}), 0);
        QVERIFY2(waitFor([](const QStringList &found) {
                     return found.size() == 1 && found.first().startsWith("Kelvaro-kv-resta;");
                 }),
                 qPrintable(browse().join(" | ")));
    }
};

KELVARO_TEST_MAIN(TestMdns)
#include "tst_mdns.moc"
