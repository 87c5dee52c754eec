/*
 * Holds a reference to a store it does not own, so the store must outlive this object.
 */
#include "kelvaro/common/firestore_service.h"

#include "kelvaro/common/cloud_documents.h"

namespace kelvaro::common {

FirestoreService::FirestoreService(platform::DocumentStore &store) : _store(store) {}

void FirestoreService::enableOfflinePersistence() {
    // The exclusions come before persistence is switched on, so the disk cache never runs without
    // them.
    for (const char *collection : {documents::collections::pairingSessions, documents::collections::feedback,
                                   documents::collections::creatorContacts})
        _store.keepOutOfCache(QString::fromLatin1(collection));
    _store.setPersistence(true, -1);
}

} // namespace kelvaro::common
