#pragma once

#include "cloud/account/rest_account_service.h"
#include "cloud/account/secret_store.h"
#include "cloud/project/default_cloud_app.h"
#include "cloud/documents/grpc_document_store.h"
#include "cloud/functions/https_cloud_functions.h"

#include <QByteArray>
#include <QMap>
#include <QString>

#include <memory>

namespace kelvaro::test {

// A custom sign-in token as the phone receives it; the account emulator takes it unsigned.
QByteArray demoCustomToken(const QString &uid,
                           const QString &audience = QStringLiteral(
                               "https://identitytoolkit.googleapis.com/google.identity.identitytoolkit.v1.IdentityToolkit"));

// Where the demo cloud's object server takes its files from (cloud/start).
QString demoObjectsFolder();

// The demo project's options, as a build against the local demo cloud has them.
platform::CloudOptions demoCloudOptions();

// A keychain in memory, or one that never answers like a machine without any; it can also
// answer late, as a real one does at a cold start.
class MemorySecretStore final : public platform::SecretStore {
public:
    QMap<QString, QString> entries;
    bool unavailable = false;
    int writes = 0;
    int delayMs = 0;

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<> write(QString key, QString secret) override;
    QCoro::Task<> remove(QString key) override;

private:
    QCoro::Task<> check() const;
};

// The program's real cloud clients against the demo cloud's emulators (cloud/start),
// registered in the platform registry for the life of the object.
struct DemoCloud {
    std::shared_ptr<platform::DefaultCloudApp> app;
    std::shared_ptr<platform::RestAccountService> account;
    std::shared_ptr<platform::GrpcDocumentStore> documents;
    std::shared_ptr<platform::HttpsCloudFunctions> functions;

    DemoCloud();
    ~DemoCloud();
    DemoCloud(const DemoCloud &) = delete;
    DemoCloud &operator=(const DemoCloud &) = delete;
};

// The program's own token path, as at a cold start: the real account service (at
// `accountHost`, the account emulator or a proxy in front of it) whose keychain answers late,
// as the source of the document store's tokens. Nothing is awaited here: the kept sign-in
// comes back when the keychain answers.
struct AccountBackedStore {
    std::shared_ptr<platform::DefaultCloudApp> app;
    std::shared_ptr<MemorySecretStore> keychain;
    std::shared_ptr<platform::RestAccountService> account;
    std::shared_ptr<platform::GrpcDocumentStore> documents;

    // `cacheDirectory` empty: the cache in memory.
    AccountBackedStore(const QString &storeHost, const QString &cacheDirectory, std::shared_ptr<MemorySecretStore> keychain,
                       const QString &accountHost = QStringLiteral("127.0.0.1:9099"));
    ~AccountBackedStore();
    AccountBackedStore(const AccountBackedStore &) = delete;
    AccountBackedStore &operator=(const AccountBackedStore &) = delete;
};

} // namespace kelvaro::test
