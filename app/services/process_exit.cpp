#include "services/process_exit.h"

#include "services/disk_work.h"
#include "services/http_server_service.h"

#include "kelvaro/platform/log.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <qcoro/qcorotimer.h>

namespace kelvaro::app {

QCoro::Task<> exitProgram(int status, std::chrono::milliseconds wait) {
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

} // namespace kelvaro::app
