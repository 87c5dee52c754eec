// The HTTP engine on a loopback port: request bodies, collected or streamed to a sink, their
// framing and limits, a sink that fails or holds its body back, a client that leaves mid-body.
#include "http_test_routes.h"
#include "raw_http_client.h"
#include "test_main.h"

#include "http/mhd_http_server.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <thread>

using namespace kelvaro::platform;
using kelvaro::test::LogCapture;
using kelvaro::test::RawHttpClient;

// Sends raw requests to the engine and checks both ends: the answer the client reads, and what the
// routes left in the fixture f. The checks compare totals in f, not differences, so they count on
// init and cleanup to put a fresh start around each data row. Handlers are driven by this thread's
// event loop, so a test has to wait in ways that keep the loop turning. Streamed pieces are
// written on the engine's thread instead, which is why they are read through f.pieces() and its
// lock.
class TestHttpBodies : public HttpServerSuite {
    Q_OBJECT

private slots:
    void initTestCase() { registerEngine(); }
    void init() { startAfresh(); }
    void cleanup() { endServer(); }

    void oversizedJsonBodies_data() {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<int>("status");  // 0: closed without an answer
        QTest::addColumn<bool>("closes");
        const QByteArray limit(kDefaultBodyLimit, 'x');
        QTest::newRow("exactly the limit") << RawHttpClient::request("POST", "/echo", limit) << 200 << false;
        // Only the headers are sent: the answer must come without waiting for the body.
        QTest::newRow("declared too large") << QByteArray("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 65537\r\n\r\n")
                                            << 413 << true;
        // The length is past what 32 bits hold (4294967295), so it must be kept in a wider type to
        // be seen as too large. The 413 has to come in place of the interim 100 that the client
        // asks for.
        QTest::newRow("declared huge with 100-continue")
            << QByteArray("POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 9000000000\r\n\r\n")
            << 413 << true;
        // The limit counts the decoded body. The chunk sizes and line ends around each 1000 bytes
        // make the request longer than the limit on the wire, and it is still accepted.
        QTest::newRow("chunked within the limit")
            << RawHttpClient::request("POST", "/echo", chunked(limit, 1000), "Transfer-Encoding: chunked\r\n") << 200 << false;
        // One byte too many, with no length announced beforehand, so the excess shows only while
        // reading. The body does end properly, which lets the server read past it and keep the
        // connection.
        QTest::newRow("chunked past the limit")
            << RawHttpClient::request("POST", "/echo", chunked(limit + "y", 4096), "Transfer-Encoding: chunked\r\n") << 413 << false;
        // The last five bytes of a chunked body are its end mark, a zero, a line end and an empty
        // line. With them cut off the body has no end to wait for, and after 2 MiB the server
        // closes instead of reading on.
        QTest::newRow("chunked without end")
            << RawHttpClient::request("POST", "/echo", chunked(QByteArray(2 * 1024 * 1024, 'z'), 65536).chopped(5),
                                      "Transfer-Encoding: chunked\r\n")
            << 0 << true;
    }
    void oversizedJsonBodies() {
        QFETCH(QByteArray, request);
        QFETCH(int, status);
        QFETCH(bool, closes);
        RawHttpClient client(server->port());
        client.send(request);
        const auto response = client.read();
        if (status == 0) {
            QVERIFY(!response);
            QVERIFY(client.waitClosed());
        } else {
            QVERIFY(response);
            QCOMPARE(response->status, status);
            // A missing header compares unequal to "close", so the one comparison covers both
            // cases: the header must be there when the row closes, and must not say close when it
            // does not.
            QCOMPARE(response->header("Connection") == std::optional<QByteArray>("close"), closes);
            if (closes)
                QVERIFY(client.waitClosed());
        }
        // The handler must have run once for an accepted body and not at all for a refused one.
        QCOMPARE(f.echoCalls, status == 200 ? 1 : 0);
        // A second request shows that the first body was consumed to its exact end. Bytes left
        // over from a refused body would be read as the start of this request line.
        if (!closes) {
            client.send(RawHttpClient::request("GET", "/ping"));
            QVERIFY(client.read());
        }
    }

