// The command-line phone against a small LAN server on a loopback port: the real HTTP engine
// with routes that write what arrives and remember it.
#include "test_main.h"

#include "http/mhd_http_server.h"
#include "kelvaro/platform/http_engine.h"

#include <QCryptographicHash>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <qcoro/qcorotimer.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <map>

using namespace kelvaro::platform;
using namespace std::chrono_literals;

// Size at which an upload is cut, 5242880 bytes. The sink's offsets, the streaming route's length
// limit and the expected piece counts are all computed from it, so the tool has to cut files at
// the same size.
constexpr qint64 kPiece = 5 * 1024 * 1024;
// The one account the routes accept, compared as an exact string.
const QString kPairedUid = QStringLiteral("u-1");

namespace {

// One upload as the server knows it. The init route creates the file at path before storing the
// session, so a piece can open it without creating it.
struct Session {
    QString path;
    // Highest piece index answered "OK". It is -1 while there is none, so lastChunk + 1 is 0 for a
    // fresh upload.
    qint64 lastChunk = -1;
};

// What the routes saw. It outlives every server, so a handler finishing late still has it.
struct FakeComputer {
    // clear() leaves these files on disk. Upload ids start again at up-1 in each test, and the
    // init route truncates the old file when it opens it.
    QTemporaryDir files;
    // A std::map keeps its elements in place when others are inserted, which lets a PieceSink hold
    // a reference to its session.
    std::map<QString, Session> sessions;
    // Its size also numbers the upload ids. A refused init is recorded too, so it uses up a
    // number.
    QList<QByteArray> initBodies;
    QList<std::optional<QByteArray>> initUserHeaders;
    QList<qint64> arrivals;                   // piece indices in the order their headers came in
    QList<std::pair<qint64, qint64>> pieces;  // index, bytes: the pieces answered "OK"
    QList<std::pair<QString, int>> completes; // upload id, pieces answered before it
    QList<QString> statuses;
    QList<QJsonObject> deletes;
    // Filled when a piece's headers arrive. An empty optional means the header was absent, while a
    // missing key means the piece was not accepted at all.
    std::map<qint64, std::optional<QByteArray>> pieceChecksums;  // by index, as the header came
    QList<std::optional<QByteArray>> completeChecksums;
    // Index of the piece that finish() answers with 500 after its bytes have been written. Empty
    // means no piece is made to fail.
    std::optional<qint64> failingPiece;
    // Raised when a piece is accepted and lowered in PieceSink::finish(), so it spans the whole
    // body and the short hold after it.
    int inFlight = 0;
    int maxInFlight = 0;
    int requests = 0;

    // Runs before each test's server is built. A new recording field has to be reset here too, or
    // one test's traffic shows up in the next.
    void clear() {
        sessions.clear();
        initBodies.clear();
        initUserHeaders.clear();
        arrivals.clear();
        pieces.clear();
        completes.clear();
        statuses.clear();
        deletes.clear();
        pieceChecksums.clear();
        completeChecksums.clear();
        failingPiece.reset();
        inFlight = maxInFlight = requests = 0;
    }
};

// The tests expect this exact JSON text as the body the tool reports, for both init and delete.
HttpResponse refused() {
    return HttpResponse::json(403, {{"error", "Unauthorized: paired UID mismatch"}});
}

// A uid key in the body wins over the header, even when its value is empty or not a string, since
// toString() then gives "". With neither present the uid is "" and the request is refused.
bool authorized(const HttpRequest &request, const QJsonObject &body) {
    const QString uid = body.contains(QLatin1String("uid")) ? body.value(QLatin1String("uid")).toString()
                                                            : QString::fromUtf8(request.header("x-user-id").value_or(""));
    return uid == kPairedUid;
}

// Writes the body of one piece straight to its place in the session's file, then gives the answer.
// Each sink has its own descriptor and uses positioned writes, so parallel pieces of one upload
// don't disturb each other's file position.
class PieceSink : public HttpBodySink {
public:
    // Opens without O_CREAT or O_TRUNC: the file must exist already, and the pieces written before
    // stay intact.
    PieceSink(FakeComputer &computer, Session &session, qint64 index)
        : _computer(computer), _session(session), _index(index),
          _fd(::open(QFile::encodeName(session.path).constData(), O_WRONLY | O_CLOEXEC)) {
        // When the constructor throws, the destructor does not run, and with a negative descriptor
        // there is nothing to close.
        if (_fd < 0)
            throw kelvaro::Error(QStringLiteral("cannot open %1").arg(session.path));
    }
    ~PieceSink() override { ::close(_fd); }

