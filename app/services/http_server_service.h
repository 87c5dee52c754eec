#pragma once

#include "services/lan_requests.h"
#include "services/lan_server_state.h"
#include "services/lan_session_routes.h"
#include "services/lan_upload_routes.h"
#include "services/upload_admission.h"
#include "services/upload_clean_up.h"
#include "services/upload_filing.h"
#include "services/upload_session_store.h"
#include "services/uploads_at_work.h"

#include "kelvaro/common/pairing.h"
#include "kelvaro/platform/http_engine.h"

#include <QObject>
#include <QString>
#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>

namespace kelvaro::app {

// The LAN transfer server on port 3511: ping, the sign-in token hand-over, the chunked
// uploads of the phone, media deletion and the phone's unpair request. It starts and stops
// the engine, routes each request to its part and answers every failure through one wrapper
// (lan_failures.h); the parts are named by what they do (see the members below).
class HttpServerService : public QObject, public LanServerState {
    Q_OBJECT
public:
    static constexpr quint16 port = common::lanPort;
    static constexpr qint64 chunkSize = lan::chunkSize;

    // Limits against abuse from the LAN, for the engine. The address the paired phone last
    // used keeps a share of every limit that no other address can take; the shares of
    // unfinished uploads and of media searches are UploadAdmission's.
    static constexpr unsigned maxConnections = 64;
    static constexpr unsigned maxConnectionsPerAddress = 8;
    static constexpr unsigned maxConnectionsOfPhone = 16;
    static constexpr unsigned connectionTimeoutSeconds = 30;
    static constexpr int headerTimeLimitMs = 5'000;
    static constexpr qint64 minBodyBytesPerSecond = 2048;
    static constexpr int bodyRateWindowMs = 20'000;
    // Fewer waiting requests per address than connections: a phone whose completes wait still
    // reaches /ping, and two phones leave room for a third.
    static constexpr int maxWaitingRequests = 32;
    static constexpr int maxWaitingRequestsPerAddress = 6;
    static constexpr int maxWaitingRequestsOfPhone = 12;
    static constexpr int waitingRequestTimeLimitMs = 120'000;
    // The largest file one upload may announce.
    static constexpr qint64 maxUnfinishedBytes = lan::maxUnfinishedBytes;

    static HttpServerService &instance();
    static void reset();

    // Opens the session store, binds 0.0.0.0:`port` (or the address and port given, for
    // tests) and removes expired sessions. Does nothing while running.
    QCoro::Task<> start(QString address = QStringLiteral("0.0.0.0"), quint16 listenPort = port);
    // Closes the listening server at once; the session store stays open.
    QCoro::Task<> stop();
    // Removes expired open sessions with their files, and files no session owns any more
    // (temporary files, a copy's leftovers). Runs at start and then periodically.
    QCoro::Task<> cleanUp();
    bool isRunning() const { return _server != nullptr; }
    // Why the last start failed ("" when it did not): the window shows it, with the path to
    // look at.
    QString startError() const { return _startError; }
    static constexpr const char *startFailedText = "LAN सर्वर शुरू नहीं हो सका (LAN server could not start): ";
    // Stopped by stop() (a remote disconnect) and not started since.
    bool wasStopped() const { return _stopped; }
    quint16 boundPort() const;

    // The paired account every request is checked against; the pairing's owner sets it.
    QString pairedUid() const override { return _pairedUid; }
    void setPairedUid(const QString &uid) { _pairedUid = uid; }

    // Whoever completes token hand-overs; the pairing's owner sets it. Until then every token
    // counts as refused.
    void setTokenPairing(TokenPairing pairing) { _tokenPairing = std::move(pairing); }
    TokenPairing tokenPairing() const override { return _tokenPairing; }

    // The address the paired phone last used ("" when none is known): a token hand-over or a
    // completed upload from it. Kept across runs.
    QString phoneAddress() const override { return _phoneAddress; }

    // Where unfinished uploads are written (see UploadSessionStore::uploadDirectory).
    static QString uploadDirectory();

    // The upload session database, opened on first use and kept open for good.
    UploadSessionStore &sessionStore() override;

    // The route table; public for the fuzzers, which match requests against it.
    platform::HttpRouter buildRouter();

signals:
    // Delivered after the request's handler has returned.
    void onAuthSuccess(const QString &uid);
    void onDisconnectRequested();
    void startErrorChanged();

private:
    HttpServerService();

    // Notes where the phone is: the engine keeps its share for that address from now on.
    void phoneSeenAt(const QString &address) override;
    void pairedByToken(const QString &uid) override;
    void unpairRequested() override;
    void _setStartError(const QString &error);

    static HttpServerService *_instance;
    std::unique_ptr<platform::HttpServer> _server;
    std::unique_ptr<UploadSessionStore> _db;
    QString _pairedUid;
    TokenPairing _tokenPairing;
    bool _stopped = false;
    QString _phoneAddress;
    QString _startError;

    UploadsAtWork _atWork;
    UploadAdmission _admission{*this, _atWork};
    UploadFiling _filing{*this};
    UploadCleanUp _cleanUp{*this, _atWork};
    SessionRoutes _sessionRoutes{*this};
    UploadRoutes _uploadRoutes{*this, _atWork, _admission, _filing};
};

} // namespace kelvaro::app
