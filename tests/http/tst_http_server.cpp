// The HTTP engine on a loopback port, driven by this thread's event loop, against real sockets.
#include "log_capture.h"
#include "raw_http_client.h"
#include "test_main.h"

#include "http/mhd_http_server.h"
#include "kelvaro/platform/http_engine.h"

#include <QDir>
#include <QMutex>
#include <QThread>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotimer.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <thread>

using namespace kelvaro::platform;
using kelvaro::test::LogCapture;
using kelvaro::test::RawHttpClient;
using namespace std::chrono_literals;

constexpr qint64 kPieceSize = 5 * 1024 * 1024;

// Holds a handler until the test lets it go.
class Gate : public QObject {
    Q_OBJECT
signals:
    void opened();
};

// What the routes saw. It outlives every server, so a handler finishing late still has it.
struct Fixture {
    Gate gate;
    int slowWaiting = 0;  // /slow handlers waiting for the gate
    QTemporaryDir files;
    int echoCalls = 0;
    int opened = 0;
    // Written by the engine's thread, read here: behind a lock.
    QMutex piecesLock;
    QList<std::pair<qint64, qint64>> writes;  // offset, size
    QThread *writerThread = nullptr;
    // A sink that holds the body back leaves here how to let it go on.
    QList<HttpBodySink::Resume> resumes;
    QList<std::pair<qint64, qint64>> pieces() {
        QMutexLocker lock(&piecesLock);
        return writes;
    }
    std::optional<HttpBodySink::Resume> takeResume() {
        QMutexLocker lock(&piecesLock);
        if (resumes.isEmpty())
            return std::nullopt;
        return resumes.takeFirst();
    }
    QStringList finishes;                     // "ok" or the error
    std::function<void()> stopServer;
};

namespace {

class FileSink : public HttpBodySink {
public:
    // `holdsBack`: after each write the sink says it is full, until the test resumes it.
    FileSink(Fixture &fixture, const QString &path, bool failOnSecondPiece, bool holdsBack)
        : _fixture(fixture), _failOnSecondPiece(failOnSecondPiece), _holdsBack(holdsBack),
          _fd(::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)) {
        if (_fd < 0)
            throw kelvaro::Error(QStringLiteral("cannot open %1").arg(path));
    }
    ~FileSink() override { ::close(_fd); }

    bool write(qint64 offset, QByteArrayView piece, const Resume &resume) override {
        {
            QMutexLocker lock(&_fixture.piecesLock);
            _fixture.writerThread = QThread::currentThread();
            if (_failOnSecondPiece && !_fixture.writes.isEmpty())
                throw kelvaro::Error(QStringLiteral("disk full"));
            _fixture.writes.append({offset, piece.size()});
            if (_holdsBack)
                _fixture.resumes.append(resume);
        }
        if (::pwrite(_fd, piece.data(), size_t(piece.size()), offset) != piece.size())
            throw kelvaro::Error(QStringLiteral("short write"));
        return !_holdsBack;
    }

    QCoro::Task<HttpResponse> finish(std::optional<QString> error) override {
        _fixture.finishes << error.value_or(QStringLiteral("ok"));
        co_await QCoro::sleepFor(5ms);
        co_return error ? HttpResponse::text(500, "Chunk error: " + *error) : HttpResponse::text(200, "OK");
    }

private:
    Fixture &_fixture;
    bool _failOnSecondPiece;
    bool _holdsBack;
    int _fd;
};

