// The LAN server as the phone sees it: real engine on loopback, real SQLite, real files.
#include "test_main.h"
#include "await.h"
#include "fakes.h"
#include "log_capture.h"
#include "raw_http_client.h"

#include "services/disk_work.h"
#include "services/http_server_service.h"
#include "services/media_index.h"
#include "services/pairing_service.h"
#include "services/storage_settings_service.h"
#include "services/sync_service.h"
#include "services/transfer_manager.h"

#include "http/mhd_http_server.h"

#include <sqlite3.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QStorageInfo>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTcpSocket>
#include <QUuid>

#include <atomic>
#include <cmath>
#include <fcntl.h>
#include <unistd.h>

using namespace kelvaro;
using namespace kelvaro::test;
using kelvaro::app::HttpServerService;
using kelvaro::platform::Platform;
using Response = RawHttpClient::Response;

namespace {

// Drives the LAN upload server over raw loopback connections and compares its answers with what it
// left in the database, the files, the transfer list and the document store. An upload passes
// through three requests: init answers an id, PUT stores pieces in a temporary file, and complete
// moves that file below the media root and writes a document record. The services are singletons,
// so init() resets them, installs the fakes and the flush hook, and starts the server before each
// test. Held or failing flushes make the moments between these steps observable. The port has to
// be read again after each start.
constexpr qint64 piece = HttpServerService::chunkSize;

// The pattern repeats after 251 bytes: index 0 gives the seed, 1 the seed plus 7, and 36 the seed
// plus 1, as 252 % 251 is 1. A 5242880-byte piece is 20887 such periods and 243 bytes, so data
// moved by one whole piece within the same content does not match.
QByteArray bytes(qint64 size, char seed) {
    QByteArray data(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i)
        data[i] = char(seed + i * 7 % 251);
    return data;
}

// A file that cannot be opened gives a marker instead of an empty array, so a comparison tells a
// missing file from an empty one.
QByteArray readFile(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Makes the parent folders first. A failure ends the whole run through qFatal, so a test goes on
// only with its files in place.
void writeFile(const QString &path, const QByteArray &content) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        qFatal("cannot write %s", qPrintable(path));
}

// A body that is not a JSON object gives an empty object, so a missing field shows up as an empty
// or zero value in the caller's comparison.
QJsonObject json(const Response &response) { return QJsonDocument::fromJson(response.body).object(); }

QByteArray sha256Hex(const QByteArray &data) { return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex(); }

// Frames a body for Transfer-Encoding: chunked. The lengths are hexadecimal: 64 KiB in steps of 16
// KiB gives four chunks headed 4000, then the 0 that ends the body. The last data chunk is shorter
// when the size does not divide the body.
QByteArray chunked(const QByteArray &body, qint64 size) {
    QByteArray out;
    for (qint64 at = 0; at < body.size(); at += size)
        out += QByteArray::number(qMin(size, body.size() - at), 16) + "\r\n" + body.mid(at, size) + "\r\n";
    return out + "0\r\n\r\n";
}

// A disk that fails or stalls on request, behind the server's flush seam.
namespace faultyDisk {
std::atomic<int> fileError{0};       // errno for every file flush
std::atomic<int> folderError{0};     // errno for folder flushes...
std::atomic<int> folderFailures{0};  // ...this many times (-1: always)
std::atomic<bool> holdFiles{false};
std::atomic<bool> holdFolders{false};
std::atomic<int> held{0};

// Called in place of the server's own flush, for files and folders alike. A held call counts
// itself in `held`, which lets a test wait until the server is stuck here, and polls its flag each
// millisecond. The error settings are read after the hold, so they also apply to a flush that was
// released. Without a set error the real flush runs and gives its errno.
int flush(int fd, bool folder) {
    std::atomic<bool> &hold = folder ? holdFolders : holdFiles;
    if (hold) {
        ++held;
        while (hold)
            ::usleep(1000);
        --held;
    }
    if (!folder && fileError)
        return fileError;
    // A positive count runs down: with 2, two folder flushes fail and the third is real. With -1
    // the count stays as it is and each folder flush fails.
    if (folder && folderError && folderFailures != 0) {
        if (folderFailures > 0)
            --folderFailures;
        return folderError;
    }
    return (folder ? ::fsync(fd) : ::fdatasync(fd)) == 0 ? 0 : errno;
}

// Dropping the two hold flags also frees the flushes that wait on them. `held` is left out on
// purpose of the count: each waiting flush takes itself off when it leaves the loop.
void reset() {
    fileError = 0;
    folderError = 0;
    folderFailures = 0;
    holdFiles = false;
    holdFolders = false;
}
} // namespace faultyDisk

} // namespace

class TestHttpServerService : public QObject {
    Q_OBJECT

    std::shared_ptr<FakePreferences> preferences;
    // The same objects the platform hands to the services. Tests change them to set what the
    // services will see, and read back what was stored.
    std::shared_ptr<FakeAccountService> account;
    std::shared_ptr<FakeDocumentStore> documents;
    // The system picks a new port at each start, so code that starts the server itself must store
    // boundPort() here before it uses call() again.
    quint16 port = 0;
    QString mediaRoot;

    HttpServerService &service() { return HttpServerService::instance(); }

    // Opens a connection of its own for each request, so no state of an earlier one is involved.
    // The reader is told about HEAD because such an answer has no body to wait for. No answer at
    // all ends the run, so callers need not check for it.
    Response call(const QByteArray &method, const QByteArray &target, const QByteArray &body = {},
                  const QByteArray &headers = {}) {
        RawHttpClient client(port);
        client.send(RawHttpClient::request(method, target, body, headers));
        const std::optional<Response> response = client.read(method == "HEAD");
        if (!response)
            qFatal("no answer to %s %s", method.constData(), target.constData());
        return *response;
    }

    Response post(const QByteArray &target, const QJsonObject &body, const QByteArray &headers = {}) {
        return call("POST", target, QJsonDocument(body).toJson(QJsonDocument::Compact), headers);
    }

    QString initUpload(const QJsonObject &extra = {}) {
        // One piece of any size, unless the test announces more.
        QJsonObject body{{"uid", "u1"}, {"fileName", "photo.jpg"}, {"totalChunks", 1}, {"totalBytes", 0}};
        // insert() replaces a field of the same name, so the caller's values win over the
        // defaults: {"totalChunks", 2} turns the announced single piece into two.
        for (auto it = extra.begin(); it != extra.end(); ++it)
            body.insert(it.key(), it.value());
        const Response response = post("/upload/init", body);
        if (response.status != 200)
            qFatal("init failed: %d %s", response.status, response.body.constData());
        return json(response).value("uploadId").toString();
    }

    // Takes the piece number as text, so a test can also send one that is no number. No checksum
    // goes along; tests that need one build the header themselves.
    Response put(const QString &uploadId, const QByteArray &chunk, const QByteArray &data) {
        return call("PUT", "/upload/" + uploadId.toUtf8() + "/" + chunk, data);
    }

private slots:
    void init() {
        Platform::reset();
        // A token hand-over pairs, and a pairing runs the catch-up: both start afresh.
        app::PairingService::reset();
        // The catch-up is stopped and the server dropped before the pairing service is made again,
        // so that the new owner attaches itself to the new server instance.
        app::DesktopSyncService::instance().stop();
        HttpServerService::reset();
        // The pairing's owner takes the server's token hand-overs.
        app::PairingService::instance();
        app::TransferManager::reset();
        app::StorageSettingsService::reset();
        app::MediaIndex::reset();
        const FakePlatform fakes({FakePlatform::Preferences, FakePlatform::Account, FakePlatform::Documents}, false);
        preferences = fakes.preferences;
        account = fakes.account;
        documents = fakes.documents;
        // The suite runs once per way of driving the engine (see CMakeLists.txt).
        const bool select = qEnvironmentVariable("KELVARO_HTTP_TEST_DRIVER") == QLatin1String("select");
        // The engine has to be registered before the server starts below. Any value other than
        // "select", or none, runs the suite on epoll.
        Platform::registerService<platform::HttpEngine>(std::make_shared<platform::MhdHttpEngine>(
            select ? platform::MhdHttpServer::Driver::Select : platform::MhdHttpServer::Driver::Epoll));
        faultyDisk::reset();
        app::disk::setFlushHook(&faultyDisk::flush);
        // Each test starts without sessions or unfinished uploads.
        const QString store = app::UploadSessionStore::defaultPath();
        // SQLite keeps the write-ahead log and the shared memory beside the database. The three
        // belong together, so a new database must not meet a log of the old one.
        for (const QString &file : {store, store + "-wal", store + "-shm"})
            QFile::remove(file);
        QDir(HttpServerService::uploadDirectory()).removeRecursively();
        // The name carries the time in milliseconds, so the files of an earlier test are not found
        // below this root.
        mediaRoot = QDir::tempPath() + QStringLiteral("/media-%1").arg(QDateTime::currentMSecsSinceEpoch());
        preferences->values["custom_media_directory"] = mediaRoot;
        await(service().start(QStringLiteral("127.0.0.1"), 0));
        port = service().boundPort();
        QVERIFY(port != 0);
        // The account that initUpload() and most bodies in this class name. Without it those
        // requests are answered 403.
        service().setPairedUid("u1");
    }

    void cleanup() {
        // The holds go first: a flush still waiting in the hook would otherwise keep polling past
        // the stop.
        faultyDisk::reset();
        await(service().stop());
    }

    // A new process, as far as the server goes: the database opened again, the clean-up run.
    void restart() {
        // The reset makes a new service object, so what the old one kept in memory is gone and the
        // uploads come back from the database. The port and the paired account belong to that
        // object and are set again.
        await(service().stop());
        HttpServerService::reset();
        await(service().start(QStringLiteral("127.0.0.1"), 0));
        port = service().boundPort();
        service().setPairedUid("u1");
    }

    Response initFrom(const QString &address, const QJsonObject &body) {
        RawHttpClient client(port, address);
        client.send(RawHttpClient::request("POST", "/upload/init", QJsonDocument(body).toJson(QJsonDocument::Compact)));
        const std::optional<Response> response = client.read();
        if (!response)
            qFatal("no answer to init from %s", qPrintable(address));
        return *response;
    }

    // Must follow the server's own naming, as many tests look at this file to see whether a piece
    // was stored, kept or removed.
    QString temporaryPath(const QString &uploadId) const {
        return HttpServerService::uploadDirectory() + "/brevanta_upload_" + uploadId;
    }

    // The body is compared as text. lastChunk names the end of the unbroken run from piece 0, and
    // -1 means that piece 0 is missing.
    QByteArray statusOf(const QString &uploadId) { return call("GET", "/upload/" + uploadId.toUtf8() + "/status").body; }

    // The optional headers carry the checksum of the whole file.
    Response complete(const QString &uploadId, const QByteArray &headers = {}) {
        return call("POST", "/upload/" + uploadId.toUtf8() + "/complete", {}, headers);
    }

    void answerConventions() {
        // An empty account stands for an unpaired server, which still answers a ping with 200 and
        // an empty uid.
        service().setPairedUid("");
        const Response ping = call("GET", "/ping");
        QCOMPARE(ping.status, 200);
        QCOMPARE(ping.body, QByteArray("{\"status\":\"online\",\"uid\":\"\"}"));
        QCOMPARE(ping.header("content-type"), QByteArray("application/json; charset=utf-8"));
        QCOMPARE(ping.header("content-length"), QByteArray::number(ping.body.size()));

        // HEAD repeats the status and the type of the GET, but announces a length of 0 rather than
        // the length GET would send.
        const Response head = call("HEAD", "/ping");
        QCOMPARE(head.status, 200);
        QCOMPARE(head.header("content-type"), ping.header("content-type"));
        QCOMPARE(head.header("content-length"), QByteArray("0"));
        QVERIFY(head.body.isEmpty());

        // A known path with the wrong method is answered like an unknown path: 404 with the same
        // body, not 405.
        for (const auto &[method, target] : {std::pair<QByteArray, QByteArray>{"GET", "/nowhere"}, {"POST", "/ping"}}) {
            const Response missing = call(method, target);
            QCOMPARE(missing.status, 404);
            QCOMPARE(missing.body, QByteArray("Route not found"));
            QCOMPARE(missing.header("content-type"), QByteArray("application/octet-stream; charset=utf-8"));
        }

        // The server names the account its owner gave it, else the signed-in one; a stored
        // pairing reaches it through the owner only, so an unpairing under way cannot bring
        // the old account back.
        preferences->values["paired_uid"] = "from-prefs";
        QCOMPARE(call("GET", "/ping").body, QByteArray("{\"status\":\"online\",\"uid\":\"\"}"));
        // With no account given by the owner, the signed-in user is looked up at the time of the
        // request; the server was not started again in between.
        account->user = platform::CloudUser{"signed-in", {}, {}, {}};
        QCOMPARE(call("GET", "/ping").body, QByteArray("{\"status\":\"online\",\"uid\":\"signed-in\"}"));
    }

