// The document store client against the shared emulator: every write and read kind on the
// program's real document paths, queries, live listeners, typed reads, and the listener's
// latency and idle cost.

#include "await.h"
#include "cloud/documents/grpc_document_store.h"
#include "emulator.h"
#include "listener_recorder.h"
#include "test_main.h"

#include <QDateTime>
#include <QEventLoop>
#include <QTimer>
#include <QTimeZone>

#include <sys/resource.h>

#include <algorithm>

using namespace kelvaro::platform;
using kelvaro::test::await;

namespace {

// Each call builds a separate client object with the same settings, so a test can write through
// one and observe through the other.
std::unique_ptr<GrpcDocumentStore> makeStore() {
    GrpcDocumentStoreSettings settings;
    settings.emulatorHost = kelvaro::test::sharedEmulatorHost();
    return std::make_unique<GrpcDocumentStore>(settings);
}

// An empty optional counts as a failure, so this checks both that the field is there and that the
// server filled it in. The 60 s margin on either side leaves room for a slow run and for clocks
// that differ a little.
bool nearNow(const std::optional<Timestamp> &time) {
    return time && std::abs(time->toMSecsSinceEpoch() - QDateTime::currentMSecsSinceEpoch()) < 60'000;
}

// Adds user and system time of the whole process, so the work of background threads counts as well
// as that of the Qt thread. For example, 1.25 s user and 0.5 s system give (1 + 0) * 1000 +
// (250000 + 500000) / 1000 = 1750 ms.
qint64 cpuMilliseconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return (qint64(usage.ru_utime.tv_sec) + usage.ru_stime.tv_sec) * 1000 +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000;
}

} // namespace

// The slots run in the order they are declared and share two clients and one random _uid. Paths
// built from _uid are therefore shared between tests of the same run, while tests that need a
// document nobody has touched make their own identifier.
class DocumentStoreTest : public QObject {
    Q_OBJECT

    std::unique_ptr<GrpcDocumentStore> _store; // the program
    std::unique_ptr<GrpcDocumentStore> _phone; // another client writing the same documents
    QString _uid;

private slots:
    void initTestCase() {
        const QString host = kelvaro::test::sharedEmulatorHost();
        // A failure in initTestCase makes Qt Test skip the test functions, so a missing emulator
        // gives this one message instead of a timeout in each of them.
        QVERIFY2(kelvaro::test::waitForPort(host, 5000),
                 qPrintable(QStringLiteral("the document store emulator is not running at %1 (scripts/test starts it)").arg(host)));
        _store = makeStore();
        _store->setPersistence(true, -1);
        _phone = makeStore();
        _uid = kelvaro::test::uniqueId(QStringLiteral("uid"));
    }

    void replacingWriteAndSingleRead() {
        // The reference and its generated identifier exist before anything is written, so the same
        // object serves for the write, the reads and the removal below.
        const DocumentReference session = _store->collection(QStringLiteral("pairing_sessions")).newDocument();
        await(session.set({{QStringLiteral("status"), QStringLiteral("pending")},
                           {QStringLiteral("created_at"), ServerTimestamp{}},
                           {QStringLiteral("paired"), false},
                           {QStringLiteral("os"), QStringLiteral("macOS")},
                           {QStringLiteral("osVersion"), QStringLiteral("14.4")},
                           {QStringLiteral("hostname"), QStringLiteral("studio")},
                           {QStringLiteral("ip"), QStringLiteral("")},
                           {QStringLiteral("port"), 3511}}));

        const DocumentSnapshot created = await(session.get());
        QVERIFY(created.exists());
        QVERIFY(!created.fromCache());
        QCOMPARE(created.id().size(), 20);
        QCOMPARE(created.getString(QStringLiteral("status")), QStringLiteral("pending"));
        QCOMPARE(created.getBool(QStringLiteral("paired")), false);
        QCOMPARE(created.getString(QStringLiteral("ip")), QString(QStringLiteral("")));
        QCOMPARE(created.getInteger(QStringLiteral("port")), 3511);
        QVERIFY(nearNow(created.getTimestamp(QStringLiteral("created_at"))));
        // All eight fields given to set() must come back, the server-filled created_at among them.
        // This count is the baseline for the replacing write that follows.
        QCOMPARE(created.data().size(), size_t(8));

        // The phone accepts: a replacing write leaves exactly the fields it gives.
        await(_phone->document(session.path()).set({{QStringLiteral("status"), QStringLiteral("authorized")},
                                                    {QStringLiteral("token"), QStringLiteral("custom-token")},
                                                    {QStringLiteral("uid"), _uid}}));
        const DocumentSnapshot accepted = await(session.get());
        // Eight fields shrink to the three just written. A merge here would leave ten, since only
        // status is in both sets.
        QCOMPARE(accepted.data().size(), size_t(3));
        QCOMPARE(accepted.getString(QStringLiteral("token")), QStringLiteral("custom-token"));
        // Reading a field that is gone gives an empty optional and does not throw; only a field of
        // the wrong type throws, as fieldOfAnotherTypeFailsTheRead shows.
        QVERIFY(!accepted.getInteger(QStringLiteral("port")));

        await(session.remove());
        QVERIFY(!await(session.get()).exists());
        await(session.remove()); // deleting a missing document is no error
    }

