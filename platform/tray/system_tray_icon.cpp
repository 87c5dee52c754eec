#include "system_tray_icon.h"

#include <QCursor>
#include <QIcon>
#include <QImageReader>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTimer>

#include <algorithm>

namespace kelvaro::platform {

SystemTrayIcon::SystemTrayIcon() : _icon(std::make_unique<QSystemTrayIcon>()), _menu(std::make_unique<QMenu>()) {
    _icon->setContextMenu(_menu.get());
    // XEmbed and macOS report a press as Trigger or Context; the release is never reported.
    connect(_icon.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger)
            post([](TrayListener *l) { l->onTrayIconMouseDown(); });
        else if (reason == QSystemTrayIcon::Context)
            post([](TrayListener *l) { l->onTrayIconRightMouseDown(); });
    });
}

SystemTrayIcon::~SystemTrayIcon() {
    _icon->hide();
    _icon->setContextMenu(nullptr);
}

bool SystemTrayIcon::isAvailable() const { return QSystemTrayIcon::isSystemTrayAvailable(); }

bool SystemTrayIcon::isShown() const { return _icon->isVisible() && isAvailable(); }

void SystemTrayIcon::addListener(TrayListener *listener) {
    if (std::find(_listeners.begin(), _listeners.end(), listener) == _listeners.end())
        _listeners.push_back(listener);
}

void SystemTrayIcon::removeListener(TrayListener *listener) { std::erase(_listeners, listener); }

template<typename Event>
void SystemTrayIcon::post(Event event) {
    // Each listener hears of the event on a later turn, so a handler that awaits or removes
    // the icon never runs inside Qt's own event dispatch.
    QTimer::singleShot(0, this, [this, event]() {
        for (TrayListener *listener : std::vector<TrayListener *>(_listeners))
            if (std::find(_listeners.begin(), _listeners.end(), listener) != _listeners.end())
                event(listener);
    });
}

QCoro::Task<> SystemTrayIcon::setIcon(QString assetPath) {
    QImageReader reader(assetPath);
    const QImage image = reader.read();
    if (image.isNull())
        throw Error(QStringLiteral("cannot read the tray icon %1: %2").arg(assetPath, reader.errorString()));
    if (!isAvailable())
        throw Error(QStringLiteral("the desktop has no system tray to show the icon in"));
    QIcon icon(QPixmap::fromImage(image));
    // Shown in its own colours: never a template image that the system tints.
    icon.setIsMask(false);
    _icon->setIcon(icon);
    _icon->show();
    co_return;
}

QCoro::Task<> SystemTrayIcon::setToolTip(QString text) {
    _icon->setToolTip(text);
    co_return;
}

QCoro::Task<> SystemTrayIcon::setContextMenu(QList<TrayMenuItem> items) {
    _menu->clear();
    for (const TrayMenuItem &item : items) {
        if (item.kind == TrayMenuItem::Kind::Separator) {
            _menu->addSeparator();
            continue;
        }
        QAction *action = _menu->addAction(item.label);
        action->setEnabled(item.enabled);
        if (item.kind == TrayMenuItem::Kind::Checkbox) {
            action->setCheckable(true);
            action->setChecked(item.checked);
        }
        connect(action, &QAction::triggered, this, [this, item]() {
            post([item](TrayListener *l) { l->onTrayMenuItemClick(item); });
        });
    }
    co_return;
}

QCoro::Task<> SystemTrayIcon::popUpContextMenu() {
    // Where the platform opens the menu itself on a right click, it is already up.
    if (!_menu->isVisible()) {
        const QRect at = _icon->geometry();
        _menu->popup(at.isValid() ? at.bottomLeft() : QCursor::pos());
    }
    co_return;
}

QCoro::Task<> SystemTrayIcon::destroy() {
    _menu->hide();
    _icon->hide();
    co_return;
}

QMenu *SystemTrayIcon::menu() const { return _menu.get(); }

QSystemTrayIcon *SystemTrayIcon::icon() const { return _icon.get(); }

} // namespace kelvaro::platform
