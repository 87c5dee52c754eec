#pragma once

// Every cloud document and collection the program touches, in one place: one function per
// document or collection, and the field names. An identifier that comes from outside (an
// account, a session, a record) must be one path component; a function refuses any other
// with an error before a path is built, so no identifier can steer a read or write to
// another document.

#include "kelvaro/platform/documents.h"

#include <QString>

namespace kelvaro::common::documents {

using platform::CollectionReference;
using platform::DocumentReference;
using platform::DocumentStoreClient;
using platform::Query;

// Collections whose names more than one place needs.
namespace collections {
inline constexpr auto pairingSessions = "pairing_sessions";
inline constexpr auto feedback = "feedback";
inline constexpr auto creatorContacts = "creator_contacts";
} // namespace collections

// Throws kelvaro::Error when `id` is not one path component ("" included).
void requireIdentifier(const QString &id, const char *what);

// pairing_sessions/{sessionId}
DocumentReference pairingSession(DocumentStoreClient &store, const QString &sessionId);
// users/{uid}
DocumentReference account(DocumentStoreClient &store, const QString &uid);
// users/{uid}/devices/desktop
DocumentReference desktopDevice(DocumentStoreClient &store, const QString &uid);
// user_uploads/{uid}/files
CollectionReference uploadRecords(DocumentStoreClient &store, const QString &uid);
// user_uploads/{uid}/files/{fileId}
DocumentReference uploadRecord(DocumentStoreClient &store, const QString &uid, const QString &fileId);
// visits
CollectionReference visits(DocumentStoreClient &store);
// The account's newest 100 surveys: userId == uid, createdAt descending.
Query surveysOf(DocumentStoreClient &store, const QString &uid);
// feedback
CollectionReference feedback(DocumentStoreClient &store);
// creator_contacts
CollectionReference creatorContacts(DocumentStoreClient &store);
// config/app_downloads
DocumentReference appDownloads(DocumentStoreClient &store);

inline constexpr int surveysLimit = 100;

// Field names, as the phone and the cloud spell them.
namespace fields {
// pairing session
inline constexpr auto status = "status";
inline constexpr auto createdAtSession = "created_at";
inline constexpr auto paired = "paired";
inline constexpr auto os = "os";
inline constexpr auto osVersion = "osVersion";
inline constexpr auto hostname = "hostname";
inline constexpr auto ip = "ip";
inline constexpr auto port = "port";
inline constexpr auto token = "token";
inline constexpr auto uid = "uid";
inline constexpr auto email = "email";
// account document
inline constexpr auto desktopStatus = "desktop_status";
inline constexpr auto desktopIp = "desktop_ip";
inline constexpr auto desktopPort = "desktop_port";
inline constexpr auto desktopLastSeen = "desktop_last_seen";
// device document (status, hostname above)
inline constexpr auto lastSeen = "lastSeen";
// upload record (status above)
inline constexpr auto s3Key = "s3Key";
inline constexpr auto fileName = "fileName";
inline constexpr auto surveyId = "surveyId";
inline constexpr auto folderName = "folderName";
inline constexpr auto source = "source";
inline constexpr auto downloadedAt = "downloadedAt";
// survey record
inline constexpr auto userId = "userId";
inline constexpr auto vehicleNumber = "vehicleNumber";
inline constexpr auto ownerName = "ownerName";
inline constexpr auto photoCount = "photoCount";
inline constexpr auto videoCount = "videoCount";
inline constexpr auto totalMediaCount = "totalMediaCount";
inline constexpr auto createdAt = "createdAt";
// feedback and contact request (userId, status, createdAt above)
inline constexpr auto userName = "userName";
inline constexpr auto userEmail = "userEmail";
inline constexpr auto userPhone = "userPhone";
inline constexpr auto category = "category";
inline constexpr auto categoryTitle = "categoryTitle";
inline constexpr auto isBusinessLead = "isBusinessLead";
inline constexpr auto message = "message";
inline constexpr auto screenshotCount = "screenshotCount";
inline constexpr auto screenshotNames = "screenshotNames";
inline constexpr auto clientType = "clientType";
inline constexpr auto platform = "platform";
inline constexpr auto appVersion = "appVersion";
inline constexpr auto phoneNumber = "phoneNumber";
inline constexpr auto phoneAndReason = "phoneAndReason";
inline constexpr auto purpose = "purpose";
inline constexpr auto type = "type";
// update configuration
inline constexpr auto desktopVersion = "desktop_version";
inline constexpr auto latestVersion = "latest_version";
inline constexpr auto latestBuildNumber = "latest_build_number";
inline constexpr auto macUrl = "mac_url";
inline constexpr auto linuxUrl = "linux_url";
inline constexpr auto forceUpdate = "force_update";
inline constexpr auto releaseNotesEn = "release_notes_en";
inline constexpr auto releaseNotesHi = "release_notes_hi";
} // namespace fields

// A field name as a QString, for maps and lookups.
inline QString field(const char *name) { return QString::fromLatin1(name); }

} // namespace kelvaro::common::documents
