#pragma once

#include "services/upload_session_store.h"

#include "kelvaro/platform/http_engine.h"

#include <QObject>
#include <QString>
#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

namespace kelvaro::app {

// The LAN transfer server on port 3511: ping, the sign-in token hand-over, the chunked
// uploads of the phone, media deletion and the phone's unpair request.
class HttpServerService : public QObject {
    Q_OBJECT
public:
    static constexpr quint16 port = 3511;
    static constexpr qint64 chunkSize = 5 * 1024 * 1024;

    // Limits against abuse from the LAN.
    static constexpr unsigned maxConnections = 64;
    static constexpr unsigned maxConnectionsPerAddress = 16;
    static constexpr unsigned connectionTimeoutSeconds = 30;
    static constexpr int maxWaitingRequests = 32;
    static constexpr int waitingRequestTimeLimitMs = 120'000;

    static HttpServerService &instance();
    static void reset();

    // Opens the session store, binds 0.0.0.0:`port` (or the address and port given, for
    // tests) and removes expired sessions. Does nothing while running.
    QCoro::Task<> start(QString address = QStringLiteral("0.0.0.0"), quint16 listenPort = port);
    // Closes the listening server at once; the session store stays open.
    QCoro::Task<> stop();
    bool isRunning() const { return _server != nullptr; }
    // Stopped by stop() (a remote disconnect) and not started since.
    bool wasStopped() const { return _stopped; }
    quint16 boundPort() const;

    // The paired account every request is checked against.
    QString pairedUid() const { return _pairedUid; }
    void setPairedUid(const QString &uid) { _pairedUid = uid; }

    bool _isAuthorized(const std::optional<QString> &uid) const;

    // Where unfinished uploads are written: the application's cache, on the same disk as
    // the media in the usual set-up, so completing is a rename.
    static QString uploadDirectory();

    // The upload session database, opened on first use and kept open for good.
    UploadSessionStore &sessionStore();

signals:
    // Delivered after the request's handler has returned.
    void onAuthSuccess(const QString &uid);
    void onDisconnectRequested();

private:
    HttpServerService() = default;
    platform::HttpRouter buildRouter();

    QCoro::Task<platform::HttpResponse> _handlePing(platform::HttpRequest &request);
    QCoro::Task<platform::HttpResponse> _handleAuthToken(platform::HttpRequest &request);
    QCoro::Task<platform::HttpResponse> _handleInit(platform::HttpRequest &request);
    QCoro::Task<platform::HttpResponse> _handleStatus(platform::HttpRequest &request, QString uploadId);
    QCoro::Task<platform::HttpStreamStart> _handleChunk(platform::HttpRequest &request, QString uploadId,
                                                        QString chunk);
    QCoro::Task<platform::HttpResponse> _handleComplete(platform::HttpRequest &request, QString uploadId);
    QCoro::Task<platform::HttpResponse> _handleDeleteMedia(platform::HttpRequest &request);
    QCoro::Task<platform::HttpResponse> _handleDisconnect(platform::HttpRequest &request);

    static HttpServerService *_instance;
    std::unique_ptr<platform::HttpServer> _server;
    std::unique_ptr<UploadSessionStore> _db;
    QString _pairedUid;
    bool _stopped = false;
};

} // namespace kelvaro::app
