// The HTTP engine on a loopback port: routing, answers, keep-alive, the requests that wait for
// their handlers, stopping, and the limits on connections and slow clients.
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

// Plays clients against a running server: it sends requests, holds some at the gate in f, and
// checks answers, log lines and the count of suspended requests. A test that needs other limits
// calls startServer with its own options and uses the port that returns. The gate is a signal and
// keeps no state, so opening it reaches only handlers already waiting. Tests therefore wait for
// f.slowWaiting before they emit, or accept that a handler may not have begun. Waits keep this
// thread's event loop turning, because the handlers depend on it.
class TestHttpServer : public HttpServerSuite {
    Q_OBJECT

private slots:
    void initTestCase() { registerEngine(); }
    void init() { startAfresh(); }
    void cleanup() { endServer(); }

    void startReportsThePortAndFailures() {
        QVERIFY(server->isRunning());
        QVERIFY(server->port() != 0);
        auto second = Platform::service<HttpEngine>().createServer(makeRouter(f));
        try {
            // Taking a port that the first server still holds must throw. The line after it is
            // reached only if it did not, and fails the test.
            second->start(QStringLiteral("127.0.0.1"), server->port());
            QFAIL("a second server bound a taken port");
        } catch (const kelvaro::Error &e) {
            QVERIFY2(e.message().contains(QLatin1String("in use")), qPrintable(e.message()));
        }
        QVERIFY(!second->isRunning());
        // The same object may be started again after a failed attempt, and an address that cannot
        // be parsed is reported by the same kind of exception.
        QVERIFY_THROWS_EXCEPTION(kelvaro::Error, second->start(QStringLiteral("not an address"), 0));
    }

