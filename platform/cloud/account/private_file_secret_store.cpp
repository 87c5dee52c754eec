#include "cloud/account/secret_store.h"

#include "kelvaro/platform/log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFuture>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPromise>
#include <QThreadPool>
#include <qcoro/qcorofuture.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvaro::platform {

namespace {

QByteArray encoded(const QString &path) { return QFile::encodeName(path); }

// Callers that close or unlink something first pass a saved error, since those calls can overwrite
// errno.
SecretStoreUnavailable systemFailure(const QString &doing, int error = errno) {
    return SecretStoreUnavailable(QStringLiteral("%1: %2").arg(doing, QString::fromLocal8Bit(std::strerror(error))));
}

// Flushes a descriptor to the disk itself; on macOS fsync alone stops at the drive's cache.
int flushDescriptor(int fd) {
#ifdef Q_OS_MACOS
    // Where the file system does not support this request, the plain fsync below is used.
    if (::fcntl(fd, F_FULLFSYNC) == 0)
        return 0;
#endif
    return ::fsync(fd) == 0 ? 0 : errno;
}

// A rename or removal is a change to the folder, so flushing the file alone does not make it last
// through a power cut.
void flushFolder(const QString &folder) {
    const int fd = ::open(encoded(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        throw systemFailure(QStringLiteral("cannot open %1").arg(folder));
    const int error = flushDescriptor(fd);
    ::close(fd);
    // Some file systems cannot flush a folder; the rename is then as durable as they allow.
    if (error != 0 && error != EINVAL && error != ENOTSUP)
        throw systemFailure(QStringLiteral("cannot flush %1").arg(folder), error);
}

// The folder exists, belongs to this user and nobody else may enter it.
void ensurePrivateFolder(const QString &folder) {
    const QByteArray name = encoded(folder);
    const QString parent = QFileInfo(folder).absolutePath();
    if (!QFileInfo::exists(parent) && !QDir().mkpath(parent))
        throw SecretStoreUnavailable(QStringLiteral("cannot create %1").arg(parent));
    if (::mkdir(name.constData(), 0700) != 0 && errno != EEXIST)
        throw systemFailure(QStringLiteral("cannot create %1").arg(folder));
    struct stat status {};
    if (::lstat(name.constData(), &status) != 0)
        throw systemFailure(QStringLiteral("cannot examine %1").arg(folder));
    if (!S_ISDIR(status.st_mode) || status.st_uid != ::getuid())
        throw SecretStoreUnavailable(QStringLiteral("%1 is not a folder of this user").arg(folder));
    // Closed to everyone else; a folder the user made read-only stays so (the file is then
    // rewritten in place).
    if ((status.st_mode & 077) != 0 && ::chmod(name.constData(), 0700) != 0)
        throw systemFailure(QStringLiteral("cannot make %1 private").arg(folder));
}

// Every kept entry; an absent file holds none. A file that is not ours, or not a plain
// file, is refused rather than trusted.
QJsonObject readEntries(const QString &path) {
    // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link.
    const int fd = ::open(encoded(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT)
            return {};
        throw systemFailure(QStringLiteral("cannot open %1").arg(path));
    }
    struct stat status {};
    // Examines the open descriptor, not the path, so the checks hold for the very file that is
    // read below.
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::getuid()) {
        ::close(fd);
        throw SecretStoreUnavailable(QStringLiteral("%1 is not a plain file of this user").arg(path));
    }
    if ((status.st_mode & 0777) != 0600)
        ::fchmod(fd, 0600);
    QFile file;
    // From here the QFile owns the descriptor and closes it on return; only when opening fails
    // must it be closed by hand.
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        throw SecretStoreUnavailable(QStringLiteral("cannot read %1").arg(path));
    }
    const QByteArray text = file.readAll();
    const QJsonDocument document = QJsonDocument::fromJson(text);
    if (!document.isObject()) {
        // Cut short by a crash before this program wrote it whole: nothing in it is usable.
        qCWarning(lcCloud).noquote() << QStringLiteral("Sign-in store: %1 is unreadable and counts as empty").arg(path);
        // The next write then replaces the unreadable file with a whole one.
        return {};
    }
    return document.object();
}

// A folder that refuses new names (read-only, or immutable) still lets the file itself be
// rewritten: a secret that must go is not kept because the folder cannot change.
bool folderRefuses(int error) { return error == EACCES || error == EPERM || error == EROFS; }

// Writes `text` over the file's own contents, flushed; the file stays under its name. Not
// atomic: only for when the atomic way is closed, and a half-written file reads as empty.
void rewriteInPlace(const QString &path, const QByteArray &text) {
    const int fd = ::open(encoded(path).constData(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        throw systemFailure(QStringLiteral("cannot rewrite %1").arg(path));
    struct stat status {};
    int error = 0;
    if (::fstat(fd, &status) != 0)
        error = errno;
    else if (!S_ISREG(status.st_mode) || status.st_uid != ::getuid())
        error = EPERM;
    if (error == 0 && ::ftruncate(fd, 0) != 0)
        error = errno;
    qsizetype done = 0;
    while (error == 0 && done < text.size()) {
        const ssize_t written = ::pwrite(fd, text.constData() + done, size_t(text.size() - done), off_t(done));
        if (written < 0 && errno != EINTR)
            error = errno;
        else if (written > 0)
            done += written;
    }
    if (error == 0)
        error = flushDescriptor(fd);
    ::close(fd);
    if (error != 0)
        throw systemFailure(QStringLiteral("cannot rewrite %1").arg(path), error);
}

// Replaces the file as a whole: a temporary name, flushed, renamed over it, the folder flushed.
void writeEntries(const QString &path, const QJsonObject &entries) {
    const QString folder = QFileInfo(path).absolutePath();
    ensurePrivateFolder(folder);
    if (entries.isEmpty()) {
        if (::unlink(encoded(path).constData()) != 0 && errno != ENOENT) {
            const int error = errno;
            if (!folderRefuses(error))
                throw systemFailure(QStringLiteral("cannot remove %1").arg(path), error);
            rewriteInPlace(path, QByteArrayLiteral("{}"));
            qCWarning(lcCloud).noquote() << QStringLiteral("Sign-in store: %1 could not be removed (%2); it was emptied instead")
                                                .arg(path, QString::fromLocal8Bit(std::strerror(error)));
            return;
        }
        flushFolder(folder);
        return;
    }
    const QString temporary = path + QStringLiteral(".new");
    ::unlink(encoded(temporary).constData()); // a crash's leftover
    const QByteArray text = QJsonDocument(entries).toJson(QJsonDocument::Compact);
    const int fd = ::open(encoded(temporary).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        const int error = errno;
        if (!folderRefuses(error) || !QFileInfo::exists(path))
            throw systemFailure(QStringLiteral("cannot create %1").arg(temporary), error);
        rewriteInPlace(path, text);
        return;
    }
    qsizetype done = 0;
    int error = 0;
    while (done < text.size() && error == 0) {
        const ssize_t written = ::write(fd, text.constData() + done, size_t(text.size() - done));
        if (written < 0 && errno != EINTR)
            error = errno;
        else if (written > 0)
            done += written;
    }
    if (error == 0)
        error = flushDescriptor(fd);
    ::close(fd);
    if (error == 0 && ::rename(encoded(temporary).constData(), encoded(path).constData()) != 0)
        error = errno;
    if (error != 0) {
        ::unlink(encoded(temporary).constData());
        throw systemFailure(QStringLiteral("cannot write %1").arg(path), error);
    }
    flushFolder(folder);
}

// One job at a time, in the order asked: a read never sees half of a change.
QThreadPool &fileJobs() {
    // The limit of one thread gives the ordering; with more, two changes could read the same old
    // entries and one would be lost.
    struct Pool : QThreadPool {
        Pool() { setMaxThreadCount(1); }
    };
    static Pool pool;
    return pool;
}

template<typename T>
QFuture<T> onFileThread(std::function<T()> job) {
    // QPromise cannot be copied; sharing it keeps the lambda copyable and the promise alive until
    // the job has run.
    auto promise = std::make_shared<QPromise<T>>();
    QFuture<T> future = promise->future();
    promise->start();
    fileJobs().start([promise, job = std::move(job)] {
        try {
            if constexpr (std::is_void_v<T>)
                job();
            else
                promise->addResult(job());
        } catch (...) {
            // Carries the exception to the thread that awaits the future, where it is thrown
            // again.
            promise->setException(std::current_exception());
        }
        // Reached after a result and after an exception alike; it completes the future and so lets
        // the awaiting coroutine go on.
        promise->finish();
    });
    return future;
}

} // namespace

PrivateFileSecretStore::PrivateFileSecretStore(QString filePath) : _path(std::move(filePath)) {}

QCoro::Task<std::optional<QString>> PrivateFileSecretStore::read(QString key) {
    // Captures copies and not the store itself, as the job runs later on another thread.
    std::function<std::optional<QString>()> job = [path = _path, key]() -> std::optional<QString> {
        const QJsonValue value = readEntries(path).value(key);
        // A missing key and a value that is not a string both count as nothing kept.
        return value.isString() ? std::optional(value.toString()) : std::nullopt;
    };
    co_return co_await onFileThread(std::move(job));
}

QCoro::Task<> PrivateFileSecretStore::write(QString key, QString secret) {
    // Reading and writing back form one job, so no other change queued in this process can slip in
    // between.
    std::function<void()> job = [path = _path, key, secret] {
        QJsonObject entries = readEntries(path);
        entries.insert(key, secret);
        writeEntries(path, entries);
    };
    co_await onFileThread(std::move(job));
}

QCoro::Task<> PrivateFileSecretStore::remove(QString key) {
    std::function<void()> job = [path = _path, key] {
        QJsonObject entries = readEntries(path);
        // Without the key there is nothing to change, so the file is not rewritten.
        if (!entries.contains(key))
            return;
        entries.remove(key);
        writeEntries(path, entries);
    };
    co_await onFileThread(std::move(job));
}

} // namespace kelvaro::platform
