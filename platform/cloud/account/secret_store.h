#pragma once

#include "kelvaro/platform/error.h"
#include "kelvaro_platform_export.h"

#include <QString>
#include <qcoro/qcorotask.h>

#include <QObject>

#include <chrono>
#include <memory>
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

// One file that only this user can read (0600, in a 0700 folder), for machines without a
// keychain. Every change is written to a temporary name, flushed and renamed into place.
class KELVARO_PLATFORM_EXPORT PrivateFileSecretStore final : public SecretStore {
public:
    explicit PrivateFileSecretStore(QString filePath);

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<> write(QString key, QString secret) override;
    QCoro::Task<> remove(QString key) override;

    QString path() const { return _path; }

private:
    QString _path;
};

// The keychain when one answers, else the private file; a secret lives in one of them only.
// A secret found in the file while the keychain answers (kept by a run without one) is the
// newer copy, and moves into the keychain. Where the
// secret is kept is logged once, and again only when it moves.
class KELVARO_PLATFORM_EXPORT KeychainOrFileSecretStore final : public QObject, public SecretStore {
    Q_OBJECT
public:
    KeychainOrFileSecretStore(std::shared_ptr<SecretStore> keychain, std::shared_ptr<PrivateFileSecretStore> file);

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<> write(QString key, QString secret) override;
    QCoro::Task<> remove(QString key) override;

    // Where the last read or write found a place: the keychain, the file, or not yet known.
    enum class Place { NotYetKnown, Keychain, File };
    Place place() const { return _place; }
    QString filePath() const { return _file->path(); }

Q_SIGNALS:
    void placeChanged();

private:
    void _settle(Place place, const QString &reason = {});
    QCoro::Task<> _forgetInFile(QString key);

    std::shared_ptr<SecretStore> _keychain;
    std::shared_ptr<PrivateFileSecretStore> _file;
    Place _place = Place::NotYetKnown;
};

} // namespace kelvaro::platform