HttpRouter makeRouter(Fixture &f) {
    HttpRouter router;
    router.get("/ping",
               [](const HttpRequest &) -> QCoro::Task<HttpResponse> {
                   co_return HttpResponse::json(200, {{"status", "online"}, {"uid", ""}}).setHeader("X-Probe", "1");
               })
        .get("/items/special/<field>",
             [](const HttpRequest &) -> QCoro::Task<HttpResponse> { co_return HttpResponse::text(200, "special"); })
        .get("/items/<id>/<field>",
             [](const HttpRequest &request) -> QCoro::Task<HttpResponse> {
                 co_return HttpResponse::json(200, {{"id", request.parameter(u"id")},
                                                    {"field", request.parameter(u"field")},
                                                    {"query", request.query},
                                                    {"user", QString::fromUtf8(request.header("x-user-id").value_or(""))}});
             })
        .get("/slow",
             [&f](const HttpRequest &) -> QCoro::Task<HttpResponse> {
                 ++f.slowWaiting;
                 co_await qCoro(&f.gate, &Gate::opened);
                 --f.slowWaiting;
                 co_return HttpResponse::text(200, "slow done").setHeader("X-Probe", "2");
             })
        .get("/fail", [](const HttpRequest &) -> QCoro::Task<HttpResponse> { throw kelvaro::Error("boom"); })
        .get("/fail-later",
             [](const HttpRequest &) -> QCoro::Task<HttpResponse> {
                 co_await QCoro::sleepFor(10ms);
                 throw kelvaro::Error("boom later");
             })
        .get("/stop",
             [&f](const HttpRequest &request) -> QCoro::Task<HttpResponse> {
                 if (request.query == QLatin1String("later"))
                     co_await QCoro::sleepFor(10ms);
                 f.stopServer();
                 co_return HttpResponse::text(200, "stopping");
             })
        .post("/echo", [&f](const HttpRequest &request) -> QCoro::Task<HttpResponse> {
            ++f.echoCalls;
            co_return HttpResponse::json(200, {{"size", request.body.size()}});
        });

    HttpStreamingRoute pieces;
    pieces.maxLength = kPieceSize;
    pieces.refuse = [](const HttpRequest &, int status, const QString &reason) {
        return HttpResponse::text(status, "Chunk error: " + reason);
    };
    pieces.open = [&f](const HttpRequest &request) -> QCoro::Task<HttpStreamStart> {
        const QString id = request.parameter(u"id");
        if (id.startsWith(QLatin1String("late")))
            co_await QCoro::sleepFor(50ms);
        if (id.endsWith(QLatin1String("missing")))
            co_return HttpStreamStart::reject(HttpResponse::text(404, "Session not found"));
        ++f.opened;
        co_return HttpStreamStart::accept(std::make_unique<FileSink>(f, f.files.filePath(id), id == QLatin1String("broken"),
                                                                     id.startsWith(QLatin1String("held"))));
    };
    router.addStreaming("PUT", "/pieces/<id>", std::move(pieces));
    return router;
}

QByteArray randomBytes(qint64 size) {
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(7);
    generator.fillRange(reinterpret_cast<quint32 *>(bytes.data()), size / 4);
    return bytes;
}

QByteArray chunked(const QByteArray &body, qint64 chunkSize) {
    QByteArray out;
    for (qint64 at = 0; at < body.size(); at += chunkSize) {
        const QByteArray part = body.mid(at, chunkSize);
        out += QByteArray::number(part.size(), 16) + "\r\n" + part + "\r\n";
    }
    return out + "0\r\n\r\n";
}

QStringList requestLines(const LogCapture &log) {
    QStringList lines;
    for (const QString &line : log.lines()) {
        if (line.startsWith(QLatin1String("kelvaro.http: ")) && !line.contains(QLatin1String("HTTP engine:")))
            lines << line.mid(14);
    }
    return lines;
}

} // namespace

class TestHttpServer : public QObject {
    Q_OBJECT

    Fixture f;
    std::unique_ptr<HttpServer> server;

    quint16 startServer(HttpServerOptions options = {}) {
        server = Platform::service<HttpEngine>().createServer(makeRouter(f), options);
        server->start(QStringLiteral("127.0.0.1"), 0);
        return server->port();
    }

private slots:
    void initTestCase() {
        // The suite runs once per way of driving the library (see CMakeLists.txt).
        const bool select = qEnvironmentVariable("KELVARO_HTTP_TEST_DRIVER") == QLatin1String("select");
        Platform::registerService<HttpEngine>(
            std::make_shared<MhdHttpEngine>(select ? MhdHttpServer::Driver::Select : MhdHttpServer::Driver::Epoll));
    }

    void init() {
        f.echoCalls = 0;
        f.opened = 0;
        f.writes.clear();
        f.resumes.clear();
        f.writerThread = nullptr;
        f.finishes.clear();
        startServer();
    }

    void cleanup() {
        server.reset();
        // Handlers still waiting finish now, with their server gone.
        emit f.gate.opened();
        QTest::qWait(20);
    }

