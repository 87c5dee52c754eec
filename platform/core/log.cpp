/*
 * Routes Qt log messages through one handler that writes each line to stderr and, once
 * installDebugLog has opened it, to a size-limited file. The file handle, path, size and limit are
 * shared by all logging threads under one mutex, which the handler and the installer both take.
 * FailureLog sits on top and reduces a run of repeated failures to one warning and one recovery
 * line.
 */
#include "kelvaro/platform/log.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <cstdio>
#include <mutex>

Q_LOGGING_CATEGORY(lcStartup, "kelvaro.startup")
Q_LOGGING_CATEGORY(lcApp, "kelvaro.app")
Q_LOGGING_CATEGORY(lcWindow, "kelvaro.window")
Q_LOGGING_CATEGORY(lcPlatform, "kelvaro.platform")
Q_LOGGING_CATEGORY(lcHttp, "kelvaro.http")
Q_LOGGING_CATEGORY(lcSync, "kelvaro.sync")
Q_LOGGING_CATEGORY(lcCloud, "kelvaro.cloud")
Q_LOGGING_CATEGORY(lcDnsSd, "kelvaro.dnssd")

namespace kelvaro {

namespace {
// Messages can come from library threads (gRPC, the HTTP engine's logger), so writes are serialised.
std::mutex logMutex;
FILE *logFile = nullptr;
QByteArray logPath;
qint64 logSize = 0;
qint64 rotateAt = kelvaro::debugLogRotateBytes;
QtMessageHandler previousHandler = nullptr;

// Append mode keeps what earlier runs wrote, so the size starts from the existing length, not
// zero. On failure it returns null with size 0.
FILE *openLog(qint64 &size) {
    FILE *file = std::fopen(logPath.constData(), "a");
    size = file && std::fseek(file, 0, SEEK_END) == 0 ? qint64(std::ftell(file)) : 0;
    return file;
}

// A program in the tray logs a line per request for months: past its size the file becomes
// "<name>.1", the older ones move up one number, and the oldest is dropped. Under logMutex.
void rotate() {
    std::fclose(logFile);
    // Goes from the highest number down so that no file is renamed onto one still to be moved:
    // with 3 kept, .2 becomes .3, then .1 becomes .2, and the current file takes .1.
    for (int n = kelvaro::debugLogFilesKept - 1; n >= 1; --n)
        std::rename((logPath + '.' + QByteArray::number(n)).constData(), (logPath + '.' + QByteArray::number(n + 1)).constData());
    std::rename(logPath.constData(), (logPath + ".1").constData());
    // If reopening fails, logFile is null and later lines go to stderr only.
    logFile = openLog(logSize);
}

const char *levelName(QtMsgType type) {
    switch (type) {
    case QtDebugMsg: return "debug";
    case QtInfoMsg: return "info";
    case QtWarningMsg: return "warning";
    case QtCriticalMsg: return "critical";
    case QtFatalMsg: return "fatal";
    }
    return "log";
}

void writeMessage(QtMsgType type, const QMessageLogContext &context, const QString &message) {
    const QByteArray line = QStringLiteral("%1 %2 %3: %4\n")
                                .arg(QDateTime::currentDateTime().toString(Qt::ISODateWithMs),
                                     QLatin1String(levelName(type)),
                                     QLatin1String(context.category ? context.category : "default"), message)
                                .toUtf8();
    {
        std::lock_guard lock(logMutex);
        std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
        // With a limit of 1000 and 990 bytes written, a 20-byte line rotates first, while a
        // 10-byte one still fits. An empty file is never rotated, so a line longer than the limit
        // is written whole.
        if (logFile && logSize > 0 && logSize + line.size() > rotateAt)
            rotate();
        if (logFile) {
            std::fwrite(line.constData(), 1, size_t(line.size()), logFile);
            std::fflush(logFile);
            logSize += line.size();
        }
    }
    // Runs after the mutex is released, since it is not recursive and a message logged by the
    // previous handler would deadlock.
    if (previousHandler && type == QtFatalMsg)
        previousHandler(type, context, message);
}
} // namespace

QString installDebugLog(qint64 rotateAtBytes) {
    const QString dir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    const QString path = dir + QStringLiteral("/kelvaro.log");
    {
        std::lock_guard lock(logMutex);
        rotateAt = rotateAtBytes;
        if (!logFile && QDir().mkpath(dir)) {
            logPath = QFile::encodeName(path);
            logFile = openLog(logSize);
        }
    }
    previousHandler = qInstallMessageHandler(writeMessage);
    if (!logFile) {
        // Logged outside the lock because this warning itself passes through writeMessage.
        qCWarning(lcStartup).noquote() << "Debug log file could not be opened at" << path << "- logging to stderr only";
        return {};
    }
    return path;
}

FailureLog::FailureLog(QString failurePrefix, QString recoveredLine, const QLoggingCategory &category)
    : _failurePrefix(std::move(failurePrefix)), _recoveredLine(std::move(recoveredLine)), _category(category) {}

void FailureLog::failed(const QString &text) {
    // The exchange returns the old state, so of several threads failing at once just one logs.
    if (!_failing.exchange(true))
        qCWarning(_category).noquote() << _failurePrefix + text;
}

void FailureLog::failed(const std::exception &e) { failed(QString::fromUtf8(e.what())); }

void FailureLog::worked() {
    if (_failing.exchange(false))
        qCInfo(_category).noquote() << _recoveredLine;
}

} // namespace kelvaro
