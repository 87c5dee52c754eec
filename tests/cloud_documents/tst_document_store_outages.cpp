// The document store client through outages, on emulators of the suite's own: listeners that
// outlive an emulator restart, writes queued while it is down (also across a program
// restart), the offline cache, and reads refused by access rules.

#include "await.h"
#include "cloud/documents/grpc_document_store.h"
#include "emulator.h"
#include "listener_recorder.h"
#include "test_main.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

using namespace kelvaro::platform;
using kelvaro::test::await;
using kelvaro::test::OwnEmulator;

namespace {

// An empty cacheDirectory turns persistence off, so that client starts with nothing from earlier
// runs. Passing the same directory to two clients in turn is how the tests play a program restart.
// Leaving idToken out leaves the setting an empty function, which the rules test relies on for its
// administrator.
std::unique_ptr<GrpcDocumentStore> makeStore(const QString &host, const QString &cacheDirectory = QString(),
                                             std::function<QCoro::Task<QString>()> idToken = {}) {
    GrpcDocumentStoreSettings settings;
    settings.emulatorHost = host;
    settings.cacheDirectory = cacheDirectory;
    settings.idToken = std::move(idToken);
    auto store = std::make_unique<GrpcDocumentStore>(settings);
    store->setPersistence(!cacheDirectory.isEmpty(), -1);
    return store;
}

// An unsigned ID token of the kind the emulator accepts for an account.
QString emulatorIdToken(const QString &uid) {
    // Each JWT segment is compact JSON in the URL-safe Base64 alphabet without '=' padding, as the
    // token format requires.
    const auto part = [](const QJsonObject &object) {
        return QJsonDocument(object).toJson(QJsonDocument::Compact).toBase64(QByteArray::Base64UrlEncoding |
                                                                              QByteArray::OmitTrailingEquals);
    };
    // JWT times count seconds, not milliseconds, so exp below is one hour after iat.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const QJsonObject header{{QStringLiteral("alg"), QStringLiteral("none")}, {QStringLiteral("typ"), QStringLiteral("JWT")}};
    const QJsonObject claims{{QStringLiteral("iss"), QStringLiteral("https://securetoken.google.com/demo-kelvaro")},
                             {QStringLiteral("aud"), QStringLiteral("demo-kelvaro")},
                             {QStringLiteral("sub"), uid},
                             {QStringLiteral("user_id"), uid},
                             {QStringLiteral("iat"), now},
                             {QStringLiteral("auth_time"), now},
                             {QStringLiteral("exp"), now + 3600}};
    // The closing dot leaves the third segment, the signature, empty, which matches alg "none".
    // Base64url and dots are plain ASCII, so Latin-1 loses nothing.
    return QString::fromLatin1(part(header) + '.' + part(claims) + '.');
}

// A higher minute is a newer visit and comes first in the descending queries: minute 1 gives
// 1'700'000'060'000 ms, minute 2 gives 1'700'000'120'000 ms.
FieldMap visit(const QString &owner, int minute) {
    return {{QStringLiteral("userId"), owner},
            {QStringLiteral("createdAt"), Timestamp::fromMSecsSinceEpoch(1'700'000'000'000 + qint64(minute) * 60'000)}};
}

// Keeps the snapshot's order, so comparing the result with a list checks the sorting as well as
// the membership.
QStringList idsOf(const QuerySnapshot &snapshot) {
    QStringList ids;
    for (const DocumentSnapshot &document : snapshot.documents())
        ids.append(document.id());
    return ids;
}

// A macro rather than a function, because a failing QVERIFY2 returns from the function it stands
// in: here that has to be the test itself, not a helper.
#define START_EMULATOR(emulator) QVERIFY2((emulator).start(), qPrintable((emulator).error()))

} // namespace

// Qt Test runs each private slot as a test of its own. Every slot creates its own emulator, so
// stopping one or leaving data in it cannot disturb the next test.
class DocumentStoreOutagesTest : public QObject {
    Q_OBJECT

private slots:
    // Two listeners, one on a document and one on a query, stay registered while the emulator
    // stops and comes back empty. They must pick up the new contents without being registered
    // again and without reporting an error.
    void listenersOutliveAnEmulatorRestart() {
        OwnEmulator emulator;
        START_EMULATOR(emulator);
        // Captured by reference in the token callback, so it is declared before the store and
        // outlives it.
        int tokensAsked = 0;
        auto store = makeStore(emulator.host(), QString(), [&tokensAsked]() -> QCoro::Task<QString> {
            ++tokensAsked;
            co_return QStringLiteral("owner");
        });
        // Changes are made by a second client, so what the listeners see has come through the
        // emulator and is not an echo of the store's own writes.
        auto phone = makeStore(emulator.host());
        const QString device = QStringLiteral("users/u1/devices/desktop");

        // The recorders are declared before the registrations and so are destroyed after them.
        kelvaro::test::DocumentRecorder deviceEvents;
        kelvaro::test::QueryRecorder visitEvents;
        ListenerRegistration r1 = store->document(device).listen(deviceEvents.onSnapshot(), deviceEvents.onError());
        ListenerRegistration r2 = store->collection(QStringLiteral("visits"))
                                      .where(QStringLiteral("userId"), QStringLiteral("u1"))
                                      .orderBy(QStringLiteral("createdAt"), Query::Direction::Descending)
                                      .listen(visitEvents.onSnapshot(), visitEvents.onError());
        await(phone->document(device).set({{QStringLiteral("status"), QStringLiteral("online")}}));
        await(phone->document(QStringLiteral("visits/before")).set(visit(QStringLiteral("u1"), 1)));
        QVERIFY(deviceEvents.waitFor([](const DocumentSnapshot &s) { return s.getString(QStringLiteral("status")) == QStringLiteral("online"); }));
        QVERIFY(visitEvents.waitFor([](const QuerySnapshot &s) { return idsOf(s) == QStringList{QStringLiteral("before")}; }));
        // Taken only once both listeners have delivered, so the tokens asked for by their first
        // connections are already in the count.
        const int tokensBefore = tokensAsked;

        emulator.stop();
        // Keeps the event loop running during the outage, so the clients can notice the lost
        // connection before the emulator returns.
        QTest::qWait(1000);
        START_EMULATOR(emulator); // same port, empty database

        await(phone->document(device).set({{QStringLiteral("status"), QStringLiteral("disconnected")}}));
        await(phone->document(QStringLiteral("visits/after")).set(visit(QStringLiteral("u1"), 2)));
        QVERIFY(deviceEvents.waitFor(
            [](const DocumentSnapshot &s) { return s.getString(QStringLiteral("status")) == QStringLiteral("disconnected"); }, 30000));
        // The whole list is compared: a listener that kept its old result would show "after" and
        // "before" together, never match, and run into the timeout. The 30 seconds leave room for
        // reconnecting.
        QVERIFY(visitEvents.waitFor([](const QuerySnapshot &s) { return idsOf(s) == QStringList{QStringLiteral("after")}; }, 30000));
        QVERIFY(!deviceEvents.snapshots.last().fromCache());
        QVERIFY2(deviceEvents.errors.isEmpty(), qPrintable(deviceEvents.errors.join(QLatin1Char('\n'))));
        QVERIFY2(visitEvents.errors.isEmpty(), qPrintable(visitEvents.errors.join(QLatin1Char('\n'))));
        // There are two listeners to reconnect, hence at least two more requests: from 2 the count
        // must reach 4 or more. Repeated attempts may push it higher, so the test is not for
        // equality.
        QVERIFY2(tokensAsked >= tokensBefore + 2, "each reconnection asks for a fresh ID token");
    }

    void writesMadeWhileDownArriveInOrderAfterAProgramRestart() {
        OwnEmulator emulator;
        // Declared outside the inner scope, so the directory and the queue kept in it survive the
        // first store.
        QTemporaryDir data;
        {
            auto store = makeStore(emulator.host(), data.path()); // the store is down from the start
            // The tasks are kept, not awaited: QCoro tasks start running when called, so each
            // write is queued at once, and awaiting one here would block with no emulator to
            // acknowledge it.
            std::vector<QCoro::Task<WriteOutcome>> writes;
            // The writes are chosen so that the end state shows their order. If the set on c/a
            // came after the merges, "keep" would be lost and v would be 1. Swapping the pair on
            // c/b would leave the document in place, and swapping the pair on c/c would delete it.
            writes.push_back(store->document(QStringLiteral("c/a")).set({{QStringLiteral("v"), 1}}));
            writes.push_back(store->document(QStringLiteral("c/a")).merge({{QStringLiteral("v"), 2}, {QStringLiteral("keep"), true}}));
            writes.push_back(store->document(QStringLiteral("c/b")).set({{QStringLiteral("x"), 1}}));
            writes.push_back(store->document(QStringLiteral("c/b")).remove());
            writes.push_back(store->document(QStringLiteral("c/c")).remove());
            writes.push_back(store->document(QStringLiteral("c/c")).set({{QStringLiteral("y"), 1}}));
            writes.push_back(store->document(QStringLiteral("c/a")).merge({{QStringLiteral("v"), 3}, {QStringLiteral("at"), ServerTimestamp{}}}));
            QTest::qWait(1500);
            // Three writes on c/a and two each on c/b and c/c: writes to the same document are not
            // folded into one.
            QCOMPARE(store->queuedWriteCount(), 7);
            // An awaited write goes on only once acknowledged, and nothing was.
            QVERIFY(std::none_of(writes.begin(), writes.end(), [](const QCoro::Task<WriteOutcome> &w) { return w.isReady(); }));
        } // the program ends with its writes unsent

        auto restarted = makeStore(emulator.host(), data.path());
        // Checked with no wait in between, so the saved queue has to be loaded by the time
        // makeStore returns.
        QCOMPARE(restarted->queuedWriteCount(), 7);
        // Made before the emulator starts, so it joins the queue as the eighth write, behind the
        // seven from the previous run.
        QCoro::Task<WriteOutcome> later = restarted->document(QStringLiteral("c/d")).set({{QStringLiteral("z"), 1}});
        START_EMULATOR(emulator);
        QCOMPARE(await(std::move(later)), WriteOutcome::Applied); // once everything before it has gone, in order
        QCOMPARE(restarted->queuedWriteCount(), 0);

        // A client without a cache directory, so these reads show what reached the emulator and
        // not what the restarted store remembers.
        auto phone = makeStore(emulator.host());
        const DocumentSnapshot a = await(phone->document(QStringLiteral("c/a")).get());
        QCOMPARE(a.getInteger(QStringLiteral("v")), 3);
        QCOMPARE(a.getBool(QStringLiteral("keep")), true);
        // The time is chosen by the server, so only its presence can be checked. It also shows
        // that the ServerTimestamp marker survived being saved and reloaded.
        QVERIFY(a.getTimestamp(QStringLiteral("at")));
        QVERIFY(!await(phone->document(QStringLiteral("c/b")).get()).exists());
        QCOMPARE(await(phone->document(QStringLiteral("c/c")).get()).getInteger(QStringLiteral("y")), 1);
        QCOMPARE(await(phone->document(QStringLiteral("c/d")).get()).getInteger(QStringLiteral("z")), 1);
    }

    void theCacheAnswersWhileTheStoreIsDown() {
        OwnEmulator emulator;
        START_EMULATOR(emulator);
        QTemporaryDir data;
        const QString device = QStringLiteral("users/u2/devices/desktop");
        // Built on no store, as a mere description of the query, because the test runs it on two
        // stores in turn.
        const Query newest = Query(nullptr, QStringLiteral("visits"))
                                 .where(QStringLiteral("userId"), QStringLiteral("u2"))
                                 .orderBy(QStringLiteral("createdAt"), Query::Direction::Descending)
                                 .limit(2);
        // Rebuilds the description on a given store by replaying its filters, orders and limit.
        // Whatever is not copied here is silently missing from the query that runs.
        const auto on = [](GrpcDocumentStore &store, const Query &query) {
            Query bound = store.collection(query.collectionPath());
            for (const auto &filter : query.filters())
                bound = bound.where(filter.field, filter.equals);
            for (const auto &order : query.orders())
                bound = bound.orderBy(order.field, order.direction);
            return query.limitCount() ? bound.limit(*query.limitCount()) : bound;
        };
        {
            auto phone = makeStore(emulator.host());
            await(phone->document(device).set({{QStringLiteral("status"), QStringLiteral("online")}}));
            // Written out of order, so the expected v3, v2 cannot come from the order of
            // insertion.
            for (int minute : {1, 3, 2})
                await(phone->document(QStringLiteral("visits/v%1").arg(minute)).set(visit(QStringLiteral("u2"), minute)));
            // The newest visit of all, but another user's: a cached query that ignored the filter
            // would list it first.
            await(phone->document(QStringLiteral("visits/other")).set(visit(QStringLiteral("u9"), 9)));
            auto store = makeStore(emulator.host(), data.path());
            QVERIFY(!await(store->document(device).get()).fromCache());
            QCOMPARE(await(on(*store, newest).get()).size(), 2);
            // Reading the whole collection puts all four visits within the cache's reach. Offline,
            // the query then has to leave out "other" by its filter and v1 by its limit of 2.
            QCOMPARE(await(store->collection(QStringLiteral("visits")).get()).size(), 4);
        }
        emulator.stop();

        // A new run of the program, with the store out of reach.
        auto store = makeStore(emulator.host(), data.path());
        const DocumentSnapshot cached = await(store->document(device).get());
        QVERIFY(cached.fromCache());
        QCOMPARE(cached.getString(QStringLiteral("status")), QStringLiteral("online"));

        const QuerySnapshot cachedVisits = await(on(*store, newest).get());
        QVERIFY(cachedVisits.fromCache());
        QCOMPARE(idsOf(cachedVisits), QStringList({QStringLiteral("v3"), QStringLiteral("v2")}));

        kelvaro::test::DocumentRecorder deviceEvents;
        kelvaro::test::QueryRecorder visitEvents;
        ListenerRegistration r1 = store->document(device).listen(deviceEvents.onSnapshot(), deviceEvents.onError());
        ListenerRegistration r2 = on(*store, newest).listen(visitEvents.onSnapshot(), visitEvents.onError());
        // A short limit, as the emulator is still down: the first snapshot has to come from the
        // cache without waiting for a connection.
        QVERIFY(deviceEvents.waitFor([](const DocumentSnapshot &s) { return s.fromCache() && s.exists(); }, 3000));
        QVERIFY(visitEvents.waitFor([](const QuerySnapshot &s) {
            return s.fromCache() && idsOf(s) == QStringList({QStringLiteral("v3"), QStringLiteral("v2")});
        }, 3000));

        // A document the cache has never seen must raise an error. Returning a snapshot that does
        // not exist would claim the document is absent, which nobody can know while the store is
        // down.
        try {
            await(store->document(QStringLiteral("users/u2/devices/never-read")).get());
            QFAIL("an uncached document was read while the store was down");
        } catch (const DocumentStoreError &e) {
            QCOMPARE(e.code(), DocumentStoreError::Code::Unavailable);
            QVERIFY2(e.message().startsWith(QLatin1String("unavailable: ")), qPrintable(e.message()));
            QVERIFY2(e.message().contains(QLatin1String("local cache")), qPrintable(e.message()));
        }

        // Back online (and empty): the listeners follow the store again.
        START_EMULATOR(emulator);
        // Both conditions are needed: the cached snapshot already recorded says the document
        // exists, and only the emulator, now empty, can say that it does not.
        QVERIFY(deviceEvents.waitFor([](const DocumentSnapshot &s) { return !s.fromCache() && !s.exists(); }, 30000));
        QVERIFY(visitEvents.waitFor([](const QuerySnapshot &s) { return !s.fromCache() && s.isEmpty(); }, 30000));
        QVERIFY(deviceEvents.errors.isEmpty());
    }

    void readsRefusedByTheRulesSayPermissionDenied() {
        // Visits can be read only by the user they name, and no rule lets anyone write them, so
        // the administrator has to create the one used here. In rules version 2, {rest=**} also
        // matches an empty rest, so users/u3 itself falls under the second rule.
        OwnEmulator emulator(QStringLiteral(R"(rules_version = '2';
service cloud.firestore {
  match /databases/{database}/documents {
    match /visits/{id} {
      allow read: if request.auth != null && resource.data.userId == request.auth.uid;
    }
    match /users/{uid}/{rest=**} {
      allow read, write: if request.auth != null && request.auth.uid == uid;
    }
  }
}
)"));
        START_EMULATOR(emulator);
        auto administrator = makeStore(emulator.host()); // the emulator's owner: rules do not apply
        await(administrator->document(QStringLiteral("visits/v1")).set(visit(QStringLiteral("u3"), 1)));

        // Unlike the administrator, this client has a token callback, but one that returns no
        // token: it stands for a signed-out user.
        auto anonymous = makeStore(emulator.host(), QString(), []() -> QCoro::Task<QString> { co_return QString(); });
        const Query mine = anonymous->collection(QStringLiteral("visits"))
                               .where(QStringLiteral("userId"), QStringLiteral("u3"))
                               .orderBy(QStringLiteral("createdAt"), Query::Direction::Descending)
                               .limit(100);
        // True only for a DocumentStoreError that names permission-denied. A read that succeeds,
        // or fails for another reason such as an outage, gives false.
        const auto expectRefused = [](const std::function<void()> &read) {
            try {
                read();
            } catch (const DocumentStoreError &e) {
                return e.message().contains(QLatin1String("permission-denied"));
            }
            return false;
        };
        QVERIFY(expectRefused([&] { await(mine.get()); }));
        QVERIFY(expectRefused([&] { await(anonymous->document(QStringLiteral("visits/v1")).get()); }));

        kelvaro::test::QueryRecorder events;
        ListenerRegistration registration = mine.listen(events.onSnapshot(), events.onError());
        QVERIFY(QTest::qWaitFor([&] { return !events.errors.isEmpty(); }, 10000));
        QVERIFY2(events.errors.first().contains(QLatin1String("permission-denied")), qPrintable(events.errors.first()));
        // The refusal must come as an error alone, with no empty or cached result delivered before
        // it.
        QVERIFY(events.snapshots.isEmpty());

        // A write refused for want of a sign-in is no refusal of the write: it waits for one.
        QCOMPARE(await(anonymous->document(QStringLiteral("users/u3")).merge({{QStringLiteral("a"), 1}})), WriteOutcome::Queued);
        QCOMPARE(anonymous->queuedWriteCount(), 1);
        // One the rules refuse with a sign-in is dropped from the queue, and the caller hears why.
        auto other = makeStore(emulator.host(), QString(),
                               []() -> QCoro::Task<QString> { co_return emulatorIdToken(QStringLiteral("u4")); });
        // The token is well formed but names u4, and the rule wants the uid in the path, u3.
        QVERIFY(expectRefused([&] { await(other->document(QStringLiteral("users/u3")).merge({{QStringLiteral("a"), 1}})); }));
        QCOMPARE(other->queuedWriteCount(), 0);

        // The account's own ID token passes the same rules.
        auto signedIn = makeStore(emulator.host(), QString(),
                                  []() -> QCoro::Task<QString> { co_return emulatorIdToken(QStringLiteral("u3")); });
        // The filter is needed for more than the count: Firestore rules do not filter results, so
        // a query is refused unless its own conditions ensure that every match may be read.
        QCOMPARE(await(signedIn->collection(QStringLiteral("visits")).where(QStringLiteral("userId"), QStringLiteral("u3")).get()).size(), 1);
        await(signedIn->document(QStringLiteral("users/u3/devices/desktop")).merge({{QStringLiteral("status"), QStringLiteral("online")}}));
    }
};

KELVARO_TEST_MAIN(DocumentStoreOutagesTest)
#include "tst_document_store_outages.moc"
