// The update check against the document-store emulator, and the installer's download from a
// scripted server on loopback: what is offered, what reaches the disk, what is handed over.
#include "test_main.h"
#include "admin_documents.h"
#include "await.h"
#include "demo_cloud.h"
#include "fakes.h"
#include "log_capture.h"
#include "scripted_http_server.h"

#include "services/desktop_update_service.h"

#include "download/network_http_downloader.h"
#include "kelvaro/platform/package_info.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>

using namespace kelvaro;
using namespace kelvaro::test;
using kelvaro::app::DesktopUpdateService;
using kelvaro::app::UpdateTarget;
using kelvaro::platform::Platform;

Q_DECLARE_METATYPE(QJsonObject)

namespace {

// Path of the single document the update check reads. The tests delete and rewrite it before each
// check, so its state never carries over on purpose.
const QString configPath = QStringLiteral("config/app_downloads");

// The fields stay writable after registration: the test keeps its own pointer to the object, so a
// data row can change the running version and build just before a check.
class FakePackageInfo : public platform::PackageInfo {
public:
    QString versionText = QStringLiteral("1.0.0");
    QString build = QStringLiteral("1");
    QString appName() const override { return QStringLiteral("Kelvaro Computer"); }
    QString version() const override { return versionText; }
    QString buildNumber() const override { return build; }
};

// A file that cannot be opened gives a marker instead of an empty array, so a missing file never
// compares equal to an empty one.
QByteArray contents(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Hidden and system entries are listed too, so a leftover partial file shows up even under a dot
// name. Sorting by name keeps list comparisons stable. A directory that does not exist also gives
// an empty list.
QStringList entries(const QString &directory) {
    return QDir(directory).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

} // namespace

// Each test drives the real update service with fakes around it: package info supplies the running
// version, the opener records what would be launched, and exits records what would end the
// process.
class TestDesktopUpdate : public QObject {
    Q_OBJECT

    std::unique_ptr<DemoCloud> cloud;
    std::shared_ptr<FakePackageInfo> package;
    std::shared_ptr<FakeOpener> opener;
    // Status codes passed to the replaced exitProcess, in call order; empty means the service
    // never asked to exit.
    QList<int> exits;

    // Looked up on every call because init() resets the service, so a reference kept from before
    // that need not be the current instance.
    DesktopUpdateService &service() { return DesktopUpdateService::instance(); }

    // On success done is true and error is empty; on an exception done stays false and error holds
    // its text. Progress pairs gathered before a failure are kept.
    struct Outcome {
        bool done = false;
        QString error;
        QList<std::pair<qint64, qint64>> progress;
    };
    // Turns a thrown failure into data, so a test can check files and fakes afterwards. The
    // progress callback holds a reference to the local outcome, which works because await returns
    // only once the task has ended. An empty sha256 means no published checksum.
    Outcome install(const QString &url, const QString &sha256 = {}) {
        Outcome outcome;
        try {
            await(service().downloadAndInstall(
                url, [&outcome](qint64 received, qint64 total) { outcome.progress.append({received, total}); }, sha256));
            outcome.done = true;
        } catch (const std::exception &e) {
            outcome.error = QString::fromUtf8(e.what());
        }
        return outcome;
    }

private slots:
    // Runs once for the whole class. The downloader is the real one, so the install tests go
    // through actual sockets and files; init() leaves it registered.
    void initTestCase() {
        cloud = std::make_unique<DemoCloud>();
        Platform::registerService<platform::HttpDownloader>(std::make_shared<platform::NetworkHttpDownloader>());
    }

    // The order matters: the reset comes first, because target and exitProcess are set on the
    // instance that follows it and would otherwise be lost. The target is pinned to Linux so that
    // results do not depend on the host.
    void init() {
        DesktopUpdateService::reset();
        package = std::make_shared<FakePackageInfo>();
        opener = std::make_shared<FakeOpener>();
        Platform::registerService<platform::PackageInfo>(package);
        Platform::registerService<platform::Opener>(opener);
        service().target = UpdateTarget::forSystem(UpdateTarget::System::Linux);
        exits.clear();
        service().exitProcess = [this](int status) -> QCoro::Task<> {
            exits << status;
            co_return;
        };
        // Removes files left by an earlier test, since several tests compare the full directory
        // listing. It also means a download has to create the directory itself.
        QDir(DesktopUpdateService::downloadDirectory()).removeRecursively();
    }

    void versionsCompareOnTheirFirstThreeNumbers_data() {
        QTest::addColumn<QString>("candidate");
        QTest::addColumn<QString>("running");
        QTest::addColumn<bool>("newer");
        // Parts compare as numbers: 10 is above 9, although as text "10" sorts before "9".
        QTest::newRow("1.2.10 > 1.2.9") << "1.2.10" << "1.2.9" << true;
        QTest::newRow("1.2 = 1.2.0") << "1.2" << "1.2.0" << false;
        QTest::newRow("fourth part ignored") << "1.2.3.9" << "1.2.3" << false;
        QTest::newRow("2.0.0-beta > 1.9.9") << "2.0.0-beta" << "1.9.9" << true;
        QTest::newRow("older") << "1.0.9" << "1.1.0" << false;
        // Unreadable parts give 0.0.0, which is below 0.0.1.
        QTest::newRow("garbage counts as 0") << "x.y.z" << "0.0.1" << false;
        QTest::newRow("empty") << "" << "" << false;
    }
    void versionsCompareOnTheirFirstThreeNumbers() {
        QFETCH(QString, candidate);
        QFETCH(QString, running);
        QFETCH(bool, newer);
        QCOMPARE(DesktopUpdateService::_isVersionNewer(candidate, running), newer);
    }

    void checkDecidesFromVersionAndBuild_data() {
        QTest::addColumn<QString>("runningVersion");
        QTest::addColumn<QString>("runningBuild");
        QTest::addColumn<QJsonObject>("fields");
        QTest::addColumn<bool>("hasUpdate");
        QTest::addColumn<QString>("latest");
        QTest::addColumn<QString>("url");
        // Expected whenever the document has no linux_url.
        const QString defaultUrl = DesktopUpdateService::defaultEndpoint() + "/releases/kelvaro.deb";
        // An existing but empty document still gives a result: version 1.0.0 and build 1 are
        // assumed, which equal the running ones, so nothing is offered.
        QTest::newRow("no version fields: 1.0.0 build 1")
            << "1.0.0" << "1" << QJsonObject{} << false << "1.0.0" << defaultUrl;
        // Both version and build are higher, yet nothing is offered. The latest version and
        // address are still filled in.
        QTest::newRow("running build 0: never")
            << "1.0.0" << "0" << QJsonObject{{"desktop_version", restString("9.0.0")}, {"latest_build_number", restInteger(99)}}
            << false << "9.0.0" << defaultUrl;
        QTest::newRow("running build not a number: never")
            << "1.0.0" << "12a" << QJsonObject{{"desktop_version", restString("9.0.0")}} << false << "9.0.0" << defaultUrl;
        QTest::newRow("higher build, same version")
            << "1.0.4" << "3" << QJsonObject{{"desktop_version", restString("1.0.4")}, {"latest_build_number", restInteger(4)}}
            << true << "1.0.4" << defaultUrl;
        // 4.9 becomes 4, equal to the running build. Rounding would give 5 and offer an update.
        QTest::newRow("fractional build cut")
            << "1.0.4" << "4" << QJsonObject{{"desktop_version", restString("1.0.4")}, {"latest_build_number", restDouble(4.9)}}
            << false << "1.0.4" << defaultUrl;
        // With builds equal at 5 the version decides, and latest_version is used because
        // desktop_version is absent.
        QTest::newRow("equal build, newer version")
            << "1.0.9" << "5" << QJsonObject{{"latest_version", restString("1.1.0")}, {"latest_build_number", restInteger(5)}}
            << true << "1.1.0" << defaultUrl;
        // Taking latest_version would offer 2.0.0; desktop_version wins and equals the running
        // version.
        QTest::newRow("desktop_version preferred")
            << "1.0.9" << "5" << QJsonObject{{"latest_version", restString("2.0.0")}, {"desktop_version", restString("1.0.9")}}
            << false << "1.0.9" << defaultUrl;
        // The comparison ignores the 7, but the reported version keeps all four parts.
        QTest::newRow("fourth part only")
            << "1.0.3" << "5" << QJsonObject{{"desktop_version", restString("1.0.3.7")}, {"latest_build_number", restInteger(5)}}
            << false << "1.0.3.7" << defaultUrl;
        QTest::newRow("the platform's own address")
            << "1.0.0" << "1"
            << QJsonObject{{"desktop_version", restString("1.0.1")}, {"mac_url", restString("https://x/Kelvaro.dmg")},
                           {"linux_url", restString("https://x/kelvaro_1.0.1.deb")}}
            << true << "1.0.1" << "https://x/kelvaro_1.0.1.deb";
        // force_update and the notes do not change the decision, though a wrongly typed
        // force_update does fail the check, as a later test shows.
        QTest::newRow("fields without effect read fine")
            << "1.0.0" << "1"
            << QJsonObject{{"desktop_version", restString("1.0.1")}, {"force_update", restBool(true)},
                           {"release_notes_en", restString("notes")}}
            << true << "1.0.1" << defaultUrl;
    }
    void checkDecidesFromVersionAndBuild() {
        QFETCH(QString, runningVersion);
        QFETCH(QString, runningBuild);
        QFETCH(QJsonObject, fields);
        QFETCH(bool, hasUpdate);
        QFETCH(QString, latest);
        QFETCH(QString, url);
        package->versionText = runningVersion;
        package->build = runningBuild;
        // Deleting first ensures no field of the previous row remains. The admin helpers return an
        // error text, empty on success.
        QCOMPARE(adminDeleteDocument(configPath), QString());
        QCOMPARE(adminSetDocument(configPath, fields), QString());
        LogCapture log;
        const auto info = await(service().checkForUpdate());
        // Must come before the dereferences below: QVERIFY leaves the function when the result is
        // null.
        QVERIFY(info);
        QCOMPARE(info->hasUpdate, hasUpdate);
        QCOMPARE(info->latestVersion, latest);
        QCOMPARE(info->downloadUrl, url);
        // The check logs its decision exactly once, with the running version followed by a plus
        // sign.
        QCOMPARE(log.linesStartingWith("DesktopUpdateService: current=" + runningVersion + "+").size(), 1);
    }

    // A missing document is a normal state, so the result is null and the log stays silent, unlike
    // the read failures tested next.
    void noDocumentMeansNothingAndNoLogLine() {
        QCOMPARE(adminDeleteDocument(configPath), QString());
        LogCapture log;
        QVERIFY(!await(service().checkForUpdate()));
        QVERIFY2(log.lines().filter("DesktopUpdateService").isEmpty(), qPrintable(log.lines().join('\n')));
    }

    // Every row has a single badly typed field, so that field alone causes the failure.
    void aFieldOfTheWrongTypeFailsTheCheck_data() {
        QTest::addColumn<QJsonObject>("fields");
        QTest::newRow("version as a number") << QJsonObject{{"desktop_version", restInteger(2)}};
        QTest::newRow("build as text") << QJsonObject{{"latest_build_number", restString("7")}};
        QTest::newRow("force_update as text") << QJsonObject{{"force_update", restString("yes")}};
        QTest::newRow("linux_url as a number") << QJsonObject{{"linux_url", restInteger(1)}};
    }
    void aFieldOfTheWrongTypeFailsTheCheck() {
        QFETCH(QJsonObject, fields);
        QCOMPARE(adminDeleteDocument(configPath), QString());
        QCOMPARE(adminSetDocument(configPath, fields), QString());
        LogCapture log;
        // The caller gets the same null as for a missing document and no exception; only the log
        // line tells the two apart.
        QVERIFY(!await(service().checkForUpdate()));
        QCOMPARE(log.linesStartingWith("DesktopUpdateService check error: ").size(), 1);
    }

    void targetPerSystem_data() {
        QTest::addColumn<bool>("mac");
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("name");
        QTest::newRow("mac: always the disk image name") << true << "https://h/a/new.dmg" << "Kelvaro.dmg";
        // The query string is dropped, so "?sig=1" does not become part of the file name.
        QTest::newRow("linux: its own name") << false << "https://h/r/kelvaro_1.0.4_amd64.deb?sig=1" << "kelvaro_1.0.4_amd64.deb";
        QTest::newRow("linux: no name") << false << "https://h/" << "kelvaro.deb";
        QTest::newRow("linux: not a package") << false << "https://h/r/setup.sh" << "kelvaro.deb";
        // ".deb" has the right ending but nothing before it and would be a hidden file, so the
        // default name is used.
        QTest::newRow("linux: hidden") << false << "https://h/r/.deb" << "kelvaro.deb";
    }
    void targetPerSystem() {
        QFETCH(bool, mac);
        QFETCH(QString, url);
        QFETCH(QString, name);
        // Built directly rather than taken from the service, so both systems are covered on any
        // host.
        const UpdateTarget target = UpdateTarget::forSystem(mac ? UpdateTarget::System::MacOS : UpdateTarget::System::Linux);
        QCOMPARE(target.fileNameFor(url), name);
        QCOMPARE(target.urlField, mac ? QStringLiteral("mac_url") : QStringLiteral("linux_url"));
    }

    void downloadHandsTheInstallerOverThenExits() {
        ScriptedHttpServer server;
        // 3145745 bytes: the odd 17 at the end would expose a lost last block when the file is
        // compared.
        const QByteArray body(3 * 1024 * 1024 + 17, 'k');
        server.enqueue(ScriptedHttpServer::ok(body));
        const Outcome outcome = install(server.url("/releases/kelvaro_1.0.4_amd64.deb").toString());
        QVERIFY2(outcome.done, qPrintable(outcome.error));
        const QString path = DesktopUpdateService::downloadDirectory() + "/kelvaro_1.0.4_amd64.deb";
        QCOMPARE(contents(path), body);
        QCOMPARE(opener->opened, QStringList{path});
        QCOMPARE(exits, QList<int>{0});
        QVERIFY(!outcome.progress.isEmpty());
        QCOMPARE(outcome.progress.last(), (std::pair<qint64, qint64>(body.size(), body.size())));
        // Only the final name may remain, with no temporary file beside it.
        QCOMPARE(entries(DesktopUpdateService::downloadDirectory()), QStringList{"kelvaro_1.0.4_amd64.deb"});
    }

    void failedDownloadLeavesNoPartialFileAndKeepsAnEarlierOne() {
        const QString directory = DesktopUpdateService::downloadDirectory();
        // init() removed the directory, and QFile does not create missing parents.
        QDir().mkpath(directory);
        QFile earlier(directory + "/kelvaro.deb");
        QVERIFY(earlier.open(QIODevice::WriteOnly));
        earlier.write("earlier good installer");
        earlier.close();

        ScriptedHttpServer server;
        ScriptedHttpServer::Answer cut = ScriptedHttpServer::ok(QByteArray(2 * 1024 * 1024, 'x'));
        // The connection drops after 1048576 of 2097152 body bytes.
        cut.closeAfter = 1024 * 1024;
        server.enqueue(cut);
        const Outcome outcome = install(server.url("/releases/kelvaro.deb").toString());
        QVERIFY(!outcome.done);
        QVERIFY(!outcome.error.isEmpty());
        // Holds only if incoming data stays away from the final name until the download is
        // complete.
        QCOMPARE(contents(directory + "/kelvaro.deb"), QByteArray("earlier good installer"));
        QCOMPARE(entries(directory), QStringList{"kelvaro.deb"});
        QVERIFY(opener->opened.isEmpty());
        QVERIFY(exits.isEmpty());
    }

    void refusedAnswerWritesNothing() {
        ScriptedHttpServer server;
        server.enqueue(ScriptedHttpServer::status(404, "Not Found", "no such release"));
        const Outcome outcome = install(server.url("/releases/kelvaro.deb").toString());
        QVERIFY(!outcome.done);
        QVERIFY2(outcome.error.contains("404"), qPrintable(outcome.error));
        // The body of the 404 answer must not be stored as if it were an installer.
        QVERIFY(entries(DesktopUpdateService::downloadDirectory()).isEmpty());
    }

    void unknownSizeReportsMinusOne() {
        ScriptedHttpServer server;
        ScriptedHttpServer::Answer answer;
        // Written by hand to leave out Content-Length: the body then ends when the connection
        // closes, and the total cannot be known in advance.
        answer.head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close";
        answer.body = QByteArray(300 * 1024, 'u');
        server.enqueue(answer);
        const Outcome outcome = install(server.url("/releases/kelvaro.deb").toString());
        QVERIFY2(outcome.done, qPrintable(outcome.error));
        // Without this the loop below would pass on an empty list.
        QVERIFY(!outcome.progress.isEmpty());
        for (const auto &[received, total] : outcome.progress)
            QCOMPARE(total, qint64(-1));
    }

    void installersComeOnlyOverEncryptedConnections() {
        const Outcome outcome = install("http://updates.example.com/releases/kelvaro.deb");
        QVERIFY(!outcome.done);
        // Checking the text shows that the scheme caused the refusal; a failed host lookup would
        // also leave done false.
        QVERIFY2(outcome.error.contains("unencrypted"), qPrintable(outcome.error));
        QVERIFY(!QDir(DesktopUpdateService::downloadDirectory()).exists() ||
                entries(DesktopUpdateService::downloadDirectory()).isEmpty());
    }

    void publishedChecksumIsChecked() {
        const QByteArray body("installer bytes");
        const QString good = QString::fromLatin1(QCryptographicHash::hash(body, QCryptographicHash::Sha256).toHex());
        ScriptedHttpServer server;
        server.enqueue(ScriptedHttpServer::ok(body));
        // 64 characters is the length of a SHA-256 in hex, so this checksum is refused for its
        // value, not its form.
        Outcome outcome = install(server.url("/releases/kelvaro.deb").toString(), QString(64, 'a'));
        QVERIFY(!outcome.done);
        QVERIFY2(outcome.error.contains("checksum"), qPrintable(outcome.error));
        QVERIFY(entries(DesktopUpdateService::downloadDirectory()).isEmpty());
        QVERIFY(opener->opened.isEmpty());

        server.enqueue(ScriptedHttpServer::ok(body));
        // toHex gives lower case, so the upper-case form shows that letter case is ignored.
        outcome = install(server.url("/releases/kelvaro.deb").toString(), good.toUpper());
        QVERIFY2(outcome.done, qPrintable(outcome.error));
        // Still one in total: the refused attempt opened nothing.
        QCOMPARE(opener->opened.size(), 1);
    }
};

// The moc include below is needed because a class with Q_OBJECT is defined in this .cpp rather
// than in a header.
KELVARO_TEST_MAIN(TestDesktopUpdate)
#include "tst_desktop_update.moc"
