#pragma once

#include "services/disk_work.h"
#include "services/upload_session_store.h"

#include "kelvaro/platform/http_engine.h"

#include <QPointer>
#include <QString>

#include <memory>
#include <optional>

namespace kelvaro::app {

class UploadsAtWork;

// Receives one piece of an upload into its temporary file at the piece's offset, and records
// it once it is on the disk. It holds the piece for its upload while it lives: no other
// request writes there meanwhile.
class PieceSink : public platform::HttpBodySink {
public:
    using Check = disk::ChunkWriter::Check;

    // Takes `fd` over. `acknowledgedBytes`: what an earlier request left of this piece on the
    // disk, acknowledged to the phone.
    PieceSink(UploadsAtWork &atWork, std::shared_ptr<UploadSessionStore::ChunkLog> chunkLog, int fd, QString uploadId,
              qint64 chunk, qint64 length, std::optional<QByteArray> expectedHash, Check check,
              std::optional<qint64> acknowledgedBytes);
    ~PieceSink() override;

    // On the HTTP engine's thread: only hands the bytes to the writer's worker.
    bool write(qint64 offset, QByteArrayView piece, const Resume &resume) override {
        return _writer.write(offset, piece, resume);
    }

    QCoro::Task<platform::HttpResponse> finish(std::optional<QString> error) override;

private:
    QCoro::Task<platform::HttpResponse> _finish(std::optional<QString> error);

    disk::ChunkWriter _writer;
    QString _uploadId;
    qint64 _chunk;
    std::optional<QByteArray> _expectedHash;
    std::optional<qint64> _acknowledgedBytes;
    QPointer<UploadsAtWork> _atWork;
};

} // namespace kelvaro::app
