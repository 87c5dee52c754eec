#pragma once

#include "kelvaro/platform/cloud.h"

namespace kelvaro::common {

// Access to the cloud document store shared with the phone's code.
class FirestoreService {
public:
    explicit FirestoreService(platform::DocumentStore &store);

    // Keeps documents and queued writes on disk so the program works through outages. Pairing
    // sessions (the phone's sign-in token), feedback and contact requests (the surveyor's
    // phone number and message) stay out of it.
    void enableOfflinePersistence();

private:
    platform::DocumentStore &_store;
};

} // namespace kelvaro::common
