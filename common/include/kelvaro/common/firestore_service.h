#pragma once

#include "kelvaro/platform/cloud.h"

namespace kelvaro::common {

// Pairing sessions carry the phone's sign-in token: never kept in the offline cache.
inline constexpr const char *pairingSessionsCollection = "pairing_sessions";

// Access to the cloud document store shared with the phone's code.
class FirestoreService {
public:
    explicit FirestoreService(platform::DocumentStore &store);

    // Keeps documents and queued writes on disk so the program works through outages; the
    // pairing sessions stay out of it.
    void enableOfflinePersistence();

private:
    platform::DocumentStore &_store;
};

} // namespace kelvaro::common
