// Driving the library from the engine's event loop: its listening socket, its runs, the
// sockets and timers that start them, its callbacks, and starting and stopping it.
#include "http/engine_internal.h"

#include "kelvaro/platform/log.h"
#include "kelvaro/platform/thread_role.h"

#include <QHostAddress>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace kelvaro::platform {

namespace {

// Stopping runs the library until every answered request is out, within these bounds: a
// client that reads nothing is not waited for.
constexpr int kStopRounds = 16;
// This limit counts only once nothing is suspended or held; kStopRounds ends the loop whatever the
// clock says.
constexpr int kStopTimeLimitMs = 500;

// Runs as soon as the request line is in, before the headers. The returned pointer becomes the
// request's context: onAccess finds it there on each call, and onCompleted deletes it, so the
// library owns one reference to the state in between.
void *onUri(void *cls, const char *uri, MHD_Connection *connection) {
    KELVARO_ASSERT_ON(Engine);
    auto *server = static_cast<MhdHttpServer::Impl *>(cls);
    auto state = std::make_shared<RequestState>();
    // Weak, so the state does not keep itself alive; it turns the raw pointers in `suspended` and
    // `held` back into owning ones.
    state->self = state;
    state->server = server;
    state->inbox = server->inbox;
    state->homeSide = server->homeSide;
    state->connection = connection;
    state->clock.start();
    state->target = QString::fromUtf8(uri);
    state->request.setTarget(state->target);
    server->requestLineArrived(state);
    return new RequestPtr(std::move(state));
}

// Called several times for one request: first with the headers, then for pieces of the body, then
// with a size of zero at its end. Which of these a call is follows from the state's stage, in
// handle().
MHD_Result onAccess(void *, MHD_Connection *, const char *, const char *method, const char *, const char *data,
                    size_t *size, void **context) {
    KELVARO_ASSERT_ON(Engine);
    auto *holder = static_cast<RequestPtr *>(*context);
    if (!holder)
        return MHD_NO;
    // A copy, so the state outlives this call whatever happens to the holder meanwhile.
    const RequestPtr state = *holder;
    if (!state->server)
        return MHD_NO;
    // The caller is a C library, and an exception must not unwind through its frames.
    try {
        return state->server->handle(state, method, data, size);
    } catch (const std::exception &e) {
        // The library closes the connection on MHD_NO; the request's own line follows at its end.
        qCWarning(lcHttp).noquote() << "HTTP server request error: " + errorText(e);
        return MHD_NO;
    }
}

// Gives up the library's reference. The state itself may live longer, since work still running for
// the request can hold its own; completed() clears its server and connection pointers for that
// case.
void onCompleted(void *cls, MHD_Connection *, void **context, MHD_RequestTerminationCode code) {
    KELVARO_ASSERT_ON(Engine);
    auto *holder = static_cast<RequestPtr *>(*context);
    if (!holder)
        return;
    *context = nullptr;
    const RequestPtr state = std::move(*holder);
    delete holder;
    static_cast<MhdHttpServer::Impl *>(cls)->completed(state, code);
}

// The context here belongs to the connection, not to a request: it carries the ConnectionWatch,
// which stays the same across all requests of a kept-alive connection.
void onConnection(void *cls, MHD_Connection *connection, void **context, MHD_ConnectionNotificationCode code) {
    auto *server = static_cast<MhdHttpServer::Impl *>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED)
        server->connectionStarted(connection, context);
    else if (code == MHD_CONNECTION_NOTIFY_CLOSED)
        server->connectionClosed(connection, context);
}

// A refused client never reaches connectionStarted, so it is not counted in connectionsByAddress.
MHD_Result onAccept(void *cls, const sockaddr *address, socklen_t) {
    return static_cast<MhdHttpServer::Impl *>(cls)->mayAccept(address) ? MHD_YES : MHD_NO;
}

// Messages longer than 511 bytes are cut off; vsnprintf still ends them with a zero. Trimming
// removes the line break the library puts at the end.
void onLibraryMessage(void *, const char *format, va_list args) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    qCInfo(lcHttp).noquote() << "HTTP engine:" << QString::fromLocal8Bit(text).trimmed();
}