    // offset counts from the start of this piece. For piece 2 at offset 1000 the bytes land at 2 *
    // 5242880 + 1000 = 10486760. The write is finished on return, so Resume is not used.
    bool write(qint64 offset, QByteArrayView piece, const Resume &) override {
        // pwrite returns -1 on an error and a smaller count when it writes only part. Both differ
        // from the size and end the piece with an exception.
        if (::pwrite(_fd, piece.data(), size_t(piece.size()), _index * kPiece + offset) != piece.size())
            throw kelvaro::Error(QStringLiteral("short write"));
        _bytes += piece.size();
        return true;
    }

    QCoro::Task<HttpResponse> finish(std::optional<QString> error) override {
        // Holds each piece open a little, so pieces on parallel connections overlap here.
        co_await QCoro::sleepFor(20ms);
        // Comes after the sleep so that the hold counts as time in flight, and before the branches
        // so that failed pieces are counted out as well.
        --_computer.inFlight;
        if (error)
            co_return HttpResponse::text(500, "Chunk error: " + *error);
        // An empty optional never equals an index, so this is false for every piece unless a test
        // has set failingPiece.
        if (_computer.failingPiece == _index)
            co_return HttpResponse::text(500, QStringLiteral("Chunk error: disk full"));
        // Reached only on success. The complete route reads the length of this list to tell how
        // many pieces came before it.
        _computer.pieces.append({_index, _bytes});
        // Parallel pieces can finish out of order. If piece 3 finishes before piece 2, lastChunk
        // stays 3.
        _session.lastChunk = std::max(_session.lastChunk, _index);
        co_return HttpResponse::text(200, QStringLiteral("OK"));
    }

private:
    FakeComputer &_computer;
    // Refers to an element of FakeComputer::sessions, so that element must stay in the map while
    // the sink lives.
    Session &_session;
    qint64 _index;
    int _fd;
    // Sum of the sizes written, which the tests compare with the length the piece should have.
    qint64 _bytes = 0;
};

// The handlers keep a reference to c, so it must outlive the server that gets this router. Each
// handler counts the request before checking anything, which lets a test prove that the tool sent
// nothing.
HttpRouter makeRouter(FakeComputer &c) {
    // The handlers capture this by value, because the local is gone once the router is returned.
    const auto notFound = [] { return HttpResponse::text(404, QStringLiteral("Session not found")); };
    HttpRouter router;
    router
        .get("/ping",
             [&c](const HttpRequest &) -> QCoro::Task<HttpResponse> {
                 ++c.requests;
                 co_return HttpResponse::json(200, {{"status", "online"}, {"uid", kPairedUid}});
             })
        .post("/upload/init",
              [&c](const HttpRequest &request) -> QCoro::Task<HttpResponse> {
                  ++c.requests;
                  // Body and header are recorded before the account check, so a refused init can
                  // be inspected as well.
                  c.initBodies << request.body;
                  c.initUserHeaders << request.header("x-user-id");
                  const QJsonObject body = request.jsonObject();
                  if (!authorized(request, body))
                      co_return refused();
                  // The body was appended above, so the first init after clear() gets up-1.
                  const QString id = QStringLiteral("up-%1").arg(c.initBodies.size());
                  Session session{c.files.filePath(id)};
                  // WriteOnly creates the file or empties an existing one. An upload of an empty
                  // file sends no piece, so this is what leaves a file of 0 bytes to compare with.
                  QFile file(session.path);
                  if (!file.open(QIODevice::WriteOnly))
                      co_return HttpResponse::text(500, QStringLiteral("Init failed: cannot create the file"));
                  c.sessions[id] = session;
                  co_return HttpResponse::json(200, {{"uploadId", id}});
              })
        .get("/upload/<id>/status",
             [&c, notFound](const HttpRequest &request) -> QCoro::Task<HttpResponse> {
                 ++c.requests;
                 c.statuses << request.parameter(u"id");
                 const auto session = c.sessions.find(request.parameter(u"id"));
                 if (session == c.sessions.end())
                     co_return notFound();
                 // Gives -1 for an upload that has no piece yet. No account is checked here, so
                 // status and resume work without a uid.
                 co_return HttpResponse::json(200, {{"lastChunk", session->second.lastChunk}});
             })
        .post("/upload/<id>/complete",
              [&c, notFound](const HttpRequest &request) -> QCoro::Task<HttpResponse> {
                  ++c.requests;
                  // The count taken at this moment shows whether complete came after the last
                  // piece. It covers every piece since clear(), including those sent by an earlier
                  // run of the tool.
                  c.completes.append({request.parameter(u"id"), int(c.pieces.size())});
                  c.completeChecksums << request.header("X-File-SHA256");
                  if (!c.sessions.contains(request.parameter(u"id")))
                      co_return notFound();
                  co_return HttpResponse::json(200, {{"success", true}});
              })
        .post("/media/delete", [&c](const HttpRequest &request) -> QCoro::Task<HttpResponse> {
            ++c.requests;
            const QJsonObject body = request.jsonObject();
            // Recorded before the account check, like the init bodies.
            c.deletes << body;
            if (!authorized(request, body))
                co_return refused();
            co_return HttpResponse::json(200, {{"success", true}, {"deleted", true}});
        });

    HttpStreamingRoute pieces;
    // A full piece is exactly this long, so the limit must not be lower than kPiece.
    pieces.maxLength = kPiece;
    // Gives refusals raised outside the sink the same "Chunk error: " prefix as the sink's own
    // failures.
    pieces.refuse = [](const HttpRequest &, int status, const QString &reason) {
        return HttpResponse::text(status, "Chunk error: " + reason);
    };
    // Decides from the headers whether to take a piece. An unknown upload is rejected first, then
    // an index that is not a number. Both come before the recording below, so a rejected piece
    // appears neither in arrivals nor in inFlight.
    pieces.open = [&c, notFound](const HttpRequest &request) -> QCoro::Task<HttpStreamStart> {
        ++c.requests;
        bool ok = false;
        const qint64 index = request.parameter(u"chunk").toLongLong(&ok);
        const auto session = c.sessions.find(request.parameter(u"id"));
        if (session == c.sessions.end())
            co_return HttpStreamStart::reject(notFound());
        if (!ok)
            co_return HttpStreamStart::reject(HttpResponse::text(500, QStringLiteral("Chunk error: not a number")));
        c.arrivals << index;
        c.pieceChecksums[index] = request.header("X-Content-SHA256");
        // The increment happens inside the comparison, so the peak includes this piece: with one
        // in flight and a peak of 1, both become 2.
        c.maxInFlight = std::max(c.maxInFlight, ++c.inFlight);
        co_return HttpStreamStart::accept(std::make_unique<PieceSink>(c, session->second, index));
    };
    router.addStreaming("PUT", "/upload/<id>/<chunk>", std::move(pieces));
    return router;
}

// Passes connections through to the server and counts them, to tell kept-alive connections
// from one connection per request.
class CountingRelay : public QObject {
public:
    // Port 0 lets the system pick a free port, which port() reports once listen() has succeeded.
    explicit CountingRelay(quint16 target) : _target(target) {
        connect(&_server, &QTcpServer::newConnection, this, &CountingRelay::accept);
        _server.listen(QHostAddress::LocalHost, 0);
    }
    quint16 port() const { return _server.serverPort(); }
    // Counts for the life of the relay. init() builds a new one, so each test starts from 0.
    int accepted = 0;

private:
    void accept() {
        // One newConnection signal can stand for several waiting connections, so the queue is
        // emptied each time.
        while (QTcpSocket *client = _server.nextPendingConnection()) {
            ++accepted;
            // A child of client, so deleting client deletes this socket too.
            auto *upstream = new QTcpSocket(client);
            // Returns before the connection is up. What the client sends meanwhile is written to
            // upstream and buffered until it connects.
            upstream->connectToHost(QHostAddress::LocalHost, _target);
            connect(client, &QTcpSocket::readyRead, upstream, [client, upstream] { upstream->write(client->readAll()); });
            connect(upstream, &QTcpSocket::readyRead, client, [client, upstream] { client->write(upstream->readAll()); });
            // A close on either side is passed to the other. disconnectFromHost() sends data still
            // waiting to be written before it closes, so the end of an answer is not cut off.
            connect(client, &QTcpSocket::disconnected, upstream, [upstream] { upstream->disconnectFromHost(); });
            connect(upstream, &QTcpSocket::disconnected, client, [client] { client->disconnectFromHost(); });
            // Deferred, because the socket is still emitting its signal at this point.
            connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
        }
    }

