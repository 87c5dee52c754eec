#include "services/http_server_service.h"

#include "services/disk_work.h"
#include "services/media_index.h"
#include "services/own_files.h"
#include "services/pairing_service.h"
#include "services/storage_settings_service.h"
#include "services/transfer_manager.h"

#include "kelvaro/common/cloud_documents.h"
#include "kelvaro/common/path_rules.h"
#include "kelvaro/common/uuid.h"
#include "kelvaro/platform/cloud.h"
#include "kelvaro/platform/log.h"
#include "kelvaro/platform/tasks.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QPointer>
#include <QPromise>
#include <QStandardPaths>
#include <QStorageInfo>
#include <qcoro/qcorofuture.h>
#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotimer.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <functional>

namespace kelvaro::app {

using platform::HttpRequest;
using platform::HttpResponse;
using platform::HttpStreamStart;
using platform::OrderedJsonObject;
using platform::Platform;
using namespace std::chrono_literals;
namespace documents = common::documents;
using common::documents::field;

namespace {

const QString unauthorizedError = QStringLiteral("Unauthorized: paired UID mismatch");
const QString uploadFilePrefix = QStringLiteral("brevanta_upload_");
const QString sessionNotFound = QStringLiteral("Session not found");

HttpResponse jsonError(int status, const QString &error) {
    return HttpResponse::json(status, OrderedJsonObject{{QStringLiteral("error"), error}});
}

QString systemError(const QString &doing, int error = errno) {
    return QStringLiteral("%1: %2").arg(doing, QString::fromLocal8Bit(std::strerror(error)));
}


// The survey folder of a session below the media root: the folder name, else the survey
// identifier, else none (the root itself).
std::optional<QString> surveyFolder(const UploadSession &session) {
    if (session.folderName && !session.folderName->isEmpty())
        return session.folderName;
    if (session.surveyId && !session.surveyId->isEmpty())
        return session.surveyId;
    return std::nullopt;
}

// Where complete puts the session's file under `mediaRoot`; throws for a name the rule of the
// program's own files refuses.
QString finalPathOf(const QString &mediaRoot, const UploadSession &session) {
    return ownFiles::targetPath(mediaRoot, surveyFolder(session), session.fileName);
}

// A final path read back from the database counts only when it is one that complete derives
// for this session (under the media root of that time): its survey folder and its name.
bool isDerivedFinalPath(const QString &path, const UploadSession &session) {
    const QFileInfo file(path);
    const std::optional<QString> folder = surveyFolder(session);
    if (!file.isAbsolute() || file.fileName() != session.fileName)
        return false;
    if (folder && QFileInfo(file.path()).fileName() != *folder)
        return false;
    return !ownFiles::rule()(ownFiles::resolved(file.path()) + u'/' + file.fileName());
}

// The media index's row of a session's file at `finalPath`.
MediaIndex::File indexEntryOf(const UploadSession &session, const QString &finalPath, const std::optional<QByteArray> &sha256) {
    MediaIndex::File file;
    const QString directory = QFileInfo(finalPath).path();
    if (surveyFolder(session)) {
        file.root = QFileInfo(directory).path();
        file.folder = QFileInfo(directory).fileName();
    } else {
        file.root = directory;
    }
    file.fileName = session.fileName;
    file.surveyId = session.surveyId.value_or(QString());
    file.mediaId = session.mediaId.value_or(QString());
    file.road = MediaIndex::Road::Lan;
    file.sha256 = sha256.value_or(QByteArray());
    return file;
}

// The index says which survey a file belongs to; a failure there costs the count on a card,
// never the upload, and the next start files what the disk holds.
void noteInIndex(const std::function<void()> &write) {
    try {
        write();
    } catch (const std::exception &e) {
        qCWarning(lcHttp).noquote() << QStringLiteral("HttpServerService media index error: ") + errorText(e);
    }
}

// Bytes that uploads may still take on the volume of `path`: what is free for unprivileged
// writers, less a reserve the system and the surveyor keep. Nullopt when unknown.
std::optional<qint64> usableBytes(const QString &path) {
    const QStorageInfo volume(path);
    if (!volume.isValid() || volume.bytesAvailable() < 0)
        return std::nullopt;
    const qint64 reserve = std::min(HttpServerService::largestFreeSpaceReserve, volume.bytesTotal() / 20);
    return std::max<qint64>(0, volume.bytesAvailable() - reserve);
}

} // namespace

// Receives one piece into the temporary file at its offset, and records it once it is on the
// disk. It holds the piece for its upload while it lives: no other request writes there meanwhile.
class ChunkSink : public platform::HttpBodySink {
public:
    using Check = disk::ChunkWriter::Check;

