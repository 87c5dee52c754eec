// The cloud catch-up against the demo cloud (cloud/start): the real document store, account
// and functions emulators, and the object server behind the signed download addresses. Each
// test runs as a new account, so records of one never reach another.
#include "test_main.h"
#include "await.h"
#include "demo_cloud.h"
#include "fakes.h"
#include "log_capture.h"
#include "scripted_http_server.h"
#include "tcp_proxy.h"

#include "download/network_http_downloader.h"
#include "services/storage_settings_service.h"
#include "services/media_index.h"
#include "services/sync_service.h"
#include "services/upload_session_store.h"
#include "services/transfer_manager.h"

#include "kelvaro/platform/network_info.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QTimer>
#include <QUrlQuery>
#include <QUuid>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <vector>

using namespace kelvaro;
using namespace kelvaro::app;
using namespace kelvaro::platform;
using namespace kelvaro::test;

namespace {

// The functions a download calls before and after the transfer; the tests count both by these
// names, and ProxyFunctions replaces answers of this first one.
const QString generateUrl = QStringLiteral("generateR2DownloadUrl");
const QString confirmDownload = QStringLiteral("confirmDownload");

// Fills whole 32-bit words, so `size` must be a multiple of 4, as 300 * 1024 is; a remainder would
// stay uninitialized.
QByteArray randomBytes(qsizetype size) {
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(bytes.data()), size / 4);
    return bytes;
}

