#pragma once

#include "kelvaro_platform_export.h"

#include <QLoggingCategory>
#include <QString>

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

// Sends every log message to stderr and to "kelvaro.log" in the application data
// directory. Returns the log file's path, or an empty string when it could not be opened.
KELVARO_PLATFORM_EXPORT QString installDebugLog();

} // namespace kelvaro
