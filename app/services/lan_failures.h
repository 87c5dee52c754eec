#pragma once

#include "kelvaro/platform/error.h"
#include "kelvaro/platform/http_engine.h"

#include <QString>
#include <qcoro/qcorotask.h>

#include <exception>

// How the LAN server's routes fail. Handlers throw; the route wrapper (answered) turns the
// failure into the phone's answer, in the words of the route, in this one place.
namespace kelvaro::app::lan {

// A failure with a status of its own, worded by the route like any other (after its prefix,
// or as its JSON "error"). Any exception of another kind is answered 500.
class RequestError : public Error {
public:
    // Whether the upload is still under way after it: a refusal the phone mends by sending
    // again leaves its transfer running in the window.
    enum class Upload { Fails, GoesOn };

    RequestError(int status, const QString &text, Upload upload = Upload::Fails)
        : Error(text), _status(status), _upload(upload) {}
    int status() const { return _status; }
    bool uploadGoesOn() const { return _upload == Upload::GoesOn; }

private:
    int _status;
    Upload _upload;
};

// The request names another account than the paired one: the same 403 on every route.
class Unauthorized : public Error {
public:
    Unauthorized() : Error(QStringLiteral("Unauthorized: paired UID mismatch")) {}
};

// No upload session by that identifier, or its row names a file that is not its own: the same
// 404 on every route.
class SessionNotFound : public Error {
public:
    SessionNotFound() : Error(QStringLiteral("Session not found")) {}
};

// How one route words its failures.
struct RouteFailures {
    enum class Form {
        Text,   // the prefix, then the error's text
        Json,   // {"error": the prefix, then the error's text}
        Hidden, // "Internal Server Error"; the prefix and the error's text go to the log
    };
    Form form;
    const char *prefix;
    // A route of one upload: its failures end the upload's transfer in the window.
    bool endsTransfer = false;
};

namespace failures {
inline constexpr RouteFailures authToken{RouteFailures::Form::Json, ""};
inline constexpr RouteFailures init{RouteFailures::Form::Text, "Init failed: "};
inline constexpr RouteFailures status{RouteFailures::Form::Hidden, "HttpServerService status error: "};
inline constexpr RouteFailures piece{RouteFailures::Form::Text, "Chunk error: ", true};
inline constexpr RouteFailures complete{RouteFailures::Form::Text, "Complete failed: ", true};
inline constexpr RouteFailures mediaDelete{RouteFailures::Form::Text, "Delete media failed: "};
} // namespace failures

// The answer to `failure` on `route`; on an upload's route (`uploadId`) it ends the upload's
// transfer first, unless the upload goes on.
platform::HttpResponse failureAnswer(const RouteFailures &route, const std::exception_ptr &failure,
                                     const QString &uploadId = {});

// The handler's answer, or that of the failure it throws.
QCoro::Task<platform::HttpResponse> answered(RouteFailures route, QCoro::Task<platform::HttpResponse> handler,
                                             QString uploadId = {});
// The same for a streaming route's opener: a failure rejects the body.
QCoro::Task<platform::HttpStreamStart> answered(RouteFailures route, QCoro::Task<platform::HttpStreamStart> opener,
                                                QString uploadId);

} // namespace kelvaro::app::lan
