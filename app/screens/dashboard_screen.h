#pragma once

#include "screens/screen.h"

namespace kelvaro::app {

// The main screen with its tabs (surveys, transfers, settings, feedback).
class DashboardScreenState : public kelvaro::app::ScreenState {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the app")
    Q_PROPERTY(int initialTabIndex READ initialTabIndex CONSTANT)
    Q_PROPERTY(bool showStorageSetup READ showStorageSetup CONSTANT)
public:
    DashboardScreenState(Navigator &navigator, int initialTabIndex, bool showStorageSetup);

    int initialTabIndex() const { return _initialTabIndex; }
    bool showStorageSetup() const { return _showStorageSetup; }

    // The cloud catch-up runs while a dashboard is open.
    void initState() override;
    void dispose() override;

private:
    int _initialTabIndex;
    bool _showStorageSetup;
};

} // namespace kelvaro::app
