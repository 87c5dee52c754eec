/*
 * Runs a detached coroutine to its end, logs whatever it throws instead of letting it escape, and
 * keeps an atomic count of those still unfinished.
 */
#include "kelvaro/platform/tasks.h"

#include <atomic>
#include <exception>

namespace kelvaro {

namespace {
std::atomic<int> running{0};
} // namespace

int runningDetachedTasks() { return running; }

namespace detail {

QCoro::Task<> guardDetached(QCoro::Task<> task, QString errorPrefix, const QLoggingCategory &category) {
    ++running;
    // Counting down in a destructor covers every exit, including destruction of the coroutine
    // while it is suspended.
    struct Ended {
        ~Ended() { --running; }
    } ended;
    try {
        co_await std::move(task);
    } catch (const std::exception &e) {
        qCWarning(category).noquote() << errorPrefix + QString::fromUtf8(e.what());
    } catch (...) {
        qCWarning(category).noquote() << errorPrefix + QStringLiteral("unknown error");
    }
}

} // namespace detail
} // namespace kelvaro
