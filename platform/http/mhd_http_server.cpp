#include "http/mhd_http_server.h"

#include "http/request_log.h"
#include "kelvaro/platform/log.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QObject>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include <microhttpd.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/select.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <unordered_set>

namespace kelvaro::platform {

namespace {

// An oversized body without a length cannot be answered before it ends (the library only
// answers before or after a body), so it is read and dropped up to this much, then cut off.
constexpr qint64 kDiscardLimit = 1024 * 1024;

// Stopping runs the library until every answered request is out, within these bounds: a
// client that reads nothing is not waited for.
constexpr int kStopRounds = 16;
constexpr int kStopTimeLimitMs = 500;

struct RequestState;

// How work that ran on the home thread (the handlers) reaches the engine's thread again. Only
// the home thread reads and clears it: once the server is gone, results are logged, not sent.
struct EngineLink {
    QObject *engine = nullptr;
};

// One client connection, from the library's accept to its close: which phase it is in and
// since when, so a client that trickles its request in cannot hold the slot for ever.
struct ConnectionWatch {
    enum class Phase {
        Idle,     // waiting for the next request line
        Headers,  // request line in, headers still arriving
        Body,     // body arriving
        Busy,     // the server is handling or answering
    };
    int fd = -1;
    QString address;  // the client's
    Phase phase = Phase::Idle;
    QElapsedTimer since;  // start of the phase
    QElapsedTimer windowStart;
    qint64 windowBytes = 0;   // body bytes since the window started
    qint64 windowNeeds = 0;   // what the window must bring at least
    std::weak_ptr<RequestState> request;
    bool cut = false;

    void enter(Phase next) {
        phase = next;
        since.start();
    }
};

enum class Stage {
    Headers,   // before the first call of the access handler
    Opening,   // a streaming route decides whether it takes the body
    Body,      // the body arrives
    Handling,  // the handler (or the sink's finish) is running
    Answer,    // the answer is known and goes out on the next call
    Done,      // the answer has been queued
};

// Lives on the engine's thread but for what a handler reads while its connection is suspended
// (the request) and the sink, which is made, finished and destroyed on the home thread and
// written on the engine's between those.
struct RequestState {
    std::weak_ptr<RequestState> self;
    std::shared_ptr<EngineLink> link;
    QObject *home = nullptr;  // where handler work is posted; outlives the engine's thread
    MhdHttpServer::Impl *server = nullptr;  // none once the library is done with the request
    MHD_Connection *connection = nullptr;
    QDateTime arrival = QDateTime::currentDateTime();
    QElapsedTimer clock;
    QString target;  // path and query as sent
    HttpRequest request;
    std::shared_ptr<const HttpRouter::Route> route;
    Stage stage = Stage::Headers;
    bool hasBody = false;
    // Suspended in the first call: after resuming, the library makes the first call again.
    bool repeatFirstCall = false;
    bool suspended = false;
    QDeadlineTimer deadline;
    bool dead = false;     // the library reported the request finished
    // An answer has been chosen; later ones are dropped. Read on the home thread too, so a
    // handler whose request was answered meanwhile (a stop, a time limit) is not run at all.
    std::atomic<bool> decided = false;
    bool logged = false;
    std::optional<HttpResponse> answer;
    QString error;  // a failed handler's error, for the log
    QString note;
    qint64 received = 0;
    bool overflow = false;
    std::unique_ptr<HttpBodySink> sink;
    std::optional<QString> sinkError;
    ConnectionWatch *watch = nullptr;  // none once the request is finished
};

using RequestPtr = std::shared_ptr<RequestState>;
using Opener = std::function<QCoro::Task<HttpStreamStart>(HttpRequest &)>;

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

HttpResponse internalError() { return HttpResponse::text(500, QStringLiteral("Internal Server Error")); }

MHD_Result collectHeader(void *cls, MHD_ValueKind, const char *key, const char *value) {
    auto *headers = static_cast<QList<std::pair<QByteArray, QByteArray>> *>(cls);
    headers->append({QByteArray(key), value ? QByteArray(value) : QByteArray()});
    return MHD_YES;
}

void freeBody(void *cls) { delete static_cast<QByteArray *>(cls); }

} // namespace

// The library, its sockets and timers, and every callback run on a thread of their own, so
// body bytes go from the socket to their sink without waiting for (or delaying) the window.
// Handlers, openers and finishes run on the home thread, the one that made the server.
struct MhdHttpServer::Impl {
    HttpRouter router;
    HttpServerOptions options;
    Driver driver;
    MHD_Daemon *daemon = nullptr;
    std::atomic<quint16> boundPort = 0;
    std::atomic<bool> stopping = false;
    QThread *homeThread = QThread::currentThread();
    QObject *home = new QObject;  // on the home thread; deleted after the work posted to it
    std::shared_ptr<EngineLink> link = std::make_shared<EngineLink>();
    QThread thread;
    QObject context;  // on the engine's thread; owns the notifier and timers
    QSocketNotifier *notifier = nullptr;  // epoll driver
    struct Watch {
        QSocketNotifier *read = nullptr;
        QSocketNotifier *write = nullptr;
    };
    std::map<int, Watch> watches;  // select driver, by socket
    QTimer runTimer{&context};
    QTimer deadlineTimer{&context};
    bool pumpQueued = false;
    bool pumpAgain = false;
    int inLibrary = 0;  // > 0 while the library is on the stack: it must not be entered again
    std::unordered_set<RequestState *> suspended;
    std::atomic<int> suspendedTotal = 0;  // its size, for the home thread
    std::map<QString, int> suspendedByAddress;
    std::unordered_set<ConnectionWatch *> connections;
    std::map<QString, int> connectionsByAddress;
    QTimer watchTimer{&context};  // runs while connections are open
    mutable std::mutex preferredMutex;
    QString preferred;  // set from any thread, read on the engine's

