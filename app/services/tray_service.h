#pragma once

#include "kelvaro/platform/tray_icon.h"

#include <QMetaObject>
#include <qcoro/qcorotask.h>

#include <functional>

namespace kelvaro::app {

// The tray icon and its eight-entry menu: the user's way back to the window, to the media
// folder and to the launch-at-login setting, and the program's way to quit. "Start on Login"
// shows and changes the one launch-at-login state (AutostartService), which the Settings tab
// shares.
class TrayService : public platform::TrayListener {
public:
    static constexpr const char *iconAsset = ":/Kelvaro/assets/images/app_icon.png";

    static TrayService &instance();
    static void reset();

    // Once per process: a second call does nothing, even after a first one failed part-way.
    QCoro::Task<> initialize();
    // Whether the icon is on show, so closing the window may hide it.
    bool isIconShown() const;
    // Whether "Start on Login" is ticked in the menu last handed to the tray.
    bool autoStartState() const { return _autoStart; }

    // Ends the process with the given status once "Exit Kelvaro" has removed the icon.
    // Tests replace it; by default it waits for the disk work in flight, then exits.
    std::function<QCoro::Task<>(int)> exitProcess;

    void onTrayIconMouseDown() override;
    void onTrayIconRightMouseDown() override;
    void onTrayMenuItemClick(const platform::TrayMenuItem &item) override;

    static QList<platform::TrayMenuItem> menuItems(bool autoStart);

private:
    TrayService();
    ~TrayService() override;
    QCoro::Task<> _updateContextMenu();
    QCoro::Task<> _toggleAutoStart();
    QCoro::Task<> _exit();
    static void _showWindow();

    static TrayService *_instance;
    bool _initialized = false;
    bool _autoStart = false;
    bool _listening = false;
    QMetaObject::Connection _autostartListener;
};

} // namespace kelvaro::app
