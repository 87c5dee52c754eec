// The dashboard's shell against the demo cloud: the device watch and the remote disconnect,
// the sign-out, the presence, the reachability probe and the storage set-up offer.
#include "test_main.h"
#include "await.h"
#include "dashboard_fixture.h"
#include "log_capture.h"

#include "screens/dashboard/dashboard_screen.h"
#include "screens/pairing_screen.h"
#include "services/http_server_service.h"
#include "services/pairing_service.h"
#include "services/pairing_watch.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTcpServer>

using namespace kelvaro;
using namespace kelvaro::app;
using namespace kelvaro::platform;
using namespace kelvaro::test;

namespace {

// One device document state: missing, or present with a status (a QVariant of any type).
struct DeviceState {
    // Rows are brace-initialised in this field order, so {false, {}} is a missing document and
    // {true, "online", true} is a local write still waiting for the cloud. Fields left out keep
    // their defaults: confirmed and not cached.
    bool exists = true;
    QVariant status;
    bool pending = false; // this computer's own write, not yet the cloud's
    bool cached = false;  // from the cache, while the cloud's stream is silent
};

// An invalid status leaves the field out altogether, so {true, {}} becomes a document that exists
// without a status. That differs from {false, {}}, where the document itself is missing.
DocumentSnapshot snapshotOf(const DeviceState &state) {
    FieldMap fields;
    if (state.status.isValid())
        fields.emplace(QStringLiteral("status"), FieldValue::fromVariant(state.status));
    return DocumentSnapshot(DocumentReference(nullptr, QStringLiteral("users/u/devices/desktop")), state.exists, fields,
                            state.cached, std::nullopt, state.pending);
}

// GET /ping on the LAN server: the status code, or 0 when nothing answers.
int ping() {
    // The request runs asynchronously, so the spy is attached before finished can be emitted, and
    // wait() runs the event loop for up to five seconds. A refused connection or a timeout leaves
    // the status attribute invalid, and toInt() turns that into 0.
    QNetworkAccessManager network;
    QNetworkReply *reply = network.get(QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:3511/ping"))));
    QSignalSpy done(reply, &QNetworkReply::finished);
    done.wait(5000);
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    reply->deleteLater();
    return status;
}

} // namespace

// Lets the test table carry the list as a column. The macro has to stand at global scope, which is
// why it comes after the anonymous namespace has closed.
Q_DECLARE_METATYPE(QList<DeviceState>)

class TestDashboardShell : public QObject {
    Q_OBJECT

    std::unique_ptr<DashboardFixture> f;

private slots:
    // Qt Test calls init() before each data row as well as each plain test, and cleanup() after it
    // even when a check failed. Every row therefore starts with its own fixture, and preferences
    // set in one row do not reach the next through f.
    void init() { f = std::make_unique<DashboardFixture>(); }
    void cleanup() { f.reset(); }

    // Valid tabs run from 0 to 3. An index outside that range moves to the nearer end, so -1
    // becomes 0 and 7 becomes 3.
    void initialTabIsClamped_data() {
        QTest::addColumn<int>("asked");
        QTest::addColumn<int>("selected");
        QTest::newRow("below") << -1 << 0;
        QTest::newRow("surveys") << 0 << 0;
        QTest::newRow("settings") << 2 << 2;
        QTest::newRow("last") << 3 << 3;
        QTest::newRow("above") << 7 << 3;
    }
    void initialTabIsClamped() {
        QFETCH(int, asked);
        QFETCH(int, selected);
        auto *dashboard = f->open(asked);
        QCOMPARE(dashboard->initialTabIndex(), selected);
        QCOMPARE(dashboard->currentTabIndex(), selected);
        // The setter clamps in the same way as opening does: 9 ends at 3.
        dashboard->setCurrentTabIndex(9);
        QCOMPARE(dashboard->currentTabIndex(), 3);
    }

