#include "services/disk_work.h"

#include "kelvaro/platform/error.h"

#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>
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

QString systemError(const QString &doing, int error = errno) {
    return QStringLiteral("%1: %2").arg(doing, QString::fromLocal8Bit(std::strerror(error)));
}

// Flushes `fd` and closes it; 0, or the flush's errno.
int flushAndClose(int fd) {
    const int result = flush(fd, false);
    ::close(fd);
    return result;
}

// Gets the disk writing what has arrived of a piece, so the flush at its end has little left to
// wait for. Linux starts the write-back of the range without waiting for it and without a
// journal commit (the flush at the end still makes it all durable); elsewhere it is a flush.
int startWriteBackAndClose(int fd, qint64 offset, qint64 length) {
#ifdef Q_OS_LINUX
    if (!flushHook.load()) {
        ::sync_file_range(fd, off_t(offset), off_t(length), SYNC_FILE_RANGE_WRITE);
        ::close(fd);
        return 0;  // only a head start: errors show in the flush at the end
    }
#else
    Q_UNUSED(offset)
    Q_UNUSED(length)
#endif
    return flushAndClose(fd);
}

Error chunkFlushError(qint64 index, int error) {
    return Error(systemError(QStringLiteral("cannot flush piece %1").arg(index), error));
}

// How much of a piece arrives before the disk is asked to flush what it has so far.
constexpr qint64 flushStep = 512 * 1024;
constexpr qint64 hashStep = 256 * 1024;

std::atomic<qint64> hashedTotal{0};

// Writes all of `bytes` at `at`; 0 or the errno of the failure.
int writeAll(int fd, QByteArrayView bytes, qint64 at) {
    const char *data = bytes.data();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t done = ::pwrite(fd, data, size_t(left), off_t(at));
        if (done < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        data += done;
        left -= done;
        at += done;
    }
    return 0;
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

// Hashing is processor work: as many threads as there are cores, apart from the flushes.
static QThreadPool &hashPool() {
    static QThreadPool pool;
    return pool;
}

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

void moveIntoPlace(const QString &temporaryPath, const QString &finalPath, const QString &partPath) {
    const QByteArray from = QFile::encodeName(temporaryPath);
    if (::rename(from.constData(), QFile::encodeName(finalPath).constData()) == 0)
        return;
    if (errno == ENOENT)
        throw Error(QStringLiteral("the uploaded file %1 is missing").arg(temporaryPath));
    QFile::remove(partPath);
    if (!QFile::copy(temporaryPath, partPath)) {
        QFile::remove(partPath);
        throw Error(QStringLiteral("cannot copy the uploaded file to %1").arg(finalPath));
    }
    try {
        flushPath(partPath, false);
        if (::rename(QFile::encodeName(partPath).constData(), QFile::encodeName(finalPath).constData()) != 0)
            throw Error(systemError(QStringLiteral("cannot move the uploaded file to %1").arg(finalPath)));
    } catch (...) {
        QFile::remove(partPath);
        throw;
    }
    QFile::remove(temporaryPath); // the copy is in place; a leftover is only wasted space
}

QByteArray sha256Of(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw Error(QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));
    platform::Sha256 hash;
    QByteArray block(1024 * 1024, Qt::Uninitialized);
    for (;;) {
        const qint64 got = file.read(block.data(), block.size());
        if (got < 0)
            throw Error(QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));
        if (got == 0)
            return hash.result();
        hash.addData(QByteArrayView(block.constData(), got));
    }
}

qint64 hashedBytes() { return hashedTotal.load(); }

ChecksumMismatch::ChecksumMismatch(const QByteArray &expected, const QByteArray &actual)
    : Error(QStringLiteral("checksum mismatch: SHA-256 %1 expected, %2 received")
                .arg(QString::fromLatin1(expected.toHex()), QString::fromLatin1(actual.toHex()))) {}

ChunkWriter::ChunkWriter(int fd, qint64 index, qint64 chunkSize, qint64 length, Check check,
                         std::optional<QByteArray> expected, std::function<void()> record)
    : _fd(fd), _index(index), _chunkSize(chunkSize), _length(length), _check(check), _expected(std::move(expected)),
      _record(std::move(record)) {
    if (check != Check::None)
        _hash = std::make_shared<platform::Sha256>();
}

ChunkWriter::~ChunkWriter() { ::close(_fd); }

void ChunkWriter::write(qint64 offset, QByteArrayView bytes) {
    // Never past the piece's own end: the bytes there belong to the next piece, which may
    // have been acknowledged already.
    if (offset < 0 || bytes.size() > _chunkSize - offset)
        throw Error(QStringLiteral("piece %1 is longer than %2 bytes").arg(_index).arg(_chunkSize));
    _received += bytes.size();
    if (_check == Check::HashThenWrite || _check == Check::Compare) {
        _hash->addData(bytes);
        hashedTotal += bytes.size();
        if (_check == Check::HashThenWrite) {
            _held.append(bytes.data(), bytes.size());
            if (_received == _length)
                startFinal();
        }
        return;
    }
    if (_check == Check::Hash) {
        _toHash.append(bytes.data(), bytes.size());
        if (_toHash.size() >= hashStep || _received == _length)
            hashWhileArriving();
    }
    if (const int error = writeAll(_fd, bytes, _index * _chunkSize + offset))
        throw Error(systemError(QStringLiteral("cannot write piece %1").arg(_index), error));
    _written += bytes.size();
    // The phone waits for this piece's answer before it sends the next: its last steps start
    // the moment the last byte is in.
    if (_written == _length)
        startFinal();
    else if (_written - _flushRequestedAt >= flushStep)
        flushWhileArriving();
}