    Impl(HttpRouter r, HttpServerOptions o, Driver d) : router(std::move(r)), options(o), driver(d) {
        link->engine = &context;
        thread.setObjectName(QStringLiteral("HTTP engine"));
        context.moveToThread(&thread);
        thread.start();
        runTimer.setSingleShot(true);
        QObject::connect(&runTimer, &QTimer::timeout, &context, [this] { pump(); });
        deadlineTimer.setSingleShot(true);
        QObject::connect(&deadlineTimer, &QTimer::timeout, &context, [this] { expireDue(); });
        watchTimer.setInterval(std::clamp(std::min(options.headerTimeLimitMs, options.bodyRateWindowMs) / 4, 50, 500));
        QObject::connect(&watchTimer, &QTimer::timeout, &context, [this] { watchConnections(); });
    }

    // Runs `work` on the engine's thread and waits for it; its exception is thrown here.
    void onEngine(const std::function<void()> &work) {
        if (QThread::currentThread() == &thread) {
            work();
            return;
        }
        std::exception_ptr failure;
        QMetaObject::invokeMethod(
            &context,
            [&] {
                try {
                    work();
                } catch (...) {
                    failure = std::current_exception();
                }
            },
            Qt::BlockingQueuedConnection);
        if (failure)
            std::rethrow_exception(failure);
    }

    // Handler work goes to the home thread.
    static void onHome(const RequestPtr &state, std::function<void()> work) {
        QMetaObject::invokeMethod(state->home, std::move(work), Qt::QueuedConnection);
    }

    // From the home thread: `then` runs on the engine's thread while the server lives; once it
    // is gone, `gone` runs here instead.
    static void backToEngine(const RequestPtr &state, std::function<void()> then, const std::function<void()> &gone) {
        if (state->link->engine)
            QMetaObject::invokeMethod(state->link->engine, std::move(then), Qt::QueuedConnection);
        else
            gone();
    }

    // Driving the library from the event loop.

    void pump() {
        pumpQueued = false;
        if (!daemon)
            return;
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

    // The select driver: after every run, watch exactly the sockets the library waits on.
    void syncWatches() {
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
            watch.read->setEnabled(FD_ISSET(fd, &readable));
            watch.write->setEnabled(FD_ISSET(fd, &writable));
            watches.emplace(fd, watch);
        }
    }

    // Possibly from inside the notifier's own signal, so it is disabled now and deleted later.
    static void dropWatch(Watch &watch) {
        for (QSocketNotifier *notifier : {watch.read, watch.write}) {
            notifier->setEnabled(false);
            notifier->deleteLater();
        }
    }

    // The library is about to close this socket: stop watching it first.
    void connectionClosing(MHD_Connection *connection) {
        if (driver != Driver::Select)
            return;
        const MHD_ConnectionInfo *info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        if (!info)
            return;
        if (const auto it = watches.find(info->connect_fd); it != watches.end()) {
            dropWatch(it->second);
            watches.erase(it);
        }
    }

