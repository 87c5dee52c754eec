#include "screens/dashboard_screen.h"

namespace kelvaro::app {

DashboardScreenState::DashboardScreenState(Navigator &navigator, int initialTabIndex, bool showStorageSetup)
    : ScreenState(navigator, QUrl(QStringLiteral("qrc:/kelvaro/qml/DashboardScreen.qml")),
                  QStringLiteral("Dashboard")),
      _initialTabIndex(initialTabIndex), _showStorageSetup(showStorageSetup) {}

} // namespace kelvaro::app
