#include "services/upload_filing.h"

#include "services/disk_work.h"
#include "services/lan_requests.h"
#include "services/lan_server_state.h"
#include "services/media_index.h"
#include "services/own_files.h"
#include "services/storage_settings_service.h"
#include "services/upload_session_store.h"

#include "kelvaro/common/cloud_documents.h"
#include "kelvaro/common/pairing.h"
#include "kelvaro/common/path_rules.h"
#include "kelvaro/platform/cloud.h"
#include "kelvaro/platform/error.h"
#include "kelvaro/platform/log.h"

#include <QDir>
#include <QFileInfo>

namespace kelvaro::app {

using platform::Platform;
namespace documents = common::documents;
using common::documents::field;

namespace {

constexpr qint64 chunkSize = lan::chunkSize;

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

} // namespace

std::optional<QString> UploadFiling::ownTemporaryFile(const UploadSession &session) {
    std::optional<QString> file = UploadSessionStore::ownTemporaryFile(session.uploadId, session.filePath);
    if (!file)
        qCWarning(lcHttp).noquote() << QStringLiteral("HttpServerService: upload %1 names %2, not its own temporary file; left alone")
                                           .arg(session.uploadId, common::quotedName(session.filePath));
    return file;
}

void UploadFiling::_noteInIndex(const std::function<void()> &write) {
    try {
        write();
    } catch (const std::exception &e) {
        if (!_indexFailing)
            qCWarning(lcHttp).noquote() << QStringLiteral("HttpServerService media index error: ") + errorText(e);
        _indexFailing = true;
        return;
    }
    if (_indexFailing)
        qCInfo(lcHttp).noquote() << QStringLiteral("HttpServerService media index written again");
    _indexFailing = false;
}

void UploadFiling::forgetFiled(const QString &path) {
    _noteInIndex([&] { MediaIndex::instance().forget(path); });
}

std::optional<QString> UploadFiling::missingPiece(const UploadSession &session) {
    const QList<UploadSessionStore::Piece> pieces = _server.sessionStore().pieces(session.uploadId);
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

QCoro::Task<QString> UploadFiling::placeOfCompleted(UploadSession session) {
    // (No co_await inside a larger expression: this compiler mishandles its temporaries.)
    QString finalPath = _server.sessionStore().recordedMove(session.uploadId).value_or(QString());
    if (finalPath.isEmpty() || !isDerivedFinalPath(finalPath, session)) {
        const QString root = co_await StorageSettingsService::instance().getMediaDirectory();
        finalPath = finalPathOf(root, session);
    }
    co_return finalPath;
}

QCoro::Task<QString> UploadFiling::moveIntoPlace(UploadSession session, std::optional<QByteArray> expectedHash) {
    const std::optional<QString> temporary = ownTemporaryFile(session);
    if (!temporary)
        throw Error(QStringLiteral("the upload's file is not where this program keeps it"));
    const QString root = co_await StorageSettingsService::instance().getMediaDirectory();
    QString finalPath = finalPathOf(root, session);
    const QString directory = QFileInfo(finalPath).path();
    std::optional<QString> recorded = _server.sessionStore().recordedMove(session.uploadId);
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
        _server.sessionStore().recordMove(session.uploadId, finalPath);
    _noteInIndex([&] { MediaIndex::instance().intend(filed); });
    std::function<void()> moveAndFlush = [moved, temporary = *temporary, finalPath, uploadId = session.uploadId, &filed] {
        if (!moved)
            disk::moveIntoPlace(temporary, finalPath, UploadSessionStore::partPath(finalPath, uploadId));
        disk::flushPath(finalPath, false);
        disk::flushPath(QFileInfo(finalPath).absolutePath(), true);
        filed.size = QFileInfo(finalPath).size();
    };
    co_await disk::onWorker(std::move(moveAndFlush));
    if (!_server.sessionStore().markCompleted(session.uploadId))
        throw Error(QStringLiteral("the upload session was removed while it was completed"));
    _noteInIndex([&] { MediaIndex::instance().record(filed); });
    co_return finalPath;
}

QCoro::Task<> UploadFiling::recordCloudDelivery(UploadSession session) {
    const QString account = common::accountFor(_server.pairedUid());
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

} // namespace kelvaro::app