    QTcpServer _server;
    quint16 _target;
};

// Result of one run of the tool. exitCode stays -1 if it could not start, ran out of time or
// crashed, a value no test expects.
struct PhoneRun {
    int exitCode = -1;
    QList<QJsonObject> lines;
    QString errors;

    // With no lines the index is -1, and value() then returns an empty object instead of failing.
    QJsonObject last() const { return lines.value(lines.size() - 1); }
    QList<QJsonObject> steps(const QString &step) const {
        QList<QJsonObject> found;
        for (const QJsonObject &line : lines) {
            if (line.value(QLatin1String("step")).toString() == step)
                found << line;
        }
        return found;
    }
};

// The same size and seed give the same bytes. Random content makes a piece written at the wrong
// offset show up when whole files are compared.
QByteArray randomBytes(qint64 size, quint32 seed) {
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(seed);
    for (qint64 at = 0; at < size; ++at)
        bytes[at] = char(generator.generate() & 0xff);
    return bytes;
}

} // namespace

class TestPhoneTool : public QObject {
    Q_OBJECT

    FakeComputer computer;
    // Declared after computer and therefore destroyed before it, which the handlers' references
    // need.
    std::unique_ptr<HttpServer> server;
    std::unique_ptr<CountingRelay> relay;
    QTemporaryDir sources;

