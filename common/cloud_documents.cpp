/*
 * Builds references and queries for the document store out of fixed collection names and the
 * caller's identifiers. Functions for nested documents go through the function of the parent, so
 * the parent's identifier check covers them too. Nothing here reads or writes a document.
 */
#include "kelvaro/common/cloud_documents.h"

#include "kelvaro/common/path_rules.h"

namespace kelvaro::common::documents {

void requireIdentifier(const QString &id, const char *what) {
    // Both texts go into one arg call, which fills the markers in a single pass, so an id that
    // holds "%2" is shown unchanged. With "account" and the id a/b the text reads: account "a/b"
    // cannot name a cloud document.
    if (!isSinglePathComponent(id))
        throw Error(QStringLiteral("%1 %2 cannot name a cloud document").arg(QLatin1String(what), quotedName(id)));
}

DocumentReference pairingSession(DocumentStoreClient &store, const QString &sessionId) {
    requireIdentifier(sessionId, "pairing session");
    return store.document(QLatin1String(collections::pairingSessions) + u'/' + sessionId);
}

DocumentReference account(DocumentStoreClient &store, const QString &uid) {
    requireIdentifier(uid, "account");
    return store.document(QStringLiteral("users/") + uid);
}

DocumentReference desktopDevice(DocumentStoreClient &store, const QString &uid) {
    // The uid is checked inside account(); the two names added here are constants and need no
    // check.
    return account(store, uid).collection(QStringLiteral("devices")).document(QStringLiteral("desktop"));
}

CollectionReference uploadRecords(DocumentStoreClient &store, const QString &uid) {
    requireIdentifier(uid, "account");
    return store.collection(QStringLiteral("user_uploads/%1/files").arg(uid));
}

DocumentReference uploadRecord(DocumentStoreClient &store, const QString &uid, const QString &fileId) {
    // The record is checked before the account, so when both are unusable the error names the
    // upload record.
    requireIdentifier(fileId, "upload record");
    return uploadRecords(store, uid).document(fileId);
}

CollectionReference visits(DocumentStoreClient &store) { return store.collection(QStringLiteral("visits")); }

Query surveysOf(DocumentStoreClient &store, const QString &uid) {
    requireIdentifier(uid, "account");
    return visits(store)
        .where(field(fields::userId), uid)
        .orderBy(field(fields::createdAt), Query::Direction::Descending)
        .limit(surveysLimit);
}

CollectionReference feedback(DocumentStoreClient &store) {
    return store.collection(QString::fromLatin1(collections::feedback));
}

CollectionReference creatorContacts(DocumentStoreClient &store) {
    return store.collection(QString::fromLatin1(collections::creatorContacts));
}

DocumentReference appDownloads(DocumentStoreClient &store) {
    return store.document(QStringLiteral("config/app_downloads"));
}

} // namespace kelvaro::common::documents
