/*
 * Mirrors the system's launch-at-login state in one object made on first use; refresh() and
 * setEnabled() both end in apply(), so listeners hear only of real changes.
 */
#include "services/autostart_service.h"

#include "kelvaro/common/pairing.h"
#include "kelvaro/platform/launch_at_login.h"
#include "kelvaro/platform/preferences.h"

namespace kelvaro::app {

using platform::Platform;

AutostartService *AutostartService::_instance = nullptr;

AutostartService &AutostartService::instance() {
    if (!_instance)
        _instance = new AutostartService();
    return *_instance;
}

void AutostartService::reset() {
    delete _instance;
    _instance = nullptr;
}

// The service is asked before apply() runs, so an exception leaves the state and its listeners
// untouched.
void AutostartService::refresh() { apply(Platform::service<platform::LaunchAtLogin>().isEnabled()); }

void AutostartService::setEnabled(bool enabled) {
    auto &launchAtLogin = Platform::service<platform::LaunchAtLogin>();
    enabled ? launchAtLogin.enable() : launchAtLogin.disable();
    // What the system now does is the state, even if recording the choice fails below.
    apply(enabled);
    Platform::service<platform::Preferences>().setBool(common::key(common::keys::autostartEnabled), enabled);
}

void AutostartService::apply(bool enabled) {
    if (enabled == _enabled)
        return;
    // Stored before the signal, so a slot that calls isEnabled() reads the new value.
    _enabled = enabled;
    emit changed();
}

} // namespace kelvaro::app