    // Runs the tool against the relay, serving requests while it runs.
    PhoneRun phone(QStringList arguments, bool withHost = true) {
        // Tests of the command line itself pass false and give their own host and port. Otherwise
        // relay must exist, so init() has to have run.
        if (withHost)
            arguments << QStringLiteral("--host") << QStringLiteral("127.0.0.1") << QStringLiteral("--port")
                      << QString::number(relay->port());
        QProcess process;
        // The relay's sockets live in this process and need a running event loop. Blocking in
        // waitForFinished() instead would stop them and leave the tool waiting for answers.
        QEventLoop loop;
        QTimer limit;
        limit.setSingleShot(true);
        connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
        connect(&process, &QProcess::finished, &loop, &QEventLoop::quit);
        // A tool that cannot start never emits finished, so without this connection the loop would
        // run until the limit.
        connect(&process, &QProcess::errorOccurred, &loop, &QEventLoop::quit);
        process.start(QStringLiteral(KELVARO_PHONE_BINARY), arguments);
        limit.start(60s);
        loop.exec();
        PhoneRun run;
        if (process.error() == QProcess::FailedToStart) {
            qWarning("cannot start %s", KELVARO_PHONE_BINARY);
            return run;
        }
        // Still running here means the 60 seconds ran out. The tool is killed and the run returned
        // with exit code -1 and no output.
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
            return run;
        }
        // After a crash exitCode() has no meaning, so -1 takes its place.
        run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        run.errors = QString::fromUtf8(process.readAllStandardError());
        for (const QByteArray &line : process.readAllStandardOutput().split('\n')) {
            // Splitting output that ends in a newline leaves an empty last part.
            if (line.isEmpty())
                continue;
            const QJsonDocument document = QJsonDocument::fromJson(line);
            if (!document.isObject())
                qWarning("not a JSON line: %s", line.constData());
            // A line that is not a JSON object is still added, as an empty object, so stray output
            // makes checks on last() fail instead of passing unnoticed.
            run.lines << document.object();
        }
        return run;
    }

    // Writes a source file and returns its path, replacing any earlier file of that name. Size 0
    // is valid and gives an empty file.
    QString sourceFile(const QString &name, qint64 size, quint32 seed = 1) {
        const QString path = sources.filePath(name);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(randomBytes(size, seed)) != size)
            qFatal("cannot write %s", qPrintable(path));
        return path;
    }

    // The marker keeps a missing file from comparing equal to an empty one.
    static QByteArray contents(const QString &path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
    }

    // Sorted but with duplicates kept, so comparing with range() catches a piece sent twice as
    // well as one left out.
    QList<qint64> pieceIndices() const {
        QList<qint64> indices;
        for (const auto &[index, bytes] : computer.pieces)
            indices << index;
        std::sort(indices.begin(), indices.end());
        return indices;
    }

    // Half-open: range(2, 5) is 2, 3, 4, and equal ends give an empty list, as for an empty file.
    static QList<qint64> range(qint64 from, qint64 to) {
        QList<qint64> out;
        for (qint64 i = from; i < to; ++i)
            out << i;
        return out;
    }

