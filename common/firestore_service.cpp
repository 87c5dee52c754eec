#include "kelvaro/common/firestore_service.h"

namespace kelvaro::common {

FirestoreService::FirestoreService(platform::DocumentStore &store) : _store(store) {}

void FirestoreService::enableOfflinePersistence() {
    _store.keepOutOfCache(QString::fromLatin1(pairingSessionsCollection));
    _store.setPersistence(true, -1);
}

} // namespace kelvaro::common
