/*
 * Runs the LAN server's life cycle and connects HTTP requests to the route objects that answer
 * them. Starting opens the session store, builds the route table, hands both the table and the
 * limits to the engine, and ends with a first clean-up. The route objects reach back through the
 * state this class implements, for the store, the paired account and the phone's address. Pairing
 * and unpairing leave it as queued signals, so their receivers run outside the request.
 */
#include "services/http_server_service.h"

#include "services/lan_failures.h"

#include "kelvaro/platform/log.h"

namespace kelvaro::app {

using platform::HttpRequest;
using platform::Platform;

HttpServerService *HttpServerService::_instance = nullptr;

// Builds the service on first use. After reset() the next call builds a new one, so a reference
// must not be kept across reset().
HttpServerService &HttpServerService::instance() {
    if (!_instance)
        _instance = new HttpServerService();
    return *_instance;
}

void HttpServerService::reset() {
    delete _instance;
    _instance = nullptr;
}

HttpServerService::HttpServerService() = default;

QString HttpServerService::uploadDirectory() { return UploadSessionStore::uploadDirectory(); }

// When opening throws, `_db` stays null and the next call tries again.
UploadSessionStore &HttpServerService::sessionStore() {
    if (!_db)
        _db = UploadSessionStore::open();
    return *_db;
}

quint16 HttpServerService::boundPort() const { return _server ? _server->port() : 0; }

void HttpServerService::_setStartError(const QString &error) {
    if (error == _startError)
        return;
    _startError = error;
    emit startErrorChanged();
}

// A failure is both kept for the window and rethrown to the caller. `_server` is still null then,
// so a later call tries from the beginning.
QCoro::Task<> HttpServerService::start(QString address, quint16 listenPort) {
    if (_server)
        co_return;
    try {
        // Must come first: the next line uses `_db` directly, which this call fills.
        sessionStore();
        _phoneAddress = _db->phoneAddress();
    } catch (const std::exception &e) {
        _setStartError(QStringLiteral("cannot open the upload database %1: %2").arg(UploadSessionStore::defaultPath(), errorText(e)));
        throw;
    }
    platform::HttpServerOptions options;
    options.connectionLimit = maxConnections;
    options.connectionsPerAddress = maxConnectionsPerAddress;
    options.preferredConnections = maxConnectionsOfPhone;
    options.preferredSuspended = maxWaitingRequestsOfPhone;
    options.connectionTimeoutSeconds = connectionTimeoutSeconds;
    options.headerTimeLimitMs = headerTimeLimitMs;
    options.minBodyBytesPerSecond = minBodyBytesPerSecond;
    options.bodyRateWindowMs = bodyRateWindowMs;
    options.suspendedLimit = maxWaitingRequests;
    options.suspendedPerAddress = maxWaitingRequestsPerAddress;
    options.suspendedTimeLimitMs = waitingRequestTimeLimitMs;
    // Held in a local until it listens, because a set `_server` means running to isRunning() and
    // to the check at the top.
    auto server = Platform::service<platform::HttpEngine>().createServer(buildRouter(), options);
    server->setPreferredAddress(_phoneAddress);
    try {
        server->start(address, listenPort);
    } catch (const std::exception &e) {
        _setStartError(errorText(e));
        throw;
    }
    _setStartError(QString());
    _stopped = false;
    _server = std::move(server);
    qCInfo(lcHttp).noquote() << QStringLiteral("HttpServerService listening on %1:%2").arg(address).arg(_server->port());
    _cleanUp.startTimer();
    // The server is already listening here, but start() completes only after this first clean-up.
    co_await cleanUp();
}

QCoro::Task<> HttpServerService::stop() {
    // Set even when no server was running; only a successful start() clears it.
    _stopped = true;
    _cleanUp.stopTimer();
    if (_server) {
        _server->stop();
        _server.reset();
    }
    co_return;
}

QCoro::Task<> HttpServerService::cleanUp() { return _cleanUp.run(); }

// An empty or unchanged address costs no database write. A failed write is only logged, so the
// request goes on and the new address still holds for this run.
void HttpServerService::phoneSeenAt(const QString &address) {
    if (address.isEmpty() || address == _phoneAddress)
        return;
    _phoneAddress = address;
    if (_server)
        _server->setPreferredAddress(address);
    try {
        sessionStore().setPhoneAddress(address);
    } catch (const std::exception &e) {
        qCWarning(lcHttp).noquote() << QStringLiteral("HttpServerService phone address not kept: ") + errorText(e);
    }
}

void HttpServerService::pairedByToken(const QString &uid) {
    // `uid` is captured by value, since the caller's reference may be gone when the queued call
    // runs.
    QMetaObject::invokeMethod(this, [this, uid] { emit onAuthSuccess(uid); }, Qt::QueuedConnection);
}

void HttpServerService::unpairRequested() {
    QMetaObject::invokeMethod(this, [this] { emit onDisconnectRequested(); }, Qt::QueuedConnection);
}

// The handlers capture `this`, so the router must not be used after the service is deleted.
platform::HttpRouter HttpServerService::buildRouter() {
    namespace failures = lan::failures;
    using lan::answered;
    platform::HttpRouter router;
    router.get(QStringLiteral("/ping"), [this](const HttpRequest &) { return _sessionRoutes.ping(); });
    router.post(QStringLiteral("/auth/token"),
                [this](const HttpRequest &r) { return answered(failures::authToken, _sessionRoutes.authToken(r)); });
    router.post(QStringLiteral("/upload/init"),
                [this](const HttpRequest &r) { return answered(failures::init, _uploadRoutes.init(r)); });
    router.get(QStringLiteral("/upload/<id>/status"), [this](const HttpRequest &r) {
        return answered(failures::status, _uploadRoutes.status(r.parameter(u"id")));
    });
    platform::HttpStreamingRoute pieceRoute;
    pieceRoute.maxLength = chunkSize;
    pieceRoute.open = [this](const HttpRequest &r) {
        const QString uploadId = r.parameter(u"id");
        return answered(failures::piece, _uploadRoutes.openPiece(r, uploadId, r.parameter(u"chunk")), uploadId);
    };
    // Wraps the status and reason in an exception without throwing it, so a refusal takes the same
    // failure table as an error from openPiece().
    pieceRoute.refuse = [](const HttpRequest &r, int status, const QString &reason) {
        return lan::failureAnswer(failures::piece, std::make_exception_ptr(lan::RequestError(status, reason)),
                                  r.parameter(u"id"));
    };
    // PUT /upload/abc/3 yields id "abc" and chunk "3". The method keeps this pattern apart from
    // GET /upload/abc/status and POST /upload/abc/complete, which have the same shape.
    router.addStreaming("PUT", QStringLiteral("/upload/<id>/<chunk>"), std::move(pieceRoute));
    router.post(QStringLiteral("/upload/<id>/complete"), [this](const HttpRequest &r) {
        const QString uploadId = r.parameter(u"id");
        return answered(failures::complete, _uploadRoutes.complete(r, uploadId), uploadId);
    });
    router.post(QStringLiteral("/media/delete"),
                [this](const HttpRequest &r) { return answered(failures::mediaDelete, _uploadRoutes.deleteMedia(r)); });
    router.post(QStringLiteral("/disconnect"), [this](const HttpRequest &) { return _sessionRoutes.disconnect(); });
    return router;
}

} // namespace kelvaro::app
