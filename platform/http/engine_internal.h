#pragma once

// What the parts of the HTTP engine share: a request's state, a connection's watch, and the
// server's implementation, whose functions live in one file per role:
//   engine_loop.cpp         driving the library on the engine's thread, starting and stopping
//   engine_connections.cpp  connections and bodies on the engine's thread
//   request_head.cpp        the request head: its fields, its framing and what it asks for
//   responses.cpp           answers: the canned ones, choosing one, handing it to the library
//   home_side.cpp           handlers on the home thread, and the requests that wait for them

#include "http/mhd_http_server.h"
#include "kelvaro/platform/thread_role.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QObject>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include <microhttpd.h>

#include <atomic>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>

struct sockaddr;

namespace kelvaro::platform {

// Work for the engine's thread from any other: the home thread's answers and the disk
// workers' wake-ups. Closed when the server goes; what comes after is refused.
class EngineInbox {
public:
    explicit EngineInbox(QObject *engine) : _engine(engine) {}
    // False (and `work` dropped) once closed.
    bool post(std::function<void()> work);
    void close();

private:
    std::mutex _mutex;
    QObject *_engine;
    HandOff _handOff;
};

// The home thread's end of a server, shared with its requests so that work finishing after
// the server has gone still finds it. Touched on the home thread only.
struct HomeSide {
    QObject *home = nullptr;  // handler work is posted here; deleted after the server
    HandOff handOff;          // of what goes there with it
    int handlerDepth = 0;     // > 0 while a handler's synchronous part runs
};

struct RequestState;

// One client connection, from the library's accept to its close: which phase it is in and
// since when, so a client that trickles its request in cannot hold the slot for ever.
struct ConnectionWatch {
    enum class Phase {
        Idle,     // waiting for the next request line
        Headers,  // request line in, headers still arriving
        Body,     // body arriving
        Busy,     // the server is handling or answering, or its sink holds the body back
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
// (the request, read-only from the head on) and the sink, which is made, finished and
// destroyed on the home thread and written on the engine's between those.
struct RequestState {
    std::weak_ptr<RequestState> self;
    std::shared_ptr<EngineInbox> inbox;
    std::shared_ptr<HomeSide> homeSide;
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
    bool suspended = false;  // waiting for the home thread
    bool bodyHeld = false;   // suspended because the sink holds as much as it takes
    QDeadlineTimer deadline;
    bool dead = false;  // the library reported the request finished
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
    HttpBodySink::Resume resumeBody;
    std::optional<QString> sinkError;
    ConnectionWatch *watch = nullptr;  // none once the request is finished
};

using RequestPtr = std::shared_ptr<RequestState>;
using Opener = std::function<QCoro::Task<HttpStreamStart>(const HttpRequest &)>;

// The text of a caught exception, never empty.
QString exceptionText(std::exception_ptr failure);

// The answers the engine gives of its own accord, each built here only.
namespace answers {
HttpResponse serverStopping();
HttpResponse serverBusy();
HttpResponse timedOut();
HttpResponse clientGone();
HttpResponse conflictingLengths();
HttpResponse routeNotFound();
HttpResponse bodyTooLarge();
// A streaming route's 411 or 413 when the route does not word it itself.
HttpResponse streamRefusal(int status, const QString &reason);
HttpResponse internalError();
} // namespace answers

// What a head says about its body.
struct BodyFraming {
    std::optional<qint64> contentLength;  // the first valid one
    int lengths = 0;                      // Content-Length headers
    bool transferEncoded = false;
    // Two lengths, or a length beside a transfer coding: where the body ends is in doubt.
    bool conflicting() const { return lengths > 1 || (lengths > 0 && transferEncoded); }
    bool hasBody() const { return contentLength.value_or(0) > 0 || transferEncoded || conflicting(); }
};
BodyFraming framingOf(const QList<std::pair<QByteArray, QByteArray>> &headers);

// The library, its sockets and timers, and every callback run on a thread of their own, so
// body bytes go from the socket to their sink without waiting for (or delaying) the window.
// Handlers, openers and finishes run on the home thread, the one that made the server.
struct MhdHttpServer::Impl {
    Impl(HttpRouter r, HttpServerOptions o, Driver d);

