#pragma once

#include "screens/screen.h"

namespace kelvaro::app {

// Shows the QR code that pairs this computer with the surveyor's phone.
class PairingScreenState : public ScreenState {
    Q_OBJECT
public:
    explicit PairingScreenState(Navigator &navigator);
};

} // namespace kelvaro::app