// Returns a listening, non-blocking socket that the caller owns, or throws with the name of the
// step that failed. Port 0 lets the system pick a free one, which boundPortOf then reads back.
int openListeningSocket(const QString &address, quint16 port) {
    QHostAddress host;
    if (!host.setAddress(address))
        throw Error(QStringLiteral("HTTP server cannot listen on %1: not an IP address").arg(address));
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (host.protocol() == QAbstractSocket::IPv4Protocol) {
        auto *in = reinterpret_cast<sockaddr_in *>(&storage);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        in->sin_addr.s_addr = htonl(host.toIPv4Address());
        length = sizeof(sockaddr_in);
    } else {
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(&storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        const Q_IPV6ADDR bytes = host.toIPv6Address();
        std::memcpy(&in6->sin6_addr, &bytes, sizeof bytes);
        length = sizeof(sockaddr_in6);
    }
    const int fd = ::socket(storage.ss_family, SOCK_STREAM, 0);
    const auto fail = [&](const char *step) {
        // Saved first, because close() may overwrite errno before the message is made.
        const int saved = errno;
        if (fd >= 0)
            ::close(fd);
        return Error(QStringLiteral("HTTP server cannot listen on %1:%2: %3 failed: %4")
                         .arg(address)
                         .arg(port)
                         .arg(QLatin1String(step), QString::fromLocal8Bit(std::strerror(saved))));
    };
    if (fd < 0)
        throw fail("socket");
    // Restarting must not wait for old connections in TIME_WAIT; no SO_REUSEPORT, so a second
    // listener on the same port still fails.
    const int yes = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0)
        throw fail("setsockopt");
    // Non-blocking, because a client can vanish between the readiness event and the accept, which
    // would then stall the engine's thread. Close-on-exec keeps child programs from inheriting the
    // port.
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 || ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0)
        throw fail("fcntl");
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&storage), length) != 0)
        throw fail("bind");
    if (::listen(fd, SOMAXCONN) != 0)
        throw fail("listen");
    return fd;
}

quint16 boundPortOf(int fd) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&storage), &length) != 0)
        return 0;
    if (storage.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in *>(&storage)->sin_port);
    return ntohs(reinterpret_cast<const sockaddr_in6 *>(&storage)->sin6_port);
}

} // namespace

void MhdHttpServer::Impl::start(const QString &address, quint16 port) {
    KELVARO_ASSERT_ON(Engine);
    if (daemon)
        throw Error(QStringLiteral("HTTP server is already running on port %1").arg(boundPort.load()));
    const int fd = openListeningSocket(address, port);
    // No threading flag is set, so the library works only while MHD_run is called. Suspending must
    // be allowed here for requests that wait for the home thread and for held bodies.
    unsigned flags = MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG;
    if (driver == Driver::Epoll)
        flags |= MHD_USE_EPOLL;
    if (address.contains(QLatin1Char(':')))
        flags |= MHD_USE_IPv6;
    // The port argument is 0 because the socket is handed over ready. The options are variadic and
    // not converted to the expected type, hence the casts. The library knows no preferred address,
    // so its limit per address is the larger of the two: with 8 per address and 16 preferred it
    // allows 16, and mayAccept holds the others to 8.
    daemon = MHD_start_daemon(
        flags, 0, &onAccept, this, &onAccess, this,
        MHD_OPTION_EXTERNAL_LOGGER, &onLibraryMessage, nullptr,
        MHD_OPTION_LISTEN_SOCKET, MHD_socket(fd),
        MHD_OPTION_URI_LOG_CALLBACK, &onUri, this,
        MHD_OPTION_NOTIFY_COMPLETED, &onCompleted, this,
        MHD_OPTION_NOTIFY_CONNECTION, &onConnection, this,
        MHD_OPTION_CONNECTION_LIMIT, unsigned(options.connectionLimit),
        MHD_OPTION_PER_IP_CONNECTION_LIMIT, std::max(options.connectionsPerAddress, options.preferredConnections),
        MHD_OPTION_CONNECTION_TIMEOUT, unsigned(options.connectionTimeoutSeconds),
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, size_t(options.connectionMemoryLimit),
        MHD_OPTION_END);
    if (!daemon) {
        ::close(fd);
        throw Error(QStringLiteral("HTTP server cannot start on %1:%2: the engine refused to start").arg(address).arg(port));
    }
    boundPort = boundPortOf(fd);
    // The epoll descriptor becomes readable when any of the library's sockets is ready, so one
    // notifier serves them all. The select driver needs notifiers for each socket.
    if (driver == Driver::Epoll) {
        const MHD_DaemonInfo *info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_EPOLL_FD);
        notifier = new QSocketNotifier(info->epoll_fd, QSocketNotifier::Read, &context);
        QObject::connect(notifier, &QSocketNotifier::activated, &context, [this] { pump(); });
    } else {
        syncWatches();
    }
    rearm();
}

