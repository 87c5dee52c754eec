#pragma once

// What the HTTP engine's suites share: their routes, what those routes saw, and a server on a
// loopback port for each test, driven by this thread's event loop against real sockets.
#include "log_capture.h"

#include "kelvaro/platform/http_engine.h"

#include <QList>
#include <QMutex>
#include <QObject>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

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
    QList<kelvaro::platform::HttpBodySink::Resume> resumes;
    QList<std::pair<qint64, qint64>> pieces() {
        QMutexLocker lock(&piecesLock);
        return writes;
    }
    std::optional<kelvaro::platform::HttpBodySink::Resume> takeResume() {
        QMutexLocker lock(&piecesLock);
        if (resumes.isEmpty())
            return std::nullopt;
        return resumes.takeFirst();
    }
    QStringList finishes;                     // "ok" or the error
    std::function<void()> stopServer;
};

// GET /ping, /items/<id>/<field>, /slow (waits for the gate), /fail, /fail-later, /stop,
// POST /echo, and PUT /pieces/<id> streamed into a file: "late..." opens after a wait,
// "...missing" is refused, "broken" fails its second write, "held..." holds its body back
// after every write.
kelvaro::platform::HttpRouter makeRouter(Fixture &f);

QByteArray randomBytes(qint64 size);
QByteArray chunked(const QByteArray &body, qint64 chunkSize);
// The request lines the engine logged, without the library's own messages.
QStringList requestLines(const kelvaro::test::LogCapture &log);

// A suite's own server, started afresh for each test on the driver the run asks for.
class HttpServerSuite : public QObject {
protected:
    Fixture f;
    std::unique_ptr<kelvaro::platform::HttpServer> server;

    quint16 startServer(kelvaro::platform::HttpServerOptions options = {});
    // initTestCase: the suite runs once per way of driving the library (see CMakeLists.txt).
    static void registerEngine();
    // init and cleanup.
    void startAfresh();
    void endServer();
};
