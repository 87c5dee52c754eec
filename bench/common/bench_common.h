#pragma once

#include <QString>

#include <optional>

// Helpers the benchmarks share: source files, a quiet disk between measurements, and the
// memory figures of a process.
namespace kelvaro::bench {

// `size` bytes that look like a camera's (nothing a file system or the wire could
// compress), flushed to disk.
bool writeSourceFile(const QString &path, qint64 size);

// Writes out dirty pages of the file system under `path`, so one measurement does not pay
// for the write-back of the one before.
void settle(const QString &path);

// A "kB" field of /proc/<pid>/status, e.g. "VmHWM:" or "RssAnon:".
std::optional<qint64> procStatusKiB(qint64 pid, const char *field);

// Starts a new peak for VmHWM; allowed on ourselves and on our own children.
void resetPeakRss(qint64 pid);

} // namespace kelvaro::bench
