// The document store client facing bad input: malformed or cut answers, an expired token, an
// unreachable server and a malformed address. Each gives the caller a clear exception and a
// log line under the caller's prefix, never a crash, and never loses a queued write.

#include "await.h"
#include "cloud/documents/grpc_document_store.h"
#include "cloud/documents/write_queue.h"
#include "emulator.h"
#include "fake_store_server.h"
#include "kelvaro/platform/tasks.h"
#include "listener_recorder.h"
#include "log_capture.h"
#include "test_main.h"

#include <google/firestore/v1/firestore.pb.h>

using namespace kelvaro::platform;
using kelvaro::test::await;
using kelvaro::test::FakeStoreServer;
using kelvaro::platform::documents::WriteQueue;
namespace v1 = google::firestore::v1;

namespace {

// Full resource names in scripted answers start with this, while the client is given the rest,
// such as users/u1. makeStore names no project, so the store's own default has to match this
// prefix; otherwise even the good answers here would count as coming from another database.
const std::string root = "projects/demo-kelvaro/databases/(default)/documents/";

// An empty idToken leaves the store without a token source. Tests that need one pass a coroutine
// function, which is moved into the settings.
std::unique_ptr<GrpcDocumentStore> makeStore(const QString &host, std::function<QCoro::Task<QString>()> idToken = {}) {
    GrpcDocumentStoreSettings settings;
    settings.emulatorHost = host;
    settings.idToken = std::move(idToken);
    return std::make_unique<GrpcDocumentStore>(settings);
}

// Gives the wire bytes of a one-document read answer. The name is taken in full and not checked,
// and the value is copied as it is, so a row can spoil just one of them and leave the rest of the
// answer well formed.
std::string foundDocument(const std::string &name, const v1::Value &value) {
    v1::BatchGetDocumentsResponse response;
    response.mutable_found()->set_name(name);
    (*response.mutable_found()->mutable_fields())["status"] = value;
    response.mutable_found()->mutable_update_time()->set_seconds(1'700'000'000);
    return response.SerializeAsString();
}

v1::Value stringValue(const std::string &text) {
    v1::Value value;
    value.set_string_value(text);
    return value;
}

// Holds one write result, matching the single write in a commit here. A response without that
// result still decodes, but the store treats it as malformed.
std::string commitAck() {
    v1::CommitResponse response;
    response.add_write_results()->mutable_update_time()->set_seconds(1'700'000'000);
    response.mutable_commit_time()->set_seconds(1'700'000'000);
    return response.SerializeAsString();
}

// The error a detached caller logs under its own prefix, as the program's parts do.
QString loggedFailure(QCoro::Task<> task) {
    // The capture has to exist before the task starts, because the task may fail and log before
    // runDetached returns.
    kelvaro::test::LogCapture log;
    kelvaro::runDetached(std::move(task), QStringLiteral("Pairing check error: "), lcCloud());
    (void)QTest::qWaitFor([&] { return !log.linesStartingWith(QStringLiteral("Pairing check error: ")).isEmpty(); }, 10000);
    // The outcome of the wait is not needed: after a timeout the list is empty and a null string
    // is returned, which then fails the caller's startsWith check.
    const QStringList lines = log.linesStartingWith(QStringLiteral("Pairing check error: "));
    return lines.isEmpty() ? QString() : lines.first();
}

} // namespace

// Each test function builds its own store, and its own fake server where it needs one, so scripted
// answers, call counts and queued writes start fresh for every row. The server is declared before
// the store and therefore outlives it.
class DocumentStoreFaultsTest : public QObject {
    Q_OBJECT

private slots:
    // The status column is a gRPC code, with 0 for OK. The expected column is only the start of
    // the text after the log prefix, so rows with a failing status need not repeat the server's
    // message.
    void badReadAnswersFailTheRead_data() {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("expected");

        // A protobuf Value with no member of its oneof set. It encodes and decodes without error,
        // so the fault shows only when the store converts the field.
        v1::Value noKind;
        const auto bytes = [](const std::string &s) { return QByteArray::fromStdString(s); };
        const QByteArray undecodable("\xff\xff\xff\xff\x0f\x07", 6); // a field tag of no wire type
        QTest::newRow("undecodable") << "BatchGetDocuments" << undecodable << 0 << "data-loss: malformed answer";
        QTest::newRow("value of no kind") << "BatchGetDocuments" << bytes(foundDocument(root + "users/u1", noKind)) << 0
                                          << "data-loss: malformed answer";
        // The path below the database is the one asked for, so only a check of the project part
        // can catch this row.
        QTest::newRow("another database") << "BatchGetDocuments"
                                          << bytes(foundDocument("projects/x/databases/(default)/documents/users/u1", stringValue("a")))
                                          << 0 << "data-loss: malformed answer";
        // Here the database is right and the document is a neighbour. Accepting it would hand u2's
        // fields to a caller who asked for u1.
        QTest::newRow("another document") << "BatchGetDocuments" << bytes(foundDocument(root + "users/u2", stringValue("a"))) << 0
                                          << "data-loss: malformed answer";
        // No message is sent and the stream ends with OK. The read must not take this for a
        // missing document.
        QTest::newRow("no result") << "BatchGetDocuments" << QByteArray() << 0 << "data-loss: malformed answer";
        QTest::newRow("token refused") << "BatchGetDocuments" << QByteArray() << int(grpc::StatusCode::UNAUTHENTICATED)
                                       << "unauthenticated: ";
        v1::RunQueryResponse oneResult;
        oneResult.mutable_document()->set_name(root + "users/u1");
        QTest::newRow("undecodable query answer") << "RunQuery" << undecodable << 0 << "data-loss: malformed answer";
        // A valid result arrives first and the stream then fails. Returning what had come so far
        // would pass a partial list off as the whole answer.
        QTest::newRow("query stream cut") << "RunQuery" << bytes(oneResult.SerializeAsString())
                                          << int(grpc::StatusCode::INTERNAL) << "internal: ";
    }
    void badReadAnswersFailTheRead() {
        QFETCH(QString, method);
        QFETCH(QByteArray, message);
        QFETCH(int, status);
        QFETCH(QString, expected);
        FakeStoreServer server;
        FakeStoreServer::Answer answer;
        // An empty column means that no message is sent at all, which differs from sending a
        // message of zero length.
        if (!message.isEmpty())
            answer.messages.push_back(message.toStdString());
        answer.status = grpc::Status(grpc::StatusCode(status), "scripted failure");
        server.answer(method.toStdString(), answer);
        auto store = makeStore(server.host());

        // The lambda captures nothing and takes what it needs as parameters. Parameters live in
        // the coroutine frame, whereas captures would be gone with the temporary lambda once the
        // coroutine is suspended. The method name is copied; the store is a reference to a local
        // that outlives the wait.
        const QString line = loggedFailure([](GrpcDocumentStore &s, QString m) -> QCoro::Task<> {
            if (m == QLatin1String("RunQuery"))
                co_await s.collection(QStringLiteral("users")).get();
            else
                co_await s.document(QStringLiteral("users/u1")).get();
        }(*store, method));
        QVERIFY2(line.startsWith(QStringLiteral("Pairing check error: ") + expected), qPrintable(line));
    }

    // A store that keeps giving a malformed acknowledgement for one write: the write is tried
    // a few times, then set aside (kept), and its caller hears "queued", never a failure that
    // would be applied later after all. Writes to other documents go on; a later write to
    // the same document keeps its place behind it.
    void aMalformedAcknowledgementSetsTheWriteAside() {
        FakeStoreServer server;
        const FakeStoreServer::Answer malformed{{std::string("\xff\xff\xff\xff\x0f\x07", 6)}, grpc::Status::OK, false};
        // This answer decodes cleanly but acknowledges nothing. Mixed with undecodable ones, it
        // shows that both kinds count towards the same number of tries.
        v1::CommitResponse noResult;
        const FakeStoreServer::Answer empty{{noResult.SerializeAsString()}, grpc::Status::OK, false};
        // The first five answers use up the tries of the first write, and the sixth is meant for
        // the write to users/u2. A sixth try of the first write would take that acknowledgement
        // and end as Applied, failing the outcome check below.
        server.answerInTurn("Commit", {malformed, empty, malformed, empty, malformed, {{commitAck()}, grpc::Status::OK, false}});
        auto store = makeStore(server.host());
        const DocumentReference device = store->document(QStringLiteral("users/u1/devices/desktop"));
        kelvaro::test::LogCapture log;

        QCoro::Task<WriteOutcome> first = device.merge({{QStringLiteral("status"), QStringLiteral("online")}});
        // Waiting for readiness first bounds the test: a write that never finishes fails here
        // after 20 seconds instead of blocking in await.
        QVERIFY(QTest::qWaitFor([&] { return first.isReady(); }, 20000));
        QCOMPARE(await(std::move(first)), WriteOutcome::Queued);
        QCOMPARE(server.calls("Commit"), WriteQueue::maxAttempts);
        QCOMPARE(log.linesStartingWith(QStringLiteral("DocumentStore write to users/u1/devices/desktop set aside after 5 tries")).size(), 1);
        // Setting a write aside is an expected path with its own log line, so the queue's general
        // error line must stay silent.
        QVERIFY(log.linesStartingWith(QStringLiteral("DocumentStore write queue error: ")).isEmpty());

        // Takes the sixth answer. Being applied at once shows that the write set aside does not
        // hold up other documents.
        QCOMPARE(await(store->document(QStringLiteral("users/u2")).merge({{QStringLiteral("a"), 1}})), WriteOutcome::Applied);
        QCoro::Task<WriteOutcome> later = device.merge({{QStringLiteral("status"), QStringLiteral("offline")}});
        // Gives the queue a second in which it could wrongly send the later write. If that went
        // out ahead of the earlier one, the earlier could afterwards overwrite offline with
        // online.
        QTest::qWait(1000);
        QVERIFY(!later.isReady());
        QCOMPARE(store->queuedWriteCount(), 2); // both writes of the device document, kept for the next start
        // Five tries for the first write and one for users/u2 make six calls, so the later write
        // to the device was never sent.
        QCOMPARE(server.calls("Commit"), WriteQueue::maxAttempts + 1);
    }

    void aMalformedListenAnswerIsNeverDelivered_data() {
        QTest::addColumn<bool>("undecodable");
        QTest::newRow("value of no kind") << false;
        QTest::newRow("undecodable") << true;
    }
    void aMalformedListenAnswerIsNeverDelivered() {
        QFETCH(bool, undecodable);
        // Builds the three steps of a Firestore listen answer: the document change for target 1,
        // the mark that target 1 is current, and a target change with only a read time, which
        // declares the state consistent. A snapshot is due only after the third.
        const auto listenAnswer = [](const v1::Value &value) {
            v1::ListenResponse change;
            change.mutable_document_change()->mutable_document()->set_name(root + "users/u1");
            (*change.mutable_document_change()->mutable_document()->mutable_fields())["status"] = value;
            change.mutable_document_change()->add_target_ids(1);
            v1::ListenResponse current;
            current.mutable_target_change()->set_target_change_type(v1::TargetChange::CURRENT);
            current.mutable_target_change()->add_target_ids(1);
            v1::ListenResponse consistent;
            consistent.mutable_target_change()->mutable_read_time()->set_seconds(1'700'000'000);
            return FakeStoreServer::Answer{{change.SerializeAsString(), current.SerializeAsString(), consistent.SerializeAsString()},
                                           grpc::Status::OK, true};
        };
        FakeStoreServer server;
        FakeStoreServer::Answer bad = listenAnswer(v1::Value());
        // Only the document change is replaced. The two messages after it stay valid, so a client
        // that merely skipped the bad one would reach a consistent state and deliver a wrong
        // snapshot.
        if (undecodable)
            bad.messages.front() = std::string("\xff\xff\xff\xff\x0f\x07", 6);
        server.answer("Listen", bad);
        auto store = makeStore(server.host());
        kelvaro::test::LogCapture log;
        kelvaro::test::DocumentRecorder events;
        ListenerRegistration registration = store->document(QStringLiteral("users/u1")).listen(events.onSnapshot(), events.onError());
        const QString prefix = QStringLiteral("DocumentStore listener on users/u1 interrupted, retrying: data-loss: malformed answer");
        QVERIFY(QTest::qWaitFor([&] { return !log.linesStartingWith(prefix).isEmpty(); }, 5000));
        QVERIFY(events.snapshots.isEmpty());

        // The listener starts over by itself and delivers once the answers make sense.
        server.answer("Listen", listenAnswer(stringValue("online")));
        QVERIFY(events.waitFor([](const DocumentSnapshot &s) { return s.getString(QStringLiteral("status")) == QStringLiteral("online"); }));
        // An interruption the listener recovers from is logged, not passed to the error callback.
        QVERIFY(events.errors.isEmpty());
    }

    // The two rows differ in the exception the token source throws: a plain Error becomes
    // unauthenticated, while CloudUnreachable becomes unavailable, the code for being offline.
    void withoutATokenReadsFailAndWritesWait_data() {
        QTest::addColumn<bool>("unreachable");
        QTest::addColumn<QString>("readError");
        QTest::newRow("refused") << false << "Pairing check error: unauthenticated: no ID token for the document store: ";
        QTest::newRow("token service out of reach") << true << "Pairing check error: unavailable: the token service cannot be reached";
    }
    // A token that cannot be had fails a read clearly (an unreachable token service is offline,
    // and the cache answers if it can), while a write waits quietly for a token and then goes.
    void withoutATokenReadsFailAndWritesWait() {
        QFETCH(bool, unreachable);
        QFETCH(QString, readError);
        FakeStoreServer server;
        server.answer("Commit", {{commitAck()}, grpc::Status::OK, false});
        // The token source holds this by reference, so clearing it later takes effect at the next
        // request for a token. It is declared before the store so that it outlives the function
        // kept there.
        bool expired = true;
        auto store = makeStore(server.host(), [&expired, unreachable]() -> QCoro::Task<QString> {
            // The co_return below makes this body a coroutine, so the exception is stored in the
            // task and surfaces where the store awaits the token, not where it calls the function.
            if (expired && unreachable)
                throw kelvaro::platform::CloudUnreachable(QStringLiteral("ID token refresh: Connection refused"));
            if (expired)
                throw kelvaro::Error(QStringLiteral("the ID token expired and could not be refreshed"));
            co_return QStringLiteral("fresh-token");
        });

        const QString readLine = loggedFailure([](GrpcDocumentStore &s) -> QCoro::Task<> {
            co_await s.document(QStringLiteral("users/u1")).get();
        }(*store));
        QVERIFY2(readLine.startsWith(readError), qPrintable(readLine));
        kelvaro::test::LogCapture log;
        QCoro::Task<WriteOutcome> write = store->document(QStringLiteral("users/u1")).merge({{QStringLiteral("a"), 1}});
        QTest::qWait(1000);
        QVERIFY(!write.isReady());
        QCOMPARE(store->queuedWriteCount(), 1);
        // Zero calls shows that the token is obtained before anything is sent. The write is held
        // back, not sent without credentials and refused.
        QCOMPARE(server.calls("Commit"), 0);
        QVERIFY(log.linesStartingWith(QStringLiteral("DocumentStore write queue error: ")).isEmpty());

        expired = false;
        // Nothing prods the store after the token becomes available: the queue has to ask for it
        // again by itself.
        QVERIFY(QTest::qWaitFor([&] { return write.isReady(); }, 15000));
        QCOMPARE(await(std::move(write)), WriteOutcome::Applied);
        // A second write shows that the queue works normally after its wait. The total of two
        // calls below also rules out a repeat of the first write.
        QCOMPARE(await(store->document(QStringLiteral("users/u1")).merge({{QStringLiteral("b"), 2}})), WriteOutcome::Applied);
        QCOMPARE(store->queuedWriteCount(), 0);
        QCOMPARE(server.calls("Commit"), 2);
    }

    void anUnreachableStoreIsOfflineNotBroken() {
        // With no listener on the chosen port, connections are refused promptly and the test need
        // not sit through a network timeout.
        const QString host = QStringLiteral("127.0.0.1:%1").arg(kelvaro::test::freeLoopbackPort());
        auto store = makeStore(host);
        try {
            await(store->document(QStringLiteral("users/u1")).get());
            QFAIL("a read of an unreachable store succeeded");
        } catch (const DocumentStoreError &e) {
            QCOMPARE(e.code(), DocumentStoreError::Code::Unavailable);
            QVERIFY2(e.message().contains(host + QStringLiteral(" cannot be reached")), qPrintable(e.message()));
        }
        // Unlike the single read above, which throws when the cache knows nothing of the document,
        // a query offline returns an empty result marked as cached. Callers have to look at
        // fromCache to tell this from a collection that is really empty.
        const QuerySnapshot cached = await(store->collection(QStringLiteral("visits")).get());
        QVERIFY(cached.fromCache() && cached.isEmpty());

        kelvaro::test::DocumentRecorder events;
        ListenerRegistration registration = store->document(QStringLiteral("users/u1")).listen(events.onSnapshot(), events.onError());
        // The listener also differs from the single read: for the same unknown document it
        // delivers a cached snapshot that does not exist, instead of an error.
        QVERIFY(events.waitFor([](const DocumentSnapshot &s) { return s.fromCache() && !s.exists(); }, 3000));

        QCoro::Task<WriteOutcome> write = store->document(QStringLiteral("users/u1")).merge({{QStringLiteral("a"), 1}});
        QTest::qWait(1000);
        QVERIFY(!write.isReady()); // waits for the store rather than failing
        QCOMPARE(store->queuedWriteCount(), 1);
        QVERIFY(events.errors.isEmpty());
    }

    void aMalformedAddressIsReportedAtOnce() {
        auto store = makeStore(QStringLiteral("127.0.0.1:notaport"));
        // True only for an invalid-argument error that quotes the address. A call that returns
        // normally gives false, and an exception of another type leaves the helper and fails the
        // test.
        const auto expectAddressError = [](const std::function<void()> &call) {
            try {
                call();
            } catch (const DocumentStoreError &e) {
                return e.code() == DocumentStoreError::Code::InvalidArgument &&
                       e.message().contains(QLatin1String("address \"127.0.0.1:notaport\""));
            }
            return false;
        };
        QVERIFY(expectAddressError([&] { await(store->document(QStringLiteral("users/u1")).get()); }));
        QVERIFY(expectAddressError([&] { await(store->collection(QStringLiteral("visits")).get()); }));
        // An unreachable store makes a write wait, but no wait can mend a malformed address. The
        // write has to throw and leave the queue empty, as checked next.
        QVERIFY(expectAddressError([&] { await(store->document(QStringLiteral("users/u1")).merge({{QStringLiteral("a"), 1}})); }));
        QCOMPARE(store->queuedWriteCount(), 0);

        kelvaro::test::DocumentRecorder events;
        // listen reports the bad address through the error callback instead of throwing, possibly
        // after it has returned, hence the wait.
        ListenerRegistration registration = store->document(QStringLiteral("users/u1")).listen(events.onSnapshot(), events.onError());
        QVERIFY(QTest::qWaitFor([&] { return !events.errors.isEmpty(); }, 3000));
        QVERIFY(events.errors.first().startsWith(QLatin1String("invalid-argument: the document store address")));
    }

    // The second column picks the call: true for document(), false for collection(). A document
    // path has an even number of segments and a collection path an odd one, so users and users/u1
    // are each refused by the other's call.
    void pathsOfTheWrongShapeAreRefused_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("document");
        QTest::newRow("collection as document") << QStringLiteral("users") << true;
        QTest::newRow("document as collection") << QStringLiteral("users/u1") << false;
        // Four segments, the right count for a document, so only the check for empty segments can
        // refuse it. The same holds for the two ids below with two segments each: their count is
        // right and the id itself is at fault.
        QTest::newRow("empty segment") << QStringLiteral("users//devices/desktop") << true;
        QTest::newRow("trailing slash") << QStringLiteral("users/u1/") << true;
        QTest::newRow("dot dot") << QStringLiteral("users/..") << true;
        QTest::newRow("reserved id") << QStringLiteral("users/__name__") << true;
        QTest::newRow("empty") << QString() << false;
    }
    void pathsOfTheWrongShapeAreRefused() {
        QFETCH(QString, path);
        QFETCH(bool, document);
        // The address is well formed and no request is awaited, so the exception has to come
        // straight from document() or collection(), before any traffic.
        auto store = makeStore(QStringLiteral("127.0.0.1:1"));
        try {
            if (document)
                store->document(path);
            else
                store->collection(path);
            QFAIL("a path of the wrong shape was accepted");
        } catch (const DocumentStoreError &e) {
            QCOMPARE(e.code(), DocumentStoreError::Code::InvalidArgument);
        }
    }
};

KELVARO_TEST_MAIN(DocumentStoreFaultsTest)
#include "tst_document_store_faults.moc"
