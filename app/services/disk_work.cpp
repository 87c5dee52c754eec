#include "services/disk_work.h"

#include "kelvaro/platform/error.h"
#include "kelvaro/platform/thread_role.h"

#include <QFile>
#include <QFileInfo>
#include <QPromise>
#include <QScopeGuard>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <utility>
#include <fcntl.h>
#include <unistd.h>

namespace kelvaro::app::disk {

namespace {

std::atomic<FlushHook> flushHook{nullptr};
std::atomic<WriteHook> writeHook{nullptr};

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
// The engine's thread gathers this much before it hands a batch to the piece's worker, and
// reads no more of the body while the worker's writes or its hash have this much in flight: a
// slow disk or hash holds back its own connection (its socket buffer fills, the sender waits),
// never the others.
constexpr qint64 batchStep = 64 * 1024;
constexpr qint64 inFlightLimit = 384 * 1024;

std::atomic<qint64> hashedTotal{0};

// Writes all of `bytes` at `at`; 0 or the errno of the failure.
int writeAll(int fd, QByteArrayView bytes, qint64 at) {
    if (const WriteHook hook = writeHook.load())
        return hook(fd, bytes, at);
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

void setWriteHook(WriteHook hook) { writeHook.store(hook); }

// Pieces' workers: each one's writes, hashes and final flush, one piece's at a time. A worker
// waits for the device as often as it hashes, so there are more of them than cores; not many
// more, since every thread that allocates keeps a heap arena of its own (16 cost the phone's
// four connections some 0.5 MiB of private memory, with no gain in speed).
static QThreadPool &piecePool() {
    struct Pool : QThreadPool {
        Pool() { setMaxThreadCount(8); }
    };
    static Pool pool;
    return pool;
}
// Of what goes into that pool's queue with a worker.
static const platform::HandOff poolQueue;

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
    const platform::HandOff handOff;
    handOff.give();
    QFuture<QString> done = QtConcurrent::run(&pool, [work = std::move(work), &handOff]() -> QString {
        const platform::ThreadRoleScope role(platform::ThreadRole::DiskWorker);
        handOff.take();
        const auto handBack = qScopeGuard([&handOff] { handOff.give(); });
        try {
            work();
            return {};
        } catch (const std::exception &e) {
            const QString text = errorText(e);
            return text.isEmpty() ? QStringLiteral("unknown error") : text;
        }
    });
    const QString failure = co_await done;
    handOff.take();
    if (!failure.isEmpty())
        throw Error(failure);
}

void moveIntoPlace(const QString &temporaryPath, const QString &finalPath, const QString &partPath) {
    KELVARO_ASSERT_ON(DiskWorker);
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
    KELVARO_ASSERT_ON(DiskWorker);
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

// The piece's worker: it owns the descriptor and does the piece's disk work in the order it
// was handed over, in two lanes that run side by side on threads of its pool: the writes, and
// the hash (with, for HashThenWrite, the bytes held for it). Each lane runs one job at a time.
// What the engine's thread and the lanes share is behind the lock; the rest belongs to one lane,
// or to the last steps, which run once both lanes are through.
struct ChunkWriter::Worker : std::enable_shared_from_this<Worker> {
    struct Lane {
        std::deque<std::function<void()>> jobs;
        bool running = false;
        qint64 inFlight = 0;  // bytes handed to it and not yet done
    };

    Worker(int fd, qint64 index, qint64 start, Check check, std::optional<QByteArray> expected, std::function<void()> record)
        : fd(fd), index(index), start(start), check(check), expected(std::move(expected)), record(std::move(record)) {
        if (check != Check::None)
            hash.emplace();
    }
    ~Worker() { ::close(fd); }

    const int fd;
    const qint64 index;
    const qint64 start;  // the piece's first byte in the file
    const Check check;
    const std::optional<QByteArray> expected;
    const std::function<void()> record;
    std::atomic<bool> abandoned = false;  // the writer is gone: nothing more is done on the disk
    std::atomic<qint64> written = 0;

    std::mutex lock;
    Lane writes;
    Lane hashes;
    std::function<void()> resume;  // set while the engine's thread waits for room
    QString failure;               // the first error; no byte is written after it

    platform::HandOff handOff;  // of what the home thread reads once a job's promise is kept
    // The hash lane's.
    std::optional<platform::Sha256> hash;
    QList<QByteArray> held;  // HashThenWrite: the piece, until its hash is known to be right
    // The write lane's.
    qint64 flushRequestedAt = 0;
    QFuture<int> writeBack;

    bool writesBytes() const { return check == Check::None || check == Check::Hash; }
    bool hashesBytes() const { return check != Check::None; }

    // Behind the lock: whether a lane has as much as a piece may have in flight.
    bool full() const { return writes.inFlight >= inFlightLimit || hashes.inFlight >= inFlightLimit; }

    // From the engine's or the home thread: runs `job` in `lane` after everything posted there before it.
    void post(Lane &lane, std::function<void()> job) {
        {
            const std::lock_guard guard(lock);
            lane.jobs.push_back(std::move(job));
            if (lane.running)
                return;
            lane.running = true;
        }
        std::function<void()> run = [self = shared_from_this(), lane = &lane] {
            poolQueue.take();
            self->drain(*lane);
        };
        poolQueue.give();
        piecePool().start(std::move(run));
    }

    void drain(Lane &lane) {
        const platform::ThreadRoleScope role(platform::ThreadRole::DiskWorker);
        for (;;) {
            std::function<void()> job;
            {
                const std::lock_guard guard(lock);
                if (lane.jobs.empty()) {
                    lane.running = false;
                    return;
                }
                job = std::move(lane.jobs.front());
                lane.jobs.pop_front();
            }
            job();
        }
    }

    // Hands a batch to the lanes that take it.
    void handOver(const QByteArray &bytes, qint64 offset) {
        {
            const std::lock_guard guard(lock);
            if (writesBytes())
                writes.inFlight += bytes.size();
            if (hashesBytes())
                hashes.inFlight += bytes.size();
        }
        if (writesBytes())
            post(writes, [self = shared_from_this(), bytes, offset] { self->writeBatch(bytes, offset); });
        if (hashesBytes())
            post(hashes, [self = shared_from_this(), bytes] { self->hashBatch(bytes); });
    }

    // Runs `then` once every job posted so far has run, in each lane the piece uses; on the
    // thread of the lane that gets there last.
    void afterAll(std::function<void()> then) {
        struct Join {
            int left;
            std::function<void()> then;
        };
        auto join = std::make_shared<Join>(Join{int(writesBytes()) + int(hashesBytes()), std::move(then)});
        const auto arrive = [self = shared_from_this(), join] {
            bool last = false;
            {
                const std::lock_guard guard(self->lock);
                last = --join->left == 0;
            }
            if (last)
                join->then();
        };
        if (writesBytes())
            post(writes, arrive);
        if (hashesBytes())
            post(hashes, arrive);
    }

    QString firstFailure() {
        const std::lock_guard guard(lock);
        return failure;
    }

    void fail(const QString &text) {
        const std::lock_guard guard(lock);
        if (failure.isEmpty())
            failure = text;
    }

    bool goesOn() { return !abandoned && firstFailure().isEmpty(); }

    void writeBatch(const QByteArray &bytes, qint64 offset) {
        KELVARO_ASSERT_ON(DiskWorker);
        if (goesOn()) {
            if (const int error = writeAll(fd, bytes, start + offset)) {
                fail(systemError(QStringLiteral("cannot write piece %1").arg(index), error));
            } else {
                written += bytes.size();
                startWriteBack();
            }
        }
        done(writes, bytes.size());
    }

    void hashBatch(const QByteArray &bytes) {
        KELVARO_ASSERT_ON(DiskWorker);
        if (goesOn()) {
            hash->addData(bytes);
            hashedTotal += bytes.size();
            if (check == Check::HashThenWrite)
                held << bytes;
        }
        done(hashes, bytes.size());
    }

    void done(Lane &lane, qint64 bytes) {
        std::function<void()> wake;
        {
            const std::lock_guard guard(lock);
            lane.inFlight -= bytes;
            // Half empty before the engine's thread reads on, so it is not woken for every batch.
            if (resume && writes.inFlight <= inFlightLimit / 2 && hashes.inFlight <= inFlightLimit / 2)
                wake = std::exchange(resume, {});
        }
        if (wake)
            wake();
    }

    // One head start at a time; its result is kept for the final flush, which shares the file's
    // open description and would not see its error again.
    void startWriteBack() {
        if (written - flushRequestedAt < flushStep || (writeBack.isValid() && !writeBack.isFinished()))
            return;
        const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (copy < 0)
            return; // the flush at the end still covers everything
        QFuture<int> earlier = writeBack;
        writeBack = QtConcurrent::run(&flushPool(), [copy, at = start + flushRequestedAt, length = written - flushRequestedAt, earlier]() mutable {
            const platform::ThreadRoleScope role(platform::ThreadRole::DiskWorker);
            const int result = startWriteBackAndClose(copy, at, length);
            return result != 0 ? result : (earlier.isValid() ? earlier.result() : 0);
        });
        flushRequestedAt = written;
    }

    QString mismatch() {
        if (!expected)
            return {};
        const QByteArray actual = hash->result();
        return actual == *expected ? QString() : ChecksumMismatch(*expected, actual).message();
    }

    // The piece's last steps, after its last batch (see finish()); "" when it is on the disk.
    QString finalSteps() {
        KELVARO_ASSERT_ON(DiskWorker);
        if (abandoned)
            return QStringLiteral("piece %1 was abandoned").arg(index);
        if (const QString failed = firstFailure(); !failed.isEmpty())
            return failed;
        try {
            const bool checkFirst = check == Check::HashThenWrite;
            if (checkFirst) {
                if (const QString wrong = mismatch(); !wrong.isEmpty())
                    return wrong;
            }
            // What was held back for its check is written at the piece's start, now that it passed.
            qint64 at = start;
            for (const QByteArray &bytes : std::exchange(held, {})) {
                if (const int error = writeAll(fd, bytes, at))
                    return systemError(QStringLiteral("cannot write piece %1").arg(index), error);
                at += bytes.size();
                written += bytes.size();
            }
            int error = flush(fd, false);
            // A write-back under way shares the file's open description: its error is this flush's too.
            if (writeBack.isValid() && error == 0)
                error = writeBack.result();
            if (error != 0)
                return chunkFlushError(index, error).message();
            if (!checkFirst) {
                if (const QString wrong = mismatch(); !wrong.isEmpty())
                    return wrong;
            }
            if (record)
                record();
            return {};
        } catch (const std::exception &e) {
            const QString text = errorText(e);
            return text.isEmpty() ? QStringLiteral("unknown error") : text;
        }
    }

    // Compare: whether what arrived hashes as the first `bytes` bytes of the piece on the disk.
    bool sameAsDisk(qint64 bytes) {
        KELVARO_ASSERT_ON(DiskWorker);
        if (abandoned || !firstFailure().isEmpty())
            return false;
        const QByteArray received = hash->result();
        platform::Sha256 onDisk;
        QByteArray block(256 * 1024, Qt::Uninitialized);
        qint64 done = 0;
        while (done < bytes) {
            const ssize_t got = ::pread(fd, block.data(), size_t(std::min<qint64>(block.size(), bytes - done)), off_t(start + done));
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return false; // shorter on the disk: the hash cannot match
            onDisk.addData(QByteArrayView(block.constData(), got));
            done += got;
        }
        return onDisk.result() == received;
    }
};

ChunkWriter::ChunkWriter(int fd, qint64 index, qint64 chunkSize, qint64 length, Check check,
                         std::optional<QByteArray> expected, std::function<void()> record)
    : _worker(std::make_shared<Worker>(fd, index, index * chunkSize, check, std::move(expected), std::move(record))),
      _chunkSize(chunkSize), _length(length), _check(check) {
    KELVARO_ASSERT_ON(Home);
}

// Jobs not begun yet do nothing more on the disk; the last of them closes the descriptor.
ChunkWriter::~ChunkWriter() {
    KELVARO_ASSERT_ON(Home);
    _worker->abandoned = true;
}

qint64 ChunkWriter::written() const { return _worker->written; }

bool ChunkWriter::write(qint64 offset, QByteArrayView bytes, const std::function<void()> &resume) {
    KELVARO_ASSERT_ON(Engine);
    // Never past the piece's own end: the bytes there belong to the next piece, which may
    // have been acknowledged already.
    if (offset < 0 || bytes.size() > _chunkSize - offset)
        throw Error(QStringLiteral("piece %1 is longer than %2 bytes").arg(_worker->index).arg(_chunkSize));
    if (const QString failed = _worker->firstFailure(); !failed.isEmpty())
        throw Error(failed);
    _received += bytes.size();
    if (_batch.isEmpty())
        _batch.reserve(std::max<qsizetype>(batchStep, bytes.size()));
    _batch.append(bytes.data(), bytes.size());
    if (_batch.size() >= batchStep || _received == _length)
        handOver();
    // The phone waits for this piece's answer before it sends the next: its last steps start
    // the moment the last byte is in.
    if (_received == _length && _check != Check::Compare)
        startFinal();
    const std::lock_guard guard(_worker->lock);
    if (!_worker->full())
        return true;
    _worker->resume = resume;
    return false;
}

void ChunkWriter::handOver() {
    if (_batch.isEmpty())
        return;
    _worker->handOver(std::exchange(_batch, QByteArray()), _handedOver);
    _handedOver = _received;
}

void ChunkWriter::startFinal() {
    auto promise = std::make_shared<QPromise<QString>>();
    _final = promise->future();
    promise->start();
    _worker->afterAll([worker = _worker, promise] {
        promise->addResult(worker->finalSteps());
        worker->handOff.give();
        promise->finish();
    });
}

QCoro::Task<> ChunkWriter::finish() {
    KELVARO_ASSERT_ON(Home);
    // Acknowledged pieces must survive a power cut: the phone will not send them again.
    if (!_final.isValid()) {
        // A body that ended short of its length: its bytes are not a piece.
        if (_received != _length) {
            co_await settle();
            throw Error(QStringLiteral("piece %1 ended after %2 of %3 bytes").arg(_worker->index).arg(_received).arg(_length));
        }
        startFinal();
    }
    QFuture<QString> final = _final;
    const QString failure = co_await final;
    _worker->handOff.take();
    if (!failure.isEmpty())
        throw Error(failure);
}

QCoro::Task<bool> ChunkWriter::matchesDisk(qint64 bytes) {
    KELVARO_ASSERT_ON(Home);
    if (_check != Check::Compare || _received != bytes)
        co_return false;
    handOver();
    auto promise = std::make_shared<QPromise<bool>>();
    QFuture<bool> same = promise->future();
    promise->start();
    _worker->afterAll([worker = _worker, promise, bytes] {
        promise->addResult(worker->sameAsDisk(bytes));
        worker->handOff.give();
        promise->finish();
    });
    const bool matches = co_await same;
    _worker->handOff.take();
    co_return matches;
}

QCoro::Task<> ChunkWriter::settle() {
    KELVARO_ASSERT_ON(Home);
    auto promise = std::make_shared<QPromise<void>>();
    QFuture<void> settled = promise->future();
    promise->start();
    _worker->afterAll([worker = _worker, promise] {
        worker->handOff.give();
        promise->finish();
    });
    co_await settled;
    _worker->handOff.take();
}

} // namespace kelvaro::app::disk
