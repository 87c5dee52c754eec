#pragma once

#include <QString>
#include <QStringList>

#include <functional>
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

// Processor time (user plus system) a process has used so far, in seconds.
std::optional<double> processorSeconds(qint64 pid);

// Starts a new peak for VmHWM; allowed on ourselves and on our own children.
void resetPeakRss(qint64 pid);

// The last `count` lines of a text file, for a report of what went wrong.
QString lastLines(const QString &path, int count);

// The options every benchmark takes: --size-mib N, --runs N, --dir DIR and --keep.
struct RunOptions {
    qint64 sizeMiB = 1024;
    int runs = 3;
    QString dir = QStringLiteral("/var/tmp");
    bool keep = false;
};

// Reads `arguments` into `options`. A benchmark's own options go to `own(name, value)`, which
// returns false for a name it does not know. Returns what is wrong with the arguments, if
// anything.
std::optional<QString> parseRunOptions(const QStringList &arguments, RunOptions &options,
                                       const std::function<bool(const QString &name, const QString &value)> &own);

} // namespace kelvaro::bench
