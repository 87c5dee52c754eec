#pragma once

#include "kelvaro/platform/cloud.h"

#include <QNetworkAccessManager>
#include <QObject>
#include <QUrl>

#include <optional>

namespace kelvaro::platform {

// Where the services of a project are reached. An empty host means the cloud itself;
// "HOST:PORT" means that service's local emulator.
struct KELVARO_PLATFORM_EXPORT CloudEndpoints {
    QString accountEmulatorHost;
    QString documentsEmulatorHost;
    QString functionsEmulatorHost;

    // An emulator-only project ("demo-…") uses the local emulators, or those the environment
    // names (FIREBASE_AUTH_EMULATOR_HOST, FIRESTORE_EMULATOR_HOST,
    // KELVARO_FUNCTIONS_EMULATOR_HOST); a real project ignores those unless the build obeys
    // them (see emulatorVariablesObeyed). Throws on a malformed host.
    static CloudEndpoints forProject(const QString &projectId);

    bool operator==(const CloudEndpoints &) const = default;
};

// Whether the emulator variables of the environment are obeyed for this project: only for an
// emulator-only project ("demo-..."), or in a build made for the emulators
// (KELVARO_EMULATOR_VARIABLES). A real project's tokens never go to a host named there.
KELVARO_PLATFORM_EXPORT bool emulatorVariablesObeyed(const QString &projectId);

inline constexpr const char *kDefaultAccountEmulatorHost = "127.0.0.1:9099";
inline constexpr const char *kDefaultDocumentsEmulatorHost = "127.0.0.1:8080";
inline constexpr const char *kDefaultFunctionsEmulatorHost = "127.0.0.1:5001";

// The default cloud app: the project's options and endpoints, which the account, document
// and function clients read once it has been initialised.
class KELVARO_PLATFORM_EXPORT DefaultCloudApp : public QObject, public CloudApp {
    Q_OBJECT
public:
    explicit DefaultCloudApp(QObject *parent = nullptr);

    void initializeDefault(const CloudOptions &options) override;

    bool isInitialized() const { return _options.has_value(); }
    // Both throw when the app has not been initialised yet.
    const CloudOptions &options() const;
    const CloudEndpoints &endpoints() const;

    // Base addresses of the REST services, emulator or cloud.
    QUrl identityToolkitUrl(const QString &method) const;
    QUrl secureTokenUrl() const;
    QUrl callableUrl(const QString &region, const QString &function) const;

    // One network manager for every client of the project.
    QNetworkAccessManager &network() { return _network; }

private:
    QString accountApiKey() const;

public:
Q_SIGNALS:
    // Once, when the first initialisation succeeded.
    void initialized();

private:
    QNetworkAccessManager _network;
    std::optional<CloudOptions> _options;
    CloudEndpoints _endpoints;
};

} // namespace kelvaro::platform
