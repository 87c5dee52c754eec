#include "cloud/account/rest_account_service.h"

#include "cloud/project/rest_call.h"
#include "kelvaro/platform/log.h"
#include "kelvaro/platform/tasks.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QJsonArray>
#include <QSettings>
#include <QJsonDocument>
#include <QUrlQuery>
#include <qcoro/qcorosignal.h>

#include <algorithm>

namespace kelvaro::platform {

namespace {

using namespace std::chrono_literals;

// An ID token with less left than this is renewed before it is handed out.
constexpr qint64 kMinRemainingMs = 60'000;
// Cap for the doubling in refreshInBackground: with the default first wait of 30 s the waits run
// 30, 60, 120, 240, 480 and then 600 s.
constexpr std::chrono::seconds kMaxRetryDelay = 10min;

// Wall-clock time, because expiry is kept as an absolute moment; a change of the system clock
// therefore shifts when a token counts as expired.
qint64 nowMs() { return QDateTime::currentMSecsSinceEpoch(); }

QNetworkRequest jsonRequest(const QUrl &url) {
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    return request;
}

QByteArray jsonText(const QJsonObject &object) { return QJsonDocument(object).toJson(QJsonDocument::Compact); }

// An answer that is not the service's JSON is nothing to act on.
void requireJson(const RestAnswer &answer, const QString &what) {
    if (!answer.isJsonObject)
        throw Error(QStringLiteral("%1: the answer (HTTP %2) is not a JSON object").arg(what).arg(answer.status));
}

// The service's own error text ("INVALID_CUSTOM_TOKEN : …"), or the HTTP status.
QString serverMessage(const RestAnswer &answer) {
    // Missing members turn into empty objects and strings along this chain, so a body without
    // error.message falls through to the status text, such as "HTTP 503".
    const QString message = answer.body.value(QLatin1String("error")).toObject().value(QLatin1String("message")).toString();
    return message.isEmpty() ? QStringLiteral("HTTP %1").arg(answer.status) : message;
}

// Lifetimes come as decimal text; accept a number too.
std::optional<qint64> seconds(const QJsonValue &value) {
    bool ok = false;
    const qint64 result = value.isString() ? value.toString().toLongLong(&ok) : qint64(value.toDouble(-1));
    if (value.isString() ? !ok : result < 0)
        return std::nullopt;
    // Zero is refused as well, so callers can treat nullopt as "no usable lifetime" and never
    // store a token that is already expired.
    return result > 0 ? std::optional(result) : std::nullopt;
}

// Answers of the token service after which the kept sign-in is worthless.
bool endsSignIn(const QString &message) {
    static const QStringList codes = {QStringLiteral("INVALID_REFRESH_TOKEN"), QStringLiteral("TOKEN_EXPIRED"),
                                      QStringLiteral("USER_DISABLED"), QStringLiteral("USER_NOT_FOUND"),
                                      QStringLiteral("INVALID_GRANT_TYPE")};
    // Compares prefixes because the service may append details after the code, as in
    // "TOKEN_EXPIRED : …".
    return std::any_of(codes.begin(), codes.end(), [&](const QString &code) { return message.startsWith(code); });
}

// Gives an empty string for a missing member and for one that is not a string; callers rely on
// isEmpty() to detect both.
QString stringField(const QJsonObject &object, const char *name) { return object.value(QLatin1String(name)).toString(); }

// A sign-out whose kept copy could not be removed leaves the digest of its refresh token here
// (a digest opens nothing), and no later start signs in with that copy.
const QString kEndedSignInKey = QStringLiteral("ended_sign_in");

QString digestOf(const QString &refreshToken) {
    return QString::fromLatin1(QCryptographicHash::hash(refreshToken.toUtf8(), QCryptographicHash::Sha256).toHex());
}

QString endedSignIn() { return QSettings().value(kEndedSignInKey).toString(); }

// True when the mark is on the disk.
bool markEnded(const QString &refreshToken) {
    QSettings settings;
    settings.setValue(kEndedSignInKey, digestOf(refreshToken));
    settings.sync();
    return settings.status() == QSettings::NoError;
}

void clearEnded() {
    QSettings settings;
    if (settings.contains(kEndedSignInKey)) {
        settings.remove(kEndedSignInKey);
        settings.sync();
    }
}

} // namespace

RestAccountService::RestAccountService(std::shared_ptr<DefaultCloudApp> app, std::shared_ptr<SecretStore> secrets,
                                       Settings settings)
    : _app(std::move(app)), _secrets(std::move(secrets)), _settings(settings), _nextRetry(settings.retryDelay) {
    // Single shot: every outcome of a renewal decides for itself when, or whether, the next one is
    // due.
    _refreshTimer.setSingleShot(true);
    connect(&_refreshTimer, &QTimer::timeout, this,
            [this] { runDetached(refreshInBackground(), QStringLiteral("AccountService token refresh error: "), lcCloud()); });
    const auto startRestore = [this] {
        runDetached(restore(), QStringLiteral("AccountService restore error: "), lcCloud());
    };
    // Only this store can move between keychain and file while running, so only its signal has to
    // be passed on as a change in how the sign-in is kept.
    if (auto *places = dynamic_cast<KeychainOrFileSecretStore *>(_secrets.get()))
        connect(places, &KeychainOrFileSecretStore::placeChanged, this, &AccountService::signInKeepingChanged);
    // Both the keychain key and the service URLs come from the app's options, so reading has to
    // wait for initialisation. An app that is already initialised is handled at once instead of
    // waiting for the signal, and the single-shot connection keeps the restore from running twice.
    if (_app->isInitialized())
        startRestore();
    else
        connect(_app.get(), &DefaultCloudApp::initialized, this, startRestore, Qt::SingleShotConnection);
}

RestAccountService::~RestAccountService() = default;

std::optional<CloudUser> RestAccountService::currentUser() const {
    return _session ? std::optional(_session->user) : std::nullopt;
}

// Project "demo" on host "h" gives "demo@h/account". The real service's host is taken from its URL
// when no emulator is set.
QString RestAccountService::keychainKey() const {
    const QString host = _app->endpoints().accountEmulatorHost;
    return QStringLiteral("%1@%2/account")
        .arg(_app->options().projectId, host.isEmpty() ? _app->identityToolkitUrl(QString()).host() : host);
}

SignInKeeping RestAccountService::signInKeeping() const {
    using Place = SignInKeeping::Place;
    // Checked first: once the keychain has been given up, whatever place the store last reported
    // no longer matters.
    if (!_keychainUsable)
        return {Place::ThisRunOnly, {}};
    if (const auto *places = dynamic_cast<const KeychainOrFileSecretStore *>(_secrets.get())) {
        switch (places->place()) {
        case KeychainOrFileSecretStore::Place::Keychain: return {Place::Keychain, {}};
        case KeychainOrFileSecretStore::Place::File: return {Place::PrivateFile, places->filePath()};
        case KeychainOrFileSecretStore::Place::NotYetKnown: return {};
        }
    }
    // A keychain alone: known to work once it answered the first read.
    return _restored ? SignInKeeping{Place::Keychain, {}} : SignInKeeping{};
}

QString RestAccountService::legacyKeychainKey() const { return _app->options().projectId + QStringLiteral("/account"); }

QCoro::Task<> RestAccountService::waitUntilRestored() {
    // Without a cloud app nothing is read back, and nobody will be signed in.
    if (!_restored && _app->isInitialized())
        co_await qCoro(this, &RestAccountService::restoreFinished);
}

QCoro::Task<> RestAccountService::restore() {
    const quint64 generation = _generation;
    std::optional<QString> stored;
    QString failure;
    _keychainBusy = true;
    bool fromLegacyKey = false;
    try {
        stored = co_await _secrets->read(keychainKey());
        // Earlier versions kept the sign-in under "<project>/account"; it moves to the key
        // that names the host, so an update does not ask for a new pairing.
        if (!stored) {
            stored = co_await _secrets->read(legacyKeychainKey());
            fromLegacyKey = stored.has_value();
        }
    } catch (const std::exception &e) {
        failure = errorText(e);
    }
    if (fromLegacyKey) {
        try {
            co_await _secrets->write(keychainKey(), *stored);
            co_await _secrets->remove(legacyKeychainKey());
        } catch (const std::exception &e) {
            failure = errorText(e);
        }
    }
    _keychainBusy = false;
    _restored = true;
    _keptSomething = stored.has_value();
    if (!failure.isEmpty())
        noteKeychainUnavailable(failure);
    else
        Q_EMIT signInKeepingChanged();

    // A sign-in or sign-out during the read is newer than what was kept.
    if (stored && generation == _generation) {
        const QJsonObject kept = QJsonDocument::fromJson(stored->toUtf8()).object();
        Session session;
        session.user = {stringField(kept, "uid"), stringField(kept, "email"), stringField(kept, "displayName"),
                        stringField(kept, "phoneNumber")};
        session.refreshToken = stringField(kept, "refreshToken");
        if (session.user.uid.isEmpty() || session.refreshToken.isEmpty()) {
            qCWarning(lcCloud).noquote() << "AccountService: the kept sign-in is unreadable and is forgotten";
            runDetached(syncKeychain(), QStringLiteral("AccountService keychain error: "), lcCloud());
        } else if (digestOf(session.refreshToken) == endedSignIn()) {
            // Ended by a sign-out that could not remove it: it stays ended, and goes now if it can.
            qCWarning(lcCloud).noquote() << "AccountService: the kept sign-in was ended by a sign-out and is not used";
            runDetached(
                [](QPointer<RestAccountService> self) -> QCoro::Task<> {
                    if (!self)
                        co_return;
                    const QString failure = co_await self->forgetKept();
                    if (self && failure.isEmpty())
                        clearEnded();
                }(QPointer<RestAccountService>(this)),
                QStringLiteral("AccountService keychain error: "), lcCloud());
        } else {
            setSession(std::move(session));
            // Learn early whether the account still exists; the ID token is due anyway.
            scheduleRefresh(0ms);
        }
    }
    Q_EMIT keychainIdle();
    Q_EMIT restoreFinished();
}

QCoro::Task<CloudUser> RestAccountService::signInWithCustomToken(QString token) {
    if (token.trimmed().isEmpty())
        throw Error(QStringLiteral("Custom token sign-in: the token is empty"));
    // A sign-out (or another sign-in) while this one is under way is newer, and wins.
    const quint64 ticket = ++_requests;
    // g++ 12 cannot keep QStringLiteral temporaries alive across a co_await in one expression.
    const QNetworkRequest request = jsonRequest(_app->identityToolkitUrl(QStringLiteral("signInWithCustomToken")));
    const QByteArray body = jsonText({{QStringLiteral("token"), token}, {QStringLiteral("returnSecureToken"), true}});
    const QString what = QStringLiteral("Custom token sign-in");
    const RestAnswer answer = co_await postForJson(_app->network(), request, body, _settings.timeout, what);
    requireJson(answer, what);
    if (answer.status != 200)
        throw Error(QStringLiteral("Custom token sign-in refused: %1").arg(serverMessage(answer)));
    Session session;
    session.idToken = stringField(answer.body, "idToken");
    session.refreshToken = stringField(answer.body, "refreshToken");
    const auto lifetime = seconds(answer.body.value(QLatin1String("expiresIn")));
    if (session.idToken.isEmpty() || session.refreshToken.isEmpty() || !lifetime)
        throw Error(QStringLiteral("Custom token sign-in: the answer lacks idToken, refreshToken or expiresIn"));
    session.expiresAtMs = nowMs() + *lifetime * 1000;
    session.user = co_await lookup(session.idToken);
    if (ticket != _requests)
        throw Error(QStringLiteral("Custom token sign-in: the account changed or signed out meanwhile"));

    setSession(session);
    scheduleRefreshBeforeExpiry();
    co_await syncKeychain();
    // A new sign-in: an ended one no longer needs its mark (its token is not this one).
    if (!endedSignIn().isEmpty() && _keychainUsable)
        clearEnded();
    co_return session.user;
}

QCoro::Task<CloudUser> RestAccountService::lookup(QString idToken) {
    const QNetworkRequest request = jsonRequest(_app->identityToolkitUrl(QStringLiteral("lookup")));
    const QByteArray body = jsonText({{QStringLiteral("idToken"), idToken}});
    const QString what = QStringLiteral("Account lookup");
    const RestAnswer answer = co_await postForJson(_app->network(), request, body, _settings.timeout, what);
    requireJson(answer, what);
    if (answer.status != 200)
        throw Error(QStringLiteral("Account lookup refused: %1").arg(serverMessage(answer)));
    // first() on an empty array gives an undefined value, so a missing or empty "users" list ends
    // as an empty uid and is rejected below.
    const QJsonObject user = answer.body.value(QLatin1String("users")).toArray().first().toObject();
    CloudUser result{stringField(user, "localId"), stringField(user, "email"), stringField(user, "displayName"),
                     stringField(user, "phoneNumber")};
    if (result.uid.isEmpty())
        throw Error(QStringLiteral("Account lookup: the answer names no account"));
    co_return result;
}

QCoro::Task<> RestAccountService::signOut() {
    ++_requests;
    const QString ended = _session ? _session->refreshToken : QString();
    setSession(std::nullopt);
    // Also after the keychain failed earlier in this run: a copy kept before must go.
    const QString failure = co_await forgetKept();
    if (failure.isEmpty())
        _keptSomething = false;
    // Nothing was kept that could come back (a keychain that never answered, no sign-in).
    if (failure.isEmpty() || ended.isEmpty() || !_keptSomething)
        co_return;
    const SignInKeeping place = signInKeeping();
    const QString where = place.path.isEmpty() ? QStringLiteral("the keychain") : place.path;
    if (markEnded(ended))
        throw SignInNotForgotten(QStringLiteral("the kept sign-in in %1 could not be removed (%2); it will not be used again")
                                     .arg(where, failure),
                                 false);
    throw SignInNotForgotten(QStringLiteral("the kept sign-in in %1 could not be removed (%2); remove it, or the next start "
                                            "signs in with it again")
                                 .arg(where, failure),
                             true);
}

QCoro::Task<QString> RestAccountService::forgetKept() {
    while (_keychainBusy)
        co_await qCoro(this, &RestAccountService::keychainIdle);
    if (!_app->isInitialized())
        co_return QString();
    _keychainBusy = true;
    QString failure;
    try {
        co_await _secrets->remove(keychainKey());
    } catch (const std::exception &e) {
        failure = errorText(e);
        if (failure.isEmpty())
            failure = QStringLiteral("unknown error");
    }
    _keychainBusy = false;
    Q_EMIT keychainIdle();
    if (!failure.isEmpty())
        qCWarning(lcCloud).noquote() << QStringLiteral("AccountService: the kept sign-in could not be removed: ") + failure;
    co_return failure;
}

QCoro::Task<QString> RestAccountService::idToken(bool forceRefresh) {
    // Until the keychain has answered, "nobody" may just mean "not known yet".
    co_await waitUntilRestored();
    if (!_session)
        co_return QString();
    // A token with 50 s left is renewed and one with 90 s left is returned as it is. If the
    // renewal fails, its exception reaches the caller.
    if (forceRefresh || _session->idToken.isEmpty() || _session->expiresAtMs - nowMs() < kMinRemainingMs)
        co_await refresh();
    // Looked up again because a sign-out during the renewal may have cleared the session; the
    // result is then an empty string, as for nobody signed in.
    co_return _session ? _session->idToken : QString();
}

QCoro::Task<> RestAccountService::refresh() {
    // A renewal of an earlier sign-in says nothing about this one (its refusal is not this
    // account's): it is let end, then this sign-in is renewed on its own.
    while (_refresh.isRunning() && _refreshFor != _generation)
        co_await _refresh.ended();
    if (!_session)
        throw Error(QStringLiteral("ID token refresh: nobody is signed in"));
    if (_refresh.isRunning())
        co_return co_await _refresh.outcome();
    _refreshFor = _generation;
    auto run = _refresh.begin();
    try {
        co_await renew();
    } catch (...) {
        run.fail(std::current_exception());
        throw;
    }
    run.finish();
}

QCoro::Task<> RestAccountService::renew() {
    const quint64 generation = _generation;
    bool signedOut = false;
    try {
        QUrlQuery form;
        form.addQueryItem(QStringLiteral("grant_type"), QStringLiteral("refresh_token"));
        form.addQueryItem(QStringLiteral("refresh_token"), _session->refreshToken);
        QNetworkRequest request(_app->secureTokenUrl());
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
        const QByteArray body = form.toString(QUrl::FullyEncoded).toUtf8();
        const QString what = QStringLiteral("ID token refresh");
        RestAnswer answer;
        try {
            answer = co_await postForJson(_app->network(), request, body, _settings.timeout, what);
        } catch (const RestError &e) {
            // Offline is not a refusal: callers go on with what they have.
            if (e.kind() != RestError::Kind::Malformed)
                throw CloudUnreachable(e.message());
            throw;
        }
        requireJson(answer, what);
        if (answer.status != 200) {
            const QString message = serverMessage(answer);
            if (endsSignIn(message) && generation == _generation) {
                setSession(std::nullopt);
                signedOut = true;
                throw Error(QStringLiteral("ID token refresh refused, signed out: %1").arg(message));
            }
            throw Error(QStringLiteral("ID token refresh refused: %1").arg(message));
        }
        const QString idToken = stringField(answer.body, "id_token");
        const QString refreshToken = stringField(answer.body, "refresh_token");
        const auto lifetime = seconds(answer.body.value(QLatin1String("expires_in")));
        if (idToken.isEmpty() || !lifetime)
            throw Error(QStringLiteral("ID token refresh: the answer lacks id_token or expires_in"));
        if (generation == _generation && _session) {
            const bool rotated = !refreshToken.isEmpty() && refreshToken != _session->refreshToken;
            _session->idToken = idToken;
            _session->expiresAtMs = nowMs() + *lifetime * 1000;
            if (rotated)
                _session->refreshToken = refreshToken;
            _nextRetry = _settings.retryDelay;
            scheduleRefreshBeforeExpiry();
            if (rotated)
                runDetached(syncKeychain(), QStringLiteral("AccountService keychain error: "), lcCloud());
        }
    } catch (...) {
        if (signedOut)
            runDetached(syncKeychain(), QStringLiteral("AccountService keychain error: "), lcCloud());
        throw;
    }
}

// The timer's entry point. Success needs nothing more here because refresh has already set the
// next timer; a failure sets a retry and is passed on for runDetached to report.
QCoro::Task<> RestAccountService::refreshInBackground() {
    if (!_session)
        co_return;
    try {
        co_await refresh();
        co_return;
    } catch (...) {
        // Offline or the service is down: keep the account and try again later.
        if (_session) {
            // Uses the current wait first and doubles it afterwards. The session check above means
            // that a refusal which signed the user out sets no further timer.
            scheduleRefresh(_nextRetry);
            _nextRetry = std::min(_nextRetry * 2, kMaxRetryDelay);
        }
        throw;
    }
}

void RestAccountService::scheduleRefresh(std::chrono::milliseconds delay) { _refreshTimer.start(delay); }

void RestAccountService::scheduleRefreshBeforeExpiry() {
    if (!_session)
        return;
    // A lifetime of 3600 s with the default lead of 300 s is due after 3300 s. A lifetime of 200 s
    // would be due 100 s ago, so the 1000 ms floor applies.
    const qint64 due = _session->expiresAtMs - qint64(std::chrono::milliseconds(_settings.refreshLead).count()) - nowMs();
    // Never spin, whatever the lead and the lifetime are.
    scheduleRefresh(std::chrono::milliseconds(std::max<qint64>(due, 1000)));
}

// The one place where a session is installed or dropped. Renewed tokens are instead written into
// the existing session by refresh, which leaves the generation as it is.
void RestAccountService::setSession(std::optional<Session> session) {
    const std::optional<CloudUser> before = currentUser();
    _session = std::move(session);
    ++_generation;
    if (!_session)
        _refreshTimer.stop();
    _nextRetry = _settings.retryDelay;
    const std::optional<CloudUser> after = currentUser();
    // Signing in again as the same user with an unchanged profile replaces the tokens without a
    // signal. The signal comes last, so its receivers see the new state.
    if (before != after)
        Q_EMIT signInStateChanged(after);
}

QCoro::Task<> RestAccountService::syncKeychain() {
    // One keychain job at a time, each writing the state as it is when the job starts, so
    // the last one leaves the latest state behind.
    while (_keychainBusy)
        co_await qCoro(this, &RestAccountService::keychainIdle);
    // Before the app exists there is no sign-in and no key to keep it under.
    if (!_keychainUsable || !_app->isInitialized())
        co_return;
    _keychainBusy = true;
    QString failure;
    try {
        if (_session) {
            const QJsonObject kept{{QStringLiteral("uid"), _session->user.uid},
                                   {QStringLiteral("email"), _session->user.email},
                                   {QStringLiteral("displayName"), _session->user.displayName},
                                   {QStringLiteral("phoneNumber"), _session->user.phoneNumber},
                                   {QStringLiteral("refreshToken"), _session->refreshToken}};
            co_await _secrets->write(keychainKey(), QString::fromUtf8(jsonText(kept)));
            _keptSomething = true;
        } else {
            co_await _secrets->remove(keychainKey());
        }
    } catch (const std::exception &e) {
        failure = errorText(e);
    }
    _keychainBusy = false;
    if (!failure.isEmpty())
        noteKeychainUnavailable(failure);
    Q_EMIT keychainIdle();
}

void RestAccountService::noteKeychainUnavailable(const QString &reason) {
    // Giving up is final for this object, which also keeps the warning and the signal to a single
    // occurrence.
    if (!_keychainUsable)
        return;
    _keychainUsable = false;
    qCWarning(lcCloud).noquote() << QStringLiteral("AccountService: no keychain available, the sign-in lasts for this run only (%1)")
                                        .arg(reason);
    Q_EMIT signInKeepingChanged();
}

} // namespace kelvaro::platform
