// The pairing's one owner against the real LAN server on port 3511 and the demo cloud: every
// road in and out of a pairing, and what each leaves behind (the LAN server's account, /ping,
// uploads, the advertisement, the catch-up, the stored pairing, the screen); the status the
// screens show in each state; a LAN upload completed while not signed in.
#include "test_main.h"
#include "await.h"
#include "dashboard_fixture.h"

#include "screens/dashboard/dashboard_screen.h"
#include "screens/dashboard/surveys_tab.h"
#include "screens/dashboard/transfers_tab.h"
#include "screens/pairing_screen.h"
#include "services/http_server_service.h"
#include "services/mdns_service.h"
#include "services/pairing_service.h"
#include "services/pairing_watch.h"
#include "services/sync_service.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>

using namespace kelvaro;
using namespace kelvaro::app;
using namespace kelvaro::platform;
using namespace kelvaro::test;

namespace {

struct Answer {
    int status = 0;
    QByteArray body;
};

// One request to the LAN server on this computer.
Answer lanRequest(const QByteArray &method, const QString &path, const QByteArray &body = {}) {
    QNetworkAccessManager network;
    QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:3511") + path));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    QNetworkReply *reply = network.sendCustomRequest(request, method, body);
    QSignalSpy done(reply, &QNetworkReply::finished);
    done.wait(20000);
    Answer answer{reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->readAll()};
    reply->deleteLater();
    return answer;
}

Answer post(const QString &path, const QJsonObject &body) {
    return lanRequest("POST", path, QJsonDocument(body).toJson(QJsonDocument::Compact));
}

QString pingedUid() { return QJsonDocument::fromJson(lanRequest("GET", "/ping").body).object().value("uid").toString(); }

// Starting an upload as `uid`: 200 when the server takes that account, 403 when it does not.
int initAs(const QString &uid) {
    return post("/upload/init", {{"uid", uid}, {"fileName", "probe.jpg"}, {"totalChunks", 1}, {"totalBytes", 1}}).status;
}

// Which advertisements run now, by instance name.
class RecordingAdvertiser : public DnsSdAdvertiser {
public:
    QStringList running;
    class Broadcast : public DnsSdBroadcast {
    public:
        Broadcast(RecordingAdvertiser &owner, QString name) : _owner(owner), _name(std::move(name)) {}
        ~Broadcast() override { _owner.running.removeAll(_name); }
        QCoro::Task<> ready() override { co_return; }
        QCoro::Task<> start() override {
            _owner.running << _name;
            co_return;
        }
        QCoro::Task<> stop() override {
            _owner.running.removeAll(_name);
            co_return;
        }

    private:
        RecordingAdvertiser &_owner;
        QString _name;
    };
    std::unique_ptr<DnsSdBroadcast> createBroadcast(DnsSdService service) override {
        return std::make_unique<Broadcast>(*this, service.name);
    }
};

// The program's own store, with the first listener's answers held back until the test lets
// them go: an answer the store gave for an earlier state arrives after the state changed.
class HoldingStore : public DocumentStoreClient {
public:
    explicit HoldingStore(std::shared_ptr<DocumentStoreClient> real) : _real(std::move(real)) {}
    bool holding = true;
    int held() const { return int(_queued.size()); }
    void release() {
        holding = false;
        for (auto &deliver : std::exchange(_queued, {}))
            deliver();
    }

