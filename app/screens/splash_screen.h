#pragma once

#include "screens/screen.h"

#include <qcoro/qcorotask.h>

#include <chrono>

namespace kelvaro::app {

// The first screen: the product name for two seconds, then the pairing screen or the dashboard.
class SplashScreenState : public kelvaro::app::ScreenState {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the app")
public:
    static constexpr std::chrono::milliseconds delay{2000};

    explicit SplashScreenState(Navigator &navigator);

    void initState() override;

private:
    QCoro::Task<> _checkAuthState();
};

} // namespace kelvaro::app
