#pragma once

#include "cloud/account/rest_account_service.h"
#include "cloud/account/secret_store.h"
#include "cloud/app/default_cloud_app.h"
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

// A keychain in memory, or one that never answers like a machine without any.
class MemorySecretStore final : public platform::SecretStore {
public:
    QMap<QString, QString> entries;
    bool unavailable = false;
    int writes = 0;

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<> write(QString key, QString secret) override;
    QCoro::Task<> remove(QString key) override;

private:
    void check() const;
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

} // namespace kelvaro::test
