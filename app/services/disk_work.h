#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QFuture>
#include <QString>
#include <qcoro/qcorotask.h>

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
// the chunk's own end. What has arrived is flushed while the rest comes in, so the flush at
// the end has only the last part left to wait for. write() may run on another thread than
// the rest, one call at a time.
class ChunkWriter {
public:
    enum class Check {
        None,          // written as it arrives
        Hash,          // written as it arrives and hashed beside it, on a worker
        HashThenWrite, // held until its hash has been checked: it may replace acknowledged bytes
        Compare,       // never written: hashed, to be compared with the acknowledged bytes on the disk
    };

    // Takes `fd` over; chunk `index` starts at index times `chunkSize`, and `length` bytes are
    // announced for it. `record` notes the piece as received; it runs on a worker once the
    // piece is on the disk and accepted.
    ChunkWriter(int fd, qint64 index, qint64 chunkSize, qint64 length, Check check, std::function<void()> record);
    ~ChunkWriter();
    ChunkWriter(const ChunkWriter &) = delete;
    ChunkWriter &operator=(const ChunkWriter &) = delete;

    // Throws when the bytes would pass the piece's end or cannot be written. Once the last
    // announced byte is written, the piece's flush starts at once, on a worker.
    void write(qint64 offset, QByteArrayView bytes);
    qint64 written() const { return _written; }
    // The SHA-256 of the bytes received; empty without a check. Once, after the last write.
    QCoro::Task<QByteArray> sha256();

    // Compare: whether the bytes received are exactly the `bytes` bytes of the piece on the
    // disk. Once, after the last write.
    QCoro::Task<bool> matchesDisk(qint64 bytes);

    // For an accepted piece (its checksum, if any, has been compared): writes what was held
    // back, waits until the whole piece is on the disk and then records it; throws when a
    // write or flush of this piece failed.
    QCoro::Task<> flush();

private:
    void flushWhileArriving();
    void hashWhileArriving();
    void noteFlushResult(int result);
    // Writes what was held back, flushes, and records when asked to; the error text or "".
    QFuture<QString> startFinalFlush(bool withRecord);

    int _fd;
    qint64 _index;
    qint64 _chunkSize;
    qint64 _length;
    Check _check;
    std::function<void()> _record;
    qint64 _written = 0;
    qint64 _compared = 0;
    qint64 _flushRequestedAt = 0;
    QFuture<int> _flushing;
    int _flushError = 0;
    QFuture<QString> _final;
    bool _finalRecords = false;
    // Fed in order, one batch at a time, on a worker: the engine's thread goes on receiving.
    std::shared_ptr<platform::Sha256> _hash;
    QByteArray _toHash;
    QFuture<void> _hashing;
    QByteArray _held;
};

} // namespace kelvaro::app::disk
