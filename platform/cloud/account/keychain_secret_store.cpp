/*
 * Keeps secrets in the system keychain by running one QtKeychain job per call as a coroutine. Each
 * method sets up its job, lets finish wait for it within the time limit, and then turns the error
 * code into a result. A missing entry is a normal answer, while other errors and a timeout are
 * thrown as SecretStoreUnavailable.
 */
#include "cloud/account/secret_store.h"

#include <qcoro/qcorosignal.h>
#include <qt6keychain/keychain.h>

namespace kelvaro::platform {

namespace {

// Runs a started job to its end; the job deletes itself afterwards. Gives its error code.
QCoro::Task<QKeychain::Error> finish(QKeychain::Job *job, std::chrono::milliseconds timeout) {
    // The job must outlive its finished signal, because the callers still read its error text or
    // secret afterwards.
    job->setAutoDelete(false);
    // Without a keychain the job fails instead of storing plain text, so the caller can choose
    // another place.
    job->setInsecureFallback(false);
    job->start();
    // Empty when the time ran out. The job is not cancelled then, so a write may still reach the
    // keychain later.
    const auto done = co_await qCoro(job, &QKeychain::Job::finished, timeout);
    if (!done) {
        // A late answer still deletes the job.
        QObject::connect(job, &QKeychain::Job::finished, job, &QObject::deleteLater);
        throw SecretStoreUnavailable(QStringLiteral("the keychain did not answer within %1 s").arg(timeout.count() / 1000));
    }
    // Deletion waits for the event loop, so callers must use the job before they suspend again.
    job->deleteLater();
    co_return job->error();
}

SecretStoreUnavailable unavailable(const QKeychain::Job &job) {
    return SecretStoreUnavailable(QStringLiteral("keychain error: %1 (code %2)").arg(job.errorString()).arg(int(job.error())));
}

} // namespace

KeychainSecretStore::KeychainSecretStore(QString serviceName, std::chrono::milliseconds timeout)
    : _serviceName(std::move(serviceName)), _timeout(timeout) {}

QCoro::Task<std::optional<QString>> KeychainSecretStore::read(QString key) {
    auto *job = new QKeychain::ReadPasswordJob(_serviceName);
    job->setKey(key);
    const QKeychain::Error error = co_await finish(job, _timeout);
    // Nothing kept yet is different from a keychain that does not work, and must not throw.
    if (error == QKeychain::EntryNotFound)
        co_return std::nullopt;
    if (error != QKeychain::NoError)
        throw unavailable(*job);
    co_return job->textData();
}

QCoro::Task<> KeychainSecretStore::write(QString key, QString secret) {
    auto *job = new QKeychain::WritePasswordJob(_serviceName);
    job->setKey(key);
    job->setTextData(secret);
    const QKeychain::Error error = co_await finish(job, _timeout);
    if (error != QKeychain::NoError)
        throw unavailable(*job);
}

QCoro::Task<> KeychainSecretStore::remove(QString key) {
    auto *job = new QKeychain::DeletePasswordJob(_serviceName);
    job->setKey(key);
    const QKeychain::Error error = co_await finish(job, _timeout);
    // Removing an absent entry already has the wanted outcome.
    if (error != QKeychain::NoError && error != QKeychain::EntryNotFound)
        throw unavailable(*job);
}

} // namespace kelvaro::platform
