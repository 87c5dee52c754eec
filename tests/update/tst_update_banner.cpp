// The update banner on a dashboard against the demo cloud: when it appears, and what its
// button and bar show while the installer comes from a scripted server on loopback.
#include "test_main.h"
#include "admin_documents.h"
#include "await.h"
#include "dashboard_fixture.h"
#include "log_capture.h"
#include "scripted_http_server.h"

#include "services/desktop_update_service.h"

#include "kelvaro/platform/package_info.h"

#include <QDir>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QSignalSpy>

using namespace kelvaro;
using namespace kelvaro::test;
using kelvaro::app::DesktopUpdateService;
using kelvaro::app::Navigator;
using kelvaro::app::UpdateBannerState;
using kelvaro::platform::Platform;

// Takes an update banner through version check, download and hand-over, inside the test process. A
// test publishes a version document, opens a dashboard from the fixture and then reads the outcome
// from the banner's state, from the drawn view, and from what the opener, the navigator and the
// exit hook recorded. The document has to be written before the dashboard opens, and the server's
// answer queued before the download starts. The exit hook is replaced before each test, so a
// finished hand-over adds a status to a list and the test carries on.
Q_DECLARE_METATYPE(QJsonObject)

namespace {

const QString configPath = QStringLiteral("config/app_downloads");

// Pins the running program to 1.0.0 build 1, so the outcome of each version comparison depends on
// the published document alone. The expected log lines rely on it too: they print
// "current=1.0.0+1".
class RunningVersion : public platform::PackageInfo {
public:
    QString appName() const override { return QStringLiteral("Kelvaro Computer"); }
    QString version() const override { return QStringLiteral("1.0.0"); }
    QString buildNumber() const override { return QStringLiteral("1"); }
};

// Hidden and system entries count, so a partial download under a dotted name would show up as
// well. A directory that does not exist gives an empty list, the same as an empty one.
QStringList entries(const QString &directory) {
    return QDir(directory).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

// The banner's own view, drawing the given state.
struct BannerView {
    // Declared before root on purpose: members are destroyed in reverse order, so the item goes
    // before the engine it runs in.
    QQmlEngine engine;
    std::unique_ptr<QQuickItem> root;

    explicit BannerView(UpdateBannerState *banner) {
        engine.addImportPath(QStringLiteral("qrc:/"));
        QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/Kelvaro/UpdateBanner.qml")));
        // The banner is set while the item is being created, so bindings find it from their first
        // evaluation. If creation fails, root stays null and the component's errors are printed;
        // button() and bar() dereference root and need it to be set.
        root.reset(qobject_cast<QQuickItem *>(
            component.createWithInitialProperties({{QStringLiteral("banner"), QVariant::fromValue(banner)}})));
        if (!root)
            qWarning().noquote() << component.errorString();
    }
    QQuickItem *button() const { return root->findChild<QQuickItem *>(QStringLiteral("updateButton")); }
    // Finds the bar by class name at any depth, which needs no object name in the QML and no
    // private Qt header here. inherits() also accepts types derived from the progress bar.
    QQuickItem *bar() const {
        for (QQuickItem *item : root->findChildren<QQuickItem *>())
            if (item->inherits("QQuickProgressBar"))
                return item;
        return nullptr;
    }
};

} // namespace

class TestUpdateBanner : public QObject {
    Q_OBJECT

    std::unique_ptr<DashboardFixture> f;
    // Statuses passed to the exit hook during the current test. An empty list means the program
    // would still be running.
    QList<int> exits;

