/*
 * Builds the surroundings of a dashboard test and takes them down again. One new identifier serves
 * as both the signed-in account and the stored pairing, so the program starts as an already paired
 * computer. Platform services are registered before the navigator is made and the pairing
 * restored, because program code looks them up in that shared registry. Tests then open screens
 * through the navigator and use a second store client, the phone, to change documents or see what
 * reached the emulator. Teardown stops the running work before it drops the services and clients.
 */
#include "dashboard_fixture.h"

#include "await.h"

#include "screens/routes.h"
#include "screens/pairing_screen.h"
#include "services/autostart_service.h"
#include "services/desktop_update_service.h"
#include "services/http_server_service.h"
#include "services/media_index.h"
#include "services/mdns_service.h"
#include "services/pairing_service.h"
#include "services/storage_settings_service.h"
#include "services/sync_service.h"
#include "services/transfer_manager.h"

#include "download/network_http_downloader.h"
#include "http/mhd_http_server.h"
#include "netinfo/socket_network_probe.h"

#include <QDir>
#include <QTest>
#include <QUuid>

namespace kelvaro::test {

using namespace kelvaro::platform;

namespace {
// Each step finishes at once, so code that awaits a broadcast goes on without any network traffic.
class SilentBroadcast : public DnsSdBroadcast {
public:
    QCoro::Task<> ready() override { co_return; }
    QCoro::Task<> start() override { co_return; }
    QCoro::Task<> stop() override { co_return; }
};
} // namespace

// The service description is ignored, and each call gives the caller an object of its own.
std::unique_ptr<DnsSdBroadcast> SilentAdvertiser::createBroadcast(DnsSdService) {
    return std::make_unique<SilentBroadcast>();
}

// Adds the first 12 of a random UUID's 32 hex digits, as in "dash-3f2a9c01b7de". Documents left in
// the emulator by one test therefore do not turn up under the account of the next.
QString DashboardFixture::newUid(const QString &name) {
    return name + u'-' + QUuid::createUuid().toString(QUuid::Id128).left(12);
}

DashboardFixture::DashboardFixture() {
    cloud = std::make_unique<DemoCloud>();
    GrpcDocumentStoreSettings settings;
    settings.emulatorHost = QStringLiteral("127.0.0.1:8080");
    phone = std::make_shared<GrpcDocumentStore>(settings); // no account: the administrator

    uid = newUid(QStringLiteral("dash"));
    email = uid + QStringLiteral("@example.com");
    // Waits for the sign-in to end, since restore() at the end of the constructor needs both the
    // account and the stored pairing.
    await(cloud->account->signInWithCustomToken(QString::fromLatin1(demoCustomToken(uid))));

    preferences = std::make_shared<FakePreferences>();
    // Must be the identifier signed in above: a usable paired identifier wins over the signed-in
    // one, so another value would point the program at a different account's documents.
    preferences->values[QStringLiteral("paired_uid")] = uid;
    preferences->values[QStringLiteral("paired_email")] = email;
    // The probe stays on this machine: nothing listens on the discard port, and "localhost"
    // resolves from the hosts file.
    preferences->values[QStringLiteral("reachability_resolver")] = QStringLiteral("127.0.0.1:9");
    preferences->values[QStringLiteral("reachability_host")] = QStringLiteral("localhost");
    launch = std::make_shared<FakeLaunchAtLogin>();
    opener = std::make_shared<FakeOpener>();
    pickers = std::make_shared<FakePickers>();
    // The fakes stay reachable through the fixture's members, so a test can change a preference or
    // make a call fail after this point.
    Platform::registerService<Preferences>(preferences);
    Platform::registerService<LaunchAtLogin>(launch);
    Platform::registerService<Opener>(opener);
    Platform::registerService<Pickers>(pickers);
    Platform::registerService<NetworkInfo>(std::make_shared<FixedNetworkInfo>());
    Platform::registerService<NetworkProbe>(std::make_shared<SocketNetworkProbe>());
    Platform::registerService<DnsSdAdvertiser>(std::make_shared<SilentAdvertiser>());
    Platform::registerService<HttpEngine>(std::make_shared<MhdHttpEngine>());
    Platform::registerService<HttpDownloader>(std::make_shared<NetworkHttpDownloader>());
    navigator = std::make_unique<app::Navigator>();
    app::installRoutes(*navigator);
    // As at start: the stored pairing and the sign-in make the owner's state, which runs the
    // catch-up.
    app::PairingService::instance().restore();
}

DashboardFixture::~DashboardFixture() {
    // The navigator goes while the services that its screens use are still there.
    navigator.reset();
    // Awaited, so that the server has stopped before its instance is reset below.
    await(app::HttpServerService::instance().stop());
    app::PairingService::reset();
    app::DesktopSyncService::instance().stop();
    // The wait also runs the event loop, without which pending coroutines could not go on.
    QTest::qWait(100); // let the last detached writes go out
    app::MdnsService::reset();
    app::HttpServerService::reset();
    app::MediaIndex::reset();
    app::DesktopUpdateService::reset();
    app::StorageSettingsService::reset();
    app::TransferManager::reset();
    app::AutostartService::reset();
    // Comes after the program's own services, which may still look up platform services while they
    // are being reset.
    Platform::reset();
    phone.reset();
    cloud.reset();
}

// The fixture keeps no pointer to the new screen; dashboard() finds it again through the
// navigator.
app::DashboardScreenState *DashboardFixture::open(int tab, bool showStorageSetup) {
    auto *screen = new app::DashboardScreenState(*navigator, tab, showStorageSetup);
    navigator->replace(screen);
    return screen;
}

app::DashboardScreenState *DashboardFixture::dashboard() const {
    // Gives null when another kind of screen is showing, so a test can also use it to see that the
    // dashboard has been left.
    return qobject_cast<app::DashboardScreenState *>(navigator->current());
}

bool DashboardFixture::onPairingScreen() const {
    return qobject_cast<app::PairingScreenState *>(navigator->current()) != nullptr;
}

DocumentSnapshot DashboardFixture::read(const QString &path) {
    // The emulator now and then closes an idle connection; the next call gets a fresh one.
    for (int attempt = 1;; ++attempt) {
        try {
            return await(phone->document(path).get());
        } catch (const platform::DocumentStoreError &e) {
            // Only Unavailable is tried again, at most three times with 200 ms between, so a
            // lasting outage reaches the test after two waits. Any other error is thrown on at
            // once.
            if (e.code() != platform::DocumentStoreError::Code::Unavailable || attempt == 3)
                throw;
            QTest::qWait(200);
        }
    }
}

// Unlike read(), this makes a single attempt, so an Unavailable error goes straight to the test.
void DashboardFixture::phoneWrites(const QString &path, const FieldMap &fields) {
    await(phone->document(path).merge(fields));
}

void DashboardFixture::phoneDeletes(const QString &path) { await(phone->document(path).remove()); }

void fileInIndex(const QString &root, const QString &folder, const QString &name, const QString &survey) {
    QDir().mkpath(root + u'/' + folder);
    QFile file(root + u'/' + folder + u'/' + name);
    // Ends the whole run, because later counts of files on this computer would be wrong without
    // the file. A folder that could not be made shows up here too, as a failed open.
    if (!file.open(QIODevice::WriteOnly) || file.write("jpeg") != 4)
        qFatal("cannot write a fixture file");
    app::MediaIndex::File filed;
    filed.root = root;
    filed.folder = folder;
    filed.fileName = name;
    filed.surveyId = survey;
    // The length of the "jpeg" written above; the two must change together.
    filed.size = 4;
    app::MediaIndex::instance().record(filed);
}

} // namespace kelvaro::test