    void conflictingFramingIsRefused_data() {
        QTest::addColumn<QByteArray>("request");
        // Both headers: the library would read the body as chunked, past the announced length.
        QTest::newRow("piece: length and chunked")
            << QByteArray("PUT /pieces/a HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\nTransfer-Encoding: chunked\r\n\r\n") +
                   chunked(randomBytes(4096), 1024);
        // The two headers come in the other order here, and the route collects its body instead of
        // streaming it. The refusal must depend on neither.
        QTest::newRow("json: length and chunked")
            << QByteArray("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n") +
                   chunked("{}", 2);
        // The framing is judged before the route: the answer is 400, not the 404 this path would
        // get otherwise.
        QTest::newRow("no route: length and chunked")
            << QByteArray("POST /nowhere HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n") +
                   chunked("abc", 3);
        // The five bytes fit the second length. A server that went by the first would stop after
        // "abc" and take "de" for the beginning of another request.
        QTest::newRow("two lengths") << QByteArray("PUT /pieces/a HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 5\r\n\r\nabcde");
    }
    void conflictingFramingIsRefused() {
        QFETCH(QByteArray, request);
        RawHttpClient client(server->port());
        client.send(request);
        const auto response = client.read();
        QVERIFY(response);
        QCOMPARE(response->status, 400);
        // With the framing in doubt there is no telling where a next request would begin, so the
        // connection cannot be reused.
        QVERIFY(client.waitClosed());
        // The refusal must come before a route has seen anything: no sink opened, no handler
        // called and not a byte written.
        QCOMPARE(f.opened, 0);
        QCOMPARE(f.echoCalls, 0);
        QVERIFY(f.pieces().isEmpty());
    }

    void streamingRouteRefusals_data() {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("bodyStart");
        QTest::newRow("no length") << RawHttpClient::request("PUT", "/pieces/a", chunked("abc", 2), "Transfer-Encoding: chunked\r\n")
                                   << 411 << QByteArray("Chunk error: ");
        // The body is not chunked here, yet the answer is the same 411: the presence of a
        // Transfer-Encoding header is enough, whatever coding it names.
        QTest::newRow("any transfer coding") << RawHttpClient::request("PUT", "/pieces/a", "abc", "Transfer-Encoding: identity\r\n")
                                             << 411 << QByteArray("Chunk error: ");
        // One byte more than kPieceSize, which is 5 * 1024 * 1024 = 5242880. Only the headers are
        // sent, so the refusal must rest on the announced length.
        QTest::newRow("too long") << QByteArray("PUT /pieces/a HTTP/1.1\r\nHost: x\r\nContent-Length: 5242881\r\n\r\n") << 413
                                  << QByteArray("Chunk error: ");
        // Here the route itself says no, so its own text comes back without the "Chunk error: " in
        // front. The 100 announced bytes are not sent, and the answer may not wait for them.
        QTest::newRow("route refuses at once") << QByteArray("PUT /pieces/missing HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n")
                                               << 404 << QByteArray("Session not found");
        QTest::newRow("route refuses after a wait")
            << QByteArray("PUT /pieces/late-missing HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n") << 404
            << QByteArray("Session not found");
    }
    void streamingRouteRefusals() {
        QFETCH(QByteArray, request);
        QFETCH(int, status);
        QFETCH(QByteArray, bodyStart);
        RawHttpClient client(server->port());
        client.send(request);
        const auto response = client.read();
        QVERIFY(response);
        QCOMPARE(response->status, status);
        QVERIFY2(response->body.startsWith(bodyStart), response->body.constData());
        QCOMPARE(f.opened, 0);
        QVERIFY(f.pieces().isEmpty());
        // The row that refuses after a wait has been suspended in between. Its place must be given
        // back by the time the answer has arrived.
        QCOMPARE(server->suspendedCount(), 0);
    }

