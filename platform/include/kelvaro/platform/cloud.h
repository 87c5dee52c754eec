#pragma once

#include "kelvaro/platform/platform.h"

#include <QString>
#include <optional>

namespace kelvaro::platform {

// The cloud project the program talks to, fixed when the program is built.
struct CloudOptions {
    QString apiKey;
    QString appId;
    QString messagingSenderId;
    QString projectId;
    QString storageBucket;
    QString bundleId;
};

struct CloudUser {
    QString uid;
    QString email;
    QString displayName;
    QString phoneNumber;
};

// Initialises the default cloud app. An existing default app is reused only when its API
// key and storage bucket match; otherwise this throws.
class CloudApp : public Service {
public:
    static constexpr const char *serviceName = "cloud project initialisation";

    virtual void initializeDefault(const CloudOptions &options) = 0;
};

class AccountService : public Service {
public:
    static constexpr const char *serviceName = "cloud account service";

    virtual std::optional<CloudUser> currentUser() const = 0;
};

class DocumentStore : public Service {
public:
    static constexpr const char *serviceName = "cloud document store";

    // cacheSizeBytes < 0 means unlimited.
    virtual void setPersistence(bool enabled, qint64 cacheSizeBytes) = 0;
};

} // namespace kelvaro::platform
