// The pairing screen against the demo cloud's emulators: the session document, the phone's
// acceptance, the LAN hand-over through the real server, and the QR code read back.
#include "test_main.h"
#include "await.h"
#include "demo_cloud.h"
#include "fakes.h"
#include "log_capture.h"

#define ZX_USE_UTF8
#include <ZXing/ReadBarcode.h>

#include "app_root.h"
#include "qr_code.h"
#include "screens/routes.h"
#include "screens/dashboard/dashboard_screen.h"
#include "screens/pairing_screen.h"
#include "services/http_server_service.h"
#include "services/mdns_service.h"
#include "services/pairing_service.h"
#include "services/sync_service.h"

#include "http/mhd_http_server.h"
#include "kelvaro/common/local_ip.h"
#include "kelvaro/platform/dnssd.h"
#include "kelvaro/platform/network_info.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPainter>
#include <QQuickItem>
#include <QQuickView>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpServer>
#include <QUuid>

using namespace kelvaro;
using namespace kelvaro::app;
using namespace kelvaro::platform;
using namespace kelvaro::test;

namespace {

// Gives the program a fixed machine to describe. The host name and system version returned here
// come back word for word in the session document and the QR payload, so changing either one
// breaks those expectations.
class FixedNetworkInfo : public NetworkInfo {
public:
    // Read afresh on every call to interfaces(), so a test can swap the addresses through the
    // shared pointer, as long as it does so before it opens the screen.
    QList<NetworkInterfaceAddresses> list;
    QList<NetworkInterfaceAddresses> interfaces() const override { return list; }
    QString hostName() const override { return QStringLiteral("survey-laptop"); }
    QString osVersion() const override { return QStringLiteral("Debian GNU/Linux 12 (bookworm)"); }
};

// Records the advertisements the program asks for; the daemon itself is tested elsewhere.
class RecordingAdvertiser : public DnsSdAdvertiser {
public:
    // A name is added when a broadcast's start() runs, not when the broadcast is created, so an
    // advertisement that is prepared but never started leaves no trace here.
    QStringList started; // instance names, in order
    class Broadcast : public DnsSdBroadcast {
    public:
        // Keeps a reference to the advertiser, which must therefore outlive its broadcasts. The
        // fixture holds the advertiser until the next init() replaces it, after cleanup() has
        // reset MdnsService.
        Broadcast(RecordingAdvertiser &owner, QString name) : _owner(owner), _name(std::move(name)) {}
        QCoro::Task<> ready() override { co_return; }
        QCoro::Task<> start() override {
            _owner.started << _name;
            co_return;
        }
        QCoro::Task<> stop() override { co_return; }

    private:
        RecordingAdvertiser &_owner;
        QString _name;
    };
    // Only the service's name is kept; its other fields are dropped, so tests can check under
    // which name the program advertises and nothing more.
    std::unique_ptr<DnsSdBroadcast> createBroadcast(DnsSdService service) override {
        return std::make_unique<Broadcast>(*this, service.name);
    }
};

// "pair" becomes "pair-" and 12 random hex digits. A fresh account for each use keeps documents
// left in the emulators by earlier tests or runs from being mistaken for this one's.
QString newUid(const QString &name) { return name + u'-' + QUuid::createUuid().toString(QUuid::Id128).left(12); }

// Returns the decoded text, a '|' and the error correction level, so that one comparison checks
// both. An image that can't be decoded gives "<unreadable>", which matches no payload.
QString decodeQr(const QImage &code) {
    // The code is drawn on a transparent background; the screen shows it on a white card.
    QImage card(code.size() + QSize(40, 40), QImage::Format_RGB32);
    card.fill(Qt::white);
    // The 20 pixel offset centres the code on a card 40 pixels larger, leaving a white margin on
    // each side. The painter is a temporary that ends with this statement, so the card is free to
    // be converted on the next one.
    QPainter(&card).drawImage(20, 20, code);
    const QImage gray = card.convertToFormat(QImage::Format_Grayscale8);
    // The view points into the pixels of gray without copying them, so gray must live until the
    // barcode is read. The line length is passed separately because QImage pads each line to a
    // multiple of 4 bytes: a 250 pixel code makes a card 290 wide, with 292 bytes a line.
    const ZXing::ImageView view(gray.constBits(), gray.width(), gray.height(), ZXing::ImageFormat::Lum,
                                int(gray.bytesPerLine()));
    const ZXing::Result result = ZXing::ReadBarcode(view);
    if (!result.isValid())
        return QStringLiteral("<unreadable>");
    return QString::fromStdString(result.text()) + u'|' + QString::fromStdString(result.ecLevel());
}

// Listening on port 0 lets the system pick a free port. The probe closes on return, which leaves
// the port open to the server that the caller starts next.
quint16 freeLoopbackPort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

} // namespace

