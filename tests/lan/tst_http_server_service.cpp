// The LAN server as the phone sees it: real engine on loopback, real SQLite, real files.
#include "test_main.h"
#include "await.h"
#include "fakes.h"
#include "log_capture.h"
#include "raw_http_client.h"

#include "services/http_server_service.h"
#include "services/storage_settings_service.h"
#include "services/transfer_manager.h"

#include "http/mhd_http_server.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTcpSocket>

using namespace kelvaro;
using namespace kelvaro::test;
using kelvaro::app::HttpServerService;
using kelvaro::platform::Platform;
using Response = RawHttpClient::Response;

namespace {

constexpr qint64 piece = HttpServerService::chunkSize;

QByteArray bytes(qint64 size, char seed) {
    QByteArray data(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i)
        data[i] = char(seed + i * 7 % 251);
    return data;
}

QByteArray readFile(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

void writeFile(const QString &path, const QByteArray &content) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        qFatal("cannot write %s", qPrintable(path));
}

QJsonObject json(const Response &response) { return QJsonDocument::fromJson(response.body).object(); }

} // namespace

class TestHttpServerService : public QObject {
    Q_OBJECT

    std::shared_ptr<FakePreferences> preferences;
    std::shared_ptr<FakeAccountService> account;
    std::shared_ptr<FakeDocumentStore> documents;
    quint16 port = 0;
    QString mediaRoot;

    HttpServerService &service() { return HttpServerService::instance(); }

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
        QJsonObject body{{"uid", "u1"}, {"fileName", "photo.jpg"}, {"totalChunks", 2}, {"totalBytes", piece + 100}};
        for (auto it = extra.begin(); it != extra.end(); ++it)
            body.insert(it.key(), it.value());
        const Response response = post("/upload/init", body);
        if (response.status != 200)
            qFatal("init failed: %d %s", response.status, response.body.constData());
        return json(response).value("uploadId").toString();
    }

    Response put(const QString &uploadId, const QByteArray &chunk, const QByteArray &data) {
        return call("PUT", "/upload/" + uploadId.toUtf8() + "/" + chunk, data);
    }

