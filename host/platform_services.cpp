/*
 * Creates the real implementation of each platform interface and registers it with Platform under
 * that interface. Most are independent, but the cloud part is built as a chain: the cloud app and
 * the secret store go into the account service, and the account then goes into the document store
 * and the cloud functions. These objects are shared pointers, so every part that receives the
 * account sees the same sign-in.
 */
#include "platform_services.h"

#include "autostart/autostart.h"
#include "cloud/account/rest_account_service.h"
#include "cloud/account/secret_store.h"
#include "cloud/project/default_cloud_app.h"
#include "cloud/documents/grpc_document_store.h"
#include "cloud/functions/https_cloud_functions.h"
#include "download/network_http_downloader.h"
#ifdef Q_OS_MACOS
#include "dnssd/dnssd_advertiser.h"
#else
#include "dnssd/avahi_advertiser.h"
#endif
#include "http/mhd_http_server.h"
#include "netinfo/socket_network_probe.h"
#include "netinfo/system_network_info.h"
#include "opener/process_opener.h"
#include "packageinfo/build_package_info.h"
#include "pickers/dialog_pickers.h"
#include "preferences/settings_preferences.h"
#include "tray/system_tray_icon.h"
#include "window/quick_window_manager.h"

#include <QQuickWindow>
#include <QStandardPaths>

#include <memory>

namespace kelvaro::host {

using namespace kelvaro::platform;

// The application and organisation names must be set before this call: Qt builds AppDataLocation
// from them, and the sign-in file would otherwise land in another folder. The window belongs to
// the caller; only its address is passed on.
void registerPlatformServices(QQuickWindow &mainWindow) {
#ifdef Q_OS_MACOS
    Platform::registerService<DnsSdAdvertiser>(std::make_shared<DnsServiceAdvertiser>());
#else
    Platform::registerService<DnsSdAdvertiser>(std::make_shared<AvahiAdvertiser>());
#endif
    // The account must exist before the app is initialised: it reads the kept sign-in then.
    auto cloudApp = std::make_shared<DefaultCloudApp>();
    // Where no keychain answers, the sign-in goes to a file of the program's data that only
    // this user can read, so that a restart does not sign the surveyor out.
    const QString privateFile =
        QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/private/sign-in.json");
    // The keychain is the first argument and the file the second: the file is used only once the
    // keychain fails. The service name is part of the lookup, so a changed name no longer finds a
    // sign-in kept under the old one.
    auto secrets = std::make_shared<KeychainOrFileSecretStore>(
        std::make_shared<KeychainSecretStore>(QStringLiteral("Kelvaro Computer")),
        std::make_shared<PrivateFileSecretStore>(privateFile));
    auto account = std::make_shared<RestAccountService>(cloudApp, secrets);
    GrpcDocumentStoreSettings documentSettings;
    documentSettings.projectId = QStringLiteral(KELVARO_CLOUD_PROJECT_ID);
    // An emulator-only project talks to the local demo cloud unless told otherwise.
    if (documentSettings.projectId.startsWith(QLatin1String("demo-")) && qEnvironmentVariableIsEmpty("FIRESTORE_EMULATOR_HOST"))
        documentSettings.emulatorHost = QStringLiteral("127.0.0.1:8080");
    documentSettings.account = StoreAccount::of(account);
    auto documents = std::make_shared<GrpcDocumentStore>(documentSettings);
    // One object serves both interfaces, so both work on the same store; two separate stores would
    // not share their state.
    Platform::registerService<DocumentStore>(documents);
    Platform::registerService<DocumentStoreClient>(documents);
    Platform::registerService<CloudFunctions>(std::make_shared<HttpsCloudFunctions>(cloudApp, account));
    Platform::registerService<NetworkProbe>(std::make_shared<SocketNetworkProbe>());
    Platform::registerService<Pickers>(std::make_shared<DialogPickers>());
    Platform::registerService<AccountService>(account);
    Platform::registerService<CloudApp>(cloudApp);
    Platform::registerService<PackageInfo>(std::make_shared<BuildPackageInfo>());
    Platform::registerService<Preferences>(std::make_shared<SettingsPreferences>());
    Platform::registerService<TrayIcon>(std::make_shared<SystemTrayIcon>());
    Platform::registerService<WindowManager>(std::make_shared<QuickWindowManager>(&mainWindow));
#ifdef Q_OS_MACOS
    // The label also names the property list file, so changing it would leave an earlier file
    // behind that isEnabled and disable no longer look at.
    Platform::registerService<LaunchAtLogin>(std::make_shared<LaunchAgentAutostart>(QStringLiteral("com.kelvaro.computer")));
#else
    Platform::registerService<LaunchAtLogin>(std::make_shared<XdgAutostart>());
#endif
    Platform::registerService<NetworkInfo>(std::make_shared<SystemNetworkInfo>());
    Platform::registerService<Opener>(std::make_shared<ProcessOpener>());
    Platform::registerService<HttpEngine>(std::make_shared<MhdHttpEngine>());
    Platform::registerService<HttpDownloader>(std::make_shared<NetworkHttpDownloader>());
}

} // namespace kelvaro::host
