/*
 * Builds the pairing token from the clock and a hash of the stored uid; ensurePairingToken alone
 * touches the preferences, while the other functions only compute numbers and text.
 */
#include "pairing_token.h"

#include "kelvaro/common/pairing.h"
#include "kelvaro/platform/preferences.h"

#include <chrono>
#include <cstdlib>

namespace kelvaro::app {

QString toBase36(quint64 value) {
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    if (value == 0)
        return QStringLiteral("0");
    QString out;
    // Remainders come lowest digit first, hence the prepend: 71 gives z (35), then 1, so the
    // result is "1z".
    while (value > 0) {
        out.prepend(QLatin1Char(digits[value % 36]));
        value /= 36;
    }
    return out;
}

qint32 stringHash(const QString &text) {
    quint32 hash = 0; // unsigned, so the wrap-around is defined
    // "ab" gives 31 * 97 + 98 = 3105; longer text can wrap and turn negative in the cast.
    for (QChar c : text)
        hash = 31 * hash + c.unicode();
    return qint32(hash);
}

QString buildPairingToken(const QString &pairedUid, qint64 microsecondsSinceEpoch) {
    // Held in 64 bits so that the absolute value of -2147483648 fits.
    const qint64 hash = stringHash(pairedUid);
    return QStringLiteral("kv-") + toBase36(quint64(microsecondsSinceEpoch)) + toBase36(quint64(std::llabs(hash)));
}

QString ensurePairingToken(platform::Preferences &preferences) {
    QString token = preferences.getString(common::key(common::keys::pairingToken)).value_or(QString());
    if (!token.isEmpty())
        return token;
    const QString pairedUid = preferences.getString(common::key(common::keys::pairedUid)).value_or(QString());
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    token = buildPairingToken(pairedUid, std::chrono::duration_cast<std::chrono::microseconds>(now).count());
    preferences.setString(common::key(common::keys::pairingToken), token);
    return token;
}

} // namespace kelvaro::app