    // A dashboard whose check found version 9.0.0 behind `url` (published with `sha256`).
    UpdateBannerState *bannerFor(const QString &url, const QString &sha256 = {}) {
        QJsonObject fields{{"desktop_version", restString("9.0.0")}, {"linux_url", restString(url)}};
        // Without a checksum the field is left out of the document altogether, not written as an
        // empty string.
        if (!sha256.isEmpty())
            fields.insert("linux_sha256", restString(sha256));
        // The admin helpers return an error text, so empty means success. A failed write, like a
        // banner that stays hidden for 15 seconds, gives null, which callers must check before
        // using the banner.
        if (!adminSetDocument(configPath, fields).isEmpty())
            return nullptr;
        UpdateBannerState *banner = f->open()->updateBanner();
        if (!QTest::qWaitFor([&] { return banner->isVisible(); }, 15000))
            return nullptr;
        return banner;
    }

private slots:
    // Runs before each test and also before each data row, so rows share neither dashboard, exits
    // nor downloads.
    void init() {
        f = std::make_unique<DashboardFixture>();
        Platform::registerService<platform::PackageInfo>(std::make_shared<RunningVersion>());
        exits.clear();
        // The service is a single instance shared by all tests, so the hook is set anew to capture
        // this object. The co_return makes the lambda a coroutine, as the Task return type
        // requires.
        DesktopUpdateService::instance().exitProcess = [this](int status) -> QCoro::Task<> {
            exits << status;
            co_return;
        };
        // The download directory outlives a test. An installer left by an earlier one would upset
        // the checks that it is empty.
        QDir(DesktopUpdateService::downloadDirectory()).removeRecursively();
    }
    void cleanup() { f.reset(); }

    void shownOnlyForANewerVersion_data() {
        QTest::addColumn<bool>("document");
        QTest::addColumn<QJsonObject>("fields");
        QTest::addColumn<bool>("shown");
        QTest::addColumn<QString>("logLine");
        QTest::newRow("no document: no log line") << false << QJsonObject{} << false << QString();
        // A number where the version string belongs: the check logs an error and the banner stays
        // hidden. Only the start of the line is given.
        QTest::newRow("wrong type") << true << QJsonObject{{"desktop_version", restDouble(2.5)}} << false
                                    << "DesktopUpdateService check error: ";
        QTest::newRow("same version") << true << QJsonObject{{"desktop_version", restString("1.0.0")}} << false
                                      << "DesktopUpdateService: current=1.0.0+1 latest=1.0.0+1 hasUpdate=false";
        QTest::newRow("newer version") << true << QJsonObject{{"desktop_version", restString("1.0.4")}} << true
                                       << "DesktopUpdateService: current=1.0.0+1 latest=1.0.4+1 hasUpdate=true";
    }
    void shownOnlyForANewerVersion() {
        QFETCH(bool, document);
        QFETCH(QJsonObject, fields);
        QFETCH(bool, shown);
        QFETCH(QString, logLine);
        // Earlier tests and rows leave their document in place, so each row starts by deleting it.
        QCOMPARE(adminDeleteDocument(configPath), QString());
        if (document)
            QCOMPARE(adminSetDocument(configPath, fields), QString());
        // Capturing starts before the dashboard opens, or the check's line could be missed.
        LogCapture log;
        UpdateBannerState *banner = f->open()->updateBanner();
        if (document)
            QVERIFY(QTest::qWaitFor([&] { return !log.lines().filter("DesktopUpdateService").isEmpty(); }, 15000));
        else
            QTest::qWait(2000); // a missing document leaves no trace to wait for
        QCOMPARE(banner->isVisible(), shown);
        const QStringList lines = log.lines().filter("DesktopUpdateService");
        if (logLine.isEmpty()) {
            QVERIFY2(lines.isEmpty(), qPrintable(lines.join('\n')));
        } else {
            // Exactly one line: opening a dashboard runs one check, and a second would fail here.
            QCOMPARE(lines.size(), 1);
            QVERIFY2(log.indexOf(logLine) >= 0, qPrintable(lines.join('\n')));
        }
        if (shown) {
            QCOMPARE(banner->title(), QStringLiteral("Update v1.0.4 Available"));
            QCOMPARE(banner->buttonText(), QStringLiteral("Update"));
        }
    }