private slots:
    void init() {
        Platform::reset();
        HttpServerService::reset();
        app::TransferManager::reset();
        app::StorageSettingsService::reset();
        preferences = std::make_shared<FakePreferences>();
        account = std::make_shared<FakeAccountService>();
        documents = std::make_shared<FakeDocumentStore>();
        Platform::registerService<platform::Preferences>(preferences);
        Platform::registerService<platform::AccountService>(account);
        Platform::registerService<platform::DocumentStore>(documents);
        Platform::registerService<platform::HttpEngine>(std::make_shared<platform::MhdHttpEngine>());
        mediaRoot = QDir::tempPath() + QStringLiteral("/media-%1").arg(QDateTime::currentMSecsSinceEpoch());
        preferences->values["custom_media_directory"] = mediaRoot;
        await(service().start(QStringLiteral("127.0.0.1"), 0));
        port = service().boundPort();
        QVERIFY(port != 0);
        service().setPairedUid("u1");
    }

    void cleanup() { await(service().stop()); }

    void answerConventions() {
        service().setPairedUid("");
        const Response ping = call("GET", "/ping");
        QCOMPARE(ping.status, 200);
        QCOMPARE(ping.body, QByteArray("{\"status\":\"online\",\"uid\":\"\"}"));
        QCOMPARE(ping.header("content-type"), QByteArray("application/json; charset=utf-8"));
        QCOMPARE(ping.header("content-length"), QByteArray::number(ping.body.size()));

        const Response head = call("HEAD", "/ping");
        QCOMPARE(head.status, 200);
        QCOMPARE(head.header("content-type"), ping.header("content-type"));
        QCOMPARE(head.header("content-length"), QByteArray("0"));
        QVERIFY(head.body.isEmpty());

        for (const auto &[method, target] : {std::pair<QByteArray, QByteArray>{"GET", "/nowhere"}, {"POST", "/ping"}}) {
            const Response missing = call(method, target);
            QCOMPARE(missing.status, 404);
            QCOMPARE(missing.body, QByteArray("Route not found"));
            QCOMPARE(missing.header("content-type"), QByteArray("application/octet-stream; charset=utf-8"));
        }

        // The stored pairing is picked up by a ping, and a signed-in account stands in for none.
        preferences->values["paired_uid"] = "from-prefs";
        QCOMPARE(call("GET", "/ping").body, QByteArray("{\"status\":\"online\",\"uid\":\"from-prefs\"}"));
    }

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
        preferences->values["paired_uid"] = "old";
        QSignalSpy events(&service(), &HttpServerService::onAuthSuccess);
        const Response response = call("POST", "/auth/token", body);
        QVERIFY2(response.status == status, response.body.constData());
        QCOMPARE(response.body, answer);
        QCOMPARE(response.header("content-type"), QByteArray("application/json; charset=utf-8"));
        if (status == 200) {
            const QString uid = json(response).value("uid").toString();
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

    void tokenBodyNotJson() {
        const Response response = call("POST", "/auth/token", "token=abc");
        QCOMPARE(response.status, 500);
        QVERIFY(json(response).value("error").toString().size() > 0);
    }

    void accountCheck_data() {
        QTest::addColumn<QString>("paired");
        QTest::addColumn<QString>("signedIn");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("headers");
        QTest::addColumn<int>("status");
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
        for (const QByteArray target : {"/upload/init", "/media/delete"}) {
            const Response response = call("POST", target, body, headers);
            QCOMPARE(response.status, status);
            if (status == 403)
                QCOMPARE(response.body, QByteArray("{\"error\":\"Unauthorized: paired UID mismatch\"}"));
        }
    }

    void initRefusesBadInput_data() {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("status");
        const QByteArray ok = "\"uid\":\"u1\",\"totalChunks\":1,\"totalBytes\":1";
        QTest::newRow("not json") << QByteArray("{\"uid\":") << 500;
        QTest::newRow("no file name") << "{" + ok + "}" << 500;
        QTest::newRow("slash") << "{" + ok + ",\"fileName\":\"a/b.jpg\"}" << 500;
        QTest::newRow("backslash") << "{" + ok + ",\"fileName\":\"a\\\\b.jpg\"}" << 500;
        QTest::newRow("dot dot") << "{" + ok + ",\"fileName\":\"..\"}" << 500;
        QTest::newRow("survey id as folder") << "{" + ok + ",\"fileName\":\"a.jpg\",\"surveyId\":\"../x\"}" << 500;
        QTest::newRow("media id with slash") << "{" + ok + ",\"fileName\":\"a.jpg\",\"mediaId\":\"x/y\"}" << 500;
        QTest::newRow("count as text") << QByteArray("{\"uid\":\"u1\",\"fileName\":\"a.jpg\",\"totalChunks\":\"1\",\"totalBytes\":1}") << 500;
        QTest::newRow("fractional size") << QByteArray("{\"uid\":\"u1\",\"fileName\":\"a.jpg\",\"totalChunks\":1,\"totalBytes\":1.5}") << 500;
        QTest::newRow("owner as number") << "{" + ok + ",\"fileName\":\"a.jpg\",\"ownerName\":5}" << 500;
        QTest::newRow("body over 64 KiB") << "{" + ok + ",\"fileName\":\"a.jpg\",\"gpsLocation\":\"" + QByteArray(70000, 'x') + "\"}" << 413;
    }
    void initRefusesBadInput() {
        QFETCH(QByteArray, body);
        QFETCH(int, status);
        const Response response = call("POST", "/upload/init", body);
        QCOMPARE(response.status, status);
        if (status == 500)
            QVERIFY2(response.body.startsWith("Init failed: "), response.body.constData());
        // Nothing was put anywhere.
        QVERIFY(QDir(mediaRoot).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());
    }

    void uploadOutOfOrderResumeAndComplete() {
        const QByteArray content = bytes(piece + 100, 'a');
        const QString id = initUpload({{"vehicleNumber", " mh12 ab "}, {"ownerName", " Ravi "}, {"mediaId", "m1"},
                                 {"surveyId", "s1"}});
        QSignalSpy active(&app::TransferManager::instance(), &app::TransferManager::activeStream);
        QCOMPARE(call("GET", "/upload/" + id.toUtf8() + "/status").body, QByteArray("{\"lastChunk\":-1}"));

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
        QCOMPARE(items.first()->transferredBytes, 2 * piece + 100);
        QVERIFY(!active.isEmpty());

        const Response complete = call("POST", "/upload/" + id.toUtf8() + "/complete");
        QCOMPARE(complete.status, 200);
        QCOMPARE(complete.body, QByteArray("{\"success\":true}"));
        const QString finalPath = mediaRoot + "/MH12 AB - Ravi/photo.jpg";
        QCOMPARE(readFile(finalPath), content);
        QVERIFY(!QFile::exists(HttpServerService::uploadDirectory() + "/brevanta_upload_" + id));
        QCOMPARE(documents->writes.size(), 1);
        QCOMPARE(documents->writes.first().path, QStringLiteral("user_uploads/u1/files/m1"));
        QVERIFY(documents->writes.first().merge);
        const QVariantMap fields = documents->writes.first().fields;
        QCOMPARE(fields.value("fileName").toString(), QStringLiteral("photo.jpg"));
        QCOMPARE(fields.value("status").toString(), QStringLiteral("downloaded"));
        QCOMPARE(fields.value("source").toString(), QStringLiteral("lan"));
        QVERIFY(fields.value("downloadedAt").canConvert<platform::ServerTimestamp>());
        QCOMPARE(app::TransferManager::instance().currentRecent().first()->localPath, std::optional<QString>(finalPath));

        // The phone lost the answer and asks again: the file stays as it is.
        const Response again = call("POST", "/upload/" + id.toUtf8() + "/complete");
        QCOMPARE(again.status, 200);
        QCOMPARE(readFile(finalPath), content);
        // A late piece after completion does not recreate the temporary file.
        QCOMPARE(put(id, "0", "late").status, 500);
        QVERIFY(!QFile::exists(HttpServerService::uploadDirectory() + "/brevanta_upload_" + id));
    }

    void chunkErrors_data() {
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("bodyStart");
        QTest::newRow("unknown session") << QByteArray("/upload/nope/0") << QByteArray() << 404 << QByteArray("Session not found");
        QTest::newRow("letters") << QByteArray("/upload/ID/abc") << QByteArray() << 500 << QByteArray("Chunk error: ");
        QTest::newRow("status word") << QByteArray("/upload/ID/status") << QByteArray() << 500 << QByteArray("Chunk error: ");
        QTest::newRow("negative") << QByteArray("/upload/ID/-1") << QByteArray() << 500 << QByteArray("Chunk error: ");
        QTest::newRow("offset overflow") << QByteArray("/upload/ID/1759218604441") << QByteArray() << 500 << QByteArray("Chunk error: ");
        QTest::newRow("too long") << QByteArray("/upload/ID/0") << QByteArray("Content-Length: 5242881\r\n") << 413 << QByteArray("Chunk error: ");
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
        if (status != 404) {
            QCOMPARE(app::TransferManager::instance().currentActive().size(), 0);
            QVERIFY(app::TransferManager::instance().currentRecent().first()->errorMessage.has_value());
        }
        // The session is still usable.
        QCOMPARE(put(id, "0", "ok").status, 200);
    }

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
        writeFile(finalPath, "older copy");
        const QString id = initUpload(fields);
        QCOMPARE(put(id, "0", "new bytes").status, 200);
        QCOMPARE(call("POST", "/upload/" + id.toUtf8() + "/complete").status, 200);
        QCOMPARE(readFile(finalPath), QByteArray("new bytes"));
        QCOMPARE(documents->writes.first().path.section('/', 0, 2), QStringLiteral("user_uploads/u1/files"));
        // The answer waits for the record to be queued durably, not for the network.
        QCOMPARE(documents->writes.first().wait, platform::WriteWait::Queued);
    }

    void failedCompleteKeepsEverything() {
        // A folder where the file should go: neither rename nor the copy can take its place.
        const QString id = initUpload();
        QVERIFY(QDir().mkpath(mediaRoot + "/Unknown/photo.jpg/inside"));
        QCOMPARE(put(id, "0", "precious").status, 200);
        const Response response = call("POST", "/upload/" + id.toUtf8() + "/complete");
        QCOMPARE(response.status, 500);
        QVERIFY2(response.body.startsWith("Complete failed: "), response.body.constData());
        QVERIFY(QFileInfo(mediaRoot + "/Unknown/photo.jpg/inside").isDir());
        QCOMPARE(readFile(HttpServerService::uploadDirectory() + "/brevanta_upload_" + id), QByteArray("precious"));
        QVERIFY(QDir(mediaRoot + "/Unknown").entryList({"*.part-*"}).isEmpty());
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
        QVERIFY(HttpServerService::uploadDirectory().startsWith(otherVolume.path()));
        writeFile(mediaRoot + "/Unknown/photo.jpg", "older copy");
        const QByteArray content = bytes(300000, 'z');
        QCOMPARE(put(id, "0", content).status, 200);
        const Response response = call("POST", "/upload/" + id.toUtf8() + "/complete");
        qputenv("XDG_CACHE_HOME", savedCache);
        QCOMPARE(response.status, 200);
        QCOMPARE(readFile(mediaRoot + "/Unknown/photo.jpg"), content);
        QCOMPARE(QDir(mediaRoot + "/Unknown").entryList(QDir::Files), QStringList{"photo.jpg"});
        QVERIFY(!QFile::exists(otherVolume.path() + "/Kelvaro/Kelvaro Computer/uploads/brevanta_upload_" + id));
    }

    // A record still queued is as good as written: the file is in place, the session done.
    void queuedCloudRecordAnswersSuccess() {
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
        documents->failing.insert("documents.setDocument");
        const QString id = initUpload({{"mediaId", "m7"}});
        QCOMPARE(put(id, "0", "kept").status, 200);
        const Response response = call("POST", "/upload/" + id.toUtf8() + "/complete");
        QCOMPARE(response.status, 500);
        QVERIFY(response.body.startsWith("Complete failed: "));
        QCOMPARE(readFile(mediaRoot + "/Unknown/photo.jpg"), QByteArray("kept"));
        // The retry writes the record it missed and leaves the file alone.
        documents->failing.clear();
        QCOMPARE(call("POST", "/upload/" + id.toUtf8() + "/complete").status, 200);
        QCOMPARE(documents->writes.size(), 1);
        QCOMPARE(readFile(mediaRoot + "/Unknown/photo.jpg"), QByteArray("kept"));
    }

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
        const QString outside = QDir::tempPath() + "/outside.jpg";
        writeFile(outside, "not ours");
        QDir().mkpath(mediaRoot);
        if (!stored.isEmpty())
            writeFile(mediaRoot + "/" + stored, "x");
        // An open session for the same media: its row and temporary file go too.
        const QString id = initUpload({{"mediaId", "m1"}, {"fileName", "a.jpg"}});
        body.insert("uid", "u1");
        const Response response = post("/media/delete", body);
        QCOMPARE(response.status, 200);
        QCOMPARE(response.body, deleted ? QByteArray("{\"success\":true,\"deleted\":true}")
                                        : QByteArray("{\"success\":true,\"deleted\":false}"));
        if (!stored.isEmpty())
            QVERIFY(!QFile::exists(mediaRoot + "/" + stored));
        QVERIFY(QFile::exists(outside));
        QCOMPARE(call("GET", "/upload/" + id.toUtf8() + "/status").status, 404);
        QVERIFY(!QFile::exists(HttpServerService::uploadDirectory() + "/brevanta_upload_" + id));
    }

    void deleteSearchDoesNotFollowLinks() {
        const QString elsewhere = QDir::tempPath() + "/elsewhere";
        writeFile(elsewhere + "/a.jpg", "not ours");
        QDir().mkpath(mediaRoot);
        QVERIFY(QFile::link(elsewhere, mediaRoot + "/linked"));
        const Response response = post("/media/delete", {{"uid", "u1"}, {"fileName", "a.jpg"}});
        QCOMPARE(response.body, QByteArray("{\"success\":true,\"deleted\":false}"));
        QVERIFY(QFile::exists(elsewhere + "/a.jpg"));
    }

    void deleteBadBody() {
        const Response response = call("POST", "/media/delete", "{\"uid\":\"u1\",\"fileName\":7}");
        QCOMPARE(response.status, 500);
        QVERIFY(response.body.startsWith("Delete media failed: "));
    }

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
        QTcpServer other;
        QVERIFY(other.listen(QHostAddress::LocalHost));
        QVERIFY_THROWS_EXCEPTION(kelvaro::Error, await(service().start(QStringLiteral("127.0.0.1"), other.serverPort())));
        QVERIFY(!service().isRunning());
    }

    void sessionWithoutFolderCompletesIntoRoot() {
        // Rows of older versions may have no folder name and no survey identifier.
        app::UploadSession old;
        old.uploadId = "old-session";
        old.fileName = "old.jpg";
        old.totalChunks = 1;
        old.totalBytes = 3;
        old.filePath = QDir::tempPath() + "/old-upload";
        old.createdAt = QDateTime::currentMSecsSinceEpoch();
        writeFile(old.filePath, "old");
        service().sessionStore().insert(old);
        QCOMPARE(call("POST", "/upload/old-session/complete").status, 200);
        QCOMPARE(readFile(mediaRoot + "/old.jpg"), QByteArray("old"));
    }
};

KELVARO_TEST_MAIN(TestHttpServerService)
#include "tst_http_server_service.moc"