    void routesOverTheWire_data() {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("contentType");
        const QByteArray json = kJsonContentType;
        const QByteArray text = kTextContentType;
        QTest::newRow("json answer") << RawHttpClient::request("GET", "/ping") << 200
                                     << QByteArray(R"({"status":"online","uid":""})") << json;
        // The query is handed over as it was sent, with %20 left in place. Path parameters are
        // decoded, as the next row shows.
        QTest::newRow("parameters, query, header") << RawHttpClient::request("GET", "/items/7/name?x=1&y=%20", {}, "X-User-Id: u-1\r\n")
                                                   << 200 << QByteArray(R"({"id":"7","field":"name","query":"x=1&y=%20","user":"u-1"})")
                                                   << json;
        QTest::newRow("encoded parameter") << RawHttpClient::request("GET", "/items/a%2Fb/name") << 200
                                           << QByteArray(R"({"id":"a/b","field":"name","query":"","user":""})") << json;
        // The pattern /items/<id>/<field> fits this path as well and would answer in JSON. The
        // plain text shows that another route was asked first.
        QTest::newRow("first match wins") << RawHttpClient::request("GET", "/items/special/name") << 200 << QByteArray("special") << text;
        QTest::newRow("unknown path") << RawHttpClient::request("GET", "/nowhere") << 404 << QByteArray("Route not found") << text;
        // A known path with the wrong method is a plain 404, with no 405 to tell the two apart.
        QTest::newRow("wrong method") << RawHttpClient::request("POST", "/ping") << 404 << QByteArray("Route not found") << text;
        QTest::newRow("wrong method with body") << RawHttpClient::request("POST", "/ping", "{}") << 404
                                                << QByteArray("Route not found") << text;
        // The client gets a fixed text, not the message of the exception. That message goes to the
        // log.
        QTest::newRow("handler throws") << RawHttpClient::request("GET", "/fail") << 500 << QByteArray("Internal Server Error") << text;
        QTest::newRow("handler throws after waiting") << RawHttpClient::request("GET", "/fail-later") << 500
                                                      << QByteArray("Internal Server Error") << text;
    }
    void routesOverTheWire() {
        QFETCH(QByteArray, request);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, contentType);
        RawHttpClient client(server->port());
        client.send(request);
        const auto response = client.read();
        QVERIFY(response);
        QCOMPARE(response->status, status);
        QCOMPARE(response->body, body);
        QCOMPARE(response->header("Content-Type"), std::optional<QByteArray>(contentType));
        // The announced length must be the size of the body in bytes, or a client on a kept
        // connection would lose its place.
        QCOMPARE(response->header("Content-Length"), std::optional<QByteArray>(QByteArray::number(body.size())));
    }

    void headAnswersEveryGetRoute_data() {
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<int>("status");
        QTest::newRow("at once") << QByteArray("/ping") << 200;
        QTest::newRow("answered later") << QByteArray("/slow") << 200;
        QTest::newRow("no route") << QByteArray("/nowhere") << 404;
    }
    void headAnswersEveryGetRoute() {
        QFETCH(QByteArray, target);
        QFETCH(int, status);
        RawHttpClient client(server->port());
        const auto exchange = [&](const QByteArray &method) -> std::optional<RawHttpClient::Response> {
            client.send(RawHttpClient::request(method, target));
            if (target == "/slow") {
                // Both conditions are needed before the gate opens: the engine has suspended the
                // request, and the handler has reached its wait. A signal sent earlier would be
                // missed and the request would hang. A failed wait returns nothing, which the
                // check on get and head catches.
                if (!QTest::qWaitFor([&] { return server->suspendedCount() == 1 && f.slowWaiting == 1; }))
                    return std::nullopt;
                emit f.gate.opened();
            }
            // The client must be told that the method was HEAD, since such an answer has no body
            // to read after its headers.
            return client.read(method == "HEAD");
        };
        const auto get = exchange("GET");
        const auto head = exchange("HEAD");
        QVERIFY(get && head);
        QCOMPARE(head->status, status);
        // For HEAD the test expects a length of 0, given once, even where the GET answer announces
        // the size of a real body.
        QCOMPARE(head->header("Content-Length"), std::optional<QByteArray>("0"));
        QCOMPARE(head->headerCount("Content-Length"), 1);
        // Apart from the length, the headers must be those of the GET answer. Date is left out
        // because the clock may pass a second between the two requests.
        for (const auto &[name, value] : get->headers) {
            if (name != "Content-Length" && name != "Date")
                QCOMPARE(head->header(name), std::optional<QByteArray>(value));
        }
        // The loop finds headers that HEAD lacks. Comparing the counts finds any that it has in
        // addition.
        QCOMPARE(head->headers.size(), get->headers.size());
        // No body followed the HEAD answer: the next answer on the connection starts cleanly.
        QTest::qWait(50);
        QCOMPARE(client.pending(), QByteArray());
        client.send(RawHttpClient::request("GET", "/ping"));
        const auto next = client.read();
        QVERIFY(next);
        QCOMPARE(next->status, 200);
        QCOMPARE(next->body, QByteArray(R"({"status":"online","uid":""})"));
    }

    void logsOneLinePerRequest() {
        LogCapture log;
        RawHttpClient client(server->port());
        // The three requests are an answer at once, a path without a route and a handler that
        // throws after a wait, which makes the expected log order the order of sending.
        client.send(RawHttpClient::request("GET", "/items/1/name?q=a%20b") + RawHttpClient::request("POST", "/nowhere") +
                    RawHttpClient::request("GET", "/fail-later"));
        for (int i = 0; i < 3; ++i)
            QVERIFY(client.read());
        // The stamp has milliseconds and the duration one decimal. Neither value can be known
        // beforehand, so only their form is checked.
        const QString stamp = QStringLiteral(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3} \d+\.\dms )");
        // A 404 is logged without an error text. The failed handler's own message appears here,
        // although its client was told only that there was an internal error.
        const QStringList expected = {
            stamp + QStringLiteral(R"(GET 200 /items/1/name\?q=a%20b$)"),
            stamp + QStringLiteral(R"(POST 404 /nowhere$)"),
            stamp + QStringLiteral(R"(GET 500 /fail-later error: boom later$)"),
        };
        const QStringList lines = requestLines(log);
        // Comparing the counts first keeps the index into lines within range in the loop below.
        QCOMPARE(lines.size(), expected.size());
        for (int i = 0; i < expected.size(); ++i)
            QVERIFY2(QRegularExpression(expected[i]).match(lines[i]).hasMatch(), qPrintable(lines[i]));
    }

    void keepAliveAnswersInOrder() {
        RawHttpClient client(server->port());
        // Pipelined, with a slow one first: the later ones wait for it.
        client.send(RawHttpClient::request("GET", "/slow") + RawHttpClient::request("GET", "/ping") +
                    RawHttpClient::request("POST", "/echo", R"({"a":1})", "Content-Type: application/json\r\n") +
                    RawHttpClient::request("GET", "/items/3/x"));
        // One, not four: the requests behind the slow one do not count as waiting while it is
        // unanswered.
        QTRY_COMPARE(server->suspendedCount(), 1);
        QTRY_COMPARE(f.slowWaiting, 1);
        // The three quick answers get time to overtake the slow one. Finding nothing to read shows
        // that they did not.
        QTest::qWait(50);
        QCOMPARE(client.pending(), QByteArray());
        emit f.gate.opened();
        // The bodies are listed in the order of sending. The size 7 is the length in bytes of
        // {"a":1}.
        const QList<QByteArray> bodies = {"slow done", R"({"status":"online","uid":""})", R"({"size":7})",
                                          R"({"id":"3","field":"x","query":"","user":""})"};
        for (const QByteArray &body : bodies) {
            const auto response = client.read();
            QVERIFY(response);
            QCOMPARE(response->body, body);
            QVERIFY(!response->header("Connection").has_value());
        }
        // And one after the other on the same connection.
        for (int i = 0; i < 3; ++i) {
            client.send(RawHttpClient::request("GET", "/ping"));
            const auto response = client.read();
            QVERIFY(response);
            QCOMPARE(response->status, 200);
        }
        QVERIFY(client.isConnected());
    }

    void departedClientFreesItsSlot() {
        // One waiting request allowed: a client that left must not keep it until its time limit.
        HttpServerOptions options;
        options.suspendedLimit = 1;
        const quint16 port = startServer(options);
        LogCapture log;
        {
            RawHttpClient leaving(port);
            leaving.send(RawHttpClient::request("GET", "/slow"));
            // Leaving before the request is suspended would test an ordinary closed connection.
            // From here on the client holds the one place there is.
            QTRY_COMPARE(server->suspendedCount(), 1);
            leaving.close();
        }
        // The place must come free because the client left, so the wait is kept to 3 seconds and
        // does not sit out a time limit.
        QTRY_COMPARE_WITH_TIMEOUT(server->suspendedCount(), 0, 3000);
        QTRY_VERIFY(requestLines(log).size() == 1);
        // The line is written when the departure is noticed, with a 503 that no one received and
        // the reason behind it.
        QVERIFY2(requestLines(log).first().contains(QLatin1String("GET 503 /slow")) &&
                     requestLines(log).first().contains(QLatin1String("client gone")),
                 qPrintable(requestLines(log).first()));

        const int waitingBefore = f.slowWaiting;  // the first handler, unless it was never started
        RawHttpClient next(port);
        next.send(RawHttpClient::request("GET", "/slow"));
        // With a limit of one, this request can be suspended only if the departed client's place
        // was really given back.
        QTRY_COMPARE(server->suspendedCount(), 1);
        QTRY_COMPARE(f.slowWaiting, waitingBefore + 1);
        // The first handler answers late: it is dropped, and the next one gets its own answer.
        emit f.gate.opened();
        const auto response = next.read();
        QVERIFY(response);
        QCOMPARE(response->status, 200);
        QCOMPARE(response->body, QByteArray("slow done"));
        // One line for each of the two requests: the late answer of the first handler must not add
        // a third.
        QCOMPARE(requestLines(log).size(), 2);
    }

    void suspendedRequestsHaveATimeLimit() {
        HttpServerOptions options;
        options.suspendedTimeLimitMs = 300;
        const quint16 port = startServer(options);
        LogCapture log;
        RawHttpClient waiting(port);
        RawHttpClient leaving(port);
        waiting.send(RawHttpClient::request("GET", "/slow"));
        leaving.send(RawHttpClient::request("GET", "/slow"));
        // Both requests must be suspended before one client leaves, so that the time limit and the
        // departure are tested side by side.
        QTRY_COMPARE(server->suspendedCount(), 2);
        leaving.close();
        QElapsedTimer clock;
        clock.start();
        const auto response = waiting.read();
        QVERIFY(response);
        QCOMPARE(response->status, 503);
        QCOMPARE(response->body, QByteArray("Request timed out"));
        // The limit is 300 ms. The bound of 2 seconds leaves room for a slow machine and still
        // shows that the limit ended the wait.
        QVERIFY(clock.elapsed() < 2000);
        QTRY_COMPARE(server->suspendedCount(), 0);

        // The handlers answer long after: nothing more is sent or logged for them.
        emit f.gate.opened();
        QTest::qWait(50);
        waiting.send(RawHttpClient::request("GET", "/ping"));
        const auto next = waiting.read();
        QVERIFY(next);
        QCOMPARE(next->status, 200);
        const QStringList lines = requestLines(log);
        // The first count shows that both requests ended as 503, the second that no other line
        // exists for them, such as a 200 from a handler that finished late.
        QCOMPARE(lines.filter(QStringLiteral("GET 503 /slow")).size(), 2);
        QCOMPARE(lines.filter(QStringLiteral("/slow")).size(), 2);
    }

    void suspendedRequestsAreCapped_data() {
        QTest::addColumn<bool>("perAddress");
        QTest::newRow("in all") << false;
        QTest::newRow("from one address") << true;
    }
    void suspendedRequestsAreCapped() {
        QFETCH(bool, perAddress);
        // One of the two limits is set to 1 and the other keeps its default. All clients here come
        // from the loopback address, so both rows must show the same behaviour.
        HttpServerOptions options;
        (perAddress ? options.suspendedPerAddress : options.suspendedLimit) = 1;
        const quint16 port = startServer(options);
        RawHttpClient first(port);
        first.send(RawHttpClient::request("GET", "/slow"));
        QTRY_COMPARE(server->suspendedCount(), 1);
        RawHttpClient second(port);
        second.send(RawHttpClient::request("GET", "/slow"));
        const auto busy = second.read();
        QVERIFY(busy);
        QCOMPARE(busy->status, 503);
        QCOMPARE(busy->body, QByteArray("Server busy"));
        // The first handler has to be at the gate before it opens. The refused request must not
        // have started one, so the count stays at one.
        QTRY_COMPARE(f.slowWaiting, 1);
        emit f.gate.opened();
        const auto slow = first.read();
        QVERIFY(slow);
        QCOMPARE(slow->status, 200);
        // The slot is free again, on the refused client's connection too.
        second.send(RawHttpClient::request("GET", "/slow"));
        QTRY_COMPARE(server->suspendedCount(), 1);
        // The count is one again, not two, because a handler that passes the gate no longer counts
        // as waiting.
        QTRY_COMPARE(f.slowWaiting, 1);
        emit f.gate.opened();
        const auto again = second.read();
        QVERIFY(again);
        QCOMPARE(again->status, 200);
    }

    void stopAnswersWaitingRequests() {
        RawHttpClient handler(server->port());
        RawHttpClient opener(server->port());
        handler.send(RawHttpClient::request("GET", "/slow"));
        // Only the headers are sent, and the route opens its sink after a wait. Stopping thus
        // meets a request that has neither a sink nor a body.
        opener.send("PUT /pieces/late HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n");
        QTRY_COMPARE(server->suspendedCount(), 2);
        // The port is noted while the server runs, for the attempt to connect after the stop.
        const quint16 port = server->port();
        server->stop();
        QVERIFY(!server->isRunning());
        // When stop returns, nothing may be suspended any more. The answers are already on their
        // way and are read afterwards.
        QCOMPARE(server->suspendedCount(), 0);
        for (RawHttpClient *client : {&handler, &opener}) {
            const auto response = client->read();
            QVERIFY(response);
            QCOMPARE(response->status, 503);
            QCOMPARE(response->body, QByteArray("Server stopping"));
        }
        QTcpSocket refused;
        refused.connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(!refused.waitForConnected(1000));
        // The handlers finish after the stop: nothing breaks.
        emit f.gate.opened();
        QTest::qWait(100);
        // The route's sink comes too late for its request. It is still finished, with an error
        // that says so, and what it holds can be released.
        QCOMPARE(f.finishes, QStringList{"the request ended before its body was read"});
    }

    void stopWithRequestsPipelinedBehindWaitingOnes_data() {
        QTest::addColumn<QByteArray>("pipeline");
        const QByteArray slow = RawHttpClient::request("GET", "/slow");
        const QByteArray piece = RawHttpClient::request("PUT", "/pieces/late-a", "0123456789");
        QTest::newRow("handlers") << slow + slow + RawHttpClient::request("GET", "/ping") + slow;
        QTest::newRow("pieces") << piece + piece + RawHttpClient::request("PUT", "/pieces/late-b", "abc");
    }
    void stopWithRequestsPipelinedBehindWaitingOnes() {
        // Answering the waiting request lets the library read the next one during the stop's
        // own runs; had it been suspended, stopping the library would abort the program.
        QFETCH(QByteArray, pipeline);
        // QList copies its elements, which a client with an open socket does not lend itself to,
        // so the list holds shared pointers.
        QList<std::shared_ptr<RawHttpClient>> clients;
        for (int i = 0; i < 3; ++i) {
            clients << std::make_shared<RawHttpClient>(server->port());
            clients.last()->send(pipeline);
        }
        // Three clients with a whole pipeline each, but only the first request of each is
        // suspended. The others are still unread behind it, which is the situation the stop has to
        // cope with.
        QTRY_COMPARE(server->suspendedCount(), 3);
        server->stop();
        QVERIFY(!server->isRunning());
        QCOMPARE(server->suspendedCount(), 0);
        for (const auto &client : clients) {
            const auto first = client->read();
            QVERIFY(first);
            QCOMPARE(first->status, 503);
            QCOMPARE(first->body, QByteArray("Server stopping"));
            // What came behind it is answered 503 too, or the connection ends.
            while (const auto next = client->read(false, 2000))
                QCOMPARE(next->status, 503);
            QVERIFY(client->waitClosed());
        }
        emit f.gate.opened();
        QTest::qWait(100);
    }

    void handlerStopsItsServer_data() {
        QTest::addColumn<QByteArray>("target");
        QTest::newRow("inside the engine's call") << QByteArray("/stop");
        QTest::newRow("after waiting") << QByteArray("/stop?later");
    }
    void handlerStopsItsServer() {
        QFETCH(QByteArray, target);
        // The route calls this function, so it must be set before the request goes out.
        f.stopServer = [this] { server->stop(); };
        const quint16 port = server->port();
        RawHttpClient client(port);
        client.send(RawHttpClient::request("GET", target));
        // The stop happens inside the handler, while the engine may still be in the middle of the
        // call that started it. The test waits for the result and does not call stop itself.
        QTRY_VERIFY(!server->isRunning());
        // Only the end of the connection is required here, not an answer: the request asks for the
        // very server that would send it to go away.
        QVERIFY(client.waitClosed());
        QTcpSocket refused;
        refused.connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(!refused.waitForConnected(1000));
    }

    void slowClientsAreCut_data() {
        QTest::addColumn<QByteArray>("start");
        QTest::addColumn<QByteArray>("drip");
        QTest::newRow("request line") << QByteArray("GET /pi") << QByteArray("n");
        QTest::newRow("headers") << QByteArray("GET /ping HTTP/1.1\r\n") << QByteArray("X");
        // 60000 bytes are within the body limit, so the request is accepted and only its pace can
        // end it.
        QTest::newRow("json body") << QByteArray("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 60000\r\n\r\n")
                                   << QByteArray("x");
        QTest::newRow("piece body") << QByteArray("PUT /pieces/slow HTTP/1.1\r\nHost: x\r\nContent-Length: 60000\r\n\r\n")
                                    << QByteArray("0123456789");
    }
    void slowClientsAreCut() {
        // One byte now and then resets the library's idle time-out; the phases' own limits do not.
        QFETCH(QByteArray, start);
        QFETCH(QByteArray, drip);
        // The drip comes every 150 ms, well inside the idle time-out of 1 second. At 1000 bytes
        // per second a window of 400 ms calls for 400 bytes, while about three drips fit in, some
        // 3 or 30 bytes. The request line and the headers have 400 ms in all.
        HttpServerOptions options;
        options.connectionTimeoutSeconds = 1;
        options.headerTimeLimitMs = 400;
        options.minBodyBytesPerSecond = 1000;
        options.bodyRateWindowMs = 400;
        const quint16 port = startServer(options);
        RawHttpClient slow(port);
        slow.send(start);
        QElapsedTimer clock;
        clock.start();
        // The loop ends when the server cuts the client, or after 6 seconds if it does not.
        // Sending the piece's 60000 bytes at this pace would take 15 minutes, so the body cannot
        // complete by itself.
        while (slow.isConnected() && clock.elapsed() < 6000) {
            slow.send(drip);
            QTest::qWait(150);
        }
        QVERIFY(slow.waitClosed(1000));
        QVERIFY2(clock.elapsed() < 3000, qPrintable(QString::number(clock.elapsed())));
        // The row that streams has opened a sink, and being cut off must finish it once, as any
        // other ending does.
        if (start.startsWith("PUT"))
            QTRY_COMPARE(f.finishes.size(), 1);
        // Everyone else is still served.
        RawHttpClient next(port);
        next.send(RawHttpClient::request("GET", "/ping"));
        const auto response = next.read();
        QVERIFY(response);
        QCOMPARE(response->status, 200);
    }

    void connectionLimits() {
        HttpServerOptions options;
        options.connectionsPerAddress = 2;
        options.connectionTimeoutSeconds = 1;
        const quint16 port = startServer(options);
        RawHttpClient first(port);
        RawHttpClient second(port);
        RawHttpClient third(port);
        // The third connection is closed without having sent anything: the limit applies to
        // connections, not to requests.
        QVERIFY(third.waitClosed(3000));
        // The refusal must not touch the two connections that were there before.
        first.send(RawHttpClient::request("GET", "/ping"));
        QVERIFY(first.read());
        // Idle connections are closed after the time-out.
        QElapsedTimer clock;
        clock.start();
        QVERIFY(second.waitClosed(5000));
        QVERIFY(first.waitClosed(5000));
        // The time-out is 1 second, counted for the first client from its last exchange. Both
        // waits together must stay under 4 seconds, which a much longer time-out would exceed.
        QVERIFY(clock.elapsed() < 4000);
    }
};

KELVARO_TEST_MAIN(TestHttpServer)
#include "tst_http_server.moc"
