/*
 * Runs one round of removal at a time, by timer or by a direct call. A round first takes the
 * expired sessions' rows out of the store, then deletes their files on a worker, and last compares
 * the upload folder's listing with the store to find files without a session. The store is used
 * between the worker steps, not inside them. Busy uploads are skipped at each selection, and two
 * flags carry over from round to round.
 */
#include "services/upload_clean_up.h"

#include "services/disk_work.h"
#include "services/lan_server_state.h"
#include "services/transfer_manager.h"
#include "services/upload_session_store.h"
#include "services/uploads_at_work.h"

#include "kelvaro/platform/log.h"
#include "kelvaro/platform/tasks.h"

#include <QDateTime>
#include <QDir>

#include <functional>

namespace kelvaro::app {

namespace {
// Must equal the prefix the session store gives its temporary files, since the listing and the
// identifiers cut from it both depend on it.
const QString uploadFilePrefix = QStringLiteral("brevanta_upload_");
} // namespace

UploadCleanUp::UploadCleanUp(LanServerState &server, const UploadsAtWork &atWork) : _server(server), _atWork(atWork) {
    _timer.setInterval(intervalMs);
    QObject::connect(&_timer, &QTimer::timeout, &_timer,
                     [this] { runDetached(run(), QStringLiteral("HttpServerService clean-up error: "), lcHttp()); });
}

QCoro::Task<> UploadCleanUp::run() {
    if (_cleaning)
        co_return;
    // Set before the first co_await, so a timer tick during a suspended round returns at once.
    _cleaning = true;
    try {
        UploadSessionStore &store = _server.sessionStore();
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        // The rows go first, so no request opens a file that is about to go; the files are
        // deleted off the event loop (a large one can take a while). An upload that is at
        // work right now is left to the next round.
        QList<SessionFiles> expired;
        QStringList expiredIds;
        for (const SessionFiles &files : store.expiredSessions(now)) {
            if (_atWork.isBusy(files.uploadId))
                continue;
            expired << files;
            expiredIds << files.uploadId;
        }
        QList<SessionFiles> staleCopies;
        for (const SessionFiles &files : store.unfinishedMoves()) {
            // The empty temporary path keeps the open session's received pieces; only part files
            // beside the final path go. Expired sessions already carry their final path.
            if (!_atWork.isBusy(files.uploadId) && !expiredIds.contains(files.uploadId))
                staleCopies << SessionFiles{files.uploadId, QString(), files.finalPath};
        }
        const int removed = store.removeExpired(expiredIds, now);
        for (const QString &uploadId : expiredIds)
            TransferManager::instance().failTransfer(uploadId, QStringLiteral("the upload expired"));
        const QString uploads = UploadSessionStore::uploadDirectory();
        QStringList uploadFiles;
        // The listing is written through a reference into this coroutine's frame, which outlives
        // the worker's job because the round awaits it.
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
            // Asked again after the wait, as uploads may have started work meanwhile.
            if (!_atWork.isBusy(uploadId) && !store.find(uploadId))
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
        if (_failing)
            qCInfo(lcHttp).noquote() << QStringLiteral("HttpServerService clean-up works again");
        _failing = false;
    } catch (const std::exception &e) {
        // Three failed rounds in a row give one warning; the next good round reports the recovery.
        if (!_failing)
            qCWarning(lcHttp).noquote() << QStringLiteral("HttpServerService clean-up error: ") + errorText(e);
        _failing = true;
    }
    // Outside the try, so a failed round also lets the next one start.
    _cleaning = false;
}

} // namespace kelvaro::app