void MhdHttpServer::Impl::pump() {
    KELVARO_ASSERT_ON(Engine);
    // Cleared before the run, so that a callback asking for another run during this one gets it
    // queued.
    pumpQueued = false;
    if (!daemon)
        return;
    // The library is on the stack already: the wish is only noted, and the outer pump queues a new
    // run once it is out.
    if (inLibrary > 0) {
        pumpAgain = true;
        return;
    }
    ++inLibrary;
    MHD_run(daemon);
    --inLibrary;
    if (pumpAgain) {
        pumpAgain = false;
        schedulePump();
    }
    if (driver == Driver::Select)
        syncWatches();
    rearm();
}

// Never from inside a callback: the library is not entered again while it is on the stack.
void MhdHttpServer::Impl::schedulePump() {
    // Requests for a run merge until it starts: three connections cut in one pass of
    // watchConnections lead to a single pump.
    if (pumpQueued)
        return;
    pumpQueued = true;
    QMetaObject::invokeMethod(&context, [this] { pump(); }, Qt::QueuedConnection);
}

// Asks the library how long it can wait without socket activity. Zero means it has work now; no
// time-out at all stops the timer, and the next run then comes from a socket or from schedulePump.
// The value is capped because QTimer takes an int.
void MhdHttpServer::Impl::rearm() {
    if (!daemon)
        return;
    MHD_UNSIGNED_LONG_LONG timeout = 0;
    if (MHD_get_timeout(daemon, &timeout) == MHD_YES)
        runTimer.start(int(std::min<MHD_UNSIGNED_LONG_LONG>(timeout, INT_MAX)));
    else
        runTimer.stop();
}

// The select driver: after every run, watch exactly the sockets the library waits on.
void MhdHttpServer::Impl::syncWatches() {
    fd_set readable, writable, failed;
    FD_ZERO(&readable);
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    MHD_socket highest = MHD_INVALID_SOCKET;
    if (MHD_get_fdset2(daemon, &readable, &writable, &failed, &highest, FD_SETSIZE) != MHD_YES) {
        qCWarning(lcHttp) << "HTTP server cannot list its sockets; retrying";
        runTimer.start(10);
        return;
    }
    // First the known sockets are updated or dropped, then new ones are added. With 5, 7 and 9
    // watched and the library waiting on 7 and 8, highest is 8: 5 and 9 go, 7 stays, and 8 is
    // added below.
    for (auto it = watches.begin(); it != watches.end();) {
        const int fd = it->first;
        if (fd <= highest && (FD_ISSET(fd, &readable) || FD_ISSET(fd, &writable))) {
            it->second.read->setEnabled(FD_ISSET(fd, &readable));
            it->second.write->setEnabled(FD_ISSET(fd, &writable));
            ++it;
        } else {
            dropWatch(it->second);
            it = watches.erase(it);
        }
    }
    for (int fd = 0; fd <= highest; ++fd) {
        if (watches.count(fd) || !(FD_ISSET(fd, &readable) || FD_ISSET(fd, &writable)))
            continue;
        Watch watch{new QSocketNotifier(fd, QSocketNotifier::Read, &context),
                    new QSocketNotifier(fd, QSocketNotifier::Write, &context)};
        for (QSocketNotifier *notifier : {watch.read, watch.write})
            QObject::connect(notifier, &QSocketNotifier::activated, &context, [this] { pump(); });
        // A new notifier starts enabled. An idle socket is nearly always writable, so a write
        // notifier left on without need would wake the loop without end.
        watch.read->setEnabled(FD_ISSET(fd, &readable));
        watch.write->setEnabled(FD_ISSET(fd, &writable));
        watches.emplace(fd, watch);
    }
}

