/*
 * Connects the tray icon and its menu to the window, the storage folder, the launch-at-login state
 * and the program's exit. Setup registers for clicks first, then sets the icon, reads the login
 * state, subscribes to its changes and builds the menu. Clicking the login entry only changes the
 * shared state; the change signal then rebuilds the menu with the new tick. Most failures are
 * logged here so that one failing step does not stop the rest.
 */
#include "services/tray_service.h"

#include "services/autostart_service.h"
#include "services/process_exit.h"
#include "services/storage_settings_service.h"

#include "kelvaro/platform/log.h"
#include "kelvaro/platform/tasks.h"
#include "kelvaro/platform/window_manager.h"

#include <QCoreApplication>

namespace kelvaro::app {

using platform::Platform;
using platform::TrayIcon;
using platform::TrayMenuItem;

TrayService *TrayService::_instance = nullptr;

namespace {

void logError(const QString &prefix, const std::exception &e) { qCWarning(lcApp).noquote() << prefix + errorText(e); }

} // namespace

TrayService &TrayService::instance() {
    if (!_instance)
        _instance = new TrayService();
    return *_instance;
}

void TrayService::reset() {
    // The destructor undoes the registrations, and the next instance() starts uninitialised, so
    // initialize() works again.
    delete _instance;
    _instance = nullptr;
}

TrayService::TrayService() : exitProcess([](int status) { return exitProgram(status); }) {}

TrayService::~TrayService() {
    // The connection's context is the autostart service and its lambda captures this object, so it
    // would outlive the object and call into freed memory if not cut here.
    QObject::disconnect(_autostartListener);
    // Only a listener that initialize() added is removed, and only while a tray service is still
    // registered.
    if (_listening && Platform::has<TrayIcon>())
        Platform::service<TrayIcon>().removeListener(this);
}

// The keys must match those compared in onTrayMenuItemClick; labels can change freely. "status"
// has no branch there, so clicking it does nothing.
QList<TrayMenuItem> TrayService::menuItems(bool autoStart) {
    using Kind = TrayMenuItem::Kind;
    return {
        {QStringLiteral("status"), Kind::Normal, QStringLiteral("Kelvaro Computer: Active \U0001F7E2"), false, false},
        TrayMenuItem::separator(),
        {QStringLiteral("open"), Kind::Normal, QStringLiteral("Open Kelvaro"), true, false},
        {QStringLiteral("folder"), Kind::Normal, QStringLiteral("Open Storage Folder"), true, false},
        TrayMenuItem::separator(),
        {QStringLiteral("autostart"), Kind::Checkbox, QStringLiteral("Start on Login"), true, autoStart},
        TrayMenuItem::separator(),
        {QStringLiteral("exit"), Kind::Normal, QStringLiteral("Exit Kelvaro"), true, false},
    };
}

QCoro::Task<> TrayService::initialize() {
    if (_initialized)
        co_return;
    // Set before the first suspension, so a call arriving while this one is still waiting returns
    // at once.
    _initialized = true;

    auto &tray = Platform::service<TrayIcon>();
    tray.addListener(this);
    _listening = true;
    if (!tray.isAvailable())
        qCWarning(lcApp).noquote() << QStringLiteral(
            "TrayService: the desktop has no system tray; closing the window will end the program");

    try {
        // If this throws, the tooltip is skipped as well, but setup carries on to the menu.
        co_await tray.setIcon(QString::fromLatin1(iconAsset));
        co_await tray.setToolTip(QStringLiteral("Kelvaro Computer - Active"));
    } catch (const std::exception &e) {
        // Without a tray this is the one line that says so.
        if (tray.isAvailable())
            logError(QStringLiteral("TrayManager setIcon error: "), e);
    }

    auto &autostart = AutostartService::instance();
    try {
        // Runs before the subscription below, so a change it signals starts no extra menu build;
        // the build at the end picks up the result.
        autostart.refresh();
    } catch (const std::exception &e) {
        // Unknown: the tick shows what the Settings switch shows.
        logError(QStringLiteral("TrayService launch-at-login state error: "), e);
    }
    // A change from either side (this menu, the Settings switch) re-ticks the menu.
    _autostartListener = QObject::connect(&autostart, &AutostartService::changed, &autostart, [this] {
        runDetached(_updateContextMenu(), QStringLiteral("TrayManager setContextMenu error: "));
    });

    // Comes after subscribing, so a change made while this build is suspended still triggers
    // another.
    co_await _updateContextMenu();
}

bool TrayService::isIconShown() const {
    return _listening && Platform::has<TrayIcon>() && Platform::service<TrayIcon>().isShown();
}

QCoro::Task<> TrayService::_updateContextMenu() {
    // Remembered together with the menu built from it, because _toggleAutoStart inverts this
    // value.
    _autoStart = AutostartService::instance().isEnabled();
    try {
        co_await Platform::service<TrayIcon>().setContextMenu(menuItems(_autoStart));
    } catch (const std::exception &e) {
        logError(QStringLiteral("TrayManager setContextMenu error: "), e);
    }
}

void TrayService::_showWindow() {
    auto &window = Platform::service<platform::WindowManager>();
    window.show(); // restores a minimised window and raises it
    // Focus is requested last, since a hidden window cannot take it.
    window.focus();
}

void TrayService::onTrayIconMouseDown() {
    // Also serves the "open" entry. Errors end here, at debug level, and do not reach the tray
    // code that delivered the click.
    try {
        _showWindow();
    } catch (const std::exception &e) {
        qCDebug(lcApp).noquote() << QStringLiteral("TrayService open: ") + errorText(e);
    }
}

void TrayService::onTrayIconRightMouseDown() {
    runDetached(Platform::service<TrayIcon>().popUpContextMenu(), QStringLiteral("TrayService popUpContextMenu: "));
}

void TrayService::onTrayMenuItemClick(const TrayMenuItem &item) {
    if (item.key == QLatin1String("open")) {
        onTrayIconMouseDown();
    } else if (item.key == QLatin1String("folder")) {
        runDetached(StorageSettingsService::instance().openDirectoryInExplorer(),
                    QStringLiteral("TrayService open folder: "));
    } else if (item.key == QLatin1String("autostart")) {
        runDetached(_toggleAutoStart(), QStringLiteral("Failed to toggle auto start: "));
    } else if (item.key == QLatin1String("exit")) {
        runDetached(_exit(), QStringLiteral("TrayService exit: "));
    }
}

QCoro::Task<> TrayService::_toggleAutoStart() {
    // From an unticked menu, _autoStart is false, so true is requested; the change signal then
    // rebuilds the menu and sets _autoStart to true. If the request throws, _autoStart is not
    // touched here.
    try {
        // The opposite of the tick the user saw; the menu follows the state's change.
        AutostartService::instance().setEnabled(!_autoStart);
    } catch (const std::exception &e) {
        logError(QStringLiteral("Failed to toggle auto start: "), e);
    }
    // Nothing is awaited here, so this statement is what makes the function a coroutine that can
    // return a task.
    co_return;
}

QCoro::Task<> TrayService::_exit() {
    // A failing removal ends the action before the exit.
    co_await Platform::service<TrayIcon>().destroy();
    // Reached only once the icon's removal has finished, so the process does not end with the
    // removal still under way.
    co_await exitProcess(0);
}

} // namespace kelvaro::app