// Makes the missing parent folders and reports a short write as a failure. It returns a bool so
// that callers can put it in a QVERIFY of their own, where a failure ends the test itself.
bool writeFile(const QString &path, const QByteArray &bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// The marker keeps a missing file from passing for an empty one in a comparison.
QByteArray contents(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Every file below `root`, hidden ones too, as sorted relative paths.
QStringList filesBelow(const QString &root) {
    QStringList files;
    // Linked folders are not entered, since the iterator is not told to follow links. Sorting
    // afterwards frees the expected lists from the order in which the disk returns names.
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << QDir(root).relativeFilePath(it.next());
    files.sort();
    return files;
}

// Descriptors of this process open on files below `root`.
int openFilesBelow(const QString &root) {
    int count = 0;
    // The slash keeps a neighbour out of the count: a file in /a/Media2 does not lie below
    // /a/Media.
    const QString prefix = root + QLatin1Char('/');
    // On Linux each entry here is a link to the open file. The links show resolved paths, so
    // `root` has to be given without symbolic links in it.
    for (const QString &fd : QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
        char target[4096];
        // readlink() does not end its text with a null byte, so the returned length bounds it. It
        // gives -1 for a descriptor closed since the listing, such as the one the listing itself
        // used; those are passed over.
        const ssize_t length = ::readlink(QFile::encodeName(QStringLiteral("/proc/self/fd/") + fd).constData(), target, sizeof target);
        if (length > 0 && QFile::decodeName(QByteArray(target, length)).startsWith(prefix))
            ++count;
    }
    return count;
}

// Two equal numbers show that a finished file is the one that was begun earlier. 0 stands for a
// path that cannot be examined.
ino_t inodeOf(const QString &path) {
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_ino : 0;
}

// Turns a plain map into the store's typed fields; the type of each QVariant decides that of the
// field, which lets a test write a number where a text belongs.
FieldMap fieldsOf(const QVariantMap &values) {
    FieldMap fields;
    for (auto it = values.begin(); it != values.end(); ++it)
        fields.emplace(it.key(), FieldValue::fromVariant(it.value()));
    return fields;
}

// The real functions, counted by name; the n-th address handed out can be replaced.
class ProxyFunctions final : public CloudFunctions {
public:
    explicit ProxyFunctions(std::shared_ptr<CloudFunctions> real) : _real(std::move(real)) {}

    // Raised when a call comes in, so a call that fails counts too. init() clears it for each
    // test.
    QMap<QString, int> calls;
    // Entry i replaces the answer to address request i, counted from 0 since `calls` was last
    // cleared. An empty function, or an index past the end, leaves the real answer as it is.
    QList<std::function<QJsonValue(const QJsonValue &)>> rewrites;

    QCoro::Task<QJsonValue> call(QString name, QJsonValue data) override {
        // Taken before the co_await, because other downloads may ask while this one waits, and
        // each must keep the index of its own request.
        const int index = calls[name]++;
        // The real function runs even if its answer is then replaced, so a rewrite can start from
        // a genuine signed address and spoil one part of it.
        QJsonValue result = co_await _real->call(name, data);
        if (name == generateUrl && index < rewrites.size() && rewrites[index])
            result = rewrites[index](result);
        co_return result;
    }

private:
    std::shared_ptr<CloudFunctions> _real;
};

// Counts every call that reaches the store, and passes it on.
class CountingStore final : public DocumentStoreClient {
public:
    explicit CountingStore(std::shared_ptr<DocumentStoreClient> real) : _real(std::move(real)) {}
    // Reads, writes, deletions, queries and listeners count; setPersistence() and keepOutOfCache()
    // only configure the store and are left out.
    int calls = 0;

    void setPersistence(bool enabled, qint64 cacheSizeBytes) override { _real->setPersistence(enabled, cacheSizeBytes); }
    void keepOutOfCache(QString collectionId) override { _real->keepOutOfCache(std::move(collectionId)); }
    // Not a coroutine itself: it counts at once and hands on the task of the wrapped store, so a
    // call is counted even if nobody awaits it. The other counted methods do the same.
    QCoro::Task<WriteOutcome> writeDocument(QString path, FieldMap fields, WriteMode mode, WriteWait wait) override {
        ++calls;
        return _real->writeDocument(std::move(path), std::move(fields), mode, wait);
    }
    QCoro::Task<WriteOutcome> deleteDocument(QString path, WriteWait wait) override {
        ++calls;
        return _real->deleteDocument(std::move(path), wait);
    }
    QCoro::Task<DocumentSnapshot> readDocument(QString path) override {
        ++calls;
        return _real->readDocument(std::move(path));
    }
    QCoro::Task<QuerySnapshot> runQuery(Query query) override {
        ++calls;
        return _real->runQuery(std::move(query));
    }
    ListenerRegistration listenDocument(QString path, DocumentListener onSnapshot, ListenErrorHandler onError) override {
        ++calls;
        return _real->listenDocument(std::move(path), std::move(onSnapshot), std::move(onError));
    }
    ListenerRegistration listenQuery(Query query, QueryListener onSnapshot, ListenErrorHandler onError) override {
        ++calls;
        return _real->listenQuery(std::move(query), std::move(onSnapshot), std::move(onError));
    }

private:
    std::shared_ptr<DocumentStoreClient> _real;
};

// Gives the interfaces that the test lists, with a fixed host name and system version, so what the
// service publishes does not depend on the machine that runs the tests.
class ListedNetworkInfo final : public NetworkInfo {
public:
    QList<NetworkInterfaceAddresses> list;
    QList<NetworkInterfaceAddresses> interfaces() const override { return list; }
    QString hostName() const override { return QStringLiteral("survey-desk"); }
    QString osVersion() const override { return QStringLiteral("test"); }
};

} // namespace

// One demo cloud and one set of fakes last for the whole run, while init() gives each test and
// each data row a new account, an empty media root and a fresh service. Most tests share a
// pattern: put an object on the object server, put a record that names it, run catchUp(), then
// compare the folder, the record's status, the transfer tracker and the log.
class TestSyncService : public QObject {
    Q_OBJECT

    std::unique_ptr<DemoCloud> cloud;
    // Wraps the demo cloud's functions and is what the service finds registered.
    std::shared_ptr<ProxyFunctions> functions;
    std::shared_ptr<FakePreferences> preferences;
    std::shared_ptr<ListedNetworkInfo> network;
    // Takes the object server's place where a test needs an answer that is cut off or stalls.
    std::unique_ptr<ScriptedHttpServer> peer;
    // The account of the running test or row; filesPath() and key() build on it.
    QString uid;
    QString mediaRoot;

    // Looked up on each use, so that no reference is held across DesktopSyncService::reset().
    DesktopSyncService &service() { return DesktopSyncService::instance(); }
    // Ends with a slash so that a record's id can be appended. Whoever needs the collection itself
    // has to cut the slash off.
    QString filesPath() const { return QStringLiteral("user_uploads/%1/files/").arg(uid); }
    QString key(const QString &rest) const { return uid + QLatin1Char('/') + rest; }

    // Writes straight into the folder that the demo object server reads from, without an upload. A
    // failed QVERIFY returns from this helper and not from the test.
    void putObject(const QString &objectKey, const QByteArray &bytes) {
        QVERIFY(writeFile(demoObjectsFolder() + QLatin1Char('/') + objectKey, bytes));
    }
    // Goes through the demo cloud's own store, not the one registered with Platform, so a record
    // can still be written when a test gives the service another store. It waits for the write.
    void putRecord(const QString &id, const QVariantMap &values) {
        await(cloud->documents->document(filesPath() + id).set(fieldsOf(values)));
    }
    DocumentSnapshot document(const QString &path) { return await(cloud->documents->document(path).get()); }
    // A record that is gone reads as "<gone>", a value apart from the statuses used here, so
    // deletion can be compared like a status.
    std::optional<QString> recordStatus(const QString &id) {
        const DocumentSnapshot record = document(filesPath() + id);
        return record.exists() ? record.getString(QStringLiteral("status")) : std::optional<QString>(QStringLiteral("<gone>"));
    }

    // One catch-up and the downloads it started, to their end.
    void catchUp() {
        // The awaited task ends when the records are read and their downloads started. The
        // downloads go on by themselves, so the service's list of them is watched until it is
        // empty.
        await(service().catchUpPendingFiles(uid));
        QTRY_VERIFY_WITH_TIMEOUT(service().downloadsInProgress().isEmpty(), 60000);
    }

    // The first recent transfer with that file name, or null if the tracker has none; callers test
    // the pointer before they read from it.
    TransferItemPtr recent(const QString &fileName) {
        for (const TransferItemPtr &item : TransferManager::instance().currentRecent()) {
            if (item->fileName == fileName)
                return item;
        }
        return nullptr;
    }

    // Builds the function that replaces one address. For "hang-up" the peer's answer is queued
    // here and now, before the download asks for it, so each such call must be matched by one
    // request.
    std::function<QJsonValue(const QJsonValue &)> rewrite(const QString &kind) {
        if (kind == QLatin1String("bad-signature")) {
            return [](const QJsonValue &result) {
                QUrl url(result[QLatin1String("url")].toString());
                QUrlQuery query(url);
                QString signature = query.queryItemValue(QStringLiteral("signature"));
                // A leading 0 becomes 1 and anything else becomes 0, so the signature keeps its
                // length and form but is certain to differ.
                signature[0] = signature[0] == QLatin1Char('0') ? QLatin1Char('1') : QLatin1Char('0');
                // addQueryItem() would add a second signature beside the first, so the old one is
                // taken out before.
                query.removeQueryItem(QStringLiteral("signature"));
                query.addQueryItem(QStringLiteral("signature"), signature);
                url.setQuery(query);
                return QJsonValue(QJsonObject{{QStringLiteral("url"), url.toString()}});
            };
        }
        if (kind == QLatin1String("bad-request")) // an object key with an empty segment
            return [](const QJsonValue &) { return QJsonValue(QJsonObject{{QStringLiteral("url"), QStringLiteral("http://127.0.0.1:9290/o/bad//key")}}); };
        if (kind == QLatin1String("no-url"))
            return [](const QJsonValue &) { return QJsonValue(QJsonObject{{QStringLiteral("status"), QStringLiteral("ok")}}); };
        if (kind == QLatin1String("hang-up")) {
            auto answer = ScriptedHttpServer::ok(randomBytes(1 << 20));
            // Hangs up after 102400 of the 1048576 body bytes.
            answer.closeAfter = 100 << 10;
            peer->enqueue(answer);
            const QString url = peer->url(QStringLiteral("/o/cut")).toString();
            return [url](const QJsonValue &) { return QJsonValue(QJsonObject{{QStringLiteral("url"), url}}); };
        }
        // Ends the run on a misspelt kind. qFatal() does not return, so no value is needed after
        // it.
        qFatal("unknown rewrite");
    }

    // The program's store with its offline cache, reaching the emulator through `network`.
    std::shared_ptr<GrpcDocumentStore> useCachingStore(const TcpProxy &network, const QString &cacheDirectory) {
        GrpcDocumentStoreSettings settings;
        settings.emulatorHost = network.host();
        settings.cacheDirectory = cacheDirectory;
        settings.account = StoreAccount::of(cloud->account);
        auto store = std::make_shared<GrpcDocumentStore>(settings);
        store->setPersistence(true, -1);
        // From here on the service works through this store. Each caller sets up a guard that
        // registers the demo cloud's store again.
        Platform::registerService<DocumentStoreClient>(store);
        return store;
    }

private slots:
    // Sets up what the whole run shares. The registrations stay in force across tests, so a test
    // that replaces one has to put it back.
    void initTestCase() {
        cloud = std::make_unique<DemoCloud>();
        functions = std::make_shared<ProxyFunctions>(cloud->functions);
        Platform::registerService<CloudFunctions>(functions);
        // Stalled downloads end after a few seconds here, not a minute.
        Platform::registerService<HttpDownloader>(std::make_shared<NetworkHttpDownloader>(std::chrono::seconds(3)));
        preferences = std::make_shared<FakePreferences>();
        Platform::registerService<Preferences>(preferences);
        network = std::make_shared<ListedNetworkInfo>();
        Platform::registerService<NetworkInfo>(network);
        peer = std::make_unique<ScriptedHttpServer>();
        mediaRoot = QDir::homePath() + QStringLiteral("/Survey Media");
    }

    void init() {
        // "sync-" and 12 hexadecimal digits of a random UUID. The sign-in and the paired id below
        // must name the same account, as the store's rules refuse another one's records.
        uid = QStringLiteral("sync-") + QUuid::createUuid().toString(QUuid::Id128).left(12);
        await(cloud->account->signInWithCustomToken(QString::fromLatin1(demoCustomToken(uid))));
        // Assigning the whole map also undoes what the test before inserted or removed.
        preferences->values = {{QStringLiteral("paired_uid"), uid}, {QStringLiteral("custom_media_directory"), mediaRoot}};
        // With loopback alone there is no LAN address; the presence test adds an interface of its
        // own.
        network->list = {{QStringLiteral("lo"), {QStringLiteral("127.0.0.1")}}};
        functions->calls.clear();
        functions->rewrites.clear();
        QDir(mediaRoot).removeRecursively();
        QVERIFY(QDir().mkpath(mediaRoot));
        // Drops the tracker and the service of the test before, so its recent transfers and
        // running state do not reach this one.
        TransferManager::reset();
        DesktopSyncService::reset();
        // A fresh media index each time: the same survey names come back in tables.
        MediaIndex::reset();
        // Removed after the media index is reset. The -wal and -shm files belong to the database
        // beside them, and a log left alone would not match a new one, so the three go together.
        const QString database = UploadSessionStore::defaultPath();
        for (const QString &file : {database, database + QStringLiteral("-wal"), database + QStringLiteral("-shm")})
            QFile::remove(file);
    }

    void cleanup() {
        // The timer is stopped first, so no new downloads begin while the running ones are waited
        // for. One left over could write into the media root of the next test.
        service().stop();
        QTRY_VERIFY_WITH_TIMEOUT(service().downloadsInProgress().isEmpty(), 60000);
        QTest::qWait(50); // the offline write
        DesktopSyncService::reset();
    }

    void cleanupTestCase() {
        // From the user to the used: the service, then the registered services, then the cloud
        // whose store and functions those work with.
        DesktopSyncService::reset();
        Platform::reset();
        cloud.reset();
    }

    // An invalid QVariant leaves the field out of the record, while an empty string writes it
    // empty. The two differ: an empty folderName chooses the root, and only a missing one falls
    // back to surveyId.
    void folderOfADownload_data() {
        QTest::addColumn<QVariant>("folderName");
        QTest::addColumn<QVariant>("surveyId");
        QTest::addColumn<QString>("folder");
        QTest::newRow("its folderName") << QVariant(QStringLiteral("KA01AB1234 - Ravi Kumar")) << QVariant(QStringLiteral("s-1"))
                                        << "KA01AB1234 - Ravi Kumar";
        QTest::newRow("empty folderName: the root") << QVariant(QString()) << QVariant(QStringLiteral("s-1")) << "";
        QTest::newRow("no folderName: its surveyId") << QVariant() << QVariant(QStringLiteral("s-2")) << "s-2";
        QTest::newRow("neither: the root") << QVariant() << QVariant() << "";
    }

    // The file lands where the record says, byte for byte, through the tracker, and the
    // confirmation takes the record out of "uploaded".
    void folderOfADownload() {
        QFETCH(QVariant, folderName);
        QFETCH(QVariant, surveyId);
        QFETCH(QString, folder);
        const QByteArray bytes = randomBytes(300 * 1024);
        putObject(key(QStringLiteral("s/IMG_1.jpg")), bytes);
        QVariantMap record{{QStringLiteral("status"), QStringLiteral("uploaded")},
                           {QStringLiteral("s3Key"), key(QStringLiteral("s/IMG_1.jpg"))},
                           {QStringLiteral("fileName"), QStringLiteral("IMG_1.jpg")}};
        if (folderName.isValid())
            record.insert(QStringLiteral("folderName"), folderName);
        if (surveyId.isValid())
            record.insert(QStringLiteral("surveyId"), surveyId);
        putRecord(QStringLiteral("m-1"), record);

        catchUp();
        // With no folderName and surveyId s-2 this is s-2/IMG_1.jpg; for the root it is the bare
        // file name.
        const QString relative = folder.isEmpty() ? QStringLiteral("IMG_1.jpg") : folder + QStringLiteral("/IMG_1.jpg");
        // Comparing the whole tree also shows that no part file and no second copy was left
        // elsewhere.
        QCOMPARE(filesBelow(mediaRoot), QStringList{relative});
        QVERIFY(contents(mediaRoot + QLatin1Char('/') + relative) == bytes);
        const TransferItemPtr item = recent(QStringLiteral("IMG_1.jpg"));
        QVERIFY(item);
        QCOMPARE(item->source, QStringLiteral("cloud"));
        QCOMPARE(item->localPath, std::optional(mediaRoot + QLatin1Char('/') + relative));
        QCOMPARE(item->totalBytes, qint64(bytes.size()));
        QVERIFY(!item->errorMessage);
        // The tracker's survey follows the rule for the folder: folderName if the record has one,
        // even an empty one, else surveyId, else nothing.
        const std::optional<QString> survey = folderName.isValid() ? folderName.toString()
                                              : surveyId.isValid() ? std::optional(surveyId.toString())
                                                                   : std::nullopt;
        QCOMPARE(item->surveyId, survey);
        // One address and one confirmation: the file was neither fetched twice nor confirmed
        // twice.
        QCOMPARE(functions->calls.value(generateUrl), 1);
        QCOMPARE(functions->calls.value(confirmDownload), 1);
        QCOMPARE(recordStatus(QStringLiteral("m-1")), std::optional(QStringLiteral("downloaded")));
        // Filed for the survey the record names, and no longer waiting in the cloud.
        if (surveyId.isValid()) {
            // The index goes by surveyId even where the folder came from folderName: the first row
            // is filed under s-1, with the folder named by folderName as its main folder.
            const auto files = MediaIndex::instance().surveyFiles({surveyId.toString()}).value(surveyId.toString());
            QCOMPARE(files.files, 1);
            QCOMPARE(files.mainFolder, folder.isEmpty() ? mediaRoot : mediaRoot + QLatin1Char('/') + folder);
            QCOMPARE(service().pendingBySurvey().value(surveyId.toString()), 0);
        }
        // The record's id is noted as filed in each row, also where the record names no survey.
        QCOMPARE(MediaIndex::instance().filedMedia({QStringLiteral("m-1")}), QSet<QString>{QStringLiteral("m-1")});
    }

    // QTest builds the rows before init() picks the account, so a real key cannot be written here.
    // "<key>" tells the test to put one in; the row without s3Key must stay without.
    void unusableRecordsAreLeftAlone_data() {
        QTest::addColumn<QVariantMap>("fields");
        const QString fileName = QStringLiteral("fileName");
        const QString folderName = QStringLiteral("folderName");
        QTest::newRow("no s3Key") << QVariantMap{{fileName, "IMG_1.jpg"}};
        QTest::newRow("no fileName") << QVariantMap{{QStringLiteral("s3Key"), "<key>"}};
        QTest::newRow("fileName with a slash") << QVariantMap{{QStringLiteral("s3Key"), "<key>"}, {fileName, "../IMG_1.jpg"}};
        QTest::newRow("fileName ..") << QVariantMap{{QStringLiteral("s3Key"), "<key>"}, {fileName, ".."}};
        QTest::newRow("folderName with a slash")
            << QVariantMap{{QStringLiteral("s3Key"), "<key>"}, {fileName, "IMG_1.jpg"}, {folderName, "a/../../b"}};
        QTest::newRow("folderName .") << QVariantMap{{QStringLiteral("s3Key"), "<key>"}, {fileName, "IMG_1.jpg"}, {folderName, "."}};
        QTest::newRow("surveyId ..") << QVariantMap{{QStringLiteral("s3Key"), "<key>"}, {fileName, "IMG_1.jpg"}, {QStringLiteral("surveyId"), ".."}};
    }

    // Never downloaded, never removed: the record stays as the phone left it.
    void unusableRecordsAreLeftAlone() {
        QFETCH(QVariantMap, fields);
        // The object is there, so a download could succeed; what keeps the service from it is the
        // record's own fields.
        putObject(key(QStringLiteral("s/IMG_1.jpg")), randomBytes(1024));
        if (fields.contains(QStringLiteral("s3Key")))
            fields[QStringLiteral("s3Key")] = key(QStringLiteral("s/IMG_1.jpg"));
        fields.insert(QStringLiteral("status"), QStringLiteral("uploaded"));
        putRecord(QStringLiteral("m-1"), fields);
        catchUp();
        // No address was asked for, so the record was turned down before the cloud functions came
        // into play.
        QCOMPARE(functions->calls.value(generateUrl), 0);
        QCOMPARE(filesBelow(mediaRoot), QStringList());
        QCOMPARE(recordStatus(QStringLiteral("m-1")), std::optional(QStringLiteral("uploaded")));
    }

    // A record of other types fails alone, logged like a failed download; the next is fetched.
    void malformedRecordFailsAlone() {
        putObject(key(QStringLiteral("s/IMG_2.jpg")), randomBytes(1024));
        // The number in fileName is the fault. By id this record comes before b-2, so if its
        // failure ended the round, the good one would stay behind.
        putRecord(QStringLiteral("a-1"), {{QStringLiteral("status"), QStringLiteral("uploaded")},
                                          {QStringLiteral("s3Key"), key(QStringLiteral("s/IMG_1.jpg"))},
                                          {QStringLiteral("fileName"), 7}});
        putRecord(QStringLiteral("b-2"), {{QStringLiteral("status"), QStringLiteral("uploaded")},
                                          {QStringLiteral("s3Key"), key(QStringLiteral("s/IMG_2.jpg"))},
                                          {QStringLiteral("fileName"), QStringLiteral("IMG_2.jpg")}});
        LogCapture log;
        catchUp();
        QCOMPARE(filesBelow(mediaRoot), QStringList{QStringLiteral("IMG_2.jpg")});
        const QStringList errors = log.linesStartingWith(QStringLiteral("Download error: "));
        QCOMPARE(errors.size(), 1);
        // The log line has to name the field at fault, so that the record can be found and
        // corrected.
        QVERIFY2(errors.first().contains(QLatin1String("fileName")), qPrintable(errors.first()));
        QCOMPARE(recordStatus(QStringLiteral("a-1")), std::optional(QStringLiteral("uploaded")));
    }

    void overlappingCatchUpsStartOneDownload() {
        putObject(key(QStringLiteral("s/VID_1.mp4")), randomBytes(2 << 20));
        putRecord(QStringLiteral("m-1"), {{QStringLiteral("status"), QStringLiteral("uploaded")},
                                          {QStringLiteral("s3Key"), key(QStringLiteral("s/VID_1.mp4"))},
                                          {QStringLiteral("fileName"), QStringLiteral("VID_1.mp4")}});
        // A QCoro task starts running when it is made, so both catch-ups are under way before
        // either is awaited, and the second meets the record while the first has it in hand.
        QCoro::Task<> first = service().catchUpPendingFiles(uid);
        QCoro::Task<> second = service().catchUpPendingFiles(uid);
        await(std::move(first));
        await(std::move(second));
        QTRY_VERIFY_WITH_TIMEOUT(service().downloadsInProgress().isEmpty(), 60000);
        // A single address request and a single tracked transfer show that the record was taken
        // once.
        QCOMPARE(functions->calls.value(generateUrl), 1);
        QCOMPARE(TransferManager::instance().currentRecent().size(), 1);
    }

    // `rewrites` replaces the first and second address in turn. An addressCalls of 2 means that
    // the service asked for a renewed address after a refusal.
    void refusedAndFailedDownloads_data() {
        QTest::addColumn<QStringList>("rewrites");
        QTest::addColumn<bool>("objectExists");
        QTest::addColumn<int>("addressCalls");
        QTest::addColumn<QString>("error"); // empty: the download succeeds
        QTest::newRow("refused once, renewed") << QStringList{"bad-signature"} << true << 2 << "";
        // The renewed address is refused in another way, so the report shows which of the two
        // errors is kept: the 400 of the second and not the 403 of the first.
        QTest::newRow("refused twice: the second error") << QStringList{"bad-signature", "bad-request"} << true << 2
                                                         << "HTTP 400 Bad Request";
        // The renewal brings no address to try, so the error that led to it, the 403, is the one
        // reported.
        QTest::newRow("renewal without address: the first error") << QStringList{"bad-signature", "no-url"} << true << 2
                                                                  << "HTTP 403 Forbidden";
        QTest::newRow("no address") << QStringList{"no-url"} << true << 1
                                    << "Cloud function did not return a valid download URL";
        // A 404 is no sign of a stale signature, so a new address would not help and one request
        // is all that is made.
        QTest::newRow("missing object is not renewed") << QStringList() << false << 1 << "HTTP 404 Not Found";
        QTest::newRow("server hangs up mid-body") << QStringList{"hang-up"} << true << 1 << "GET http://127.0.0.1:";
    }

    // A failure keeps the earlier copy, leaves no partial file, is reported, and the next
    // catch-up fetches the file.
    void refusedAndFailedDownloads() {
        QFETCH(QStringList, rewrites);
        QFETCH(bool, objectExists);
        QFETCH(int, addressCalls);
        QFETCH(QString, error);
        const QString objectKey = key(QStringLiteral("s-1/IMG_7.jpg"));
        const QByteArray bytes = randomBytes(1 << 20);
        if (objectExists)
            putObject(objectKey, bytes);
        const QString folder = mediaRoot + QStringLiteral("/KA01 - Ravi");
        const QByteArray earlier("the copy from an earlier download");
        // Lies where the record will put the file. A failure must leave these bytes alone and a
        // success must replace them.
        QVERIFY(writeFile(folder + QStringLiteral("/IMG_7.jpg"), earlier));
        putRecord(QStringLiteral("m-7"), {{QStringLiteral("status"), QStringLiteral("uploaded")},
                                          {QStringLiteral("s3Key"), objectKey},
                                          {QStringLiteral("fileName"), QStringLiteral("IMG_7.jpg")},
                                          {QStringLiteral("folderName"), QStringLiteral("KA01 - Ravi")}});
        // In the order of the requests: the first entry spoils the first address, the second the
        // renewed one.
        for (const QString &kind : rewrites)
            functions->rewrites.append(rewrite(kind));

        LogCapture log;
        catchUp();
        QCOMPARE(functions->calls.value(generateUrl), addressCalls);
        // The one name on the disk is the target's, whichever way the row ends, so no part file is
        // left.
        QCOMPARE(filesBelow(mediaRoot), QStringList{QStringLiteral("KA01 - Ravi/IMG_7.jpg")});
        const TransferItemPtr item = recent(QStringLiteral("IMG_7.jpg"));
        if (error.isEmpty()) {
            QVERIFY(contents(folder + QStringLiteral("/IMG_7.jpg")) == bytes);
            QVERIFY(item && !item->errorMessage);
            QCOMPARE(recordStatus(QStringLiteral("m-7")), std::optional(QStringLiteral("downloaded")));
            return;
        }
        QCOMPARE(contents(folder + QStringLiteral("/IMG_7.jpg")), earlier);
        const QStringList lines = log.linesStartingWith(QStringLiteral("Download error: "));
        // One line for each failed download, also where two addresses were tried.
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines.first().startsWith(QStringLiteral("Download error: ") + error), qPrintable(lines.first()));
        // A failure before the transfer was registered leaves nothing in the tracker.
        if (error != QLatin1String(DesktopSyncService::invalidUrlError)) {
            QVERIFY(item && item->errorMessage);
            QVERIFY2(item->errorMessage->startsWith(error), qPrintable(*item->errorMessage));
        } else {
            QVERIFY(!item);
        }
        // The service must not confirm a file it does not have: the record would leave "uploaded"
        // and the next catch-up would pass it by.
        QCOMPARE(functions->calls.value(confirmDownload), 0);
        QCOMPARE(recordStatus(QStringLiteral("m-7")), std::optional(QStringLiteral("uploaded")));

        // Takes the cause of the failure away: real addresses from here on, and the object itself
        // where the row left it out. The second round comes straight after the first and must
        // still try again.
        functions->rewrites.clear();
        if (!objectExists)
            putObject(objectKey, bytes);
        catchUp();
        QCOMPARE(filesBelow(mediaRoot), QStringList{QStringLiteral("KA01 - Ravi/IMG_7.jpg")});
        QVERIFY(contents(folder + QStringLiteral("/IMG_7.jpg")) == bytes);
        QCOMPARE(recordStatus(QStringLiteral("m-7")), std::optional(QStringLiteral("downloaded")));
    }

    void hostileRecordsAreLeftForThePhone_data() {
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<QVariant>("folderName");
        const QString survey = QStringLiteral("KA01 - Ravi");
        // With no folder in the record the file would land in the media root, which in this test
        // is the folder that holds the database.
        QTest::newRow("the session database") << "upload_sessions.db" << QVariant();
        QTest::newRow("its write-ahead log") << "upload_sessions.db-wal" << QVariant();
        // 16 hexadecimal digits between the prefix and .part make it a name the download client
        // gives its own temporary files.
        QTest::newRow("a download's part file") << ".kelvaro-0123456789abcdef.part" << QVariant(survey);
        // One byte more than the 255 that Linux file systems commonly allow in a name.
        QTest::newRow("a name over 255 bytes") << QString(256, QLatin1Char('a')) << QVariant(survey);
        // 120 characters, 352 bytes.
        QTest::newRow("a Devanagari name over 255 bytes") << QStringLiteral("सर्वेक्षण").repeated(13).left(116) + QStringLiteral(".jpg")
                                                         << QVariant(survey);
        QTest::newRow("a folder over 255 bytes") << "IMG_1.jpg" << QVariant(QString(300, QLatin1Char('f')));
        // Folders by the names of the database's companions would stand in their way.
        QTest::newRow("a folder named like its journal") << "IMG_1.jpg" << QVariant(QStringLiteral("upload_sessions.db-journal"));
        QTest::newRow("a folder named like its log") << "IMG_1.jpg" << QVariant(QStringLiteral("upload_sessions.db-wal"));
        // The folder name is harmless as text; the test makes it a link to a folder outside the
        // media root, so the path has to be looked at on the disk.
        QTest::newRow("a linked folder that leads outside") << "authorized_keys" << QVariant(QStringLiteral("KA01 - Evil"));
    }

    // A record that names one of the program's own files, or a name the disk cannot store, is
    // skipped before a byte moves, said once, and stays for the phone. The media root is the
    // default one: the folder of the session database.
    void hostileRecordsAreLeftForThePhone() {
        QFETCH(QString, fileName);
        QFETCH(QVariant, folderName);
        preferences->values.remove(QStringLiteral("custom_media_directory"));
        const QString root = StorageSettingsService::defaultMediaDirectory();
        const QString database = root + QStringLiteral("/upload_sessions.db");
        // Known text in place of the database and its log, so that a single changed byte shows in
        // the comparison at the end.
        for (const QString &file : {database, database + QStringLiteral("-wal")})
            QVERIFY(writeFile(file, "the program's own"));
        const QString outside = QDir::homePath() + QStringLiteral("/outside");
        QDir(outside).removeRecursively();
        QVERIFY(QDir().mkpath(outside));
        // QFile::link() fails if the name is taken, so a link left by an interrupted run is
        // removed first. QFile::remove() takes the link and not the folder behind it.
        QFile::remove(root + QStringLiteral("/KA01 - Evil"));
        QVERIFY(QFile::link(outside, root + QStringLiteral("/KA01 - Evil")));
        // Runs also when a check returns early. The link lies in the default media root, which
        // init() does not clear.
        const auto linkGone = qScopeGuard([&] { QFile::remove(root + QStringLiteral("/KA01 - Evil")); });
        putObject(key(QStringLiteral("s/x")), randomBytes(4096));
        QVariantMap record{{QStringLiteral("status"), QStringLiteral("uploaded")},
                           {QStringLiteral("s3Key"), key(QStringLiteral("s/x"))},
                           {QStringLiteral("fileName"), fileName}};
        if (folderName.isValid())
            record.insert(QStringLiteral("folderName"), folderName);
        putRecord(QStringLiteral("h-1"), record);

        LogCapture log;
        catchUp();
        // The second round must skip the record again, but without a second line in the log.
        catchUp();
        QCOMPARE(functions->calls.value(generateUrl), 0);
        const QStringList skipped = log.linesStartingWith(QStringLiteral("DesktopSyncService: record h-1 skipped, left for the phone: "));
        QCOMPARE(skipped.size(), 1);
        for (const QString &file : {database, database + QStringLiteral("-wal")})
            QCOMPARE(contents(file), QByteArray("the program's own"));
        // The row with a folder of this name would have made it, and SQLite needs the name for its
        // rollback journal.
        QVERIFY(!QFileInfo(database + QStringLiteral("-journal")).exists());
        // Catches a file written through the link.
        QVERIFY(QDir(outside).isEmpty());
        QCOMPARE(recordStatus(QStringLiteral("h-1")), std::optional(QStringLiteral("uploaded")));
        QVERIFY(TransferManager::instance().currentRecent().isEmpty());
    }

    // Headers, half the body, then silence: the download ends after the idle limit, and the
    // next catch-up fetches the rest from the object server (a Range request), so the half
    // already on the disk becomes the file: the body is fetched once.
    void aStalledDownloadGoesOnFromWhereItStopped() {
        const QByteArray bytes = randomBytes(2 << 20);
        const QString objectKey = key(QStringLiteral("s/VID_2.mp4"));
        putObject(objectKey, bytes);
        // The object server names this version by its date; the stalling server gives the same.
        const QDateTime stamp(QDate(2030, 1, 2), QTime(3, 4, 5), Qt::UTC);
        // Set after putObject(), since writing the file gives it the current time.
        QFile object(demoObjectsFolder() + QLatin1Char('/') + objectKey);
        QVERIFY(object.open(QIODevice::ReadWrite) && object.setFileTime(stamp, QFileDevice::FileModificationTime));
        object.close();
        // HTTP dates are in English whatever the system's language, hence the C locale. This one
        // reads Wed, 02 Jan 2030 03:04:05 GMT.
        const QByteArray lastModified = QLocale::c().toString(stamp, QStringLiteral("ddd, dd MMM yyyy hh:mm:ss 'GMT'")).toLatin1();
        auto stalling = ScriptedHttpServer::ok(bytes, "\r\nLast-Modified: " + lastModified);
        // Half of the 2 MiB body goes out, then the peer waits for a release() that does not come.
        stalling.pauseAfter = 1 << 20;
        peer->enqueue(stalling);
        const QString url = peer->url(QStringLiteral("/o/stall")).toString();
        // Sends the first request to the stalling peer. There is no second entry, so the next
        // catch-up gets the real address and resumes at the object server: the validator, not the
        // address, has to match.
        functions->rewrites.append([url](const QJsonValue &) { return QJsonValue(QJsonObject{{QStringLiteral("url"), url}}); });
        putRecord(QStringLiteral("m-2"), {{QStringLiteral("status"), QStringLiteral("uploaded")},
                                          {QStringLiteral("s3Key"), objectKey},
                                          {QStringLiteral("fileName"), QStringLiteral("VID_2.mp4")},
                                          {QStringLiteral("folderName"), QStringLiteral("F")}});
        LogCapture log;
        catchUp();
        const QStringList errors = log.linesStartingWith(QStringLiteral("Download error: "));
        QCOMPARE(errors.size(), 1);
        // 3 s is the idle limit that initTestCase() gave the downloader.
        QVERIFY2(errors.first().contains(QLatin1String("no data for 3 s")), qPrintable(errors.first()));
        QCOMPARE(recordStatus(QStringLiteral("m-2")), std::optional(QStringLiteral("uploaded")));
        // One file in the whole tree, so the kept half is all there is and the target's name is
        // not yet taken.
        const QStringList kept = filesBelow(mediaRoot);
        QCOMPARE(kept.size(), 1);
        const QString partial = mediaRoot + QLatin1Char('/') + kept.first();
        QCOMPARE(QFileInfo(partial).size(), qint64(1 << 20));
        const ino_t keptFile = inodeOf(partial);

        catchUp();
        const QString target = mediaRoot + QStringLiteral("/F/VID_2.mp4");
        QCOMPARE(filesBelow(mediaRoot), QStringList{QStringLiteral("F/VID_2.mp4")});
        QVERIFY(contents(target) == bytes);
        // The same inode means that the half was continued in place; a fetch from the start would
        // have made a new file.
        QCOMPARE(inodeOf(target), keptFile);
        QCOMPARE(recordStatus(QStringLiteral("m-2")), std::optional(QStringLiteral("downloaded")));
    }

    // The first failure waits only for the next catch-up; after that the waits grow, so a
    // record that keeps failing is not fetched every 4 seconds.
    void aRecordThatKeepsFailingWaitsLongerEachTime() {
        // No object is put for this key, so each attempt fails with the object server's 404.
        putRecord(QStringLiteral("m-9"), {{QStringLiteral("status"), QStringLiteral("uploaded")},
                                          {QStringLiteral("s3Key"), key(QStringLiteral("s/gone.jpg"))},
                                          {QStringLiteral("fileName"), QStringLiteral("gone.jpg")}});
        // Four rounds without a pause make two requests: the first fails, the second tries again
        // at once, and the third and fourth fall within the wait that follows the second failure.
        for (int i = 0; i < 4; ++i)
            catchUp();
        QCOMPARE(functions->calls.value(generateUrl), 2);
    }

    // What a crash or a power cut leaves of a download is swept once it is a day old: only the
    // client's own hidden temporary files, never a younger one (it may be running); and the
    // walk keeps to the bounds of every walk of the media root.
    void leftoversOfCutDownloadsAreSwept() {
        const QDateTime twoDaysAgo = QDateTime::currentDateTime().addDays(-2);
        // The first name has the client's pattern with 16 hexadecimal digits, the second merely
        // resembles it, the third is media. All three are made equally old, so age alone must not
        // be enough.
        const QStringList old{"s1/.kelvaro-0123456789abcdef.part", "s1/.kelvaro-notours.part", "s1/IMG_1.jpg"};
        for (const QString &name : old) {
            QVERIFY(writeFile(mediaRoot + QLatin1Char('/') + name, "x"));
            QFile file(mediaRoot + QLatin1Char('/') + name);
            QVERIFY(file.open(QIODevice::ReadWrite) && file.setFileTime(twoDaysAgo, QFileDevice::FileModificationTime));
        }
        // The right pattern but just written, so it could belong to a download that is still
        // running.
        QVERIFY(writeFile(mediaRoot + QStringLiteral("/s2/.kelvaro-fedcba9876543210.part"), "running"));
        await(service().removeLeftovers(mediaRoot));
        QCOMPARE(filesBelow(mediaRoot), (QStringList{"s1/.kelvaro-notours.part", "s1/IMG_1.jpg", "s2/.kelvaro-fedcba9876543210.part"}));

        // The files and folders left below the root are more than 2, so the walk has to stop and
        // say so. It removed nothing, hence the 0 in the line.
        service().mediaSearchLimits.maxEntries = 2;
        LogCapture log;
        await(service().removeLeftovers(mediaRoot));
        QCOMPARE(log.linesStartingWith(QStringLiteral("DesktopSyncService removed 0 leftover downloads; the sweep stopped: more than 2 entries")).size(), 1);
    }

    // The rows follow the order of the search: the record's own folder, then the media root, then
    // the first match further down. It ends at the first hit, so the first row loses F/x.jpg and
    // keeps both others. `remaining` is written sorted, as filesBelow() returns it.
    void deletedRecords_data() {
        QTest::addColumn<QStringList>("existing");
        QTest::addColumn<QVariantMap>("fields");
        QTest::addColumn<QStringList>("remaining");
        const QString fileName = QStringLiteral("fileName");
        const QString folderName = QStringLiteral("folderName");
        QTest::newRow("from its survey folder") << QStringList{"F/x.jpg", "x.jpg", "o/d/x.jpg"}
                                                << QVariantMap{{fileName, "x.jpg"}, {folderName, "F"}}
                                                << QStringList{"o/d/x.jpg", "x.jpg"};
        QTest::newRow("folder from surveyId") << QStringList{"F/x.jpg", "x.jpg"}
                                              << QVariantMap{{fileName, "x.jpg"}, {QStringLiteral("surveyId"), "F"}}
                                              << QStringList{"x.jpg"};
        QTest::newRow("else from the root") << QStringList{"x.jpg", "o/d/x.jpg"}
                                            << QVariantMap{{fileName, "x.jpg"}, {folderName, "F"}}
                                            << QStringList{"o/d/x.jpg"};
        QTest::newRow("else the first below the root") << QStringList{"o/d/x.jpg", "o/d/y.jpg"}
                                                       << QVariantMap{{fileName, "x.jpg"}, {folderName, "F"}}
                                                       << QStringList{"o/d/y.jpg"};
        QTest::newRow("nowhere") << QStringList{"o/d/y.jpg"} << QVariantMap{{fileName, "x.jpg"}} << QStringList{"o/d/y.jpg"};
        // Without a name there is nothing to look for, so the file stays although the record
        // itself is removed.
        QTest::newRow("no file name") << QStringList{"x.jpg"} << QVariantMap{{folderName, "F"}} << QStringList{"x.jpg"};
        // Seen from F, ../x.jpg would be the x.jpg in the root. Neither copy may go.
        QTest::newRow("name climbing out") << QStringList{"F/x.jpg", "x.jpg"}
                                           << QVariantMap{{fileName, "../x.jpg"}, {folderName, "F"}}
                                           << QStringList{"F/x.jpg", "x.jpg"};
    }

    // The local copy goes as the record says, and the record goes whether or not one was found.
    void deletedRecords() {
        QFETCH(QStringList, existing);
        QFETCH(QVariantMap, fields);
        QFETCH(QStringList, remaining);
        // Each file filed for a survey of its own, so the index shows which copy went.
        MediaIndex &index = MediaIndex::instance();
        QStringList surveys;
        for (const QString &path : existing) {
            QVERIFY(writeFile(mediaRoot + QLatin1Char('/') + path, path.toUtf8()));
            const QFileInfo where(mediaRoot + QLatin1Char('/') + path);
            MediaIndex::File filed;
            // The index wants the last folder apart from what lies above it: F/x.jpg gives the
            // media root and F, o/d/x.jpg gives the root's o and d, and x.jpg gives the media root
            // with no folder.
            filed.root = where.path() == mediaRoot ? mediaRoot : QFileInfo(where.path()).path();
            filed.folder = where.path() == mediaRoot ? QString() : where.dir().dirName();
            filed.fileName = where.fileName();
            // The path makes the id differ from file to file, and the account makes it differ from
            // test to test.
            filed.surveyId = uid + path;
            index.record(filed);
            surveys << filed.surveyId;
        }
        fields.insert(QStringLiteral("status"), QStringLiteral("deleted"));
        putRecord(QStringLiteral("d-1"), fields);
        catchUp();
        QCOMPARE(filesBelow(mediaRoot), remaining);
        // Collects the files the index still knows. They must be the ones still on the disk: had
        // the index dropped another copy than the disk did, the two lists would differ.
        QStringList indexed;
        for (const QString &path : existing)
            if (index.surveyFiles({uid + path}).value(uid + path).files == 1)
                indexed << path;
        // `existing` is listed in the order of the search, `remaining` in sorted order.
        indexed.sort();
        QCOMPARE(indexed, remaining);
        // Queued by the catch-up, which does not wait for it.
        QTRY_VERIFY(!document(filesPath() + QStringLiteral("d-1")).exists());
    }

    // A record names a file, never a link nor one of the program's own files, wherever the
    // media root is; the record goes all the same.
    void deletedRecordsSpareLinksAndTheProgramsFiles() {
        const QString outside = QDir::homePath() + QStringLiteral("/elsewhere/x.jpg");
        QVERIFY(writeFile(outside, "not media"));
        QVERIFY(QDir().mkpath(mediaRoot + QStringLiteral("/F")));
        // The link stands exactly where the record points, so the first step of the search finds
        // it.
        QVERIFY(QFile::link(outside, mediaRoot + QStringLiteral("/F/x.jpg")));
        putRecord(QStringLiteral("d-link"), {{QStringLiteral("status"), QStringLiteral("deleted")},
                                             {QStringLiteral("fileName"), QStringLiteral("x.jpg")},
                                             {QStringLiteral("folderName"), QStringLiteral("F")}});
        catchUp();
        // Both have to stay: the link itself and the file it leads to.
        QVERIFY(QFileInfo(mediaRoot + QStringLiteral("/F/x.jpg")).isSymLink());
        QCOMPARE(contents(outside), QByteArray("not media"));
        QTRY_VERIFY(!document(filesPath() + QStringLiteral("d-link")).exists());

        // A media root above the program's own folders: a search by name must not reach them.
        const QString own = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/IMG_9.jpg");
        QVERIFY(writeFile(own, "the program's"));
        // The home folder holds the program's data folder, and this record names no folder, so a
        // search by name below the root would come upon the program's own IMG_9.jpg.
        preferences->values.insert(QStringLiteral("custom_media_directory"), QDir::homePath());
        putRecord(QStringLiteral("d-own"), {{QStringLiteral("status"), QStringLiteral("deleted")},
                                            {QStringLiteral("fileName"), QStringLiteral("IMG_9.jpg")}});
        catchUp();
        // Put back before the checks, because a failed check returns from the test at once.
        preferences->values.insert(QStringLiteral("custom_media_directory"), mediaRoot);
        QCOMPARE(contents(own), QByteArray("the program's"));
        QTRY_VERIFY(!document(filesPath() + QStringLiteral("d-own")).exists());
    }

    // Offline, the record the last online catch-up handled is gone from the local view too:
    // the catch-ups that follow delete nothing (camera counters repeat names across surveys)
    // and queue nothing more.
    void offlineCatchUpAfterAHandledDeletionTouchesNothing() {
        TcpProxy network(8080);
        QTemporaryDir cache;
        const auto store = useCachingStore(network, cache.path());
        // Declared after the proxy, the cache folder and the store, so it runs before they are
        // destroyed, and also when a check returns early. putRecord() is not affected, as it does
        // not use the registered store.
        const auto restore = qScopeGuard([this] { Platform::registerService<DocumentStoreClient>(cloud->documents); });

        // The same name in four folders, each file holding its folder's letter.
        for (const char *folder : {"A", "B", "C", "D"})
            QVERIFY(writeFile(mediaRoot + QLatin1Char('/') + QLatin1String(folder) + QStringLiteral("/IMG_0001.jpg"), QByteArray(folder)));
        putRecord(QStringLiteral("d-1"), {{QStringLiteral("status"), QStringLiteral("deleted")},
                                          {QStringLiteral("fileName"), QStringLiteral("IMG_0001.jpg")},
                                          {QStringLiteral("folderName"), QStringLiteral("A")}});
        catchUp();
        const QStringList others{"B/IMG_0001.jpg", "C/IMG_0001.jpg", "D/IMG_0001.jpg"};
        QCOMPARE(filesBelow(mediaRoot), others);
        // The deletion of the record must reach the store before the connection is cut; otherwise
        // it would still be in the queue when the last check counts it.
        QTRY_COMPARE_WITH_TIMEOUT(store->queuedWriteCount(), 0, 10000);
        QCOMPARE(recordStatus(QStringLiteral("d-1")), std::optional(QStringLiteral("<gone>")));

        network.setMode(TcpProxy::Mode::Cut);
        // If the record were handled again, folder A would have no such file any more and the
        // search would go on below the root: one round would take B's file, the next C's, the
        // third D's.
        for (int tick = 0; tick < 3; ++tick)
            catchUp();
        QCOMPARE(filesBelow(mediaRoot), others);
        // The queue was empty before the cut, so anything in it now would come from the offline
        // rounds.
        QCOMPARE(store->queuedWriteCount(), 0);
    }

    // A cached answer is no ground for deleting: a "deleted" record known only from the cache
    // deletes nothing, and once the store answers it is handled as usual.
    void aDeletionKnownOnlyFromTheCacheWaitsForTheStore() {
        TcpProxy network(8080);
        QTemporaryDir cache;
        const auto store = useCachingStore(network, cache.path());
        const auto restore = qScopeGuard([this] { Platform::registerService<DocumentStoreClient>(cloud->documents); });

        // The file is in B while the record names A, so it can only be found by the search below
        // the root, the step that could hit another survey's picture.
        QVERIFY(writeFile(mediaRoot + QStringLiteral("/B/IMG_0002.jpg"), "B"));
        putRecord(QStringLiteral("d-2"), {{QStringLiteral("status"), QStringLiteral("deleted")},
                                          {QStringLiteral("fileName"), QStringLiteral("IMG_0002.jpg")},
                                          {QStringLiteral("folderName"), QStringLiteral("A")}});
        // Seen once online by another reader of the store (the cache fills), then offline.
        QCOMPARE(await(store->collection(filesPath().chopped(1)).where(QStringLiteral("status"), QStringLiteral("deleted")).get()).size(), 1);
        // From here on the record can reach the service from the cache alone.
        network.setMode(TcpProxy::Mode::Cut);
        catchUp();
        QCOMPARE(filesBelow(mediaRoot), QStringList{"B/IMG_0002.jpg"});
        // The record's own deletion has to wait as well: once it was queued, the later rounds
        // would no longer see the record, and the file would stay for good.
        QCOMPARE(store->queuedWriteCount(), 0);

        network.setMode(TcpProxy::Mode::Forward);
        // Once the store answers (its connection comes back within seconds): the first file of
        // that name below the root goes, as for any record the store confirms.
        QTRY_VERIFY_WITH_TIMEOUT((catchUp(), filesBelow(mediaRoot).isEmpty()), 20000);
        // With the file gone the record goes too. It is read through the demo cloud's store, so
        // the result is not the cache's view.
        QTRY_COMPARE_WITH_TIMEOUT(recordStatus(QStringLiteral("d-2")), std::optional(QStringLiteral("<gone>")), 10000);
    }

    void refusedByTheStoresRules_data() {
        QTest::addColumn<bool>("asAnotherAccount");
        QTest::newRow("signed out") << false;
        QTest::newRow("signed in as another account") << true;
    }

    // The store's rules give the account's records neither to nobody nor to another account:
    // the catch-up says so once however many ticks it lasts, says once that the store answers
    // when the account's sign-in comes back, and then fetches what waited meanwhile.
    void refusedByTheStoresRules() {
        QFETCH(bool, asAnotherAccount);
        // The spies are tied to the service that init() left for this test, and count from before
        // its first round.
        QSignalSpy refused(&service(), &DesktopSyncService::cloudRefused);
        QSignalSpy answered(&service(), &DesktopSyncService::cloudAnswered);
        catchUp();
        QCOMPARE(answered.size(), 1); // the first answer of the run
        putObject(key(QStringLiteral("s/IMG_1.jpg")), randomBytes(4096));
        // Written before the sign-in changes, since putRecord() goes through the same store and
        // its rules.
        putRecord(QStringLiteral("m-1"), {{QStringLiteral("status"), QStringLiteral("uploaded")},
                                          {QStringLiteral("s3Key"), key(QStringLiteral("s/IMG_1.jpg"))},
                                          {QStringLiteral("fileName"), QStringLiteral("IMG_1.jpg")}});
        // The paired account in the preferences stays the same and only the sign-in changes, so
        // the rounds ask for records that their credentials do not cover.
        if (asAnotherAccount)
            await(cloud->account->signInWithCustomToken(QString::fromLatin1(demoCustomToken(uid + QStringLiteral("-other")))));
        else
            await(cloud->account->signOut());

        LogCapture log;
        for (int tick = 0; tick < 3; ++tick)
            catchUp();
        QCOMPARE(refused.size(), 1);
        QCOMPARE(refused.first().first().toString(), uid);
        // Still the one answer from before: a refusal must not count as an answer.
        QCOMPARE(answered.size(), 1);
        const QStringList lines = log.linesStartingWith(QStringLiteral("DesktopSyncService: the cloud refuses the account ") + uid);
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines.first().contains(QLatin1String("permission-denied")), qPrintable(lines.first()));
        QCOMPARE(filesBelow(mediaRoot), QStringList());

        await(cloud->account->signInWithCustomToken(QString::fromLatin1(demoCustomToken(uid))));
        // Two rounds, to show that the return is announced once and not with each success.
        catchUp();
        catchUp();
        QCOMPARE(answered.size(), 2);
        QCOMPARE(answered.last().first().toString(), uid);
        // The good rounds add no further refusal, so the two signals mark changes of state and do
        // not repeat with each round.
        QCOMPARE(refused.size(), 1);
        QCOMPARE(filesBelow(mediaRoot), QStringList{QStringLiteral("IMG_1.jpg")});
    }

    // A failure that lasts (the media folder cannot be made: a file stands where its parent
    // should be) is one line however many ticks fail, and one more when a tick works again.
    void aLastingFailureIsLoggedOnceAndSoIsItsEnd() {
        putObject(key(QStringLiteral("s/IMG_1.jpg")), randomBytes(4096));
        putRecord(QStringLiteral("m-1"), {{QStringLiteral("status"), QStringLiteral("uploaded")},
                                          {QStringLiteral("s3Key"), key(QStringLiteral("s/IMG_1.jpg"))},
                                          {QStringLiteral("fileName"), QStringLiteral("IMG_1.jpg")}});
        const QString blocked = QDir::homePath() + QStringLiteral("/blocked");
        // `blocked` is a file at first and a folder after the service has made its media root
        // there. removeRecursively() clears the folder and remove() the file, so the guard works
        // at whatever point the test ends.
        const auto unblock = qScopeGuard([&blocked] {
            QDir(blocked).removeRecursively();
            QFile::remove(blocked);
        });
        QVERIFY(writeFile(blocked, "a file, not a folder"));
        // The folder cannot be made while its parent is a plain file, and this holds for root
        // users as well, unlike missing permissions.
        const QString root = blocked + QStringLiteral("/Survey Media");
        preferences->values.insert(QStringLiteral("custom_media_directory"), root);
        const QString failed = QStringLiteral("DesktopSyncService catch-up error: ");
        const QString recovered = QStringLiteral("DesktopSyncService catch-up works again");

        LogCapture log;
        for (int tick = 0; tick < 3; ++tick)
            catchUp();
        QCOMPARE(log.linesStartingWith(failed).size(), 1);
        QVERIFY2(log.linesStartingWith(failed).first().contains(QLatin1String("cannot create the directory")),
                 qPrintable(log.linesStartingWith(failed).first()));
        QCOMPARE(log.linesStartingWith(recovered).size(), 0);

        // With the file out of the way, the next round can make the whole path.
        QVERIFY(QFile::remove(blocked));
        // The second good round must not repeat the line about the recovery.
        for (int tick = 0; tick < 2; ++tick)
            catchUp();
        QCOMPARE(log.linesStartingWith(recovered).size(), 1);
        QCOMPARE(log.linesStartingWith(failed).size(), 1);
        QCOMPARE(filesBelow(root), QStringList{QStringLiteral("IMG_1.jpg")});
    }

    void withoutAccountNothingStarts() {
        // Both signs of an account are taken away: the sign-in, and the paired id in the
        // preferences.
        await(cloud->account->signOut());
        preferences->values.remove(QStringLiteral("paired_uid"));
        // Wraps the working store, so a call made by mistake would succeed and be counted instead
        // of failing in some other way.
        auto counting = std::make_shared<CountingStore>(cloud->documents);
        Platform::registerService<DocumentStoreClient>(counting);
        await(service().initialize());
        service().stop();
        // The event loop runs on for a moment, so that a timer or a call put off until later would
        // show in the count.
        QTest::qWait(200);
        // Put back before the checks, because a failed check returns at once and the next test
        // needs the plain store.
        Platform::registerService<DocumentStoreClient>(cloud->documents);
        QCOMPARE(counting->calls, 0);
        QVERIFY(!service().isCatchUpRunning());
        QVERIFY(!service().uid());
    }

    void presence_data() {
        QTest::addColumn<QStringList>("addresses");
        QTest::addColumn<QString>("ip");
        // 169.254.x.x is a link-local address, which a machine gives itself when no other is
        // assigned. It comes first in the list, so taking the first address would be wrong.
        QTest::newRow("LAN address published") << QStringList{"169.254.3.3", "192.168.1.20"} << "192.168.1.20";
        QTest::newRow("no LAN address: the last one stays") << QStringList{"169.254.3.3"} << "10.9.8.7";
    }

    void presence() {
        QFETCH(QStringList, addresses);
        QFETCH(QString, ip);
        // Added beside the loopback interface from init(), which must not be published either.
        network->list.append({QStringLiteral("eth0"), addresses});
        const QString account = QStringLiteral("users/") + uid;
        // Seeds an old address and "offline", so that the check shows both a value that changes
        // and, in the second row, one that is kept.
        await(cloud->documents->document(account).merge(
            {{QStringLiteral("desktop_ip"), QStringLiteral("10.9.8.7")}, {QStringLiteral("desktop_status"), QStringLiteral("offline")}}));

        await(service().initialize());
        DocumentSnapshot presence = document(account);
        QCOMPARE(presence.getString(QStringLiteral("desktop_status")), std::optional(QStringLiteral("online")));
        QCOMPARE(presence.getString(QStringLiteral("desktop_ip")), std::optional(ip));
        QCOMPARE(presence.getInteger(QStringLiteral("desktop_port")), std::optional(qint64(3511)));
        const std::optional<Timestamp> online = presence.getTimestamp(QStringLiteral("desktop_last_seen"));
        QVERIFY(online);

        service().stop();
        // stop() is not awaited, so the test asks again until its write has arrived.
        QTRY_COMPARE(document(account).getString(QStringLiteral("desktop_status")), std::optional(QStringLiteral("offline")));
        presence = document(account);
        QCOMPARE(presence.getString(QStringLiteral("desktop_ip")), std::optional(ip));
        // Going offline renews the time or leaves it, but must not set it back.
        QVERIFY(presence.getTimestamp(QStringLiteral("desktop_last_seen")) >= online);
    }

    // Ticks fetch what arrives later; stop ends them; a new initialize starts them again.
    void stopThenInitializeStartsAFreshCycle() {
        // The object goes first: a tick may see the record as soon as it is written, and without
        // its object the download would fail and have to be repeated.
        const auto addPending = [this](const QString &name) {
            putObject(key(QStringLiteral("s/") + name), randomBytes(4096));
            putRecord(name, {{QStringLiteral("status"), QStringLiteral("uploaded")},
                             {QStringLiteral("s3Key"), key(QStringLiteral("s/") + name)},
                             {QStringLiteral("fileName"), name}});
        };
        await(service().initialize());
        QVERIFY(service().isCatchUpRunning());
        QCOMPARE(service().uid(), std::optional(uid));
        addPending(QStringLiteral("IMG_1.jpg"));
        // catchUp() is not called in this test, so the service's own ticks have to find the
        // record.
        QTRY_COMPARE_WITH_TIMEOUT(filesBelow(mediaRoot), QStringList{"IMG_1.jpg"}, 10000);

        service().stop();
        QVERIFY(!service().isCatchUpRunning());
        addPending(QStringLiteral("IMG_2.jpg"));
        // Longer than the 4 seconds between two ticks, so a timer still running would have fetched
        // IMG_2.jpg by now.
        QTest::qWait(5000);
        QCOMPARE(filesBelow(mediaRoot), QStringList{"IMG_1.jpg"});

        await(service().initialize());
        QVERIFY(service().isCatchUpRunning());
        // IMG_2.jpg was put while the service was stopped, so the new cycle must also take what
        // gathered in between.
        QTRY_COMPARE_WITH_TIMEOUT(filesBelow(mediaRoot), (QStringList{"IMG_1.jpg", "IMG_2.jpg"}), 10000);
        // One more after the restart shows that ticks go on, and that IMG_2.jpg did not come from
        // the first round of initialize() alone.
        addPending(QStringLiteral("IMG_3.jpg"));
        QTRY_COMPARE_WITH_TIMEOUT(filesBelow(mediaRoot), (QStringList{"IMG_1.jpg", "IMG_2.jpg", "IMG_3.jpg"}), 10000);
    }

    // A dashboard closed while its first catch-up still runs leaves no timer behind.
    void stopDuringInitializeLeavesNoTimer() {
        // The task runs up to its first wait and returns here, so stop() comes in the middle of
        // it. When it goes on, it must see that it was stopped and not start the timer.
        QCoro::Task<> starting = service().initialize();
        service().stop();
        await(std::move(starting));
        QVERIFY(!service().isCatchUpRunning());
    }

    // All downloads start at once, but a file is opened only when its answer starts: the
    // client's per-host connection limit (and the flushing workers) bound the open files, not
    // the number of records.
    void manyPendingRecordsHoldFewFiles() {
        constexpr int count = 300;
        const QByteArray block = randomBytes(256 * 1024);
        // The writes are started together and awaited afterwards, so the setup does not wait for
        // 300 answers one after the other.
        std::vector<QCoro::Task<WriteOutcome>> writes;
        for (int i = 0; i < count; ++i) {
            const QString name = QStringLiteral("IMG_%1.jpg").arg(i);
            // The number in front makes the content of each file differ, so two downloads that
            // mixed up their targets would show.
            putObject(key(QStringLiteral("bulk/") + name), QByteArray::number(i) + block);
            writes.push_back(cloud->documents->document(filesPath() + QStringLiteral("r-%1").arg(i))
                              .set(fieldsOf({{QStringLiteral("status"), QStringLiteral("uploaded")},
                                             {QStringLiteral("s3Key"), key(QStringLiteral("bulk/") + name)},
                                             {QStringLiteral("fileName"), name},
                                             {QStringLiteral("folderName"), QStringLiteral("Bulk")}})));
        }
        for (QCoro::Task<WriteOutcome> &write : writes)
            await(std::move(write));

        // /proc names the resolved path, so the prefix is resolved as well; with a link in it,
        // nothing would be counted.
        const QString root = QFileInfo(mediaRoot).canonicalFilePath();
        int mostOpen = 0;
        QTimer sampler;
        // The timer fires while await() and the QTRY macro below run the event loop. It sees the
        // moments it samples, so the figure can be lower than the true peak but not higher.
        connect(&sampler, &QTimer::timeout, this, [&] { mostOpen = std::max(mostOpen, openFilesBelow(root)); });
        sampler.start(1);
        await(service().catchUpPendingFiles(uid));
        QTRY_VERIFY_WITH_TIMEOUT(service().downloadsInProgress().isEmpty(), 240000);
        sampler.stop();

        // One address for each record: none was skipped and none fetched again.
        QCOMPARE(functions->calls.value(generateUrl), count);
        const QStringList files = filesBelow(mediaRoot + QStringLiteral("/Bulk"));
        QCOMPARE(files.size(), count);
        // The first, one from the middle and the last stand for the rest, whose number is checked
        // above.
        for (int i : {0, 149, 299})
            QVERIFY(contents(mediaRoot + QStringLiteral("/Bulk/IMG_%1.jpg").arg(i)) == QByteArray::number(i) + block);
        qInfo("at most %d files open at once below the media root", mostOpen);
        // With no file seen open, the upper bound would hold without showing anything.
        QVERIFY2(mostOpen >= 1, "no download was seen writing");
        // Six downloads at a time, plus the finished ones a worker is flushing to the disk.
        const int bound = 6 + QThreadPool::globalInstance()->maxThreadCount();
        // With a pool of 8 threads the bound is 14, far from the 300 files that would be open if
        // each record held one from the start.
        QVERIFY2(mostOpen <= bound, qPrintable(QStringLiteral("%1 files open at once").arg(mostOpen)));
    }
};

KELVARO_TEST_MAIN(TestSyncService)
#include "tst_sync_service.moc"