    void setPersistence(bool enabled, qint64 size) override { _real->setPersistence(enabled, size); }
    void keepOutOfCache(QString collectionId) override { _real->keepOutOfCache(collectionId); }
    QCoro::Task<WriteOutcome> writeDocument(QString path, FieldMap fields, WriteMode mode, WriteWait wait) override {
        return _real->writeDocument(std::move(path), std::move(fields), mode, wait);
    }
    QCoro::Task<WriteOutcome> deleteDocument(QString path, WriteWait wait) override {
        return _real->deleteDocument(std::move(path), wait);
    }
    QCoro::Task<DocumentSnapshot> readDocument(QString path) override { return _real->readDocument(std::move(path)); }
    QCoro::Task<QuerySnapshot> runQuery(Query query) override { return _real->runQuery(std::move(query)); }
    ListenerRegistration listenDocument(QString path, DocumentListener onSnapshot, ListenErrorHandler onError) override {
        return _real->listenDocument(std::move(path), std::move(onSnapshot), std::move(onError));
    }
    ListenerRegistration listenQuery(Query query, QueryListener onSnapshot, ListenErrorHandler onError) override {
        if (!holding || _heldOne)
            return _real->listenQuery(std::move(query), std::move(onSnapshot), std::move(onError));
        _heldOne = true;
        // Kept on its way even after the listener is removed, as an answer already sent is.
        return _real->listenQuery(
            std::move(query),
            [this, onSnapshot](const QuerySnapshot &snapshot) { _queued.append([onSnapshot, snapshot] { onSnapshot(snapshot); }); },
            [this, onError](const DocumentStoreError &error) { _queued.append([onError, error] { onError(error); }); });
    }

private:
    std::shared_ptr<DocumentStoreClient> _real;
    bool _heldOne = false;
    QList<std::function<void()>> _queued;
};

} // namespace

class TestPairingLifecycle : public QObject {
    Q_OBJECT

    std::unique_ptr<DashboardFixture> f;
    std::shared_ptr<RecordingAdvertiser> advertiser;

