/*
 * Turns an exception from a route's coroutine into an HTTP answer. The wrapper awaits the handler
 * inside a try block and hands the caught exception over as a pointer, which is rethrown to sort
 * it by type. The type decides the status, the wording and whether the upload's transfer is marked
 * failed.
 */
#include "services/lan_failures.h"

#include "services/transfer_manager.h"

#include "kelvaro/platform/log.h"

namespace kelvaro::app::lan {

using platform::HttpResponse;
using platform::HttpStreamStart;
using platform::OrderedJsonObject;

namespace {

HttpResponse worded(const RouteFailures &route, int status, const QString &text) {
    const QString said = QLatin1String(route.prefix) + text;
    switch (route.form) {
    case RouteFailures::Form::Json:
        return HttpResponse::json(status, OrderedJsonObject{{QStringLiteral("error"), said}});
    case RouteFailures::Form::Hidden:
        qCWarning(lcHttp).noquote() << said;
        return HttpResponse::text(status, QStringLiteral("Internal Server Error"));
    case RouteFailures::Form::Text:
        // Leads to the return below, which also covers a value outside the enum.
        break;
    }
    return HttpResponse::text(status, said);
}

void endTransfer(const RouteFailures &route, const QString &uploadId, const QString &why) {
    if (route.endsTransfer)
        TransferManager::instance().failTransfer(uploadId, why);
}

} // namespace

HttpResponse failureAnswer(const RouteFailures &route, const std::exception_ptr &failure, const QString &uploadId) {
    try {
        std::rethrow_exception(failure);
    } catch (const Unauthorized &e) {
        // This answer and the 404 skip both the route's prefix and endTransfer.
        return HttpResponse::json(403, OrderedJsonObject{{QStringLiteral("error"), e.message()}});
    } catch (const SessionNotFound &e) {
        return HttpResponse::text(404, e.message());
    } catch (const RequestError &e) {
        if (!e.uploadGoesOn())
            endTransfer(route, uploadId, e.message());
        return worded(route, e.status(), e.message());
    } catch (const std::exception &e) {
        // The transfer gets the bare text, the phone the prefixed one: "disk full" on the piece
        // route is answered 500 with "Chunk error: disk full".
        endTransfer(route, uploadId, errorText(e));
        return worded(route, 500, errorText(e));
    }
}

// Parameters are values, so the coroutine frame keeps them alive while the handler is suspended.
QCoro::Task<HttpResponse> answered(RouteFailures route, QCoro::Task<HttpResponse> handler, QString uploadId) {
    try {
        co_return co_await handler;
    } catch (const std::exception &) {
        co_return failureAnswer(route, std::current_exception(), uploadId);
    }
}

QCoro::Task<HttpStreamStart> answered(RouteFailures route, QCoro::Task<HttpStreamStart> opener, QString uploadId) {
    try {
        co_return co_await opener;
    } catch (const std::exception &) {
        // An exception not derived from std::exception passes through to the awaiting caller.
        co_return HttpStreamStart::reject(failureAnswer(route, std::current_exception(), uploadId));
    }
}

} // namespace kelvaro::app::lan
