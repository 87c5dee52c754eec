#include "services/lan_upload_routes.h"

#include "services/disk_work.h"
#include "services/lan_failures.h"
#include "services/lan_requests.h"
#include "services/lan_server_state.h"
#include "services/own_files.h"
#include "services/piece_sink.h"
#include "services/storage_settings_service.h"
#include "services/transfer_manager.h"
#include "services/upload_admission.h"
#include "services/upload_filing.h"
#include "services/upload_session_store.h"
#include "services/uploads_at_work.h"

#include "kelvaro/common/media_walk.h"
#include "kelvaro/common/pairing.h"
#include "kelvaro/common/path_rules.h"
#include "kelvaro/common/uuid.h"
#include "kelvaro/platform/log.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <qcoro/qcorofuture.h>
#include <qcoro/qcorosignal.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>

namespace kelvaro::app {

using platform::HttpRequest;
using platform::HttpResponse;
using platform::HttpStreamStart;
using platform::OrderedJsonObject;

namespace {

QString systemError(const QString &doing, int error = errno) {
    return QStringLiteral("%1: %2").arg(doing, QString::fromLocal8Bit(std::strerror(error)));
}

} // namespace

void UploadRoutes::_requireAccount(const HttpRequest &request, const QJsonObject &body) const {
    const std::optional<QString> uid = lan::namedAccount(request, body);
    const QString expected = common::accountFor(_server.pairedUid());
    if (expected.isEmpty() || !uid || *uid != expected)
        throw lan::Unauthorized();
}

QCoro::Task<HttpResponse> UploadRoutes::init(const HttpRequest &request) {
    const QJsonObject body = request.jsonObject();
    _requireAccount(request, body);
    const lan::InitFields fields = lan::readInitFields(body);

    // Where complete will put the file: a name the file system cannot store, or one of the
    // program's own files, is refused now, before any byte moves.
    const QString root = co_await StorageSettingsService::instance().getMediaDirectory();
    ownFiles::targetPath(root, fields.folderName, fields.fileName);
    const QString directory = UploadSessionStore::uploadDirectory();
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
    const QList<SessionFiles> pushedOut = _admission.admit(
        request.peerAddress, lan::reservedBytes(fields.totalBytes, fields.totalChunks), root, session.createdAt);
    _server.sessionStore().insert(session, request.peerAddress);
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
}

QCoro::Task<HttpResponse> UploadRoutes::status(QString uploadId) {
    const std::optional<UploadSession> session = _server.sessionStore().find(uploadId);
    if (!session)
        throw lan::SessionNotFound();
    // The highest piece up to which every piece is on the disk: a phone that goes on from
    // there sends every missing one. (A completed upload has them all.)
    qint64 lastChunk = session->lastChunk;
    if (!session->completed)
        lastChunk = _server.sessionStore().contiguousPieces(uploadId);
    co_return HttpResponse::json(200, OrderedJsonObject{{QStringLiteral("lastChunk"), lastChunk}});
}

QCoro::Task<HttpStreamStart> UploadRoutes::openPiece(const HttpRequest &request, QString uploadId, QString chunkText) {
    const qint64 chunk = lan::parseChunkIndex(chunkText);
    std::optional<QByteArray> expectedHash = lan::sha256Header(request, lan::chunkHashHeader);
    const qint64 length = request.contentLength.value_or(0);
    std::optional<UploadSession> session;
    std::optional<QString> file;
    // One request per piece at a time. A second one (a retry while the first still
    // arrives) waits for it, then is weighed against what the first left on the disk.
    for (;;) {
        session = _server.sessionStore().find(uploadId);
        // A row that names any other file than its own temporary one is none of ours.
        file = session ? UploadFiling::ownTemporaryFile(*session) : std::nullopt;
        if (!file)
            throw lan::SessionNotFound();
        // A piece past the announced size would make a file as large as the index asks for.
        const qint64 limit = lan::chunkLimit(session->totalBytes, session->totalChunks);
        if (chunk >= limit)
            throw Error(QStringLiteral("piece index %1 is beyond the %2 pieces of this upload").arg(chunk).arg(limit));
        // Its file is moving to (or already is) the survey folder: nothing may write into it.
        if (session->completed || _atWork.isCompleting(uploadId))
            throw Error(QStringLiteral("the upload has been completed"));
        if (!_atWork.isArriving(uploadId, chunk))
            break;
        co_await qCoro(&_atWork, &UploadsAtWork::pieceReleased);
    }
    // Decided with no wait between here and the sink that holds the piece.
    const std::optional<UploadSessionStore::Piece> acknowledged = _server.sessionStore().piece(uploadId, chunk);
    // No O_CREAT: a temporary file that is gone is not remade with holes where
    // acknowledged pieces were.
    const int fd = ::open(QFile::encodeName(*file).constData(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        throw Error(systemError(QStringLiteral("cannot open the upload file")));
    // Acknowledged bytes are replaced only by bytes known to be right: with a checksum, once
    // it matched; without one, never (the same bytes again are only compared).
    using Check = PieceSink::Check;
    const Check check = acknowledged ? (expectedHash ? Check::HashThenWrite : Check::Compare)
                                     : (expectedHash ? Check::Hash : Check::None);
    co_return HttpStreamStart::accept(std::make_unique<PieceSink>(
        _atWork, _server.sessionStore().chunkLog(), fd, uploadId, chunk, length, std::move(expectedHash), check,
        acknowledged ? std::optional<qint64>(acknowledged->bytes) : std::nullopt));
}

QCoro::Task<HttpResponse> UploadRoutes::complete(const HttpRequest &request, QString uploadId) {
    const QString peer = request.peerAddress;
    std::optional<QByteArray> expectedHash = lan::sha256Header(request, lan::fileHashHeader);
    // Two completes of one upload at once (two connections, or a retry while a slow one
    // still copies): the second waits for the first and gets its answer; the file moves once.
    platform::SharedTask<HttpResponse> &shared = _atWork.complete(uploadId);
    if (shared.isRunning())
        co_return co_await shared.outcome();
    auto run = shared.begin();
    // Its failure too is the answer the second one shares.
    QCoro::Task<HttpResponse> completing =
        lan::answered(lan::failures::complete, _completeUpload(uploadId, std::move(expectedHash)), uploadId);
    const HttpResponse response = co_await completing;
    // A whole file delivered: that is where the phone is.
    if (response.status == 200)
        _server.phoneSeenAt(peer);
    run.finish(response);
    _atWork.completeEnded(uploadId);
    co_return response;
}

QCoro::Task<HttpResponse> UploadRoutes::_completeUpload(QString uploadId, std::optional<QByteArray> expectedHash) {
    const std::optional<UploadSession> session = _server.sessionStore().find(uploadId);
    if (!session || (!session->completed && !UploadFiling::ownTemporaryFile(*session)))
        throw lan::SessionNotFound();
    // A piece still arriving for this upload lands in its file first.
    while (_atWork.isArriving(uploadId))
        co_await qCoro(&_atWork, &UploadsAtWork::pieceReleased);
    QString finalPath;
    if (session->completed) {
        // A repeated complete (its answer was lost): the file is where it went.
        finalPath = co_await _filing.placeOfCompleted(*session);
    } else {
        // A file with holes is no file: the phone learns which piece to send. The upload
        // itself goes on.
        if (const std::optional<QString> missing = _filing.missingPiece(*session))
            throw lan::RequestError(500, *missing, lan::RequestError::Upload::GoesOn);
        finalPath = co_await _filing.moveIntoPlace(*session, std::move(expectedHash));
    }
    co_await _filing.recordCloudDelivery(*session);
    TransferManager::instance().completeTransfer(uploadId, finalPath);
    co_return HttpResponse::json(200, OrderedJsonObject{{QStringLiteral("success"), true}});
}

QCoro::Task<HttpResponse> UploadRoutes::deleteMedia(const HttpRequest &request) {
    const QJsonObject body = request.jsonObject();
    _requireAccount(request, body);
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
            if (!_admission.takeMediaSearch(request.peerAddress)) {
                refusal = QStringLiteral("too many searches of the media folder from this address; try again later");
                qCWarning(lcHttp).noquote() << QStringLiteral("HttpServerService delete refused for %1: %2")
                                                   .arg(request.peerAddress, refusal);
            } else {
                common::SearchResult found;
                std::function<void()> search = [&found, root, fileName = fields.fileName,
                                                limits = _server.mediaSearchLimits, isProtected] {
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
            _filing.forgetFiled(path);
    }
    // The media is gone (or was never here): its sessions go too, whatever the search found.
    try {
        UploadSessionStore &store = _server.sessionStore();
        const UploadSessionStore::Removed removed = !fields.mediaId.isEmpty()    ? store.removeByMediaId(fields.mediaId)
                                                    : !fields.fileName.isEmpty() ? store.removeByFileName(fields.fileName)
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
}

} // namespace kelvaro::app
