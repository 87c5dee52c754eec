#pragma once

#include <QString>
#include <QtGlobal>

namespace kelvaro::platform {
class Preferences;
}

namespace kelvaro::app {

// Digits 0-9 then a-z.
QString toBase36(quint64 value);

// A stable 32-bit string hash (31-multiplier over UTF-16 units, signed).
qint32 stringHash(const QString &text);

// "kv-", the time in microseconds since the epoch, then |hash(pairedUid)|, both in base 36.
QString buildPairingToken(const QString &pairedUid, qint64 microsecondsSinceEpoch);

// The stored "pairing_token"; made once, when it is missing or empty, and never replaced.
QString ensurePairingToken(platform::Preferences &preferences);

} // namespace kelvaro::app
