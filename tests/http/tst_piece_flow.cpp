// The piece writer behind the real HTTP engine on a loopback port, with real files: the
// engine's thread hands the bytes to each piece's worker and never waits for the disk, so a
// slow disk holds back only the connection whose piece it writes.
#include "raw_http_client.h"
#include "test_main.h"

#include "http/mhd_http_server.h"
#include "kelvaro/platform/http_engine.h"
#include "kelvaro/platform/sha256.h"
#include "services/disk_work.h"

#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>

using namespace kelvaro::platform;
using kelvaro::app::disk::ChunkWriter;
using kelvaro::test::RawHttpClient;

// Sends pieces of an upload through the HTTP engine into a ChunkWriter and a real file while one
// disk write stalls or fails. The route opens a file by id and wraps its descriptor in a sink,
// which passes the bytes on and turns the writer's result into a 200 or a 500. The writer's disk
// calls go through a hook that can hold one descriptor or fail every write. The hook's holding
// state is shared under one mutex, the counters are atomic. init() must clear both and set the
// hook before the server starts.
constexpr qint64 kPiece = 5 * 1024 * 1024;

namespace {

// The piece writes' stand-in: writes to `slowFd` wait while `held`; every write fails with
// `error` when it is set.
namespace disk {
std::mutex lock;
std::condition_variable released;
int slowFd = -1;
bool held = false;
int waiting = 0;
int error = 0;

// The wait gives up the mutex, so writes to other descriptors and waitingWrites() go on while one
// write is held. The pwrite loop starts after the lock is gone for the same reason.
int write(int fd, QByteArrayView bytes, qint64 at) {
    {
        std::unique_lock guard(lock);
        if (fd == slowFd && held) {
            ++waiting;
            released.wait(guard, [] { return !held; });
            --waiting;
        }
        if (error)
            return error;
    }
    // pwrite may store fewer bytes than asked, so the loop goes on from there: with 100 bytes for
    // offset 500 and 60 stored first, the next call writes 40 at 560.
    for (qsizetype done = 0; done < bytes.size();) {
        const ssize_t wrote = ::pwrite(fd, bytes.data() + done, size_t(bytes.size() - done), off_t(at + done));
        if (wrote < 0)
            return errno;
        done += wrote;
    }
    return 0;
}

int waitingWrites() {
    const std::lock_guard guard(lock);
    return waiting;
}

void hold(int fd) {
    const std::lock_guard guard(lock);
    slowFd = fd;
    held = true;
}

// The flag changes under the mutex its waiters test it with, so a write that is just about to wait
// cannot miss the wake-up.
void release() {
    {
        const std::lock_guard guard(lock);
        held = false;
    }
    released.notify_all();
}
} // namespace disk

struct Fixture {
    QTemporaryDir files;
    // Read when a sink is made, so a test sets it before it sends the piece.
    ChunkWriter::Check check = ChunkWriter::Check::None;
    std::atomic<int> records = 0;
    std::atomic<qint64> slowHandedOver = 0;  // bytes the engine gave the slow piece's sink
};

class PieceSink : public HttpBodySink {
public:
    PieceSink(Fixture &f, int fd, qint64 length, std::optional<QByteArray> expected, bool slow)
        : _writer(fd, 0, kPiece, length, f.check, std::move(expected), [&f] { ++f.records; }),
          _handedOver(slow ? &f.slowHandedOver : nullptr) {}

    bool write(qint64 offset, QByteArrayView piece, const Resume &resume) override {
        if (_handedOver)
            *_handedOver += piece.size();
        return _writer.write(offset, piece, resume);
    }

