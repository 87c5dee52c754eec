#pragma once

#include "kelvaro/common/media_walk.h"
#include "kelvaro/platform/http_download.h"
#include "kelvaro/platform/log.h"

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <memory>
#include <optional>

namespace kelvaro::app {

// Fetches what the phone left in cloud storage while it was away from the LAN: every few
// seconds it looks for upload records marked "uploaded", downloads each into its survey
// folder (reported to the transfer tracker as "cloud") and confirms it; records marked
// "deleted" remove the local copy and then the record. It also publishes this computer's
// LAN address in the account document. Nothing it does ever throws to its caller.
class DesktopSyncService : public QObject {
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds catchUpInterval{4000};
    static constexpr const char *invalidUrlError = "Cloud function did not return a valid download URL";
    // A record whose download keeps failing is tried again at the next catch-up once, then
    // after waits that double from this, up to the longest.
    static constexpr std::chrono::milliseconds firstRetryDelay{8000};
    static constexpr std::chrono::milliseconds longestRetryDelay{60 * 60 * 1000};

    static DesktopSyncService &instance();
    // For tests: drops the instance with its timer and client; downloads must have ended.
    static void reset();

    // Publishes the presence, runs one catch-up, then one every 4 seconds. Does nothing
    // without a paired or signed-in account.
    QCoro::Task<> initialize();
    // Stops the periodic catch-up and marks this computer offline. Running downloads go on
    // to their end.
    void stop();
    QCoro::Task<> catchUpPendingFiles(QString uid);

    bool isCatchUpRunning() const { return _catchUpTimer != nullptr; }
    std::optional<QString> uid() const { return _uid; }
    QSet<QString> downloadsInProgress() const { return _inProgress; }
    // Files the phone left in the cloud for this computer, by survey identifier, from the last
    // catch-up that the store itself answered; a file already here does not count.
    QHash<QString, int> pendingBySurvey() const;

    // Bounds of every walk of the media root: the search when a record names a file that is
    // not where it says, and the sweep of leftover temporary downloads.
    common::WalkLimits mediaSearchLimits;

    // Deletes the temporary files that downloads below `root` left when the program ended
    // under them, once a day old; off the event loop, within mediaSearchLimits.
    QCoro::Task<> removeLeftovers(QString root);

signals:
    void pendingChanged();
    // The store refused the catch-up's queries for the account ("permission-denied"): its
    // rules take neither nobody nor another signed-in account for it. Once, when it starts.
    void cloudRefused(QString uid);
    // The store answered the catch-up's queries for the account, the first time or again
    // after a refusal.
    void cloudAnswered(QString uid);

private:
    DesktopSyncService();

    QCoro::Task<> _catchUp(QString uid);
    void _noteCloudWord(const QString &uid, bool refused, const QString &error = QString());
    QCoro::Task<> _setupPresence(QString uid);
    QCoro::Task<std::optional<QString>> _getLocalIp();
    QCoro::Task<> _downloadFile(QString fileId, QString fileName, QString s3Key, std::optional<QString> folderName,
                                QString surveyId);
    void _notePending(QHash<QString, QSet<QString>> pending);
    void _notePendingArrived(const QString &surveyId, const QString &fileId);
    QCoro::Task<> _deleteLocalFile(QString fileName, std::optional<QString> folderName);
    // The download address for an object key; throws when the function gives none.
    QCoro::Task<QString> _downloadUrl(QString s3Key);
    platform::HttpClient &_client();
    // Whether the record may be fetched now, or waits after failures.
    bool _mayRetry(const QString &fileId) const;
    void _failed(const QString &fileId);

    struct Retry {
        int failures = 0;
        qint64 notBeforeMs = 0;
    };

    static DesktopSyncService *_instance;
    std::unique_ptr<platform::HttpClient> _httpClient;
    std::unique_ptr<QTimer> _catchUpTimer;
    std::optional<QString> _uid;
    QSet<QString> _inProgress;
    QHash<QString, Retry> _retries;
    // Records skipped for their names, logged once each.
    QSet<QString> _refused;
    // Moved on by every initialize and stop, so that an initialize still awaiting its first
    // catch-up when stop comes does not start the timer afterwards.
    quint64 _generation = 0;
    bool _swept = false; // leftover temporary downloads, once a run
    QHash<QString, QSet<QString>> _pendingRecords; // survey -> waiting record ids
    // What the store last said to the catch-up's queries: for which account, and whether it refused.
    struct CloudWord {
        QString uid;
        bool refused = false;
    } _cloudWord;
    FailureLog _catchUpLog{QStringLiteral("DesktopSyncService catch-up error: "),
                           QStringLiteral("DesktopSyncService catch-up works again"), lcSync()};
    FailureLog _removalLog{QStringLiteral("DesktopSyncService record removal error: "),
                           QStringLiteral("DesktopSyncService record removals work again"), lcSync()};
    FailureLog _confirmLog{QStringLiteral("DesktopSyncService confirm error: "),
                           QStringLiteral("DesktopSyncService confirmations work again"), lcSync()};
};

} // namespace kelvaro::app
