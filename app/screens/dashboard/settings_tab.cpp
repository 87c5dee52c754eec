/*
 * Presents the settings held by the autostart, storage, pairing and account services as texts and
 * switches, and carries out changes to them. Little is stored here: getters read the services or
 * the dashboard on each call, and the constructor forwards their change signals so that bindings
 * read again. Folder changes go to the storage service first and then to the dashboard. The set-up
 * dialog is a coroutine that asks the view to open it, sleeps until the done signal, and then
 * records that storage is configured.
 */
#include "screens/dashboard/settings_tab.h"

#include "screens/dashboard/dashboard_context.h"
#include "services/autostart_service.h"
#include "services/pairing_service.h"
#include "services/storage_settings_service.h"

#include "kelvaro/common/pairing.h"
#include "kelvaro/platform/cloud.h"
#include "kelvaro/platform/log.h"
#include "kelvaro/platform/pickers.h"
#include "kelvaro/platform/preferences.h"
#include "kelvaro/platform/tasks.h"

#include <QPointer>
#include <qcoro/qcorosignal.h>

namespace kelvaro::app {

using platform::Platform;

SettingsTabState::SettingsTabState(DashboardContext &dashboard) : QObject(&dashboard), _dashboard(dashboard) {
    // The tray's "Start on Login" changes the same state.
    connect(&AutostartService::instance(), &AutostartService::changed, this, &SettingsTabState::autoStartChanged);
    // Two properties derive from the one folder, so both signals are needed.
    connect(&dashboard, &DashboardContext::mediaDirectoryChanged, this, [this] {
        emit mediaDirectoryTextChanged();
        // The dialog's path follows the folder whenever the dialog is shown, however it was opened.
        emit dialogPathChanged();
    });
    connect(&dashboard, &DashboardContext::pairedInfoChanged, this,
            &SettingsTabState::pairedAccountTextChanged);
    connect(&dashboard, &DashboardContext::signInStatusChanged, this, &SettingsTabState::signInKeptTextChanged);
    if (Platform::has<platform::AccountService>())
        connect(&Platform::service<platform::AccountService>(), &platform::AccountService::signInKeepingChanged, this,
                &SettingsTabState::signInKeptTextChanged);
}

// The text depends on the pairing state as well as on the keeping place, which is why the
// constructor connects two different signals to signInKeptTextChanged.
QString SettingsTabState::signInKeptText() const {
    // Only a sign-in as the paired account is kept for it; without one there is nothing to tell.
    const PairingService::State state = PairingService::instance().state();
    if (!Platform::has<platform::AccountService>() ||
        (state != PairingService::State::SignedIn && state != PairingService::State::Refused))
        return {};
    using Place = platform::SignInKeeping::Place;
    const platform::SignInKeeping keeping = Platform::service<platform::AccountService>().signInKeeping();
    // There is no default label, so a compiler can warn when a new place is added without a text.
    // NotYetKnown leaves the switch and shares the empty result below.
    switch (keeping.place) {
    case Place::Keychain: return QStringLiteral("साइन-इन सिस्टम कीचेन में सुरक्षित है (Sign-in kept in the system keychain)");
    case Place::PrivateFile:
        return QStringLiteral("साइन-इन सिर्फ़ आपके लिए पढ़ने योग्य फ़ाइल में है (Sign-in kept in a private file: %1)")
            .arg(keeping.path);
    case Place::ThisRunOnly: return QStringLiteral("साइन-इन केवल इस बार के लिए है (Sign-in kept for this run only)");
    case Place::NotYetKnown: break;
    }
    return {};
}

QString SettingsTabState::mediaDirectoryText() const {
    const QString path = _dashboard.mediaDirectory();
    return path.isEmpty() ? QStringLiteral("Loading directory...") : path;
}

QString SettingsTabState::pairedAccountText() const {
    const QString email = _dashboard.pairedEmail();
    return email.isEmpty() ? QStringLiteral("No account paired") : email;
}

// The dashboard's folder takes precedence; the path read when the dialog opened only fills in
// while the dashboard has none.
QString SettingsTabState::dialogPath() const {
    const QString path = _dashboard.mediaDirectory();
    return path.isEmpty() ? _pathAtDialogOpening : path;
}

// The result is handed to the dashboard and not kept here, since mediaDirectoryText() and
// dialogPath() read it from there.
QCoro::Task<> SettingsTabState::_loadStorageDirectory() {
    QPointer<SettingsTabState> self(this);
    const QString path = co_await StorageSettingsService::instance().getMediaDirectory();
    if (self && _dashboard.isShown())
        _dashboard.setMediaDirectory(path);
}

bool SettingsTabState::autoStartEnabled() const { return AutostartService::instance().isEnabled(); }

QCoro::Task<> SettingsTabState::_loadAutoStartStatus() {
    try {
        AutostartService::instance().refresh();
    } catch (const std::exception &e) {
        // The switch keeps its position.
        qCWarning(lcApp).noquote() << QStringLiteral("SettingsTab launch-at-login state error: ") + errorText(e);
    }
    // Nothing is awaited in this function; the co_return is what makes it a coroutine that can
    // return a Task.
    co_return;
}

void SettingsTabState::setAutoStart(bool enabled) {
    runDetached(_setAutoStart(enabled), QStringLiteral("Failed to toggle autostart: "));
}

// `enabled` is taken by value, so the coroutine owns its copy. After a failure autoStartChanged is
// sent although nothing changed: it makes the bound switch read autoStartEnabled() again.
QCoro::Task<> SettingsTabState::_setAutoStart(bool enabled) {
    try {
        AutostartService::instance().setEnabled(enabled);
    } catch (const std::exception &e) {
        qCWarning(lcApp).noquote() << QStringLiteral("Failed to toggle autostart: ") + errorText(e);
        // The switch goes back to the state.
        emit autoStartChanged();
    }
    co_return;
}

void SettingsTabState::openRootFolder() {
    runDetached(StorageSettingsService::instance().openDirectoryInExplorer(),
                QStringLiteral("SettingsTab openDirectoryInExplorer error: "));
}

void SettingsTabState::pickNewDirectory() {
    runDetached(_pickNewDirectory(), QStringLiteral("SettingsTab _pickNewDirectory error: "));
}

QCoro::Task<> SettingsTabState::_pickNewDirectory() {
    QPointer<SettingsTabState> self(this);
    const std::optional<QString> chosen = co_await Platform::service<platform::Pickers>().pickFolder(
        _dashboard.mediaDirectory(), QStringLiteral("Select Folder"));
    // A cancelled picker ends here without a notice. isShown() is left to the later check, so a
    // folder chosen while the dashboard was being hidden is still saved, just not announced.
    if (!self || !chosen || chosen->isEmpty())
        co_return;
    // Saving comes before the dashboard update. If it throws, the lines below are skipped and the
    // dashboard keeps the old folder.
    co_await StorageSettingsService::instance().setMediaDirectory(*chosen);
    if (!self || !_dashboard.isShown())
        co_return;
    _dashboard.setMediaDirectory(*chosen);
    _dashboard.navigator().showNotice(QStringLiteral("Storage directory updated: ") + *chosen, Navigator::Success);
}

void SettingsTabState::resetToDefaultDirectory() {
    runDetached(_resetToDefaultDirectory(), QStringLiteral("SettingsTab _resetToDefaultDirectory error: "));
}

QCoro::Task<> SettingsTabState::_resetToDefaultDirectory() {
    QPointer<SettingsTabState> self(this);
    co_await StorageSettingsService::instance().resetToDefault();
    if (!self)
        co_return;
    // The default path is not known here, so it is read back from the service through the normal
    // loading route.
    co_await _loadStorageDirectory();
    if (self && _dashboard.isShown())
        _dashboard.navigator().showNotice(QStringLiteral("Reset to default Documents/survys folder"), Navigator::Success,
                                          4000);
}

QCoro::Task<> SettingsTabState::_showStorageSetupDialog() {
    QPointer<SettingsTabState> self(this);
    const QString path = co_await StorageSettingsService::instance().getMediaDirectory();
    if (!self || !_dashboard.isShown())
        co_return;
    // Path and flag are set before the signals go out, so a handler that reads dialogPath or
    // closes the dialog finds them ready.
    _pathAtDialogOpening = path;
    _dialogOpen = true;
    emit dialogPathChanged();
    emit storageSetupDialogRequested();
    // Suspends until storageSetupDialogClosed() reports the end. Any way of closing counts as
    // configured, not just the confirm button.
    co_await qCoro(this, &SettingsTabState::storageSetupDialogDone);
    if (self)
        setConfigured();
}

void SettingsTabState::browseFromDialog() {
    // The dialog stays open; the chosen folder shows in it through dialogPathChanged.
    runDetached(_pickNewDirectory(), QStringLiteral("SettingsTab _pickNewDirectory error: "));
}

// Confirming stores the flag at once; the waiting coroutine then stores the same value again when
// the done signal arrives.
void SettingsTabState::confirmStorageSetup() {
    setConfigured();
    storageSetupDialogClosed();
}

// The view closes the dialog on storageSetupDialogDone, which can bring it back into this
// function. Clearing the flag before the emit makes that second call return at the guard, so each
// opening ends with one done signal.
void SettingsTabState::storageSetupDialogClosed() {
    if (!_dialogOpen)
        return;
    _dialogOpen = false;
    emit storageSetupDialogDone();
}

// Errors are caught here so that a failed write cannot stop confirmStorageSetup() from closing the
// dialog.
void SettingsTabState::setConfigured() {
    try {
        Platform::service<platform::Preferences>().setBool(common::key(common::keys::storageDirectoryConfigured),
                                                            true);
    } catch (const std::exception &e) {
        qCWarning(lcApp).noquote() << QStringLiteral("SettingsTab storage set-up error: ") + errorText(e);
    }
}

} // namespace kelvaro::app
