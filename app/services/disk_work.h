#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QFuture>
#include <QString>
#include <qcoro/qcorotask.h>

#include "kelvaro/platform/error.h"
#include "kelvaro/platform/sha256.h"

#include <functional>
#include <memory>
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

// A stand-in for the system's write of a piece's bytes, for tests of slow and failing disks:
// gets the descriptor, the bytes and their offset in the file, writes them and returns 0 or an
// errno. Null restores the real write.
using WriteHook = int (*)(int fd, QByteArrayView bytes, qint64 at);
void setWriteHook(WriteHook hook);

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
// the chunk's own end. The bytes are handed to a worker of the piece's own, which owns the
// descriptor and writes (and hashes) them in order while the rest comes in, so the engine's
// thread never waits for the disk; the moment the last announced byte is handed over, that
// worker compares the checksum (when one is given), flushes the piece and records it, so the
// answer waits for nothing else.
class ChunkWriter {
public:
    enum class Check {
        None,          // written as it arrives
        Hash,          // written as it arrives and hashed beside it
        HashThenWrite, // held until its hash has been checked: it may replace acknowledged bytes
        Compare,       // never written: hashed, to be compared with the acknowledged bytes on the disk
    };

    // Takes `fd` over; chunk `index` starts at index times `chunkSize`, and `length` bytes are
    // announced for it. `expected`: the SHA-256 the piece must have (Hash, HashThenWrite).
    // `record` notes the piece as received; it runs on the worker once the piece is on the
    // disk and accepted. On the home thread, as are finish(), matchesDisk() and settle().
    ChunkWriter(int fd, qint64 index, qint64 chunkSize, qint64 length, Check check, std::optional<QByteArray> expected,
                std::function<void()> record);
    ~ChunkWriter();
    ChunkWriter(const ChunkWriter &) = delete;
    ChunkWriter &operator=(const ChunkWriter &) = delete;

    // On the HTTP engine's thread: takes a copy of `bytes` for the worker and returns at once.
    // False when the worker has as much in flight as a piece may hold (a few hundred KiB):
    // `resume` runs, on the worker, once it has room again. Throws when the bytes would pass
    // the piece's end, or when the worker failed to write earlier ones.
    bool write(qint64 offset, QByteArrayView bytes, const std::function<void()> &resume);
    // What is on the disk of this piece so far; final once finish() has returned.
    qint64 written() const;

    // Once, after the last write, for every check but Compare: the piece is on the disk,
    // checked and recorded; or this throws ChecksumMismatch, or the disk's error. A piece whose
    // body ended short of its length is never recorded.
    QCoro::Task<> finish();

    // Compare: whether the bytes received are exactly the `bytes` bytes of the piece on the
    // disk. Once, after the last write.
    QCoro::Task<bool> matchesDisk(qint64 bytes);

    // For a body that will not become a piece: returns once the worker is done with every byte
    // handed to it, so none of them lands after the answer (or under the next request for it).
    QCoro::Task<> settle();

private:
    struct Worker;
    // Hands the bytes gathered so far to the worker.
    void handOver();
    // Queues the piece's last steps behind its bytes (see finish()).
    void startFinal();

    std::shared_ptr<Worker> _worker;
    qint64 _chunkSize;
    qint64 _length;
    Check _check;
    qint64 _received = 0;
    qint64 _handedOver = 0;
    QByteArray _batch;
    QFuture<QString> _final;
};

// A piece or file whose bytes do not have the SHA-256 its sender stated.
class ChecksumMismatch : public Error {
public:
    ChecksumMismatch(const QByteArray &expected, const QByteArray &actual);
};

} // namespace kelvaro::app::disk