    void unknownSizeShowsZeroPercentAndAMovingBar() {
        ScriptedHttpServer server;
        ScriptedHttpServer::Answer answer;
        // There is no Content-Length, so the body ends only when the connection closes and the
        // client cannot know the total beforehand.
        answer.head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close";
        answer.body = QByteArray(3 * 1024 * 1024, 'd');
        answer.pauseAfter = 2 * 1024 * 1024;
        server.enqueue(answer);
        UpdateBannerState *banner = bannerFor(server.url("/releases/kelvaro.deb").toString());
        QVERIFY(banner);
        BannerView view(banner);
        QVERIFY(view.root && view.button() && view.bar());
        QVERIFY(view.button()->isEnabled());
        QVERIFY(!view.bar()->isVisible());

        banner->startUpdateInstall();
        // Two thirds of the body are in, and still nothing says how much is left.
        QTRY_VERIFY_WITH_TIMEOUT(!server.requests().isEmpty(), 5000);
        // The text stays at "0%" however much arrives, so there is no change to wait for; a fixed
        // pause gives the bytes time to come in.
        QTest::qWait(500);
        QVERIFY(banner->isDownloading());
        QCOMPARE(view.button()->property("text").toString(), QStringLiteral("0%"));
        QVERIFY(!view.button()->isEnabled());
        QVERIFY(view.bar()->isVisible());
        QVERIFY(view.bar()->property("indeterminate").toBool());

        server.release();
        // Exit status 0 comes last, after the hand-over, so the opener's record and the file can
        // be read right away.
        QTRY_COMPARE_WITH_TIMEOUT(exits, QList<int>{0}, 10000);
        // The file takes its name from the last part of the URL's path.
        const QString installer = DesktopUpdateService::downloadDirectory() + QStringLiteral("/kelvaro.deb");
        QCOMPARE(f->opener->opened, QStringList{installer});
        QCOMPARE(QFileInfo(installer).size(), qint64(3 * 1024 * 1024));
    }

    void knownSizeShowsWholePercentages() {
        ScriptedHttpServer server;
        ScriptedHttpServer::Answer answer = ScriptedHttpServer::ok(QByteArray(4 * 1024 * 1024, 'k'));
        // This is 1572865 of 4194304 bytes, just over 37.5%. The expected "37%" shows that the
        // percentage is cut down; rounding to the nearest would give 38%.
        answer.pauseAfter = 3 * 512 * 1024 + 1; // 37.5% and a byte
        server.enqueue(answer);
        UpdateBannerState *banner = bannerFor(server.url("/releases/kelvaro.deb").toString());
        QVERIFY(banner);
        BannerView view(banner);
        banner->startUpdateInstall();
        QTRY_COMPARE_WITH_TIMEOUT(view.button()->property("text").toString(), QStringLiteral("37%"), 5000);
        QVERIFY(!view.bar()->property("indeterminate").toBool());
        // No events run between the two reads, so the progress cannot move in between.
        QCOMPARE(view.bar()->property("value").toDouble(), banner->downloadProgress());
        server.release();
        QTRY_COMPARE_WITH_TIMEOUT(exits, QList<int>{0}, 10000);
    }

    void failureHalfWayLeavesNoFileAndOffersTheButtonAgain() {
        ScriptedHttpServer server;
        ScriptedHttpServer::Answer cut = ScriptedHttpServer::ok(QByteArray(2 * 1024 * 1024, 'x'));
        // The answer announces 2 MiB but the connection closes after 1 MiB, so the download fails
        // part way.
        cut.closeAfter = 1024 * 1024;
        server.enqueue(cut);
        UpdateBannerState *banner = bannerFor(server.url("/releases/kelvaro.deb").toString());
        QVERIFY(banner);
        BannerView view(banner);
        // The spy is set up before the download starts, so that no notice slips past it.
        QSignalSpy notices(f->navigator.get(), &Navigator::noticeRequested);
        banner->startUpdateInstall();
        QTRY_VERIFY_WITH_TIMEOUT(notices.size() == 1, 10000);
        QVERIFY2(notices[0][0].toString().startsWith("Update download failed: "), qPrintable(notices[0][0].toString()));
        QCOMPARE(notices[0][1].value<Navigator::NoticeKind>(), Navigator::Failure);
        QVERIFY(!banner->isDownloading());
        QCOMPARE(view.button()->property("text").toString(), QStringLiteral("Update"));
        QVERIFY(view.button()->isEnabled());
        QVERIFY(!view.bar()->isVisible());
        // The banner stays, so the user can try again from the same button.
        QVERIFY(banner->isVisible());
        QCOMPARE(entries(DesktopUpdateService::downloadDirectory()), QStringList{});
        QVERIFY(f->opener->opened.isEmpty());
        QVERIFY(exits.isEmpty());
    }

