#pragma once

#include "kelvaro/platform/http_engine.h"
#include "kelvaro/platform/shared_task.h"

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>

#include <optional>

namespace kelvaro::app {

// The uploads that requests are working on right now: pieces arriving, completes running.
// Their sessions and files stay where they are meanwhile (clean-up and admission pass them
// by), and a second request for the same piece or the same complete waits for the first.
class UploadsAtWork : public QObject {
    Q_OBJECT
public:
    bool isBusy(const QString &uploadId) const { return isCompleting(uploadId) || _arriving.contains(uploadId); }

    bool isArriving(const QString &uploadId) const { return _arriving.contains(uploadId); }
    bool isArriving(const QString &uploadId, qint64 chunk) const { return _arriving.value(uploadId).contains(chunk); }
    void pieceArrives(const QString &uploadId, qint64 chunk) { _arriving[uploadId].insert(chunk); }
    // Tells the requests waiting for it later, from the event loop.
    void pieceEnds(const QString &uploadId, qint64 chunk);

    // The complete of each upload, shared by the requests that ask for it while it runs.
    platform::SharedTask<platform::HttpResponse> &complete(const QString &uploadId) { return _completing[uploadId]; }
    bool isCompleting(const QString &uploadId) const {
        const auto found = _completing.constFind(uploadId);
        return found != _completing.cend() && found->isRunning();
    }
    void completeEnded(const QString &uploadId) {
        if (!isCompleting(uploadId))
            _completing.remove(uploadId);
    }

signals:
    // A piece stopped arriving (answered, refused or cut off); requests waiting for it go on.
    void pieceReleased();

private:
    QHash<QString, platform::SharedTask<platform::HttpResponse>> _completing;
    QHash<QString, QSet<qint64>> _arriving;
};

} // namespace kelvaro::app
