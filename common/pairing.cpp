#include "kelvaro/common/pairing.h"

#include "kelvaro/common/path_rules.h"

#include "kelvaro/platform/cloud.h"
#include "kelvaro/platform/log.h"
#include "kelvaro/platform/preferences.h"

namespace kelvaro::common {

using platform::Platform;

namespace {
// The rule is asked in guards and on every ping: a service that keeps failing is one line.
FailureLog accountLog(QStringLiteral("Account rule: the account service cannot say who is signed in: "),
                      QStringLiteral("Account rule: the account service answers again"), lcApp());
FailureLog preferencesLog(QStringLiteral("Account rule: the pairing preferences cannot be read: "),
                          QStringLiteral("Account rule: the pairing preferences are read again"), lcApp());
} // namespace

bool isUsableAccountId(const QString &uid) { return isSinglePathComponent(uid); }

std::optional<QString> signedInAccountId() {
    if (!Platform::has<platform::AccountService>())
        return std::nullopt;
    std::optional<platform::CloudUser> user;
    try {
        user = Platform::service<platform::AccountService>().currentUser();
        accountLog.worked();
    } catch (const std::exception &e) {
        // An account service that cannot say knows of nobody signed in.
        accountLog.failed(e);
        return std::nullopt;
    }
    if (!user || !isUsableAccountId(user->uid))
        return std::nullopt;
    return user->uid;
}

QString pairedAccountId() {
    if (!Platform::has<platform::Preferences>())
        return QString();
    QString stored;
    try {
        stored = Platform::service<platform::Preferences>().getString(key(keys::pairedUid)).value_or(QString());
        preferencesLog.worked();
    } catch (const std::exception &e) {
        // Preferences that cannot be read hold no pairing we could use.
        preferencesLog.failed(e);
        return QString();
    }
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
