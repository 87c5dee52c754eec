// The home thread's side of a request: its handler, opener, refusal wording and sink finish
// run there, while its connection waits (suspended) on the engine's thread until the answer
// comes back. Each function says its thread.
#include "http/engine_internal.h"

#include "kelvaro/platform/thread_role.h"

#include <algorithm>
#include <climits>

namespace kelvaro::platform {

namespace {

// Handler work goes to the home thread.
void onHome(const RequestPtr &state, std::function<void()> work) {
    const std::shared_ptr<HomeSide> &side = state->homeSide;
    side->handOff.give();
    QMetaObject::invokeMethod(
        side->home,
        [side, work = std::move(work)] {
            side->handOff.take();
            work();
        },
        Qt::QueuedConnection);
}

// Runs the synchronous part of one of the server's handlers: the server must not be
// destroyed inside it.
template<typename Work>
auto asHandler(const RequestPtr &state, Work &&work) {
    KELVARO_ASSERT_ON(Home);
    HomeSide &side = *state->homeSide;
    ++side.handlerDepth;
    struct Leave {
        HomeSide &side;
        ~Leave() { --side.handlerDepth; }
    } leave{side};
    return work();
}

// The server is gone (or the request was answered before its handler ran): only the log
// line is left to write.
void handlerGone(const RequestPtr &state, int status, QString error) {
    KELVARO_ASSERT_ON(Home);
    if (state->decided.exchange(true))
        return;
    state->error = std::move(error);
    state->note = QStringLiteral("client gone before the answer");
    MhdHttpServer::Impl::log(state, status);
}

// From the home thread: `then` runs on the engine's thread while the server lives; once it
// is gone, `gone` runs here instead.
void backToEngine(const RequestPtr &state, std::function<void()> then, const std::function<void()> &gone) {
    KELVARO_ASSERT_ON(Home);
    if (!state->inbox->post(std::move(then)))
        gone();
}

// Handlers hold the request's state, never the server: by the time they finish, the client
// may have gone and the server may have stopped. Runs a handler (or a body sink's finish) and
// answers with its response, or with 500 when an error escapes it.
QCoro::Task<> answerWhenDone(RequestPtr state, std::function<QCoro::Task<HttpResponse>()> work, bool finishing) {
    KELVARO_ASSERT_ON(Home);
    std::optional<HttpResponse> response;
    std::exception_ptr failure;
    try {
        QCoro::Task<HttpResponse> running = asHandler(state, work);
        response = co_await std::move(running);
    } catch (...) {
        failure = std::current_exception();
    }
    if (finishing)
        state->sink.reset();  // the app's object: it goes on the thread that made it
    HttpResponse answer = failure ? answers::internalError() : std::move(*response);
    const QString error = failure ? exceptionText(failure) : QString();
    backToEngine(
        state, [state, answer, error] { MhdHttpServer::Impl::handlerDone(state, answer, error); },
        [state, status = answer.status, error] { handlerGone(state, status, error); });
}

// Also where a sink is left over when its server has gone.
void finishOnHome(const RequestPtr &state, std::optional<QString> error) {
    KELVARO_ASSERT_ON(Home);
    answerWhenDone(state, [state, error] { return state->sink->finish(error); }, true);
}

QCoro::Task<> openOnHome(RequestPtr state, Opener open) {
    KELVARO_ASSERT_ON(Home);
    auto start = std::make_shared<HttpStreamStart>();
    std::exception_ptr failure;
    try {
        QCoro::Task<HttpStreamStart> opening = asHandler(state, [&] { return open(state->request); });
        *start = co_await std::move(opening);
    } catch (...) {
        failure = std::current_exception();
    }
    backToEngine(
        state, [state, start, failure] { MhdHttpServer::Impl::opened(state, std::move(*start), failure); },
        [state, start] {
            if (start->sink) {
                state->sink = std::move(start->sink);
                finishOnHome(state, QStringLiteral("the request ended before its body was read"));
            } else {
                handlerGone(state, start->rejection ? start->rejection->status : 0, {});
            }
        });
}

} // namespace

void MhdHttpServer::Impl::runHandler(const RequestPtr &state) {
    KELVARO_ASSERT_ON(Engine);
    onHome(state, [state] {
        // Answered meanwhile (a stop, a time limit): what it would do is not wanted any more.
        if (state->decided)
            return handlerGone(state, 0, {});
        answerWhenDone(state, [state] { return state->route->handler(state->request); }, false);
    });
}

void MhdHttpServer::Impl::runFinish(const RequestPtr &state, std::optional<QString> error) {
    KELVARO_ASSERT_ON(Engine);
    onHome(state, [state, error] { finishOnHome(state, error); });
}

void MhdHttpServer::Impl::runOpen(const RequestPtr &state, Opener open) {
    KELVARO_ASSERT_ON(Engine);
    onHome(state, [state, open = std::move(open)] { openOnHome(state, open); });
}

void MhdHttpServer::Impl::opened(const RequestPtr &state, HttpStreamStart start, std::exception_ptr failure) {
    KELVARO_ASSERT_ON(Engine);
    Impl *server = state->server;
    if (start.sink)
        state->sink = std::move(start.sink);
    if (state->decided || state->dead || !server) {
        // Answered meanwhile (time limit, stop, client gone) or gone: the sink still learns
        // that no body comes. Its answer is dropped; the connection goes on with the one given.
        if (state->sink) {
            runFinish(state, QStringLiteral("the request ended before its body was read"));
        } else if (!state->decided) {
            state->decided = true;
            state->note = QStringLiteral("client gone before the answer");
            log(state, start.rejection ? start.rejection->status : 0);
        }
        return;
    }
    if (failure) {
        server->decide(state, answers::internalError(), exceptionText(failure));
    } else if (state->sink) {
        state->stage = Stage::Body;
        state->resumeBody = [inbox = state->inbox, request = state->self] {
            inbox->post([request] { bodyMayGoOn(request); });
        };
        if (state->suspended)
            server->bodyStarts(state);
    } else if (start.rejection) {
        server->decide(state, std::move(*start.rejection));
    } else {
        server->decide(state, answers::internalError(), QStringLiteral("the route neither took nor refused the body"));
    }
    if (state->suspended)
        server->resume(state);
    // Otherwise the opener finished at once and the access handler goes on by itself.
}

void MhdHttpServer::Impl::handlerDone(const RequestPtr &state, HttpResponse response, QString error) {
    KELVARO_ASSERT_ON(Engine);
    if (state->decided)
        return;  // answered already (time limit or stop) and logged then
    Impl *server = state->server;
    if (state->dead || !server) {
        state->decided = true;
        state->error = std::move(error);
        state->note = QStringLiteral("client gone before the answer");
        log(state, response.status);
        return;
    }
    server->decide(state, std::move(response), std::move(error));
    if (state->suspended)
        server->resume(state);
    // Otherwise it finished at once, inside the access handler, which queues the answer.
}

// Waiting requests, on the engine's thread.

std::optional<HttpResponse> MhdHttpServer::Impl::refusalToWait(const RequestPtr &state) {
    if (stopping) {
        state->note = QStringLiteral("server stopping");
        return answers::serverStopping();
    }
    const QString address = state->request.peerAddress;
    const QString favoured = preferredAddress();
    const bool isPreferred = !favoured.isEmpty() && address == favoured;
    const int mine = countOf(suspendedByAddress, address);
    const bool addressFull = mine >= (isPreferred ? std::max(options.suspendedPerAddress, options.preferredSuspended)
                                                   : options.suspendedPerAddress);
    // The preferred address's share stays free for it.
    const int others = int(suspended.size()) - (favoured.isEmpty() ? 0 : countOf(suspendedByAddress, favoured));
    const bool full = isPreferred || favoured.isEmpty() ? int(suspended.size()) >= options.suspendedLimit
                                                        : others >= options.suspendedLimit - options.preferredSuspended;
    if (full || addressFull) {
        state->note = addressFull ? QStringLiteral("too many waiting requests from this address")
                                  : QStringLiteral("too many waiting requests");
        return answers::serverBusy();
    }
    return std::nullopt;
}

// A handler that did not answer at once: its connection waits for it, unless the server
// is stopping (the library must not be stopped with a connection suspended, and a stop
// runs the library once more, when more pipelined requests may arrive).
void MhdHttpServer::Impl::waitOrAnswer(const RequestPtr &state) {
    if (stopping) {
        decideStopping(state, QStringLiteral("server stopping"));
        return;
    }
    MHD_suspend_connection(state->connection);
    state->suspended = true;
    state->deadline = QDeadlineTimer(options.suspendedTimeLimitMs);
    suspended.insert(state.get());
    suspendedTotal = int(suspended.size());
    ++suspendedByAddress[state->request.peerAddress];
    armDeadlines();
}

void MhdHttpServer::Impl::resume(const RequestPtr &state) {
    forgetSuspended(state.get());
    MHD_resume_connection(state->connection);
    schedulePump();
}

void MhdHttpServer::Impl::forgetSuspended(RequestState *state) {
    if (!state->suspended)
        return;
    state->suspended = false;
    suspended.erase(state);
    suspendedTotal = int(suspended.size());
    const auto byAddress = suspendedByAddress.find(state->request.peerAddress);
    if (byAddress != suspendedByAddress.end() && --byAddress->second <= 0)
        suspendedByAddress.erase(byAddress);
}

// Answers a waiting request now, whatever its handler still does.
void MhdHttpServer::Impl::answerWaiting(const RequestPtr &state, HttpResponse response, const QString &note) {
    decide(state, std::move(response), {}, note);
    resume(state);
}

void MhdHttpServer::Impl::armDeadlines() {
    qint64 next = -1;
    for (RequestState *state : suspended) {
        const qint64 left = state->deadline.remainingTime();
        next = next < 0 ? left : std::min(next, left);
    }
    if (next < 0)
        deadlineTimer.stop();
    else
        deadlineTimer.start(int(std::min<qint64>(next, INT_MAX)));
}

// A client that went away is not reported while its request is suspended, so each
// suspended request is answered when its time is up, whatever its handler still does.
void MhdHttpServer::Impl::expireDue() {
    KELVARO_ASSERT_ON(Engine);
    QList<RequestPtr> due;
    for (RequestState *state : suspended) {
        if (state->deadline.hasExpired())
            due << state->self.lock();
    }
    for (const RequestPtr &state : due)
        answerWaiting(state, answers::timedOut(), QStringLiteral("no answer within %1 ms").arg(options.suspendedTimeLimitMs));
    armDeadlines();
}

// The route decides on the home thread whether it takes the body; the connection waits.
void MhdHttpServer::Impl::startOpening(const RequestPtr &state, Opener open) {
    state->stage = Stage::Opening;
    runOpen(state, std::move(open));
    waitOrAnswer(state);
    state->repeatFirstCall = state->suspended;
}

// The route words the refusal (on the home thread, where its state is); a server too busy
// to wait for that answers with the reason alone.
void MhdHttpServer::Impl::refuse(const RequestPtr &state, int status, const QString &reason) {
    if (refusalToWait(state)) {
        decide(state, answers::streamRefusal(status, reason), {}, reason);
        return;
    }
    state->note = reason;
    startOpening(state, [word = state->route->stream->refuse, status, reason](const HttpRequest &request) -> QCoro::Task<HttpStreamStart> {
        co_return HttpStreamStart::reject(word ? word(request, status, reason) : answers::streamRefusal(status, reason));
    });
}

} // namespace kelvaro::platform
