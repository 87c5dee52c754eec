#include "lifecycle.h"

#include "app_root.h"
#include "services/desktop_update_service.h"
#include "services/http_server_service.h"
#include "services/mdns_service.h"
#include "services/media_index.h"
#include "services/pairing_service.h"
#include "services/storage_settings_service.h"
#include "services/sync_service.h"
#include "services/transfer_manager.h"
#include "services/tray_service.h"

#include "kelvaro/platform/log.h"
#include "kelvaro/platform/platform.h"
#include "kelvaro/platform/tasks.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QQuickView>

namespace kelvaro::app {

namespace {

// Each service with the way to free it, in the order they are made: a service comes after
// those it uses.
struct ServiceSlot {
    void (*make)();
    void (*free)();
};
const ServiceSlot services[] = {
    {[] { TransferManager::instance(); }, &TransferManager::reset},
    {[] { StorageSettingsService::instance(); }, &StorageSettingsService::reset},
    {[] { MediaIndex::instance(); }, &MediaIndex::reset},
    {[] { HttpServerService::instance(); }, &HttpServerService::reset},
    {[] { MdnsService::instance(); }, &MdnsService::reset},
    {[] { DesktopSyncService::instance(); }, &DesktopSyncService::reset},
    {[] { DesktopUpdateService::instance(); }, &DesktopUpdateService::reset},
    {[] { PairingService::instance(); }, &PairingService::reset},
    {[] { TrayService::instance(); }, &TrayService::reset},
};

} // namespace

Lifecycle::Lifecycle(const std::function<void()> &registerPlatform) {
    if (registerPlatform)
        registerPlatform();
    for (const ServiceSlot &slot : services)
        slot.make();
}

Lifecycle::~Lifecycle() {
    if (_down)
        return;
    for (auto slot = std::rbegin(services); slot != std::rend(services); ++slot)
        slot->free();
    // The platform's objects (the tray's widgets among them) go last, while the application exists.
    platform::Platform::reset();
}

void Lifecycle::shutDown(QQuickView &view, std::chrono::milliseconds settle) {
    if (std::exchange(_down, true))
        return;
    // The screens first, while everything they use is still there: the current one runs its
    // dispose (the dashboard's watch marks the computer offline).
    view.setSource(QUrl());
    delete view.findChild<BrevantaDesktopApp *>(QString(), Qt::FindDirectChildrenOnly);
    PairingService::instance().leave();
    // The work they and the services started (queued cloud writes, a closing listener) ends
    // on the event loop.
    QElapsedTimer clock;
    clock.start();
    do {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    } while (runningDetachedTasks() > 0 && clock.elapsed() < settle.count());
    if (runningDetachedTasks() > 0)
        qCInfo(lcApp) << "Leaving with" << runningDetachedTasks() << "tasks still waiting (for the network)";
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    for (auto slot = std::rbegin(services); slot != std::rend(services); ++slot)
        slot->free();
    platform::Platform::reset();
}

} // namespace kelvaro::app