    // Waits for the writer in both outcomes: settle() after a failed request, finish() after a
    // whole body. The throw behind settle() lands in the catch below, so a failed request and a
    // failed write are answered in the same form.
    QCoro::Task<HttpResponse> finish(std::optional<QString> error) override {
        try {
            if (error) {
                co_await _writer.settle();
                throw kelvaro::Error(*error);
            }
            co_await _writer.finish();
            co_return HttpResponse::text(200, QStringLiteral("OK"));
        } catch (const std::exception &e) {
            co_return HttpResponse::text(500, QStringLiteral("Chunk error: ") + kelvaro::errorText(e));
        }
    }

private:
    ChunkWriter _writer;
    std::atomic<qint64> *_handedOver;
};

HttpRouter makeRouter(Fixture &f) {
    HttpRouter router;
    router.get("/ping", [](const HttpRequest &) -> QCoro::Task<HttpResponse> { co_return HttpResponse::text(200, "pong"); });
    HttpStreamingRoute pieces;
    pieces.maxLength = kPiece;
    pieces.open = [&f](const HttpRequest &request) -> QCoro::Task<HttpStreamStart> {
        const QString id = request.parameter(u"id");
        const int fd = ::open(QFile::encodeName(f.files.filePath(id)).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0)
            throw kelvaro::Error(QStringLiteral("cannot open %1").arg(id));
        const bool slow = id == QLatin1String("slow");
        // The hold is set before the sink exists, so already the first write of this piece waits.
        if (slow)
            disk::hold(fd);
        std::optional<QByteArray> expected;
        if (const auto hash = request.header("X-Content-SHA256"))
            expected = QByteArray::fromHex(*hash);
        co_return HttpStreamStart::accept(
            std::make_unique<PieceSink>(f, fd, request.contentLength.value_or(0), std::move(expected), slow));
    };
    router.addStreaming("PUT", "/pieces/<id>", std::move(pieces));
    return router;
}

// The size must be a multiple of four, as whole 32-bit words are filled: 5 MiB makes 1310720
// words. A fixed seed gives the same bytes in each run.
QByteArray randomBytes(qint64 size, quint32 seed) {
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(seed);
    generator.fillRange(reinterpret_cast<quint32 *>(bytes.data()), size / 4);
    return bytes;
}

QByteArray put(const QByteArray &id, const QByteArray &body, ChunkWriter::Check check) {
    QByteArray headers;
    if (check != ChunkWriter::Check::None)
        headers = "X-Content-SHA256: " + Sha256::hash(body).toHex() + "\r\n";
    return RawHttpClient::request("PUT", "/pieces/" + id, body, headers);
}

QByteArray contents(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class TestPieceFlow : public QObject {
    Q_OBJECT

    Fixture f;
    std::unique_ptr<HttpServer> server;

private slots:
    void init() {
        // Clears what the last test left behind. This comes before the new server starts, when no
        // request can reach the hook yet.
        disk::release();
        disk::error = 0;
        disk::slowFd = -1;
        kelvaro::app::disk::setWriteHook(&disk::write);
        f.records = 0;
        f.slowHandedOver = 0;
        server = std::make_unique<MhdHttpServer>(makeRouter(f), HttpServerOptions{});
        server->start(QStringLiteral("127.0.0.1"), 0);
    }

    void cleanup() {
        // A held write returns only after the release, so that comes before the server goes; the
        // hook is taken away last.
        disk::release();
        server.reset();
        kelvaro::app::disk::setWriteHook(nullptr);
    }

    void slowDiskHoldsBackItsOwnConnectionOnly_data() {
        QTest::addColumn<ChunkWriter::Check>("check");
        QTest::newRow("written as it arrives") << ChunkWriter::Check::None;
        QTest::newRow("hashed beside the writes") << ChunkWriter::Check::Hash;
    }
    void slowDiskHoldsBackItsOwnConnectionOnly() {
        QFETCH(ChunkWriter::Check, check);
        f.check = check;
        const QByteArray slowBody = randomBytes(kPiece, 1);
        const QByteArray fastBody = randomBytes(kPiece, 2);
        RawHttpClient slow(server->port());
        slow.send(put("slow", slowBody, check));
        QTRY_COMPARE(disk::waitingWrites(), 1);
        // The engine stops reading that body after a few hundred KiB in flight, not at its end.
        QTRY_VERIFY(f.slowHandedOver > 0);
        QTest::qWait(200);
        // The body has 5 MiB and its first write is stuck. At most 1 MiB may have been handed over
        // by now, and the count must not grow in the next 100 ms.
        const qint64 handedOver = f.slowHandedOver;
        QVERIFY2(handedOver <= 1024 * 1024, qPrintable(QString::number(handedOver)));
        QTest::qWait(100);
        QCOMPARE(f.slowHandedOver.load(), handedOver);

        // Meanwhile another piece goes through whole, and the engine answers at once.
        RawHttpClient fast(server->port());
        // Both requests go out on one connection, so the second answer also shows that the
        // connection outlives a piece.
        fast.send(put("fast", fastBody, check) + RawHttpClient::request("GET", "/ping"));
        const auto fastAnswer = fast.read();
        QVERIFY(fastAnswer);
        QCOMPARE(fastAnswer->status, 200);
        QVERIFY(fast.read());
        // One record is the fast piece's. The slow one is not counted while its write is held;
        // after the release the count is 2.
        QCOMPARE(f.records.load(), 1);
        QVERIFY(contents(f.files.filePath("fast")) == fastBody);
        QVERIFY(!slow.read(false, 0));

        disk::release();
        const auto slowAnswer = slow.read();
        QVERIFY(slowAnswer);
        QCOMPARE(slowAnswer->status, 200);
        QCOMPARE(f.records.load(), 2);
        QVERIFY(contents(f.files.filePath("slow")) == slowBody);
    }

    void failedWriteRecordsNothing() {
        // Set before the request is sent, so the first write of the piece already fails.
        disk::error = EIO;
        RawHttpClient client(server->port());
        client.send(put("broken", randomBytes(2 * 1024 * 1024, 3), ChunkWriter::Check::None));
        const auto answer = client.read();
        QVERIFY(answer);
        QCOMPARE(answer->status, 500);
        QVERIFY2(answer->body.startsWith("Chunk error: cannot write piece 0"), answer->body.constData());
        QCOMPARE(f.records.load(), 0);
        // The rest of the body was read and dropped: the connection goes on.
        client.send(RawHttpClient::request("GET", "/ping"));
        const auto pong = client.read();
        QVERIFY(pong);
        QCOMPARE(pong->status, 200);
    }
};

KELVARO_TEST_MAIN(TestPieceFlow)
#include "tst_piece_flow.moc"
