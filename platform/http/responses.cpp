// Answers: the ones the engine gives of its own accord, choosing the one a request gets, and
// handing it to the library. On the engine's thread.
#include "http/engine_internal.h"

#include "http/request_log.h"
#include "kelvaro/platform/log.h"
#include "kelvaro/platform/thread_role.h"

namespace kelvaro::platform {

namespace {
// Frees the copy of the body made in respond(); the library calls it once the last reference to
// the response is gone, which can be long after respond() has returned.
void freeBody(void *cls) { delete static_cast<QByteArray *>(cls); }
} // namespace

// Rethrows to get at the exception's type, so the pointer must not be null. The result is never
// empty: a failed handler always leaves an error text for the log.
QString exceptionText(std::exception_ptr failure) {
    try {
        std::rethrow_exception(std::move(failure));
    } catch (const std::exception &e) {
        const QString text = errorText(e);
        return text.isEmpty() ? QStringLiteral("unknown error") : text;
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

namespace answers {
HttpResponse serverStopping() { return HttpResponse::text(503, QStringLiteral("Server stopping")); }
HttpResponse serverBusy() { return HttpResponse::text(503, QStringLiteral("Server busy")); }
HttpResponse timedOut() { return HttpResponse::text(503, QStringLiteral("Request timed out")); }
HttpResponse clientGone() { return HttpResponse::text(503, QStringLiteral("Client gone")); }
HttpResponse conflictingLengths() {
    return HttpResponse::text(400, QStringLiteral("Bad Request: conflicting body lengths"));
}
HttpResponse routeNotFound() { return HttpResponse::text(404, QStringLiteral("Route not found")); }
HttpResponse bodyTooLarge() { return HttpResponse::text(413, QStringLiteral("Request body too large")); }
HttpResponse streamRefusal(int status, const QString &reason) { return HttpResponse::text(status, reason); }
HttpResponse internalError() { return HttpResponse::text(500, QStringLiteral("Internal Server Error")); }
} // namespace answers

// The first answer wins: a later call returns false and changes nothing, not even the note. This
// only records the answer; respond() hands it to the library.
bool MhdHttpServer::Impl::decide(const RequestPtr &state, HttpResponse response, QString error, QString note) {
    if (state->decided)
        return false;
    // The home thread reads this flag too: runHandler() skips a handler that has not started once
    // it is set.
    state->decided = true;
    state->answer = std::move(response);
    state->error = std::move(error);
    // An empty note keeps the earlier one, such as the reason refusalToWait() stored before its
    // answer was passed here.
    if (!note.isEmpty())
        state->note = std::move(note);
    state->stage = Stage::Answer;
    return true;
}

void MhdHttpServer::Impl::decideStopping(const RequestPtr &state, const QString &note) {
    decide(state, answers::serverStopping(), {}, note);
}

MHD_Result MhdHttpServer::Impl::respond(const RequestPtr &state) {
    state->stage = Stage::Done;
    const HttpResponse &answer = *state->answer;
    auto *body = new QByteArray(state->request.method == "HEAD" ? QByteArray() : answer.body);
    MHD_Response *response = MHD_create_response_from_buffer_with_free_callback_cls(
        size_t(body->size()), const_cast<char *>(body->constData()), &freeBody, body);
    if (!response) {
        // Without a response the library has not taken over the body, so it is freed here.
        delete body;
        state->note = QStringLiteral("answer could not be built");
        log(state, 0);
        return MHD_NO;
    }
    for (const auto &[name, value] : answer.headers) {
        // The library writes Content-Length from the body itself.
        if (name.compare("Content-Length", Qt::CaseInsensitive) == 0)
            continue;
        if (MHD_add_response_header(response, name.constData(), value.constData()) != MHD_YES)
            qCWarning(lcHttp).noquote() << "HTTP server dropped an invalid answer header:" << name;
    }
    const MHD_Result queued = MHD_queue_response(state->connection, unsigned(answer.status), response);
    // Gives up only this function's reference; a queued response lives on until it is sent. If
    // queueing failed, this frees the body as well.
    MHD_destroy_response(response);
    if (queued != MHD_YES)
        state->note = QStringLiteral("answer could not be queued");
    log(state, queued == MHD_YES ? answer.status : 0);
    return queued;
}

void MhdHttpServer::Impl::log(const RequestPtr &state, int status) {
    // A request gets one log line, whichever path ends it first.
    if (state->logged)
        return;
    state->logged = true;
    // Nanoseconds to microseconds: 3,200,000 ns become 3200. The time runs until the answer is
    // queued, not until it is sent.
    logRequest({state->arrival, state->clock.nsecsElapsed() / 1000, state->request.method, status, state->target,
                state->error, state->note});
}

} // namespace kelvaro::platform
