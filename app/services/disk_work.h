#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QFuture>
#include <QString>
#include <qcoro/qcorotask.h>

#include "kelvaro/platform/error.h"
#include "kelvaro/platform/sha256.h"

#include <functional>
#include <optional>

class QThreadPool;

// Disk work of the LAN server: the chunks and files of uploads written durably (the only
// place that knows each system's flush), flushes that vouch for bytes before an answer leaves
// the program, and the worker threads that keep slow disks off the event loop.
namespace kelvaro::app::disk {

// Writes a file's data through to the disk itself; 0 or the errno of the failure. On macOS
// fsync leaves the data in the drive's cache and only F_FULLFSYNC asks the drive to write it;
// the plain fsync stands in only where the file system cannot do the full flush at all.
int flushFile(int fd);

// Flushes the file, or the directory's entries, at `path`; throws Error when that fails. A
// directory flush the volume does not support counts as done, as SQLite counts it: there is
// nothing more such a volume can be asked to do.
void flushPath(const QString &path, bool directory);

// A stand-in for the system's flush, for tests of failing disks: gets the descriptor and
// whether it is a directory, returns 0 or an errno. Null restores the real flush.
using FlushHook = int (*)(int fd, bool directory);
void setFlushHook(FlushHook hook);

// Disk flushes wait for the device, not the processor: a pool of their own, so the flushes
// of several uploads wait side by side and never queue behind other work.
QThreadPool &flushPool();
// Walks of the media root: few threads, so a client that asks for many walks cannot take the
// threads the flushes need.
QThreadPool &walkPool();

// Runs `work` on a worker of `pool` so the event loop goes on serving; an exception in it is
// rethrown here, on the event loop.
QCoro::Task<> onWorker(std::function<void()> work, QThreadPool &pool = flushPool());

// Puts a finished upload at `finalPath`, replacing what is there only once the new file is
// whole: a rename, or across volumes a copy to `partPath` beside it, flushed, and a rename of
// that. Runs on a worker.
void moveIntoPlace(const QString &temporaryPath, const QString &finalPath, const QString &partPath);

// The SHA-256 of a file's contents; throws when it cannot be read. Runs on a worker.
QByteArray sha256Of(const QString &path);

// Bytes hashed so far by the upload checks, for tests that a piece without a checksum costs none.
qint64 hashedBytes();

// Writes one chunk of an upload into its temporary file at the chunk's offset, never past
// the chunk's own end. What has arrived is flushed while the rest comes in; the moment the
// last announced byte is written, one task on a worker compares the checksum (when one is
// given), flushes the piece and records it, so the answer waits for nothing else. write() may
// run on another thread than the rest, one call at a time.
class ChunkWriter {
public:
    enum class Check {
        None,          // written as it arrives
        Hash,          // written as it arrives and hashed beside it, on a worker
        HashThenWrite, // held until its hash has been checked: it may replace acknowledged bytes
        Compare,       // never written: hashed, to be compared with the acknowledged bytes on the disk
    };

    // Takes `fd` over; chunk `index` starts at index times `chunkSize`, and `length` bytes are
    // announced for it. `expected`: the SHA-256 the piece must have (Hash, HashThenWrite).
    // `record` notes the piece as received; it runs on a worker once the piece is on the disk
    // and accepted.
    ChunkWriter(int fd, qint64 index, qint64 chunkSize, qint64 length, Check check, std::optional<QByteArray> expected,
                std::function<void()> record);
    ~ChunkWriter();
    ChunkWriter(const ChunkWriter &) = delete;
    ChunkWriter &operator=(const ChunkWriter &) = delete;

    // Throws when the bytes would pass the piece's end or cannot be written.
    void write(qint64 offset, QByteArrayView bytes);
    qint64 written() const { return _written; }

    // Once, after the last write, for every check but Compare: the piece is on the disk,
    // checked and recorded; or this throws ChecksumMismatch, or the disk's error. A piece whose
    // body ended short of its length is never recorded.
    QCoro::Task<> finish();

    // Compare: whether the bytes received are exactly the `bytes` bytes of the piece on the
    // disk. Once, after the last write.
    QCoro::Task<bool> matchesDisk(qint64 bytes);

private:
    void flushWhileArriving();
    void hashWhileArriving();
    // Starts the piece's last steps on a worker (see finish()).
    void startFinal();

    int _fd;
    qint64 _index;
    qint64 _chunkSize;
    qint64 _length;
    Check _check;
    std::optional<QByteArray> _expected;
    std::function<void()> _record;
    qint64 _written = 0;
    qint64 _received = 0;
    qint64 _flushRequestedAt = 0;
    QFuture<int> _flushing;
    QFuture<QString> _final;
    // Fed in order, one batch at a time, on a worker: the engine's thread goes on receiving.
    std::shared_ptr<platform::Sha256> _hash;
    QByteArray _toHash;
    QFuture<void> _hashing;
    QByteArray _held;
};

// A piece or file whose bytes do not have the SHA-256 its sender stated.
class ChecksumMismatch : public Error {
public:
    ChecksumMismatch(const QByteArray &expected, const QByteArray &actual);
};

} // namespace kelvaro::app::disk
