#include "kelvaro/platform/tasks.h"

#include <exception>

namespace kelvaro::detail {

QCoro::Task<> guardDetached(QCoro::Task<> task, QString errorPrefix, const QLoggingCategory &category) {
    try {
        co_await std::move(task);
    } catch (const std::exception &e) {
        qCWarning(category).noquote() << errorPrefix + QString::fromUtf8(e.what());
    } catch (...) {
        qCWarning(category).noquote() << errorPrefix + QStringLiteral("unknown error");
    }
}

} // namespace kelvaro::detail