// QTest columns and QFETCH carry values as meta types, so both types used in the data tables are
// declared here, at global scope as the macro requires.
Q_DECLARE_METATYPE(kelvaro::platform::FieldMap)
Q_DECLARE_METATYPE(QList<kelvaro::platform::NetworkInterfaceAddresses>)

class TestPairingScreen : public QObject {
    Q_OBJECT

    std::unique_ptr<DemoCloud> cloud;
    // A separate client of the same emulator: what it reads has really reached the server, and
    // what it writes reaches the screen only through the server.
    std::shared_ptr<GrpcDocumentStore> phone; // the phone's own client, as administrator
    // The fakes are held here as well as registered with the platform, so a test can inspect what
    // the program stored, or make a write fail, on the very object the program uses.
    std::shared_ptr<FakePreferences> preferences;
    std::shared_ptr<FixedNetworkInfo> network;
    std::shared_ptr<RecordingAdvertiser> advertiser;
    std::unique_ptr<Navigator> navigator;
    // Filled by waitForSession(). cleanup() takes the list and leaves it empty for the next test.
    QStringList sessions; // written by the screens of a test, to be gone after it

    // Makes a new pairing screen the current one. It returns before the session is written, so
    // callers go through waitForSession() before they touch the document.
    PairingScreenState *openScreen() {
        auto *screen = new PairingScreenState(*navigator);
        navigator->replace(screen);
        return screen;
    }

    // Follows the screen's present identifier, so the result changes after regenerate(). A test
    // that still needs the earlier document has to keep the earlier string.
    QString sessionPath(const PairingScreenState *screen) {
        return QStringLiteral("pairing_sessions/") + screen->sessionId();
    }

    bool sessionExists(const QString &path) { return await(phone->document(path).get()).exists(); }

    // Waits until the screen has written its session document.
    QString waitForSession(PairingScreenState *screen) {
        // An identifier alone is not enough: the screen must also have begun checking. A timeout
        // gives an empty string, which the callers verify themselves so that the failure ends the
        // test and not just this helper.
        if (!QTest::qWaitFor([&] { return !screen->sessionId().isEmpty() && screen->isChecking(); }, 10000))
            return {};
        // Regenerating gives a screen a second session, so this is called again after it and both
        // paths end up in the list.
        sessions << sessionPath(screen);
        return sessions.last();
    }

    // A merge changes only the fields given. The screen's own fields stay as they were, so a
    // session accepted through "paired" alone still has the status "pending".
    void phoneAccepts(const QString &path, const FieldMap &fields) { await(phone->document(path).merge(fields)); }

    // Null while any other screen is current, so it serves both as the condition to wait for and
    // as access to the dashboard. It looks at the navigator anew on each call.
    DashboardScreenState *dashboard() { return qobject_cast<DashboardScreenState *>(navigator->current()); }

private slots:
    // Runs before every test function and every data row. The services are registered before the
    // navigator and its screens exist, so that a screen finds the fakes from its first moment.
    void init() {
        cloud = std::make_unique<DemoCloud>();
        GrpcDocumentStoreSettings settings;
        settings.emulatorHost = QStringLiteral("127.0.0.1:8080");
        settings.cacheDirectory = QDir::temp().filePath(QStringLiteral("phone-cache"));
        phone = std::make_shared<GrpcDocumentStore>(settings);
        preferences = std::make_shared<FakePreferences>();
        network = std::make_shared<FixedNetworkInfo>();
        // The default address, which the session document is expected to show as its "ip". Tests
        // about the choice of address replace the whole list.
        network->list = {{QStringLiteral("eth0"), {QStringLiteral("192.168.1.20")}}};
        advertiser = std::make_shared<RecordingAdvertiser>();
        Platform::registerService<Preferences>(preferences);
        Platform::registerService<NetworkInfo>(network);
        Platform::registerService<DnsSdAdvertiser>(advertiser);
        navigator = std::make_unique<Navigator>();
        installRoutes(*navigator);
    }