    void streamsABodyInPieces_data() {
        QTest::addColumn<QString>("id");
        QTest::addColumn<bool>("withCurl");
        QTest::newRow("socket, route opens at once") << "now" << false;
        QTest::newRow("curl, route opens after a wait") << "late" << true;
    }
    void streamsABodyInPieces() {
        QFETCH(QString, id);
        QFETCH(bool, withCurl);
        // Random content makes a swapped, repeated or lost piece show up when the written bytes
        // are compared at the end.
        const QByteArray body = randomBytes(kPieceSize);
        const QByteArray target = "/pieces/" + id.toUtf8();
        if (withCurl) {
            const QString source = f.files.filePath(QStringLiteral("source"));
            QFile file(source);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(body);
            file.close();
            QProcess curl;
            // Any modifier makes QProcess fork rather than vfork: a vforked child's descriptor
            // changes would land in this process's thread-sanitizer state.
            curl.setChildProcessModifier([] {});
            // curl asks with "Expect: 100-continue" for a body this size.
            curl.start(QStringLiteral("curl"), {"-sS", "-X", "PUT", "--data-binary", "@" + source, "-w", " %{http_code}",
                                                QStringLiteral("http://127.0.0.1:%1").arg(server->port()) + target});
            // A blocking wait for the process would stop this thread's event loop, and with it the
            // handler that curl is waiting for. The macro keeps the loop running for up to 30
            // seconds.
            QTRY_VERIFY_WITH_TIMEOUT(curl.state() == QProcess::NotRunning, 30000);
            // The answer's body is "OK", and curl's -w option appends a space and the status code.
            QCOMPARE(curl.readAllStandardOutput(), QByteArray("OK 200"));
        } else {
            RawHttpClient client(server->port());
            client.send(RawHttpClient::request("PUT", target, body));
            const auto response = client.read();
            QVERIFY(response);
            QCOMPARE(response->status, 200);
            QCOMPARE(response->body, QByteArray("OK"));
            client.send(RawHttpClient::request("GET", "/ping"));
            QVERIFY(client.read());
        }
        QCOMPARE(f.finishes, QStringList{"ok"});
        // The bytes went to the sink on the engine's thread, not through this one's event loop.
        QVERIFY(f.writerThread && f.writerThread != QThread::currentThread());
        QVERIFY2(f.pieces().size() > 1, "the body came as one piece");
        // The pieces must join without gap or overlap. If the first were 1000 bytes at offset 0
        // and the second 500 bytes, the second must start at 1000 and a third at 1500.
        qint64 expected = 0;
        for (const auto &[offset, size] : f.pieces()) {
            QCOMPARE(offset, expected);
            // A piece may not exceed the memory set aside for a connection. The bound is taken
            // from default options, so it fits a server started with the default limit.
            QVERIFY(size <= qint64(HttpServerOptions().connectionMemoryLimit));
            expected += size;
        }
        QCOMPARE(expected, kPieceSize);
        QFile written(f.files.filePath(id));
        QVERIFY(written.open(QIODevice::ReadOnly));
        // Offsets and sizes show only that the pieces line up. Comparing the file with what was
        // sent proves the content too.
        QVERIFY(written.readAll() == body);
    }

    void emptyStreamedBody_data() {
        QTest::addColumn<QByteArray>("id");
        QTest::newRow("route opens at once") << QByteArray("empty");
        QTest::newRow("route opens after a wait") << QByteArray("late-empty");
    }
    void emptyStreamedBody() {
        QFETCH(QByteArray, id);
        RawHttpClient client(server->port());
        // Both requests go out in one write. The PUT has to end right after its headers, or the
        // GET behind it would be swallowed as body.
        client.send(RawHttpClient::request("PUT", "/pieces/" + id) + RawHttpClient::request("GET", "/ping"));
        const auto response = client.read();
        QVERIFY(response);
        QCOMPARE(response->status, 200);
        QCOMPARE(response->body, QByteArray("OK"));
        QCOMPARE(f.finishes, QStringList{"ok"});
        // An empty body reaches the sink as a finish without a write before it, so a sink cannot
        // count on having been written to.
        QVERIFY(f.pieces().isEmpty());
        const auto next = client.read();
        QVERIFY(next);
        QCOMPARE(next->status, 200);
    }

    void failedPieceWriteIsAnsweredAfterTheBody() {
        RawHttpClient client(server->port());
        // The route fails on its second write, so the body must be large enough to arrive in more
        // than one piece. 1 MiB is.
        client.send(RawHttpClient::request("PUT", "/pieces/broken", randomBytes(1024 * 1024)));
        const auto response = client.read();
        QVERIFY(response);
        QCOMPARE(response->status, 500);
        QCOMPARE(response->body, QByteArray("Chunk error: disk full"));
        QCOMPARE(f.finishes, QStringList{"disk full"});
        // The rest of the body was read and dropped, so the connection goes on.
        client.send(RawHttpClient::request("GET", "/ping"));
        const auto next = client.read();
        QVERIFY(next);
        QCOMPARE(next->status, 200);
    }

