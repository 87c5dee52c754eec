#pragma once

#include "kelvaro/platform/error.h"

#include <QFuture>
#include <QFutureWatcher>
#include <QPromise>
#include <qcoro/qcorofuture.h>
#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotask.h>

#include <exception>
#include <memory>
#include <type_traits>

namespace kelvaro::platform {

// One operation in flight, shared: whoever asks while it runs waits for it and gets the same
// outcome (its value, or its exception rethrown); an ask after it ended starts a new one.
// The first caller runs the operation itself, between begin() and its Run's finish() or fail():
//
//     if (shared.isRunning())
//         co_return co_await shared.outcome();
//     auto run = shared.begin();
//     try { T value = co_await work(); run.finish(value); co_return value; }
//     catch (...) { run.fail(std::current_exception()); throw; }
//
// (The work is awaited in the caller's own frame: a task made from a stored callable could
// outlive what it refers to.) Qt thread only.
template<typename T>
class SharedTask {
public:
    class Run {
    public:
        explicit Run(std::shared_ptr<QPromise<T>> promise) : _promise(std::move(promise)) {}
        Run(Run &&) noexcept = default;
        Run &operator=(Run &&) noexcept = default;
        Run(const Run &) = delete;
        Run &operator=(const Run &) = delete;
        // A run that ends without an outcome still ends: those waiting are not left hanging.
        ~Run() {
            if (_promise)
                fail(std::make_exception_ptr(Error(QStringLiteral("the shared operation ended without an outcome"))));
        }

        template<typename U = T>
        std::enable_if_t<!std::is_void_v<U>> finish(const U &value) {
            _promise->addResult(value);
            end();
        }
        template<typename U = T>
        std::enable_if_t<std::is_void_v<U>> finish() {
            end();
        }
        void fail(std::exception_ptr error) {
            _promise->setException(error);
            end();
        }

    private:
        void end() {
            _promise->finish();
            _promise.reset();
        }
        std::shared_ptr<QPromise<T>> _promise;
    };

    bool isRunning() const { return _running.isValid() && !_running.isFinished(); }

    // Starts the shared operation; the caller then does the work and ends the run.
    Run begin() {
        auto promise = std::make_shared<QPromise<T>>();
        promise->start();
        _running = promise->future();
        return Run(std::move(promise));
    }

    // The outcome of the operation that runs now: its value, or its exception rethrown.
    QCoro::Task<T> outcome() {
        QFuture<T> running = _running;
        co_return co_await running;
    }

    // Waits until the operation that runs now (if any) has ended, whatever its outcome.
    QCoro::Task<> ended() {
        if (!isRunning())
            co_return;
        QFutureWatcher<T> watcher;
        watcher.setFuture(_running);
        // The watcher tells even a future that ended meanwhile, later on the loop.
        co_await qCoro(&watcher, &QFutureWatcherBase::finished);
    }

private:
    QFuture<T> _running;
};

} // namespace kelvaro::platform