    void startReportsThePortAndFailures() {
        QVERIFY(server->isRunning());
        QVERIFY(server->port() != 0);
        auto second = Platform::service<HttpEngine>().createServer(makeRouter(f));
        try {
            second->start(QStringLiteral("127.0.0.1"), server->port());
            QFAIL("a second server bound a taken port");
        } catch (const kelvaro::Error &e) {
            QVERIFY2(e.message().contains(QLatin1String("in use")), qPrintable(e.message()));
        }
        QVERIFY(!second->isRunning());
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
        QTest::newRow("parameters, query, header") << RawHttpClient::request("GET", "/items/7/name?x=1&y=%20", {}, "X-User-Id: u-1\r\n")
                                                   << 200 << QByteArray(R"({"id":"7","field":"name","query":"x=1&y=%20","user":"u-1"})")
                                                   << json;
        QTest::newRow("encoded parameter") << RawHttpClient::request("GET", "/items/a%2Fb/name") << 200
                                           << QByteArray(R"({"id":"a/b","field":"name","query":"","user":""})") << json;
        QTest::newRow("first match wins") << RawHttpClient::request("GET", "/items/special/name") << 200 << QByteArray("special") << text;
        QTest::newRow("unknown path") << RawHttpClient::request("GET", "/nowhere") << 404 << QByteArray("Route not found") << text;
        QTest::newRow("wrong method") << RawHttpClient::request("POST", "/ping") << 404 << QByteArray("Route not found") << text;
        QTest::newRow("wrong method with body") << RawHttpClient::request("POST", "/ping", "{}") << 404
                                                << QByteArray("Route not found") << text;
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
                if (!QTest::qWaitFor([&] { return server->suspendedCount() == 1 && f.slowWaiting == 1; }))
                    return std::nullopt;
                emit f.gate.opened();
            }
            return client.read(method == "HEAD");
        };
        const auto get = exchange("GET");
        const auto head = exchange("HEAD");
        QVERIFY(get && head);
        QCOMPARE(head->status, status);
        QCOMPARE(head->header("Content-Length"), std::optional<QByteArray>("0"));
        QCOMPARE(head->headerCount("Content-Length"), 1);
        for (const auto &[name, value] : get->headers) {
            if (name != "Content-Length" && name != "Date")
                QCOMPARE(head->header(name), std::optional<QByteArray>(value));
        }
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
        client.send(RawHttpClient::request("GET", "/items/1/name?q=a%20b") + RawHttpClient::request("POST", "/nowhere") +
                    RawHttpClient::request("GET", "/fail-later"));
        for (int i = 0; i < 3; ++i)
            QVERIFY(client.read());
        const QString stamp = QStringLiteral(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3} \d+\.\dms )");
        const QStringList expected = {
            stamp + QStringLiteral(R"(GET 200 /items/1/name\?q=a%20b$)"),
            stamp + QStringLiteral(R"(POST 404 /nowhere$)"),
            stamp + QStringLiteral(R"(GET 500 /fail-later error: boom later$)"),
        };
        const QStringList lines = requestLines(log);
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
        QTRY_COMPARE(server->suspendedCount(), 1);
        QTRY_COMPARE(f.slowWaiting, 1);
        QTest::qWait(50);
        QCOMPARE(client.pending(), QByteArray());
        emit f.gate.opened();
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
            QTRY_COMPARE(server->suspendedCount(), 1);
            leaving.close();
        }
        QTRY_COMPARE_WITH_TIMEOUT(server->suspendedCount(), 0, 3000);
        QTRY_VERIFY(requestLines(log).size() == 1);
        QVERIFY2(requestLines(log).first().contains(QLatin1String("GET 503 /slow")) &&
                     requestLines(log).first().contains(QLatin1String("client gone")),
                 qPrintable(requestLines(log).first()));

        const int waitingBefore = f.slowWaiting;  // the first handler, unless it was never started
        RawHttpClient next(port);
        next.send(RawHttpClient::request("GET", "/slow"));
        QTRY_COMPARE(server->suspendedCount(), 1);
        QTRY_COMPARE(f.slowWaiting, waitingBefore + 1);
        // The first handler answers late: it is dropped, and the next one gets its own answer.
        emit f.gate.opened();
        const auto response = next.read();
        QVERIFY(response);
        QCOMPARE(response->status, 200);
        QCOMPARE(response->body, QByteArray("slow done"));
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
        QTRY_COMPARE(server->suspendedCount(), 2);
        leaving.close();
        QElapsedTimer clock;
        clock.start();
        const auto response = waiting.read();
        QVERIFY(response);
        QCOMPARE(response->status, 503);
        QCOMPARE(response->body, QByteArray("Request timed out"));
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
        QTRY_COMPARE(f.slowWaiting, 1);
        emit f.gate.opened();
        const auto slow = first.read();
        QVERIFY(slow);
        QCOMPARE(slow->status, 200);
        // The slot is free again, on the refused client's connection too.
        second.send(RawHttpClient::request("GET", "/slow"));
        QTRY_COMPARE(server->suspendedCount(), 1);
        QTRY_COMPARE(f.slowWaiting, 1);
        emit f.gate.opened();
        const auto again = second.read();
        QVERIFY(again);
        QCOMPARE(again->status, 200);
    }

    void oversizedJsonBodies_data() {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<int>("status");  // 0: closed without an answer
        QTest::addColumn<bool>("closes");
        const QByteArray limit(kDefaultBodyLimit, 'x');
        QTest::newRow("exactly the limit") << RawHttpClient::request("POST", "/echo", limit) << 200 << false;
        // Only the headers are sent: the answer must come without waiting for the body.
        QTest::newRow("declared too large") << QByteArray("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 65537\r\n\r\n")
                                            << 413 << true;
        QTest::newRow("declared huge with 100-continue")
            << QByteArray("POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 9000000000\r\n\r\n")
            << 413 << true;
        QTest::newRow("chunked within the limit")
            << RawHttpClient::request("POST", "/echo", chunked(limit, 1000), "Transfer-Encoding: chunked\r\n") << 200 << false;
        QTest::newRow("chunked past the limit")
            << RawHttpClient::request("POST", "/echo", chunked(limit + "y", 4096), "Transfer-Encoding: chunked\r\n") << 413 << false;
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
            QCOMPARE(response->header("Connection") == std::optional<QByteArray>("close"), closes);
            if (closes)
                QVERIFY(client.waitClosed());
        }
        QCOMPARE(f.echoCalls, status == 200 ? 1 : 0);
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
        QTest::newRow("json: length and chunked")
            << QByteArray("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n") +
                   chunked("{}", 2);
        QTest::newRow("no route: length and chunked")
            << QByteArray("POST /nowhere HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n") +
                   chunked("abc", 3);
        QTest::newRow("two lengths") << QByteArray("PUT /pieces/a HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 5\r\n\r\nabcde");
    }
    void conflictingFramingIsRefused() {
        QFETCH(QByteArray, request);
        RawHttpClient client(server->port());
        client.send(request);
        const auto response = client.read();
        QVERIFY(response);
        QCOMPARE(response->status, 400);
        QVERIFY(client.waitClosed());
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
        QTest::newRow("any transfer coding") << RawHttpClient::request("PUT", "/pieces/a", "abc", "Transfer-Encoding: identity\r\n")
                                             << 411 << QByteArray("Chunk error: ");
        QTest::newRow("too long") << QByteArray("PUT /pieces/a HTTP/1.1\r\nHost: x\r\nContent-Length: 5242881\r\n\r\n") << 413
                                  << QByteArray("Chunk error: ");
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
            QTRY_VERIFY_WITH_TIMEOUT(curl.state() == QProcess::NotRunning, 30000);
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
        qint64 expected = 0;
        for (const auto &[offset, size] : f.pieces()) {
            QCOMPARE(offset, expected);
            QVERIFY(size <= qint64(HttpServerOptions().connectionMemoryLimit));
            expected += size;
        }
        QCOMPARE(expected, kPieceSize);
        QFile written(f.files.filePath(id));
        QVERIFY(written.open(QIODevice::ReadOnly));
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
        client.send(RawHttpClient::request("PUT", "/pieces/" + id) + RawHttpClient::request("GET", "/ping"));
        const auto response = client.read();
        QVERIFY(response);
        QCOMPARE(response->status, 200);
        QCOMPARE(response->body, QByteArray("OK"));
        QCOMPARE(f.finishes, QStringList{"ok"});
        QVERIFY(f.pieces().isEmpty());
        const auto next = client.read();
        QVERIFY(next);
        QCOMPARE(next->status, 200);
    }

    void failedPieceWriteIsAnsweredAfterTheBody() {
        RawHttpClient client(server->port());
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
            client.send("PUT /pieces/cut HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n" + randomBytes(100 * 1024));
            QTRY_VERIFY(!f.pieces().isEmpty());
            client.close();
        }
        QTRY_COMPARE(f.finishes.size(), 1);
        QVERIFY2(f.finishes.first().contains(QLatin1String("connection closed")), qPrintable(f.finishes.first()));
        QTRY_COMPARE(requestLines(log).size(), 1);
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
        connect(&resumer, &QTimer::timeout, this, [this] {
            while (const auto resume = f.takeResume())
                std::thread(*resume).join();
        });
        if (ending == "client leaves") {
            client.close();
            resumer.start(5);
            QTRY_COMPARE(f.finishes.size(), 1);
            QVERIFY2(f.finishes.first().contains(QLatin1String("connection closed")), qPrintable(f.finishes.first()));
        } else if (ending == "server stops") {
            // The library must not be stopped with a connection suspended.
            server->stop();
            QVERIFY(!server->isRunning());
            resumer.start(5);
            QTRY_COMPARE(f.finishes.size(), 1);
            if (const auto answer = client.read(false, 2000))
                QCOMPARE(answer->status, 503);
        } else {
            resumer.start(5);
            const auto response = client.read();
            QVERIFY(response);
            QCOMPARE(response->status, 200);
            QCOMPARE(f.finishes, QStringList{"ok"});
            QVERIFY(f.pieces().size() > 2);
            QFile written(f.files.filePath(QStringLiteral("held")));
            QVERIFY(written.open(QIODevice::ReadOnly));
            QVERIFY(written.readAll() == body);
            client.send(RawHttpClient::request("GET", "/ping"));
            QVERIFY(client.read());
        }
    }

    void stopAnswersWaitingRequests() {
        RawHttpClient handler(server->port());
        RawHttpClient opener(server->port());
        handler.send(RawHttpClient::request("GET", "/slow"));
        opener.send("PUT /pieces/late HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n");
        QTRY_COMPARE(server->suspendedCount(), 2);
        const quint16 port = server->port();
        server->stop();
        QVERIFY(!server->isRunning());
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
        QList<std::shared_ptr<RawHttpClient>> clients;
        for (int i = 0; i < 3; ++i) {
            clients << std::make_shared<RawHttpClient>(server->port());
            clients.last()->send(pipeline);
        }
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
        f.stopServer = [this] { server->stop(); };
        const quint16 port = server->port();
        RawHttpClient client(port);
        client.send(RawHttpClient::request("GET", target));
        QTRY_VERIFY(!server->isRunning());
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
        QTest::newRow("json body") << QByteArray("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 60000\r\n\r\n")
                                   << QByteArray("x");
        QTest::newRow("piece body") << QByteArray("PUT /pieces/slow HTTP/1.1\r\nHost: x\r\nContent-Length: 60000\r\n\r\n")
                                    << QByteArray("0123456789");
    }
    void slowClientsAreCut() {
        // One byte now and then resets the library's idle time-out; the phases' own limits do not.
        QFETCH(QByteArray, start);
        QFETCH(QByteArray, drip);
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
        while (slow.isConnected() && clock.elapsed() < 6000) {
            slow.send(drip);
            QTest::qWait(150);
        }
        QVERIFY(slow.waitClosed(1000));
        QVERIFY2(clock.elapsed() < 3000, qPrintable(QString::number(clock.elapsed())));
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
        QVERIFY(third.waitClosed(3000));
        first.send(RawHttpClient::request("GET", "/ping"));
        QVERIFY(first.read());
        // Idle connections are closed after the time-out.
        QElapsedTimer clock;
        clock.start();
        QVERIFY(second.waitClosed(5000));
        QVERIFY(first.waitClosed(5000));
        QVERIFY(clock.elapsed() < 4000);
    }
};

KELVARO_TEST_MAIN(TestHttpServer)
#include "tst_http_server.moc"
