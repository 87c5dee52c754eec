#pragma once

#include "services/lan_requests.h"
#include "services/upload_session_store.h"

#include "kelvaro/common/media_walk.h"
#include "kelvaro/common/pairing.h"
#include "kelvaro/platform/http_engine.h"

#include <QElapsedTimer>
#include <QFuture>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>
#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

namespace kelvaro::app {

// The LAN transfer server on port 3511: ping, the sign-in token hand-over, the chunked
// uploads of the phone, media deletion and the phone's unpair request.
class HttpServerService : public QObject {
    Q_OBJECT
public:
    static constexpr quint16 port = common::lanPort;
    static constexpr qint64 chunkSize = lan::chunkSize;

    // Limits against abuse from the LAN. The address the paired phone last used keeps a share
    // of every limit that no other address can take: a few hosts on the LAN never crowd the
    // phone out.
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
    // Unfinished uploads: this many per address, and announced bytes that the free space of
    // the disks holds, less a reserve (a twentieth of the disk, at most the largest reserve),
    // counting what each upload still has to receive. Announced bytes of other addresses
    // never count.
    static constexpr int maxOpenSessionsPerAddress = 32;
    static constexpr int maxOpenSessionsOfPhone = 64;
    static constexpr int maxOpenSessions = 1024; // all addresses together, the phone's share included
    static constexpr qint64 largestFreeSpaceReserve = 512LL << 20;
    // A session that has received nothing new this long gives its place to a new one when needed.
    static constexpr qint64 idleSessionGraceMs = 10 * 60 * 1000;
    // The largest file one upload may announce.
    static constexpr qint64 maxUnfinishedBytes = lan::maxUnfinishedBytes;
    static constexpr int sessionCleanUpIntervalMs = 60 * 60 * 1000;
    // Searches of the media root by delete, per client address: a burst, then one per period.
    static constexpr int mediaSearchBurst = 6;
    static constexpr int mediaSearchPeriodMs = 10'000;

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
    QString pairedUid() const { return _pairedUid; }
    void setPairedUid(const QString &uid) { _pairedUid = uid; }

    // The address the paired phone last used ("" when none is known): a token hand-over or a
    // completed upload from it. Kept across runs.
    QString phoneAddress() const { return _phoneAddress; }

    // Where unfinished uploads are written (see UploadSessionStore::uploadDirectory).
    static QString uploadDirectory();

    // The upload session database, opened on first use and kept open for good.
    UploadSessionStore &sessionStore();

    // The route table; public for the fuzzers, which match requests against it.
    platform::HttpRouter buildRouter();

    // Bounds of the media root search of delete.
    common::WalkLimits mediaSearchLimits;

signals:
    // Delivered after the request's handler has returned.
    void onAuthSuccess(const QString &uid);
    void onDisconnectRequested();
    void startErrorChanged();
    // A piece stopped arriving (answered, refused or cut off); requests waiting for it go on.
    void pieceReleased();

private:
    HttpServerService();

    bool _isAuthorized(const std::optional<QString> &uid) const;
    QCoro::Task<platform::HttpResponse> _handlePing(const platform::HttpRequest &request);
    QCoro::Task<platform::HttpResponse> _handleAuthToken(const platform::HttpRequest &request);
    QCoro::Task<platform::HttpResponse> _handleInit(const platform::HttpRequest &request);
    QCoro::Task<platform::HttpResponse> _handleStatus(const platform::HttpRequest &request, QString uploadId);
    QCoro::Task<platform::HttpStreamStart> _handleChunk(const platform::HttpRequest &request, QString uploadId,
                                                        QString chunk);
    QCoro::Task<platform::HttpResponse> _handleComplete(const platform::HttpRequest &request, QString uploadId);
    QCoro::Task<platform::HttpResponse> _handleDeleteMedia(const platform::HttpRequest &request);
    QCoro::Task<platform::HttpResponse> _handleDisconnect(const platform::HttpRequest &request);

    QCoro::Task<platform::HttpResponse> _completeUpload(QString uploadId, std::optional<QByteArray> expectedHash);
    QCoro::Task<QString> _moveIntoPlace(UploadSession session, std::optional<QByteArray> expectedHash);
    // The upload's record in the cloud: the last step of complete, after the file is in place
    // and the session is marked completed; a repeated complete writes it again.
    QCoro::Task<> _recordCloudDelivery(UploadSession session);
    bool _isBusy(const QString &uploadId) const;
    // Whether every piece of the session is on the disk and whole; the first one that is not, else nullopt.
    std::optional<QString> _missingPiece(const UploadSession &session);
    void _notePhoneAddress(const QString &address);
    void _setStartError(const QString &error);
    // Whether an upload of `announced` bytes from `address` fits its share of the budget; when
    // it does, the sessions it pushes out are removed and their files returned for deletion.
    // Throws the refusal.
    QList<SessionFiles> _admit(const QString &address, qint64 announced, const QString &mediaRoot, qint64 now);
    // The session's temporary file, or nullopt (logged) when its row names another path.
    static std::optional<QString> _ownTemporaryFile(const UploadSession &session);
    bool _takeMediaSearch(const QString &address);

    friend class ChunkSink;

    static HttpServerService *_instance;
    std::unique_ptr<platform::HttpServer> _server;
    std::unique_ptr<UploadSessionStore> _db;
    QString _pairedUid;
    bool _stopped = false;
    QTimer _cleanUpTimer;
    bool _cleaning = false;
    // Completes running now, by upload: a second one for the same upload shares the answer.
    QHash<QString, QFuture<platform::HttpResponse>> _completing;
    // Pieces being received now, by upload: a second request for one of them waits for it.
    QHash<QString, QSet<qint64>> _piecesArriving;
    QString _phoneAddress;
    QString _startError;
    struct SearchBudget {
        double searches = 0;
        QElapsedTimer since;
    };
    QHash<QString, SearchBudget> _mediaSearches;
};

} // namespace kelvaro::app
