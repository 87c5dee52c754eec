// Connections and bodies on the engine's thread: each connection's phase and limits, the
// access handler's steps through a request, body bytes to their sink (held back while the
// sink is full), and the request's end.
#include "http/engine_internal.h"

#include "kelvaro/platform/log.h"
#include "kelvaro/platform/thread_role.h"

#include <QHostAddress>

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <limits>

namespace kelvaro::platform {

namespace {

// An oversized body without a length cannot be answered before it ends (the library only
// answers before or after a body), so it is read and dropped up to this much, then cut off.
constexpr qint64 kDiscardLimit = 1024 * 1024;

ConnectionWatch *watchOf(MHD_Connection *connection) {
    const MHD_ConnectionInfo *info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info ? static_cast<ConnectionWatch *>(info->socket_context) : nullptr;
}

bool peerGone(int fd) {
    if (fd < 0)
        return false;
#ifdef POLLRDHUP
    pollfd poll{fd, POLLRDHUP, 0};
    return ::poll(&poll, 1, 0) > 0 && (poll.revents & (POLLRDHUP | POLLHUP | POLLERR));
#else
    // Pipelined bytes hide an end of stream behind them; the request's time limit covers that.
    char byte;
    const ssize_t peeked = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return peeked == 0 || (peeked < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
#endif
}

} // namespace

void MhdHttpServer::Impl::connectionStarted(MHD_Connection *connection, void **context) {
    KELVARO_ASSERT_ON(Engine);
    auto *watch = new ConnectionWatch;
    if (const MHD_ConnectionInfo *info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD))
        watch->fd = info->connect_fd;
    if (const MHD_ConnectionInfo *info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
        info && info->client_addr)
        watch->address = QHostAddress(info->client_addr).toString();
    ++connectionsByAddress[watch->address];
    watch->enter(ConnectionWatch::Phase::Idle);
    *context = watch;
    connections.insert(watch);
    if (!watchTimer.isActive())
        watchTimer.start();
}

void MhdHttpServer::Impl::connectionClosed(MHD_Connection *connection, void **context) {
    KELVARO_ASSERT_ON(Engine);
    connectionClosing(connection);
    auto *watch = static_cast<ConnectionWatch *>(*context);
    *context = nullptr;
    if (!watch)
        return;
    if (const RequestPtr state = watch->request.lock())
        state->watch = nullptr;
    if (const auto count = connectionsByAddress.find(watch->address); count != connectionsByAddress.end() && --count->second <= 0)
        connectionsByAddress.erase(count);
    connections.erase(watch);
    delete watch;
    if (connections.empty())
        watchTimer.stop();
}

QString MhdHttpServer::Impl::preferredAddress() const {
    const std::lock_guard lock(preferredMutex);
    return preferred;
}

int MhdHttpServer::Impl::countOf(const std::map<QString, int> &counts, const QString &address) {
    const auto it = counts.find(address);
    return it == counts.end() ? 0 : it->second;
}

// Before the library takes a connection: each address has its share of the connection
// limit, and the preferred address's share stays free for it whatever the others hold.
bool MhdHttpServer::Impl::mayAccept(const sockaddr *address) {
    KELVARO_ASSERT_ON(Engine);
    const QString client = QHostAddress(address).toString();
    const QString favoured = preferredAddress();
    const bool isPreferred = !favoured.isEmpty() && client == favoured && options.preferredConnections > 0;
    const int mine = countOf(connectionsByAddress, client);
    if (isPreferred)
        return mine < int(std::max(options.preferredConnections, options.connectionsPerAddress));
    if (mine >= int(options.connectionsPerAddress))
        return false;
    if (favoured.isEmpty() || options.preferredConnections == 0)
        return true;
    const int others = int(connections.size()) - countOf(connectionsByAddress, favoured);
    return others < int(options.connectionLimit) - int(options.preferredConnections);
}

void MhdHttpServer::Impl::requestLineArrived(const RequestPtr &state) {
    state->watch = watchOf(state->connection);
    if (!state->watch)
        return;
    state->watch->request = state;
    state->watch->enter(ConnectionWatch::Phase::Headers);
}

void MhdHttpServer::Impl::bodyStarts(const RequestPtr &state) {
    ConnectionWatch *watch = state->watch;
    if (!watch)
        return;
    watch->enter(ConnectionWatch::Phase::Body);
    startBodyWindow(*watch, state);
}

void MhdHttpServer::Impl::startBodyWindow(ConnectionWatch &watch, const RequestPtr &state) {
    watch.windowStart.start();
    watch.windowBytes = 0;
    qint64 needs = options.minBodyBytesPerSecond * options.bodyRateWindowMs / 1000;
    if (state->request.contentLength)
        needs = std::min(needs, *state->request.contentLength - state->received);
    watch.windowNeeds = needs;
}

// The library's own time-out counts from the last byte received, so a client that sends
// one byte now and then would keep its connection (and the slot) for ever: each phase has
// a limit of its own. A client that left while its request waits for a handler is not
// seen by the library at all until the request is resumed, so the socket is asked here.
void MhdHttpServer::Impl::watchConnections() {
    KELVARO_ASSERT_ON(Engine);
    for (ConnectionWatch *watch : std::unordered_set<ConnectionWatch *>(connections)) {
        if (watch->cut)
            continue;
        switch (watch->phase) {
        case ConnectionWatch::Phase::Idle:
            if (watch->since.elapsed() > qint64(options.connectionTimeoutSeconds) * 1000)
                cut(*watch, QStringLiteral("no complete request line within %1 s").arg(options.connectionTimeoutSeconds));
            break;
        case ConnectionWatch::Phase::Headers:
            if (watch->since.elapsed() > options.headerTimeLimitMs)
                cut(*watch, QStringLiteral("headers not complete within %1 ms").arg(options.headerTimeLimitMs));
            break;
        case ConnectionWatch::Phase::Body:
            if (watch->windowStart.elapsed() < options.bodyRateWindowMs)
                break;
            if (watch->windowBytes < watch->windowNeeds) {
                cut(*watch, QStringLiteral("body slower than %1 bytes/s").arg(options.minBodyBytesPerSecond));
            } else if (const RequestPtr state = watch->request.lock()) {
                startBodyWindow(*watch, state);
            }
            break;
        case ConnectionWatch::Phase::Busy:
            break;
        }
    }
    QList<RequestPtr> gone;
    for (RequestState *state : suspended) {
        if (state->watch && peerGone(state->watch->fd))
            gone << state->self.lock();
    }
    for (const RequestPtr &state : gone)
        answerWaiting(state, answers::clientGone(), QStringLiteral("client gone while its request waited; slot freed"));
    if (!gone.isEmpty())
        armDeadlines();
}

// Ends a connection from outside the library's callbacks: the socket is shut down, not
// closed, so the library finds it dead on its next run and closes it the usual way.
void MhdHttpServer::Impl::cut(ConnectionWatch &watch, const QString &reason) {
    watch.cut = true;
    if (const RequestPtr state = watch.request.lock(); state && !state->logged)
        state->note = reason;
    else
        qCInfo(lcHttp).noquote() << QStringLiteral("HTTP server closed a connection: ") + reason;
    ::shutdown(watch.fd, SHUT_RDWR);
    schedulePump();
}

// The request's life, one access-handler call at a time.
MHD_Result MhdHttpServer::Impl::handle(const RequestPtr &state, const char *method, const char *data, size_t *size) {
    KELVARO_ASSERT_ON(Engine);
    switch (state->stage) {
    case Stage::Headers:
        begin(state, method);
        if (state->stage == Stage::Opening)
            return MHD_YES;
        return afterFirstCall(state);
    case Stage::Body:
        if (state->repeatFirstCall) {
            state->repeatFirstCall = false;
            return MHD_YES;
        }
        if (*size > 0)
            return receive(state, data, size);
        return bodyComplete(state);
    case Stage::Answer:
        if (state->repeatFirstCall) {
            state->repeatFirstCall = false;
            return afterFirstCall(state);
        }
        if (*size > 0) {
            *size = 0;
            return MHD_YES;
        }
        return respond(state);
    case Stage::Opening:
    case Stage::Handling:
        // Not called while suspended; nothing to do if it were.
        return MHD_YES;
    case Stage::Done:
        break;
    }
    return MHD_NO;
}

// An answer queued in the first call closes the connection: right for a body that is not
// to be read, wasteful for a request without one, which is answered on the next call.
MHD_Result MhdHttpServer::Impl::afterFirstCall(const RequestPtr &state) {
    if (state->stage == Stage::Answer && state->hasBody)
        return respond(state);
    return MHD_YES;
}

MHD_Result MhdHttpServer::Impl::receive(const RequestPtr &state, const char *data, size_t *size) {
    const qint64 length = qint64(*size);
    *size = 0;
    if (state->watch)
        state->watch->windowBytes += length;
    // Never more than announced (nor, for a stream, than its limit): past that point the
    // framing is broken and the connection cannot be trusted with another request.
    qint64 bound = state->request.contentLength.value_or(std::numeric_limits<qint64>::max());
    if (state->route->stream)
        bound = std::min(bound, state->route->stream->maxLength);
    if (length > bound - state->received) {
        state->note = QStringLiteral("body longer than its announced length; connection closed");
        if (state->route->stream && !state->sinkError)
            state->sinkError = QStringLiteral("the body is longer than announced");
        return MHD_NO;
    }
    if (state->route->stream) {
        bool takesMore = true;
        if (state->sink && !state->sinkError) {
            try {
                takesMore = state->sink->write(state->received, QByteArrayView(data, length), state->resumeBody);
            } catch (...) {
                state->sinkError = exceptionText(std::current_exception());
            }
        }
        state->received += length;
        // The last bytes are in: the finish waits for the sink, not the socket.
        if (!takesMore && state->received < bound)
            holdBody(state);
        return MHD_YES;
    }
    if (!state->overflow && state->received + length <= state->route->bodyLimit) {
        state->request.body.append(data, length);
    } else {
        if (!state->overflow) {
            state->overflow = true;
            state->request.body = QByteArray();
        }
        if (state->received + length - state->route->bodyLimit > kDiscardLimit) {
            state->note = QStringLiteral("body far larger than the limit of %1 bytes; connection closed").arg(state->route->bodyLimit);
            return MHD_NO;
        }
    }
    state->received += length;
    return MHD_YES;
}

// The sink holds as much as it takes: this connection is not read until it has room again,
// and meanwhile has no rate to keep. A stopping server holds nothing back, since it must not
// stop the library with a connection suspended.
void MhdHttpServer::Impl::holdBody(const RequestPtr &state) {
    if (state->bodyHeld || stopping)
        return;
    MHD_suspend_connection(state->connection);
    state->bodyHeld = true;
    held.insert(state.get());
    if (state->watch)
        state->watch->enter(ConnectionWatch::Phase::Busy);
}

void MhdHttpServer::Impl::releaseBody(const RequestPtr &state) {
    if (!state->bodyHeld)
        return;
    state->bodyHeld = false;
    held.erase(state.get());
    MHD_resume_connection(state->connection);
    bodyStarts(state);
    schedulePump();
}

// The sink's worker has room again; it calls from its own thread, through the inbox.
void MhdHttpServer::Impl::bodyMayGoOn(const std::weak_ptr<RequestState> &request) {
    KELVARO_ASSERT_ON(Engine);
    const RequestPtr state = request.lock();
    if (state && state->server && !state->dead)
        state->server->releaseBody(state);
}

MHD_Result MhdHttpServer::Impl::bodyComplete(const RequestPtr &state) {
    if (state->request.contentLength && state->received < *state->request.contentLength)
        return MHD_YES;
    if (state->watch)
        state->watch->enter(ConnectionWatch::Phase::Busy);
    if (state->route->stream) {
        // Counted against the limit when it was opened; a body already taken is always finished.
        state->stage = Stage::Handling;
        runFinish(state, state->sinkError);
    } else if (state->overflow) {
        decide(state, answers::bodyTooLarge());
    } else if (std::optional<HttpResponse> refusal = refusalToWait(state)) {
        decide(state, std::move(*refusal));
    } else {
        state->stage = Stage::Handling;
        runHandler(state);
    }
    if (state->stage == Stage::Handling)
        waitOrAnswer(state);
    if (state->suspended)
        return MHD_YES;
    return respond(state);
}

void MhdHttpServer::Impl::completed(const RequestPtr &state, MHD_RequestTerminationCode code) {
    KELVARO_ASSERT_ON(Engine);
    state->dead = true;
    if (state->suspended) {
        forgetSuspended(state.get());
        armDeadlines();
    }
    if (state->bodyHeld) {
        state->bodyHeld = false;
        held.erase(state.get());
    }
    state->connection = nullptr;
    if (ConnectionWatch *watch = state->watch) {
        watch->request.reset();
        watch->enter(ConnectionWatch::Phase::Idle);
        state->watch = nullptr;
    }
    if (state->stage == Stage::Body && state->sink) {
        state->stage = Stage::Handling;
        state->server = nullptr;
        runFinish(state, QStringLiteral("the connection closed before the whole body arrived"));
    } else if (state->stage == Stage::Answer && !state->logged) {
        // Answered, but the client left before the answer could be sent.
        const QString gone = QStringLiteral("client gone before the answer");
        state->note = state->note.isEmpty() ? gone : state->note + QStringLiteral("; ") + gone;
        log(state, state->answer->status);
    } else if (state->stage != Stage::Handling && state->stage != Stage::Opening && !state->logged) {
        if (state->note.isEmpty())
            state->note = code == MHD_REQUEST_TERMINATED_DAEMON_SHUTDOWN
                              ? QStringLiteral("server stopped before the request was complete")
                              : QStringLiteral("connection closed before the request was complete");
        log(state, 0);
    }
    state->server = nullptr;
}

} // namespace kelvaro::platform
