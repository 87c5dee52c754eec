#include "services/lan_session_routes.h"

#include "services/lan_failures.h"
#include "services/lan_requests.h"
#include "services/lan_server_state.h"

#include "kelvaro/common/pairing.h"
#include "kelvaro/platform/log.h"

namespace kelvaro::app {

using platform::HttpRequest;
using platform::HttpResponse;
using platform::OrderedJsonObject;

QCoro::Task<HttpResponse> SessionRoutes::ping() {
    // The account its owner gave the server (restored at start, set by every pairing, cleared
    // by every unpairing), else the signed-in one.
    const QString uid = common::accountFor(_server.pairedUid());
    co_return HttpResponse::json(200, OrderedJsonObject{{QStringLiteral("status"), QStringLiteral("online")},
                                                        {QStringLiteral("uid"), uid}});
}

QCoro::Task<HttpResponse> SessionRoutes::authToken(const HttpRequest &request) {
    const lan::TokenFields fields = lan::readTokenFields(request.jsonObject());
    if (!fields.token)
        throw lan::RequestError(400, QStringLiteral("Missing token parameter"));

    // The pairing's owner signs in, stores the pairing and gives this server its account. A
    // copy: the owner may set the hook anew while it runs.
    const LanServerState::TokenPairing pairing = _server.tokenPairing();
    LanServerState::PairedAccount paired;
    if (pairing) {
        const QString email = fields.email.value_or(QString());
        paired = co_await pairing(*fields.token, email);
    } else {
        qCWarning(lcHttp).noquote() << QStringLiteral("HttpServerService: no pairing owner takes the token yet");
    }
    if (paired.uid.isEmpty())
        throw lan::RequestError(500, QStringLiteral("Failed to establish paired session: missing UID"));

    // Only the phone holds a sign-in token for the account: this is the phone's address.
    _server.phoneSeenAt(request.peerAddress);
    _server.pairedByToken(paired.uid);
    co_return HttpResponse::json(200, OrderedJsonObject{{QStringLiteral("success"), true},
                                                        {QStringLiteral("uid"), paired.uid},
                                                        {QStringLiteral("email"), paired.email}});
}

QCoro::Task<HttpResponse> SessionRoutes::disconnect() {
    qCInfo(lcHttp).noquote() << QStringLiteral("HttpServerService: Received unpair/disconnect request from mobile");
    _server.unpairRequested();
    co_return HttpResponse::json(200, OrderedJsonObject{{QStringLiteral("success"), true},
                                                        {QStringLiteral("message"), QStringLiteral("Unpairing acknowledged")}});
}

} // namespace kelvaro::app
