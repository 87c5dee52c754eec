/*
 * Builds the real cloud clients with settings for local emulators, plus the options, token and
 * keychain they need. Both fixtures keep one order: the app gets its options, the account service
 * is built on the app, and the document store draws its tokens from the account. DemoCloud waits
 * until the account is restored and then registers its services, while AccountBackedStore leaves
 * the restore running and registers nothing. Both destructors run the event loop until the account
 * is idle or 30 seconds have passed.
 */
#include "demo_cloud.h"

#include "await.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <qcoro/qcorotimer.h>

namespace kelvaro::test {

using namespace platform;

// Joins header and payload as base64url without padding and ends with a dot: the third part, the
// signature, is empty, which matches "alg": "none". The token is valid for 3600 seconds from now.
QByteArray demoCustomToken(const QString &uid, const QString &audience) {
    const auto part = [](const QJsonObject &object) {
        return QJsonDocument(object).toJson(QJsonDocument::Compact).toBase64(QByteArray::Base64UrlEncoding |
                                                                          QByteArray::OmitTrailingEquals);
    };
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    return part({{"alg", "none"}, {"typ", "JWT"}}) + '.' +
           part({{"aud", audience},
                 {"iat", now},
                 {"exp", now + 3600},
                 {"iss", "minter@demo-kelvaro.test"},
                 {"sub", "minter@demo-kelvaro.test"},
                 {"uid", uid}}) +
           '.';
}

QString demoObjectsFolder() {
    const QString configured = qEnvironmentVariable("KELVARO_DEMO_OBJECTS_DIR");
    if (!configured.isEmpty())
        return configured;
    const QString state = qEnvironmentVariable("KELVARO_CLOUD_STATE");
    return (state.isEmpty() ? QStringLiteral(KELVARO_SOURCE_DIR "/cloud/.state") : state) + QStringLiteral("/objects");
}

CloudOptions demoCloudOptions() {
    return {QString(), QStringLiteral("1:0:web:demo"), QStringLiteral("0"), QStringLiteral("demo-kelvaro"),
            QStringLiteral("demo-kelvaro.appspot.com"), QStringLiteral("com.kelvaro.computer")};
}

QCoro::Task<std::optional<QString>> MemorySecretStore::read(QString key) {
    co_await check();
    co_return entries.contains(key) ? std::optional(entries.value(key)) : std::nullopt;
}

QCoro::Task<> MemorySecretStore::write(QString key, QString secret) {
    co_await check();
    // Comes after check(), so a write refused as unavailable changes neither the count nor the
    // entries.
    ++writes;
    entries.insert(key, secret);
    co_return;
}

QCoro::Task<> MemorySecretStore::remove(QString key) {
    co_await check();
    entries.remove(key);
    co_return;
}

// Waits before it looks at unavailable, so a keychain can also fail late, and a change to the flag
// during the delay still takes effect.
QCoro::Task<> MemorySecretStore::check() const {
    if (delayMs > 0)
        co_await QCoro::sleepFor(std::chrono::milliseconds(delayMs));
    if (unavailable)
        throw SecretStoreUnavailable(QStringLiteral("the test keychain is locked"));
}

DemoCloud::DemoCloud() : app(std::make_shared<DefaultCloudApp>()) {
    app->initializeDefault(demoCloudOptions());
    account = std::make_shared<RestAccountService>(app, std::make_shared<MemorySecretStore>());
    GrpcDocumentStoreSettings settings;
    settings.emulatorHost = QStringLiteral("127.0.0.1:8080");
    settings.account = StoreAccount::of(account);
    documents = std::make_shared<GrpcDocumentStore>(settings);
    functions = std::make_shared<HttpsCloudFunctions>(app, account);
    // Has to come before the registrations, so that whoever looks up a service finds an account
    // that has finished restoring.
    await(account->waitUntilRestored());
    Platform::registerService<CloudApp>(app);
    Platform::registerService<AccountService>(account);
    Platform::registerService<DocumentStore>(documents);
    Platform::registerService<DocumentStoreClient>(documents);
    Platform::registerService<CloudFunctions>(functions);
}

AccountBackedStore::AccountBackedStore(const QString &storeHost, const QString &cacheDirectory,
                                       std::shared_ptr<MemorySecretStore> secrets, const QString &accountHost)
    : app(std::make_shared<DefaultCloudApp>()), keychain(std::move(secrets)) {
    const QByteArray saved = qgetenv("FIREBASE_AUTH_EMULATOR_HOST");
    // accountHost is not handed to any constructor. It travels through this variable, which
    // therefore has to be set before initializeDefault.
    qputenv("FIREBASE_AUTH_EMULATOR_HOST", accountHost.toLatin1());
    app->initializeDefault(demoCloudOptions());
    qputenv("FIREBASE_AUTH_EMULATOR_HOST", saved);
    RestAccountService::Settings limits;
    limits.timeout = std::chrono::seconds(5); // a silent network is given up on soon
    account = std::make_shared<RestAccountService>(app, keychain, limits);
    GrpcDocumentStoreSettings settings;
    settings.emulatorHost = storeHost;
    settings.cacheDirectory = cacheDirectory;
    settings.account = StoreAccount::of(account);
    documents = std::make_shared<GrpcDocumentStore>(settings);
    documents->setPersistence(!cacheDirectory.isEmpty(), -1);
}

AccountBackedStore::~AccountBackedStore() {
    // The store goes first because it takes its tokens from the account. The loop then processes
    // events, since the account's pending work needs them to finish.
    documents.reset();
    QElapsedTimer clock;
    clock.start();
    while (account->isBusy() && clock.elapsed() < 30000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
}

DemoCloud::~DemoCloud() {
    // The account's own work (a renewal, a keychain job) must end before it goes.
    QElapsedTimer clock;
    clock.start();
    while (account->isBusy() && clock.elapsed() < 30000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
}

} // namespace kelvaro::test
