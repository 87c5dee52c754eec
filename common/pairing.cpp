/*
 * Decides which account the program acts for and keeps the pairing in the preferences.
 * currentAccountId reads the stored uid, and accountFor turns to the signed-in account when that
 * uid is unusable. The lookups treat a standard exception as "no account", while rememberPairing
 * and forgetPairing catch nothing, so a preferences error reaches their caller.
 */
#include "kelvaro/common/pairing.h"

#include "kelvaro/common/path_rules.h"

#include "kelvaro/platform/cloud.h"
#include "kelvaro/platform/preferences.h"

namespace kelvaro::common {

using platform::Platform;

bool isUsableAccountId(const QString &uid) { return isSinglePathComponent(uid); }

std::optional<QString> signedInAccountId() {
    if (!Platform::has<platform::AccountService>())
        return std::nullopt;
    std::optional<platform::CloudUser> user;
    try {
        user = Platform::service<platform::AccountService>().currentUser();
    } catch (const std::exception &) {
        // An account service that cannot say knows of nobody signed in.
        return std::nullopt;
    }
    // An unusable uid counts as nobody signed in, so a returned value is never empty and can name
    // a document.
    if (!user || !isUsableAccountId(user->uid))
        return std::nullopt;
    return user->uid;
}

QString pairedAccountId() {
    QString stored;
    try {
        stored = Platform::service<platform::Preferences>().getString(key(keys::pairedUid)).value_or(QString());
    } catch (const std::exception &) {
        // Preferences that cannot be read hold no pairing we could use.
        return QString();
    }
    // Checked again on reading, because rememberPairing refuses only an empty uid: a stored "a/b"
    // comes back as "".
    return isUsableAccountId(stored) ? stored : QString();
}

QString chooseAccount(const QString &pairedUid, const QString &signedInUid) {
    if (isUsableAccountId(pairedUid))
        return pairedUid;
    return isUsableAccountId(signedInUid) ? signedInUid : QString();
}

QString accountFor(const QString &pairedUid) {
    // The same rule as chooseAccount, written out so that the account service is asked only when
    // the paired uid is unusable.
    if (isUsableAccountId(pairedUid))
        return pairedUid;
    return signedInAccountId().value_or(QString());
}

QString currentAccountId() { return accountFor(pairedAccountId()); }

void rememberPairing(const QString &uid, const QString &email) {
    auto &preferences = Platform::service<platform::Preferences>();
    if (!uid.isEmpty())
        preferences.setString(key(keys::pairedUid), uid);
    if (!email.isEmpty())
        preferences.setString(key(keys::pairedEmail), email);
}

void forgetPairing(Unpairing how) {
    auto &preferences = Platform::service<platform::Preferences>();
    if (how == Unpairing::SignOut) {
        preferences.remove(key(keys::pairedUid));
        preferences.remove(key(keys::pairedEmail));
        return;
    }
    // The keys go one at a time with "paired_uid" fourth, so if removing a device detail throws,
    // the stored account is still there.
    for (const char *name : {keys::pairedDeviceId, keys::pairedDeviceName, keys::pairedDeviceOs, keys::pairedUid,
                             keys::pairedAt, keys::storageDirectoryConfigured})
        preferences.remove(key(name));
}

} // namespace kelvaro::common