    void mergingWriteKeepsOtherFields() {
        const DocumentReference device = _store->document(QStringLiteral("users/%1/devices/desktop").arg(_uid));
        // A merge creates the missing document.
        await(device.merge({{QStringLiteral("status"), QStringLiteral("paired")},
                            {QStringLiteral("lastSeen"), ServerTimestamp{}},
                            {QStringLiteral("hostname"), QStringLiteral("studio")},
                            {QStringLiteral("settings"), FieldMap{{QStringLiteral("a"), 1}, {QStringLiteral("b"), 2}}}}));
        const DocumentSnapshot first = await(device.get());
        QVERIFY(first.exists());
        const Timestamp firstSeen = *first.getTimestamp(QStringLiteral("lastSeen"));

        // The two server timestamps are compared with a strict greater-than below, so some time
        // has to pass between the writes.
        QTest::qWait(5);
        await(device.merge({{QStringLiteral("status"), QStringLiteral("online")},
                            {QStringLiteral("lastSeen"), ServerTimestamp{}},
                            {QStringLiteral("settings"), FieldMap{{QStringLiteral("b"), 3}}}}));
        const DocumentSnapshot second = await(device.get());
        QCOMPARE(second.getString(QStringLiteral("status")), QStringLiteral("online"));
        QCOMPARE(second.getString(QStringLiteral("hostname")), QStringLiteral("studio"));
        QVERIFY(*second.getTimestamp(QStringLiteral("lastSeen")) > firstSeen);
        // A nested map merges into the stored one.
        const FieldMap &settings = second.field(QStringLiteral("settings"))->toMap();
        QCOMPARE(settings.at(QStringLiteral("a")).toInteger(), 1);
        QCOMPARE(settings.at(QStringLiteral("b")).toInteger(), 3);

        // The account document: only merging writes, never read back by the program.
        const DocumentReference account = _store->document(QStringLiteral("users/") + _uid);
        await(account.merge({{QStringLiteral("desktop_status"), QStringLiteral("online")},
                             {QStringLiteral("desktop_ip"), QStringLiteral("192.168.1.20")},
                             {QStringLiteral("desktop_port"), 3511},
                             {QStringLiteral("desktop_last_seen"), ServerTimestamp{}}}));
        // Leaves out desktop_port and desktop_last_seen on purpose: both must survive the sign-out
        // write, which the checks below confirm.
        await(account.merge({{QStringLiteral("desktop_ip"), QStringLiteral("")},
                             {QStringLiteral("desktop_status"), QStringLiteral("offline")}}));
        const DocumentSnapshot signedOut = await(account.get());
        QCOMPARE(signedOut.getString(QStringLiteral("desktop_ip")), QString(QStringLiteral("")));
        QCOMPARE(signedOut.getInteger(QStringLiteral("desktop_port")), 3511);
        QVERIFY(nearNow(signedOut.getTimestamp(QStringLiteral("desktop_last_seen"))));
    }

