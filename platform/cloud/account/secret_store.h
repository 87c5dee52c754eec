#pragma once

#include "kelvaro/platform/error.h"
#include "kelvaro_platform_export.h"

#include <QString>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <optional>

namespace kelvaro::platform {

// No keychain answered (none installed, none running, locked, or it refused).
class SecretStoreUnavailable : public Error {
public:
    using Error::Error;
};

// Where the sign-in is kept between runs. Secrets never go anywhere else.
class SecretStore {
public:
    virtual ~SecretStore() = default;
    // nullopt when nothing is stored under `key`. Throws SecretStoreUnavailable.
    virtual QCoro::Task<std::optional<QString>> read(QString key) = 0;
    virtual QCoro::Task<> write(QString key, QString secret) = 0;
    // Removing a missing entry is not an error.
    virtual QCoro::Task<> remove(QString key) = 0;
};

// The OS keychain through QtKeychain (Keychain on macOS, the Secret Service on Linux).
// Never falls back to a plain file.
class KELVARO_PLATFORM_EXPORT KeychainSecretStore final : public SecretStore {
public:
    explicit KeychainSecretStore(QString serviceName, std::chrono::milliseconds timeout = std::chrono::seconds(10));

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<> write(QString key, QString secret) override;
    QCoro::Task<> remove(QString key) override;

private:
    QString _serviceName;
    std::chrono::milliseconds _timeout;
};

} // namespace kelvaro::platform