    void dropAllWatches() {
        for (auto &[fd, watch] : watches)
            dropWatch(watch);
        watches.clear();
        if (notifier) {
            notifier->setEnabled(false);
            delete notifier;
            notifier = nullptr;
        }
    }

    void rearm() {
        if (!daemon)
            return;
        MHD_UNSIGNED_LONG_LONG timeout = 0;
        if (MHD_get_timeout(daemon, &timeout) == MHD_YES)
            runTimer.start(int(std::min<MHD_UNSIGNED_LONG_LONG>(timeout, INT_MAX)));
        else
            runTimer.stop();
    }

    void schedulePump() {
        if (pumpQueued)
            return;
        pumpQueued = true;
        QMetaObject::invokeMethod(&context, [this] { pump(); }, Qt::QueuedConnection);
    }

    // Suspending and resuming.

    // Why a request that has to wait for its handler cannot, if it cannot.
    std::optional<HttpResponse> refusalToWait(const RequestPtr &state) {
        if (stopping) {
            state->note = QStringLiteral("server stopping");
            return HttpResponse::text(503, QStringLiteral("Server stopping"));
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
            return HttpResponse::text(503, QStringLiteral("Server busy"));
        }
        return std::nullopt;
    }

    // A handler that did not answer at once: its connection waits for it, unless the server
    // is stopping (the library must not be stopped with a connection suspended, and a stop
    // runs the library once more, when more pipelined requests may arrive).
    void waitOrAnswer(const RequestPtr &state) {
        if (stopping) {
            decide(state, HttpResponse::text(503, QStringLiteral("Server stopping")), {}, QStringLiteral("server stopping"));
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

    void resume(const RequestPtr &state) {
        forgetSuspended(state.get());
        MHD_resume_connection(state->connection);
        schedulePump();
    }

    void forgetSuspended(RequestState *state) {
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
    void answerWaiting(const RequestPtr &state, HttpResponse response, const QString &note) {
        decide(state, std::move(response), {}, note);
        resume(state);
    }

    void armDeadlines() {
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
    void expireDue() {
        QList<RequestPtr> due;
        for (RequestState *state : suspended) {
            if (state->deadline.hasExpired())
                due << state->self.lock();
        }
        for (const RequestPtr &state : due)
            answerWaiting(state, HttpResponse::text(503, QStringLiteral("Request timed out")),
                          QStringLiteral("no answer within %1 ms").arg(options.suspendedTimeLimitMs));
        armDeadlines();
    }

    // Connection deadlines.

    void connectionStarted(MHD_Connection *connection, void **context) {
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

    void connectionClosed(MHD_Connection *connection, void **context) {
        connectionClosing(connection);
        auto *watch = static_cast<ConnectionWatch *>(*context);
        *context = nullptr;
        if (!watch)
            return;
        if (const RequestPtr state = watch->request.lock())
            state->watch = nullptr;
        if (const auto count = connectionsByAddress.find(watch->address);
            count != connectionsByAddress.end() && --count->second <= 0)
            connectionsByAddress.erase(count);
        connections.erase(watch);
        delete watch;
        if (connections.empty())
            watchTimer.stop();
    }

    QString preferredAddress() const {
        const std::lock_guard lock(preferredMutex);
        return preferred;
    }

    static int countOf(const std::map<QString, int> &counts, const QString &address) {
        const auto it = counts.find(address);
        return it == counts.end() ? 0 : it->second;
    }

    // Before the library takes a connection: each address has its share of the connection
    // limit, and the preferred address's share stays free for it whatever the others hold.
    bool mayAccept(const sockaddr *address) {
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

    static ConnectionWatch *watchOf(MHD_Connection *connection) {
        const MHD_ConnectionInfo *info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
        return info ? static_cast<ConnectionWatch *>(info->socket_context) : nullptr;
    }

    void requestLineArrived(const RequestPtr &state) {
        state->watch = watchOf(state->connection);
        if (!state->watch)
            return;
        state->watch->request = state;
        state->watch->enter(ConnectionWatch::Phase::Headers);
    }

    void bodyStarts(const RequestPtr &state) {
        ConnectionWatch *watch = state->watch;
        if (!watch)
            return;
        watch->enter(ConnectionWatch::Phase::Body);
        startBodyWindow(*watch, state);
    }

    void startBodyWindow(ConnectionWatch &watch, const RequestPtr &state) {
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
    void watchConnections() {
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
            answerWaiting(state, HttpResponse::text(503, QStringLiteral("Client gone")),
                          QStringLiteral("client gone while its request waited; slot freed"));
        if (!gone.isEmpty())
            armDeadlines();
    }

    static bool peerGone(int fd) {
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

    // Ends a connection from outside the library's callbacks: the socket is shut down, not
    // closed, so the library finds it dead on its next run and closes it the usual way.
    void cut(ConnectionWatch &watch, const QString &reason) {
        watch.cut = true;
        if (const RequestPtr state = watch.request.lock(); state && !state->logged)
            state->note = reason;
        else
            qCInfo(lcHttp).noquote() << QStringLiteral("HTTP server closed a connection: ") + reason;
        ::shutdown(watch.fd, SHUT_RDWR);
        schedulePump();
    }

    // Answers.

    bool decide(const RequestPtr &state, HttpResponse response, QString error = {}, QString note = {}) {
        if (state->decided)
            return false;
        state->decided = true;
        state->answer = std::move(response);
        state->error = std::move(error);
        if (!note.isEmpty())
            state->note = std::move(note);
        state->stage = Stage::Answer;
        return true;
    }

    MHD_Result respond(const RequestPtr &state) {
        state->stage = Stage::Done;
        const HttpResponse &answer = *state->answer;
        auto *body = new QByteArray(state->request.method == "HEAD" ? QByteArray() : answer.body);
        MHD_Response *response = MHD_create_response_from_buffer_with_free_callback_cls(
            size_t(body->size()), const_cast<char *>(body->constData()), &freeBody, body);
        if (!response) {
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
        MHD_destroy_response(response);
        if (queued != MHD_YES)
            state->note = QStringLiteral("answer could not be queued");
        log(state, queued == MHD_YES ? answer.status : 0);
        return queued;
    }

    static void log(const RequestPtr &state, int status) {
        if (state->logged)
            return;
        state->logged = true;
        logRequest({state->arrival, state->clock.nsecsElapsed() / 1000, state->request.method, status,
                    state->target, state->error, state->note});
    }

    // The request's life, one access-handler call at a time.

    MHD_Result handle(const RequestPtr &state, const char *method, const char *data, size_t *size) {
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
    MHD_Result afterFirstCall(const RequestPtr &state) {
        if (state->stage == Stage::Answer && state->hasBody)
            return respond(state);
        return MHD_YES;
    }

    void begin(const RequestPtr &state, const char *method) {
        HttpRequest &request = state->request;
        request.method = QByteArray(method);
        if (state->watch)
            state->watch->enter(ConnectionWatch::Phase::Busy);  // the headers are in
        MHD_get_connection_values(state->connection, MHD_HEADER_KIND, &collectHeader, &request.headers);
        int lengths = 0;
        for (const auto &[name, value] : request.headers) {
            if (name.compare("Content-Length", Qt::CaseInsensitive) != 0)
                continue;
            ++lengths;
            bool ok = false;
            const qint64 length = value.trimmed().toLongLong(&ok);
            if (ok && length >= 0 && !request.contentLength)
                request.contentLength = length;
        }
        const bool transferEncoded = request.header("Transfer-Encoding").has_value();
        state->hasBody = request.contentLength.value_or(0) > 0 || transferEncoded;
        if (const MHD_ConnectionInfo *info = MHD_get_connection_info(state->connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
            info && info->client_addr)
            request.peerAddress = QHostAddress(info->client_addr).toString();

        // The library goes by Transfer-Encoding when both are given; a proxy or the client
        // may go by the length. Either way the body's end is in doubt, and so is the next request.
        if (lengths > 1 || (lengths > 0 && transferEncoded)) {
            state->hasBody = true;  // the answer closes the connection
            decide(state, HttpResponse::text(400, QStringLiteral("Bad Request: conflicting body lengths")), {},
                   QStringLiteral("conflicting Content-Length and Transfer-Encoding"));
            return;
        }

        const auto match = router.match(request.method, request.path);
        if (!match) {
            decide(state, HttpResponse::text(404, QStringLiteral("Route not found")));
            return;
        }
        state->route = match->route;
        request.parameterNames = state->route->parameterNames;
        request.pathParameters = match->parameters;

        if (state->route->stream) {
            const HttpStreamingRoute &stream = *state->route->stream;
            // 0.9.75 cannot answer in the middle of a chunked body, and a chunked body has no
            // length to check against the limit before it arrives.
            if (!request.contentLength || transferEncoded) {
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
            decide(state, HttpResponse::text(413, QStringLiteral("Request body too large")));
            return;
        }
        state->stage = Stage::Body;
        bodyStarts(state);
    }

    // The route decides on the home thread whether it takes the body; the connection waits.
    void startOpening(const RequestPtr &state, Opener open) {
        state->stage = Stage::Opening;
        runOpen(state, std::move(open));
        waitOrAnswer(state);
        state->repeatFirstCall = state->suspended;
    }

    // The route words the refusal (on the home thread, where its state is); a server too busy
    // to wait for that answers with the reason alone.
    void refuse(const RequestPtr &state, int status, const QString &reason) {
        if (refusalToWait(state)) {
            decide(state, HttpResponse::text(status, reason), {}, reason);
            return;
        }
        state->note = reason;
        startOpening(state, [word = state->route->stream->refuse, status, reason](HttpRequest &request) -> QCoro::Task<HttpStreamStart> {
            co_return HttpStreamStart::reject(word ? word(request, status, reason) : HttpResponse::text(status, reason));
        });
    }

    MHD_Result receive(const RequestPtr &state, const char *data, size_t *size) {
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
            if (state->sink && !state->sinkError) {
                try {
                    state->sink->write(state->received, QByteArrayView(data, length));
                } catch (...) {
                    state->sinkError = exceptionText(std::current_exception());
                }
            }
        } else if (!state->overflow && state->received + length <= state->route->bodyLimit) {
            state->request.body.append(data, length);
        } else {
            if (!state->overflow) {
                state->overflow = true;
                state->request.body = QByteArray();
            }
            if (state->received + length - state->route->bodyLimit > kDiscardLimit) {
                state->note = QStringLiteral("body far larger than the limit of %1 bytes; connection closed")
                                  .arg(state->route->bodyLimit);
                return MHD_NO;
            }
        }
        state->received += length;
        return MHD_YES;
    }

    MHD_Result bodyComplete(const RequestPtr &state) {
        if (state->request.contentLength && state->received < *state->request.contentLength)
            return MHD_YES;
        if (state->watch)
            state->watch->enter(ConnectionWatch::Phase::Busy);
        if (state->route->stream) {
            // Counted against the limit when it was opened; a body already taken is always finished.
            state->stage = Stage::Handling;
            runFinish(state, state->sinkError);
        } else if (state->overflow) {
            decide(state, HttpResponse::text(413, QStringLiteral("Request body too large")));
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

    // Handlers run as coroutines on the home thread. They hold the request's state, never the
    // server: by the time they finish, the client may have gone and the server may have stopped.

    // Runs a handler (or a body sink's finish) on the home thread and answers with its
    // response, or with 500 when an error escapes it.
    static QCoro::Task<> answerWhenDone(RequestPtr state, std::function<QCoro::Task<HttpResponse>()> work, bool finishing) {
        std::optional<HttpResponse> response;
        std::exception_ptr failure;
        try {
            response = co_await work();
        } catch (...) {
            failure = std::current_exception();
        }
        if (finishing)
            state->sink.reset();  // the app's object: it goes on the thread that made it
        HttpResponse answer = failure ? internalError() : std::move(*response);
        const QString error = failure ? exceptionText(failure) : QString();
        backToEngine(
            state, [state, answer, error] { handlerDone(state, answer, error); },
            [state, status = answer.status, error] { handlerGone(state, status, error); });
    }

    static void runHandler(const RequestPtr &state) {
        onHome(state, [state] {
            // Answered meanwhile (a stop, a time limit): what it would do is not wanted any more.
            if (state->decided)
                return handlerGone(state, 0, {});
            answerWhenDone(state, [state] { return state->route->handler(state->request); }, false);
        });
    }

    // Also from the home thread, where a sink is left over when its server has gone.
    static void finishOnHome(const RequestPtr &state, std::optional<QString> error) {
        answerWhenDone(state, [state, error] { return state->sink->finish(error); }, true);
    }

    static void runFinish(const RequestPtr &state, std::optional<QString> error) {
        onHome(state, [state, error] { finishOnHome(state, error); });
    }

    static void runOpen(const RequestPtr &state, Opener open) {
        onHome(state, [state, open = std::move(open)] { openOnHome(state, open); });
    }

    static QCoro::Task<> openOnHome(RequestPtr state, Opener open) {
        auto start = std::make_shared<HttpStreamStart>();
        std::exception_ptr failure;
        try {
            *start = co_await open(state->request);
        } catch (...) {
            failure = std::current_exception();
        }
        backToEngine(
            state, [state, start, failure] { opened(state, std::move(*start), failure); },
            [state, start] {
                if (start->sink) {
                    state->sink = std::move(start->sink);
                    finishOnHome(state, QStringLiteral("the request ended before its body was read"));
                } else {
                    handlerGone(state, start->rejection ? start->rejection->status : 0, {});
                }
            });
    }

    // The server is gone (or the request was answered before its handler ran): only the log
    // line is left to write.
    static void handlerGone(const RequestPtr &state, int status, QString error) {
        if (state->decided.exchange(true))
            return;
        state->error = std::move(error);
        state->note = QStringLiteral("client gone before the answer");
        log(state, status);
    }

    static void opened(const RequestPtr &state, HttpStreamStart start, std::exception_ptr failure) {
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
            server->decide(state, internalError(), exceptionText(failure));
        } else if (state->sink) {
            state->stage = Stage::Body;
            if (state->suspended)
                server->bodyStarts(state);
        } else if (start.rejection)
            server->decide(state, std::move(*start.rejection));
        else
            server->decide(state, internalError(), QStringLiteral("the route neither took nor refused the body"));
        if (state->suspended)
            server->resume(state);
        // Otherwise the opener finished at once and the access handler goes on by itself.
    }

    static void handlerDone(const RequestPtr &state, HttpResponse response, QString error) {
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

    void completed(const RequestPtr &state, MHD_RequestTerminationCode code) {
        state->dead = true;
        state->connection = nullptr;
        if (state->suspended) {
            forgetSuspended(state.get());
            armDeadlines();
        }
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

    // Starting and stopping.

    void quiesce() {
        stopping = true;
        const MHD_socket listening = MHD_quiesce_daemon(daemon);
        if (listening != MHD_INVALID_SOCKET)
            ::close(listening);
    }

    void stopNow() {
        if (!daemon)
            return;
        QList<RequestPtr> answered;
        ++inLibrary;
        // Runs until the 503s are out and nothing waits. With `stopping` set no request is
        // suspended again, however many more arrive pipelined behind the answered ones; the
        // library aborts the process when it is stopped with one still suspended.
        QElapsedTimer clock;
        clock.start();
        for (int round = 0; round < kStopRounds; ++round) {
            for (RequestState *raw : std::unordered_set<RequestState *>(suspended)) {
                const RequestPtr state = raw->self.lock();
                answerWaiting(state, HttpResponse::text(503, QStringLiteral("Server stopping")), QStringLiteral("server stopped"));
                answered << state;
            }
            MHD_run(daemon);
            const bool allOut = std::all_of(answered.cbegin(), answered.cend(), [](const RequestPtr &state) { return state->dead; });
            if (suspended.empty() && (allOut || clock.elapsed() > kStopTimeLimitMs))
                break;
        }
        // A request resumed in the last round is let go by the library's own stop.
        for (RequestState *raw : std::unordered_set<RequestState *>(suspended))
            answerWaiting(raw->self.lock(), HttpResponse::text(503, QStringLiteral("Server stopping")), QStringLiteral("server stopped"));
        dropAllWatches();
        MHD_stop_daemon(daemon);
        --inLibrary;
        daemon = nullptr;
        stopping = false;
        boundPort = 0;
        runTimer.stop();
        deadlineTimer.stop();
        watchTimer.stop();
        for (ConnectionWatch *watch : connections)
            delete watch;
        connections.clear();
    }

    // On the engine's thread.
    void start(const QString &address, quint16 port);
};

namespace {

void *onUri(void *cls, const char *uri, MHD_Connection *connection) {
    auto state = std::make_shared<RequestState>();
    state->self = state;
    state->server = static_cast<MhdHttpServer::Impl *>(cls);
    state->link = state->server->link;
    state->home = state->server->home;
    state->connection = connection;
    state->clock.start();
    state->target = QString::fromUtf8(uri);
    state->request.setTarget(state->target);
    state->server->requestLineArrived(state);
    return new RequestPtr(std::move(state));
}

MHD_Result onAccess(void *, MHD_Connection *, const char *, const char *method, const char *, const char *data,
                    size_t *size, void **context) {
    auto *holder = static_cast<RequestPtr *>(*context);
    if (!holder)
        return MHD_NO;
    const RequestPtr state = *holder;
    if (!state->server)
        return MHD_NO;
    try {
        return state->server->handle(state, method, data, size);
    } catch (const std::exception &e) {
        qCWarning(lcHttp).noquote() << "HTTP server request error: " + errorText(e);
        return MHD_NO;
    }
}

void onCompleted(void *cls, MHD_Connection *, void **context, MHD_RequestTerminationCode code) {
    auto *holder = static_cast<RequestPtr *>(*context);
    if (!holder)
        return;
    *context = nullptr;
    const RequestPtr state = std::move(*holder);
    delete holder;
    static_cast<MhdHttpServer::Impl *>(cls)->completed(state, code);
}

void onConnection(void *cls, MHD_Connection *connection, void **context, MHD_ConnectionNotificationCode code) {
    auto *server = static_cast<MhdHttpServer::Impl *>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED)
        server->connectionStarted(connection, context);
    else if (code == MHD_CONNECTION_NOTIFY_CLOSED)
        server->connectionClosed(connection, context);
}

MHD_Result onAccept(void *cls, const sockaddr *address, socklen_t) {
    return static_cast<MhdHttpServer::Impl *>(cls)->mayAccept(address) ? MHD_YES : MHD_NO;
}

void onLibraryMessage(void *, const char *format, va_list args) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    qCInfo(lcHttp).noquote() << "HTTP engine:" << QString::fromLocal8Bit(text).trimmed();
}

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
    if (daemon)
        throw Error(QStringLiteral("HTTP server is already running on port %1").arg(boundPort.load()));
    const int fd = openListeningSocket(address, port);
    unsigned flags = MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG;
    if (driver == Driver::Epoll)
        flags |= MHD_USE_EPOLL;
    if (address.contains(QLatin1Char(':')))
        flags |= MHD_USE_IPv6;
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
    if (driver == Driver::Epoll) {
        const MHD_DaemonInfo *info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_EPOLL_FD);
        notifier = new QSocketNotifier(info->epoll_fd, QSocketNotifier::Read, &context);
        QObject::connect(notifier, &QSocketNotifier::activated, &context, [this] { pump(); });
    } else {
        syncWatches();
    }
    rearm();
}

MhdHttpServer::MhdHttpServer(HttpRouter router, HttpServerOptions options, Driver driver)
    : _impl(std::make_unique<Impl>(std::move(router), options, driver)) {}

MhdHttpServer::~MhdHttpServer() {
    // Never destroyed from inside a handler's synchronous part. Handler work that ends from
    // now on finds no engine and only logs.
    Impl &impl = *_impl;
    impl.link->engine = nullptr;
    impl.onEngine([&impl] {
        if (impl.daemon) {
            if (!impl.stopping)
                impl.quiesce();
            impl.stopNow();
        }
        // Back to this thread, so it is destroyed where it then lives.
        impl.context.moveToThread(impl.homeThread);
    });
    impl.thread.quit();
    impl.thread.wait();
    // After the finishes the stop has posted to it.
    impl.home->deleteLater();
}

void MhdHttpServer::start(const QString &address, quint16 port) {
    Impl &impl = *_impl;
    impl.onEngine([&impl, &address, port] { impl.start(address, port); });
}

void MhdHttpServer::stop() {
    Impl &impl = *_impl;
    impl.onEngine([&impl] {
        if (!impl.daemon || impl.stopping)
            return;
        // The port closes at once; the rest cannot run inside the library's own callbacks.
        impl.quiesce();
        if (impl.inLibrary > 0)
            QMetaObject::invokeMethod(&impl.context, [&impl] { impl.stopNow(); }, Qt::QueuedConnection);
        else
            impl.stopNow();
    });
}

bool MhdHttpServer::isRunning() const { return _impl->boundPort != 0 && !_impl->stopping; }

quint16 MhdHttpServer::port() const { return _impl->boundPort; }

int MhdHttpServer::suspendedCount() const { return _impl->suspendedTotal; }

void MhdHttpServer::setPreferredAddress(const QString &address) {
    const std::lock_guard lock(_impl->preferredMutex);
    _impl->preferred = address;
}

std::unique_ptr<HttpServer> MhdHttpEngine::createServer(HttpRouter router, HttpServerOptions options) {
    return std::make_unique<MhdHttpServer>(std::move(router), options, _driver);
}

} // namespace kelvaro::platform
