#include "http_test_routes.h"

#include "http/mhd_http_server.h"

#include <QFile>
#include <QMutexLocker>
#include <QRandomGenerator>
#include <QTest>
#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotimer.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>

using namespace kelvaro::platform;
using kelvaro::test::LogCapture;
using namespace std::chrono_literals;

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

} // namespace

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

quint16 HttpServerSuite::startServer(HttpServerOptions options) {
    server = Platform::service<HttpEngine>().createServer(makeRouter(f), options);
    server->start(QStringLiteral("127.0.0.1"), 0);
    return server->port();
}

void HttpServerSuite::registerEngine() {
    const bool select = qEnvironmentVariable("KELVARO_HTTP_TEST_DRIVER") == QLatin1String("select");
    Platform::registerService<HttpEngine>(
        std::make_shared<MhdHttpEngine>(select ? MhdHttpServer::Driver::Select : MhdHttpServer::Driver::Epoll));
}

void HttpServerSuite::startAfresh() {
    f.echoCalls = 0;
    f.opened = 0;
    f.writes.clear();
    f.resumes.clear();
    f.writerThread = nullptr;
    f.finishes.clear();
    startServer();
}

void HttpServerSuite::endServer() {
    server.reset();
    // Handlers still waiting finish now, with their server gone.
    emit f.gate.opened();
    QTest::qWait(20);
}
