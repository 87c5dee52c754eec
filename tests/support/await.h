#pragma once

#include <QEventLoop>
#include <qcoro/qcorotask.h>

#include <exception>
#include <optional>
#include <type_traits>

namespace kelvaro::test {

// Runs a task to its end in a nested event loop and hands back its result or rethrows its
// exception (QCoro::waitFor never returns when the task throws).
template<typename T>
T await(QCoro::Task<T> task) {
    QEventLoop loop;
    bool done = false;
    std::exception_ptr error;
    if constexpr (std::is_void_v<T>) {
        [](QCoro::Task<T> t, QEventLoop &l, bool &d, std::exception_ptr &e) -> QCoro::Task<> {
            try {
                co_await std::move(t);
            } catch (...) {
                e = std::current_exception();
            }
            d = true;
            l.quit();
        }(std::move(task), loop, done, error);
        if (!done)
            loop.exec();
        if (error)
            std::rethrow_exception(error);
    } else {
        std::optional<T> result;
        [](QCoro::Task<T> t, QEventLoop &l, bool &d, std::exception_ptr &e, std::optional<T> &r) -> QCoro::Task<> {
            try {
                r.emplace(co_await std::move(t));
            } catch (...) {
                e = std::current_exception();
            }
            d = true;
            l.quit();
        }(std::move(task), loop, done, error, result);
        if (!done)
            loop.exec();
        if (error)
            std::rethrow_exception(error);
        return std::move(*result);
    }
}

} // namespace kelvaro::test
