// The streaming download client against a scripted HTTP peer on loopback: what reaches the
// disk and when, what a failure leaves behind, and the progress it reports.
#include "test_main.h"
#include "file_size_limit.h"
#include "scripted_http_server.h"

#include "download/network_http_downloader.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <exception>
#include <memory>
#include <optional>

// Lets an Answer travel in a QVariant, which is how QTest keeps the cells of a data table until
// QFETCH takes them out.
Q_DECLARE_METATYPE(kelvaro::test::ScriptedHttpServer::Answer)

using namespace kelvaro;
using namespace kelvaro::platform;
using namespace kelvaro::test;

namespace {

// Fills whole 32-bit words, so `size` must be a multiple of 4; a remainder of 1 to 3 bytes would
// stay uninitialized. Random bytes also make a piece written at the wrong offset show up in a
// comparison.
QByteArray randomBytes(qsizetype size) {
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(bytes.data()), size / 4);
    return bytes;
}

// An unreadable file gives a marker instead of an empty array, so it cannot pass for an empty
// body.
QByteArray contents(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// A failed open marks the test as failed, but QVERIFY returns from this helper and not from the
// test that called it.
void writeFile(const QString &path, const QByteArray &bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// Tells a file that was continued and renamed from one written anew: the first keeps its inode. 0
// stands for a path that cannot be examined.
ino_t inodeOf(const QString &path) {
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_ino : 0;
}

// Everything in a folder, hidden files included.
QStringList entries(const QString &directory) {
    return QDir(directory).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// A download started and left running; the test looks at the disk while it goes on.
struct Running {
    // Set last, after `error`, so a test that waits for it can read the outcome at once.
    bool done = false;
    // Null after a success.
    std::exception_ptr error;
    // The reported (received, total) pairs in order; a total of -1 means that the length is
    // unknown.
    QList<std::pair<qint64, qint64>> progress;
};

// The url, target and state are taken by value because the coroutine outlives the call: start()
// drops the returned task and the download goes on from the event loop. `client` is a reference
// and must outlive the download.
QCoro::Task<> runDownload(HttpClient &client, QUrl url, QString target, std::shared_ptr<Running> state) {
    // Named, not a temporary: g++ 12 mishandles temporaries that live across a co_await.
    const DownloadProgress progress = [state](qint64 received, qint64 total) { state->progress.append({received, total}); };
    try {
        co_await client.download(url, target, progress);
    } catch (...) {
        // Nobody awaits the task, so an exception is kept here for the test to rethrow and
        // examine.
        state->error = std::current_exception();
    }
    state->done = true;
}

} // namespace

class TestHttpDownload : public QObject {
    Q_OBJECT

    NetworkHttpDownloader downloader;
    std::unique_ptr<HttpClient> client;
    std::unique_ptr<QTemporaryDir> dir;

    // Returns while the download is still running. Callers wait for `done` with a QTRY macro,
    // which keeps the event loop turning for the client and for the scripted server in the same
    // thread.
    std::shared_ptr<Running> start(const QUrl &url, const QString &target) {
        auto state = std::make_shared<Running>();
        runDownload(*client, url, target, state);
        return state;
    }

private slots:
    void init() {
        client = downloader.createClient();
        dir = std::make_unique<QTemporaryDir>();
    }
    void cleanup() {
        // The client goes before the folder it writes to.
        client.reset();
        dir.reset();
    }

    // Nothing exists before the answer starts; the first half is on disk before the second
    // is sent; the target appears only once the whole body is in.
    void streamsToDiskAsTheBodyArrives() {
        ScriptedHttpServer server;
        const QByteArray body = randomBytes(4 << 20);
        auto answer = ScriptedHttpServer::ok(body);
        answer.holdHead = true;
        // With holdHead this makes two stops: the first release() sends the head and 2 MiB, the
        // second the remaining 2 MiB.
        answer.pauseAfter = 2 << 20;
        server.enqueue(answer);

        const QString folder = dir->filePath(QStringLiteral("survey/photos"));
        const QString target = folder + QStringLiteral("/IMG_1.jpg");
        auto state = start(server.url(QStringLiteral("/o/IMG_1.jpg")), target);
        QTRY_COMPARE(server.requests().size(), 1);
        // Waiting a fixed time is needed to show that something does not happen; a QTRY macro
        // would be satisfied at the first look.
        QTest::qWait(200);
        QVERIFY2(!QFileInfo::exists(folder), "made a file before the answer started");

        server.release();
        // The half that came is written through, under a name of its own.
        QTRY_VERIFY(entries(folder).size() == 1 && QFileInfo(folder + QLatin1Char('/') + entries(folder).first()).size() == (2 << 20));
        QVERIFY(!QFileInfo::exists(target));
        QVERIFY(!state->done);
        QTRY_VERIFY(!state->progress.isEmpty());
        // The total comes from the announced length while half the body is still missing: 2097152
        // of 4194304.
        QTRY_COMPARE(state->progress.last(), std::make_pair(qint64(2 << 20), qint64(4 << 20)));

        server.release();
        QTRY_VERIFY(state->done);
        // Lets the client's own exception out, which says more than a failed check on a null
        // pointer.
        if (state->error)
            std::rethrow_exception(state->error);
        // The temporary name must be gone too, not just the target present.
        QCOMPARE(entries(folder), QStringList{QStringLiteral("IMG_1.jpg")});
        QVERIFY(contents(target) == body);
        QCOMPARE(state->progress.last(), std::make_pair(qint64(4 << 20), qint64(4 << 20)));
    }

    void replacesAnEarlierCopy() {
        ScriptedHttpServer server;
        const QByteArray body = randomBytes(64 << 10);
        server.enqueue(ScriptedHttpServer::ok(body));
        const QString target = dir->filePath(QStringLiteral("IMG_2.jpg"));
        // The earlier copy is 1 MiB and the new body 64 KiB, so a file overwritten in place
        // without being cut would keep a tail of x's and fail the comparison.
        writeFile(target, QByteArray(1 << 20, 'x'));
        auto state = start(server.url(QStringLiteral("/o/IMG_2.jpg")), target);
        QTRY_VERIFY(state->done);
        QVERIFY(!state->error);
        QVERIFY(contents(target) == body);
        QCOMPARE(entries(dir->path()), QStringList{QStringLiteral("IMG_2.jpg")});
    }

    // A fileSizeLimit of 0 sets no limit. A status of 0 means that no HTTP refusal is expected but
    // another Error, whose message need only contain `error`; with a status the message must equal
    // it.
    void failureKeepsTheEarlierCopy_data() {
        QTest::addColumn<ScriptedHttpServer::Answer>("answer");
        QTest::addColumn<int>("fileSizeLimit");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("error");
        const QByteArray body = randomBytes(1 << 20);
        QTest::newRow("not found") << ScriptedHttpServer::status(404, "Not Found", "no such object") << 0 << 404
                                   << "HTTP 404 Not Found";
        QTest::newRow("expired address") << ScriptedHttpServer::status(403, "Forbidden", "Request has expired\n") << 0
                                         << 403 << "HTTP 403 Forbidden";
        QTest::newRow("server error") << ScriptedHttpServer::status(503, "Service Unavailable", "") << 0 << 503
                                      << "HTTP 503 Service Unavailable";
        auto cut = ScriptedHttpServer::ok(body);
        // Hangs up after 307200 of the 1048576 body bytes.
        cut.closeAfter = 300 << 10;
        QTest::newRow("server hangs up mid-body") << cut << 0 << 0 << "GET http://127.0.0.1";
        // The 1 MiB body meets a limit of 262144 bytes, so writing fails after a part of it has
        // arrived.
        QTest::newRow("disk full") << ScriptedHttpServer::ok(body) << (256 << 10) << 0 << "cannot write";
    }

    // Puts a copy in the target's place, lets the download fail in the way the row says, and
    // requires the folder to look as before: the same bytes in the same single file.
    void failureKeepsTheEarlierCopy() {
        QFETCH(ScriptedHttpServer::Answer, answer);
        QFETCH(int, fileSizeLimit);
        QFETCH(int, status);
        QFETCH(QString, error);
        ScriptedHttpServer server;
        server.enqueue(answer);
        const QString target = dir->filePath(QStringLiteral("VID_1.mp4"));
        const QByteArray earlier("the copy that came before");
        writeFile(target, earlier);

        // Set after the earlier copy is written and lifted once the download is done, so it bears
        // on the download and not on the checks.
        std::optional<kelvaro::test::FileSizeLimit> limit;
        if (fileSizeLimit > 0)
            limit.emplace(rlim_t(fileSizeLimit));
        // The query stands for a signed address; the checks below require that the error message
        // does not repeat its signature.
        auto state = start(server.url(QStringLiteral("/o/VID_1.mp4?signature=secret-part")), target);
        QTRY_VERIFY(state->done);
        limit.reset();

        QVERIFY(state->error);
        // The two handlers guard each other: a refusal in a row with status 0 fails on
        // statusCode(), and another Error in the 404 row fails on the comparison with 0.
        try {
            std::rethrow_exception(state->error);
        } catch (const HttpStatusError &e) {
            QCOMPARE(e.statusCode(), status);
            QCOMPARE(e.message(), error);
            QVERIFY2(state->progress.isEmpty(), "a refused answer was written");
        } catch (const Error &e) {
            QCOMPARE(status, 0);
            QVERIFY2(e.message().contains(error), qPrintable(e.message()));
            QVERIFY2(!e.message().contains(QLatin1String("secret-part")), qPrintable(e.message()));
        }
        QCOMPARE(contents(target), earlier);
        QCOMPARE(entries(dir->path()), QStringList{QStringLiteral("VID_1.mp4")});
    }

    // The rows differ in the second answer: the missing half under the same ETag, or the whole
    // body under a new one.
    void aStalledDownloadEndsAndTheNextGoesOnFromWhereItStopped_data() {
        QTest::addColumn<bool>("serverResumes");
        QTest::newRow("the server sends the rest (206)") << true;
        QTest::newRow("the server sends it all again (200)") << false;
    }

    // Headers, half the body, then silence: the download ends after the idle limit and keeps
    // the half, hidden. The next download of the target asks for the rest of that version of
    // the body, and takes whichever the server sends.
    void aStalledDownloadEndsAndTheNextGoesOnFromWhereItStopped() {
        QFETCH(bool, serverResumes);
        // Half a second without data ends a download here, which is why the message below must say
        // 0.5 s.
        NetworkHttpDownloader impatient(std::chrono::milliseconds(500));
        const std::unique_ptr<HttpClient> stalling = impatient.createClient();
        ScriptedHttpServer server;
        const QByteArray body = randomBytes(1 << 20);
        const qint64 half = body.size() / 2;
        auto first = ScriptedHttpServer::ok(body, "\r\nETag: \"v1\"");
        // Sends 524288 bytes, then waits for a release() that this test does not call.
        first.pauseAfter = half;
        server.enqueue(first);
        if (serverResumes) {
            ScriptedHttpServer::Answer rest;
            // The end of a Content-Range is inclusive, hence size - 1: for this body it reads
            // 524288-1048575/1048576, with a Content-Length of 524288.
            rest.head = "HTTP/1.1 206 Partial Content\r\nContent-Length: " + QByteArray::number(body.size() - half) +
                        "\r\nContent-Range: bytes " + QByteArray::number(half) + '-' + QByteArray::number(body.size() - 1) +
                        '/' + QByteArray::number(body.size()) + "\r\nETag: \"v1\"\r\nConnection: close";
            rest.body = body.mid(half);
            server.enqueue(rest);
        } else {
            server.enqueue(ScriptedHttpServer::ok(body, "\r\nETag: \"v2\""));
        }
        const QUrl url = server.url(QStringLiteral("/o/VID_3.mp4"));
        const QString target = dir->filePath(QStringLiteral("VID_3.mp4"));

        auto stalled = std::make_shared<Running>();
        runDownload(*stalling, url, target, stalled);
        QTRY_VERIFY_WITH_TIMEOUT(stalled->done, 10000);
        QVERIFY(stalled->error);
        try {
            std::rethrow_exception(stalled->error);
        } catch (const Error &e) {
            QVERIFY2(e.message().contains(QLatin1String("no data for 0.5 s")), qPrintable(e.message()));
        }
        const QStringList kept = entries(dir->path());
        QCOMPARE(kept.size(), 1);
        // The client must recognise the kept file's name as one of its own leftovers.
        QVERIFY2(impatient.isLeftover(kept.first()), qPrintable(kept.first()));
        QCOMPARE(QFileInfo(dir->filePath(kept.first())).size(), half);
        // Noted before the second download, which may rename the file or replace it.
        const ino_t keptFile = inodeOf(dir->filePath(kept.first()));

        auto next = std::make_shared<Running>();
        runDownload(*stalling, url, target, next);
        QTRY_VERIFY_WITH_TIMEOUT(next->done, 10000);
        if (next->error)
            std::rethrow_exception(next->error);
        QVERIFY(contents(target) == body);
        QCOMPARE(entries(dir->path()), QStringList{QStringLiteral("VID_3.mp4")});
        const QByteArray asked = server.requestHeads().last();
        // An open range asks for everything from byte 524288. If-Range ties it to the version
        // already half stored: a server that holds another one answers with the whole body instead
        // of a part that would not fit.
        QVERIFY2(asked.contains("Range: bytes=" + QByteArray::number(half) + "-\r\n"), asked.constData());
        QVERIFY2(asked.contains("If-Range: \"v1\""), asked.constData());
        // Progress counts the kept half as well, so both rows end at the full size.
        QCOMPARE(next->progress.last(), std::make_pair(qint64(body.size()), qint64(body.size())));
        // Resumed, the kept half became the file; otherwise a new file took its place.
        QCOMPARE(inodeOf(target) == keptFile, serverResumes);
    }

    // Each row names one way in which a 206 answer fails to continue the kept half; the branches
    // of the test build that answer.
    void aPartialAnswerThatDoesNotContinueTheFileStartsOver_data() {
        QTest::addColumn<QByteArray>("fault");
        QTest::newRow("another start") << QByteArray("start");
        QTest::newRow("another version") << QByteArray("etag");
        QTest::newRow("an unknown total") << QByteArray("star");
        QTest::newRow("a total that grew") << QByteArray("grew");
        QTest::newRow("a length that is not its range's") << QByteArray("length");
    }

    // A kept start is continued only by the rest of the same version, to the same known end:
    // any other partial answer drops it, and the whole body is fetched again at once.
    void aPartialAnswerThatDoesNotContinueTheFileStartsOver() {
        QFETCH(QByteArray, fault);
        NetworkHttpDownloader impatient(std::chrono::milliseconds(500));
        const std::unique_ptr<HttpClient> stalling = impatient.createClient();
        ScriptedHttpServer server;
        const QByteArray body = randomBytes(1 << 20);
        // Other content and 1000 bytes longer, so it can serve both as a different version and as
        // a body that has grown.
        const QByteArray other = randomBytes(body.size() + 1000);
        const qint64 half = body.size() / 2;
        const qint64 size = body.size();
        auto first = ScriptedHttpServer::ok(body, "\r\nETag: \"v1\"");
        first.pauseAfter = half;
        server.enqueue(first);
        // These values describe a right continuation, 524288-1048575/1048576 under "v1". Each
        // branch below changes what its fault needs and leaves the rest correct, so the client has
        // that one reason to refuse.
        qint64 from = half;
        qint64 to = size - 1;
        QByteArray total = QByteArray::number(size);
        QByteArray etag = "\"v1\"";
        QByteArray rest = body.mid(half);
        qint64 length = rest.size();
        // The answer agrees with itself but starts at 524298, which would leave a gap of 10 bytes
        // after the kept half.
        if (fault == "start") {
            from = half + 10;
            rest = body.mid(from);
            length = rest.size();
        } else if (fault == "etag") {
            // Range and length fit; the bytes come from `other`. A client that ignored the ETag
            // would join two versions, and the comparison with `body` would fail.
            etag = "\"v2\"";
            rest = other.mid(half, size - half);
        } else if (fault == "star") {
            // Without a total, nothing shows that the range reaches the end of the body.
            total = "*";
        } else if (fault == "grew") {
            // The range 524288-1049575/1049576 agrees with itself and starts in the right place,
            // but the first answer announced 1048576 bytes.
            to = other.size() - 1;
            total = QByteArray::number(other.size());
            rest = other.mid(half);
            length = rest.size();
        } else {
            // Content-Length and the bytes sent agree on 523288, while Content-Range still
            // promises 524288.
            length = rest.size() - 1000;
            rest = rest.left(length);
        }
        ScriptedHttpServer::Answer partial;
        partial.head = "HTTP/1.1 206 Partial Content\r\nContent-Length: " + QByteArray::number(length) + "\r\nContent-Range: bytes " +
                       QByteArray::number(from) + '-' + QByteArray::number(to) + '/' + total + "\r\nETag: " + etag + "\r\nConnection: close";
        partial.body = rest;
        server.enqueue(partial);
        // The third answer is for the fetch from the start, which the client has to make within
        // the same download, without an error reaching the caller.
        server.enqueue(ScriptedHttpServer::ok(body, "\r\nETag: \"v1\""));
        const QUrl url = server.url(QStringLiteral("/o/VID_4.mp4"));
        const QString target = dir->filePath(QStringLiteral("VID_4.mp4"));

        auto stalled = std::make_shared<Running>();
        runDownload(*stalling, url, target, stalled);
        QTRY_VERIFY_WITH_TIMEOUT(stalled->done, 10000);
        QVERIFY(stalled->error);
        QCOMPARE(entries(dir->path()).size(), 1);

        auto next = std::make_shared<Running>();
        runDownload(*stalling, url, target, next);
        QTRY_VERIFY_WITH_TIMEOUT(next->done, 10000);
        if (next->error)
            std::rethrow_exception(next->error);
        QVERIFY(contents(target) == body);
        QCOMPARE(entries(dir->path()), QStringList{QStringLiteral("VID_4.mp4")});
        const QList<QByteArray> heads = server.requestHeads();
        // Two downloads make three requests: the one that stalls, the one for the rest, and the
        // fetch of the whole, which must carry no Range header.
        QCOMPARE(heads.size(), 3);
        QVERIFY2(heads[1].contains("Range: bytes=" + QByteArray::number(half) + "-"), heads[1].constData());
        QVERIFY2(!heads[2].contains("Range:"), heads[2].constData());
    }

    // A body that ends short of its range is no file: the download fails and nothing takes
    // the target's place.
    void aShortPartialBodyIsNoFile() {
        NetworkHttpDownloader impatient(std::chrono::milliseconds(500));
        const std::unique_ptr<HttpClient> stalling = impatient.createClient();
        ScriptedHttpServer server;
        const QByteArray body = randomBytes(1 << 20);
        const qint64 half = body.size() / 2;
        auto first = ScriptedHttpServer::ok(body, "\r\nETag: \"v1\"");
        first.pauseAfter = half;
        server.enqueue(first);
        ScriptedHttpServer::Answer shortRest;
        shortRest.head = "HTTP/1.1 206 Partial Content\r\nContent-Length: " + QByteArray::number(body.size() - half) +
                         "\r\nContent-Range: bytes " + QByteArray::number(half) + '-' + QByteArray::number(body.size() - 1) + '/' +
                         QByteArray::number(body.size()) + "\r\nETag: \"v1\"\r\nConnection: close";
        shortRest.body = body.mid(half);
        // Hangs up after 523288 of the 524288 bytes that both headers promise.
        shortRest.closeAfter = shortRest.body.size() - 1000;
        server.enqueue(shortRest);
        const QUrl url = server.url(QStringLiteral("/o/VID_5.mp4"));
        const QString target = dir->filePath(QStringLiteral("VID_5.mp4"));
        // The first attempt takes the stalling answer and keeps half; the second takes the short
        // rest. Both must fail and leave no target.
        for (int attempt = 0; attempt < 2; ++attempt) {
            auto state = std::make_shared<Running>();
            runDownload(*stalling, url, target, state);
            QTRY_VERIFY_WITH_TIMEOUT(state->done, 10000);
            QVERIFY(state->error);
            QVERIFY(!QFileInfo::exists(target));
        }
    }

    void aStatedChecksumIsCompared_data() {
        QTest::addColumn<QByteArray>("header");
        QTest::addColumn<bool>("right");
        QTest::newRow("Repr-Digest, right") << QByteArray("Repr-Digest") << true;
        QTest::newRow("Repr-Digest, wrong") << QByteArray("Repr-Digest") << false;
        QTest::newRow("object store's checksum, wrong") << QByteArray("x-amz-checksum-sha256") << false;
    }
    // A server that states the body's SHA-256 has it compared before the file takes its place.
    void aStatedChecksumIsCompared() {
        QFETCH(QByteArray, header);
        QFETCH(bool, right);
        ScriptedHttpServer server;
        const QByteArray body = randomBytes(256 * 1024);
        // The wrong digest is a real one, of the body with one byte added, so the client can
        // refuse it by comparing and not by its form.
        const QByteArray digest = QCryptographicHash::hash(right ? body : body + "!", QCryptographicHash::Sha256).toBase64();
        // Repr-Digest names the algorithm and puts the base64 between colons; the object store's
        // header holds the bare base64.
        const QByteArray value = header == "Repr-Digest" ? "sha-256=:" + digest + ":" : digest;
        server.enqueue(ScriptedHttpServer::ok(body, "\r\n" + header + ": " + value));
        const QString target = dir->filePath(QStringLiteral("IMG_9.jpg"));
        // Has to survive a wrong checksum and give way to the new body after a right one.
        writeFile(target, "the earlier copy");
        auto state = start(server.url(QStringLiteral("/o/IMG_9.jpg")), target);
        QTRY_VERIFY(state->done);
        if (right) {
            if (state->error)
                std::rethrow_exception(state->error);
            QVERIFY(contents(target) == body);
            return;
        }
        QVERIFY(state->error);
        try {
            std::rethrow_exception(state->error);
        } catch (const Error &e) {
            QVERIFY2(e.message().contains(QLatin1String("is damaged")), qPrintable(e.message()));
        }
        QCOMPARE(contents(target), QByteArray("the earlier copy"));
        QCOMPARE(entries(dir->path()), QStringList{QStringLiteral("IMG_9.jpg")});
    }

    // The announced length is the compressed one, so no total is reported; the file holds
    // the unpacked bytes.
    void compressedBodyHasNoKnownTotal() {
        ScriptedHttpServer server;
        // 43 characters 20000 times over make 860000 bytes, which deflate shrinks to a small part,
        // so packed and unpacked lengths cannot be mistaken for each other.
        const QByteArray plain = QByteArray("a survey photo, or something as repetitive ").repeated(20000);
        const QByteArray deflated = qCompress(plain).mid(4); // zlib stream without Qt's length prefix
        server.enqueue(ScriptedHttpServer::ok(deflated, "\r\nContent-Encoding: deflate"));
        const QString target = dir->filePath(QStringLiteral("notes.txt"));
        auto state = start(server.url(QStringLiteral("/o/notes.txt")), target);
        QTRY_VERIFY(state->done);
        if (state->error)
            std::rethrow_exception(state->error);
        QVERIFY(contents(target) == plain);
        QVERIFY(!state->progress.isEmpty());
        for (const auto &[received, total] : state->progress)
            QCOMPARE(total, qint64(-1));
        // Received counts the unpacked bytes, so it ends at the size of the file.
        QCOMPARE(state->progress.last().first, qint64(plain.size()));
    }
};

KELVARO_TEST_MAIN(TestHttpDownload)
#include "tst_http_download.moc"