    ChunkSink(int fd, QString uploadId, qint64 chunk, qint64 length, std::optional<QByteArray> expectedHash, Check check,
              std::optional<qint64> acknowledgedBytes)
        : _writer(fd, chunk, HttpServerService::chunkSize, length, check, expectedHash, recordOf(uploadId, chunk, length)),
          _uploadId(std::move(uploadId)), _chunk(chunk), _expectedHash(std::move(expectedHash)),
          _acknowledgedBytes(acknowledgedBytes), _service(&HttpServerService::instance()) {
        _service->_piecesArriving[_uploadId].insert(_chunk);
    }
    ~ChunkSink() override {
        if (!_service)
            return;
        QSet<qint64> &arriving = _service->_piecesArriving[_uploadId];
        arriving.remove(_chunk);
        if (arriving.isEmpty())
            _service->_piecesArriving.remove(_uploadId);
        // Not from inside this destructor: a waiting request would resume, and make its own sink, under it.
        QMetaObject::invokeMethod(_service, &HttpServerService::pieceReleased, Qt::QueuedConnection);
    }

    // On the HTTP engine's thread: only hands the bytes to the writer's worker.
    bool write(qint64 offset, QByteArrayView piece, const Resume &resume) override { return _writer.write(offset, piece, resume); }

    QCoro::Task<HttpResponse> finish(std::optional<QString> error) override {
        try {
            if (error) {
                co_await _writer.settle();
                throw Error(*error);
            }
            if (_acknowledgedBytes && !_expectedHash) {
                // Sent again without a checksum: the bytes on the disk were acknowledged and stay.
                // The same bytes again are welcome; others are refused.
                const bool same = co_await _writer.matchesDisk(*_acknowledgedBytes);
                if (!same)
                    co_return HttpResponse::text(409, QStringLiteral("Chunk error: piece %1 was received before with other "
                                                                     "bytes, which are kept; send it with %2 to replace them")
                                                          .arg(_chunk)
                                                          .arg(QLatin1String(lan::chunkHashHeader)));
                co_return HttpResponse::text(200, QStringLiteral("OK"));
            }
            co_await _writer.finish();
            TransferManager::instance().addBytes(_writer.written(), _uploadId);
            co_return HttpResponse::text(200, QStringLiteral("OK"));
        } catch (const std::exception &e) {
            TransferManager::instance().failTransfer(_uploadId, errorText(e));
            co_return HttpResponse::text(500, QStringLiteral("Chunk error: ") + errorText(e));
        }
    }

private:
    // Notes the piece as on the disk once it is there; on a worker.
    static std::function<void()> recordOf(const QString &uploadId, qint64 chunk, qint64 length) {
        return [chunkLog = HttpServerService::instance().sessionStore().chunkLog(), uploadId, chunk, length] {
            chunkLog->recordPiece(uploadId, chunk, length, QDateTime::currentMSecsSinceEpoch());
        };
    }