    // Each failure names its step; a failed hand-over tells where the downloaded file is and
    // keeps it, with a way to its folder.
    void failuresNameTheStepThatFailed_data() {
        QTest::addColumn<QString>("sha256");
        QTest::addColumn<bool>("openerFails");
        QTest::addColumn<QString>("message");
        // 64 characters is the length of a SHA-256 in hex, so the value is well formed and fails
        // only because it does not match the 64 KiB of 'i'.
        QTest::newRow("checksum") << QString(64, 'a') << false
                                  << "Update verification failed: the downloaded installer does not match its published checksum";
        // The message ends where the installer's path follows; the test appends it before
        // comparing.
        QTest::newRow("hand-over to the installer") << QString() << true
                                                    << "Update downloaded, but handing it to the installer failed. Open it yourself: ";
    }
    void failuresNameTheStepThatFailed() {
        QFETCH(QString, sha256);
        QFETCH(bool, openerFails);
        QFETCH(QString, message);
        ScriptedHttpServer server;
        server.enqueue(ScriptedHttpServer::ok(QByteArray(64 * 1024, 'i')));
        UpdateBannerState *banner = bannerFor(server.url("/releases/kelvaro_9.0.0_amd64.deb").toString(), sha256);
        QVERIFY(banner);
        BannerView view(banner);
        if (openerFails)
            f->opener->failing << QStringLiteral("opener.open");
        QSignalSpy notices(f->navigator.get(), &Navigator::noticeRequested);
        banner->startUpdateInstall();
        QTRY_VERIFY_WITH_TIMEOUT(notices.size() == 1, 10000);
        const QString installer = DesktopUpdateService::downloadDirectory() + QStringLiteral("/kelvaro_9.0.0_amd64.deb");
        const QString shown = notices[0][0].toString();
        QCOMPARE(notices[0][1].value<Navigator::NoticeKind>(), Navigator::Failure);
        QVERIFY(exits.isEmpty());
        QCOMPARE(view.button()->property("text").toString(), QStringLiteral("Update"));
        QVERIFY(view.button()->isEnabled());
        // The row exists in both cases, and only its visibility tells them apart.
        auto *fileRow = view.root->findChild<QQuickItem *>(QStringLiteral("downloadedFile"));
        QVERIFY(fileRow);
        // After a checksum mismatch the file is deleted and no path is offered, unlike a failed
        // hand-over, which keeps both.
        if (!openerFails) {
            QCOMPARE(shown, message);
            QCOMPARE(banner->downloadedFile(), QString());
            QVERIFY(!fileRow->isVisible());
            QCOMPARE(entries(DesktopUpdateService::downloadDirectory()), QStringList{});
            return;
        }
        QCOMPARE(shown, message + installer);
        QCOMPARE(notices[0][2].toInt(), UpdateBannerState::handOverNoticeMs);
        QCOMPARE(banner->downloadedFile(), installer);
        QVERIFY(fileRow->isVisible());
        // Why it failed stays beside the file once the message bar is gone.
        QCOMPARE(banner->handOverFailure(), QString::fromUtf8(UpdateBannerState::handOverFailedText) +
                                                QStringLiteral("opener.open failed on purpose"));
        auto *reason = view.root->findChild<QQuickItem *>(QStringLiteral("handOverFailure"));
        QVERIFY(reason && reason->isVisible());
        QCOMPARE(reason->property("text").toString(), banner->handOverFailure());
        auto *path = view.root->findChild<QQuickItem *>(QStringLiteral("installerPath"));
        QVERIFY(path && path->isVisible());
        QCOMPARE(path->property("path").toString(), installer);
        QCOMPARE(QFileInfo(installer).size(), qint64(64 * 1024));
        // Opening the folder goes through the same opener, so its failure has to be lifted first.
        // The record then holds the folder alone, because the failed attempt was not added to it.
        f->opener->failing.clear();
        banner->openDownloadFolder();
        QTRY_COMPARE(f->opener->opened, QStringList{DesktopUpdateService::downloadDirectory()});
    }
};

KELVARO_TEST_MAIN(TestUpdateBanner)
#include "tst_update_banner.moc"
