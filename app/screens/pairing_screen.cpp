#include "screens/pairing_screen.h"

namespace kelvaro::app {

PairingScreenState::PairingScreenState(Navigator &navigator)
    : ScreenState(navigator, QUrl(QStringLiteral("qrc:/kelvaro/qml/PairingScreen.qml")),
                  QStringLiteral("Pair with your phone")) {}

} // namespace kelvaro::app
