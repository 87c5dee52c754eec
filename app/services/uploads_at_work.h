#pragma once

#include "kelvaro/platform/http_engine.h"

#include <QFuture>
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
    bool isBusy(const QString &uploadId) const { return _completing.contains(uploadId) || _arriving.contains(uploadId); }

    bool isArriving(const QString &uploadId) const { return _arriving.contains(uploadId); }
    bool isArriving(const QString &uploadId, qint64 chunk) const { return _arriving.value(uploadId).contains(chunk); }
    void pieceArrives(const QString &uploadId, qint64 chunk) { _arriving[uploadId].insert(chunk); }
    // Tells the requests waiting for it later, from the event loop.
    void pieceEnds(const QString &uploadId, qint64 chunk);

    // The answer of the complete of `uploadId` that is running now, if one is.
    std::optional<QFuture<platform::HttpResponse>> runningComplete(const QString &uploadId) const;
    bool isCompleting(const QString &uploadId) const { return _completing.contains(uploadId); }
    void completeStarts(const QString &uploadId, QFuture<platform::HttpResponse> answer) { _completing.insert(uploadId, answer); }
    void completeEnds(const QString &uploadId) { _completing.remove(uploadId); }

signals:
    // A piece stopped arriving (answered, refused or cut off); requests waiting for it go on.
    void pieceReleased();

private:
    QHash<QString, QFuture<platform::HttpResponse>> _completing;
    QHash<QString, QSet<qint64>> _arriving;
};

} // namespace kelvaro::app