// Possibly from inside the notifier's own signal, so it is disabled now and deleted later.
void MhdHttpServer::Impl::dropWatch(Watch &watch) {
    for (QSocketNotifier *notifier : {watch.read, watch.write}) {
        notifier->setEnabled(false);
        notifier->deleteLater();
    }
}

// The library is about to close this socket: stop watching it first.
void MhdHttpServer::Impl::connectionClosing(MHD_Connection *connection) {
    if (driver != Driver::Select)
        return;
    const MHD_ConnectionInfo *info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (!info)
        return;
    // The system may give the same number to the next socket opened, and a leftover entry would
    // then pass for a watch on the new one.
    if (const auto it = watches.find(info->connect_fd); it != watches.end()) {
        dropWatch(it->second);
        watches.erase(it);
    }
}

void MhdHttpServer::Impl::dropAllWatches() {
    for (auto &[fd, watch] : watches)
        dropWatch(watch);
    watches.clear();
    if (notifier) {
        notifier->setEnabled(false);
        delete notifier;
        notifier = nullptr;
    }
}

// Takes no new connections but lets the open ones go on. The library hands the listening socket
// back, so closing it falls to this side. From here on holdBody suspends nothing.
void MhdHttpServer::Impl::quiesce() {
    KELVARO_ASSERT_ON(Engine);
    stopping = true;
    const MHD_socket listening = MHD_quiesce_daemon(daemon);
    if (listening != MHD_INVALID_SOCKET)
        ::close(listening);
}

void MhdHttpServer::Impl::stopNow() {
    KELVARO_ASSERT_ON(Engine);
    if (!daemon)
        return;
    // Owning references, so `dead` can still be read after onCompleted has dropped the library's
    // own.
    QList<RequestPtr> answered;
    // Raised for the whole stop, so a pump that gets in meanwhile does not enter the library.
    ++inLibrary;
    // Runs until the 503s are out and nothing waits. With `stopping` set no request is
    // suspended again, however many more arrive pipelined behind the answered ones; the
    // library aborts the process when it is stopped with one still suspended.
    const auto letAllGo = [&] {
        // Both loops walk copies, since letting a request go takes it out of the set; releaseBody,
        // for one, erases it from `held`.
        for (RequestState *raw : std::unordered_set<RequestState *>(suspended)) {
            const RequestPtr state = raw->self.lock();
            answerWaiting(state, answers::serverStopping(), QStringLiteral("server stopped"));
            answered << state;
        }
        for (RequestState *raw : std::unordered_set<RequestState *>(held))
            releaseBody(raw->self.lock());
    };
    QElapsedTimer clock;
    clock.start();
    for (int round = 0; round < kStopRounds; ++round) {
        letAllGo();
        MHD_run(daemon);
        const bool allOut = std::all_of(answered.cbegin(), answered.cend(), [](const RequestPtr &state) { return state->dead; });
        // An answer counts as out once completed() has marked its request dead. For a client that
        // reads nothing that does not happen, so the loop leaves after the time limit or the last
        // round.
        if (suspended.empty() && held.empty() && (allOut || clock.elapsed() > kStopTimeLimitMs))
            break;
    }
    // A request resumed in the last round is let go by the library's own stop.
    letAllGo();
    // Before the library closes the sockets, so that no notifier is left watching a closed
    // descriptor.
    dropAllWatches();
    // Requests and connections still open are reported through the usual callbacks from in here,
    // so the members those use must still be intact.
    MHD_stop_daemon(daemon);
    --inLibrary;
    // A pump still queued finds no daemon and returns; start() can be called again.
    daemon = nullptr;
    stopping = false;
    boundPort = 0;
    runTimer.stop();
    deadlineTimer.stop();
    watchTimer.stop();
    // connectionClosed removes each watch it deletes, so only those the library did not report are
    // left here.
    for (ConnectionWatch *watch : connections)
        delete watch;
    connections.clear();
}

} // namespace kelvaro::platform
