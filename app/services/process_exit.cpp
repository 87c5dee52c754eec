#include "services/process_exit.h"

#include "app_root.h"
#include "services/desktop_update_service.h"
#include "services/disk_work.h"
#include "services/http_server_service.h"
#include "services/media_index.h"
#include "services/mdns_service.h"
#include "services/pairing_service.h"
#include "services/storage_settings_service.h"
#include "services/sync_service.h"
#include "services/transfer_manager.h"
#include "services/tray_service.h"

#include "kelvaro/platform/log.h"
#include "kelvaro/platform/tasks.h"
#include "kelvaro/platform/tray_icon.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QQuickView>
#include <qcoro/qcorotimer.h>

namespace kelvaro::app {

namespace {

bool leaving = false;
bool exitAsked = false;

// Each service with the way to free it, in the order they are made.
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

class QuitRequests : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override {
        if (watched != QCoreApplication::instance() || event->type() != QEvent::Quit)
            return false;
        requestExit(QStringLiteral("a quit request"));
        // Taken: the exit road ends the event loop itself, once the disk work is done.
        return true;
    }
};

} // namespace

bool isLeaving() { return leaving; }

QCoro::Task<> exitProgram(int status, std::chrono::milliseconds wait) {
    if (std::exchange(leaving, true))
        co_return;
    // Stopping answers a request still waiting with "Server stopping": the phone resends it.
    try {
        co_await HttpServerService::instance().stop();
    } catch (const std::exception &e) {
        qCWarning(lcApp).noquote() << QStringLiteral("LAN server stop error on exit: ") + errorText(e);
    }
    QElapsedTimer clock;
    clock.start();
    const auto busy = [] { return disk::flushPool().activeThreadCount() > 0 || disk::walkPool().activeThreadCount() > 0; };
    while (busy() && clock.elapsed() < wait.count())
        co_await QCoro::sleepFor(std::chrono::milliseconds(20));
    if (busy())
        qCWarning(lcApp) << "Leaving with disk work still running after" << clock.elapsed() << "ms";
    QCoreApplication::exit(status);
}

void requestExit(const QString &reason) {
    if (leaving || std::exchange(exitAsked, true))
        return;
    qCInfo(lcApp).noquote() << QStringLiteral("Leaving on %1, as \"Exit Kelvaro\" does").arg(reason);
    runDetached(
        []() -> QCoro::Task<> {
            try {
                if (platform::Platform::has<platform::TrayIcon>())
                    co_await platform::Platform::service<platform::TrayIcon>().destroy();
            } catch (const std::exception &e) {
                qCWarning(lcApp).noquote() << QStringLiteral("Tray icon removal error on exit: ") + errorText(e);
            }
            co_await exitProgram(0);
        }(),
        QStringLiteral("Exit error: "));
}

void takeQuitRequests(QCoreApplication &application) { application.installEventFilter(new QuitRequests(&application)); }

void createServices() {
    for (const ServiceSlot &slot : services)
        slot.make();
}

void shutDown(QQuickView &view, std::chrono::milliseconds settle) {
    // The screens first, while everything they use is still there: the current one runs its
    // dispose (the dashboard marks the computer offline).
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
}

} // namespace kelvaro::app