    // The uid comes from the account service and not from the body, whether the token is taken or
    // refused. The e-mail in the body counts only where the account has none: "acc-1" keeps its
    // own, "acc-2" gets the one sent.
    void tokenHandOver_data() {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("answer");
        QTest::newRow("no token") << QByteArray("{}") << 400 << QByteArray("{\"error\":\"Missing token parameter\"}");
        QTest::newRow("empty token") << QByteArray("{\"token\":\"\"}") << 400 << QByteArray("{\"error\":\"Missing token parameter\"}");
        QTest::newRow("refused token, uid given")
            << QByteArray("{\"token\":\"bad\",\"uid\":\"evil\"}") << 500
            << QByteArray("{\"error\":\"Failed to establish paired session: missing UID\"}");
        QTest::newRow("accepted, body uid ignored")
            << QByteArray("{\"token\":\"good\",\"uid\":\"evil\",\"email\":\"body@example.com\"}") << 200
            << QByteArray("{\"success\":true,\"uid\":\"acc-1\",\"email\":\"acc@example.com\"}");
        QTest::newRow("accepted, e-mail from body")
            << QByteArray("{\"token\":\"no-mail\",\"email\":\"body@example.com\"}") << 200
            << QByteArray("{\"success\":true,\"uid\":\"acc-2\",\"email\":\"body@example.com\"}");
    }
    void tokenHandOver() {
        QFETCH(QByteArray, body);
        QFETCH(int, status);
        QFETCH(QByteArray, answer);
        account->acceptedTokens["good"] = platform::CloudUser{"acc-1", "acc@example.com", {}, {}};
        account->acceptedTokens["no-mail"] = platform::CloudUser{"acc-2", "", {}, {}};
        // An earlier pairing, to show that a refused token leaves it in place and an accepted one
        // replaces it.
        preferences->values["paired_uid"] = "old";
        QSignalSpy events(&service(), &HttpServerService::onAuthSuccess);
        const Response response = call("POST", "/auth/token", body);
        QVERIFY2(response.status == status, response.body.constData());
        QCOMPARE(response.body, answer);
        QCOMPARE(response.header("content-type"), QByteArray("application/json; charset=utf-8"));
        if (status == 200) {
            const QString uid = json(response).value("uid").toString();
            // The signal may come after the answer, so success waits for it. A refusal cannot be
            // waited for; there the test gives a wrong signal 50 ms to show itself.
            QTRY_COMPARE(events.count(), 1);
            QCOMPARE(events.first().first().toString(), uid);
            QCOMPARE(preferences->values.value("paired_uid").toString(), uid);
            QCOMPARE(service().pairedUid(), uid);
        } else {
            QTest::qWait(50);
            QCOMPARE(events.count(), 0);
            QCOMPARE(preferences->values.value("paired_uid").toString(), QStringLiteral("old"));
        }
    }

    // A body that cannot be parsed is a 500, unlike the 400 for an object without a token. The
    // wording of the error is left open, but it must be there and in JSON.
    void tokenBodyNotJson() {
        const Response response = call("POST", "/auth/token", "token=abc");
        QCOMPARE(response.status, 500);
        QVERIFY(json(response).value("error").toString().size() > 0);
    }

    // A server that no pairing owner has reached yet pairs nobody: a token the account service
    // would take is answered as a refused one, and nothing is stored.
    void tokenBeforeThePairingOwner() {
        restart(); // a server made after the owner's hook was set on the one before
        account->acceptedTokens["good"] = platform::CloudUser{"acc-1", "acc@example.com", {}, {}};
        QSignalSpy events(&service(), &HttpServerService::onAuthSuccess);
        const Response response = call("POST", "/auth/token", "{\"token\":\"good\"}");
        QCOMPARE(response.status, 500);
        QCOMPARE(response.body, QByteArray("{\"error\":\"Failed to establish paired session: missing UID\"}"));
        QTest::qWait(50);
        QCOMPARE(events.count(), 0);
        QVERIFY(!preferences->values.contains("paired_uid"));
        // The account that restart() set stays paired, as the token changed nothing.
        QCOMPARE(service().pairedUid(), QStringLiteral("u1"));
    }