    disk::ChunkWriter _writer;
    QString _uploadId;
    qint64 _chunk;
    std::optional<QByteArray> _expectedHash;
    std::optional<qint64> _acknowledgedBytes;
    QPointer<HttpServerService> _service;
};

HttpServerService *HttpServerService::_instance = nullptr;

HttpServerService &HttpServerService::instance() {
    if (!_instance)
        _instance = new HttpServerService();
    return *_instance;
}

void HttpServerService::reset() {
    delete _instance;
    _instance = nullptr;
}

HttpServerService::HttpServerService() {
    _cleanUpTimer.setInterval(sessionCleanUpIntervalMs);
    connect(&_cleanUpTimer, &QTimer::timeout, this,
            [this] { runDetached(cleanUp(), QStringLiteral("HttpServerService clean-up error: "), lcHttp()); });
}

QString HttpServerService::uploadDirectory() { return UploadSessionStore::uploadDirectory(); }

std::optional<QString> HttpServerService::_ownTemporaryFile(const UploadSession &session) {
    std::optional<QString> file = UploadSessionStore::ownTemporaryFile(session.uploadId, session.filePath);
    if (!file)
        qCWarning(lcHttp).noquote() << QStringLiteral("HttpServerService: upload %1 names %2, not its own temporary file; left alone")
                                           .arg(session.uploadId, common::quotedName(session.filePath));
    return file;
}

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

QCoro::Task<> HttpServerService::start(QString address, quint16 listenPort) {
    if (_server)
        co_return;
    try {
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
    // A session abandoned now is removed within a day and an interval, whenever the
    // program was started.
    _cleanUpTimer.start();
    co_await cleanUp();
}

QCoro::Task<> HttpServerService::stop() {
    _stopped = true;
    _cleanUpTimer.stop();
    if (_server) {
        _server->stop();
        _server.reset();
    }
    co_return;
}

bool HttpServerService::_isBusy(const QString &uploadId) const {
    return _completing.contains(uploadId) || _piecesArriving.contains(uploadId);
}

void HttpServerService::_notePhoneAddress(const QString &address) {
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

std::optional<QString> HttpServerService::_missingPiece(const UploadSession &session) {
    const QList<UploadSessionStore::Piece> pieces = sessionStore().pieces(session.uploadId);
    const qint64 announced = session.totalBytes > 0 ? lan::chunkLimit(session.totalBytes, 0) : session.totalChunks;
    const qint64 count = std::max(announced, pieces.isEmpty() ? 0 : pieces.last().chunk + 1);
    qint64 next = 0;
    for (const UploadSessionStore::Piece &piece : pieces) {
        if (piece.chunk != next)
            break;
        // Every piece but the last fills its 5 MiB; a shorter one leaves a gap after it.
        if (piece.chunk < count - 1 && piece.bytes != chunkSize)
            return QStringLiteral("piece %1 has %2 of its %3 bytes; send it again").arg(piece.chunk).arg(piece.bytes).arg(chunkSize);
        ++next;
    }
    if (next < count)
        return QStringLiteral("piece %1 of %2 has not been received; send it, then complete again").arg(next).arg(count);
    return std::nullopt;
}

QList<SessionFiles> HttpServerService::_admit(const QString &address, qint64 announced, const QString &mediaRoot, qint64 now) {
    UploadSessionStore &store = sessionStore();
    const QList<UploadSessionStore::OpenSession> open = store.openSessions(now - UploadSessionStore::sessionLifetimeMs);
    const bool phone = !_phoneAddress.isEmpty() && address == _phoneAddress;
    const auto isPhones = [this](const UploadSessionStore::OpenSession &s) { return !_phoneAddress.isEmpty() && s.address == _phoneAddress; };
    // Progress, not age: a session that keeps receiving keeps its place, one that stopped gives it up.
    const auto mayGo = [this, now](const UploadSessionStore::OpenSession &s) {
        return s.lastProgressAt < now - idleSessionGraceMs && !_isBusy(s.uploadId);
    };
    const int myLimit = phone ? maxOpenSessionsOfPhone : maxOpenSessionsPerAddress;
    // The phone's share is its own; everyone else shares the rest.
    const int sharedLimit = maxOpenSessions - maxOpenSessionsOfPhone;
    QStringList pushOut;
    qsizetype mine = std::count_if(open.cbegin(), open.cend(), [&](const auto &s) { return s.address == address; });
    qsizetype shared = std::count_if(open.cbegin(), open.cend(), [&](const auto &s) { return !isPhones(s); });
    // Room is made from this address's own idle sessions first, then, for another address
    // than the phone's, from the idle sessions of the shared part.
    for (const bool own : {true, false}) {
        for (const UploadSessionStore::OpenSession &s : open) {
            const bool full = own ? mine >= myLimit : !phone && shared >= sharedLimit;
            if (!full)
                break;
            if ((own && s.address != address) || (!own && isPhones(s)) || pushOut.contains(s.uploadId) || !mayGo(s))
                continue;
            pushOut << s.uploadId;
            if (!isPhones(s))
                --shared;
            if (s.address == address)
                --mine;
        }
    }
    QString refusal;
    if (mine >= myLimit) {
        refusal = QStringLiteral("too many unfinished uploads from %1 (%2); complete them or let them expire").arg(address).arg(mine);
    } else if (!phone && shared >= sharedLimit) {
        refusal = QStringLiteral("too many unfinished uploads (%1); complete them or let them expire").arg(shared);
    } else {
        // What this address's unfinished uploads may still write, the new one included, must
        // fit the free space of both disks: the upload folder's now, the media root's at complete.
        // What they hold counts from the pieces really on the disk.
        qint64 needed = announced;
        for (const UploadSessionStore::OpenSession &s : open) {
            if (s.address == address && !pushOut.contains(s.uploadId))
                needed += std::max<qint64>(0, lan::reservedBytes(s.totalBytes, s.totalChunks) - s.receivedBytes);
        }
        std::optional<qint64> usable = usableBytes(uploadDirectory());
        if (const std::optional<qint64> media = usableBytes(mediaRoot); media && (!usable || *media < *usable))
            usable = media;
        if (usable && needed > *usable)
            refusal = QStringLiteral("not enough free space: unfinished uploads from %1 need %2 bytes, %3 are free "
                                     "beside the disk's reserve")
                          .arg(address)
                          .arg(needed)
                          .arg(*usable);
    }
    if (!refusal.isEmpty()) {
        qCWarning(lcHttp).noquote() << QStringLiteral("HttpServerService init refused: ") + refusal;
        throw Error(refusal);
    }
    const QList<SessionFiles> removed = store.removeOpen(pushOut);
    for (const SessionFiles &files : removed)
        TransferManager::instance().failTransfer(files.uploadId, QStringLiteral("the upload received nothing for a while and gave its place to a new one"));
    if (!removed.isEmpty())
        qCInfo(lcHttp).noquote() << QStringLiteral("HttpServerService removed %1 unfinished uploads that received nothing for %2 minutes")
                                        .arg(removed.size())
                                        .arg(idleSessionGraceMs / 60000);
    return removed;
}

QCoro::Task<> HttpServerService::cleanUp() {
    if (_cleaning)
        co_return;
    _cleaning = true;
    try {
        UploadSessionStore &store = sessionStore();
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        // The rows go first, so no request opens a file that is about to go; the files are
        // deleted off the event loop (a large one can take a while). An upload that is at
        // work right now is left to the next round.
        QList<SessionFiles> expired;
        QStringList expiredIds;
        for (const SessionFiles &files : store.expiredSessions(now)) {
            if (_isBusy(files.uploadId))
                continue;
            expired << files;
            expiredIds << files.uploadId;
        }
        QList<SessionFiles> staleCopies;
        for (const SessionFiles &files : store.unfinishedMoves()) {
            if (!_isBusy(files.uploadId) && !expiredIds.contains(files.uploadId))
                staleCopies << SessionFiles{files.uploadId, QString(), files.finalPath};
        }
        const int removed = store.removeExpired(expiredIds, now);
        for (const QString &uploadId : expiredIds)
            TransferManager::instance().failTransfer(uploadId, QStringLiteral("the upload expired"));
        const QString uploads = uploadDirectory();
        QStringList uploadFiles;
        std::function<void()> deleteExpired = [expired, staleCopies, uploads, &uploadFiles] {
            for (const SessionFiles &files : expired + staleCopies)
                UploadSessionStore::deleteSessionFiles(files);
            const QDir folder(uploads);
            uploadFiles = folder.entryList({uploadFilePrefix + u'*'}, QDir::Files | QDir::Hidden | QDir::System);
        };
        co_await disk::onWorker(std::move(deleteExpired));

        // Temporary files whose session is gone (a failed deletion, a crash between steps).
        QList<SessionFiles> orphans;
        for (const QString &name : uploadFiles) {
            const QString uploadId = name.mid(uploadFilePrefix.size());
            if (!_isBusy(uploadId) && !store.find(uploadId))
                orphans << SessionFiles{uploadId, uploads + u'/' + name, std::nullopt};
        }
        if (!orphans.isEmpty()) {
            std::function<void()> deleteOrphans = [orphans] {
                for (const SessionFiles &files : orphans)
                    UploadSessionStore::deleteSessionFiles(files);
            };
            co_await disk::onWorker(std::move(deleteOrphans));
        }
        if (removed > 0 || !orphans.isEmpty())
            qCInfo(lcHttp).noquote() << QStringLiteral("HttpServerService removed %1 expired upload sessions and %2 orphaned files")
                                            .arg(removed)
                                            .arg(orphans.size());
    } catch (const std::exception &e) {
        qCWarning(lcHttp).noquote() << QStringLiteral("HttpServerService clean-up error: ") + errorText(e);
    }
    _cleaning = false;
}

bool HttpServerService::_isAuthorized(const std::optional<QString> &uid) const {
    const QString expected = common::accountFor(_pairedUid);
    return !expected.isEmpty() && uid && *uid == expected;
}

bool HttpServerService::_takeMediaSearch(const QString &address) {
    SearchBudget &budget = _mediaSearches[address];
    if (!budget.since.isValid()) {
        budget.searches = mediaSearchBurst;
    } else {
        budget.searches = std::min<double>(mediaSearchBurst, budget.searches + double(budget.since.elapsed()) / mediaSearchPeriodMs);
    }
    budget.since.start();
    // Addresses whose budget is full again need no entry.
    for (auto it = _mediaSearches.begin(); it != _mediaSearches.end();) {
        const bool full = it.key() != address && it->searches + double(it->since.elapsed()) / mediaSearchPeriodMs >= mediaSearchBurst;
        it = full ? _mediaSearches.erase(it) : std::next(it);
    }
    if (budget.searches < 1)
        return false;
    budget.searches -= 1;
    return true;
}

platform::HttpRouter HttpServerService::buildRouter() {
    platform::HttpRouter router;
    router.get(QStringLiteral("/ping"), [this](const HttpRequest &r) { return _handlePing(r); });
    router.post(QStringLiteral("/auth/token"), [this](const HttpRequest &r) { return _handleAuthToken(r); });
    router.post(QStringLiteral("/upload/init"), [this](const HttpRequest &r) { return _handleInit(r); });
    router.get(QStringLiteral("/upload/<id>/status"),
               [this](const HttpRequest &r) { return _handleStatus(r, r.parameter(u"id")); });
    platform::HttpStreamingRoute chunkRoute;
    chunkRoute.maxLength = chunkSize;
    chunkRoute.open = [this](const HttpRequest &r) { return _handleChunk(r, r.parameter(u"id"), r.parameter(u"chunk")); };
    chunkRoute.refuse = [](const HttpRequest &r, int status, const QString &reason) {
        TransferManager::instance().failTransfer(r.parameter(u"id"), reason);
        return HttpResponse::text(status, QStringLiteral("Chunk error: ") + reason);
    };
    router.addStreaming("PUT", QStringLiteral("/upload/<id>/<chunk>"), std::move(chunkRoute));
    router.post(QStringLiteral("/upload/<id>/complete"),
                [this](const HttpRequest &r) { return _handleComplete(r, r.parameter(u"id")); });
    router.post(QStringLiteral("/media/delete"), [this](const HttpRequest &r) { return _handleDeleteMedia(r); });
    router.post(QStringLiteral("/disconnect"), [this](const HttpRequest &r) { return _handleDisconnect(r); });
    return router;
}

QCoro::Task<HttpResponse> HttpServerService::_handlePing(const HttpRequest &) {
    // The account its owner gave the server (restored at start, set by every pairing, cleared
    // by every unpairing), else the signed-in one.
    const QString uid = common::accountFor(_pairedUid);
    co_return HttpResponse::json(200, OrderedJsonObject{{QStringLiteral("status"), QStringLiteral("online")},
                                                        {QStringLiteral("uid"), uid}});
}

QCoro::Task<HttpResponse> HttpServerService::_handleAuthToken(const HttpRequest &request) {
    try {
        const lan::TokenFields fields = lan::readTokenFields(request.jsonObject());
        if (!fields.token)
            co_return jsonError(400, QStringLiteral("Missing token parameter"));

        // The pairing's owner signs in, stores the pairing and gives this server its account.
        const PairingService::Completion paired =
            co_await PairingService::instance().completeByLanToken(*fields.token, fields.email.value_or(QString()));
        if (paired.uid.isEmpty())
            co_return jsonError(500, QStringLiteral("Failed to establish paired session: missing UID"));

        // Only the phone holds a sign-in token for the account: this is the phone's address.
        _notePhoneAddress(request.peerAddress);
        QMetaObject::invokeMethod(this, [this, uid = paired.uid] { emit onAuthSuccess(uid); }, Qt::QueuedConnection);
        co_return HttpResponse::json(200, OrderedJsonObject{{QStringLiteral("success"), true},
                                                            {QStringLiteral("uid"), paired.uid},
                                                            {QStringLiteral("email"), paired.email}});
    } catch (const std::exception &e) {
        co_return jsonError(500, errorText(e));
    }
}

QCoro::Task<HttpResponse> HttpServerService::_handleInit(const HttpRequest &request) {
    try {
        const QJsonObject body = request.jsonObject();
        if (!_isAuthorized(lan::namedAccount(request, body)))
            co_return jsonError(403, unauthorizedError);
        const lan::InitFields fields = lan::readInitFields(body);

        // Where complete will put the file: a name the file system cannot store, or one of the
        // program's own files, is refused now, before any byte moves.
        const QString root = co_await StorageSettingsService::instance().getMediaDirectory();
        ownFiles::targetPath(root, fields.folderName, fields.fileName);
        const QString directory = uploadDirectory();
        if (!QDir().mkpath(directory))
            throw Error(QStringLiteral("cannot create the upload folder %1").arg(directory));

        UploadSession session;
        session.fileName = fields.fileName;
        session.totalChunks = fields.totalChunks;
        session.totalBytes = fields.totalBytes;
        session.mediaId = fields.mediaId;
        session.surveyId = fields.surveyId;
        session.mediaType = fields.mediaType;
        session.gpsLocation = fields.gpsLocation;
        session.folderName = fields.folderName;
        session.uploadId = common::newUuid();
        session.filePath = UploadSessionStore::temporaryPath(session.uploadId);
        session.lastChunk = -1;
        session.createdAt = QDateTime::currentMSecsSinceEpoch();
        session.completed = false;
        // Decided and recorded with no wait in between, so that inits arriving together are
        // weighed one after the other.
        const QList<SessionFiles> pushedOut = _admit(request.peerAddress, lan::reservedBytes(fields.totalBytes, fields.totalChunks),
                                                     root, session.createdAt);
        sessionStore().insert(session, request.peerAddress);
        if (!pushedOut.isEmpty()) {
            std::function<void()> deletePushedOut = [pushedOut] {
                for (const SessionFiles &files : pushedOut)
                    UploadSessionStore::deleteSessionFiles(files);
            };
            co_await disk::onWorker(std::move(deletePushedOut));
        }

        // The file's name must outlast a power cut too, or the pieces flushed into it would
        // be lost with it.
        std::function<void()> create = [path = session.filePath, directory] {
            QFile file(path);
            if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
                throw Error(QStringLiteral("cannot create %1: %2").arg(path, file.errorString()));
            file.close();
            disk::flushPath(directory, true);
        };
        co_await disk::onWorker(std::move(create));

        TransferManager::instance().startTransfer(session.fileName, session.uploadId,
                                                  QString::fromLatin1(TransferItem::sourceDirect), session.surveyId,
                                                  session.totalBytes, fields.vehicleNumber);
        co_return HttpResponse::json(200, OrderedJsonObject{{QStringLiteral("uploadId"), session.uploadId}});
    } catch (const std::exception &e) {
        co_return HttpResponse::text(500, QStringLiteral("Init failed: ") + errorText(e));
    }
}

QCoro::Task<HttpResponse> HttpServerService::_handleStatus(const HttpRequest &, QString uploadId) {
    std::optional<UploadSession> session;
    try {
        session = sessionStore().find(uploadId);
    } catch (const std::exception &e) {
        qCWarning(lcHttp).noquote() << QStringLiteral("HttpServerService status error: ") + errorText(e);
        co_return HttpResponse::text(500, QStringLiteral("Internal Server Error"));
    }
    if (!session)
        co_return HttpResponse::text(404, sessionNotFound);
    // The highest piece up to which every piece is on the disk: a phone that goes on from
    // there sends every missing one. (A completed upload has them all.)
    qint64 lastChunk = session->lastChunk;
    try {
        if (!session->completed)
            lastChunk = sessionStore().contiguousPieces(uploadId);
    } catch (const std::exception &e) {
        qCWarning(lcHttp).noquote() << QStringLiteral("HttpServerService status error: ") + errorText(e);
        co_return HttpResponse::text(500, QStringLiteral("Internal Server Error"));
    }
    co_return HttpResponse::json(200, OrderedJsonObject{{QStringLiteral("lastChunk"), lastChunk}});
}

QCoro::Task<HttpStreamStart> HttpServerService::_handleChunk(const HttpRequest &request, QString uploadId, QString chunkText) {
    try {
        const qint64 chunk = lan::parseChunkIndex(chunkText);
        std::optional<QByteArray> expectedHash = lan::sha256Header(request, lan::chunkHashHeader);
        const qint64 length = request.contentLength.value_or(0);
        std::optional<UploadSession> session;
        std::optional<QString> file;
        // One request per piece at a time. A second one (a retry while the first still
        // arrives) waits for it, then is weighed against what the first left on the disk.
        for (;;) {
            session = sessionStore().find(uploadId);
            // A row that names any other file than its own temporary one is none of ours.
            file = session ? _ownTemporaryFile(*session) : std::nullopt;
            if (!file)
                co_return HttpStreamStart::reject(HttpResponse::text(404, sessionNotFound));
            // A piece past the announced size would make a file as large as the index asks for.
            const qint64 limit = lan::chunkLimit(session->totalBytes, session->totalChunks);
            if (chunk >= limit)
                throw Error(QStringLiteral("piece index %1 is beyond the %2 pieces of this upload").arg(chunk).arg(limit));
            // Its file is moving to (or already is) the survey folder: nothing may write into it.
            if (session->completed || _completing.contains(uploadId))
                throw Error(QStringLiteral("the upload has been completed"));
            if (!_piecesArriving.value(uploadId).contains(chunk))
                break;
            co_await qCoro(this, &HttpServerService::pieceReleased);
        }
        // Decided with no wait between here and the sink that holds the piece.
        const std::optional<UploadSessionStore::Piece> acknowledged = sessionStore().piece(uploadId, chunk);
        // No O_CREAT: a temporary file that is gone is not remade with holes where
        // acknowledged pieces were.
        const int fd = ::open(QFile::encodeName(*file).constData(), O_RDWR | O_CLOEXEC);
        if (fd < 0)
            throw Error(systemError(QStringLiteral("cannot open the upload file")));
        // Acknowledged bytes are replaced only by bytes known to be right: with a checksum, once
        // it matched; without one, never (the same bytes again are only compared).
        using Check = disk::ChunkWriter::Check;
        const Check check = acknowledged ? (expectedHash ? Check::HashThenWrite : Check::Compare)
                                         : (expectedHash ? Check::Hash : Check::None);
        co_return HttpStreamStart::accept(std::make_unique<ChunkSink>(
            fd, uploadId, chunk, length, std::move(expectedHash), check,
            acknowledged ? std::optional<qint64>(acknowledged->bytes) : std::nullopt));
    } catch (const std::exception &e) {
        TransferManager::instance().failTransfer(uploadId, errorText(e));
        co_return HttpStreamStart::reject(HttpResponse::text(500, QStringLiteral("Chunk error: ") + errorText(e)));
    }
}

QCoro::Task<HttpResponse> HttpServerService::_handleComplete(const HttpRequest &request, QString uploadId) {
    const QString peer = request.peerAddress;
    std::optional<QByteArray> expectedHash;
    try {
        expectedHash = lan::sha256Header(request, lan::fileHashHeader);
    } catch (const std::exception &e) {
        TransferManager::instance().failTransfer(uploadId, errorText(e));
        co_return HttpResponse::text(500, QStringLiteral("Complete failed: ") + errorText(e));
    }
    // Two completes of one upload at once (two connections, or a retry while a slow one
    // still copies): the second waits for the first and gets its answer; the file moves once.
    if (_completing.contains(uploadId)) {
        QFuture<HttpResponse> running = _completing.value(uploadId);
        co_await running;
        co_return running.result();
    }
    QPromise<HttpResponse> promise;
    promise.start();
    _completing.insert(uploadId, promise.future());
    HttpResponse response = HttpResponse::text(500, QStringLiteral("Complete failed: unknown error"));
    try {
        response = co_await _completeUpload(uploadId, std::move(expectedHash));
        // A whole file delivered: that is where the phone is.
        if (response.status == 200)
            _notePhoneAddress(peer);
    } catch (const std::exception &e) {
        response = HttpResponse::text(500, QStringLiteral("Complete failed: ") + errorText(e));
    }
    _completing.remove(uploadId);
    promise.addResult(response);
    promise.finish();
    co_return response;
}

QCoro::Task<HttpResponse> HttpServerService::_completeUpload(QString uploadId, std::optional<QByteArray> expectedHash) {
    std::optional<UploadSession> session;
    try {
        session = sessionStore().find(uploadId);
    } catch (const std::exception &e) {
        TransferManager::instance().failTransfer(uploadId, errorText(e));
        co_return HttpResponse::text(500, QStringLiteral("Complete failed: ") + errorText(e));
    }
    if (!session || (!session->completed && !_ownTemporaryFile(*session)))
        co_return HttpResponse::text(404, sessionNotFound);
    try {
        // A piece still arriving for this upload lands in its file first.
        while (_piecesArriving.contains(uploadId))
            co_await qCoro(this, &HttpServerService::pieceReleased);
        QString finalPath;
        if (session->completed) {
            // A repeated complete (its answer was lost): the file is where it went.
            // (No co_await inside a larger expression: this compiler mishandles its temporaries.)
            finalPath = sessionStore().recordedMove(uploadId).value_or(QString());
            if (finalPath.isEmpty() || !isDerivedFinalPath(finalPath, *session)) {
                const QString root = co_await StorageSettingsService::instance().getMediaDirectory();
                finalPath = finalPathOf(root, *session);
            }
        } else {
            // A file with holes is no file: the phone learns which piece to send. The upload
            // itself goes on.
            if (const std::optional<QString> missing = _missingPiece(*session))
                co_return HttpResponse::text(500, QStringLiteral("Complete failed: ") + *missing);
            finalPath = co_await _moveIntoPlace(*session, std::move(expectedHash));
        }
        co_await _recordCloudDelivery(*session);
        TransferManager::instance().completeTransfer(uploadId, finalPath);
        co_return HttpResponse::json(200, OrderedJsonObject{{QStringLiteral("success"), true}});
    } catch (const std::exception &e) {
        TransferManager::instance().failTransfer(uploadId, errorText(e));
        co_return HttpResponse::text(500, QStringLiteral("Complete failed: ") + errorText(e));
    }
}

QCoro::Task<QString> HttpServerService::_moveIntoPlace(UploadSession session, std::optional<QByteArray> expectedHash) {
    const std::optional<QString> temporary = _ownTemporaryFile(session);
    if (!temporary)
        throw Error(QStringLiteral("the upload's file is not where this program keeps it"));
    const QString root = co_await StorageSettingsService::instance().getMediaDirectory();
    QString finalPath = finalPathOf(root, session);
    const QString directory = QFileInfo(finalPath).path();
    std::optional<QString> recorded = sessionStore().recordedMove(session.uploadId);
    if (recorded && !isDerivedFinalPath(*recorded, session)) {
        qCWarning(lcHttp).noquote() << QStringLiteral("HttpServerService: upload %1 recorded a move to %2, which is not its own; ignored")
                                           .arg(session.uploadId, common::quotedName(*recorded));
        recorded.reset();
    }

    // Where the file is: still in the upload folder, or already moved by an earlier complete
    // that failed after the rename (its record says where).
    bool moved = false;
    std::function<void()> look = [&moved, &finalPath, directory, recorded, temporary = *temporary, expectedHash] {
        if (!QDir().mkpath(directory))
            throw Error(QStringLiteral("cannot create the folder %1").arg(directory));
        QString file = temporary;
        if (!QFileInfo(temporary).isFile()) {
            if (!recorded || !QFileInfo(*recorded).isFile())
                throw Error(QStringLiteral("the uploaded file %1 is missing").arg(temporary));
            moved = true;
            finalPath = *recorded;
            file = *recorded;
        }
        if (expectedHash) {
            const QByteArray actual = disk::sha256Of(file);
            if (actual != *expectedHash)
                throw disk::ChecksumMismatch(*expectedHash, actual);
        }
    };
    co_await disk::onWorker(std::move(look));

    // Recorded (durably) before the rename, so that whatever fails after it, a retry knows
    // the file at the final path for this upload's; and so does the media index.
    MediaIndex::File filed = indexEntryOf(session, finalPath, expectedHash);
    if (!moved)
        sessionStore().recordMove(session.uploadId, finalPath);
    noteInIndex([&] { MediaIndex::instance().intend(filed); });
    std::function<void()> moveAndFlush = [moved, temporary = *temporary, finalPath, uploadId = session.uploadId, &filed] {
        if (!moved)
            disk::moveIntoPlace(temporary, finalPath, UploadSessionStore::partPath(finalPath, uploadId));
        disk::flushPath(finalPath, false);
        disk::flushPath(QFileInfo(finalPath).absolutePath(), true);
        filed.size = QFileInfo(finalPath).size();
    };
    co_await disk::onWorker(std::move(moveAndFlush));
    if (!sessionStore().markCompleted(session.uploadId))
        throw Error(QStringLiteral("the upload session was removed while it was completed"));
    noteInIndex([&] { MediaIndex::instance().record(filed); });
    co_return finalPath;
}

QCoro::Task<> HttpServerService::_recordCloudDelivery(UploadSession session) {
    const QString account = common::accountFor(_pairedUid);
    if (account.isEmpty())
        co_return;
    const QString mediaId = session.mediaId.value_or(QString());
    if (!mediaId.isEmpty())
        documents::requireIdentifier(mediaId, "upload record");
    platform::DocumentStoreClient *store = nullptr;
    try {
        store = &Platform::service<platform::DocumentStoreClient>();
    } catch (const platform::ServiceUnavailable &e) {
        // A program without a cloud has nowhere to record it; the file itself is safe.
        qCWarning(lcHttp).noquote() << QStringLiteral("HttpServerService cloud record skipped: ") + errorText(e);
        co_return;
    }
    // Without a media identifier the record is a new one.
    const platform::DocumentReference record = mediaId.isEmpty()
                                                   ? documents::uploadRecords(*store, account).newDocument()
                                                   : documents::uploadRecord(*store, account, mediaId);
    const platform::FieldMap fields{
        {field(documents::fields::fileName), session.fileName},
        {field(documents::fields::status), QStringLiteral("downloaded")},
        {field(documents::fields::source), QStringLiteral("lan")},
        {field(documents::fields::downloadedAt), platform::ServerTimestamp{}},
    };
    // The file is in place: once the record is queued durably, the answer need not wait for
    // the network. Only a write refused before it is queued fails here, or one that the cache
    // cannot keep on disk while the store is out of reach (the phone completes again later).
    // It goes out as the account it belongs to: while that account is not signed in, it
    // waits for its sign-in.
    co_await record.mergeAs(account, fields, platform::WriteWait::Queued);
}

QCoro::Task<HttpResponse> HttpServerService::_handleDeleteMedia(const HttpRequest &request) {
    try {
        const QJsonObject body = request.jsonObject();
        if (!_isAuthorized(lan::namedAccount(request, body)))
            co_return jsonError(403, unauthorizedError);
        const lan::DeleteFields fields = lan::readDeleteFields(body);

        const QString root = co_await StorageSettingsService::instance().getMediaDirectory();
        bool deleted = false;
        QString refusal;
        if (common::isSinglePathComponent(fields.fileName)) {
            QStringList candidates;
            if (!fields.folderName.isEmpty() && common::isSinglePathComponent(fields.folderName))
                candidates << common::joinPathComponent(common::joinPathComponent(root, fields.folderName), fields.fileName);
            if (!fields.surveyId.isEmpty() && common::isSinglePathComponent(fields.surveyId))
                candidates << common::joinPathComponent(common::joinPathComponent(root, fields.surveyId), fields.fileName);
            candidates << common::joinPathComponent(root, fields.fileName);
            const common::ProtectedFile isProtected = ownFiles::rule();
            QStringList gone;
            std::function<void()> tryCandidates = [&gone, candidates, root, isProtected] {
                const QString canonicalRoot = QFileInfo(root).canonicalFilePath();
                for (const QString &candidate : candidates) {
                    if (common::deleteMediaFile(candidate, canonicalRoot, isProtected))
                        gone << candidate;
                }
            };
            co_await disk::onWorker(std::move(tryCandidates), disk::walkPool());
            deleted = !gone.isEmpty();
            if (!deleted) {
                if (!_takeMediaSearch(request.peerAddress)) {
                    refusal = QStringLiteral("too many searches of the media folder from this address; try again later");
                    qCWarning(lcHttp).noquote() << QStringLiteral("HttpServerService delete refused for %1: %2")
                                                       .arg(request.peerAddress, refusal);
                } else {
                    common::SearchResult found;
                    std::function<void()> search = [&found, root, fileName = fields.fileName, limits = mediaSearchLimits,
                                                    isProtected] {
                        found = common::searchAndDelete(root, fileName, limits, isProtected);
                    };
                    co_await disk::onWorker(std::move(search), disk::walkPool());
                    deleted = found.deleted;
                    if (found.deleted)
                        gone << found.path;
                    if (!found.cutShort.isEmpty())
                        qCInfo(lcHttp).noquote() << QStringLiteral("HttpServerService delete search stopped: ") + found.cutShort;
                }
            }
            for (const QString &path : std::as_const(gone))
                noteInIndex([&] { MediaIndex::instance().forget(path); });
        }
        try {
            const UploadSessionStore::Removed removed = !fields.mediaId.isEmpty()    ? sessionStore().removeByMediaId(fields.mediaId)
                                                        : !fields.fileName.isEmpty() ? sessionStore().removeByFileName(fields.fileName)
                                                                                     : UploadSessionStore::Removed{};
            for (const SessionFiles &files : removed.unfinished)
                TransferManager::instance().failTransfer(files.uploadId, QStringLiteral("the media was deleted"));
            if (!removed.unfinished.isEmpty()) {
                std::function<void()> deleteFiles = [unfinished = removed.unfinished] {
                    for (const SessionFiles &files : unfinished)
                        UploadSessionStore::deleteSessionFiles(files);
                };
                co_await disk::onWorker(std::move(deleteFiles));
            }
        } catch (const std::exception &e) {
            qCWarning(lcHttp).noquote() << QStringLiteral("HttpServerService delete sessions error: ") + errorText(e);
        }
        if (!refusal.isEmpty())
            throw Error(refusal);
        co_return HttpResponse::json(200, OrderedJsonObject{{QStringLiteral("success"), true},
                                                            {QStringLiteral("deleted"), deleted}});
    } catch (const std::exception &e) {
        co_return HttpResponse::text(500, QStringLiteral("Delete media failed: ") + errorText(e));
    }
}

QCoro::Task<HttpResponse> HttpServerService::_handleDisconnect(const HttpRequest &) {
    qCInfo(lcHttp).noquote() << QStringLiteral("HttpServerService: Received unpair/disconnect request from mobile");
    QMetaObject::invokeMethod(this, [this] { emit onDisconnectRequested(); }, Qt::QueuedConnection);
    co_return HttpResponse::json(200, OrderedJsonObject{{QStringLiteral("success"), true},
                                                        {QStringLiteral("message"), QStringLiteral("Unpairing acknowledged")}});
}

} // namespace kelvaro::app
