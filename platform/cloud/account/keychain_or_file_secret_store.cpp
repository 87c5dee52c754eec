#include "cloud/account/secret_store.h"

#include "kelvaro/platform/log.h"

namespace kelvaro::platform {

KeychainOrFileSecretStore::KeychainOrFileSecretStore(std::shared_ptr<SecretStore> keychain,
                                                     std::shared_ptr<PrivateFileSecretStore> file)
    : _keychain(std::move(keychain)), _file(std::move(file)) {}

void KeychainOrFileSecretStore::_settle(Place place, const QString &reason) {
    if (place == _place)
        return;
    _place = place;
    if (place == Place::Keychain)
        qCInfo(lcCloud).noquote() << QStringLiteral("Sign-in store: the sign-in is kept in the system keychain");
    else
        qCWarning(lcCloud).noquote()
            << QStringLiteral("Sign-in store: no keychain answered (%1); the sign-in is kept in %2, readable by this user only")
                   .arg(reason, _file->path());
    Q_EMIT placeChanged();
}

QCoro::Task<std::optional<QString>> KeychainOrFileSecretStore::read(QString key) {
    // Once the keychain failed, the run stays with the file: each try could cost its time limit.
    if (_place != Place::File) {
        std::optional<QString> kept;
        QString failure;
        try {
            kept = co_await _keychain->read(key);
        } catch (const SecretStoreUnavailable &e) {
            failure = e.message();
        }
        if (failure.isEmpty()) {
            _settle(Place::Keychain);
            // A run without a keychain may have kept it in the file. That copy is the newer one
            // (the file is written only when the keychain fails), and it moves to the keychain.
            std::optional<QString> filed;
            try {
                filed = co_await _file->read(key);
            } catch (const SecretStoreUnavailable &e) {
                qCWarning(lcCloud).noquote() << QStringLiteral("Sign-in store: %1 is ignored: %2").arg(_file->path(), e.message());
            }
            if (!filed)
                co_return kept;
            try {
                co_await _keychain->write(key, *filed);
            } catch (const SecretStoreUnavailable &e) {
                _settle(Place::File, e.message());
                co_return filed;
            }
            co_await _forgetInFile(key);
            co_return filed;
        }
        _settle(Place::File, failure);
    }
    co_return co_await _file->read(key);
}

QCoro::Task<> KeychainOrFileSecretStore::write(QString key, QString secret) {
    if (_place != Place::File) {
        QString failure;
        try {
            co_await _keychain->write(key, secret);
        } catch (const SecretStoreUnavailable &e) {
            failure = e.message();
        }
        if (failure.isEmpty()) {
            _settle(Place::Keychain);
            // Never in two places: an older copy in the file goes.
            co_await _forgetInFile(key);
            co_return;
        }
        _settle(Place::File, failure);
    }
    co_await _file->write(key, secret);
}

QCoro::Task<> KeychainOrFileSecretStore::_forgetInFile(QString key) {
    // The keychain holds it: a file that cannot be changed must not make the keychain look broken.
    try {
        co_await _file->remove(key);
    } catch (const SecretStoreUnavailable &e) {
        qCWarning(lcCloud).noquote() << QStringLiteral("Sign-in store: cannot clear %1: %2").arg(_file->path(), e.message());
    }
}

QCoro::Task<> KeychainOrFileSecretStore::remove(QString key) {
    if (_place != Place::File) {
        try {
            co_await _keychain->remove(key);
        } catch (const SecretStoreUnavailable &e) {
            _settle(Place::File, e.message());
        }
    }
    co_await _file->remove(key);
}

} // namespace kelvaro::platform
