#include "services/uploads_at_work.h"

namespace kelvaro::app {

void UploadsAtWork::pieceEnds(const QString &uploadId, qint64 chunk) {
    QSet<qint64> &arriving = _arriving[uploadId];
    arriving.remove(chunk);
    if (arriving.isEmpty())
        _arriving.remove(uploadId);
    // Not from inside the piece's sink: a waiting request would resume, and make its own sink,
    // under the one that is going.
    QMetaObject::invokeMethod(this, &UploadsAtWork::pieceReleased, Qt::QueuedConnection);
}

} // namespace kelvaro::app
