/*
 * Takes the program down in a fixed order, whether the exit is asked for directly or through a
 * quit event. The event filter turns a quit event into requestExit, which removes the tray icon
 * and then runs exitProgram. That stops the LAN server, waits for the disk pools and only then
 * ends the event loop. Two file-wide flags make repeated requests harmless.
 */
#include "services/process_exit.h"

#include "services/disk_work.h"
#include "services/http_server_service.h"

#include "kelvaro/platform/log.h"
#include "kelvaro/platform/tasks.h"
#include "kelvaro/platform/tray_icon.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <qcoro/qcorotimer.h>

namespace kelvaro::app {

namespace {

bool leaving = false;
// Covers the time while the tray icon is being removed, when `leaving` is still false; a direct
// exitProgram call can still go ahead then.
bool exitAsked = false;

class QuitRequests : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override {
        // A filter on the application sees the events of other objects too, so both the receiver
        // and the type are checked.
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
    // Started after the server has stopped, so a slow stop takes nothing from `wait`.
    QElapsedTimer clock;
    clock.start();
    const auto busy = [] { return disk::flushPool().activeThreadCount() > 0 || disk::walkPool().activeThreadCount() > 0; };
    // Sleeping in the coroutine keeps the event loop running between looks; a `wait` of 0 skips
    // the loop.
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

} // namespace kelvaro::app
