/*
 * Limits how long a caller waits for a write without cancelling the write. follow awaits it and
 * records the outcome or the error in a PendingWrite, then signals; applyWithin wakes on that
 * signal or at the limit and reads the record.
 */
#include "kelvaro/common/write_wait.h"

#include <QObject>
#include <qcoro/qcorosignal.h>

#include <exception>
#include <memory>

namespace kelvaro::common {

namespace {

class WriteFinished : public QObject {
    Q_OBJECT
signals:
    void finished();
};

// Shared by both coroutines and freed with the last of them, so follow can still record a result
// after applyWithin has returned.
struct PendingWrite {
    WriteFinished notifier;
    bool finished = false;
    platform::WriteOutcome outcome = platform::WriteOutcome::Queued;
    std::exception_ptr error;
};

QCoro::Task<> follow(QCoro::Task<platform::WriteOutcome> write, std::shared_ptr<PendingWrite> pending) {
    try {
        pending->outcome = co_await std::move(write);
    } catch (...) {
        pending->error = std::current_exception();
    }
    // Must be set before the signal: the waiter may resume inside the emit, and without the flag
    // it would report Queued.
    pending->finished = true;
    emit pending->notifier.finished();
}

} // namespace

QCoro::Task<platform::WriteOutcome> applyWithin(QCoro::Task<platform::WriteOutcome> write,
                                               std::chrono::milliseconds limit) {
    auto pending = std::make_shared<PendingWrite>();
    // Runs on its own, so the write goes on after the caller stopped waiting.
    follow(std::move(write), pending);
    // A write that completes inside the call to follow has already signalled, and waiting for that
    // signal now would use up the whole limit.
    if (!pending->finished)
        co_await qCoro(&pending->notifier, &WriteFinished::finished, limit);
    if (!pending->finished)
        co_return platform::WriteOutcome::Queued;
    if (pending->error)
        std::rethrow_exception(pending->error);
    co_return pending->outcome;
}

} // namespace kelvaro::common

#include "write_wait.moc"
