#pragma once

#include "kelvaro/platform/platform.h"

#include <QMetaType>
#include <QString>
#include <QVariantMap>
#include <optional>
#include <qcoro/qcorotask.h>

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
    // Signs in with a custom token minted by the cloud; throws when the token is refused.
    virtual QCoro::Task<CloudUser> signInWithCustomToken(QString token) = 0;
};

// A field value the store replaces by its own time when it applies the write.
struct ServerTimestamp {
    bool operator==(const ServerTimestamp &) const = default;
};

class DocumentStore : public Service {
public:
    static constexpr const char *serviceName = "cloud document store";

    // cacheSizeBytes < 0 means unlimited.
    virtual void setPersistence(bool enabled, qint64 cacheSizeBytes) = 0;

    // Writes `fields` to the document at `path` (collection/document/...). With `merge`
    // only the given fields change and a missing document is created. Completes once the
    // store has acknowledged the write.
    virtual QCoro::Task<> setDocument(QString path, QVariantMap fields, bool merge) = 0;
    // A new random document identifier, as the store makes them.
    virtual QString newDocumentId() const = 0;
};

} // namespace kelvaro::platform

Q_DECLARE_METATYPE(kelvaro::platform::ServerTimestamp)
