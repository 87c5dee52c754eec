#pragma once

#include "kelvaro_platform_export.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

namespace kelvaro::platform {

// One line per request in the category kelvaro.http:
//   2026-05-04T10:15:30.120 3.2ms GET 200 /upload/abc/status?x=1
// with " error: <text>" when the handler failed and " (<note>)" for what else happened to it.
struct RequestLogEntry {
    QDateTime arrival;
    qint64 durationUs = 0;
    QByteArray method;   // empty when the request line was never complete
    int status = 0;      // 0: no answer was sent
    QString target;
    QString error;
    QString note;
};

KELVARO_PLATFORM_EXPORT QString formatRequestLogLine(const RequestLogEntry &entry);
KELVARO_PLATFORM_EXPORT void logRequest(const RequestLogEntry &entry);

} // namespace kelvaro::platform
