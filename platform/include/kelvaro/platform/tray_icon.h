#pragma once

#include "kelvaro/platform/platform.h"

#include <QList>
#include <QString>
#include <qcoro/qcorotask.h>

namespace kelvaro::platform {

// One entry of the tray's context menu, handed over whole and handed back when chosen.
struct TrayMenuItem {
    enum class Kind { Normal, Separator, Checkbox };

    QString key;
    Kind kind = Kind::Normal;
    QString label;
    bool enabled = true;
    bool checked = false;

    static TrayMenuItem separator() { return TrayMenuItem{{}, Kind::Separator, {}, false, false}; }
    bool operator==(const TrayMenuItem &) const = default;
};

// Told of clicks on the icon and of the menu entry chosen. Every event arrives on its own
// turn of the event loop, after the platform's handler has returned.
class TrayListener {
public:
    virtual ~TrayListener() = default;
    virtual void onTrayIconMouseDown() {}
    virtual void onTrayIconMouseUp() {}
    virtual void onTrayIconRightMouseDown() {}
    virtual void onTrayIconRightMouseUp() {}
    virtual void onTrayMenuItemClick(const TrayMenuItem &item) { Q_UNUSED(item) }
};

// The system tray icon (the menu bar on macOS) and its context menu.
class TrayIcon : public Service {
public:
    static constexpr const char *serviceName = "tray icon and menu";

    // Whether the desktop has a tray (or menu bar area) to show an icon in right now.
    virtual bool isAvailable() const = 0;
    // Whether the icon is on show: set, and a tray to show it in.
    virtual bool isShown() const = 0;

    virtual void addListener(TrayListener *listener) = 0;
    virtual void removeListener(TrayListener *listener) = 0;

    // An image of the application's resources (":/..."); shown in its own colours. Fails
    // when the image cannot be read or there is no tray.
    virtual QCoro::Task<> setIcon(QString assetPath) = 0;
    virtual QCoro::Task<> setToolTip(QString text) = 0;
    // Replaces the whole menu.
    virtual QCoro::Task<> setContextMenu(QList<TrayMenuItem> items) = 0;
    // Shows the menu at the icon; nothing when it is already open.
    virtual QCoro::Task<> popUpContextMenu() = 0;
    // Takes the icon away; it stays away until the next setIcon.
    virtual QCoro::Task<> destroy() = 0;
};

} // namespace kelvaro::platform
