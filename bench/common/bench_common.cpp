/*
 * Prepares and measures what the benchmarks compare: it writes test files, flushes file systems,
 * reads process figures from /proc and parses the shared command-line options. The functions share
 * no state, but a peak-memory figure needs resetPeakRss before the work and procStatusKiB with
 * "VmHWM:" after it. The /proc readers return an empty optional when a figure cannot be had, while
 * parseRunOptions returns an empty one on success. settle and resetPeakRss give no sign of
 * failure.
 */
#include "bench_common.h"

#include <QByteArray>
#include <QFile>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace kelvaro::bench {

bool writeSourceFile(const QString &path, qint64 size) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    std::vector<quint64> block(512 * 1024);
    quint64 state = 0x9E3779B97F4A7C15ull;
    bool ok = true;
    for (qint64 written = 0; ok && written < size;) {
        // The block is refilled for every write, so the file does not repeat itself every 4 MiB.
        // The state starts non-zero, and these shifts and xors never turn a non-zero state into
        // zero.
        for (quint64 &word : block) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            word = state;
        }
        const qint64 length = std::min<qint64>(size - written, qint64(block.size() * sizeof(quint64)));
        ok = ::write(fd, block.data(), size_t(length)) == length;
        written += length;
    }
    ok = ok && ::fdatasync(fd) == 0;
    ::close(fd);
    return ok;
}

void settle(const QString &path) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::syncfs(fd);
        ::close(fd);
    }
}

std::optional<qint64> procStatusKiB(qint64 pid, const char *field) {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return std::nullopt;
    for (const QByteArray &line : status.readAll().split('\n')) {
        // The field must include its colon: for "VmHWM:" the line "VmHWM:   5120 kB" loses six
        // characters, is trimmed to "5120 kB" and gives 5120.
        if (line.startsWith(field))
            return line.mid(qsizetype(std::strlen(field))).trimmed().split(' ').first().toLongLong();
    }
    return std::nullopt;
}

std::optional<double> processorSeconds(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray line = stat.readAll();
    // The fields after the command name, which is in parentheses and may hold spaces.
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return std::nullopt;
    // The state letter has index 0 here, so 11 and 12 are user and system time in clock ticks: 250
    // and 50 ticks at 100 per second make 3.0 s.
    return double(fields[11].toLongLong() + fields[12].toLongLong()) / double(::sysconf(_SC_CLK_TCK));
}

void resetPeakRss(qint64 pid) {
    QFile clear(QStringLiteral("/proc/%1/clear_refs").arg(pid));
    if (clear.open(QIODevice::WriteOnly))
        clear.write("5");
}

QString lastLines(const QString &path, int count) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    // A final newline leaves an empty last element, hence the extra one: "a\nb\nc\n" with a count
    // of 2 splits into four elements, skips one and keeps b and c.
    return lines.mid(std::max<qsizetype>(0, lines.size() - count - 1)).join(QLatin1Char('\n'));
}

std::optional<QString> parseRunOptions(const QStringList &arguments, RunOptions &options,
                                       const std::function<bool(const QString &name, const QString &value)> &own) {
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString &name = arguments[i];
        // This switch has no value, so it is matched before the check that another argument
        // follows.
        if (name == QLatin1String("--keep")) {
            options.keep = true;
            continue;
        }
        if (i + 1 >= arguments.size())
            return QStringLiteral("%1 needs a value").arg(name);
        const QString value = arguments[++i];
        bool ok = true;
        if (name == QLatin1String("--size-mib")) {
            options.sizeMiB = value.toLongLong(&ok);
            if (!ok || options.sizeMiB < 1 || options.sizeMiB > 64 * 1024)
                return QStringLiteral("--size-mib must be from 1 to 65536");
        } else if (name == QLatin1String("--runs")) {
            options.runs = value.toInt(&ok);
            if (!ok || options.runs < 1 || options.runs > 20)
                return QStringLiteral("--runs must be from 1 to 20");
        } else if (name == QLatin1String("--dir")) {
            options.dir = value;
        } else if (!own(name, value)) {
            return QStringLiteral("unknown option %1").arg(name);
        }
    }
    return std::nullopt;
}

} // namespace kelvaro::bench