    // Each row lists snapshots in order of arrival. The watch is armed by a "paired" or "online"
    // status that the cloud has confirmed; only after that does "disconnected" or a missing
    // document count as an unpairing.
    void deviceWatchActsOnlyOnceArmed_data() {
        QTest::addColumn<QList<DeviceState>>("snapshots");
        QTest::addColumn<bool>("disconnects");
        QTest::addColumn<bool>("logged");
        using L = QList<DeviceState>;
        // Nothing has armed the watch yet, so a missing document is not taken for an unpairing.
        QTest::newRow("missing before armed") << L{{false, {}}} << false << false;
        QTest::newRow("disconnected before armed") << L{{true, "disconnected"}} << false << false;
        QTest::newRow("paired, then disconnected") << L{{true, "paired"}, {true, "disconnected"}} << true << false;
        QTest::newRow("online, then deleted") << L{{true, "online"}, {false, {}}} << true << false;
        // The presence write seen before the cloud has it, then the cloud's view without it.
        QTest::newRow("own pending online, then missing") << L{{true, "online", true}, {false, {}}} << false << false;
        // A cached "online" does not prove that the cloud holds the document, so it must not arm
        // the watch, just as a pending write must not.
        QTest::newRow("cached online, then missing") << L{{true, "online", false, true}, {false, {}}} << false << false;
        // The first snapshot is ignored as pending, the second arms the watch, and the third then
        // gives exactly one signal.
        QTest::newRow("own pending, then the cloud's online, then deleted")
            << L{{true, "online", true}, {true, "online"}, {false, {}}} << true << false;
        // The watch is armed by the first snapshot here, so this row shows that "pending", an
        // absent status and "offline" are not read as a disconnect.
        QTest::newRow("other statuses change nothing")
            << L{{true, "online"}, {true, "pending"}, {true, {}}, {true, "offline"}} << false << false;
        // The number 42 is reported in the log instead of being read as a status. It does not arm
        // the watch either, so the "disconnected" after it has no effect.
        QTest::newRow("a status of another type") << L{{true, 42}, {true, "disconnected"}} << false << true;
    }
    void deviceWatchActsOnlyOnceArmed() {
        QFETCH(QList<DeviceState>, snapshots);
        QFETCH(bool, disconnects);
        QFETCH(bool, logged);
        PairingWatch watch(f->uid);
        // Drops the live listener so that the fixture's cloud cannot slip a snapshot in between
        // the rows' own. onSnapshot() is then called directly, and the signals can be counted
        // without waiting.
        watch._device.remove(); // only the snapshots below
        QSignalSpy unpaired(&watch, &PairingWatch::phoneUnpaired);
        LogCapture log;
        for (const DeviceState &state : snapshots)
            watch.onSnapshot(snapshotOf(state));
        QCOMPARE(unpaired.size(), disconnects ? 1 : 0);
        QCOMPARE(!log.linesStartingWith("Device Firestore listener error: ").isEmpty(), logged);
    }

