/*
 * Turns one request's record into a single line of text and logs it at info level.
 */
#include "http/request_log.h"

#include "kelvaro/platform/log.h"

namespace kelvaro::platform {

// Microseconds become milliseconds with one decimal, so 3249 gives "3.2ms"; a status of 0 or below
// becomes "-", which keeps the later fields in place.
QString formatRequestLogLine(const RequestLogEntry &entry) {
    // One arg() call: text from the request may itself contain "%1".
    QString line = QStringLiteral("%1 %2ms %3 %4 %5")
                       .arg(entry.arrival.toString(Qt::ISODateWithMs),
                            QString::number(double(entry.durationUs) / 1000.0, 'f', 1),
                            entry.method.isEmpty() ? QStringLiteral("-") : QString::fromLatin1(entry.method),
                            entry.status > 0 ? QString::number(entry.status) : QStringLiteral("-"), entry.target);
    if (!entry.error.isEmpty())
        line += QStringLiteral(" error: ") + entry.error;
    if (!entry.note.isEmpty())
        line += QStringLiteral(" (") + entry.note + QLatin1Char(')');
    return line;
}

// The line is not even built while this category's info level is off; without noquote() it would
// come out quoted and escaped.
void logRequest(const RequestLogEntry &entry) { qCInfo(lcHttp).noquote() << formatRequestLogLine(entry); }

} // namespace kelvaro::platform