    // The LAN upload route's record: a merge onto the phone's record under a generated
    // identifier, with a server timestamp, answered once it is queued.
    void uploadRecordMergesOntoThePhonesRecord() {
        const DocumentReference record = _store->collection(QStringLiteral("user_uploads/%1/files").arg(_uid)).newDocument();
        // Awaited before the merge, so that the phone's record is already stored and s3Key has
        // something to survive.
        await(_phone->document(record.path()).set({{QStringLiteral("status"), QStringLiteral("uploaded")},
                                                   {QStringLiteral("s3Key"), QStringLiteral("k/1")}}));
        const WriteOutcome outcome = await(record.merge({{QStringLiteral("fileName"), QStringLiteral("IMG_1.jpg")},
                                                         {QStringLiteral("status"), QStringLiteral("downloaded")},
                                                         {QStringLiteral("source"), QStringLiteral("lan")},
                                                         {QStringLiteral("downloadedAt"), ServerTimestamp{}}},
                                                        WriteWait::Queued));
        // With WriteWait::Queued the answer may come before or after the store has applied the
        // write, so both outcomes pass. What the store really holds is checked separately below.
        QVERIFY(outcome == WriteOutcome::Queued || outcome == WriteOutcome::Applied);
        // Read by the phone's client, so the write must have reached the store.
        DocumentSnapshot stored;
        // A queued write may still be on its way, so the read is repeated until source shows up or
        // 10 s pass. The assignment inside the condition keeps the last snapshot read, which the
        // checks after it use.
        QTRY_VERIFY_WITH_TIMEOUT((stored = await(_phone->document(record.path()).get())).getString(QStringLiteral("source")) ==
                                     QStringLiteral("lan"),
                                 10000);
        // The merge overwrites status, which the phone had set to uploaded, and leaves s3Key
        // alone, which only the phone wrote.
        QCOMPARE(stored.getString(QStringLiteral("status")), QStringLiteral("downloaded"));
        QCOMPARE(stored.getString(QStringLiteral("s3Key")), QStringLiteral("k/1"));
        QVERIFY(nearNow(stored.getTimestamp(QStringLiteral("downloadedAt"))));
    }

    void addGivesAGeneratedIdentifier() {
        const CollectionReference feedback = _store->collection(QStringLiteral("feedback"));
        const DocumentReference added =
            await(feedback.add({{QStringLiteral("userId"), QStringLiteral("desktop_user")},
                                {QStringLiteral("category"), QStringLiteral("bug")},
                                {QStringLiteral("isBusinessLead"), false},
                                {QStringLiteral("screenshotCount"), 2},
                                {QStringLiteral("screenshotNames"), QStringList{QStringLiteral("a.png"), QStringLiteral("b.png")}},
                                {QStringLiteral("createdAt"), ServerTimestamp{}}}));
        QCOMPARE(added.parent().path(), QStringLiteral("feedback"));
        QCOMPARE(added.id().size(), 20);
        const DocumentSnapshot stored = await(added.get());
        QCOMPARE(stored.getStringList(QStringLiteral("screenshotNames")),
                 QStringList({QStringLiteral("a.png"), QStringLiteral("b.png")}));
        QCOMPARE(stored.getInteger(QStringLiteral("screenshotCount")), 2);
        QVERIFY(nearNow(stored.getTimestamp(QStringLiteral("createdAt"))));
        // The feedback collection is not separated by _uid as other paths are, so the document is
        // removed again to leave the shared emulator as it was.
        await(added.remove());
    }

