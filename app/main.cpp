#include "main.h"

#include "app_root.h"
#include "cloud_config.h"
#include "pairing_token.h"
#include "services/autostart_service.h"
#include "services/http_server_service.h"
#include "services/media_index.h"
#include "services/pairing_service.h"
#include "services/process_exit.h"
#include "services/tray_service.h"

#include "kelvaro/common/firestore_service.h"
#include "kelvaro/common/pairing.h"
#include "kelvaro/platform/cloud.h"
#include "kelvaro/platform/launch_at_login.h"
#include "kelvaro/platform/log.h"
#include "kelvaro/platform/preferences.h"
#include "kelvaro/platform/tasks.h"
#include "kelvaro/platform/window_manager.h"

#include <QCoreApplication>
#include <QQuickView>


namespace kelvaro::app {

using platform::Platform;

namespace {

void logStepError(const char *prefix, const std::exception &e) {
    qCWarning(lcStartup).noquote() << QString::fromLatin1(prefix) + errorText(e);
}

const QString appName = QStringLiteral("Kelvaro Computer");

platform::WindowOptions mainWindowOptions() {
    platform::WindowOptions options;
    options.size = QSize(420, 760);
    options.minimumSize = QSize(380, 640);
    options.center = true;
    options.backgroundColor = Qt::white;
    options.skipTaskbar = false;
    options.title = appName;
    return options;
}

QCoro::Task<> setUpWindow() {
    auto &windowManager = Platform::service<platform::WindowManager>();
    co_await windowManager.ensureInitialized();
    // Not awaited: the window gets ready while the services start.
    runDetached(windowManager.waitUntilReadyToShow(mainWindowOptions(), [&windowManager]() -> QCoro::Task<> {
                    windowManager.show();
                    windowManager.focus();
                    windowManager.setPreventClose(true);
                    co_return;
                }),
                QStringLiteral("Window ready-to-show error: "), lcWindow());
}

void setUpLaunchAtLogin() {
    auto &launchAtLogin = Platform::service<platform::LaunchAtLogin>();
    launchAtLogin.setup(appName, QCoreApplication::applicationFilePath());
    auto &preferences = Platform::service<platform::Preferences>();
    // A stored value of another type is as good as none: set it up as on a first start.
    const QString autostartKey = common::key(common::keys::autostartEnabled);
    if (!preferences.getBool(autostartKey).has_value())
        AutostartService::instance().setEnabled(true);
}

QCoro::Task<> startAdvertising() {
    auto &preferences = Platform::service<platform::Preferences>();
    co_await PairingService::instance().advertise(ensurePairingToken(preferences));
}

} // namespace

QCoro::Task<BrevantaDesktopApp *> main(QQuickView &view) {
    // 1. The user-interface engine (its style is chosen there, before any QML loads).
    registerQmlTypes(view);

    // 2. Window.
    try {
        co_await setUpWindow();
    } catch (const std::exception &e) {
        logStepError("Window manager initialisation error: ", e);
    }

    // 3. Launch at login.
    try {
        setUpLaunchAtLogin();
    } catch (const std::exception &e) {
        logStepError("Launch at login setup error: ", e);
    }

    // 4. Tray.
    try {
        co_await TrayService::instance().initialize();
    } catch (const std::exception &e) {
        logStepError("TrayService initialize error: ", e);
    }

    // 5. Cloud project.
    try {
        Platform::service<platform::CloudApp>().initializeDefault(cloudOptions());
    } catch (const std::exception &e) {
        logStepError("Cloud initialisation error: ", e);
    }

    // 6. Offline cache of the document store.
    try {
        common::FirestoreService(Platform::service<platform::DocumentStore>()).enableOfflinePersistence();
    } catch (const std::exception &e) {
        logStepError("Firestore offline persistence error: ", e);
    }

    // Asked to leave while starting (a signal, a logout): nothing more is started.
    if (isLeaving())
        co_return nullptr;

    // 7. LAN server. The stored pairing becomes its account before it takes a request, so the
    // paired phone is never answered as a stranger; the pairing's owner follows the sign-in.
    try {
        PairingService::instance().restore();
    } catch (const std::exception &e) {
        logStepError("PairingService restore error: ", e);
    }
    try {
        co_await HttpServerService::instance().start();
    } catch (const std::exception &e) {
        logStepError("HttpServerService start error: ", e);
    }
    // Files a crash left between their move and their row in the media index are filed.
    try {
        co_await MediaIndex::instance().reconcile();
    } catch (const std::exception &e) {
        logStepError("MediaIndex reconcile error: ", e);
    }

    // 8. Pairing token and advertisement.
    try {
        co_await startAdvertising();
    } catch (const std::exception &e) {
        logStepError("MdnsService start error: ", e);
    }

    if (isLeaving())
        co_return nullptr;

    // 9. The user interface, last.
    qCInfo(lcStartup) << "Starting the user interface";
    co_return runApp(view);
}

} // namespace kelvaro::app