// At most one batch hashing and one filling, so a slow hash holds the sender back instead
// of piling up memory.
void ChunkWriter::hashWhileArriving() {
    if (_hashing.isValid())
        _hashing.waitForFinished();
    hashedTotal += _toHash.size();
    _hashing = QtConcurrent::run(&hashPool(), [hash = _hash, bytes = std::exchange(_toHash, QByteArray())] {
        hash->addData(bytes);
    });
}

void ChunkWriter::startFinal() {
    // A descriptor of its own, in case the request is torn down while the disk works.
    const int fd = ::fcntl(_fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        _final = QtConcurrent::run(&flushPool(), [text = chunkFlushError(_index, errno).message()] { return text; });
        return;
    }
    // What was held back for its check is written at the piece's start, once the check passed.
    const QByteArray held = std::exchange(_held, QByteArray());
    _written += held.size();
    const bool checkFirst = _check == Check::HashThenWrite;
    _final = QtConcurrent::run(
        &flushPool(), [fd, index = _index, at = _index * _chunkSize, held, checkFirst, hash = _hash, hashing = _hashing,
                       expected = _expected, writeBack = _flushing, record = _record]() mutable -> QString {
            const auto closeFd = qScopeGuard([fd] { ::close(fd); });
            try {
                // The hash's last batch finishes beside the flush.
                const auto check = [&]() -> QString {
                    if (!expected)
                        return {};
                    if (hashing.isValid())
                        hashing.waitForFinished();
                    const QByteArray actual = hash->result();
                    return actual == *expected ? QString() : ChecksumMismatch(*expected, actual).message();
                };
                if (checkFirst) {
                    if (const QString mismatch = check(); !mismatch.isEmpty())
                        return mismatch;
                }
                if (const int error = writeAll(fd, held, at))
                    return systemError(QStringLiteral("cannot write piece %1").arg(index), error);
                int error = flush(fd, false);
                // A write-back under way shares the file's open description: its error is this flush's too.
                if (writeBack.isValid() && error == 0)
                    error = writeBack.result();
                if (error != 0)
                    return chunkFlushError(index, error).message();
                if (!checkFirst) {
                    if (const QString mismatch = check(); !mismatch.isEmpty())
                        return mismatch;
                }
                if (record)
                    record();
                return {};
            } catch (const std::exception &e) {
                const QString text = errorText(e);
                return text.isEmpty() ? QStringLiteral("unknown error") : text;
            }
        });
}

QCoro::Task<> ChunkWriter::finish() {
    // Acknowledged pieces must survive a power cut: the phone will not send them again.
    if (!_final.isValid()) {
        // A body that ended short of its length: its bytes are not a piece.
        if (_received != _length)
            throw Error(QStringLiteral("piece %1 ended after %2 of %3 bytes").arg(_index).arg(_received).arg(_length));
        if (_check == Check::Hash && !_toHash.isEmpty())
            hashWhileArriving();
        startFinal();
    }
    QFuture<QString> final = _final;
    const QString failure = co_await final;
    if (!failure.isEmpty())
        throw Error(failure);
}

QCoro::Task<bool> ChunkWriter::matchesDisk(qint64 bytes) {
    if (_check != Check::Compare || _received != bytes)
        co_return false;
    const QByteArray received = _hash->result();
    // A descriptor of its own, in case the request is torn down while the disk works.
    const int fd = ::fcntl(_fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        throw Error(systemError(QStringLiteral("cannot read piece %1").arg(_index)));
    QFuture<QByteArray> onDisk = QtConcurrent::run(&hashPool(), [fd, at = _index * _chunkSize, bytes]() -> QByteArray {
        platform::Sha256 hash;
        QByteArray block(256 * 1024, Qt::Uninitialized);
        qint64 done = 0;
        while (done < bytes) {
            const ssize_t got = ::pread(fd, block.data(), size_t(std::min<qint64>(block.size(), bytes - done)), off_t(at + done));
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break; // shorter on the disk: the hash cannot match
            hash.addData(QByteArrayView(block.constData(), got));
            done += got;
        }
        ::close(fd);
        return done == bytes ? hash.result() : QByteArray();
    });
    const QByteArray stored = co_await onDisk;
    co_return !stored.isEmpty() && stored == received;
}

// One head start at a time; its result is kept for the final flush, which shares the file's
// open description and would not see its error again.
void ChunkWriter::flushWhileArriving() {
    if (_flushing.isValid() && !_flushing.isFinished())
        return;
    const int fd = ::fcntl(_fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        return; // the flush at the end still covers everything
    QFuture<int> earlier = _flushing;
    _flushing = QtConcurrent::run(&flushPool(), [fd, at = _index * _chunkSize + _flushRequestedAt, length = _written - _flushRequestedAt, earlier]() mutable {
        const int result = startWriteBackAndClose(fd, at, length);
        return result != 0 ? result : (earlier.isValid() ? earlier.result() : 0);
    });
    _flushRequestedAt = _written;
}

} // namespace kelvaro::app::disk