    // The account's pairing as the program has it after a start: the LAN server on its port,
    // the advertisement under the pairing token, the dashboard open.
    void startPaired() {
        advertiser = std::make_shared<RecordingAdvertiser>();
        Platform::registerService<DnsSdAdvertiser>(advertiser);
        await(HttpServerService::instance().start());
        await(MdnsService::instance().start(QStringLiteral("kv-token")));
        f->open();
        QTRY_VERIFY_WITH_TIMEOUT(PairingService::instance().state() == PairingService::State::SignedIn, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(f->read(f->devicePath()).getString("status"), QStringLiteral("online"), 15000);
    }

    // The phone pairs `uid` by the QR code's session, as the screen reads it once a second.
    void pairBySession(const QString &uid) {
        auto *screen = qobject_cast<PairingScreenState *>(f->navigator->current());
        QVERIFY(screen);
        QVERIFY(QTest::qWaitFor([&] { return screen->isChecking(); }, 10000));
        f->phoneWrites("pairing_sessions/" + screen->sessionId(),
                       {{"status", "authorized"}, {"token", QString::fromLatin1(demoCustomToken(uid))}, {"uid", uid}});
    }

private slots:
    void init() { f = std::make_unique<DashboardFixture>(); }
    void cleanup() {
        f.reset();
        advertiser.reset();
    }

    // Each road, and everything it leaves in step. "old" is the account paired at the start,
    // "new" the one paired by the road.
    void eachRoadKeepsEverythingInStep_data() {
        QTest::addColumn<QString>("road");
        QTest::addColumn<QString>("account"); // the LAN server's account and /ping: "old", "new" or ""
        QTest::addColumn<QString>("advertised"); // "token", "new" or ""
        QTest::addColumn<bool>("syncRunning");
        QTest::addColumn<QString>("stored"); // "paired_uid"
        QTest::addColumn<QString>("screen");
        // After a remote disconnect the LAN server stops; the pairing screen starts it again, for nobody.
        QTest::newRow("restore at start") << "restore" << "old" << "token" << true << "old" << "dashboard";
        QTest::newRow("sign-out") << "sign-out" << "" << "" << false << "" << "pairing";
        QTest::newRow("device document") << "device" << "" << "" << false << "" << "pairing";
        QTest::newRow("/disconnect") << "disconnect" << "" << "" << false << "" << "pairing";
        QTest::newRow("sign-out, then the session document") << "session" << "new" << "new" << true << "new" << "dashboard";
        QTest::newRow("sign-out, then the LAN token") << "token" << "new" << "new" << true << "new" << "dashboard";
        QTest::newRow("sign-out, then a sign-in while the QR code shows")
            << "sign-in" << "new" << "new" << true << "new" << "dashboard";
    }
    void eachRoadKeepsEverythingInStep() {
        QFETCH(QString, road);
        QFETCH(QString, account);
        QFETCH(QString, advertised);
        QFETCH(bool, syncRunning);
        QFETCH(QString, stored);
        QFETCH(QString, screen);
        startPaired();
        const QString oldUid = f->uid;
        const QString newUid = DashboardFixture::newUid(QStringLiteral("second"));
        const auto uidOf = [&](const QString &name) { return name == "old" ? oldUid : name == "new" ? newUid : QString(); };
        QCOMPARE(pingedUid(), oldUid);

        if (road == "sign-out" || road == "session" || road == "token" || road == "sign-in") {
            f->dashboard()->signOut();
            QTRY_VERIFY_WITH_TIMEOUT(f->onPairingScreen(), 15000);
        } else if (road == "device") {
            QTRY_VERIFY_WITH_TIMEOUT(PairingService::instance().watch() && PairingService::instance().watch()->isWatchingDevice(), 5000);
            QTest::qWait(500); // the watch has seen the cloud's "online"
            f->phoneWrites(f->devicePath(), {{"status", "disconnected"}});
        } else if (road == "disconnect") {
            QCOMPARE(post("/disconnect", {}).status, 200);
        }
        if (road == "session") {
            pairBySession(newUid);
        } else if (road == "token") {
            const Answer handed = post("/auth/token", {{"token", QString::fromLatin1(demoCustomToken(newUid))}});
            QVERIFY2(handed.status == 200, handed.body.constData());
        } else if (road == "sign-in") {
            await(f->cloud->account->signInWithCustomToken(QString::fromLatin1(demoCustomToken(newUid))));
        }
        if (screen == "dashboard")
            QTRY_VERIFY_WITH_TIMEOUT(f->dashboard() && PairingService::instance().isPaired(), 15000);
        else
            QTRY_VERIFY_WITH_TIMEOUT(f->onPairingScreen() && !PairingService::instance().isPaired(), 15000);

        auto &server = HttpServerService::instance();
        QCOMPARE(server.pairedUid(), uidOf(account));
        QTRY_VERIFY_WITH_TIMEOUT(server.isRunning(), 5000);
        QCOMPARE(pingedUid(), uidOf(account));
        // Uploads go as the paired account only; after an unpairing, as nobody.
        QCOMPARE(initAs(oldUid), account == "old" ? 200 : 403);
        QCOMPARE(initAs(newUid), account == "new" ? 200 : 403);
        const QString advertisedName = advertised == "token" ? MdnsService::instanceName(QStringLiteral("kv-token"))
                                                             : MdnsService::instanceName(uidOf(advertised));
        QTRY_COMPARE_WITH_TIMEOUT(advertiser->running, advertised.isEmpty() ? QStringList() : QStringList{advertisedName},
                                  5000);
        QTRY_COMPARE_WITH_TIMEOUT(DesktopSyncService::instance().isCatchUpRunning(), syncRunning, 15000);
        if (syncRunning)
            QCOMPARE(DesktopSyncService::instance().uid(), std::optional(uidOf(account)));
        QCOMPARE(f->preferences->values.value("paired_uid").toString(), uidOf(stored));
        QCOMPARE(PairingService::instance().account(), uidOf(account));
        // The presence and the watch for the phone's unpairing run while the dashboard shows
        // the signed-in pairing, for its account; they end with it.
        if (screen == "dashboard")
            QTRY_VERIFY_WITH_TIMEOUT(PairingService::instance().watch() && PairingService::instance().watch()->account() == uidOf(account) &&
                                         PairingService::instance().watch()->isPresenceRunning(),
                                     5000);
        else
            QVERIFY(!PairingService::instance().watch());
    }

    // What the header (the pill and the line under it), the live card and Settings say, by
    // state; Re-Pair leads back to the pairing screen with the pairing kept, and a new
    // hand-over returns to the dashboard.
    void theStatusSaysWhatWorks_data() {
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("status");
        QTest::addColumn<int>("live");
        QTest::addColumn<QString>("pill");
        QTest::newRow("signed in") << "signed in" << "" << int(TransfersTabState::Ready) << "Online";
        QTest::newRow("not signed in") << "not signed in" << QString::fromUtf8(DashboardScreenState::notSignedInText)
                                       << int(TransfersTabState::CloudRefused)
                                       << QString::fromUtf8(DashboardScreenState::notSignedInPill);
        QTest::newRow("refused") << "refused" << QString::fromUtf8(DashboardScreenState::refusedText)
                                 << int(TransfersTabState::CloudRefused)
                                 << QString::fromUtf8(DashboardScreenState::refusedPill);
    }
    void theStatusSaysWhatWorks() {
        QFETCH(QString, state);
        QFETCH(QString, status);
        QFETCH(int, live);
        QFETCH(QString, pill);
        startPaired();
        auto *dashboard = f->dashboard();
        QSignalSpy changes(dashboard, &DashboardScreenState::signInStatusChanged);
        QSignalSpy pillChanges(dashboard, &DashboardScreenState::cloudRoadChanged);
        if (state == "not signed in")
            await(f->cloud->account->signOut()); // the kept sign-in lost; the pairing stays
        else if (state == "refused")
            PairingService::instance().reportCloudRefusal(f->uid);
        QCOMPARE(dashboard->signInStatus(), status);
        QCOMPARE(dashboard->needsRePair(), !status.isEmpty());
        QCOMPARE(int(dashboard->transfers()->liveState()), live);
        QCOMPARE(dashboard->cloudRoadText(), pill);
        if (!status.isEmpty())
            QVERIFY(!pillChanges.isEmpty());
        // Where the sign-in is kept is told only while there is one.
        if (state == "not signed in")
            QCOMPARE(dashboard->settings()->signInKeptText(), QString());
        if (status.isEmpty()) {
            QCOMPARE(dashboard->transfers()->liveTitle(), QStringLiteral("मीडिया की प्रतीक्षा में (फ़ाइलें प्राप्त करने के लिए तैयार)"));
            return;
        }
        QVERIFY(changes.size() >= 1);
        QCOMPARE(dashboard->transfers()->liveTitle(), status);
        // The LAN still takes the paired account's files.
        QCOMPARE(initAs(f->uid), 200);

        dashboard->rePair();
        QVERIFY(f->onPairingScreen());
        QCOMPARE(f->preferences->values.value("paired_uid").toString(), f->uid);
        const Answer handed = post("/auth/token", {{"token", QString::fromLatin1(demoCustomToken(f->uid))}});
        QVERIFY2(handed.status == 200, handed.body.constData());
        QTRY_VERIFY_WITH_TIMEOUT(f->dashboard(), 10000);
        QCOMPARE(PairingService::instance().state(), PairingService::State::SignedIn);
        QCOMPARE(f->dashboard()->signInStatus(), QString());
    }

    // The phone hands its sign-in over while the dashboard is open and still waits on the
    // cloud: for the answer to its first query (a refusal, given for the signed-out state), or
    // for the kept sign-in to be read back. Every view follows the owner's new state at once,
    // and the answer for the earlier state, let go afterwards, changes nothing.
    void aSignInThatLandsWhileTheDashboardWaits_data() {
        QTest::addColumn<QString>("waiting");
        QTest::newRow("the first query's answer") << "query";
        QTest::newRow("the kept sign-in's restore") << "restore";
    }
    void aSignInThatLandsWhileTheDashboardWaits() {
        QFETCH(QString, waiting);
        await(HttpServerService::instance().start());
        await(f->cloud->account->signOut()); // paired, not signed in
        auto holding = std::make_shared<HoldingStore>(f->cloud->documents);
        std::unique_ptr<AccountBackedStore> slowStart;
        if (waiting == "restore") {
            // A start with a keychain that answers late: until it has, nobody is known.
            auto keychain = std::make_shared<MemorySecretStore>();
            keychain->delayMs = 1500;
            slowStart = std::make_unique<AccountBackedStore>(QStringLiteral("127.0.0.1:8080"), QString(), keychain);
            Platform::registerService<AccountService>(slowStart->account);
            holding = std::make_shared<HoldingStore>(slowStart->documents);
            holding->holding = false;
        }
        Platform::registerService<DocumentStoreClient>(holding);
        Platform::registerService<DocumentStore>(holding);
        PairingService::reset();
        PairingService::instance().restore();
        QCOMPARE(PairingService::instance().state(),
                 waiting == "restore" ? PairingService::State::Restoring : PairingService::State::NotSignedIn);
        auto *dashboard = f->open(0);
        SurveysTabState *surveys = dashboard->surveys();
        if (waiting == "query")
            QTRY_VERIFY_WITH_TIMEOUT(holding->held() > 0, 10000); // refused, the answer held back

        // The hand-over, as the LAN route makes it.
        const PairingService::Completion paired =
            await(PairingService::instance().completeByLanToken(QString::fromLatin1(demoCustomToken(f->uid)), QString()));
        QCOMPARE(paired.uid, f->uid);
        f->phoneWrites("visits/" + f->uid + "-race",
                       {{"userId", f->uid}, {"vehicleNumber", "RACE 1"}, {"createdAt", Timestamp::fromMSecsSinceEpoch(1'700'000'000'000)}});
        QCOMPARE(PairingService::instance().state(), PairingService::State::SignedIn);
        QTRY_COMPARE_WITH_TIMEOUT(surveys->surveys()->count(), 1, 10000);
        QCOMPARE(surveys->viewState(), SurveysTabState::Results);
        QCOMPARE(dashboard->transfers()->liveTitle(), QStringLiteral("मीडिया की प्रतीक्षा में (फ़ाइलें प्राप्त करने के लिए तैयार)"));
        QCOMPARE(dashboard->signInStatus(), QString());

        // The refusal given for the signed-out state comes in late: nothing changes.
        holding->release();
        QTest::qWait(300);
        QCOMPARE(surveys->viewState(), SurveysTabState::Results);
        QCOMPARE(surveys->surveys()->count(), 1);
        QCOMPARE(PairingService::instance().state(), PairingService::State::SignedIn);
        QCOMPARE(dashboard->transfers()->liveTitle(), QStringLiteral("मीडिया की प्रतीक्षा में (फ़ाइलें प्राप्त करने के लिए तैयार)"));
        f->phoneDeletes("visits/" + f->uid + "-race");
        f->navigator->replace(new PairingScreenState(*f->navigator)); // the dashboard goes before the store does
        PairingService::reset();
    }

    // The kept sign-in is gone but the pairing is not: a LAN upload completes, and its cloud
    // record waits, queued for its account, until that account signs in again.
    void aRecordMadeWhileNotSignedInArrivesAfterTheSignIn() {
        startPaired();
        await(f->cloud->account->signOut());
        QCOMPARE(PairingService::instance().state(), PairingService::State::NotSignedIn);
        const QString mediaId = QStringLiteral("m-") + f->uid;
        const Answer init = post("/upload/init", {{"uid", f->uid}, {"fileName", "IMG_1.jpg"}, {"totalChunks", 1},
                                                  {"totalBytes", 5}, {"mediaId", mediaId}, {"surveyId", "s-1"}});
        QVERIFY2(init.status == 200, init.body.constData());
        const QString uploadId = QJsonDocument::fromJson(init.body).object().value("uploadId").toString();
        QCOMPARE(lanRequest("PUT", "/upload/" + uploadId + "/0", "hello").status, 200);
        const Answer complete = lanRequest("POST", "/upload/" + uploadId + "/complete");
        QVERIFY2(complete.status == 200, complete.body.constData());

        const QString record = QStringLiteral("user_uploads/%1/files/%2").arg(f->uid, mediaId);
        QTest::qWait(1500);
        QVERIFY(!f->read(record).exists());
        QVERIFY(f->cloud->documents->queuedWriteCount() >= 1);

        await(f->cloud->account->signInWithCustomToken(QString::fromLatin1(demoCustomToken(f->uid))));
        QTRY_COMPARE_WITH_TIMEOUT(f->read(record).getString("status"), QStringLiteral("downloaded"), 20000);
        QCOMPARE(f->read(record).getString("source"), QStringLiteral("lan"));
    }
};

KELVARO_TEST_MAIN(TestPairingLifecycle)
#include "tst_pairing_lifecycle.moc"
