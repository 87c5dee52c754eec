// The request head, on the engine's thread once the library has it: its fields, how its body
// is framed, and what the server makes of it before a byte of the body is read.
#include "http/engine_internal.h"

#include "kelvaro/platform/thread_role.h"

#include <QHostAddress>

namespace kelvaro::platform {

namespace {

MHD_Result collectHeader(void *cls, MHD_ValueKind, const char *key, const char *value) {
    auto *headers = static_cast<QList<std::pair<QByteArray, QByteArray>> *>(cls);
    headers->append({QByteArray(key), value ? QByteArray(value) : QByteArray()});
    return MHD_YES;
}

// Fills the request from what the library read; only now may a handler see it.
void readHead(RequestState &state, const char *method) {
    HttpRequest &request = state.request;
    request.method = QByteArray(method);
    MHD_get_connection_values(state.connection, MHD_HEADER_KIND, &collectHeader, &request.headers);
    request.contentLength = framingOf(request.headers).contentLength;
    if (const MHD_ConnectionInfo *info = MHD_get_connection_info(state.connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
        info && info->client_addr)
        request.peerAddress = QHostAddress(info->client_addr).toString();
}

} // namespace

BodyFraming framingOf(const QList<std::pair<QByteArray, QByteArray>> &headers) {
    BodyFraming framing;
    for (const auto &[name, value] : headers) {
        if (name.compare("Transfer-Encoding", Qt::CaseInsensitive) == 0) {
            framing.transferEncoded = true;
            continue;
        }
        if (name.compare("Content-Length", Qt::CaseInsensitive) != 0)
            continue;
        ++framing.lengths;
        bool ok = false;
        const qint64 length = value.trimmed().toLongLong(&ok);
        if (ok && length >= 0 && !framing.contentLength)
            framing.contentLength = length;
    }
    return framing;
}

void MhdHttpServer::Impl::begin(const RequestPtr &state, const char *method) {
    KELVARO_ASSERT_ON(Engine);
    if (state->watch)
        state->watch->enter(ConnectionWatch::Phase::Busy);  // the headers are in
    readHead(*state, method);
    const HttpRequest &request = state->request;
    const BodyFraming framing = framingOf(request.headers);
    state->hasBody = framing.hasBody();  // an answer given before the body closes the connection

    // The library goes by Transfer-Encoding when both are given; a proxy or the client
    // may go by the length. Either way the body's end is in doubt, and so is the next request.
    if (framing.conflicting()) {
        decide(state, answers::conflictingLengths(), {}, QStringLiteral("conflicting Content-Length and Transfer-Encoding"));
        return;
    }

    // The route table is fixed when the server is made, so it is read here without a hand-over.
    const auto match = router.match(request.method, request.path);
    if (!match) {
        decide(state, answers::routeNotFound());
        return;
    }
    state->route = match->route;
    state->request.parameterNames = state->route->parameterNames;
    state->request.pathParameters = match->parameters;

    if (state->route->stream) {
        const HttpStreamingRoute &stream = *state->route->stream;
        // 0.9.75 cannot answer in the middle of a chunked body, and a chunked body has no
        // length to check against the limit before it arrives.
        if (!request.contentLength || framing.transferEncoded) {
            refuse(state, 411, QStringLiteral("a Content-Length header without Transfer-Encoding is required"));
            return;
        }
        if (*request.contentLength > stream.maxLength) {
            refuse(state, 413, QStringLiteral("body of %1 bytes is larger than the limit of %2 bytes")
                                   .arg(*request.contentLength)
                                   .arg(stream.maxLength));
            return;
        }
        if (std::optional<HttpResponse> refusal = refusalToWait(state)) {
            decide(state, std::move(*refusal));
            return;
        }
        startOpening(state, stream.open);
        return;
    }
    if (request.contentLength.value_or(0) > state->route->bodyLimit) {
        decide(state, answers::bodyTooLarge());
        return;
    }
    state->stage = Stage::Body;
    bodyStarts(state);
}

} // namespace kelvaro::platform
