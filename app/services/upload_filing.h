#pragma once

#include "services/upload_session_store.h"

#include <QByteArray>
#include <QString>
#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

namespace kelvaro::app {

class LanServerState;

// What complete does with an upload whose pieces are in: checks that every piece is there and
// whole, moves the file into its survey folder under the media root (recorded before the
// rename, flushed after it), files it in the media index and records its delivery in the cloud.
class UploadFiling {
public:
    explicit UploadFiling(LanServerState &server) : _server(server) {}

    // The session's temporary file, or nullopt (logged) when its row names another path.
    static std::optional<QString> ownTemporaryFile(const UploadSession &session);

    // The first piece of the session that is not on the disk whole, as the phone reads it;
    // nullopt when every piece is.
    std::optional<QString> missingPiece(const UploadSession &session);
    // Moves the file into place, after checking it against `expectedHash`; where it went.
    QCoro::Task<QString> moveIntoPlace(UploadSession session, std::optional<QByteArray> expectedHash);
    // Where the file of a completed session is: what its move recorded, when that is a path
    // complete derives for it, else where complete puts it now.
    QCoro::Task<QString> placeOfCompleted(UploadSession session);
    // The upload's record in the cloud: the last step of complete, after the file is in place
    // and the session is marked completed; a repeated complete writes it again.
    QCoro::Task<> recordCloudDelivery(UploadSession session);
    // A file that media delete took away leaves the media index.
    void forgetFiled(const QString &path);

private:
    // The index says which survey a file belongs to; a failure there costs the count on a card,
    // never the upload, and the next start files what the disk holds.
    void _noteInIndex(const std::function<void()> &write);

    LanServerState &_server;
    bool _indexFailing = false;
};

} // namespace kelvaro::app
