#include "screens/dashboard_screen.h"

#include "services/sync_service.h"

#include "kelvaro/platform/log.h"
#include "kelvaro/platform/tasks.h"

namespace kelvaro::app {

DashboardScreenState::DashboardScreenState(Navigator &navigator, int initialTabIndex, bool showStorageSetup)
    : ScreenState(navigator, QStringLiteral("DashboardScreen"),
                  QStringLiteral("Dashboard")),
      _initialTabIndex(initialTabIndex), _showStorageSetup(showStorageSetup) {}

void DashboardScreenState::initState() {
    // Not awaited: the first presence write and catch-up must not hold up the screen.
    runDetached(DesktopSyncService::instance().initialize(), QStringLiteral("DesktopSyncService initialize error: "),
                lcSync());
}

void DashboardScreenState::dispose() { DesktopSyncService::instance().stop(); }

} // namespace kelvaro::app
