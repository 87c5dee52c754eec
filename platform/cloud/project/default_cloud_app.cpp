/*
 * Holds the project's options and works out where its services are reached, in the cloud or on
 * local emulators. initializeDefault checks the options, lets CloudEndpoints::forProject pick a
 * host per service, stores both and announces it. The URL builders read that stored state through
 * options() and endpoints(), so they throw until initialisation has succeeded. An empty emulator
 * host is what makes them build a cloud address.
 */
#include "cloud/project/default_cloud_app.h"

#include "kelvaro/platform/error.h"
#include "kelvaro/platform/log.h"

#include <QRegularExpression>
#include <QUrlQuery>

namespace kelvaro::platform {

namespace {

// Picks one service's host: the variable if it is obeyed and not blank, else the default for a
// demo project, else an empty string for the cloud. A real project whose variables are not obeyed
// takes the last path even when the variable is set.
QString emulatorHost(const char *variable, const char *demoDefault, bool demoProject, bool obeyed) {
    const QString value = obeyed ? qEnvironmentVariable(variable).trimmed() : QString();
    if (value.isEmpty())
        return demoProject ? QString::fromLatin1(demoDefault) : QString();
    // "host:port" only: anything else would end up inside a URL.
    const QUrl url(QStringLiteral("http://") + value);
    // A bare "localhost" fails because QUrl reports port -1 when none is given; "localhost:9099/"
    // fails for its slash.
    if (!url.isValid() || url.host().isEmpty() || url.port() <= 0 || !url.path().isEmpty() ||
        !url.userInfo().isEmpty() || value.contains(QLatin1Char('/')))
        throw Error(QStringLiteral("%1 is not a HOST:PORT address: %2").arg(QLatin1String(variable), value));
    return value;
}

QUrl withKey(QUrl url, const QString &apiKey) {
    if (!apiKey.isEmpty()) {
        QUrlQuery query;
        query.addQueryItem(QStringLiteral("key"), apiKey);
        // Replaces any query the URL already had.
        url.setQuery(query);
    }
    return url;
}

} // namespace

bool emulatorVariablesObeyed(const QString &projectId) {
#ifdef KELVARO_EMULATOR_VARIABLES
    Q_UNUSED(projectId);
    return true;
#else
    return projectId.startsWith(QLatin1String("demo-"));
#endif
}

CloudEndpoints CloudEndpoints::forProject(const QString &projectId) {
    const bool demo = projectId.startsWith(QLatin1String("demo-"));
    const bool obeyed = emulatorVariablesObeyed(projectId);
    CloudEndpoints endpoints{emulatorHost("FIREBASE_AUTH_EMULATOR_HOST", kDefaultAccountEmulatorHost, demo, obeyed),
                             emulatorHost("FIRESTORE_EMULATOR_HOST", kDefaultDocumentsEmulatorHost, demo, obeyed),
                             emulatorHost("KELVARO_FUNCTIONS_EMULATOR_HOST", kDefaultFunctionsEmulatorHost, demo, obeyed)};
    // This only decides whether to log; the hosts have been chosen above.
    const bool named = !qEnvironmentVariableIsEmpty("FIREBASE_AUTH_EMULATOR_HOST") ||
                       !qEnvironmentVariableIsEmpty("FIRESTORE_EMULATOR_HOST") ||
                       !qEnvironmentVariableIsEmpty("KELVARO_FUNCTIONS_EMULATOR_HOST");
    if (named)
        qCInfo(lcCloud).noquote() << (obeyed ? QStringLiteral("Cloud: project %1 uses the emulators the environment names")
                                             : QStringLiteral("Cloud: project %1 is a real project; the emulator variables "
                                                              "of the environment are ignored"))
                                             .arg(projectId);
    return endpoints;
}

DefaultCloudApp::DefaultCloudApp(QObject *parent) : QObject(parent) {}

void DefaultCloudApp::initializeDefault(const CloudOptions &options) {
    // A repeated call with the same key and bucket changes nothing and emits no signal; the
    // options of the first call stay in force.
    if (_options) {
        if (_options->apiKey == options.apiKey && _options->storageBucket == options.storageBucket)
            return;
        throw Error(QStringLiteral("A default cloud app already exists with another API key or storage bucket"));
    }
    static const QRegularExpression projectIdPattern(QStringLiteral("^[a-z0-9][a-z0-9-]{0,62}$"));
    if (!projectIdPattern.match(options.projectId).hasMatch())
        throw Error(QStringLiteral("The cloud project id is missing or malformed: \"%1\"").arg(options.projectId));
    // Kept in a local until all checks have passed: forProject throws on a malformed host, and the
    // app then stays uninitialised and can be initialised again.
    CloudEndpoints endpoints = CloudEndpoints::forProject(options.projectId);
    // A missing key is accepted only with an account emulator, where accountApiKey() puts the
    // project id in its place.
    if (options.apiKey.isEmpty() && endpoints.accountEmulatorHost.isEmpty())
        throw Error(QStringLiteral("The cloud project %1 has no API key").arg(options.projectId));
    _endpoints = std::move(endpoints);
    _options = options;
    // Emitted last, so that slots can already call options() and endpoints().
    Q_EMIT initialized();
}

const CloudOptions &DefaultCloudApp::options() const {
    if (!_options)
        throw Error(QStringLiteral("The default cloud app has not been initialised"));
    return *_options;
}

const CloudEndpoints &DefaultCloudApp::endpoints() const {
    // Called only for its exception: without it, endpoints that were never set would read as "use
    // the cloud".
    options();
    return _endpoints;
}

QUrl DefaultCloudApp::identityToolkitUrl(const QString &method) const {
    const QString host = endpoints().accountEmulatorHost;
    // On the emulator the cloud's host name becomes the first part of the path.
    const QString base = host.isEmpty() ? QStringLiteral("https://identitytoolkit.googleapis.com")
                                        : QStringLiteral("http://%1/identitytoolkit.googleapis.com").arg(host);
    return withKey(QUrl(base + QStringLiteral("/v1/accounts:") + method), accountApiKey());
}

QString DefaultCloudApp::accountApiKey() const {
    // The account emulator wants some key but checks none; an emulator-only project has
    // no key of its own, so its id stands in.
    const CloudOptions &given = options();
    return given.apiKey.isEmpty() ? given.projectId : given.apiKey;
}

QUrl DefaultCloudApp::secureTokenUrl() const {
    const QString host = endpoints().accountEmulatorHost;
    const QString base = host.isEmpty() ? QStringLiteral("https://securetoken.googleapis.com")
                                        : QStringLiteral("http://%1/securetoken.googleapis.com").arg(host);
    return withKey(QUrl(base + QStringLiteral("/v1/token")), accountApiKey());
}

// In the cloud, region and project form the host name: "us-central1" and "demo-shop" give a name
// starting with "us-central1-demo-shop". On the emulator both move into the path, with the project
// first. Nothing is escaped here, so callers must pass a checked function name.
QUrl DefaultCloudApp::callableUrl(const QString &region, const QString &function) const {
    const QString host = endpoints().functionsEmulatorHost;
    const QString project = options().projectId;
    if (host.isEmpty())
        return QUrl(QStringLiteral("https://%1-%2.cloudfunctions.net/%3").arg(region, project, function));
    return QUrl(QStringLiteral("http://%1/%2/%3/%4").arg(host, project, region, function));
}

} // namespace kelvaro::platform