    // Follows one pairing from the first presence write to its end by the phone, which writes
    // "disconnected" into the same device document.
    void presenceIsWrittenAndTheCloudCanDisconnect() {
        auto *dashboard = f->open();
        // The device document: online, the store's own time, this computer's name.
        QTRY_COMPARE_WITH_TIMEOUT(f->read(f->devicePath()).getString("status"), QStringLiteral("online"), 10000);
        const DocumentSnapshot device = f->read(f->devicePath());
        QCOMPARE(device.getString("hostname"), QStringLiteral("survey-laptop"));
        const auto lastSeen = device.getTimestamp("lastSeen");
        QVERIFY(lastSeen);
        // The store sets the time, so it is compared with a tolerance of one minute in either
        // direction and not for equality.
        QVERIFY(qAbs(lastSeen->toMSecsSinceEpoch() - QDateTime::currentMSecsSinceEpoch()) < 60'000);
        QVERIFY(PairingService::instance().watch() && PairingService::instance().watch()->isPresenceRunning());
        QTRY_COMPARE_WITH_TIMEOUT(dashboard->pairedEmail(), f->email, 5000);

        // The spy must exist before the phone writes, or a quick notice would go uncounted.
        QSignalSpy notices(f->navigator.get(), &Navigator::noticeRequested);
        f->phoneWrites(f->devicePath(), {{"status", "disconnected"}});
        QTRY_VERIFY_WITH_TIMEOUT(f->onPairingScreen(), 10000);
        QCOMPARE(notices.size(), 1);
        QCOMPARE(notices[0][0].toString(), QString::fromUtf8(PairingService::cloudDisconnectMessage));
        QCOMPARE(notices[0][1].value<Navigator::NoticeKind>(), Navigator::Warning);
        // A disconnect from the cloud also ends the account session; it does more than change the
        // screen.
        QVERIFY(!f->cloud->account->currentUser());
    }

    // The two triggers are fired one after the other with no wait for the first to finish.
    // Whichever is handled first must make the other one do nothing.
    void lanRequestAndCloudDeletionTogetherDisconnectOnce() {
        f->open();
        QTRY_COMPARE_WITH_TIMEOUT(f->read(f->devicePath()).getString("status"), QStringLiteral("online"), 10000);
        QTRY_VERIFY(PairingService::instance().watch() && PairingService::instance().watch()->isWatchingDevice());
        // Without this pause the deletion could reach a watch that is not armed yet. It would then
        // be ignored, and the test would pass with just one real trigger.
        QTest::qWait(300); // the watch has seen its own "online"
        QSignalSpy notices(f->navigator.get(), &Navigator::noticeRequested);
        QSignalSpy navigations(f->navigator.get(), &Navigator::currentChanged);
        emit HttpServerService::instance().onDisconnectRequested();
        f->phoneDeletes(f->devicePath());
        QTRY_VERIFY_WITH_TIMEOUT(f->onPairingScreen(), 10000);
        // Leaves time for a second disconnect to show itself. Counting as soon as the pairing
        // screen appears would miss a late notice or navigation.
        QTest::qWait(1000);
        QCOMPARE(notices.size(), 1);
        QCOMPARE(navigations.size(), 1);
    }

    // The two ways out clear different keys. A remote disconnect forgets the phone and the storage
    // choice but keeps the email, while a sign-out forgets the uid and email but keeps the phone's
    // details and the storage choice.
    void eachWayOutForgetsItsOwnPreferences_data() {
        QTest::addColumn<bool>("signOut");
        QTest::addColumn<QStringList>("removed");
        QTest::addColumn<QStringList>("kept");
        const QStringList device = {"paired_device_id", "paired_device_name", "paired_device_os", "paired_at"};
        QTest::newRow("remote disconnect")
            << false << device + QStringList{"paired_uid", "storage_directory_configured"} << QStringList{"paired_email"};
        QTest::newRow("sign-out") << true << QStringList{"paired_uid", "paired_email"}
                                  << device + QStringList{"storage_directory_configured"};
    }
    void eachWayOutForgetsItsOwnPreferences() {
        QFETCH(bool, signOut);
        QFETCH(QStringList, removed);
        QFETCH(QStringList, kept);
        // The keys are filled in beforehand, so that a key absent at the end was really removed
        // and a key still present was really kept.
        for (const QString key : {"paired_device_id", "paired_device_name", "paired_device_os", "paired_at"})
            f->preferences->values[key] = QStringLiteral("stored");
        f->preferences->values["storage_directory_configured"] = true;
        auto *dashboard = f->open();
        QTRY_COMPARE_WITH_TIMEOUT(f->read(f->devicePath()).getString("status"), QStringLiteral("online"), 10000);
        if (signOut)
            dashboard->signOut();
        else
            emit HttpServerService::instance().onDisconnectRequested();
        QTRY_VERIFY_WITH_TIMEOUT(f->onPairingScreen(), 15000);
        for (const QString &key : removed)
            QVERIFY2(!f->preferences->values.contains(key), qPrintable(key));
        for (const QString &key : kept)
            QVERIFY2(f->preferences->values.contains(key), qPrintable(key));
        QVERIFY(!f->cloud->account->currentUser());
    }

    void signOutClearsTheCloudPresence() {
        auto *dashboard = f->open();
        QTRY_COMPARE_WITH_TIMEOUT(f->read(f->devicePath()).getString("status"), QStringLiteral("online"), 10000);
        // Presence lives in two documents, the device's and the user's. Both must be online first,
        // so that the later checks see a change and not a state that was there from the start.
        QTRY_COMPARE_WITH_TIMEOUT(f->read("users/" + f->uid).getString("desktop_status"), QStringLiteral("online"), 10000);
        QSignalSpy notices(f->navigator.get(), &Navigator::noticeRequested);
        dashboard->signOut();
        QTRY_VERIFY_WITH_TIMEOUT(f->onPairingScreen(), 15000);
        // Polled separately from the screen, because the deletion may become visible only after
        // the pairing screen is shown.
        QTRY_VERIFY_WITH_TIMEOUT(!f->read(f->devicePath()).exists(), 10000);
        const DocumentSnapshot account = f->read("users/" + f->uid);
        QCOMPARE(account.getString("desktop_status"), QStringLiteral("offline"));
        // QString compares null and empty as equal, so an empty stored address passes too.
        QCOMPARE(account.getString("desktop_ip"), QString());
        // A sign-out is the user's own choice and raises no notice, unlike a disconnect from the
        // cloud, which shows a warning.
        QCOMPARE(notices.size(), 0);
        QTest::qWait(1500); // a late presence write must not bring the device back
        QVERIFY(!f->read(f->devicePath()).exists());
    }

    void lanServerAfterEachWayOut_data() {
        QTest::addColumn<bool>("signOut");
        QTest::newRow("remote disconnect") << false;
        QTest::newRow("sign-out") << true;
    }
    void lanServerAfterEachWayOut() {
        QFETCH(bool, signOut);
        auto &server = HttpServerService::instance();
        await(server.start());
        // Set by hand so that the empty uid at the end of the test shows it was cleared and not
        // merely never set.
        server.setPairedUid(f->uid);
        QCOMPARE(ping(), 200);
        auto *dashboard = f->open();
        if (signOut) {
            dashboard->signOut();
        } else {
            // Watched from here: the server refuses from the disconnect until the pairing
            // screen starts it again.
            QSignalSpy navigations(f->navigator.get(), &Navigator::currentChanged);
            emit server.onDisconnectRequested();
            // The stop may be so short that polling misses it, so having already reached the
            // pairing screen is accepted as well.
            QTRY_VERIFY_WITH_TIMEOUT(!server.isRunning() || f->onPairingScreen(), 10000);
        }
        QTRY_VERIFY_WITH_TIMEOUT(f->onPairingScreen(), 15000);
        // The server is started again by the pairing screen, so it may still be down when that
        // screen first becomes current. The ping has to wait for it.
        QTRY_VERIFY_WITH_TIMEOUT(server.isRunning(), 5000);
        QCOMPARE(ping(), 200);
        // Either way out leaves nobody paired until the next pairing.
        QVERIFY(server.pairedUid().isEmpty());
    }

    // A LAN server that could not start says so in the window, with the reason, until it runs.
    void aLanServerThatCannotStartIsShown() {
        QTcpServer squatter;
        // Takes the LAN port on all IPv4 addresses before the server tries to. This needs the port
        // to be free at this point; otherwise the test stops here.
        QVERIFY(squatter.listen(QHostAddress::AnyIPv4, HttpServerService::port));
        auto &server = HttpServerService::instance();
        QVERIFY_THROWS_EXCEPTION(kelvaro::Error, await(server.start()));
        auto *dashboard = f->open();
        // Attached after opening, so it counts only the change from the problem text to an empty
        // one, which is the single change expected below.
        QSignalSpy changed(dashboard, &DashboardScreenState::lanProblemChanged);
        QVERIFY2(dashboard->lanProblem().startsWith(QString::fromUtf8(HttpServerService::startFailedText)), qPrintable(dashboard->lanProblem()));
        QVERIFY2(dashboard->lanProblem().contains(QLatin1String("3511")), qPrintable(dashboard->lanProblem()));
        // The port must be released before the second start, or that would fail like the first.
        squatter.close();
        await(server.start());
        QCOMPARE(changed.size(), 1);
        QCOMPARE(dashboard->lanProblem(), QString());
    }

    // The probe has two roads, a connection to the resolver's address and a lookup of the host
    // name, and one success is enough. In the second row the connection is refused, but
    // "localhost" resolves, so the result is online.
    void probeSaysOnlineWhenEitherRoadWorks_data() {
        QTest::addColumn<bool>("listening");
        QTest::addColumn<QString>("host");
        QTest::addColumn<bool>("online");
        QTest::newRow("resolver answers") << true << "" << true;
        QTest::newRow("refused, but the name resolves") << false << "localhost" << true;
        QTest::newRow("refused, no name") << false << "" << false;
    }
    void probeSaysOnlineWhenEitherRoadWorks() {
        QFETCH(bool, listening);
        QFETCH(QString, host);
        QFETCH(bool, online);
        QTcpServer resolver;
        // Port 0 lets the system pick a free port, which keeps the test from clashing with other
        // programs.
        QVERIFY(resolver.listen(QHostAddress::LocalHost, 0));
        // Read before the possible close(), since serverPort() gives 0 once the server has stopped
        // listening. A closed row then points at a real port where the connection is refused.
        const quint16 port = resolver.serverPort();
        if (!listening)
            resolver.close();
        f->preferences->values["reachability_resolver"] = QStringLiteral("127.0.0.1:%1").arg(port);
        f->preferences->values["reachability_host"] = host;
        auto *dashboard = f->open();
        await(dashboard->_checkInternetReachability());
        QCOMPARE(dashboard->isOnline(), online);
    }

    void pillFollowsTheProbe() {
        QTcpServer resolver;
        QVERIFY(resolver.listen(QHostAddress::LocalHost, 0));
        f->preferences->values["reachability_resolver"] = QStringLiteral("127.0.0.1:%1").arg(resolver.serverPort());
        // With no host name the resolver is the only road, so closing it is enough to take the
        // dashboard offline.
        f->preferences->values["reachability_host"] = QString();
        auto *dashboard = f->open();
        QVERIFY(dashboard->isOnline()); // online until a probe says otherwise
        QSignalSpy changes(dashboard, &DashboardScreenState::onlineChanged);
        await(dashboard->_checkInternetReachability());
        // The probe confirmed what was already shown, and an unchanged result emits no signal.
        QCOMPARE(changes.size(), 0);
        // The network goes: the next probe turns the pill red, once.
        resolver.close();
        await(dashboard->_checkInternetReachability());
        // The second failure in a row is there to show that staying offline is not announced
        // again.
        await(dashboard->_checkInternetReachability());
        QVERIFY(!dashboard->isOnline());
        QCOMPARE(changes.size(), 1);
        // Not an address at all: still a probe, still offline, no crash.
        f->preferences->values["reachability_resolver"] = QStringLiteral("not an address");
        await(dashboard->_checkInternetReachability());
        QVERIFY(!dashboard->isOnline());
        // Back: green after the next probe that succeeds.
        f->preferences->values["reachability_host"] = QStringLiteral("localhost");
        // The resolver setting is still unusable here, so the name lookup alone brings the
        // dashboard back online.
        await(dashboard->_checkInternetReachability());
        QVERIFY(dashboard->isOnline());
        // One change to offline and one back to online make two, although five probes have run.
        QCOMPARE(changes.size(), 2);
    }

    void anOlderProbeNeverOverwritesANewerOne() {
        auto *dashboard = f->open();
        // Probe 1 starts (slow: nothing answers its lookup), probe 2 starts and answers first.
        f->preferences->values["reachability_host"] = QStringLiteral("localhost");
        auto first = dashboard->_checkInternetReachability();
        auto second = dashboard->_checkInternetReachability();
        // The newer probe is awaited first and the older one after it, so the check below sees the
        // state once both have finished.
        await(std::move(second));
        await(std::move(first));
        QVERIFY(dashboard->isOnline());
    }

    // Closing the dashboard keeps the device document and marks it "offline", whereas a sign-out
    // deletes it. Waiting for "online" first makes sure that the closing caused the change.
    void closingWritesOffline() {
        f->open();
        QTRY_COMPARE_WITH_TIMEOUT(f->read(f->devicePath()).getString("status"), QStringLiteral("online"), 10000);
        // A screen that does nothing of its own (a pairing screen would pair again at once).
        f->navigator->replace(new ScreenState(*f->navigator, QStringLiteral("SplashScreen"), QString()));
        QTRY_COMPARE_WITH_TIMEOUT(f->read(f->devicePath()).getString("status"), QStringLiteral("offline"), 10000);
    }

    // An invalid QVariant stands for a preference that was never stored. A stored false counts the
    // same, so both lead to an offer after pairing; at start-up none is made.
    void storageSetupIsOfferedOnceAfterPairing_data() {
        QTest::addColumn<bool>("afterPairing");
        QTest::addColumn<QVariant>("configured");
        QTest::addColumn<bool>("offered");
        QTest::newRow("after pairing, never configured") << true << QVariant() << true;
        QTest::newRow("after pairing, configured") << true << QVariant(true) << false;
        QTest::newRow("after pairing, configured false") << true << QVariant(false) << true;
        QTest::newRow("at start-up") << false << QVariant() << false;
    }
    void storageSetupIsOfferedOnceAfterPairing() {
        QFETCH(bool, afterPairing);
        QFETCH(QVariant, configured);
        QFETCH(bool, offered);
        if (configured.isValid())
            f->preferences->values["storage_directory_configured"] = configured;
        // After pairing the dashboard opens on tab 2, the settings; otherwise it opens on tab 0.
        auto *dashboard = f->open(afterPairing ? 2 : 0, afterPairing);
        // The offer is tied to the first drawn frame, so the spy has to be attached before
        // firstFrameDrawn() is called.
        QSignalSpy requested(dashboard->settings(), &SettingsTabState::storageSetupDialogRequested);
        dashboard->firstFrameDrawn();
        dashboard->firstFrameDrawn(); // frames after the first change nothing
        // Gives a delayed or repeated request time to arrive, which matters most for the rows that
        // expect none.
        QTest::qWait(300);
        QCOMPARE(requested.size(), offered ? 1 : 0);
        if (!offered)
            return;
        // Only the end of the path is compared, because the part before it depends on the machine.
        QVERIFY(dashboard->settings()->dialogPath().endsWith("/Documents/survys"));
        dashboard->settings()->confirmStorageSetup();
        // Confirming stores the preference that suppresses the next offer, as the "configured" row
        // shows. It is polled because the write may finish after the call returns.
        QTRY_COMPARE(f->preferences->values.value("storage_directory_configured"), QVariant(true));
        QVERIFY(!dashboard->settings()->isStorageSetupDialogOpen());
    }
};

// The generated moc file is included below because the class with Q_OBJECT is declared in this
// source file and not in a header.
KELVARO_TEST_MAIN(TestDashboardShell)
#include "tst_dashboard_shell.moc"
