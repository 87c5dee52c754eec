#pragma once

#include "kelvaro/platform/tray_icon.h"
#include "kelvaro_platform_export.h"

#include <QObject>
#include <QPointer>

#include <memory>
#include <vector>

class QMenu;
class QSystemTrayIcon;

namespace kelvaro::platform {

// The tray on Qt's QSystemTrayIcon: a StatusNotifier item where the desktop has a watcher,
// an XEmbed icon otherwise, the status item of the menu bar on macOS. Needs a QApplication.
class KELVARO_PLATFORM_EXPORT SystemTrayIcon : public QObject, public TrayIcon {
    Q_OBJECT
public:
    SystemTrayIcon();
    ~SystemTrayIcon() override;

    bool isAvailable() const override;
    bool isShown() const override;
    void addListener(TrayListener *listener) override;
    void removeListener(TrayListener *listener) override;
    QCoro::Task<> setIcon(QString assetPath) override;
    QCoro::Task<> setToolTip(QString text) override;
    QCoro::Task<> setContextMenu(QList<TrayMenuItem> items) override;
    QCoro::Task<> popUpContextMenu() override;
    QCoro::Task<> destroy() override;

    // For tests that drive the real menu.
    QMenu *menu() const;
    QSystemTrayIcon *icon() const;

private:
    template<typename Event>
    void post(Event event);

    std::unique_ptr<QSystemTrayIcon> _icon;
    std::unique_ptr<QMenu> _menu;
    std::vector<TrayListener *> _listeners;
};

} // namespace kelvaro::platform
