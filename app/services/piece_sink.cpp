#include "services/piece_sink.h"

#include "services/lan_failures.h"
#include "services/lan_requests.h"
#include "services/transfer_manager.h"
#include "services/uploads_at_work.h"

#include <QDateTime>

namespace kelvaro::app {

using platform::HttpResponse;

namespace {

// Notes the piece as on the disk once it is there; on a worker.
std::function<void()> recordOf(std::shared_ptr<UploadSessionStore::ChunkLog> chunkLog, const QString &uploadId,
                               qint64 chunk, qint64 length) {
    return [chunkLog = std::move(chunkLog), uploadId, chunk, length] {
        chunkLog->recordPiece(uploadId, chunk, length, QDateTime::currentMSecsSinceEpoch());
    };
}

} // namespace

PieceSink::PieceSink(UploadsAtWork &atWork, std::shared_ptr<UploadSessionStore::ChunkLog> chunkLog, int fd,
                     QString uploadId, qint64 chunk, qint64 length, std::optional<QByteArray> expectedHash, Check check,
                     std::optional<qint64> acknowledgedBytes)
    : _writer(fd, chunk, lan::chunkSize, length, check, expectedHash, recordOf(std::move(chunkLog), uploadId, chunk, length)),
      _uploadId(std::move(uploadId)), _chunk(chunk), _expectedHash(std::move(expectedHash)),
      _acknowledgedBytes(acknowledgedBytes), _atWork(&atWork) {
    _atWork->pieceArrives(_uploadId, _chunk);
}

PieceSink::~PieceSink() {
    if (_atWork)
        _atWork->pieceEnds(_uploadId, _chunk);
}

QCoro::Task<HttpResponse> PieceSink::finish(std::optional<QString> error) {
    return lan::answered(lan::failures::piece, _finish(std::move(error)), _uploadId);
}

QCoro::Task<HttpResponse> PieceSink::_finish(std::optional<QString> error) {
    if (error) {
        // The worker may still hold bytes of this piece; none may land after the answer.
        co_await _writer.settle();
        throw Error(*error);
    }
    if (_acknowledgedBytes && !_expectedHash) {
        // Sent again without a checksum: the bytes on the disk were acknowledged and stay.
        // The same bytes again are welcome; others are refused.
        const bool same = co_await _writer.matchesDisk(*_acknowledgedBytes);
        if (!same)
            throw lan::RequestError(409,
                                    QStringLiteral("piece %1 was received before with other bytes, which are kept; "
                                                   "send it with %2 to replace them")
                                        .arg(_chunk)
                                        .arg(QLatin1String(lan::chunkHashHeader)),
                                    lan::RequestError::Upload::GoesOn);
        co_return HttpResponse::text(200, QStringLiteral("OK"));
    }
    co_await _writer.finish();
    TransferManager::instance().addBytes(_writer.written(), _uploadId);
    co_return HttpResponse::text(200, QStringLiteral("OK"));
}

} // namespace kelvaro::app
