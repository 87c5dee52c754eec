#include "services/disk_work.h"

#include "kelvaro/platform/error.h"

#include <QFile>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace kelvaro::app::disk {

namespace {

std::atomic<FlushHook> flushHook{nullptr};

int systemFlush(int fd, bool directory) {
#ifdef Q_OS_MACOS
    Q_UNUSED(directory)
    if (::fcntl(fd, F_FULLFSYNC) == 0)
        return 0;
    // EIO and the like are the answer; only "cannot do that here" earns the weaker flush.
    if (errno != ENOTSUP && errno != EOPNOTSUPP && errno != ENOTTY && errno != EINVAL)
        return errno;
    return ::fsync(fd) == 0 ? 0 : errno;
#else
    if (directory)
        return ::fsync(fd) == 0 ? 0 : errno;
    return ::fdatasync(fd) == 0 ? 0 : errno;
#endif
}

int flush(int fd, bool directory) {
    if (const FlushHook hook = flushHook.load())
        return hook(fd, directory);
    return systemFlush(fd, directory);
}

bool unsupported(int error) { return error == EINVAL || error == ENOTSUP || error == EOPNOTSUPP; }

QString systemError(const QString &doing, int error) {
    return QStringLiteral("%1: %2").arg(doing, QString::fromLocal8Bit(std::strerror(error)));
}

} // namespace

int flushFile(int fd) { return flush(fd, false); }

void flushPath(const QString &path, bool directory) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | (directory ? O_DIRECTORY : 0));
    if (fd < 0)
        throw Error(systemError(QStringLiteral("cannot open %1 to flush it").arg(path), errno));
    const int error = flush(fd, directory);
    ::close(fd);
    if (error != 0 && !(directory && unsupported(error)))
        throw Error(systemError(QStringLiteral("cannot flush %1").arg(path), error));
}

void setFlushHook(FlushHook hook) { flushHook.store(hook); }

QThreadPool &flushPool() {
    struct Pool : QThreadPool {
        Pool() { setMaxThreadCount(16); }
    };
    static Pool pool;
    return pool;
}

QThreadPool &walkPool() {
    struct Pool : QThreadPool {
        Pool() { setMaxThreadCount(2); }
    };
    static Pool pool;
    return pool;
}

QCoro::Task<> onWorker(std::function<void()> work, QThreadPool &pool) {
    // A named future, not a temporary, across the wait: this compiler mishandles temporaries
    // that live through a co_await.
    QFuture<QString> done = QtConcurrent::run(&pool, [work = std::move(work)]() -> QString {
        try {
            work();
            return {};
        } catch (const std::exception &e) {
            const QString text = errorText(e);
            return text.isEmpty() ? QStringLiteral("unknown error") : text;
        }
    });
    const QString failure = co_await done;
    if (!failure.isEmpty())
        throw Error(failure);
}

} // namespace kelvaro::app::disk