    void clientLeavingMidBodyFinishesTheSink() {
        LogCapture log;
        {
            RawHttpClient client(server->port());
            // 1048576 bytes are announced and 102400 are sent, so the body is still incomplete
            // when the client closes.
            client.send("PUT /pieces/cut HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n" + randomBytes(100 * 1024));
            // Closing before the first write could end the request before its sink was in use,
            // which would be another case than the one tested.
            QTRY_VERIFY(!f.pieces().isEmpty());
            client.close();
        }
        // The finish comes some time after the close. Waiting for the list to have one entry also
        // makes the calls to first() below valid.
        QTRY_COMPARE(f.finishes.size(), 1);
        QVERIFY2(f.finishes.first().contains(QLatin1String("connection closed")), qPrintable(f.finishes.first()));
        QTRY_COMPARE(requestLines(log).size(), 1);
        // Nobody is left to receive a status, but the request is still logged, as a 500 with the
        // reason.
        QVERIFY2(requestLines(log).first().contains(QLatin1String("PUT 500 /pieces/cut")), qPrintable(requestLines(log).first()));
        QVERIFY(requestLines(log).first().contains(QLatin1String("client gone")));
        RawHttpClient next(server->port());
        next.send(RawHttpClient::request("GET", "/ping"));
        QVERIFY(next.read());
    }

    // A sink that says it is full holds back its own connection: nothing more of that body is
    // read until the sink resumes it (from a thread of its own, as a disk worker does), while
    // the other connections are served. Then the body arrives whole, or ends as its client or
    // the server goes.
    void heldBodyWaitsAlone_data() {
        QTest::addColumn<QString>("ending");
        QTest::newRow("resumed to its end") << "resumed";
        QTest::newRow("client leaves while held") << "client leaves";
        QTest::newRow("server stops while held") << "server stops";
    }
    void heldBodyWaitsAlone() {
        QFETCH(QString, ending);
        const QByteArray body = randomBytes(kPieceSize);
        RawHttpClient client(server->port());
        client.send(RawHttpClient::request("PUT", "/pieces/held", body));
        // After its first write the sink is holding. The pause that follows gives a second write
        // time to appear, and the count of one shows that none did although the client has more to
        // send.
        QTRY_VERIFY(!f.pieces().isEmpty());
        QTest::qWait(100);
        QCOMPARE(f.pieces().size(), 1);
        // Held by its sink, it does not wait for a handler, nor take another's place.
        RawHttpClient other(server->port());
        other.send(RawHttpClient::request("GET", "/ping"));
        const auto pong = other.read();
        QVERIFY(pong);
        QCOMPARE(pong->status, 200);
        QCOMPARE(server->suspendedCount(), 0);

        QTimer resumer;
        // The sink holds back again after each write, so one resume is not enough: the timer keeps
        // collecting them until the body is through. Each runs on a thread of its own, and the
        // join lets it return before the next is taken.
        connect(&resumer, &QTimer::timeout, this, [this] {
            while (const auto resume = f.takeResume())
                std::thread(*resume).join();
        });
        // The resumer starts after the close, so the body is still held at the moment its client
        // goes. The sink must then be finished with the error, once.
        if (ending == "client leaves") {
            client.close();
            resumer.start(5);
            QTRY_COMPARE(f.finishes.size(), 1);
            QVERIFY2(f.finishes.first().contains(QLatin1String("connection closed")), qPrintable(f.finishes.first()));
        } else if (ending == "server stops") {
            // The library must not be stopped with a connection suspended.
            server->stop();
            QVERIFY(!server->isRunning());
            // These resumes reach the engine after the server has stopped. They must do no harm,
            // and the sink must still get its one finish.
            resumer.start(5);
            QTRY_COMPARE(f.finishes.size(), 1);
            // Either outcome is accepted: a 503 that made it out before the end, or a connection
            // that closed without an answer.
            if (const auto answer = client.read(false, 2000))
                QCOMPARE(answer->status, 503);
        } else {
            resumer.start(5);
            const auto response = client.read();
            QVERIFY(response);
            QCOMPARE(response->status, 200);
            QCOMPARE(f.finishes, QStringList{"ok"});
            // More than two pieces means that the body was held and resumed repeatedly, not let go
            // in one rush after the first hold.
            QVERIFY(f.pieces().size() > 2);
            QFile written(f.files.filePath(QStringLiteral("held")));
            QVERIFY(written.open(QIODevice::ReadOnly));
            QVERIFY(written.readAll() == body);
            client.send(RawHttpClient::request("GET", "/ping"));
            QVERIFY(client.read());
        }
    }

};

KELVARO_TEST_MAIN(TestHttpBodies)
#include "tst_http_bodies.moc"