    void queryWithFilterOrderAndLimit() {
        const QString other = kelvaro::test::uniqueId(QStringLiteral("other"));
        // Spaces the visits one minute apart from a fixed moment, so their order depends on the
        // data and not on when they were written: minute 4 gives 1'700'000'240'000 ms.
        const auto visit = [&](const QString &owner, qint64 minute) {
            return FieldMap{{QStringLiteral("userId"), owner},
                            {QStringLiteral("vehicleNumber"), QStringLiteral("MH12-%1").arg(minute)},
                            {QStringLiteral("createdAt"), Timestamp::fromMSecsSinceEpoch(1'700'000'000'000 + minute * 60'000)}};
        };
        // Written out of order, so that neither insertion order nor its reverse could pass for the
        // sorted result.
        for (int minute : {3, 1, 4, 2})
            await(_phone->document(QStringLiteral("visits/%1-v%2").arg(_uid).arg(minute)).set(visit(_uid, minute)));
        // Has the latest createdAt of all the visits written here, so it would come first if the
        // userId filter were not applied.
        await(_phone->document(QStringLiteral("visits/%1-v9").arg(other)).set(visit(other, 9)));
        // No createdAt: the store leaves it out of an ordered query.
        await(_phone->document(QStringLiteral("visits/%1-undated").arg(_uid)).set({{QStringLiteral("userId"), _uid}}));

        const Query newest = _store->collection(QStringLiteral("visits"))
                                 .where(QStringLiteral("userId"), _uid)
                                 .orderBy(QStringLiteral("createdAt"), Query::Direction::Descending)
                                 .limit(3);
        const QuerySnapshot result = await(newest.get());
        QStringList ids;
        for (const DocumentSnapshot &document : result.documents())
            ids.append(document.id());
        // Of the dated visits 4, 3, 2 and 1, the limit of 3 cuts off the oldest. The order is part
        // of the check, since the lists are compared element by element.
        QCOMPARE(ids, QStringList({_uid + QStringLiteral("-v4"), _uid + QStringLiteral("-v3"), _uid + QStringLiteral("-v2")}));
        QVERIFY(!result.fromCache());

        // The catch-up's two queries: equality only, no order, no limit.
        const CollectionReference files = _store->collection(QStringLiteral("user_uploads/%1/files").arg(_uid));
        await(_phone->document(files.path() + QStringLiteral("/f1")).set({{QStringLiteral("status"), QStringLiteral("uploaded")}}));
        await(_phone->document(files.path() + QStringLiteral("/f2")).set({{QStringLiteral("status"), QStringLiteral("deleted")}}));
        await(_phone->document(files.path() + QStringLiteral("/f3")).set({{QStringLiteral("status"), QStringLiteral("uploaded")}}));
        const QuerySnapshot pending = await(files.where(QStringLiteral("status"), QStringLiteral("uploaded")).get());
        // The collection is the one uploadRecordMergesOntoThePhonesRecord wrote to, but its record
        // ended as downloaded, so it matches neither query. Only f1 and f3 count here, and only f2
        // below. A new test that leaves an uploaded or deleted record under this _uid would change
        // these numbers.
        QCOMPARE(pending.size(), 2);
        const QuerySnapshot deleted = await(files.where(QStringLiteral("status"), QStringLiteral("deleted")).get());
        QCOMPARE(deleted.size(), 1);
        // A query result's reference deletes its document.
        await(deleted.documents().first().reference().remove());
        QCOMPARE(await(files.where(QStringLiteral("status"), QStringLiteral("deleted")).get()).size(), 0);
    }

    // Each row names one field and a value of the wrong type for it. The last row has a list whose
    // first element is a string and whose second is a number, so one bad element must fail the
    // whole list.
    void fieldOfAnotherTypeFailsTheRead_data() {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QVariant>("stored");
        QTest::newRow("port as string") << QStringLiteral("port") << QVariant(QStringLiteral("3511"));
        QTest::newRow("paired as string") << QStringLiteral("paired") << QVariant(QStringLiteral("true"));
        QTest::newRow("token as number") << QStringLiteral("token") << QVariant(42);
        QTest::newRow("created_at as string") << QStringLiteral("created_at") << QVariant(QStringLiteral("2024-01-01"));
        QTest::newRow("names with a number") << QStringLiteral("screenshotNames") << QVariant(QVariantList{QStringLiteral("a"), 1});
    }
    void fieldOfAnotherTypeFailsTheRead() {
        QFETCH(QString, field);
        QFETCH(QVariant, stored);
        const QString path = QStringLiteral("pairing_sessions/") + kelvaro::test::uniqueId(QStringLiteral("typed"));
        QVariantMap fields{{QStringLiteral("status"), QStringLiteral("authorized")},
                           {QStringLiteral("paired"), true},
                           {QStringLiteral("port"), 3511},
                           {QStringLiteral("token"), QStringLiteral("t")},
                           {QStringLiteral("created_at"), QDateTime::currentDateTimeUtc()},
                           {QStringLiteral("screenshotNames"), QStringList{QStringLiteral("a")}}};
        // Replaces the good value under the same key, so exactly one field of the document has the
        // wrong type and a failure can only come from that one.
        fields.insert(field, stored);
        await(_phone->document(path).set(FieldValue::fromVariant(fields).toMap()));

        // A reader of every listed field, as the program's parts read them.
        const auto readAll = [](const DocumentSnapshot &s) {
            s.getString(QStringLiteral("status"));
            s.getBool(QStringLiteral("paired"));
            s.getInteger(QStringLiteral("port"));
            s.getString(QStringLiteral("token"));
            s.getTimestamp(QStringLiteral("created_at"));
            s.getStringList(QStringLiteral("screenshotNames"));
        };
        const DocumentSnapshot snapshot = await(_store->document(path).get());
        try {
            readAll(snapshot);
            QFAIL("a field of another type was read without failing");
        } catch (const FieldTypeError &e) {
            // The message must name the field in quotes and the document's path, so that a log
            // line is enough to find the bad data.
            QVERIFY2(e.message().contains(QLatin1Char('"') + field + QLatin1Char('"')), qPrintable(e.message()));
            QVERIFY2(e.message().contains(path), qPrintable(e.message()));
        }
    }

    void timestampsConvertToLocalTime() {
        // Sets a fixed zone for the process, so the expected local time does not depend on the
        // machine. It is cleared again at the end for the tests that follow.
        qputenv("TZ", "Asia/Kolkata");
        const QString path = QStringLiteral("visits/") + kelvaro::test::uniqueId(QStringLiteral("time"));
        const Timestamp written{1'700'000'000, 123'456'000}; // 2023-11-14 22:13:20.123456 UTC
        await(_phone->document(path).set({{QStringLiteral("createdAt"), written}}));
        const Timestamp read = *await(_store->document(path).get()).getTimestamp(QStringLiteral("createdAt"));
        // Full equality, so the 123456 microseconds must survive the trip through the store, not
        // just the milliseconds.
        QCOMPARE(read, written);
        const QDateTime local = read.toLocalDateTime();
        // India is 5 h 30 min ahead of UTC: 5 * 3600 + 30 * 60 = 19800 s. That moves 22:13:20 to
        // 03:43:20 on the next day, and the text shows 123 because QDateTime keeps whole
        // milliseconds.
        QCOMPARE(local.offsetFromUtc(), 19800);
        QCOMPARE(local.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")), QStringLiteral("2023-11-15 03:43:20.123"));
        qunsetenv("TZ");
    }

    void documentListenerSeesChangesAndDeletion() {
        const QString path = QStringLiteral("users/%1/devices/desktop").arg(kelvaro::test::uniqueId(QStringLiteral("dl")));
        // The recorder is declared before the registration and so destroyed after it. The
        // callbacks hold a pointer to the recorder, so keep this order wherever a listener is set
        // up.
        kelvaro::test::DocumentRecorder events;
        ListenerRegistration registration = _store->document(path).listen(events.onSnapshot(), events.onError());

        // Listening to a missing document still delivers a first snapshot, one that says it does
        // not exist. Waiting for it also makes sure the listener is live before the phone writes.
        QVERIFY(events.waitFor([](const DocumentSnapshot &s) { return !s.exists(); }));
        await(_phone->document(path).merge({{QStringLiteral("status"), QStringLiteral("online")}}));
        QVERIFY(events.waitFor([](const DocumentSnapshot &s) { return s.getString(QStringLiteral("status")) == QStringLiteral("online"); }));
        await(_phone->document(path).merge({{QStringLiteral("status"), QStringLiteral("disconnected")}}));
        QVERIFY(events.waitFor([](const DocumentSnapshot &s) {
            return s.getString(QStringLiteral("status")) == QStringLiteral("disconnected");
        }));
        // The very first snapshot also said the document did not exist, so a search from index 0
        // would succeed at once. Taking the count before the removal limits the search to what
        // arrives afterwards.
        const int beforeDeletion = int(events.snapshots.size());
        await(_phone->document(path).remove());
        QVERIFY(events.waitFor([](const DocumentSnapshot &s) { return !s.exists(); }, 10000, beforeDeletion));
        QVERIFY(events.errors.isEmpty());
        QVERIFY(!events.offQtThread);
        QVERIFY(std::none_of(events.snapshots.begin(), events.snapshots.end(), [](const DocumentSnapshot &s) { return s.fromCache(); }));
    }

    void queryListenerSeesChangesAndDeletion() {
        const QString owner = kelvaro::test::uniqueId(QStringLiteral("ql"));
        const auto visit = [&](int minute) {
            return FieldMap{{QStringLiteral("userId"), owner},
                            {QStringLiteral("createdAt"), Timestamp::fromMSecsSinceEpoch(1'700'000'000'000 + minute * 60'000)}};
        };
        const auto ids = [](const QuerySnapshot &s) {
            QStringList list;
            for (const DocumentSnapshot &d : s.documents())
                list.append(d.id());
            return list;
        };
        await(_phone->document(QStringLiteral("visits/%1-a").arg(owner)).set(visit(1)));
        await(_phone->document(QStringLiteral("visits/%1-b").arg(owner)).set(visit(2)));

        kelvaro::test::QueryRecorder events;
        ListenerRegistration registration = _store->collection(QStringLiteral("visits"))
                                                .where(QStringLiteral("userId"), owner)
                                                .orderBy(QStringLiteral("createdAt"), Query::Direction::Descending)
                                                .limit(2)
                                                .listen(events.onSnapshot(), events.onError());
        const QString a = owner + QStringLiteral("-a"), b = owner + QStringLiteral("-b"), c = owner + QStringLiteral("-c");
        // Newest first, so b (minute 2) comes before a (minute 1). With the limit of 2 already
        // full, the next visit has to push one out.
        QVERIFY(events.waitFor([&](const QuerySnapshot &s) { return ids(s) == QStringList({b, a}); }));

        // A newer survey pushes the oldest out of the limit; another account's never shows.
        await(_phone->document(QStringLiteral("visits/%1-c").arg(owner)).set(visit(3)));
        await(_phone->document(QStringLiteral("visits/%1-x").arg(owner)).set({{QStringLiteral("userId"), QStringLiteral("someone")}}));
        QVERIFY(events.waitFor([&](const QuerySnapshot &s) { return ids(s) == QStringList({c, b}); }));

        await(_phone->document(QStringLiteral("visits/") + c).remove());
        // Removing c lets a back into the limit, which gives the same list as at the start. The
        // search therefore begins at the latest snapshot; it includes that one because the change
        // may have arrived while the removal was awaited.
        QVERIFY(events.waitFor([&](const QuerySnapshot &s) { return ids(s) == QStringList({b, a}); }, 10000,
                               int(events.snapshots.size()) - 1));
        QVERIFY(events.errors.isEmpty());
        QVERIFY(!events.offQtThread);
    }

    void removedListenerDeliversNothingMore() {
        const QString path = QStringLiteral("users/%1/devices/desktop").arg(kelvaro::test::uniqueId(QStringLiteral("rm")));
        kelvaro::test::DocumentRecorder events;
        {
            // The inner scope ends the registration by destroying it, without a call to remove().
            // The wait inside shows that deliveries were working before they are expected to stop.
            ListenerRegistration registration = _store->document(path).listen(events.onSnapshot(), events.onError());
            QVERIFY(events.waitFor([](const DocumentSnapshot &) { return true; }));
        }
        const qsizetype delivered = events.snapshots.size();
        await(_phone->document(path).set({{QStringLiteral("status"), QStringLiteral("online")}}));
        // Silence cannot be waited for, so the test gives a late delivery 500 ms to arrive before
        // it compares the counts.
        QTest::qWait(500);
        QCOMPARE(events.snapshots.size(), delivered);

        // Removing from inside the callback is allowed too.
        kelvaro::test::DocumentRecorder second;
        ListenerRegistration registration;
        // The registration is declared first and assigned here so that the callback can capture it
        // by reference and end it. The callback appends to snapshots itself, so arrivals stays
        // empty in this recorder.
        registration = _store->document(path).listen(
            [&](const DocumentSnapshot &s) {
                second.snapshots.append(s);
                registration.remove();
            },
            second.onError());
        QVERIFY(second.waitFor([](const DocumentSnapshot &) { return true; }));
        await(_phone->document(path).set({{QStringLiteral("status"), QStringLiteral("offline")}}));
        QTest::qWait(500);
        // Only the first snapshot may be there: the write made after the removal must not add a
        // second one.
        QCOMPARE(second.snapshots.size(), 1);
    }

    // From another client's write to the listener's snapshot.
    void listenerLatency() {
        const QString path = QStringLiteral("users/%1/devices/desktop").arg(kelvaro::test::uniqueId(QStringLiteral("lat")));
        kelvaro::test::DocumentRecorder events;
        ListenerRegistration registration = _store->document(path).listen(events.onSnapshot(), events.onError());
        QVERIFY(events.waitFor([](const DocumentSnapshot &) { return true; }));

        QList<qint64> latencies;
        for (int i = 1; i <= 30; ++i) {
            const qint64 start = events.now();
            // The write is started but not awaited yet, so the time measured runs to the snapshot
            // and not to the write's own confirmation. It is awaited at the end of the round, so
            // that writes never overlap.
            QCoro::Task<WriteOutcome> write = _phone->document(path).merge({{QStringLiteral("n"), i}});
            const DocumentSnapshot *seen =
                events.waitFor([i](const DocumentSnapshot &s) { return s.getInteger(QStringLiteral("n")) == i; });
            QVERIFY(seen);
            // The recorder appends to snapshots and arrivals together, so the position of the
            // found snapshot is also the index of its arrival time. The pointer is used before the
            // next await, because a later append may move the list's storage.
            latencies.append(events.arrivals[int(seen - events.snapshots.constData())] - start);
            await(std::move(write));
        }
        std::sort(latencies.begin(), latencies.end());
        // With 30 sorted values these are indexes 15 and 27, the 16th and the 28th smallest.
        const qint64 p50 = latencies[latencies.size() / 2];
        const qint64 p90 = latencies[latencies.size() * 9 / 10];
        qInfo("listener latency over %d writes: p50 %lld ms, p90 %lld ms (target p50 < 100 ms)", int(latencies.size()), p50, p90);
        // The limit is looser than the logged 100 ms target, so a busy machine does not fail the
        // test while a real slowdown does.
        QVERIFY2(p50 < 250, "listener latency far beyond its 100 ms target");
    }

    void idleListenersUseNoCpu() {
        const QString owner = kelvaro::test::uniqueId(QStringLiteral("idle"));
        kelvaro::test::DocumentRecorder device, account;
        kelvaro::test::QueryRecorder visits;
        ListenerRegistration r1 = _store->document(QStringLiteral("users/%1/devices/desktop").arg(owner))
                                      .listen(device.onSnapshot(), device.onError());
        ListenerRegistration r2 = _store->document(QStringLiteral("users/") + owner).listen(account.onSnapshot(), account.onError());
        ListenerRegistration r3 = _store->collection(QStringLiteral("visits"))
                                      .where(QStringLiteral("userId"), owner)
                                      .orderBy(QStringLiteral("createdAt"), Query::Direction::Descending)
                                      .limit(100)
                                      .listen(visits.onSnapshot(), visits.onError());
        QVERIFY(device.waitFor([](const DocumentSnapshot &) { return true; }));
        QVERIFY(account.waitFor([](const DocumentSnapshot &) { return true; }));
        QVERIFY(visits.waitFor([](const QuerySnapshot &) { return true; }));
        // Lets the work of connecting and of the first snapshots die down, so that it is not
        // counted as idle cost.
        QTest::qWait(500);

        // A plain event loop: QTest::qWait would wake every 10 ms by itself.
        const qint64 cpuBefore = cpuMilliseconds();
        QElapsedTimer wall;
        wall.start();
        QEventLoop idle;
        QTimer::singleShot(4000, &idle, &QEventLoop::quit);
        idle.exec();
        // Both figures are in milliseconds, so the quotient is the share of one core: 40 ms of
        // processor time over 4000 ms gives 0.01. The limit of 0.02 allows just under 80 ms for
        // the whole process in that time.
        const double share = double(cpuMilliseconds() - cpuBefore) / double(wall.elapsed());
        qInfo("three idle listeners: %.2f%% of one core", share * 100);
        QVERIFY2(share < 0.02, "idle listeners keep the process busy");
    }

    void cleanupTestCase() {
        // Ends both clients when the last test is done, instead of leaving them to the destruction
        // of the test object.
        _store.reset();
        _phone.reset();
    }
};

KELVARO_TEST_MAIN(DocumentStoreTest)
#include "tst_document_store.moc"