    // The order matters: the screen closes first, then its deletions are awaited through the
    // phone's client, then the services stop and are reset. The platform, the phone and the cloud
    // go last because the work still under way needs them.
    void cleanup() {
        // Destroying the navigator closes the open screen, which sets off the session deletions
        // polled for just below.
        navigator.reset();
        // Closing deletes each session; one left behind would be offered to the next phone.
        for (const QString &path : std::exchange(sessions, {}))
            QTRY_VERIFY_WITH_TIMEOUT(!sessionExists(path), 5000);
        // Runs after each test, although only the LAN hand-over test starts the server itself.
        HttpServerService::instance().stop();
        // A pairing started the catch-up; the next test pairs afresh.
        DesktopSyncService::instance().stop();
        PairingService::reset();
        MdnsService::reset();
        HttpServerService::reset();
        QTest::qWait(50); // let detached deletions and writes go out
        Platform::reset();
        phone.reset();
        cloud.reset();
    }

    void localAddressRule_data() {
        QTest::addColumn<QList<NetworkInterfaceAddresses>>("interfaces");
        QTest::addColumn<QString>("expected");
        using L = QList<NetworkInterfaceAddresses>;
        QTest::newRow("first listed wins over 192.168")
            << L{{"eth0", {"10.0.0.5"}}, {"wlan0", {"192.168.1.20"}}} << "10.0.0.5";
        QTest::newRow("loopback and link-local skipped")
            << L{{"lo", {"127.0.0.1"}}, {"eth0", {"169.254.3.4", "192.168.0.7"}}} << "192.168.0.7";
        QTest::newRow("any 172 address counts") << L{{"eth0", {"172.200.1.1"}}} << "172.200.1.1";
        // A public address is not used as a fallback; the result is no address at all.
        QTest::newRow("public address only") << L{{"eth0", {"203.0.113.9"}}} << "";
        QTest::newRow("second address of an interface") << L{{"eth0", {"203.0.113.9", "10.1.2.3"}}} << "10.1.2.3";
        QTest::newRow("no interfaces") << L{} << "";
    }
    void localAddressRule() {
        QFETCH(QList<NetworkInterfaceAddresses>, interfaces);
        QFETCH(QString, expected);
        // No address found is an empty optional, turned into the "" that the rows expect.
        QCOMPARE(common::chooseLocalIp(interfaces).value_or(QString()), expected);
    }

