#pragma once

#include "kelvaro_platform_export.h"

#include <QLoggingCategory>
#include <QString>

#include <atomic>
#include <exception>

// Logging categories of the program; one per area so a reader can filter the debug log.
KELVARO_PLATFORM_EXPORT Q_DECLARE_LOGGING_CATEGORY(lcStartup)
KELVARO_PLATFORM_EXPORT Q_DECLARE_LOGGING_CATEGORY(lcApp)
KELVARO_PLATFORM_EXPORT Q_DECLARE_LOGGING_CATEGORY(lcWindow)
KELVARO_PLATFORM_EXPORT Q_DECLARE_LOGGING_CATEGORY(lcPlatform)
KELVARO_PLATFORM_EXPORT Q_DECLARE_LOGGING_CATEGORY(lcHttp)
KELVARO_PLATFORM_EXPORT Q_DECLARE_LOGGING_CATEGORY(lcSync)
KELVARO_PLATFORM_EXPORT Q_DECLARE_LOGGING_CATEGORY(lcCloud)
KELVARO_PLATFORM_EXPORT Q_DECLARE_LOGGING_CATEGORY(lcDnsSd)

namespace kelvaro {

// The debug log file is started afresh once it would pass this size; the older files are
// kept as "kelvaro.log.1" (newest) to "kelvaro.log.<debugLogFilesKept>".
inline constexpr qint64 debugLogRotateBytes = 4 * 1024 * 1024;
inline constexpr int debugLogFilesKept = 3;

// Sends every log message to stderr and to "kelvaro.log" in the application data
// directory. Returns the log file's path, or an empty string when it could not be opened.
KELVARO_PLATFORM_EXPORT QString installDebugLog(qint64 rotateAtBytes = debugLogRotateBytes);

// The log of work that is tried again and again (a periodic job, a rule asked on every
// request): one warning when it starts failing, one line when it works again, and nothing
// for the attempts in between, so a job that fails every few seconds does not fill the log.
class KELVARO_PLATFORM_EXPORT FailureLog {
public:
    // `failurePrefix` goes before the error's text; `recoveredLine` is the whole line that
    // says it works again.
    FailureLog(QString failurePrefix, QString recoveredLine, const QLoggingCategory &category);

    void failed(const QString &text);
    void failed(const std::exception &e);
    void worked();
    bool isFailing() const { return _failing; }

private:
    const QString _failurePrefix;
    const QString _recoveredLine;
    const QLoggingCategory &_category;
    // Some rules are asked from the HTTP engine's thread as well.
    std::atomic<bool> _failing{false};
};

} // namespace kelvaro