private slots:
    // Runs once before the tests, because init() asks Platform for this engine.
    void initTestCase() {
        Platform::registerService<HttpEngine>(std::make_shared<MhdHttpEngine>());
    }

    // Runs before each data row. The server must be started before its port is read, and the relay
    // needs that port as its target.
    void init() {
        computer.clear();
        server = Platform::service<HttpEngine>().createServer(makeRouter(computer));
        server->start(QStringLiteral("127.0.0.1"), 0);
        relay = std::make_unique<CountingRelay>(server->port());
    }

    // Runs after each row, also a failed one. The wait of 50 ms is longer than the 20 ms hold in
    // finish(), so late handlers are done before the next init() clears the sessions they refer
    // to.
    void cleanup() {
        relay.reset();
        server.reset();
        QTest::qWait(50);  // handlers still sleeping finish with their server gone
    }

    void uploadsEveryPieceAtItsOffset_data() {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<int>("parallel");
        QTest::addColumn<QString>("order");
        QTest::newRow("smaller than a piece") << qint64(1000) << 1 << "sequential";
        QTest::newRow("empty file: no pieces") << qint64(0) << 1 << "sequential";
        // Two full pieces, with no empty third one after them.
        QTest::newRow("exact multiple, reverse") << 2 * kPiece << 1 << "reverse";
        // Five pieces, the last a single byte.
        QTest::newRow("remainder, sequential over 3") << 4 * kPiece + 1 << 3 << "sequential";
        QTest::newRow("remainder, shuffled over 4") << 6 * kPiece + 12345 << 4 << "shuffled";
    }

    void uploadsEveryPieceAtItsOffset() {
        QFETCH(qint64, size);
        QFETCH(int, parallel);
        QFETCH(QString, order);
        const QString file = sourceFile(QStringLiteral("clip.mp4"), size, 7);
        // Rounds up: 1000 bytes give 1 piece, 0 bytes give 0, and 4 * kPiece + 1 gives 5.
        const qint64 count = (size + kPiece - 1) / kPiece;

        const PhoneRun run = phone({QStringLiteral("upload"), file, QStringLiteral("--uid"), kPairedUid,
                                    QStringLiteral("--parallel"), QString::number(parallel), QStringLiteral("--order"), order});
        QVERIFY2(run.exitCode == 0, qPrintable(run.errors));

        // init announced the file as it is.
        QCOMPARE(computer.initBodies.size(), 1);
        const QJsonObject init = QJsonDocument::fromJson(computer.initBodies[0]).object();
        QCOMPARE(init.value("fileName").toString(), QStringLiteral("clip.mp4"));
        QCOMPARE(init.value("totalBytes").toInteger(), size);
        QCOMPARE(init.value("totalChunks").toInteger(), count);

        // Every piece once, whole, at its offset; then one complete, after the last piece.
        QCOMPARE(pieceIndices(), range(0, count));
        // The last piece holds only the rest. For 6 * kPiece + 12345 bytes, piece 6 has 12345.
        for (const auto &[index, bytes] : computer.pieces)
            QCOMPARE(bytes, std::min(kPiece, size - index * kPiece));
        QVERIFY(contents(computer.sessions.at(QStringLiteral("up-1")).path) == contents(file));
        QCOMPARE(computer.completes, (QList<std::pair<QString, int>>{{QStringLiteral("up-1"), int(count)}}));

        // Order is checked on one connection only. Over several, the headers may arrive in a
        // different order than they were sent.
        if (parallel == 1 && order == QLatin1String("reverse")) {
            QList<qint64> reversed = range(0, count);
            std::reverse(reversed.begin(), reversed.end());
            QCOMPARE(computer.arrivals, reversed);
        } else if (parallel == 1) {
            QCOMPARE(computer.arrivals, range(0, count));
        }
        // Parallel pieces overlap, on no more connections than asked (kept alive, not one per piece).
        QVERIFY2(computer.maxInFlight <= parallel, qPrintable(QString::number(computer.maxInFlight)));
        // Relies on the hold in PieceSink::finish(). Without it, pieces on a fast loopback might
        // never overlap.
        if (parallel > 1)
            QVERIFY2(computer.maxInFlight > 1, "pieces were never in flight together");
        // The 2 leaves room for connections used by init and complete. With 3 in parallel and 5
        // pieces there are 7 requests but at most 5 connections, so one connection per request
        // would fail.
        QVERIFY2(relay->accepted <= parallel + 2, qPrintable(QString::number(relay->accepted)));

        QCOMPARE(run.steps(QStringLiteral("init")).value(0).value("uploadId").toString(), QStringLiteral("up-1"));
        QCOMPARE(qint64(run.steps(QStringLiteral("chunk")).size()), count);
        QCOMPARE(run.last().value("step").toString(), QStringLiteral("done"));
        QCOMPARE(run.last().value("bytes").toInteger(), size);
    }

    void checksumsGoWithPiecesAndComplete_data() {
        QTest::addColumn<bool>("on");
        QTest::newRow("by default") << true;
        QTest::newRow("--integrity off") << false;
    }
    void checksumsGoWithPiecesAndComplete() {
        QFETCH(bool, on);
        // Three pieces: two full ones and one of 10 bytes.
        const QString file = sourceFile(QStringLiteral("clip.mp4"), 2 * kPiece + 10, 3);
        QStringList arguments{QStringLiteral("upload"), file, QStringLiteral("--uid"), kPairedUid, QStringLiteral("--parallel"), "2"};
        if (!on)
            arguments << QStringLiteral("--integrity") << QStringLiteral("off");
        const PhoneRun run = phone(arguments);
        QVERIFY2(run.exitCode == 0, qPrintable(run.errors));
        const QByteArray data = contents(file);
        // Lowercase hex of the digest, or no value when switched off, in which case the header
        // must be absent and not merely empty.
        const auto sha256 = [on](const QByteArray &bytes) {
            return on ? std::optional(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex()) : std::nullopt;
        };
        QCOMPARE(computer.pieceChecksums.size(), size_t(3));
        // mid() stops at the end of the data, so index 2 hashes the last 10 bytes.
        for (const auto &[index, checksum] : computer.pieceChecksums)
            QCOMPARE(checksum, sha256(data.mid(index * kPiece, kPiece)));
        // The complete request carries the hash of the whole file, not one built from the piece
        // hashes.
        QCOMPARE(computer.completeChecksums, QList<std::optional<QByteArray>>{sha256(data)});
    }

    // The bodies are compared byte for byte, so field order counts, and the spaces around the
    // vehicle number must arrive unchanged.
    void initCarriesTheSurveyAndTheAccount_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("userHeader");
        QTest::newRow("every field, in the phone's order")
            << QStringList{"--uid", "u-1", "--file-name", "front.jpg", "--media-id", "m-9", "--survey-id", "s-4",
                           "--media-type", "video", "--gps", "18.52,73.85", "--vehicle", " mh 12 ab ", "--owner", "Ravi Rao"}
            << QByteArray(R"({"uid":"u-1","fileName":"front.jpg","totalChunks":1,"totalBytes":10,"mediaId":"m-9",)"
                          R"("surveyId":"s-4","mediaType":"video","gpsLocation":"18.52,73.85","vehicleNumber":" mh 12 ab ",)"
                          R"("ownerName":"Ravi Rao"})")
            << QByteArray();
        // Without a uid in the body, authorized() falls back to the header. The file name is then
        // that of the source file.
        QTest::newRow("account in the header only")
            << QStringList{"--user-id-header", "u-1"}
            << QByteArray(R"({"fileName":"note.jpg","totalChunks":1,"totalBytes":10})") << QByteArray("u-1");
    }

    void initCarriesTheSurveyAndTheAccount() {
        QFETCH(QStringList, arguments);
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, userHeader);
        const PhoneRun run = phone(QStringList{QStringLiteral("upload"), sourceFile(QStringLiteral("note.jpg"), 10)} + arguments);
        QVERIFY2(run.exitCode == 0, qPrintable(run.errors));
        QCOMPARE(computer.initBodies.value(0), body);
        QCOMPARE(computer.initUserHeaders.value(0).value_or(QByteArray()), userHeader);
    }

    void refusedAnswerEndsWithItsStatus_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("failingPiece");
        QTest::addColumn<QString>("step");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("body");
        // A placeholder that the test replaces with the path of a real file.
        const QString file = QStringLiteral("FILE");
        QTest::newRow("init for another account")
            << QStringList{"upload", file, "--uid", "someone-else"} << -1 << "init" << 403
            << R"({"error":"Unauthorized: paired UID mismatch"})";
        QTest::newRow("init without an account")
            << QStringList{"upload", file} << -1 << "init" << 403 << R"({"error":"Unauthorized: paired UID mismatch"})";
        QTest::newRow("a piece fails, over 2 connections")
            << QStringList{"upload", file, "--uid", "u-1", "--parallel", "2"} << 1 << "chunk" << 500
            << "Chunk error: disk full";
        QTest::newRow("status of an unknown upload")
            << QStringList{"status", "nope"} << -1 << "status" << 404 << "Session not found";
        // Resume asks for the status first, so the failure is reported under that step.
        QTest::newRow("resume of an unknown upload")
            << QStringList{"resume", "nope", file} << -1 << "status" << 404 << "Session not found";
        QTest::newRow("complete of an unknown upload")
            << QStringList{"complete", "nope"} << -1 << "complete" << 404 << "Session not found";
        QTest::newRow("delete for another account")
            << QStringList{"delete", "--file-name", "a.jpg", "--uid", "someone-else"} << -1 << "delete" << 403
            << R"({"error":"Unauthorized: paired UID mismatch"})";
    }

    void refusedAnswerEndsWithItsStatus() {
        QFETCH(QStringList, arguments);
        QFETCH(int, failingPiece);
        QFETCH(QString, step);
        QFETCH(int, status);
        QFETCH(QString, body);
        // The anchors limit the replacement to an argument that is exactly FILE. The file has
        // three pieces, the last of 3 bytes.
        arguments.replaceInStrings(QRegularExpression(QStringLiteral("^FILE$")),
                                   sourceFile(QStringLiteral("three.jpg"), 2 * kPiece + 3));
        // The rows use -1 for no failing piece, which leaves the optional empty.
        if (failingPiece >= 0)
            computer.failingPiece = failingPiece;

        const PhoneRun run = phone(arguments);
        // Exit code 1 means the server answered and refused, unlike the codes in
        // failsWithoutAnAnswer.
        QCOMPARE(run.exitCode, 1);
        const QJsonObject failure = run.last();
        QCOMPARE(failure.value("step").toString(), step);
        QCOMPARE(failure.value("httpStatus").toInt(), status);
        QCOMPARE(failure.value("body").toString(), body);
        QVERIFY2(run.errors.contains(QString::number(status)) && run.errors.contains(body), qPrintable(run.errors));
        if (failingPiece >= 0)
            QCOMPARE(failure.value("index").toInteger(), qint64(failingPiece));
        // Nothing goes on after a refusal: no pieces after a refused init, no complete after a failed piece.
        if (step == QLatin1String("init") || step == QLatin1String("status"))
            QVERIFY(computer.arrivals.isEmpty());
        // The complete route records a request even for an unknown upload, so that row is left
        // out.
        if (step != QLatin1String("complete"))
            QVERIFY(computer.completes.isEmpty());
    }

    void resumeSendsExactlyTheMissingPieces_data() {
        QTest::addColumn<int>("pieces");
        QTest::addColumn<int>("stopAfter");
        QTest::addColumn<int>("resumeParallel");
        QTest::newRow("stopped after 2 of 5") << 5 << 2 << 1;
        QTest::newRow("stopped before any, resumed over 2") << 5 << 0 << 2;
        // Nothing is left to send: range(3, 3) is empty, and resume only has to complete the
        // upload.
        QTest::newRow("all sent, complete missing") << 3 << 3 << 1;
    }

    void resumeSendsExactlyTheMissingPieces() {
        QFETCH(int, pieces);
        QFETCH(int, stopAfter);
        QFETCH(int, resumeParallel);
        // Full pieces plus 777 bytes give exactly the wanted number: for 5 that is 4 * kPiece +
        // 777.
        const QString file = sourceFile(QStringLiteral("long.mp4"), (pieces - 1) * kPiece + 777, 3);

        const PhoneRun stopped = phone({QStringLiteral("upload"), file, QStringLiteral("--uid"), kPairedUid,
                                        QStringLiteral("--stop-after"), QString::number(stopAfter)});
        // A run ended by --stop-after has its own exit code, 5, and prints the upload id that
        // resume needs.
        QCOMPARE(stopped.exitCode, 5);
        QCOMPARE(stopped.last().value("step").toString(), QStringLiteral("stopped"));
        const QString uploadId = stopped.last().value("uploadId").toString();
        QCOMPARE(uploadId, QStringLiteral("up-1"));
        QCOMPARE(pieceIndices(), range(0, stopAfter));
        QVERIFY(computer.completes.isEmpty());

        const PhoneRun status = phone({QStringLiteral("status"), uploadId});
        QCOMPARE(status.exitCode, 0);
        // Stopped after 2 pieces, the last index is 1. Stopped before any, it is -1.
        QCOMPARE(status.last().value("lastChunk").toInteger(), qint64(stopAfter - 1));

        // Only arrivals is cleared, to see what resume sends by itself. The pieces list stays,
        // because the count stored with complete must cover both runs.
        computer.arrivals.clear();
        const PhoneRun resumed = phone({QStringLiteral("resume"), uploadId, file, QStringLiteral("--parallel"),
                                        QString::number(resumeParallel)});
        QVERIFY2(resumed.exitCode == 0, qPrintable(resumed.errors));
        QList<qint64> arrived = computer.arrivals;
        // Over two connections the order of arrival can vary, so only the set of pieces is
        // compared.
        std::sort(arrived.begin(), arrived.end());
        QCOMPARE(arrived, range(stopAfter, pieces));
        QCOMPARE(computer.completes, (QList<std::pair<QString, int>>{{uploadId, pieces}}));
        QVERIFY(contents(computer.sessions.at(uploadId).path) == contents(file));
    }

    void pingAndDelete() {
        const PhoneRun ping = phone({QStringLiteral("ping")});
        QCOMPARE(ping.exitCode, 0);
        // The whole object is compared, so an extra or missing field fails too. The order of keys
        // plays no part in QJsonObject.
        QCOMPARE(ping.last(), QJsonObject({{"step", "ping"}, {"status", "online"}, {"uid", kPairedUid}}));

        const PhoneRun removed = phone({"delete", "--file-name", "a.jpg", "--media-id", "m-1", "--survey-id", "s-1",
                                        "--folder-name", "MH12 - Ravi", "--uid", kPairedUid});
        QVERIFY2(removed.exitCode == 0, qPrintable(removed.errors));
        QCOMPARE(computer.deletes.value(0), QJsonObject({{"uid", kPairedUid}, {"mediaId", "m-1"}, {"fileName", "a.jpg"},
                                                         {"surveyId", "s-1"}, {"folderName", "MH12 - Ravi"}}));
        QCOMPARE(removed.last(), QJsonObject({{"step", "delete"}, {"deleted", true}}));
    }

    // Runs that end before the server answers anything: exit code 2 for a bad command line, 4 for
    // an unusable file and 3 for a failed connection.
    void failsWithoutAnAnswer_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("message");
        // Given in most rows so that a missing host does not hide the error being tested.
        const QString host = QStringLiteral("--host=127.0.0.1");
        QTest::newRow("no command") << QStringList{} << 2 << "usage: kelvaro-phone COMMAND";
        QTest::newRow("unknown command") << QStringList{"fly", host} << 2 << "unknown command \"fly\"";
        QTest::newRow("no host") << QStringList{"ping"} << 2 << "--host is required";
        QTest::newRow("port out of range") << QStringList{"ping", host, "--port", "70000"} << 2 << "--port must be";
        QTest::newRow("unknown option") << QStringList{"ping", host, "--colour", "red"} << 2 << "unknown option --colour";
        QTest::newRow("option twice") << QStringList{"ping", host, "--port=1", "--port=2"} << 2 << "--port is given twice";
        QTest::newRow("no file") << QStringList{"upload", host} << 2 << "missing FILE";
        QTest::newRow("extra argument") << QStringList{"status", "a", "b", host} << 2 << "unexpected argument \"b\"";
        QTest::newRow("no parallel connection") << QStringList{"upload", "FILE", host, "--parallel", "0"} << 2 << "--parallel must be";
        QTest::newRow("unknown order") << QStringList{"upload", "FILE", host, "--order", "sideways"} << 2 << "--order must be one of";
        QTest::newRow("unknown media type") << QStringList{"upload", "FILE", host, "--media-type", "audio"} << 2 << "--media-type must be one of";
        QTest::newRow("delete without a file name") << QStringList{"delete", host} << 2 << "--file-name is required";
        QTest::newRow("missing file") << QStringList{"upload", "/nonexistent/a.jpg", host} << 4 << "cannot open /nonexistent/a.jpg";
        QTest::newRow("a folder for a file") << QStringList{"upload", "/", host} << 4 << "is not a regular file";
        QTest::newRow("nobody listening") << QStringList{"ping", host, "--port", "CLOSED"} << 3 << "Connection refused";
    }

    void failsWithoutAnAnswer() {
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        QFETCH(QString, message);
        arguments.replaceInStrings(QRegularExpression(QStringLiteral("^FILE$")), sourceFile(QStringLiteral("x.jpg"), 10));
        if (arguments.contains(QStringLiteral("CLOSED"))) {
            QTcpServer closed;  // a port that was free a moment ago
            QVERIFY(closed.listen(QHostAddress::LocalHost, 0));
            // Read before close(), since a closed server reports port 0.
            const quint16 port = closed.serverPort();
            closed.close();
            arguments.replaceInStrings(QStringLiteral("CLOSED"), QString::number(port));
        }
        const PhoneRun run = phone(arguments, false);
        QCOMPARE(run.exitCode, exitCode);
        QVERIFY2(run.errors.contains(message), qPrintable(run.errors));
        // The handlers count each request first, so 0 shows that none reached them.
        QCOMPARE(computer.requests, 0);
    }
};

KELVARO_TEST_MAIN(TestPhoneTool)
#include "tst_phone_tool.moc"