    HttpRouter router;
    HttpServerOptions options;
    Driver driver;
    MHD_Daemon *daemon = nullptr;
    std::atomic<quint16> boundPort = 0;
    std::atomic<bool> stopping = false;
    QThread *homeThread = QThread::currentThread();
    std::shared_ptr<HomeSide> homeSide = std::make_shared<HomeSide>();
    std::unique_ptr<QThread> thread;
    QObject context;  // on the engine's thread; owns the notifier and timers
    std::shared_ptr<EngineInbox> inbox = std::make_shared<EngineInbox>(&context);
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
    std::unordered_set<RequestState *> suspended;  // waiting for the home thread
    std::atomic<int> suspendedTotal = 0;           // its size, for the home thread
    std::map<QString, int> suspendedByAddress;
    std::unordered_set<RequestState *> held;  // bodies their sinks hold back
    std::unordered_set<ConnectionWatch *> connections;
    std::map<QString, int> connectionsByAddress;
    QTimer watchTimer{&context};  // runs while connections are open
    mutable std::mutex preferredMutex;
    QString preferred;  // set from any thread, read on the engine's

    // Runs `work` on the engine's thread and waits for it; its exception is thrown here.
    void onEngine(const std::function<void()> &work);

    // engine_loop.cpp
    void start(const QString &address, quint16 port);
    void pump();
    void schedulePump();
    void rearm();
    void syncWatches();
    static void dropWatch(Watch &watch);
    void connectionClosing(MHD_Connection *connection);
    void dropAllWatches();
    void quiesce();
    void stopNow();

    // engine_connections.cpp
    void connectionStarted(MHD_Connection *connection, void **context);
    void connectionClosed(MHD_Connection *connection, void **context);
    bool mayAccept(const sockaddr *address);
    QString preferredAddress() const;
    static int countOf(const std::map<QString, int> &counts, const QString &address);
    void requestLineArrived(const RequestPtr &state);
    void bodyStarts(const RequestPtr &state);
    void startBodyWindow(ConnectionWatch &watch, const RequestPtr &state);
    void watchConnections();
    void cut(ConnectionWatch &watch, const QString &reason);
    MHD_Result handle(const RequestPtr &state, const char *method, const char *data, size_t *size);
    MHD_Result afterFirstCall(const RequestPtr &state);
    MHD_Result receive(const RequestPtr &state, const char *data, size_t *size);
    void holdBody(const RequestPtr &state);
    void releaseBody(const RequestPtr &state);
    static void bodyMayGoOn(const std::weak_ptr<RequestState> &request);
    MHD_Result bodyComplete(const RequestPtr &state);
    void completed(const RequestPtr &state, MHD_RequestTerminationCode code);

    // request_head.cpp
    void begin(const RequestPtr &state, const char *method);

    // responses.cpp
    bool decide(const RequestPtr &state, HttpResponse response, QString error = {}, QString note = {});
    void decideStopping(const RequestPtr &state, const QString &note);
    MHD_Result respond(const RequestPtr &state);
    static void log(const RequestPtr &state, int status);

    // home_side.cpp: waiting for the home thread, on the engine's
    std::optional<HttpResponse> refusalToWait(const RequestPtr &state);
    void waitOrAnswer(const RequestPtr &state);
    void resume(const RequestPtr &state);
    void forgetSuspended(RequestState *state);
    void answerWaiting(const RequestPtr &state, HttpResponse response, const QString &note);
    void armDeadlines();
    void expireDue();
    void startOpening(const RequestPtr &state, Opener open);
    void refuse(const RequestPtr &state, int status, const QString &reason);
    // home_side.cpp: handing work to the home thread and taking its results back
    static void runHandler(const RequestPtr &state);
    static void runFinish(const RequestPtr &state, std::optional<QString> error);
    static void runOpen(const RequestPtr &state, Opener open);
    static void opened(const RequestPtr &state, HttpStreamStart start, std::exception_ptr failure);
    static void handlerDone(const RequestPtr &state, HttpResponse response, QString error);
};

} // namespace kelvaro::platform
