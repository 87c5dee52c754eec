#pragma once

// The pairing as the program keeps it: the LAN port the phone reaches, the preference keys
// of a pairing, and the rule for which account a request or a document is about.

#include <QString>
#include <QtGlobal>

#include <optional>

namespace kelvaro::common {

// The LAN server's port, as the QR code, the account document and DNS-SD publish it.
inline constexpr quint16 lanPort = 3511;

// Preference keys, as the system names them.
namespace keys {
inline constexpr auto pairedUid = "paired_uid";
inline constexpr auto pairedEmail = "paired_email";
inline constexpr auto pairedPhone = "paired_phone";
inline constexpr auto pairedDeviceId = "paired_device_id";
inline constexpr auto pairedDeviceName = "paired_device_name";
inline constexpr auto pairedDeviceOs = "paired_device_os";
inline constexpr auto pairedAt = "paired_at";
inline constexpr auto storageDirectoryConfigured = "storage_directory_configured";
inline constexpr auto pairingToken = "pairing_token";
inline constexpr auto autostartEnabled = "autostart_enabled";
inline constexpr auto customMediaDirectory = "custom_media_directory";
} // namespace keys

inline QString key(const char *name) { return QString::fromLatin1(name); }

// An account identifier the program may use: not empty and one path component (it names
// documents).
bool isUsableAccountId(const QString &uid);

// The rule itself: `pairedUid` when usable, else `signedInUid` when usable, else "".
QString chooseAccount(const QString &pairedUid, const QString &signedInUid);

// The signed-in account's identifier, when one is signed in with a usable one. An account
// service that is missing or fails knows of nobody.
std::optional<QString> signedInAccountId();

// The stored paired account ("paired_uid"); "" when missing, not a string, not usable or
// when the preferences cannot be read.
QString pairedAccountId();

// The account a request or a document path is about: `pairedUid` when usable, else the
// signed-in account's, else "".
QString accountFor(const QString &pairedUid);

// accountFor(pairedAccountId()).
QString currentAccountId();

// Stores a completed pairing: "paired_uid" and "paired_email", each only when not empty (an
// empty one leaves the stored value in place).
void rememberPairing(const QString &uid, const QString &email);

// Forgets a pairing, removing the keys in the order the way of unpairing names:
// a remote disconnect removes the device details, "paired_uid", "paired_at" and
// "storage_directory_configured" and keeps "paired_email"; a sign-out removes "paired_uid"
// and "paired_email" only.
enum class Unpairing { RemoteDisconnect, SignOut };
void forgetPairing(Unpairing how);

} // namespace kelvaro::common