    void qrCodeReadsBackAsThePayload() {
        network->list = {{"eth0", {"10.0.0.5"}}, {"wlan0", {"192.168.1.20"}}};
        auto *screen = openScreen();
        QVERIFY(!waitForSession(screen).isEmpty());

        const QString id = screen->sessionId();
        // The pattern of a random (version 4) UUID in lower case: the third group starts with 4
        // and the fourth with 8, 9, a or b.
        QVERIFY2(QRegularExpression(QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"))
                     .match(id)
                     .hasMatch(),
                 qPrintable(id));
        // Compared as text and not as parsed JSON, so the order of the keys and the absence of
        // spaces count too. The address is the first one listed above.
        const QString expected = QStringLiteral("{\"type\":\"brevanta_pair\",\"sessionId\":\"%1\",\"os\":\"Linux\","
                                                "\"osVersion\":\"Debian GNU/Linux 12 (bookworm)\",\"hostname\":\"survey-laptop\","
                                                "\"ip\":\"10.0.0.5\",\"port\":3511}")
                                     .arg(id);
        QCOMPARE(screen->qrData(), expected);
        QCOMPARE(screen->statusText(), QStringLiteral("Waiting for mobile scan..."));

        // Through the view's image address, as the screen draws it, at level L.
        QrImageProvider provider;
        QSize size;
        const QImage image = provider.requestImage(screen->qrImageSource().mid(int(qstrlen("image://qr/"))), &size,
                                                   QSize(250, 250));
        QCOMPARE(size, QSize(250, 250));
        QCOMPARE(image.pixelColor(0, 0).alpha(), 0); // transparent background
        // The "|L" is the error correction level that decodeQr() appends to the text.
        QCOMPARE(decodeQr(image), expected + QStringLiteral("|L"));
    }

    void sessionAcceptedWithTokenPairs() {
        LogCapture log;
        auto *screen = openScreen();
        const QString path = waitForSession(screen);
        QVERIFY(!path.isEmpty());
        // The session as a phone finds it before accepting: pending, unpaired, and with the
        // address and port of the desktop.
        const DocumentSnapshot created = await(phone->document(path).get());
        QCOMPARE(created.getString("status"), QStringLiteral("pending"));
        QCOMPARE(created.getBool("paired"), false);
        QCOMPARE(created.getString("os"), QStringLiteral("Linux"));
        QCOMPARE(created.getString("hostname"), QStringLiteral("survey-laptop"));
        QCOMPARE(created.getString("ip"), QStringLiteral("192.168.1.20"));
        QCOMPARE(created.getInteger("port"), 3511);
        // The time itself varies from run to run, so only its presence is checked.
        QVERIFY(created.getTimestamp("created_at"));

        const QString uid = newUid(QStringLiteral("pair"));
        const QString device = QStringLiteral("users/%1/devices/desktop").arg(uid);
        // The phone watches the device document: the pairing marks it "paired", and the
        // dashboard that opens next says "online" soon after.
        QStringList deviceStatuses;
        // The statuses are collected as they arrive because "paired" is soon replaced by "online",
        // and a single later read could miss it. Snapshots from the cache are skipped, so only
        // states the server has sent are counted. The list is declared before the registration and
        // so outlives it.
        ListenerRegistration watch = phone->document(device).listen(
            [&deviceStatuses](const DocumentSnapshot &snapshot) {
                if (snapshot.exists() && !snapshot.fromCache())
                    deviceStatuses << snapshot.getString("status").value_or(QString());
            },
            [](const DocumentStoreError &) {});
        // Attached before the phone accepts, so that the notice can't come before the spy.
        QSignalSpy notices(navigator.get(), &Navigator::noticeRequested);
        phoneAccepts(path, {{"status", "authorized"},
                            {"token", QString::fromLatin1(demoCustomToken(uid))},
                            {"uid", uid},
                            {"email", "asha@example.com"}});

        QTRY_VERIFY_WITH_TIMEOUT(dashboard(), 10000);
        QCOMPARE(dashboard()->initialTabIndex(), 2);
        QVERIFY(dashboard()->showStorageSetup());
        QCOMPARE(cloud->account->currentUser()->uid, uid);
        QCOMPARE(preferences->values.value("paired_uid").toString(), uid);
        QCOMPARE(preferences->values.value("paired_email").toString(), QStringLiteral("asha@example.com"));
        QCOMPARE(notices.size(), 1);
        // The notice names the address because the session carried an email; tests whose session
        // has none expect "Pairing successful!" instead.
        QCOMPARE(notices[0][0].toString(), QStringLiteral("Paired successfully with asha@example.com!"));
        QCOMPARE(notices[0][2].toInt(), 3000);
        QVERIFY(log.indexOf(QStringLiteral("Desktop signed in successfully with custom token: ") + uid) >= 0);
        // Comparing the whole list demands exactly one advertisement, under the name derived from
        // this account. It may start after the dashboard has opened, hence the wait.
        QTRY_COMPARE_WITH_TIMEOUT(advertiser->started, QStringList{MdnsService::instanceName(uid)}, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(!sessionExists(path), 5000);
        // The write goes through the durable write queue, which a loaded machine makes slow.
        QTRY_VERIFY2_WITH_TIMEOUT(deviceStatuses.contains(QStringLiteral("paired")), qPrintable(deviceStatuses.join(u',')),
                                  20000);
        QCOMPARE(await(phone->document(device).get()).getString("hostname"), QStringLiteral("survey-laptop"));
    }

    // What the phone writes into the session, and whether that pairs.
    void sessionStates_data() {
        QTest::addColumn<FieldMap>("fields");
        QTest::addColumn<bool>("pairs");
        QTest::addColumn<QString>("logged");
        // QTest calls the data function once, before init() runs for the first row, so nothing
        // here may use the fixture's members.
        const QString token = QString::fromLatin1(demoCustomToken(newUid(QStringLiteral("state"))));
        QTest::newRow("accepted without token") << FieldMap{{"status", "authorized"}} << false << QString();
        QTest::newRow("accepted with empty token") << FieldMap{{"status", "authorized"}, {"token", ""}} << false << QString();
        // The token is usable, but the status is still "pending" and "paired" is false, so the
        // session doesn't count as accepted.
        QTest::newRow("token but not accepted") << FieldMap{{"token", token}} << false << QString();
        // A number where a string belongs is an error in the check, which is logged, unlike a
        // missing or empty token, which expects no log line here.
        QTest::newRow("token of another type")
            << FieldMap{{"status", "authorized"}, {"token", 42}} << false << QStringLiteral("Pairing check error: ");
        // Either sign of acceptance is enough: "paired" set to true works with the status left at
        // "pending".
        QTest::newRow("paired true while status pending")
            << FieldMap{{"paired", true}, {"token", token}} << true << QString();
    }
    void sessionStates() {
        QFETCH(FieldMap, fields);
        QFETCH(bool, pairs);
        QFETCH(QString, logged);
        LogCapture log;
        auto *screen = openScreen();
        const QString path = waitForSession(screen);
        QVERIFY(!path.isEmpty());
        phoneAccepts(path, fields);
        if (pairs) {
            QTRY_VERIFY_WITH_TIMEOUT(dashboard(), 10000);
            return;
        }
        QTest::qWait(2500); // two checks at least
        // The same screen is still current and still checking: a session that can't be used yet
        // doesn't end the wait for one that can.
        QCOMPARE(navigator->current(), screen);
        QVERIFY(!screen->isPaired());
        QVERIFY(screen->isChecking());
        // Every check fails alike: one line for the lot, not one a check.
        if (!logged.isEmpty())
            QVERIFY2(log.linesStartingWith(logged).size() == 1, qPrintable(log.lines().join(u'\n')));
    }

    void regenerateReplacesTheSession() {
        auto *screen = openScreen();
        const QString first = waitForSession(screen);
        QVERIFY(!first.isEmpty());
        QVERIFY(sessionExists(first));

        screen->regenerate();
        // The new session is written asynchronously, so both the changed identifier and the
        // restarted checks are awaited.
        QTRY_VERIFY_WITH_TIMEOUT(sessionPath(screen) != first && screen->isChecking(), 10000);
        // The condition has just been met, so this returns at once; it is called to put the second
        // path on the list for cleanup().
        const QString second = waitForSession(screen);
        QTRY_VERIFY_WITH_TIMEOUT(!sessionExists(first), 5000);
        QVERIFY(sessionExists(second));
        QVERIFY(screen->qrData().contains(screen->sessionId()));

        // The old session is no longer watched, even if the phone accepts it now.
        const QString uid = newUid(QStringLiteral("old"));
        // The first document has already been deleted, so this merge creates it again with only
        // these fields.
        phoneAccepts(first, {{"status", "authorized"}, {"token", QString::fromLatin1(demoCustomToken(uid))}, {"uid", uid}});
        QTest::qWait(2500);
        QVERIFY(!screen->isPaired());
        QVERIFY(!preferences->values.contains("paired_uid"));
        // The first path is still on the list, and no screen will delete the recreated document.
        // Left in place, it would make cleanup() wait until its timeout and fail.
        await(phone->document(first).remove());
    }

    void closingDeletesTheSession() {
        auto *screen = openScreen();
        const QString path = waitForSession(screen);
        QVERIFY(!path.isEmpty());
        // The navigator may destroy the replaced screen at once or later. The guarded pointer
        // allows for both: the screen is gone, or it has stopped checking.
        QPointer<PairingScreenState> guard(screen);
        navigator->replace(new DashboardScreenState(*navigator, 0, false));
        QVERIFY(!guard || !guard->isChecking());
        QTRY_VERIFY_WITH_TIMEOUT(!sessionExists(path), 5000);
    }

    // A LAN hand-over is a sign-in and a completion; with the session accepted at the same
    // moment, that is three roads to one pairing, completed once.
    void lanHandOverAndSessionTogetherPairOnce() {
        // The other tests do without a real HTTP engine. It has to be registered before the server
        // service starts.
        Platform::registerService<HttpEngine>(std::make_shared<MhdHttpEngine>());
        const quint16 port = freeLoopbackPort();
        await(HttpServerService::instance().start(QStringLiteral("127.0.0.1"), port));
        auto *screen = openScreen();
        const QString path = waitForSession(screen);
        QVERIFY(!path.isEmpty());
        // Both spies are attached after the screen has opened, so the navigation that opened it
        // isn't counted and one change means the dashboard alone.
        QSignalSpy navigations(navigator.get(), &Navigator::currentChanged);
        QSignalSpy notices(navigator.get(), &Navigator::noticeRequested);

        const QString uid = newUid(QStringLiteral("lan"));
        const QByteArray token = demoCustomToken(uid);
        // The session and the HTTP request below carry the same token and account, so whichever
        // comes first, the other finds the pairing done or under way.
        phoneAccepts(path, {{"status", "authorized"}, {"token", QString::fromLatin1(token)}, {"uid", uid}});
        QNetworkAccessManager http;
        QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1/auth/token").arg(port)));
        request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
        // Declared after the manager, the reply is destroyed before it, so the manager doesn't
        // delete it a second time.
        std::unique_ptr<QNetworkReply> reply(http.post(request, "{\"token\":\"" + token + "\"}"));
        QTRY_VERIFY_WITH_TIMEOUT(reply->isFinished(), 10000);
        QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);

        QTRY_VERIFY_WITH_TIMEOUT(dashboard(), 10000);
        QTest::qWait(2000); // room for a second completion to show itself
        QCOMPARE(navigations.size(), 1);
        QCOMPARE(notices.size(), 1);
        QCOMPARE(notices[0][0].toString(), QStringLiteral("Pairing successful!"));
        // The exact list shows that the advertisement, too, was started once.
        QCOMPARE(advertiser->started, QStringList{MdnsService::instanceName(uid)});
        QCOMPARE(preferences->values.value("paired_uid").toString(), uid);
    }

    void refusedTokenStillPairsWithThePhonesAccount() {
        LogCapture log;
        auto *screen = openScreen();
        const QString path = waitForSession(screen);
        QVERIFY(!path.isEmpty());
        // The sign-in fails on this token, yet the pairing goes on with the uid the phone wrote
        // into the session.
        phoneAccepts(path, {{"status", "authorized"}, {"token", "not-a-token"}, {"uid", "uid-from-phone"}});
        QTRY_VERIFY_WITH_TIMEOUT(dashboard(), 10000);
        QVERIFY(log.indexOf(QStringLiteral("Firebase Auth signInWithCustomToken error (handled/bypassed for keychain): ")) >= 0);
        // Paired but not signed in: the uid is stored while no account is current. Without an
        // email in the session, its key is absent and not merely empty.
        QVERIFY(!cloud->account->currentUser());
        QCOMPARE(preferences->values.value("paired_uid").toString(), QStringLiteral("uid-from-phone"));
        QVERIFY(!preferences->values.contains("paired_email"));
        QTRY_COMPARE_WITH_TIMEOUT(advertiser->started, QStringList{MdnsService::instanceName("uid-from-phone")}, 5000);
    }

    void completionWithoutAnyAccount() {
        auto *screen = openScreen();
        QVERIFY(!waitForSession(screen).isEmpty());
        QSignalSpy notices(navigator.get(), &Navigator::noticeRequested);
        // With no account given, the screen still hands over to the dashboard, but nothing is
        // stored and nothing is advertised.
        await(screen->_completePairing(QString(), QString()));
        QVERIFY(dashboard());
        QCOMPARE(notices.size(), 1);
        QCOMPARE(notices[0][0].toString(), QStringLiteral("Pairing successful!"));
        QVERIFY(preferences->values.isEmpty());
        // Gives an unwanted advertisement time to show itself before the list is checked.
        QTest::qWait(200);
        QVERIFY(advertiser->started.isEmpty());
    }

    void viewDrawsTheCodeThenTheSuccessCard() {
        QQuickView view;
        registerQmlTypes(view);
        BrevantaDesktopApp *root = runApp(view);
        // The screen belongs to the navigator of the app shown in the view, not to the fixture's,
        // so openScreen() can't be used here.
        auto *screen = new PairingScreenState(*root->navigator());
        root->navigator()->replace(screen);
        auto *loader = view.rootObject()->findChild<QQuickItem *>("screenLoader");
        QTRY_VERIFY(loader->property("item").value<QQuickItem *>() &&
                    loader->property("item").value<QQuickItem *>()->objectName() == "PairingScreen");
        // These items belong to the pairing screen, so they are used only while it is shown. The
        // notice is looked up from the view's root further down, after the dashboard has taken
        // over.
        auto *item = loader->property("item").value<QQuickItem *>();
        const auto child = [&](const char *name) { return item->findChild<QQuickItem *>(name); };

        QTRY_VERIFY_WITH_TIMEOUT(child("qrCard")->isVisible(), 5000);
        QVERIFY(!waitForSession(screen).isEmpty());
        QTRY_COMPARE(child("qrCode")->property("status").toInt(), 1); // Image.Ready
        QCOMPARE(child("qrCode")->width(), 250.0);
        QCOMPARE(child("status")->property("text").toString(), QStringLiteral("Waiting for mobile scan..."));
        QVERIFY(!child("successCard")->isVisible());

        const QString first = screen->sessionId();
        // Emits the button's clicked signal directly, with no mouse event, so the test doesn't
        // depend on where the button lies.
        QMetaObject::invokeMethod(child("regenerate"), "clicked");
        QTRY_VERIFY_WITH_TIMEOUT(screen->sessionId() != first, 5000);
        QVERIFY(!waitForSession(screen).isEmpty());

        // Completion shows the success card until the dashboard replaces the screen.
        QSignalSpy navigations(root->navigator(), &Navigator::currentChanged);
        const QString uid = newUid(QStringLiteral("view"));
        // A QCoro task runs at once up to its first suspension, so the success state is set when
        // this call returns. The task is kept and not awaited yet: until the event loop runs
        // again, the sign-in can't finish and the card stays in view for the checks below.
        auto completion = screen->_completePairing(QString(), uid, QString::fromLatin1(demoCustomToken(uid)));
        QVERIFY(child("successCard")->isVisible()); // while the sign-in is under way
        QVERIFY(!child("qrCard")->isVisible());
        QVERIFY(!child("regenerate")->isVisible());
        QCOMPARE(child("subtitle")->property("text").toString(), QStringLiteral("पेयरिंग सफल हो गई है!"));
        await(std::move(completion));
        QCOMPARE(navigations.size(), 1);
        auto *notice = view.rootObject()->findChild<QQuickItem *>("notice");
        QTRY_VERIFY(notice->isVisible());
        QCOMPARE(notice->property("text").toString(), QStringLiteral("Pairing successful!"));
    }

    void failedCompletionShowsTheCodeAgain() {
        auto *screen = openScreen();
        QVERIFY(!waitForSession(screen).isEmpty());
        // An identifier that would reach another document path is refused before anything is stored.
        await(screen->_completePairing(QString(), QStringLiteral("x/devices/desktop/../../other")));
        // The failure doesn't reach the caller as an exception; the screen catches it and reports
        // it in its status text.
        QVERIFY2(screen->statusText().startsWith(QStringLiteral("Pairing failed: ")), qPrintable(screen->statusText()));
        QVERIFY(preferences->values.isEmpty());
        QVERIFY(!screen->isPaired());

        // Makes the fake refuse this one write. The identifier is acceptable this time, so the
        // failure comes from the storing and not from the check before it.
        preferences->failing << QStringLiteral("preferences.setString paired_uid");
        await(screen->_completePairing(QString(), QStringLiteral("uid-x")));
        QCOMPARE(navigator->current(), screen);
        QVERIFY(!screen->isPaired());
        QVERIFY2(screen->statusText().startsWith(QStringLiteral("Pairing failed: ")), qPrintable(screen->statusText()));
        // The session is no longer checked after a failure, so the phone's acceptance can't
        // complete this pairing; the sign-in below has to.
        QVERIFY(!screen->isChecking());

        // Another road can still complete it: a sign-in while the screen offers the pairing.
        preferences->failing.clear();
        // The refusal had to be lifted first, because completing the pairing stores the same key
        // again.
        await(cloud->account->signInWithCustomToken(QString::fromLatin1(demoCustomToken(QStringLiteral("uid-x")))));
        QTRY_VERIFY_WITH_TIMEOUT(dashboard(), 5000);
        QCOMPARE(preferences->values.value("paired_uid").toString(), QStringLiteral("uid-x"));
    }
};

// The test class is declared in this source file and not in a header, so the moc output included
// below has to be compiled along with it.
KELVARO_TEST_MAIN(TestPairingScreen)
#include "tst_pairing_screen.moc"
