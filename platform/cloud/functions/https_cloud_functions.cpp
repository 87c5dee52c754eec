/*
 * Runs a named cloud function by POSTing JSON and reports failures as CloudFunctionError with a
 * status word the caller can act on. call() checks the name, gets the address from the app and an
 * ID token from the account, and only then sends the request through postForJson. The answer is
 * first tested for being a JSON object, then for holding a result or an error. The status word
 * comes from the error entry if it has one, otherwise from the HTTP code.
 */
#include "cloud/functions/https_cloud_functions.h"

#include "cloud/project/rest_call.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

namespace kelvaro::platform {

namespace {

// The status a caller sees when the answer carries none of its own, by HTTP status.
QString statusForHttp(int http) {
    switch (http) {
    case 400: return QStringLiteral("invalid-argument");
    case 401: return QStringLiteral("unauthenticated");
    case 403: return QStringLiteral("permission-denied");
    case 404: return QStringLiteral("not-found");
    case 409: return QStringLiteral("aborted");
    case 429: return QStringLiteral("resource-exhausted");
    case 499: return QStringLiteral("cancelled");
    case 500: return QStringLiteral("internal");
    case 501: return QStringLiteral("unimplemented");
    case 503: return QStringLiteral("unavailable");
    case 504: return QStringLiteral("deadline-exceeded");
    // Redirects end up here too, since postForJson does not follow them.
    default: return QStringLiteral("unknown");
    }
}

// "NOT_FOUND" -> "not-found"
QString callerStatus(const QString &wire) { return wire.toLower().replace(QLatin1Char('_'), QLatin1Char('-')); }

} // namespace

HttpsCloudFunctions::HttpsCloudFunctions(std::shared_ptr<DefaultCloudApp> app, std::shared_ptr<AccountService> account,
                                         std::chrono::milliseconds timeout)
    : _app(std::move(app)), _account(std::move(account)), _timeout(timeout) {}

// Parameters are taken by value so that they live in the coroutine frame and stay valid across
// both co_await points.
QCoro::Task<QJsonValue> HttpsCloudFunctions::call(QString name, QJsonValue data) {
    // The name becomes part of the address.
    static const QRegularExpression namePattern(QStringLiteral("^[A-Za-z][A-Za-z0-9_-]{0,62}$"));
    // Refuses names such as "1st" or "a/b" before a token is fetched; callableUrl inserts the name
    // unescaped.
    if (!namePattern.match(name).hasMatch())
        throw CloudFunctionError(name, QStringLiteral("invalid-argument"), QStringLiteral("not a function name"));
    QUrl url;
    // callableUrl throws while the app is not initialised, which the caller sees as
    // failed-precondition.
    try {
        url = _app->callableUrl(QLatin1String(kRegion), name);
    } catch (const std::exception &e) {
        throw CloudFunctionError(name, QStringLiteral("failed-precondition"), errorText(e));
    }

    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    QString idToken;
    // An unreachable service and any other token failure get different statuses, so a caller can
    // tell an outage from a sign-in problem.
    try {
        idToken = co_await _account->idToken(false);
    } catch (const CloudUnreachable &e) {
        throw CloudFunctionError(name, QStringLiteral("unavailable"), QStringLiteral("no ID token: ") + errorText(e));
    } catch (const std::exception &e) {
        throw CloudFunctionError(name, QStringLiteral("unauthenticated"), QStringLiteral("no valid ID token: ") + errorText(e));
    }
    // An empty token is no error here: the call goes out without an Authorization header.
    if (!idToken.isEmpty())
        request.setRawHeader(QByteArrayLiteral("Authorization"), QByteArrayLiteral("Bearer ") + idToken.toUtf8());

    // Built outside the co_await expression: g++ 12 mishandles QStringLiteral temporaries there.
    const QByteArray body = QJsonDocument(QJsonObject{{QStringLiteral("data"), data}}).toJson(QJsonDocument::Compact);
    const QString what = QStringLiteral("call");
    RestAnswer answer;
    try {
        answer = co_await postForJson(_app->network(), request, body, _timeout, what);
    } catch (const RestError &e) {
        const QString status = e.kind() == RestError::Kind::Timeout       ? QStringLiteral("deadline-exceeded")
                               : e.kind() == RestError::Kind::Unreachable ? QStringLiteral("unavailable")
                                                                          : QStringLiteral("internal");
        throw CloudFunctionError(name, status, e.message());
    }

    // A 503 with an HTML page becomes "unavailable", but a 200 without a JSON object has no
    // failure code to map, so it is "internal".
    if (!answer.isJsonObject) {
        if (answer.status == 200)
            throw CloudFunctionError(name, QStringLiteral("internal"), QStringLiteral("the answer is not a JSON object"));
        throw CloudFunctionError(name, statusForHttp(answer.status), QStringLiteral("HTTP %1").arg(answer.status));
    }
    const QJsonValue error = answer.body.value(QLatin1String("error"));
    if (answer.status == 200 && error.isUndefined()) {
        // Looking for the key rather than the value lets {"result": null} return null; only an
        // answer with neither key counts as lacking a result.
        const QJsonValue result = answer.body.contains(QLatin1String("result")) ? answer.body.value(QLatin1String("result"))
                                                                                : answer.body.value(QLatin1String("data"));
        if (result.isUndefined())
            throw CloudFunctionError(name, QStringLiteral("internal"), QStringLiteral("the answer carries no result"));
        co_return result;
    }
    // An error entry that is not an object reads as empty, so both fallbacks apply. A 404 with
    // only {"status": "NOT_FOUND"} in it gives "not-found" and the message "HTTP 404".
    const QJsonObject errorObject = error.toObject();
    const QString wireStatus = errorObject.value(QLatin1String("status")).toString();
    QString message = errorObject.value(QLatin1String("message")).toString();
    if (message.isEmpty())
        message = QStringLiteral("HTTP %1").arg(answer.status);
    throw CloudFunctionError(name, wireStatus.isEmpty() ? statusForHttp(answer.status) : callerStatus(wireStatus), message);
}

} // namespace kelvaro::platform
