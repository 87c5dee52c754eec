#pragma once

#include <QString>
#include <qcoro/qcorotask.h>

#include <functional>

class QThreadPool;

// Disk work of the LAN server: flushes that vouch for bytes before an answer leaves the
// program, and the worker threads that keep slow disks off the event loop.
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

} // namespace kelvaro::app::disk
