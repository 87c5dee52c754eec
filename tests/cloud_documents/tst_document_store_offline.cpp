// The document store offline, with the program's own token path: the real account service
// (account emulator of the demo cloud) as the token source, with a keychain that answers a
// little late as at a cold start, against emulators of the suite's own whose rules refuse
// calls without the account's credentials. The network is taken away by proxies.

#include "await.h"
#include "cloud/documents/grpc_document_store.h"
#include "demo_cloud.h"
#include "emulator.h"
#include "file_size_limit.h"
#include "listener_recorder.h"
#include "log_capture.h"
#include "tcp_proxy.h"
#include "test_main.h"

#include "kelvaro/common/firestore_service.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <sqlite3.h>

using namespace kelvaro::platform;
using kelvaro::test::AccountBackedStore;
using kelvaro::test::await;
using kelvaro::test::MemorySecretStore;
using kelvaro::test::OwnEmulator;
using kelvaro::test::TcpProxy;

namespace {

const QString rules = QStringLiteral(R"(rules_version = '2';
service cloud.firestore {
  match /databases/{database}/documents {
    match /users/{uid}/{rest=**} {
      allow read, write: if request.auth != null && request.auth.uid == uid;
    }
    match /pairing_sessions/{id} {
      allow read, write: if true;
    }
    match /c/{id} {
      allow read, write: if true;
    }
  }
}
)");

// The emulator's administrator, as the phone's side of a test.
std::unique_ptr<GrpcDocumentStore> administrator(const QString &host, const QString &cacheDirectory = QString()) {
    GrpcDocumentStoreSettings settings;
    settings.emulatorHost = host;
    settings.cacheDirectory = cacheDirectory;
    auto store = std::make_unique<GrpcDocumentStore>(settings);
    store->setPersistence(!cacheDirectory.isEmpty(), -1);
    return store;
}

QStringList idsOf(const QuerySnapshot &snapshot) {
    QStringList ids;
    for (const DocumentSnapshot &document : snapshot.documents())
        ids.append(document.id());
    ids.sort();
    return ids;
}

// The bytes of the cache file and of its journal files.
QByteArray cacheBytes(const QString &directory) {
    QByteArray bytes;
    for (const QString &name : QDir(directory).entryList({QStringLiteral("document_cache.sqlite*")}, QDir::Files)) {
        QFile file(directory + QLatin1Char('/') + name);
        if (file.open(QIODevice::ReadOnly))
            bytes += file.readAll();
    }
    return bytes;
}

quint16 portOf(const QString &host) { return quint16(host.section(QLatin1Char(':'), -1).toUInt()); }

#define START_EMULATOR(emulator) QVERIFY2((emulator).start(), qPrintable((emulator).error()))

} // namespace

class DocumentStoreOfflineTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        QVERIFY2(kelvaro::test::waitForPort(QStringLiteral("127.0.0.1:9099"), 3000),
                 "the account emulator does not answer: start the demo cloud with cloud/start");
    }

    // Writes an earlier run could not send go out once the kept sign-in is back, under the
    // account that made them; sent before it, the rules would refuse and drop them.
    void writesOfAnEarlierRunArriveAfterARestart() {
        OwnEmulator emulator(rules);
        QTemporaryDir data;
        auto keychain = std::make_shared<MemorySecretStore>();
        const QString uid = kelvaro::test::uniqueId(QStringLiteral("restart-"));
        const QString device = QStringLiteral("users/%1/devices/desktop").arg(uid);
        {
            AccountBackedStore run(emulator.host(), data.path(), keychain); // the store is down
            await(run.account->signInWithCustomToken(QString::fromLatin1(kelvaro::test::demoCustomToken(uid))));
            QCOMPARE(await(run.documents->document(device).merge({{QStringLiteral("status"), QStringLiteral("online")}},
                                                                 WriteWait::Queued)),
                     WriteOutcome::Queued);
            QCOMPARE(await(run.documents->document(QStringLiteral("users/") + uid).merge({{QStringLiteral("desktop_port"), 3511}},
                                                                                        WriteWait::Queued)),
                     WriteOutcome::Queued);
            QCOMPARE(run.documents->queuedWriteCount(), 2);
        }
        START_EMULATOR(emulator);
        keychain->delayMs = 500;
        kelvaro::test::LogCapture log;
        AccountBackedStore restarted(emulator.host(), data.path(), keychain);
        QTRY_COMPARE_WITH_TIMEOUT(restarted.documents->queuedWriteCount(), 0, 30000);
        auto phone = administrator(emulator.host());
        QCOMPARE(await(phone->document(device).get()).getString(QStringLiteral("status")), QStringLiteral("online"));
        QCOMPARE(await(phone->document(QStringLiteral("users/") + uid).get()).getInteger(QStringLiteral("desktop_port")), 3511);
        QVERIFY2(log.linesStartingWith(QStringLiteral("DocumentStore write to")).isEmpty(),
                 qPrintable(log.lines().join(QLatin1Char('\n'))));
    }

    // Paired but not signed in: a write made for the account, and one the rules refused for
    // want of a sign-in, wait in the queue, across a restart, for that account's sign-in.
    void writesWaitForTheirAccountsSignIn() {
        OwnEmulator emulator(rules);
        START_EMULATOR(emulator);
        QTemporaryDir data;
        auto keychain = std::make_shared<MemorySecretStore>();
        const QString uid = kelvaro::test::uniqueId(QStringLiteral("unsigned-"));
        const QString record = QStringLiteral("users/%1/files/m-1").arg(uid);
        const QString account = QStringLiteral("users/") + uid;
        kelvaro::test::LogCapture log;
        {
            AccountBackedStore run(emulator.host(), data.path(), keychain);
            await(run.account->waitUntilRestored());
            QCOMPARE(await(run.documents->document(record).mergeAs(uid, {{QStringLiteral("status"), QStringLiteral("downloaded")}},
                                                                   WriteWait::Queued)),
                     WriteOutcome::Queued);
            // Sent without a sign-in, refused by the rules: not the write's fault.
            QCOMPARE(await(run.documents->document(account).merge({{QStringLiteral("desktop_port"), 3511}})),
                     WriteOutcome::Queued);
            QTRY_VERIFY_WITH_TIMEOUT(log.indexOf(QStringLiteral("DocumentStore write to ") + account + " waits for a sign-in") >= 0,
                                     10000);
            QCOMPARE(run.documents->queuedWriteCount(), 2);
        }
        AccountBackedStore restarted(emulator.host(), data.path(), keychain);
        await(restarted.account->waitUntilRestored());
        QTest::qWait(1000);
        QCOMPARE(restarted.documents->queuedWriteCount(), 2);
        auto phone = administrator(emulator.host());
        QVERIFY(!await(phone->document(record).get()).exists());

        await(restarted.account->signInWithCustomToken(QString::fromLatin1(kelvaro::test::demoCustomToken(uid))));
        QTRY_COMPARE_WITH_TIMEOUT(restarted.documents->queuedWriteCount(), 0, 30000);
        QCOMPARE(await(phone->document(record).get()).getString(QStringLiteral("status")), QStringLiteral("downloaded"));
        QCOMPARE(await(phone->document(account).get()).getInteger(QStringLiteral("desktop_port")), 3511);
        QVERIFY2(log.linesStartingWith(QStringLiteral("DocumentStore write to ") + record).isEmpty(),
                 qPrintable(log.lines().join(QLatin1Char('\n'))));
        QVERIFY(log.linesStartingWith(QStringLiteral("DocumentStore write to ") + account + " refused").isEmpty());
    }

    // Not signed in while the cache cannot keep its file: a write for the account cannot
    // wait for a sign-in that may come after this run, so its caller hears it was not sent.
    void aWriteTheCacheCannotKeepDoesNotWaitForASignIn() {
        OwnEmulator emulator(rules);
        START_EMULATOR(emulator);
        QTemporaryDir data;
        AccountBackedStore run(emulator.host(), data.path(), std::make_shared<MemorySecretStore>());
        await(run.account->waitUntilRestored());
        const QString uid = kelvaro::test::uniqueId(QStringLiteral("unkept-"));
        const QString record = QStringLiteral("users/%1/files/m-1").arg(uid);
        std::optional<DocumentStoreError::Code> refusal;
        bool told = false;
        {
            kelvaro::test::FileSizeLimit full(1);
            const FieldMap fields{{QStringLiteral("status"), QStringLiteral("downloaded")},
                                  {QStringLiteral("pad"), QString(20000, QLatin1Char('x'))}};
            auto write = [](DocumentReference document, QString account, FieldMap fields, std::optional<DocumentStoreError::Code> &refusal,
                            bool &told) -> QCoro::Task<> {
                try {
                    co_await document.mergeAs(account, fields, WriteWait::Queued);
                } catch (const DocumentStoreError &e) {
                    refusal = e.code();
                }
                told = true;
            }(run.documents->document(record), uid, fields, refusal, told);
            QTRY_VERIFY_WITH_TIMEOUT(told, 15000);
        }
        QCOMPARE(refusal, std::optional(DocumentStoreError::Code::Unavailable));
        QCOMPARE(run.documents->queuedWriteCount(), 0);
    }

    void anOfflineStartGivesTheCachedState_data() {
        QTest::addColumn<bool>("silent");
        QTest::newRow("network cut") << false;
        QTest::newRow("network gone silent") << true;
    }
    // A start without network: the token service and the store are out of reach. Reads and
    // listeners answer from the cache, a write waits quietly; a network that only went silent
    // still gets the listener its cached state within a few seconds.
    void anOfflineStartGivesTheCachedState() {
        QFETCH(bool, silent);
        const TcpProxy::Mode network = silent ? TcpProxy::Mode::Silent : TcpProxy::Mode::Cut;
        OwnEmulator emulator(rules);
        START_EMULATOR(emulator);
        TcpProxy accountService(9099);
        TcpProxy store(portOf(emulator.host()));
        QTemporaryDir data;
        auto keychain = std::make_shared<MemorySecretStore>();
        const QString uid = kelvaro::test::uniqueId(QStringLiteral("cold-"));
        const QString device = QStringLiteral("users/%1/devices/desktop").arg(uid);
        auto phone = administrator(emulator.host());
        await(phone->document(device).set({{QStringLiteral("status"), QStringLiteral("online")}}));
        {
            AccountBackedStore run(store.host(), data.path(), keychain, accountService.host());
            await(run.account->signInWithCustomToken(QString::fromLatin1(kelvaro::test::demoCustomToken(uid))));
            QVERIFY(!await(run.documents->document(device).get()).fromCache());
            QCOMPARE(await(run.documents->collection(QStringLiteral("users/%1/devices").arg(uid)).get()).size(), 1);
        }
        accountService.setMode(network);
        store.setMode(network);
        keychain->delayMs = 300;
        AccountBackedStore offline(store.host(), data.path(), keychain, accountService.host());

        kelvaro::test::DocumentRecorder events;
        ListenerRegistration registration = offline.documents->document(device).listen(events.onSnapshot(), events.onError());
        const qint64 opened = events.now();
        QVERIFY(events.waitFor([](const DocumentSnapshot &s) {
            return s.fromCache() && s.getString(QStringLiteral("status")) == QStringLiteral("online");
        }, 6000));
        QVERIFY2(events.arrivals.first() - opened < 4000, "the cached state came late");
        if (network == TcpProxy::Mode::Cut) {
            const DocumentSnapshot read = await(offline.documents->document(device).get());
            QVERIFY(read.fromCache());
            QCOMPARE(read.getString(QStringLiteral("status")), QStringLiteral("online"));
            const QuerySnapshot query = await(offline.documents->collection(QStringLiteral("users/%1/devices").arg(uid)).get());
            QVERIFY(query.fromCache());
            QCOMPARE(query.size(), 1);
            QCoro::Task<WriteOutcome> write = offline.documents->document(device).merge({{QStringLiteral("status"), QStringLiteral("offline")}});
            QTest::qWait(1000);
            QVERIFY(!write.isReady());
            QCOMPARE(offline.documents->queuedWriteCount(), 1);
            // The local view has the write at once.
            QCOMPARE(await(offline.documents->document(device).get()).getString(QStringLiteral("status")), QStringLiteral("offline"));
        }
        QVERIFY2(events.errors.isEmpty(), qPrintable(events.errors.join(QLatin1Char('\n'))));
    }

    // The cached answer to a query is what this program last knew: its own deletion and
    // writes, and without the documents an online answer no longer had.
    void aCachedQueryKnowsWhatChanged() {
        OwnEmulator emulator(rules);
        START_EMULATOR(emulator);
        TcpProxy network(portOf(emulator.host()));
        QTemporaryDir data;
        auto phone = administrator(emulator.host());
        for (const char *id : {"a", "b", "c", "e"})
            await(phone->document(QStringLiteral("c/") + QLatin1String(id)).set({{QStringLiteral("k"), 1}}));
        auto store = administrator(network.host(), data.path());
        const Query ones = store->collection(QStringLiteral("c")).where(QStringLiteral("k"), 1);
        QCOMPARE(idsOf(await(ones.get())), QStringList({"a", "b", "c", "e"}));

        await(phone->document(QStringLiteral("c/b")).remove());
        await(phone->document(QStringLiteral("c/c")).set({{QStringLiteral("k"), 2}}));
        QCOMPARE(idsOf(await(ones.get())), QStringList({"a", "e"}));
        QCOMPARE(await(store->document(QStringLiteral("c/e")).remove()), WriteOutcome::Applied);

        network.setMode(TcpProxy::Mode::Cut);
        QCOMPARE(await(store->document(QStringLiteral("c/a")).remove(WriteWait::Queued)), WriteOutcome::Queued);
        await(store->document(QStringLiteral("c/d")).set({{QStringLiteral("k"), 1}}, WriteWait::Queued));
        const QuerySnapshot cached = await(ones.get());
        QVERIFY(cached.fromCache());
        QCOMPARE(idsOf(cached), QStringList{"d"});
        QVERIFY(cached.documents().first().hasPendingWrites());
        const DocumentSnapshot deleted = await(store->document(QStringLiteral("c/a")).get());
        QVERIFY(deleted.fromCache() && !deleted.exists());

        // Back online, the queued writes land and the answers agree.
        network.setMode(TcpProxy::Mode::Forward);
        QTRY_COMPARE_WITH_TIMEOUT(store->queuedWriteCount(), 0, 20000);
        QCOMPARE(idsOf(await(phone->collection(QStringLiteral("c")).where(QStringLiteral("k"), 1).get())), QStringList{"d"});
    }

    // The pairing session carries the phone's sign-in token: it never reaches the cache file,
    // and a copy an older version left there goes.
    void theCacheFileNeverHoldsASessionToken() {
        OwnEmulator emulator(rules);
        START_EMULATOR(emulator);
        QTemporaryDir data;
        const QByteArray token = "custom-token-" + kelvaro::test::uniqueId(QStringLiteral("s")).toLatin1();
        const QString session = QStringLiteral("pairing_sessions/") + kelvaro::test::uniqueId(QStringLiteral("p"));
        auto phone = administrator(emulator.host());
        await(phone->document(session).set({{QStringLiteral("status"), QStringLiteral("authorized")},
                                            {QStringLiteral("token"), QString::fromLatin1(token)}}));
        {
            auto older = administrator(emulator.host(), data.path()); // caches everything
            QCOMPARE(await(older->document(session).get()).getString(QStringLiteral("token")), QString::fromLatin1(token));
        }
        QVERIFY2(cacheBytes(data.path()).contains(token), "the check below would prove nothing");

        GrpcDocumentStoreSettings settings;
        settings.emulatorHost = emulator.host();
        settings.cacheDirectory = data.path();
        {
            GrpcDocumentStore store(settings);
            store.keepOutOfCache(QStringLiteral("pairing_sessions"));
            store.setPersistence(true, -1);
            QCOMPARE(await(store.document(session).get()).getString(QStringLiteral("token")), QString::fromLatin1(token));
            QCOMPARE(await(store.collection(QStringLiteral("pairing_sessions")).where(QStringLiteral("status"), QStringLiteral("authorized")).get()).size(), 1);
            kelvaro::test::DocumentRecorder events;
            ListenerRegistration registration = store.document(session).listen(events.onSnapshot(), events.onError());
            QVERIFY(events.waitFor([](const DocumentSnapshot &s) { return !s.fromCache() && s.exists(); }));
            await(store.document(session).merge({{QStringLiteral("paired"), true}}));
            QVERIFY(!cacheBytes(data.path()).contains(token));
        }
        QVERIFY(!cacheBytes(data.path()).contains(token));
    }

    // A cache that fails under the queue (here another process holds the database locked while
    // an acknowledged write is to be dropped from it) delays the queue; it does not stop it.
    void theQueueRecoversAfterACacheError() {
        OwnEmulator emulator(rules);
        QTemporaryDir data;
        auto store = administrator(emulator.host(), data.path()); // the store is down
        QCoro::Task<WriteOutcome> first = store->document(QStringLiteral("c/x")).set({{QStringLiteral("v"), 1}});
        QTest::qWait(300);
        sqlite3 *other = nullptr;
        QCOMPARE(sqlite3_open(QFile::encodeName(store->cacheFile()).constData(), &other), SQLITE_OK);
        QCOMPARE(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
        kelvaro::test::LogCapture log;
        START_EMULATOR(emulator);
        QVERIFY(QTest::qWaitFor([&] { return first.isReady(); }, 30000));
        QCOMPARE(await(std::move(first)), WriteOutcome::Applied);
        QVERIFY(QTest::qWaitFor([&] { return !log.linesStartingWith(QStringLiteral("DocumentStore write queue: cache error")).isEmpty(); }, 10000));
        sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(other);

        QCoro::Task<WriteOutcome> second = store->document(QStringLiteral("c/y")).set({{QStringLiteral("v"), 2}});
        QVERIFY(QTest::qWaitFor([&] { return second.isReady(); }, 20000));
        QCOMPARE(await(std::move(second)), WriteOutcome::Applied);
        QTRY_COMPARE_WITH_TIMEOUT(store->queuedWriteCount(), 0, 15000);
        QVERIFY(log.linesStartingWith(QStringLiteral("DocumentStore write queue error: ")).isEmpty());
    }

    // A disk that fills up under the cache: said once, and the cache goes on in memory with
    // what the file held. While it cannot write its file no write is reported as kept: it
    // waits for the store, goes through when the store answers, and is withdrawn (and the
    // caller told) when the store cannot take it. Once the disk has room again the cache is
    // back in its file, and writes are queued durably again.
    void aCacheThatCannotWriteItsFileSaysSo() {
        OwnEmulator emulator(rules);
        START_EMULATOR(emulator); // before the limit, which its process would inherit
        TcpProxy network(portOf(emulator.host()));
        network.setMode(TcpProxy::Mode::Cut);
        QTemporaryDir data;
        auto store = administrator(network.host(), data.path());
        const QString document = QStringLiteral("c/full");
        QCOMPARE(await(store->document(document).set({{QStringLiteral("n"), 0}}, WriteWait::Queued)), WriteOutcome::Queued);
        kelvaro::test::LogCapture log;
        const QString padding(20000, QLatin1Char('x'));
        {
            kelvaro::test::FileSizeLimit full(1);
            for (int n = 1; n <= 3; ++n) {
                try {
                    await(store->document(document).merge({{QStringLiteral("n"), n}, {QStringLiteral("pad"), padding}}, WriteWait::Queued));
                    QFAIL("a write the cache could not keep was reported as queued");
                } catch (const DocumentStoreError &e) {
                    QCOMPARE(e.code(), DocumentStoreError::Code::Unavailable);
                }
            }
            QVERIFY(store->cacheInMemory());
            QCOMPARE(store->queuedWriteCount(), 1); // the one from before
        }
        QCOMPARE(log.linesStartingWith(QStringLiteral("DocumentStore offline cache error, keeping it in memory: ")).size(), 1);
        QCOMPARE(log.linesStartingWith(QStringLiteral("DocumentStore write to c/full not sent")).size(), 3);

        QTRY_VERIFY_WITH_TIMEOUT(!store->cacheInMemory(), 15000);
        QCOMPARE(await(store->document(document).merge({{QStringLiteral("n"), 4}}, WriteWait::Queued)), WriteOutcome::Queued);
        // Both are in the file: a new store on it finds them.
        store.reset();
        store = administrator(network.host(), data.path());
        QCOMPARE(store->queuedWriteCount(), 2);

        network.setMode(TcpProxy::Mode::Forward);
        QTRY_COMPARE_WITH_TIMEOUT(store->queuedWriteCount(), 0, 30000);
        const DocumentSnapshot written = await(administrator(emulator.host())->document(document).get());
        QCOMPARE(written.getInteger(QStringLiteral("n")), 4);
        QVERIFY(!written.data().contains(QStringLiteral("pad")));

        // Online, a write the cache cannot keep goes straight through.
        {
            kelvaro::test::FileSizeLimit full(1);
            QCOMPARE(await(store->document(document).merge({{QStringLiteral("pad"), padding}}, WriteWait::Queued)),
                     WriteOutcome::Applied);
            QVERIFY(store->cacheInMemory());
        }
    }

    // Feedback and contact requests carry the surveyor's phone number and message: like
    // pairing sessions, they leave no trace in the cache file once the store has them.
    void feedbackStaysOutOfTheCacheFile() {
        OwnEmulator emulator(rules);
        START_EMULATOR(emulator);
        QTemporaryDir data;
        GrpcDocumentStoreSettings settings;
        settings.emulatorHost = emulator.host();
        settings.cacheDirectory = data.path();
        GrpcDocumentStore store(settings);
        kelvaro::common::FirestoreService(store).enableOfflinePersistence();
        const QString phone = QStringLiteral("98%1").arg(QDateTime::currentMSecsSinceEpoch() % 100000000, 8, 10, QLatin1Char('0'));
        for (const char *collection : {"feedback", "creator_contacts"})
            QCOMPARE(await(store.collection(QLatin1String(collection)).newDocument().set(
                         {{QStringLiteral("userPhone"), phone}, {QStringLiteral("message"), QStringLiteral("please call")}})),
                     WriteOutcome::Applied);
        QCOMPARE(store.queuedWriteCount(), 0);
        QVERIFY(!cacheBytes(data.path()).contains(phone.toUtf8()));
    }

    void anUnusableCacheFileKeepsTheCacheInMemory_data() {
        QTest::addColumn<QByteArray>("contents"); // empty: an SQLite file of a newer version
        QTest::newRow("not a database") << QByteArray("this is not a database, whatever its name says\n").repeated(200);
        QTest::newRow("from a newer version") << QByteArray();
    }
    // Said once, and the program goes on with a cache in memory.
    void anUnusableCacheFileKeepsTheCacheInMemory() {
        QFETCH(QByteArray, contents);
        OwnEmulator emulator(rules);
        START_EMULATOR(emulator);
        QTemporaryDir data;
        const QString file = data.filePath(QStringLiteral("document_cache.sqlite"));
        if (contents.isEmpty()) {
            sqlite3 *db = nullptr;
            QCOMPARE(sqlite3_open(QFile::encodeName(file).constData(), &db), SQLITE_OK);
            QCOMPARE(sqlite3_exec(db, "CREATE TABLE future (x); PRAGMA user_version=99", nullptr, nullptr, nullptr), SQLITE_OK);
            sqlite3_close(db);
        } else {
            QFile out(file);
            QVERIFY(out.open(QIODevice::WriteOnly) && out.write(contents) == contents.size());
        }
        kelvaro::test::LogCapture log;
        auto store = administrator(emulator.host(), data.path());
        QCOMPARE(await(store->document(QStringLiteral("c/m")).set({{QStringLiteral("v"), 1}})), WriteOutcome::Applied);
        QCOMPARE(await(store->document(QStringLiteral("c/m")).get()).getInteger(QStringLiteral("v")), 1);
        QVERIFY(store->cacheInMemory());
        QCOMPARE(log.linesStartingWith(QStringLiteral("DocumentStore offline cache error, keeping it in memory: ")).size(), 1);
    }
};

KELVARO_TEST_MAIN(DocumentStoreOfflineTest)
#include "tst_document_store_offline.moc"
