#pragma once

#include "kelvaro/platform/platform.h"

#include <QJsonValue>
#include <QMetaObject>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QVariantMap>
#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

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

    bool operator==(const CloudUser &) const = default;
};

// Where the sign-in is kept between runs.
struct SignInKeeping {
    enum class Place {
        NotYetKnown,
        Keychain,    // the system keychain
        PrivateFile, // `path`, readable by this user only, where no keychain answers
        ThisRunOnly, // nowhere could keep it: it ends with the run
    };
    Place place = Place::NotYetKnown;
    QString path;

    bool operator==(const SignInKeeping &) const = default;
};

// Initialises the default cloud app. An existing default app is reused only when its API
// key and storage bucket match; otherwise this throws.
class CloudApp : public Service {
public:
    static constexpr const char *serviceName = "cloud project initialisation";

    virtual void initializeDefault(const CloudOptions &options) = 0;
};

// The signed-in cloud account. Everything happens on the Qt thread.
class KELVARO_PLATFORM_EXPORT AccountService : public QObject, public Service {
    Q_OBJECT
public:
    static constexpr const char *serviceName = "cloud account service";
    using StateListener = std::function<void(const std::optional<CloudUser> &)>;

    virtual std::optional<CloudUser> currentUser() const = 0;
    // Signs in with a custom token minted by the cloud; throws when the token is refused.
    virtual QCoro::Task<CloudUser> signInWithCustomToken(QString token) = 0;
    // Forgets the sign-in here and in the keychain. Completes also when nobody is signed in.
    // Throws SignInNotForgotten when the kept copy could not be removed (signed out all the same).
    virtual QCoro::Task<> signOut() = 0;
    // A valid ID token of the signed-in account, refreshed first when it is about to expire
    // or when `forceRefresh` asks for it; empty when nobody is signed in. Throws when the
    // refresh fails: CloudUnreachable when the token service could not be reached.
    virtual QCoro::Task<QString> idToken(bool forceRefresh = false) = 0;
    // Completes once the sign-in kept by an earlier run has been read back (or found missing):
    // until then currentUser() says nobody although somebody may be signed in.
    virtual QCoro::Task<> waitUntilRestored() { co_return; }
    // Whether waitUntilRestored() would complete at once.
    virtual bool isRestored() const { return true; }
    // Where the sign-in is kept for the next run.
    virtual SignInKeeping signInKeeping() const { return {}; }

    // Calls `listener` at once with the current state, then on every change, until
    // `context` is destroyed or the returned connection is disconnected.
    QMetaObject::Connection listenSignInState(QObject *context, StateListener listener);

Q_SIGNALS:
    // Emitted after every change of the signed-in account (sign-in, sign-out, account switch).
    void signInStateChanged(const std::optional<kelvaro::platform::CloudUser> &user);
    void signInKeepingChanged();
};

// A sign-out that could not remove the kept copy of the sign-in. `willReturn`: the next start
// could sign in with it again (nothing could mark it as ended); otherwise it is never used.
class KELVARO_PLATFORM_EXPORT SignInNotForgotten : public Error {
public:
    SignInNotForgotten(const QString &message, bool willReturn) : Error(message), _willReturn(willReturn) {}
    bool willReturn() const { return _willReturn; }

private:
    bool _willReturn;
};

// A cloud service could not be reached (no network, no answer in time): nothing was decided,
// and the same call may work later.
class KELVARO_PLATFORM_EXPORT CloudUnreachable : public Error {
public:
    using Error::Error;
};

// A failed callable function: `status` is the function's status code in lower case with
// hyphens ("not-found", "invalid-argument", "unavailable", "deadline-exceeded", "internal", …).
class KELVARO_PLATFORM_EXPORT CloudFunctionError : public Error {
public:
    CloudFunctionError(const QString &function, const QString &status, const QString &message);
    QString function() const { return _function; }
    QString status() const { return _status; }
    QString detail() const { return _detail; }

private:
    QString _function;
    QString _status;
    QString _detail;
};

// The project's callable functions (region us-central1, 60 seconds per call).
class CloudFunctions : public Service {
public:
    static constexpr const char *serviceName = "cloud functions";

    // Calls `name` with `data` as the signed-in account (or anonymously) and gives the
    // function's result. Throws CloudFunctionError.
    virtual QCoro::Task<QJsonValue> call(QString name, QJsonValue data) = 0;
};

// A field value the store replaces by its own time when it applies the write.
struct ServerTimestamp {
    bool operator==(const ServerTimestamp &) const = default;
};

// What became of a write. A write the store refuses for good throws instead; a failure that
// may pass (no network, no token yet, a bad answer) never reaches the caller as a failure.
enum class WriteOutcome {
    Applied, // the store has acknowledged it
    Queued,  // kept in the durable queue; it goes to the store as soon as it can
};

// How long the caller of a write waits.
enum class WriteWait {
    Applied, // until the store acknowledges or refuses it (Queued if it is set aside)
    Queued,  // only until it is queued durably: never for the network
};

class DocumentStore : public Service {
public:
    static constexpr const char *serviceName = "cloud document store";

    // cacheSizeBytes < 0 means unlimited.
    virtual void setPersistence(bool enabled, qint64 cacheSizeBytes) = 0;
    // Documents of collections with this identifier (at any depth) never go into the offline
    // cache: they hold secrets, or matter only while online.
    virtual void keepOutOfCache(QString collectionId) = 0;
};

} // namespace kelvaro::platform

Q_DECLARE_METATYPE(kelvaro::platform::ServerTimestamp)
Q_DECLARE_METATYPE(kelvaro::platform::CloudUser)
