#pragma once

#include "kelvaro/platform/log.h"

#include <QString>
#include <qcoro/qcorotask.h>

namespace kelvaro {

namespace detail {
QCoro::Task<> KELVARO_PLATFORM_EXPORT guardDetached(QCoro::Task<> task, QString errorPrefix,
                                                    const QLoggingCategory &category);
}

// How many tasks started by runDetached have not ended yet: leaving lets them finish.
KELVARO_PLATFORM_EXPORT int runningDetachedTasks();

// Starts a task that nobody awaits. An exception escaping it would otherwise vanish, so
// it is written to the debug log as one line: the caller's fixed prefix, then the error.
inline void runDetached(QCoro::Task<> task, const QString &errorPrefix,
                        const QLoggingCategory &category = lcApp()) {
    detail::guardDetached(std::move(task), errorPrefix, category);
}

} // namespace kelvaro