    // The body's uid is looked at first and the header only when the body has none, so a matching
    // header cannot repair a wrong uid. The comparison minds the case: "U1" is not "u1". Two empty
    // names do not match each other, so an unpaired server refuses an empty uid.
    void accountCheck_data() {
        QTest::addColumn<QString>("paired");
        QTest::addColumn<QString>("signedIn");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("headers");
        QTest::addColumn<int>("status");
        // Valid fields for an upload of one byte. With them in place, the account is the one thing
        // that can decide between 200 and 403.
        const QByteArray file = "\"fileName\":\"a.jpg\",\"totalChunks\":1,\"totalBytes\":1";
        QTest::newRow("body uid matches") << "u1" << "" << "{\"uid\":\"u1\"," + file + "}" << QByteArray() << 200;
        QTest::newRow("header matches") << "u1" << "" << "{" + file + "}" << QByteArray("X-User-Id: u1\r\n") << 200;
        QTest::newRow("body uid wins over header") << "u1" << "" << "{\"uid\":\"u2\"," + file + "}" << QByteArray("x-user-id: u1\r\n") << 403;
        QTest::newRow("other account") << "u1" << "" << "{\"uid\":\"U1\"," + file + "}" << QByteArray() << 403;
        QTest::newRow("no account named") << "u1" << "" << "{" + file + "}" << QByteArray() << 403;
        QTest::newRow("nobody paired") << "" << "" << "{\"uid\":\"\"," + file + "}" << QByteArray() << 403;
        QTest::newRow("signed-in account") << "" << "u2" << "{\"uid\":\"u2\"," + file + "}" << QByteArray() << 200;
    }
    void accountCheck() {
        QFETCH(QString, paired);
        QFETCH(QString, signedIn);
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, headers);
        QFETCH(int, status);
        service().setPairedUid(paired);
        if (!signedIn.isEmpty())
            account->user = platform::CloudUser{signedIn, {}, {}, {}};
        // Both routes get the same body, so the check must give the same result for each of them.
        for (const QByteArray target : {"/upload/init", "/media/delete"}) {
            const Response response = call("POST", target, body, headers);
            QCOMPARE(response.status, status);
            if (status == 403)
                QCOMPARE(response.body, QByteArray("{\"error\":\"Unauthorized: paired UID mismatch\"}"));
        }
    }

    // Values that cannot be used are answered 500, a body that is too long 413. Numbers are not
    // converted: "1" as text, 1.5 and -5 are refused, and so is 1e15, which is whole but above the
    // limit. The account is right in each row that can be parsed, so the refusal comes from the
    // field under test.
    void initRefusesBadInput_data() {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("status");
        const QByteArray ok = "\"uid\":\"u1\",\"totalChunks\":1,\"totalBytes\":1";
        QTest::newRow("not json") << QByteArray("{\"uid\":") << 500;
        QTest::newRow("no file name") << "{" + ok + "}" << 500;
        QTest::newRow("slash") << "{" + ok + ",\"fileName\":\"a/b.jpg\"}" << 500;
        // Two levels of escaping: the four backslashes are two in the JSON text and one in the
        // file name.
        QTest::newRow("backslash") << "{" + ok + ",\"fileName\":\"a\\\\b.jpg\"}" << 500;
        QTest::newRow("dot dot") << "{" + ok + ",\"fileName\":\"..\"}" << 500;
        QTest::newRow("survey id as folder") << "{" + ok + ",\"fileName\":\"a.jpg\",\"surveyId\":\"../x\"}" << 500;
        QTest::newRow("media id with slash") << "{" + ok + ",\"fileName\":\"a.jpg\",\"mediaId\":\"x/y\"}" << 500;
        QTest::newRow("count as text") << QByteArray("{\"uid\":\"u1\",\"fileName\":\"a.jpg\",\"totalChunks\":\"1\",\"totalBytes\":1}") << 500;
        QTest::newRow("fractional size") << QByteArray("{\"uid\":\"u1\",\"fileName\":\"a.jpg\",\"totalChunks\":1,\"totalBytes\":1.5}") << 500;
        QTest::newRow("negative size") << QByteArray("{\"uid\":\"u1\",\"fileName\":\"a.jpg\",\"totalChunks\":1,\"totalBytes\":-5}") << 500;
        QTest::newRow("size past every limit")
            << QByteArray("{\"uid\":\"u1\",\"fileName\":\"a.jpg\",\"totalChunks\":1,\"totalBytes\":1e15}") << 500;
        QTest::newRow("owner as number") << "{" + ok + ",\"fileName\":\"a.jpg\",\"ownerName\":5}" << 500;
        // 70000 characters in one field carry the body past 65536 bytes, although each field has a
        // valid type.
        QTest::newRow("body over 64 KiB") << "{" + ok + ",\"fileName\":\"a.jpg\",\"gpsLocation\":\"" + QByteArray(70000, 'x') + "\"}" << 413;
    }
    void initRefusesBadInput() {
        QFETCH(QByteArray, body);
        QFETCH(int, status);
        const Response response = call("POST", "/upload/init", body);
        QCOMPARE(response.status, status);
        if (status == 500)
            QVERIFY2(response.body.startsWith("Init failed: "), response.body.constData());
        // Nothing was put anywhere: no session, no temporary file, no transfer.
        QVERIFY(service().sessionStore().openSessions(0).isEmpty());
        QVERIFY(QDir(HttpServerService::uploadDirectory()).entryList(QDir::Files).isEmpty());
        QVERIFY(app::TransferManager::instance().currentActive().isEmpty());
    }

    void uploadOutOfOrderResumeAndComplete() {
        // Two pieces, a full one and one of 100 bytes, so the end of the file does not fall on the
        // border of a piece.
        const QByteArray content = bytes(piece + 100, 'a');
        const QString id = initUpload({{"vehicleNumber", " mh12 ab "}, {"ownerName", " Ravi "}, {"mediaId", "m1"},
                                 {"surveyId", "s1"}, {"totalChunks", 2}, {"totalBytes", piece + 100}});
        QSignalSpy active(&app::TransferManager::instance(), &app::TransferManager::activeStream);
        QCOMPARE(call("GET", "/upload/" + id.toUtf8() + "/status").body, QByteArray("{\"lastChunk\":-1}"));

        // The second piece is stored at its own offset before the first is there. The file has its
        // final length from then on, while the start is still a hole.
        const Response second = put(id, "1", content.mid(piece));
        QCOMPARE(second.status, 200);
        QCOMPARE(second.body, QByteArray("OK"));
        QCOMPARE(second.header("content-type"), QByteArray("application/octet-stream; charset=utf-8"));
        QCOMPARE(put(id, "0", content.left(piece)).status, 200);
        QCOMPARE(put(id, "0", content.left(piece)).status, 200); // a repeated piece changes nothing
        QCOMPARE(call("GET", "/upload/" + id.toUtf8() + "/status").body, QByteArray("{\"lastChunk\":1}"));
        const auto items = app::TransferManager::instance().currentActive();
        QCOMPARE(items.size(), 1);
        QCOMPARE(items.first()->vehicleNumber, std::optional<QString>("mh12 ab"));
        // Each piece counts once, although piece 0 was sent twice: 5242880 + 100 = 5242980 bytes.
        QCOMPARE(items.first()->transferredBytes, piece + 100);
        QVERIFY(!active.isEmpty());

        const Response complete = call("POST", "/upload/" + id.toUtf8() + "/complete");
        QCOMPARE(complete.status, 200);
        QCOMPARE(complete.body, QByteArray("{\"success\":true}"));
        // The transfer list keeps the number as typed apart from the outer spaces, "mh12 ab"; the
        // folder uses capitals and adds the trimmed owner.
        const QString finalPath = mediaRoot + "/MH12 AB - Ravi/photo.jpg";
        QCOMPARE(readFile(finalPath), content);
        QVERIFY(!QFile::exists(HttpServerService::uploadDirectory() + "/brevanta_upload_" + id));
        QCOMPARE(documents->writes.size(), 1);
        // The media identifier names the document, so a later write for the same media meets the
        // same document. The merge keeps fields that others have written there.
        QCOMPARE(documents->writes.first().path, QStringLiteral("user_uploads/u1/files/m1"));
        QVERIFY(documents->writes.first().merge);
        const platform::FieldMap fields = documents->writes.first().fields;
        QCOMPARE(fields.size(), size_t(4));
        QCOMPARE(fields.at("fileName").toString(), QStringLiteral("photo.jpg"));
        QCOMPARE(fields.at("status").toString(), QStringLiteral("downloaded"));
        QCOMPARE(fields.at("source").toString(), QStringLiteral("lan"));
        // The time is left for the document store to fill in, so the clock of this machine does
        // not matter.
        QCOMPARE(fields.at("downloadedAt").type(), platform::FieldValue::Type::ServerTimestamp);
        QCOMPARE(app::TransferManager::instance().currentRecent().first()->localPath, std::optional<QString>(finalPath));

        // Filed for its survey, once it is in place.
        app::MediaIndex &index = app::MediaIndex::instance();
        QCOMPARE(index.surveyFiles({"s1"}).value("s1").files, 1);
        QCOMPARE(index.surveyFiles({"s1"}).value("s1").mainFolder, mediaRoot + "/MH12 AB - Ravi");
        QCOMPARE(index.filedMedia({"m1"}), QSet<QString>{"m1"});

        // The phone lost the answer and asks again: the file stays as it is.
        const Response again = call("POST", "/upload/" + id.toUtf8() + "/complete");
        QCOMPARE(again.status, 200);
        QCOMPARE(readFile(finalPath), content);
        // The same file sent once more: one file, one row.
        const QString resent = initUpload({{"vehicleNumber", "MH12 AB"}, {"ownerName", "Ravi"}, {"surveyId", "s1"}, {"totalBytes", 3}});
        QCOMPARE(put(resent, "0", "new").status, 200);
        QCOMPARE(call("POST", "/upload/" + resent.toUtf8() + "/complete").status, 200);
        QCOMPARE(readFile(finalPath), QByteArray("new"));
        QCOMPARE(index.surveyFiles({"s1"}).value("s1").files, 1);
        // A late piece after completion does not recreate the temporary file.
        QCOMPARE(put(id, "0", "late").status, 500);
        QVERIFY(!QFile::exists(HttpServerService::uploadDirectory() + "/brevanta_upload_" + id));
    }

    // Rows with an empty request send a small body. The others send headers alone, so an answer
    // shows that the server decided before it read a body. "ID" in the target is replaced by the
    // identifier of a real upload.
    void chunkErrors_data() {
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("bodyStart");
        QTest::newRow("unknown session") << QByteArray("/upload/nope/0") << QByteArray() << 404 << QByteArray("Session not found");
        QTest::newRow("letters") << QByteArray("/upload/ID/abc") << QByteArray() << 500 << QByteArray("Chunk error: ");
        QTest::newRow("status word") << QByteArray("/upload/ID/status") << QByteArray() << 500 << QByteArray("Chunk error: ");
        QTest::newRow("negative") << QByteArray("/upload/ID/-1") << QByteArray() << 500 << QByteArray("Chunk error: ");
        // The largest index whose start still fits a signed 64-bit offset. 1759218604441 times
        // 5242880 lies 3 MiB below 2^63, so the end of the 5 MiB piece would lie past it. A check
        // of the start alone would let it through.
        QTest::newRow("offset overflow") << QByteArray("/upload/ID/1759218604441") << QByteArray() << 500 << QByteArray("Chunk error: ");
        // The upload announced two pieces: an index past them would make a file that large.
        QTest::newRow("past the announced size") << QByteArray("/upload/ID/2") << QByteArray() << 500 << QByteArray("Chunk error: ");
        QTest::newRow("far past it") << QByteArray("/upload/ID/200000") << QByteArray() << 500 << QByteArray("Chunk error: ");
        QTest::newRow("malformed checksum") << QByteArray("/upload/ID/0") << QByteArray("X-Content-SHA256: abc\r\nContent-Length: 4\r\n")
                                            << 500 << QByteArray("Chunk error: ");
        // One byte over the 5242880 of a piece, the smallest length that has to be refused.
        QTest::newRow("too long") << QByteArray("/upload/ID/0") << QByteArray("Content-Length: 5242881\r\n") << 413 << QByteArray("Chunk error: ");
        // A piece must announce its length, so a chunked body without one is 411, even though HTTP
        // allows it.
        QTest::newRow("no length") << QByteArray("/upload/ID/0") << QByteArray("Transfer-Encoding: chunked\r\n") << 411 << QByteArray("Chunk error: ");
    }
    void chunkErrors() {
        QFETCH(QByteArray, target);
        QFETCH(QByteArray, request);
        QFETCH(int, status);
        QFETCH(QByteArray, bodyStart);
        const QString id = initUpload();
        target.replace("ID", id.toUtf8());
        RawHttpClient client(port);
        if (request.isEmpty())
            client.send(RawHttpClient::request("PUT", target, "data"));
        else // headers only: the answer must come before any body is sent
            client.send("PUT " + target + " HTTP/1.1\r\nHost: x\r\n" + request + "\r\n");
        const std::optional<Response> response = client.read();
        QVERIFY(response);
        QCOMPARE(response->status, status);
        QVERIFY2(response->body.startsWith(bodyStart), response->body.constData());
        // Nothing was written. The size is 0 for an empty file and for a missing one, so the check
        // does not depend on when the file is made.
        QCOMPARE(QFileInfo(temporaryPath(id)).size(), 0);
        QCOMPARE(statusOf(id), QByteArray("{\"lastChunk\":-1}"));
        // A refused piece of a known upload moves its transfer from the active to the recent ones,
        // with an error. An unknown session has no transfer to mark.
        if (status != 404) {
            QCOMPARE(app::TransferManager::instance().currentActive().size(), 0);
            QVERIFY(app::TransferManager::instance().currentRecent().first()->errorMessage.has_value());
        }
        // The session is still usable.
        QCOMPARE(put(id, "0", "ok").status, 200);
    }

    // The vehicle number names the folder when it is there, even beside a survey identifier. The
    // identifier comes next, and "Unknown" is used when neither was sent.
    void completeTargets_data() {
        QTest::addColumn<QJsonObject>("fields");
        QTest::addColumn<QString>("folder");
        QTest::newRow("folder name") << QJsonObject{{"vehicleNumber", "KA01"}, {"surveyId", "s9"}} << "KA01";
        QTest::newRow("survey id") << QJsonObject{{"surveyId", "s9"}} << "s9";
        QTest::newRow("nothing known") << QJsonObject{} << "Unknown";
    }
    void completeTargets() {
        QFETCH(QJsonObject, fields);
        QFETCH(QString, folder);
        const QString finalPath = mediaRoot + (folder.isEmpty() ? "" : "/" + folder) + "/photo.jpg";
        // A file of that name is already there, so complete has to replace it rather than keep it
        // or add a second one.
        writeFile(finalPath, "older copy");
        const QString id = initUpload(fields);
        QCOMPARE(put(id, "0", "new bytes").status, 200);
        QCOMPARE(call("POST", "/upload/" + id.toUtf8() + "/complete").status, 200);
        QCOMPARE(readFile(finalPath), QByteArray("new bytes"));
        // Only the first three parts of the path are compared, as no media identifier was sent
        // that could fix the last one.
        QCOMPARE(documents->writes.first().path.section('/', 0, 2), QStringLiteral("user_uploads/u1/files"));
        // The answer waits for the record to be queued durably, not for the network.
        QCOMPARE(documents->writes.first().wait, platform::WriteWait::Queued);
    }

    void failedCompleteKeepsEverything() {
        // A folder where the file should go: neither rename nor the copy can take its place.
        const QString id = initUpload();
        // The target is a folder with something in it, which a file cannot replace. Both ways of
        // moving the upload fail, and the temporary file has to survive that.
        QVERIFY(QDir().mkpath(mediaRoot + "/Unknown/photo.jpg/inside"));
        QCOMPARE(put(id, "0", "precious").status, 200);
        const Response response = call("POST", "/upload/" + id.toUtf8() + "/complete");
        QCOMPARE(response.status, 500);
        QVERIFY2(response.body.startsWith("Complete failed: "), response.body.constData());
        QVERIFY(QFileInfo(mediaRoot + "/Unknown/photo.jpg/inside").isDir());
        QCOMPARE(readFile(HttpServerService::uploadDirectory() + "/brevanta_upload_" + id), QByteArray("precious"));
        // The part file of a copy is hidden, so the listing needs QDir::Hidden to see one that was
        // left behind.
        QVERIFY(QDir(mediaRoot + "/Unknown").entryList({".kelvaro-upload-*"}, QDir::Files | QDir::Hidden).isEmpty());
        QCOMPARE(call("GET", "/upload/" + id.toUtf8() + "/status").status, 200);
        QVERIFY(documents->writes.isEmpty());

        // Once the way is clear the phone's retry succeeds.
        QVERIFY(QDir(mediaRoot + "/Unknown/photo.jpg").removeRecursively());
        QCOMPARE(call("POST", "/upload/" + id.toUtf8() + "/complete").status, 200);
        QCOMPARE(readFile(mediaRoot + "/Unknown/photo.jpg"), QByteArray("precious"));
    }

    void completeAcrossVolumesCopies() {
        // Unfinished uploads on another file system than the media: rename cannot work.
        QTemporaryDir otherVolume(QStringLiteral("/dev/shm/kelvaro-test-XXXXXX"));
        if (!otherVolume.isValid())
            QSKIP("no second file system on this machine");
        const QByteArray savedCache = qgetenv("XDG_CACHE_HOME");
        qputenv("XDG_CACHE_HOME", otherVolume.path().toLocal8Bit());
        const QString id = initUpload();
        // The folder for uploads is worked out again after the variable changed. Without this
        // check the test could pass on a plain rename.
        QVERIFY(HttpServerService::uploadDirectory().startsWith(otherVolume.path()));
        writeFile(mediaRoot + "/Unknown/photo.jpg", "older copy");
        const QByteArray content = bytes(300000, 'z');
        QCOMPARE(put(id, "0", content).status, 200);
        const Response response = call("POST", "/upload/" + id.toUtf8() + "/complete");
        // Put back before the results are compared, as a failing QCOMPARE leaves the function at
        // once.
        qputenv("XDG_CACHE_HOME", savedCache);
        QCOMPARE(response.status, 200);
        QCOMPARE(readFile(mediaRoot + "/Unknown/photo.jpg"), content);
        // The exact list shows that the old copy was replaced and that no hidden part file stayed
        // behind.
        QCOMPARE(QDir(mediaRoot + "/Unknown").entryList(QDir::Files | QDir::Hidden), QStringList{"photo.jpg"});
        QVERIFY(!QFile::exists(otherVolume.path() + "/Kelvaro/Kelvaro Computer/uploads/brevanta_upload_" + id));
    }

    // A record still queued is as good as written: the file is in place, the session done.
    void queuedCloudRecordAnswersSuccess() {
        // The fake store answers that the record is waiting to be sent, as it would without a
        // network.
        documents->outcome = platform::WriteOutcome::Queued;
        const QString id = initUpload({{"mediaId", "m8"}});
        QCOMPARE(put(id, "0", "kept").status, 200);
        const Response response = call("POST", "/upload/" + id.toUtf8() + "/complete");
        QCOMPARE(response.status, 200);
        QCOMPARE(response.body, QByteArray("{\"success\":true}"));
        QCOMPARE(documents->writes.size(), 1);
        QCOMPARE(readFile(mediaRoot + "/Unknown/photo.jpg"), QByteArray("kept"));
    }

    // Only a record that could not even be queued (refused) fails the complete; the file
    // stays, and the phone's retry writes the record.
    void refusedCloudRecordAnswers500ButKeepsFile() {
        // The fake refuses this one call. By then the file has been moved, so the first complete
        // fails with the photo already in its place.
        documents->failing.insert("documents.writeDocument");
        const QString id = initUpload({{"mediaId", "m7"}});
        QCOMPARE(put(id, "0", "kept").status, 200);
        const Response response = call("POST", "/upload/" + id.toUtf8() + "/complete");
        QCOMPARE(response.status, 500);
        QVERIFY(response.body.startsWith("Complete failed: "));
        QCOMPARE(readFile(mediaRoot + "/Unknown/photo.jpg"), QByteArray("kept"));
        // The retry writes the record it missed and leaves the file alone.
        documents->failing.clear();
        QCOMPARE(call("POST", "/upload/" + id.toUtf8() + "/complete").status, 200);
        // One record in total: the refused attempt left none, and the retry wrote it without
        // moving the file again.
        QCOMPARE(documents->writes.size(), 1);
        QCOMPARE(readFile(mediaRoot + "/Unknown/photo.jpg"), QByteArray("kept"));
    }

    // The rows put the file where the names in the request lead, in the root, or where a search
    // has to find it. "Nowhere" and the unsafe name still answer success, with deleted false.
    void deleteMedia_data() {
        QTest::addColumn<QString>("stored");   // relative to the media root
        QTest::addColumn<QJsonObject>("body");
        QTest::addColumn<bool>("deleted");
        QTest::newRow("by folder name") << "F1/a.jpg" << QJsonObject{{"fileName", "a.jpg"}, {"folderName", "F1"}} << true;
        QTest::newRow("by survey id") << "s1/a.jpg" << QJsonObject{{"fileName", "a.jpg"}, {"surveyId", "s1"}} << true;
        QTest::newRow("in the root") << "a.jpg" << QJsonObject{{"fileName", "a.jpg"}, {"folderName", "F1"}} << true;
        QTest::newRow("moved elsewhere") << "x/y/a.jpg" << QJsonObject{{"fileName", "a.jpg"}, {"folderName", "F1"}} << true;
        QTest::newRow("nowhere") << "" << QJsonObject{{"fileName", "a.jpg"}, {"mediaId", "m1"}} << false;
        QTest::newRow("unsafe names skipped") << "" << QJsonObject{{"fileName", "../outside.jpg"}, {"mediaId", "m1"}} << false;
    }
    void deleteMedia() {
        QFETCH(QString, stored);
        QFETCH(QJsonObject, body);
        QFETCH(bool, deleted);
        // This is where "../outside.jpg" would lead, as the media root lies directly in the
        // temporary folder. It must survive each row.
        const QString outside = QDir::tempPath() + "/outside.jpg";
        writeFile(outside, "not ours");
        QDir().mkpath(mediaRoot);
        app::MediaIndex::File filed;
        if (!stored.isEmpty()) {
            writeFile(mediaRoot + "/" + stored, "x");
            const QFileInfo where(mediaRoot + "/" + stored);
            // Splits the place into root and folder for the index. "F1/a.jpg" is filed below the
            // media root in F1, "a.jpg" has no folder, and "x/y/a.jpg" gets the root ending in x
            // and the folder y.
            filed.root = where.path() == mediaRoot ? mediaRoot : QFileInfo(where.path()).path();
            filed.folder = where.path() == mediaRoot ? QString() : where.dir().dirName();
            filed.fileName = where.fileName();
            filed.surveyId = "s1";
            app::MediaIndex::instance().record(filed);
        }
        // An open session for the same media: its row and temporary file go too.
        const QString id = initUpload({{"mediaId", "m1"}, {"fileName", "a.jpg"}});
        body.insert("uid", "u1");
        const Response response = post("/media/delete", body);
        QCOMPARE(response.status, 200);
        QCOMPARE(response.body, deleted ? QByteArray("{\"success\":true,\"deleted\":true}")
                                        : QByteArray("{\"success\":true,\"deleted\":false}"));
        if (!stored.isEmpty()) {
            QVERIFY(!QFile::exists(mediaRoot + "/" + stored));
            // The row in the index goes together with the file; otherwise the survey would still
            // count a photo that is gone.
            QCOMPARE(app::MediaIndex::instance().surveyFiles({"s1"}).value("s1").files, 0); // and its row
        }
        QVERIFY(QFile::exists(outside));
        QCOMPARE(call("GET", "/upload/" + id.toUtf8() + "/status").status, 404);
        QVERIFY(!QFile::exists(HttpServerService::uploadDirectory() + "/brevanta_upload_" + id));
    }

    void deleteSearchDoesNotFollowLinks() {
        const QString elsewhere = QDir::tempPath() + "/elsewhere";
        writeFile(elsewhere + "/a.jpg", "not ours");
        QDir().mkpath(mediaRoot);
        // The folder behind the link holds a file of the wanted name. The search has to pass the
        // link by, so the answer is that nothing was deleted.
        QVERIFY(QFile::link(elsewhere, mediaRoot + "/linked"));
        const Response response = post("/media/delete", {{"uid", "u1"}, {"fileName", "a.jpg"}});
        QCOMPARE(response.body, QByteArray("{\"success\":true,\"deleted\":false}"));
        QVERIFY(QFile::exists(elsewhere + "/a.jpg"));
    }

    // A file name that is a number is refused, not turned into the text "7".
    void deleteBadBody() {
        const Response response = call("POST", "/media/delete", "{\"uid\":\"u1\",\"fileName\":7}");
        QCOMPARE(response.status, 500);
        QVERIFY(response.body.startsWith("Delete media failed: "));
    }

    // A second request is not taken for a repeat of the first: each gives one signal and one log
    // line. The signal may come after the answer, hence the wait.
    void disconnectEmitsEachTime() {
        LogCapture log;
        QSignalSpy events(&service(), &HttpServerService::onDisconnectRequested);
        for (int i = 0; i < 2; ++i) {
            const Response response = call("POST", "/disconnect");
            QCOMPARE(response.status, 200);
            QCOMPARE(response.body, QByteArray("{\"success\":true,\"message\":\"Unpairing acknowledged\"}"));
        }
        QTRY_COMPARE(events.count(), 2);
        QCOMPARE(log.linesStartingWith("HttpServerService: Received unpair/disconnect request from mobile").size(), 2);
    }

    void stopRefusesConnectionsAndStartIsOnce() {
        // A start while running must not bind a second time. A new port would show that the old
        // listener had been replaced.
        await(service().start(QStringLiteral("127.0.0.1"), 0)); // running: nothing happens
        QCOMPARE(service().boundPort(), port);
        await(service().stop());
        QVERIFY(!service().isRunning());
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(!socket.waitForConnected(2000));
    }

    void portInUseFailsStart() {
        await(service().stop());
        // The other server takes a port the system picks, which makes the conflict certain without
        // a fixed number.
        QTcpServer other;
        QVERIFY(other.listen(QHostAddress::LocalHost));
        QVERIFY_THROWS_EXCEPTION(kelvaro::Error, await(service().start(QStringLiteral("127.0.0.1"), other.serverPort())));
        QVERIFY(!service().isRunning());
    }

    // A database that cannot be opened keeps the server from starting, and the reason, with
    // the path to look at, is there for the window to show.
    void aDatabaseThatCannotOpenIsNamed() {
        await(service().stop());
        HttpServerService::reset();
        const QString store = app::UploadSessionStore::defaultPath();
        for (const QString &file : {store, store + "-wal", store + "-shm"})
            QFile::remove(file);
        // A folder in the place of the database file makes the open fail whatever the user's
        // rights are.
        QVERIFY(QDir().mkpath(store));
        // Removes the folder also when a check below fails and leaves the function; the next tests
        // need the path.
        const auto fixed = qScopeGuard([&] { QDir(store).removeRecursively(); });
        // The spy is made after the reset, as it has to watch the new service object.
        QSignalSpy told(&service(), &HttpServerService::startErrorChanged);
        QVERIFY_THROWS_EXCEPTION(kelvaro::Error, await(service().start(QStringLiteral("127.0.0.1"), 0)));
        QVERIFY(!service().isRunning());
        QCOMPARE(told.size(), 1);
        QVERIFY2(service().startError().startsWith("cannot open the upload database " + store), qPrintable(service().startError()));
        QDir(store).removeRecursively();
        HttpServerService::reset();
        await(service().start(QStringLiteral("127.0.0.1"), 0));
        port = service().boundPort();
        service().setPairedUid("u1");
        // A successful start leaves no error text, so the window has nothing left to show.
        QCOMPARE(service().startError(), QString());
    }

    void sessionWithoutFolderCompletesIntoRoot() {
        // Rows of older versions may have no folder name and no survey identifier.
        app::UploadSession old;
        old.uploadId = "old-session";
        old.fileName = "old.jpg";
        old.totalChunks = 1;
        old.totalBytes = 3;
        old.filePath = QDir::tempPath() + "/brevanta_upload_old-session"; // where older versions kept it
        old.createdAt = QDateTime::currentMSecsSinceEpoch();
        // Says that piece 0 of the single piece is there. The reopened database has to build its
        // list of pieces from this number.
        old.lastChunk = 0;
        writeFile(old.filePath, "old");
        service().sessionStore().insert(old);
        // That version kept no list of pieces: its highest one counts, with those below it.
        sqlite3 *db = nullptr;
        QCOMPARE(sqlite3_open(QFile::encodeName(service().sessionStore().path()).constData(), &db), SQLITE_OK);
        // Done through a second connection to the same file, after the row was stored. What
        // remains is a database without the table for pieces.
        QCOMPARE(sqlite3_exec(db, "DROP TABLE upload_pieces", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
        restart();
        QCOMPARE(statusOf("old-session"), QByteArray("{\"lastChunk\":0}"));
        QCOMPARE(call("POST", "/upload/old-session/complete").status, 200);
        // The file goes straight into the root. "Unknown" is the folder for a new upload that
        // names nothing; this old row has no folder at all.
        QCOMPARE(readFile(mediaRoot + "/old.jpg"), QByteArray("old"));
    }

    void stopWhileRequestsArrive_data() {
        QTest::addColumn<bool>("completes");
        QTest::newRow("two pipelined completes") << true;
        QTest::newRow("parallel pieces, pipelined") << false;
    }
    void stopWhileRequestsArrive() {
        // The remote disconnect stops the server while the phone may still be sending: the
        // waiting requests are answered, and what arrives behind them is never suspended
        // again (stopping the engine with a suspended request aborts the program).
        QFETCH(bool, completes);
        // The rows that stream pieces announce eight, so the indexes used below lie within the
        // upload.
        const QJsonObject pieces{{"totalChunks", completes ? 1 : 8}};
        const QString first = initUpload(pieces);
        const QString second = initUpload(pieces);
        // Piece 0 is stored before the hold is set, or these requests would stall as well.
        for (const QString &id : {first, second})
            QCOMPARE(put(id, "0", "bytes of " + id.toUtf8()).status, 200);
        (completes ? faultyDisk::holdFolders : faultyDisk::holdFiles) = true;
        QList<std::shared_ptr<RawHttpClient>> clients;
        if (completes) {
            clients << std::make_shared<RawHttpClient>(port);
            // Both requests share a connection, so the second waits behind the first, and one
            // flush is held, not two.
            clients.first()->send(RawHttpClient::request("POST", "/upload/" + first.toUtf8() + "/complete") +
                                  RawHttpClient::request("POST", "/upload/" + second.toUtf8() + "/complete"));
        } else {
            // Four pieces, each on a connection of its own.
            for (int i = 0; i < 4; ++i) {
                // The four turns give piece 1 of the second and of the first upload, then piece 2
                // of both. No two connections wait for the same piece, so all four reach the
                // flush.
                const QByteArray target = "/upload/" + (i % 2 ? first : second).toUtf8() + "/" + QByteArray::number(1 + i / 2);
                clients << std::make_shared<RawHttpClient>(port);
                clients.last()->send(RawHttpClient::request("PUT", target, bytes(100, 'p')) +
                                     RawHttpClient::request("PUT", target, bytes(100, 'q')));
            }
        }
        QTRY_COMPARE(faultyDisk::held.load(), completes ? 1 : 4);
        // The stop has to come back while the flushes are still held. It answers the waiting
        // requests with 503 and does not wait for the disk.
        await(service().stop());
        QVERIFY(!service().isRunning());
        for (const auto &client : clients) {
            const std::optional<Response> answer = client->read();
            QVERIFY(answer);
            QCOMPARE(answer->status, 503);
            // Requests behind the first on a connection may be answered or dropped. An answer, if
            // there is one, must be 503 too.
            while (const std::optional<Response> next = client->read(false, 2000))
                QCOMPARE(next->status, 503);
        }
        faultyDisk::reset();
        // The work that was under way still ends where it would have.
        if (completes)
            QTRY_VERIFY(service().sessionStore().find(first)->completed);
        else
            QTRY_COMPARE(service().sessionStore().find(first)->lastChunk, 2);
    }

    // The two headers disagree on where the body ends. The request is refused with 400 and the
    // connection closed, as the bytes behind it could otherwise be read as another request.
    void bothLengthHeadersCannotOverwriteTheNextPiece() {
        const QString id = initUpload({{"totalChunks", 2}, {"totalBytes", piece + 100}});
        const QByteArray second = bytes(100, 's');
        QCOMPARE(put(id, "1", second).status, 200);
        // "Piece 0" of 7 MiB in a chunked body that also claims 10 bytes.
        RawHttpClient client(port);
        client.send("PUT /upload/" + id.toUtf8() + "/0 HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n"
                    "Transfer-Encoding: chunked\r\n\r\n" + chunked(bytes(64 * 1024, 'x'), 16 * 1024));
        const std::optional<Response> response = client.read();
        QVERIFY(response);
        QCOMPARE(response->status, 400);
        QVERIFY(client.waitClosed());
        QFile file(temporaryPath(id));
        QVERIFY(file.open(QIODevice::ReadOnly));
        // Piece 1 starts at offset 5242880 and has 100 bytes. The size is unchanged and so are
        // those bytes, so nothing of the refused body reached them.
        QCOMPARE(file.size(), piece + 100);
        file.seek(piece);
        QCOMPARE(file.readAll(), second);
        // Piece 1 is there, piece 0 is not: a phone resuming from status sends piece 0 again.
        QCOMPARE(statusOf(id), QByteArray("{\"lastChunk\":-1}"));
    }

    // Each kind puts a file that must stay where the request's names would lead: in the database's
    // folder, below the media root, among the uploads, or behind a link.
    void deleteNeverRemovesTheProgramsOwnFiles_data() {
        QTest::addColumn<QString>("kind");
        QTest::newRow("session database") << "upload_sessions.db";
        QTest::newRow("its write-ahead log") << "upload_sessions.db-wal";
        QTest::newRow("its shared memory") << "upload_sessions.db-shm";
        QTest::newRow("where earlier versions kept it") << "legacy";
        QTest::newRow("a copy in progress") << "part";
        QTest::newRow("an unfinished upload") << "temporary";
        QTest::newRow("through a linked folder") << "link";
    }
    void deleteNeverRemovesTheProgramsOwnFiles() {
        QFETCH(QString, kind);
        // The home folder holds the program's own folders, the database's among them.
        preferences->values.remove("custom_media_directory");
        // With the home folder as media root, the database and the uploads lie inside the tree
        // that may be searched. The other kinds use the default root.
        if (kind == "temporary" || kind.startsWith("upload_sessions"))
            preferences->values["custom_media_directory"] = QDir::homePath();
        const QString root = await(app::StorageSettingsService::instance().getMediaDirectory());
        // An upload under another file name. The request must leave it alone, and it is looked at
        // again after the restart.
        const QString id = initUpload();
        QCOMPARE(put(id, "0", "kept").status, 200);
        QString protectedPath;
        QJsonObject body{{"uid", "u1"}};
        if (kind.startsWith("upload_sessions")) {
            protectedPath = QFileInfo(service().sessionStore().path()).path() + "/" + kind;
            body.insert("fileName", kind);
        } else if (kind == "legacy") {
            protectedPath = root + "/upload_sessions.db";
            writeFile(protectedPath, "an earlier version's");
            body.insert("fileName", "upload_sessions.db");
        } else if (kind == "part") {
            protectedPath = root + "/s1/photo.jpg.part-" + QUuid::createUuid().toString(QUuid::WithoutBraces);
            writeFile(protectedPath, "half a copy");
            body.insert("fileName", QFileInfo(protectedPath).fileName());
            body.insert("folderName", "s1");
        } else if (kind == "temporary") {
            protectedPath = temporaryPath(id);
            body.insert("fileName", QFileInfo(protectedPath).fileName());
        } else {
            protectedPath = QDir::tempPath() + "/outside/a.jpg";
            writeFile(protectedPath, "not ours");
            QVERIFY(QFile::link(QDir::tempPath() + "/outside", root + "/F1"));
            body.insert("fileName", "a.jpg");
            body.insert("folderName", "F1");
        }
        // Without the file in place, "not deleted" would prove nothing. The log and the shared
        // memory exist because the server has the database open.
        QVERIFY2(QFileInfo::exists(protectedPath), qPrintable(protectedPath));
        const Response response = post("/media/delete", body);
        QCOMPARE(response.body, QByteArray("{\"success\":true,\"deleted\":false}"));
        QVERIFY(QFileInfo::exists(protectedPath));

        // After a restart the open session is still there, and so is its file.
        restart();
        QCOMPARE(statusOf(id), QByteArray("{\"lastChunk\":0}"));
        QCOMPARE(readFile(temporaryPath(id)), QByteArray("kept"));
    }

    void deleteSearchIsBoundedAndRateLimited() {
        // Deeper than the search goes: not found, and the answer says so.
        QString deep = mediaRoot;
        // The loop includes maxDepth, so the file lies one folder deeper than the limit: a limit
        // of 3 would give d0 to d3.
        for (int level = 0; level <= service().mediaSearchLimits.maxDepth; ++level)
            deep += QStringLiteral("/d%1").arg(level);
        writeFile(deep + "/deep.jpg", "x");
        QCOMPARE(post("/media/delete", {{"uid", "u1"}, {"fileName", "deep.jpg"}}).body,
                 QByteArray("{\"success\":true,\"deleted\":false}"));
        QVERIFY(QFile::exists(deep + "/deep.jpg"));

        // Searches from one address come in a burst, then the rest are refused.
        for (int i = 1; i < app::UploadAdmission::mediaSearchBurst; ++i)
            QCOMPARE(post("/media/delete", {{"uid", "u1"}, {"fileName", "none.jpg"}}).status, 200);
        const Response refused = post("/media/delete", {{"uid", "u1"}, {"fileName", "none.jpg"}});
        QCOMPARE(refused.status, 500);
        QVERIFY2(refused.body.startsWith("Delete media failed: too many searches"), refused.body.constData());
        // A file found without searching is still deleted.
        writeFile(mediaRoot + "/F1/a.jpg", "x");
        // The folder name leads straight to the file, so no search is needed and the limit does
        // not matter.
        QCOMPARE(post("/media/delete", {{"uid", "u1"}, {"fileName", "a.jpg"}, {"folderName", "F1"}}).body,
                 QByteArray("{\"success\":true,\"deleted\":true}"));
    }

    // In each row the file has already been moved when the fault strikes. A folder flush that
    // fails with EIO fails the complete; EINVAL, which a file system may give for folders, does
    // not.
    void completeRetriedAfterAFailurePastTheMove_data() {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<bool>("firstSucceeds");
        QTest::newRow("session commit refused") << "commit" << false;
        QTest::newRow("folder flush fails") << "EIO" << false;
        QTest::newRow("folder flush not supported") << "EINVAL" << true;
    }
    void completeRetriedAfterAFailurePastTheMove() {
        QFETCH(QString, fault);
        QFETCH(bool, firstSucceeds);
        const QString id = initUpload({{"mediaId", "m1"}});
        QCOMPARE(put(id, "0", "the photo").status, 200);
        const QString finalPath = mediaRoot + "/Unknown/photo.jpg";
        sqlite3 *db = nullptr;
        if (fault == "commit") {
            // The database refuses the session's update, as a long lock or a full disk would.
            QCOMPARE(sqlite3_open(QFile::encodeName(service().sessionStore().path()).constData(), &db), SQLITE_OK);
            // The trigger stops just the update that marks the upload as completed. Reading the
            // session and the earlier updates still work, so the failure falls after the move.
            QCOMPARE(sqlite3_exec(db, "CREATE TRIGGER refuse BEFORE UPDATE OF completed ON upload_sessions "
                                      "BEGIN SELECT RAISE(ABORT, 'database is locked'); END",
                                  nullptr, nullptr, nullptr),
                     SQLITE_OK);
        } else {
            faultyDisk::folderError = fault == "EIO" ? EIO : EINVAL;
            // Lasts until the error is cleared, so a repeated flush within the first attempt would
            // fail as well.
            faultyDisk::folderFailures = -1;
        }
        const Response first = complete(id);
        QCOMPARE(readFile(finalPath), QByteArray("the photo"));
        if (firstSucceeds) {
            QCOMPARE(first.status, 200);
        } else {
            QCOMPARE(first.status, 500);
            QVERIFY2(first.body.startsWith("Complete failed: "), first.body.constData());
            // The record is written after the session is marked as completed. An attempt that
            // fails before that must not announce the file.
            QVERIFY(documents->writes.isEmpty());
            if (db)
                QCOMPARE(sqlite3_exec(db, "DROP TRIGGER refuse", nullptr, nullptr, nullptr), SQLITE_OK);
            faultyDisk::folderError = 0;
            // The retry finds the file where the first attempt recorded it was going.
            const Response retry = complete(id);
            QVERIFY2(retry.status == 200, retry.body.constData());
        }
        // The handle is null in the rows without a trigger; closing a null handle does nothing in
        // SQLite.
        sqlite3_close(db);
        QCOMPARE(readFile(finalPath), QByteArray("the photo"));
        QVERIFY(service().sessionStore().find(id)->completed);
        // One record over both attempts: the retry adds the missing one and does not repeat the
        // move.
        QCOMPARE(documents->writes.size(), 1);
        QCOMPARE(documents->writes.first().path, QStringLiteral("user_uploads/u1/files/m1"));
    }

    void twoCompletesAtOnceShareOneResult() {
        const QString id = initUpload();
        const QByteArray content = bytes(300000, 'c');
        QCOMPARE(put(id, "0", content).status, 200);
        faultyDisk::holdFolders = true;
        RawHttpClient first(port), second(port);
        first.send(RawHttpClient::request("POST", "/upload/" + id.toUtf8() + "/complete"));
        // The second request goes out only when the first is known to be stuck in its folder
        // flush, so the two really overlap.
        QTRY_COMPARE(faultyDisk::held.load(), 1);
        second.send(RawHttpClient::request("POST", "/upload/" + id.toUtf8() + "/complete"));
        QTest::qWait(100);
        QCOMPARE(faultyDisk::held.load(), 1);  // the second did not start a move of its own
        faultyDisk::holdFolders = false;
        for (RawHttpClient *client : {&first, &second}) {
            const std::optional<Response> answer = client->read();
            QVERIFY(answer);
            QCOMPARE(answer->body, QByteArray("{\"success\":true}"));
        }
        QCOMPARE(readFile(mediaRoot + "/Unknown/photo.jpg"), content);
        const auto recent = app::TransferManager::instance().currentRecent();
        // One finished transfer without an error. A second move would have found the temporary
        // file gone and failed.
        QCOMPARE(recent.size(), 1);
        QVERIFY(!recent.first()->errorMessage);
        QCOMPARE(documents->writes.size(), 1);
    }

    // Each address has its own share of unfinished uploads: another address that announces a
    // huge file, or many, never gets the phone's upload refused. Sessions that received nothing
    // for ten minutes give their place; an upload larger than the free space is refused.
    void budgetOfUnfinishedUploads() {
        const QString other = QStringLiteral("127.0.0.2");
        const auto announce = [](const QString &name, double totalBytes) {
            return QJsonObject{{"uid", "u1"}, {"fileName", name}, {"totalChunks", 1}, {"totalBytes", totalBytes}};
        };
        LogCapture log;
        // The answer is ignored on purpose, as it depends on the free space of the machine. The
        // checks below must hold in both cases.
        initFrom(other, announce("huge.mp4", double(HttpServerService::maxUnfinishedBytes))); // fits the disk or not
        for (int i = 0; i < 256; ++i)
            initFrom(other, announce(QStringLiteral("tiny%1.jpg").arg(i), 1));
        // Reads the identifiers from the database, as the initFrom() calls above do not keep them.
        // The order is that of the store.
        const auto sessionsOf = [this](const QString &address) {
            QStringList ids;
            for (const auto &session : service().sessionStore().openSessions(0))
                if (session.address == address)
                    ids << session.uploadId;
            return ids;
        };
        QStringList others = sessionsOf(other);
        // Up to 257 uploads were announced, so the number kept is set by the limit and not by the
        // requests.
        QCOMPARE(others.size(), app::UploadAdmission::maxOpenSessionsPerAddress);
        QVERIFY(!log.linesStartingWith("HttpServerService init refused: too many unfinished uploads from 127.0.0.2").isEmpty());

        // The phone is not refused.
        const QString phone = initUpload();
        QCOMPARE(put(phone, "0", "the phone's").status, 200);
        QCOMPARE(complete(phone).status, 200);

        // What one address's unfinished uploads announce together must fit the free space
        // beside the reserve: the first that would not is refused before anything is written.
        std::optional<Response> large;
        // Repeats until the first refusal, as the number that fits depends on the disk. The
        // address is new, so the limit on sessions filled up above does not end the loop.
        for (int i = 0; i < 64 && (!large || large->status == 200); ++i)
            large = initFrom(QStringLiteral("127.0.0.3"), announce(QStringLiteral("large%1.mp4").arg(i),
                                                                   double(HttpServerService::maxUnfinishedBytes)));
        QCOMPARE(large->status, 500);
        QVERIFY2(large->body.startsWith("Init failed: not enough free space"), large->body.constData());

        // Ten minutes later, the other address's sessions that received nothing give their place.
        const QString started = others.takeFirst();
        QCOMPARE(put(started, "0", "x").status, 200);
        sqlite3 *db = nullptr;
        QCOMPARE(sqlite3_open(QFile::encodeName(service().sessionStore().path()).constData(), &db), SQLITE_OK);
        // 660000 ms are eleven minutes, one more than the ten after which an empty session may be
        // pushed out.
        QCOMPARE(sqlite3_exec(db, "UPDATE upload_sessions SET created_at = created_at - 660000", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
        QCOMPARE(initFrom(other, announce("next.jpg", 1)).status, 200);
        const QStringList now = sessionsOf(other);
        // One went and one came, so the address stays at its limit.
        QCOMPARE(now.size(), app::UploadAdmission::maxOpenSessionsPerAddress);
        QVERIFY(now.contains(started));
        const QString pushedOut = others.first(); // the oldest empty one
        QVERIFY(!now.contains(pushedOut));
        // The temporary file goes together with the row, or the place would be free in the count
        // but not on the disk.
        QVERIFY(!QFile::exists(temporaryPath(pushedOut)));
        QVERIFY(QFile::exists(temporaryPath(started)));
    }

    void hostileNamesAreRefusedAtInit_data() {
        QTest::addColumn<QString>("owner"); // the survey folder below a media root one level above the database
        QTest::addColumn<QString>("fileName");
        // The form of the name that a copy in progress has. A stored photo of such a name could be
        // taken for a leftover and cleared away.
        const QString part = ".kelvaro-upload-" + QUuid::createUuid().toString(QUuid::WithoutBraces) + ".part";
        QTest::newRow("the session database") << "survys" << "upload_sessions.db";
        QTest::newRow("its write-ahead log") << "survys" << "upload_sessions.db-wal";
        QTest::newRow("its journal") << "survys" << "upload_sessions.db-journal";
        QTest::newRow("the database through a linked folder") << "linked" << "upload_sessions.db";
        QTest::newRow("a copy's part file") << "KA01" << part;
        // 252 letters and ".jpg" make 256 bytes, one too many. The limit counts bytes, not
        // characters: the next row has 116 letters of three bytes each in UTF-8 and four more, 352
        // in all.
        QTest::newRow("a name over 255 bytes") << "KA01" << QString(252, QLatin1Char('a')) + ".jpg";
        // 120 characters, 352 bytes.
        QTest::newRow("a Devanagari name over 255 bytes") << "KA01" << QStringLiteral("सर्वेक्षण").repeated(13).left(116) + ".jpg";
        QTest::newRow("a folder over 255 bytes") << QString(300, QLatin1Char('o')) << "IMG_1.jpg";
    }

    // Refused at init with a clear error, before anything is stored; the database's folder is
    // still an ordinary survey folder for every other name.
    void hostileNamesAreRefusedAtInit() {
        QFETCH(QString, owner);
        QFETCH(QString, fileName);
        const QString databaseFolder = app::StorageSettingsService::defaultMediaDirectory();
        const QString documents = QFileInfo(databaseFolder).path();
        // One level above the default media folder, so a survey folder can bear the name of the
        // folder with the database.
        preferences->values["custom_media_directory"] = documents;
        QFile::remove(documents + "/linked");
        // Another name for the same folder. The refusal has to come from where the path leads, as
        // its text does not show the database's folder.
        QVERIFY(QFile::link(databaseFolder, documents + "/linked"));
        const auto linkGone = qScopeGuard([&] { QFile::remove(documents + "/linked"); });

        const Response refused = post("/upload/init", {{"uid", "u1"}, {"fileName", fileName}, {"ownerName", owner},
                                                       {"totalChunks", 1}, {"totalBytes", 5}});
        QCOMPARE(refused.status, 500);
        QVERIFY2(refused.body.startsWith("Init failed: "), refused.body.constData());
        // Two reasons are possible: the name belongs to the program's files, or it is too long.
        // Another error would mean that the row failed for a different cause.
        QVERIFY2(refused.body.contains("own files") || refused.body.contains("bytes"), refused.body.constData());
        QVERIFY(service().sessionStore().openSessions(0).isEmpty());
        QVERIFY(QDir(HttpServerService::uploadDirectory()).entryList(QDir::Files).isEmpty());

        const QString id = initUpload({{"ownerName", "survys"}, {"fileName", "IMG_1.jpg"}});
        QCOMPARE(put(id, "0", "a photo").status, 200);
        QCOMPARE(complete(id).status, 200);
        // The folder itself is not barred. The same survey with an ordinary file name goes through
        // to the end.
        QCOMPARE(readFile(databaseFolder + "/IMG_1.jpg"), QByteArray("a photo"));
    }

    // A row is read back, never trusted: one whose file is not the temporary file its upload
    // derives (as a database planted from outside would hold) is left alone after a restart.
    // Its file is not opened, written, deleted or moved. A row of an earlier version, whose
    // file is in the temporary folder, keeps working.
    void foreignRowsAreLeftAlone() {
        const QString victim = QDir::homePath() + "/notes.txt";
        writeFile(victim, "the surveyor's own");
        // Writes rows straight into the store, past the checks of init. The size of 5 fits the
        // bodies sent below, so they are not refused for their length.
        const auto row = [this](const QString &id, const QString &fileName, const QString &filePath, qint64 age) {
            app::UploadSession session;
            session.uploadId = id;
            session.fileName = fileName;
            session.totalChunks = 1;
            session.totalBytes = 5;
            session.filePath = filePath;
            session.createdAt = QDateTime::currentMSecsSinceEpoch() - age;
            service().sessionStore().insert(session);
        };
        row("planted", "photo.jpg", victim, 0);
        // One minute past its lifetime, so the clean-up at the restart removes the row. The file
        // it names must not go with it.
        row("planted-expired", "photo.jpg", victim, app::UploadSessionStore::sessionLifetimeMs + 60'000);
        const QString legacyId = QUuid::createUuid().toString(QUuid::WithoutBraces);
        const QString legacy = QStandardPaths::writableLocation(QStandardPaths::TempLocation) + "/brevanta_upload_" + legacyId;
        // An empty file, as init would have left it; the piece is written into it below.
        writeFile(legacy, "");
        row(legacyId, "legacy.jpg", legacy, 0);

        LogCapture log;
        restart();
        QVERIFY(!service().sessionStore().find("planted-expired"));
        // To the phone such a row is no session at all: 404, as for an identifier that was never
        // given out.
        QCOMPARE(put("planted", "0", "12345").status, 404);
        QCOMPARE(complete("planted").status, 404);
        // The request matches the planted row by its file name. The row may go, while the file it
        // points to stays as it was.
        QCOMPARE(post("/media/delete", {{"uid", "u1"}, {"fileName", "photo.jpg"}}).status, 200);
        QVERIFY(!service().sessionStore().find("planted"));
        QCOMPARE(readFile(victim), QByteArray("the surveyor's own"));
        QVERIFY(!QFile::exists(mediaRoot + "/photo.jpg"));
        QVERIFY(!log.lines().filter("not its own temporary file").isEmpty());

        QCOMPARE(put(legacyId, "0", "older").status, 200);
        QCOMPARE(complete(legacyId).status, 200);
        QCOMPARE(readFile(mediaRoot + "/legacy.jpg"), QByteArray("older"));
    }

    void cleanUpRunsAtStartAndWhileRunning() {
        auto &store = service().sessionStore();
        // An abandoned upload in three places: a row one minute past its lifetime, its temporary
        // file and an active transfer of 9 bytes, the length of "abandoned".
        const auto expiredSession = [&](const QString &id) {
            app::UploadSession old;
            old.uploadId = id;
            old.fileName = "old.jpg";
            old.filePath = temporaryPath(id);
            old.createdAt = QDateTime::currentMSecsSinceEpoch() - app::UploadSessionStore::sessionLifetimeMs - 60'000;
            writeFile(old.filePath, "abandoned");
            store.insert(old);
            app::TransferManager::instance().startTransfer("old.jpg", id, "direct", std::nullopt, 9);
        };
        // While running: an expired session, a temporary file without a session, and the
        // leftover of a copy that a crash interrupted (its session stays: it is not expired).
        expiredSession("expired-while-running");
        const QString orphan = temporaryPath(QUuid::createUuid().toString(QUuid::WithoutBraces));
        writeFile(orphan, "nobody's");
        const QString open = initUpload();
        // The recorded destination is what leads the clean-up to the part file beside it, as the
        // media folders are not part of the uploads folder.
        store.recordMove(open, mediaRoot + "/Unknown/photo.jpg");
        const QString leftover = app::UploadSessionStore::partPath(mediaRoot + "/Unknown/photo.jpg", open);
        writeFile(leftover, "half a copy");
        await(service().cleanUp());
        QVERIFY(!store.find("expired-while-running"));
        QVERIFY(!QFile::exists(temporaryPath("expired-while-running")));
        QVERIFY(!QFile::exists(orphan));
        QVERIFY(!QFile::exists(leftover));
        QVERIFY(store.find(open));
        QVERIFY(QFile::exists(temporaryPath(open)));
        // The transfer of the expired upload went with its session; the one left belongs to the
        // open upload.
        QCOMPARE(app::TransferManager::instance().currentActive().size(), 1);

        // At start.
        await(service().stop());
        // Added while the server is stopped, so the clean-up at the start is the first that can
        // meet it.
        expiredSession("expired-before-start");
        await(service().start(QStringLiteral("127.0.0.1"), 0));
        QVERIFY(!service().sessionStore().find("expired-before-start"));
        QVERIFY(!QFile::exists(temporaryPath("expired-before-start")));
    }

    void departedClientsFreeTheirSlots() {
        // Completes that wait (here for a stalled disk) from a phone that gave up and retried:
        // one address may have only so many waiting requests, and the departed ones must not count.
        QStringList ids;
        // The loop includes the limit and so makes one upload more than may wait. That last one is
        // for the retry.
        for (int i = 0; i <= HttpServerService::maxWaitingRequestsPerAddress; ++i) {
            ids << initUpload({{"fileName", QStringLiteral("p%1.jpg").arg(i)}});
            QCOMPARE(put(ids.last(), "0", "x").status, 200);
        }
        faultyDisk::holdFolders = true;
        {
            // The clients close their connections at the end of this block, while their requests
            // are still held.
            std::vector<std::unique_ptr<RawHttpClient>> leaving;
            for (int i = 0; i < HttpServerService::maxWaitingRequestsPerAddress; ++i) {
                leaving.push_back(std::make_unique<RawHttpClient>(port));
                leaving.back()->send(RawHttpClient::request("POST", "/upload/" + ids[i].toUtf8() + "/complete"));
            }
            QTRY_COMPARE(faultyDisk::held.load(), HttpServerService::maxWaitingRequestsPerAddress);
        }
        // Gives the engine time to notice the closed connections. No answer is written while the
        // disk stalls, so no failed write would tell it sooner.
        QTest::qWait(1500);
        RawHttpClient retry(port);
        retry.send(RawHttpClient::request("GET", "/ping"));
        const std::optional<Response> pong = retry.read();
        QVERIFY(pong);
        QCOMPARE(pong->status, 200);
        retry.send(RawHttpClient::request("POST", "/upload/" + ids.last().toUtf8() + "/complete"));
        // It waits like the others did (a slot was free for it), rather than being turned away.
        QTRY_COMPARE(faultyDisk::held.load(), HttpServerService::maxWaitingRequestsPerAddress + 1);
        faultyDisk::holdFolders = false;
        const std::optional<Response> completed = retry.read();
        QVERIFY(completed);
        QCOMPARE(completed->status, 200);
        // The completes whose clients left were still carried out.
        for (const QString &id : ids)
            QTRY_VERIFY(service().sessionStore().find(id)->completed);
    }

    void failedPieceFlushAcknowledgesNothing() {
        const QString id = initUpload();
        faultyDisk::fileError = EIO;
        const Response failed = put(id, "0", bytes(2 * 1024 * 1024, 'f'));
        QCOMPARE(failed.status, 500);
        QVERIFY2(failed.body.startsWith("Chunk error: cannot flush piece 0"), failed.body.constData());
        QCOMPARE(statusOf(id), QByteArray("{\"lastChunk\":-1}"));
        faultyDisk::fileError = 0;
        // These are other bytes than before and carry no checksum, yet the answer is 200 and not
        // 409: the failed piece was never acknowledged, so there is nothing to protect.
        QCOMPARE(put(id, "0", "again").status, 200);
        QCOMPARE(statusOf(id), QByteArray("{\"lastChunk\":0}"));
    }

    void stopWhilePiecesStream() {
        // Pieces stream in on the engine's thread when the server stops: each piece answered
        // 200 is on the disk and counted; one cut off mid-body is not, and can be sent again.
        const qint64 count = 4;
        const QString id = initUpload(QJsonObject{{"totalChunks", count}, {"totalBytes", count * piece}});
        QList<QByteArray> data;
        for (int i = 0; i < count; ++i)
            data << bytes(piece, char('a' + i));
        const auto target = [&](int index) { return "/upload/" + id.toUtf8() + "/" + QByteArray::number(index); };
        // Piece 0 is whole and answered before the stop, so at least one piece must be there
        // afterwards.
        RawHttpClient first(port);
        first.send(RawHttpClient::request("PUT", target(0), data[0]));
        QCOMPARE(first.read()->status, 200);
        QList<std::shared_ptr<RawHttpClient>> streaming;
        for (int i = 1; i < count; ++i) {
            // This request cannot be finished, so it is certain that the stop meets a piece in the
            // middle of its body.
            streaming << std::make_shared<RawHttpClient>(port);
            // The last one sends half of its body and then nothing.
            const QByteArray body = i == count - 1 ? data[i].left(piece / 2) : data[i];
            streaming.last()->send("PUT " + target(i) + " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                   QByteArray::number(piece) + "\r\n\r\n" + body);
        }
        // 4 pieces make the bound 2.5 pieces, or 13107200 bytes. Past it, something of the later
        // half of piece 2 or of piece 3 is on the disk, so the stop falls into the writing.
        QTRY_VERIFY(QFileInfo(temporaryPath(id)).size() > piece * (count - 1) - piece / 2);
        await(service().stop());
        QList<int> answered{0};
        for (int i = 1; i < count; ++i) {
            // Piece 0 had a client of its own, so piece i belongs to entry i - 1 of the list.
            const std::optional<Response> response = streaming[i - 1]->read(false, 3000);
            if (response && response->status == 200)
                answered << i;
            else
                QVERIFY(!response || response->status == 503);
        }
        QVERIFY(!answered.contains(int(count - 1)));

        // The same service object starts again, so the pairing stays and just the port has to be
        // read anew.
        await(service().start(QStringLiteral("127.0.0.1"), 0));
        port = service().boundPort();
        const qint64 last = json(call("GET", "/upload/" + id.toUtf8() + "/status")).value("lastChunk").toInteger();
        QVERIFY(last >= *std::max_element(answered.cbegin(), answered.cend()));
        const QByteArray file = readFile(temporaryPath(id));
        // An answer of 200 is a promise about the disk: the bytes must be found at their offset,
        // index times 5242880.
        for (const int index : answered)
            QVERIFY2(file.mid(index * piece, piece) == data[index], qPrintable(QString::number(index)));
        // A piece may have been stored although its answer was lost. It is sent with the same
        // bytes, which the server accepts a second time.
        for (int i = 1; i < count; ++i) {
            if (!answered.contains(i))
                QCOMPARE(put(id, QByteArray::number(i), data[i]).status, 200);
        }
        QCOMPARE(complete(id).status, 200);
        QCOMPARE(readFile(mediaRoot + "/Unknown/photo.jpg"), data.join());
    }

    // A checksum decides whether new bytes may take the place of acknowledged ones. Without one,
    // the same bytes again are answered 200 and other bytes 409; a wrong one is 500 in both cases
    // and changes nothing that was acknowledged.
    void pieceChecksums_data() {
        QTest::addColumn<QByteArray>("earlier");  // piece 0 as acknowledged before, if at all
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QByteArray>("checksum");  // "none", "right" or "wrong"
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("stored");
        const QByteArray first = bytes(1000, 'a');
        const QByteArray again = bytes(1000, 'b');
        QTest::newRow("no checksum: stored, nothing hashed") << QByteArray() << first << QByteArray("none") << 200 << first;
        QTest::newRow("right checksum") << QByteArray() << first << QByteArray("right") << 200 << first;
        QTest::newRow("wrong checksum") << QByteArray() << first << QByteArray("wrong") << 500 << QByteArray();
        QTest::newRow("right checksum over an acknowledged piece") << first << again << QByteArray("right") << 200 << again;
        QTest::newRow("wrong checksum over an acknowledged piece") << first << again << QByteArray("wrong") << 500 << first;
        // Acknowledged bytes are replaced only by ones vouched for; the same ones again are welcome.
        QTest::newRow("no checksum over an acknowledged piece") << first << again << QByteArray("none") << 409 << first;
        QTest::newRow("no checksum, the acknowledged bytes again") << first << first << QByteArray("none") << 200 << first;
    }
    void pieceChecksums() {
        QFETCH(QByteArray, earlier);
        QFETCH(QByteArray, data);
        QFETCH(QByteArray, checksum);
        QFETCH(int, status);
        QFETCH(QByteArray, stored);
        const QString id = initUpload();
        if (!earlier.isEmpty())
            QCOMPARE(put(id, "0", earlier).status, 200);
        // The counter runs on through all tests, so the difference to this value is compared.
        const qint64 hashedBefore = app::disk::hashedBytes();
        QByteArray header;
        // The digest of the data with one more character is well formed but wrong, so the mismatch
        // is found by hashing and not by reading the header.
        if (checksum != "none")
            header = "X-Content-SHA256: " + sha256Hex(checksum == "right" ? data : data + "!") + "\r\n";
        const Response sent = call("PUT", "/upload/" + id.toUtf8() + "/0", data, header);
        QCOMPARE(sent.status, status);
        if (status != 200)
            QVERIFY2(sent.body.startsWith(status == 409 ? "Chunk error: piece 0 was received before with other bytes"
                                                        : "Chunk error: checksum mismatch"),
                     sent.body.constData());
        // A new piece without a checksum costs no hashing; one with it, or one to compare with
        // the acknowledged bytes, is hashed once.
        QCOMPARE(app::disk::hashedBytes() - hashedBefore, checksum == "none" && earlier.isEmpty() ? 0 : data.size());
        // -1 remains only where the first piece ever sent was refused. With an acknowledged piece
        // before it, a refusal leaves 0.
        QCOMPARE(statusOf(id), QByteArray(earlier.isEmpty() && status != 200 ? "{\"lastChunk\":-1}" : "{\"lastChunk\":0}"));
        // A refused piece leaves acknowledged bytes as they were.
        if (!stored.isEmpty())
            QCOMPARE(readFile(temporaryPath(id)), stored);
    }

    // Piece 0 on two connections: the first still arrives when the second comes. The second
    // waits for it, then meets what it left: bytes acknowledged are never replaced by other
    // ones except with a checksum that vouches for them, and a refused piece leaves nothing.
    void twoRequestsForOnePiece_data() {
        QTest::addColumn<QByteArray>("firstChecksum"); // "none", "right" or "wrong"
        QTest::addColumn<QByteArray>("secondChecksum");
        QTest::addColumn<bool>("sameBytes");
        QTest::addColumn<int>("firstStatus");
        QTest::addColumn<int>("secondStatus");
        QTest::addColumn<QByteArray>("stored"); // "first" or "second"
        QTest::newRow("no checksums, other bytes") << QByteArray("none") << QByteArray("none") << false << 200 << 409 << QByteArray("first");
        QTest::newRow("no checksums, the same bytes") << QByteArray("none") << QByteArray("none") << true << 200 << 200 << QByteArray("first");
        QTest::newRow("first refused, second taken") << QByteArray("wrong") << QByteArray("none") << false << 500 << 200 << QByteArray("second");
        QTest::newRow("second refused") << QByteArray("right") << QByteArray("wrong") << false << 200 << 500 << QByteArray("first");
        QTest::newRow("second vouched for") << QByteArray("none") << QByteArray("right") << false << 200 << 200 << QByteArray("second");
    }
    void twoRequestsForOnePiece() {
        QFETCH(QByteArray, firstChecksum);
        QFETCH(QByteArray, secondChecksum);
        QFETCH(bool, sameBytes);
        QFETCH(int, firstStatus);
        QFETCH(int, secondStatus);
        QFETCH(QByteArray, stored);
        const QByteArray first = bytes(2 * 1024 * 1024, 'a');
        const QByteArray second = sameBytes ? first : bytes(2 * 1024 * 1024, 'b');
        const QString id = initUpload({{"totalChunks", 1}, {"totalBytes", double(first.size())}});
        // The headers are built apart from the body, so a request can announce its full length and
        // then send the body in two parts.
        const auto head = [&](const QByteArray &data, const QByteArray &checksum) {
            QByteArray text = "PUT /upload/" + id.toUtf8() + "/0 HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                              QByteArray::number(data.size()) + "\r\n";
            if (checksum != "none")
                text += "X-Content-SHA256: " + sha256Hex(checksum == "right" ? data : data + "!") + "\r\n";
            return text + "\r\n";
        };
        RawHttpClient slow(port);
        // Half of the body keeps the first request open for as long as the test wants.
        slow.send(head(first, firstChecksum) + first.left(first.size() / 2));
        // Without a checksum, bytes on the disk show that the first request has its piece. With
        // one the condition is true at once, so nothing is assumed about when such a piece is
        // written.
        QTRY_VERIFY(QFileInfo(temporaryPath(id)).size() > 0 || firstChecksum != "none");
        RawHttpClient fast(port);
        fast.send(head(second, secondChecksum) + second);
        QVERIFY2(!fast.read(false, 300), "the second request was answered while the first still arrived");
        // The rest lets the first request end, and the second, whose body is already sent, can
        // then be decided.
        slow.send(first.mid(first.size() / 2));
        const std::optional<Response> slowAnswer = slow.read();
        QVERIFY(slowAnswer);
        QCOMPARE(slowAnswer->status, firstStatus);
        const std::optional<Response> fastAnswer = fast.read();
        QVERIFY(fastAnswer);
        QCOMPARE(fastAnswer->status, secondStatus);
        if (secondStatus == 409)
            QVERIFY2(fastAnswer->body.startsWith("Chunk error: piece 0 was received before with other bytes"), fastAnswer->body.constData());
        const QByteArray expected = stored == "first" ? first : second;
        QVERIFY(readFile(temporaryPath(id)) == expected);
        QCOMPARE(statusOf(id), QByteArray("{\"lastChunk\":0}"));
        // The complete shows that the piece which stayed also counts as received, whichever
        // request brought it.
        QCOMPARE(complete(id).status, 200);
        QVERIFY(readFile(mediaRoot + "/Unknown/photo.jpg") == expected);
    }

    // The server keeps which pieces it has: status names the end of the run from piece 0, and
    // complete refuses a file with a hole, naming the first missing piece, also after a restart.
    void holesAreSeenAcrossAStop() {
        const qint64 count = 4;
        const QString id = initUpload({{"totalChunks", count}, {"totalBytes", double(count * piece)}});
        QList<QByteArray> data;
        for (int i = 0; i < count; ++i)
            data << bytes(piece, char('k' + i));
        // Piece 1 is left out and the last one comes first. The file has its full length early on,
        // so its size cannot show the hole.
        for (const int index : {3, 0, 2})
            QCOMPARE(put(id, QByteArray::number(index), data[index]).status, 200);
        QCOMPARE(statusOf(id), QByteArray("{\"lastChunk\":0}"));
        restart();
        QCOMPARE(statusOf(id), QByteArray("{\"lastChunk\":0}"));
        Response refused = complete(id);
        QCOMPARE(refused.status, 500);
        QCOMPARE(refused.body, QByteArray("Complete failed: piece 1 of 4 has not been received; send it, then complete again"));
        QVERIFY(!QFile::exists(mediaRoot + "/Unknown/photo.jpg"));
        // A short piece that is not the last leaves a gap after it.
        QCOMPARE(put(id, "1", "short").status, 200);
        // All four pieces have been received, so the run reaches 3. That piece 1 holds 5 bytes
        // instead of 5242880 is found by complete, not by status.
        QCOMPARE(statusOf(id), QByteArray("{\"lastChunk\":3}"));
        refused = complete(id);
        QCOMPARE(refused.status, 500);
        QVERIFY2(refused.body.startsWith("Complete failed: piece 1 has 5 of its 5242880 bytes"), refused.body.constData());
        // Five bytes were acknowledged for this piece, so the full one needs a checksum to replace
        // them.
        QCOMPARE(call("PUT", "/upload/" + id.toUtf8() + "/1", data[1], "X-Content-SHA256: " + sha256Hex(data[1]) + "\r\n").status, 200);
        QCOMPARE(complete(id).status, 200);
        QVERIFY(readFile(mediaRoot + "/Unknown/photo.jpg") == data.join());
        // The transfer went on through the refusals and ended as done.
        QCOMPARE(app::TransferManager::instance().currentRecent().first()->errorMessage, std::nullopt);
    }

    // A survey folder that is a link is followed only while it stays inside the media root:
    // otherwise the upload is refused at init (and at complete, for a link made after init),
    // and a delete never reaches through it.
    void linkedSurveyFolders() {
        const QString outside = QDir::tempPath() + QStringLiteral("/outside-%1").arg(QDateTime::currentMSecsSinceEpoch());
        QVERIFY(QDir().mkpath(outside));
        QVERIFY(QDir().mkpath(mediaRoot + "/elsewhere"));
        // The names are those the server makes from vehicle number and owner, so each upload below
        // runs into its link.
        QVERIFY(QFile::link(outside, mediaRoot + "/KA01 - Evil"));
        QVERIFY(QFile::link(mediaRoot + "/elsewhere", mediaRoot + "/KA02 - Good"));
        const auto survey = [](const char *vehicle) {
            // The fourth character picks the owner: "KA01" goes with "Evil" and "KA02" with
            // "Good", which gives the two folder names linked above.
            return QJsonObject{{"uid", "u1"}, {"fileName", "authorized_keys"}, {"vehicleNumber", vehicle}, {"ownerName", vehicle[3] == '1' ? "Evil" : "Good"},
                               {"totalChunks", 1}, {"totalBytes", 4}};
        };
        const Response refused = post("/upload/init", survey("KA01"));
        QCOMPARE(refused.status, 500);
        QVERIFY2(refused.body.startsWith("Init failed: the survey folder \"KA01 - Evil\" leads outside the media folder"),
                 refused.body.constData());
        QVERIFY(service().sessionStore().openSessions(0).isEmpty());

        // Inside the media root, a link is only another way in.
        const QString good = initUpload(survey("KA02"));
        QCOMPARE(put(good, "0", "good").status, 200);
        QCOMPARE(complete(good).status, 200);
        QCOMPARE(readFile(mediaRoot + "/elsewhere/authorized_keys"), QByteArray("good"));

        // A link that appears between init and complete.
        const QString late = initUpload(QJsonObject{{"fileName", "late.jpg"}, {"ownerName", "Late"}, {"totalChunks", 1}, {"totalBytes", 4}});
        QCOMPARE(put(late, "0", "late").status, 200);
        // The link can be made because init did not create the folder. The check at init is
        // therefore not enough, and complete has to look again.
        QVERIFY(QFile::link(outside, mediaRoot + "/Late"));
        const Response lateRefused = complete(late);
        QCOMPARE(lateRefused.status, 500);
        QVERIFY2(lateRefused.body.contains("leads outside the media folder"), lateRefused.body.constData());
        // Refused before anything was written: not even a part file went through the link.
        QVERIFY(QDir(outside).isEmpty());

        // Now the request's folder and file name lead to an existing file, so its survival shows
        // that the link was not followed.
        writeFile(outside + "/photo.jpg", "not the media's");
        QCOMPARE(post("/media/delete", {{"uid", "u1"}, {"fileName", "photo.jpg"}, {"folderName", "KA01 - Evil"}}).body,
                 QByteArray("{\"success\":true,\"deleted\":false}"));
        QCOMPARE(readFile(outside + "/photo.jpg"), QByteArray("not the media's"));
    }

    // A survey folder by the name of one of the database's companions (the database lived in
    // the default media root in earlier versions) is refused; the server, restarted, serves.
    void foldersNamedLikeTheDatabasesFiles_data() {
        QTest::addColumn<QString>("owner");
        QTest::newRow("its journal") << "upload_sessions.db-journal";
        QTest::newRow("its log") << "upload_sessions.db-wal";
        QTest::newRow("its shared memory") << "upload_sessions.db-shm";
    }
    void foldersNamedLikeTheDatabasesFiles() {
        QFETCH(QString, owner);
        // Back to the default media folder, which these names are about.
        preferences->values.remove("custom_media_directory");
        const QString root = await(app::StorageSettingsService::instance().getMediaDirectory());
        const Response refused = post("/upload/init", {{"uid", "u1"}, {"fileName", "IMG_1.jpg"}, {"ownerName", owner},
                                                       {"totalChunks", 1}, {"totalBytes", 5}});
        QCOMPARE(refused.status, 500);
        QVERIFY2(refused.body.contains("one of the program's own files"), refused.body.constData());
        QVERIFY(!QFileInfo::exists(root + "/" + owner));
        // The database does not live there any more; the folder would not take the server down.
        QVERIFY(!service().sessionStore().path().startsWith(root));
        // Makes the folder by hand, as an earlier run could have left it, to see that a start with
        // it in place succeeds.
        QVERIFY(QDir().mkpath(root + "/" + owner));
        const auto folderGone = qScopeGuard([&] { QDir(root + "/" + owner).removeRecursively(); });
        restart();
        QVERIFY(service().isRunning());
        QCOMPARE(service().startError(), QString());
        const QString id = initUpload({{"fileName", "ok.jpg"}, {"totalChunks", 1}, {"totalBytes", 2}});
        QCOMPARE(put(id, "0", "ok").status, 200);
        QCOMPARE(complete(id).status, 200);
    }

    // The paired phone's address keeps its share: other addresses that fill their own
    // connections and unfinished uploads never crowd it out, and a one-byte last piece does
    // not make an upload count as received.
    void otherAddressesCannotCrowdOutThePhone() {
        // The phone proves itself with a whole upload.
        const QString first = initUpload({{"fileName", "first.jpg"}, {"totalChunks", 1}, {"totalBytes", 5}});
        QCOMPARE(put(first, "0", "first").status, 200);
        QCOMPARE(complete(first).status, 200);
        QCOMPARE(service().phoneAddress(), QStringLiteral("127.0.0.1"));

        // Connections: each other address holds its limit, however many it opens.
        QList<std::shared_ptr<RawHttpClient>> held;
        for (const QString &address : {QStringLiteral("127.0.0.2"), QStringLiteral("127.0.0.3")}) {
            // Four connections more than allowed from each address. After a short wait, the ones
            // still open must be exactly the two limits together.
            for (unsigned i = 0; i < HttpServerService::maxConnectionsPerAddress + 4; ++i)
                held << std::make_shared<RawHttpClient>(port, address);
        }
        QTest::qWait(300);
        int open = 0;
        for (const auto &client : held)
            open += !client->waitClosed(1);
        QCOMPARE(open, 2 * int(HttpServerService::maxConnectionsPerAddress));
        QCOMPARE(call("GET", "/ping").status, 200);

        // Unfinished uploads: another address fills its own share and not more.
        const auto announce = [](const QString &name, double totalBytes) {
            return QJsonObject{{"uid", "u1"}, {"fileName", name}, {"totalChunks", 1}, {"totalBytes", totalBytes}};
        };
        int admitted = 0;
        // Eight announcements more than the limit, sent from an address that has no uploads yet,
        // so the count starts at zero.
        for (int i = 0; i < app::UploadAdmission::maxOpenSessionsPerAddress + 8; ++i)
            admitted += initFrom(QStringLiteral("127.0.0.4"), announce(QStringLiteral("x%1.jpg").arg(i), 1)).status == 200;
        QCOMPARE(admitted, app::UploadAdmission::maxOpenSessionsPerAddress);
        const QString phone = initUpload({{"fileName", "phone.jpg"}, {"totalChunks", 1}, {"totalBytes", 5}});
        QCOMPARE(put(phone, "0", "phone").status, 200);

        // What unfinished uploads still need of the disk counts from the pieces on it.
        const qint64 free = QStorageInfo(HttpServerService::uploadDirectory()).bytesAvailable();
        // Where the cap does not apply, two uploads of this size need the free space and two
        // pieces more. One can fit, both together cannot.
        const double large = double(std::min<qint64>(free / 2 + piece, HttpServerService::maxUnfinishedBytes));
        const Response big = initFrom(QStringLiteral("127.0.0.5"), {{"uid", "u1"}, {"fileName", "big.mp4"},
                                                                    {"totalChunks", std::ceil(large / piece)}, {"totalBytes", large}});
        QCOMPARE(big.status, 200);
        const QString bigId = json(big).value("uploadId").toString();
        RawHttpClient last(port, QStringLiteral("127.0.0.5"));
        // One byte as the last piece stretches the file to nearly its full length. Almost nothing
        // of it takes up disk space, so the upload must still be counted with what it lacks.
        last.send(RawHttpClient::request("PUT", "/upload/" + bigId.toUtf8() + "/" + QByteArray::number(qint64(std::ceil(large / piece)) - 1), "x"));
        QCOMPARE(last.read()->status, 200);
        const Response second = initFrom(QStringLiteral("127.0.0.5"), {{"uid", "u1"}, {"fileName", "big2.mp4"},
                                                                       {"totalChunks", std::ceil(large / piece)}, {"totalBytes", large}});
        QCOMPARE(second.status, 500);
        QVERIFY2(second.body.startsWith("Init failed: not enough free space"), second.body.constData());
    }

    void fileChecksum_data() {
        QTest::addColumn<bool>("fileRight");
        QTest::newRow("right") << true;
        QTest::newRow("wrong") << false;
    }
    void fileChecksum() {
        QFETCH(bool, fileRight);
        const QString id = initUpload();
        const QByteArray data = bytes(1000, 'h');
        QCOMPARE(put(id, "0", data).status, 200);
        // The digest is sent in capitals, so the comparison must not depend on the case of the
        // hexadecimal digits.
        const Response done = complete(id, "X-File-SHA256: " + sha256Hex(fileRight ? data : "other").toUpper() + "\r\n");
        if (!fileRight) {
            QCOMPARE(done.status, 500);
            QVERIFY2(done.body.startsWith("Complete failed: checksum mismatch"), done.body.constData());
            // The checksum is checked before the move. A wrong one leaves the media folder, the
            // session and the document store as they were.
            QVERIFY(!QFile::exists(mediaRoot + "/Unknown/photo.jpg"));
            QVERIFY(!service().sessionStore().find(id)->completed);
            QVERIFY(documents->writes.isEmpty());
            return;
        }
        QCOMPARE(done.status, 200);
        QCOMPARE(readFile(mediaRoot + "/Unknown/photo.jpg"), data);
    }
};

KELVARO_TEST_MAIN(TestHttpServerService)
#include "tst_http_server_service.moc"
