#pragma once

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QtGlobal>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace kelvaro::app {

// One file being received, or recently received or failed.
class TransferItem {
public:
    static constexpr const char *sourceDirect = "direct";
    static constexpr const char *sourceCloud = "cloud";

    QString fileName;
    // The survey identifier of a LAN upload, the survey folder of a cloud download.
    std::optional<QString> surveyId;
    std::optional<QString> vehicleNumber;
    qint64 totalBytes = 0;
    qint64 transferredBytes = 0;
    QString source;
    QDateTime startedAt;
    // When the last byte arrived (the start until one has).
    QDateTime lastBytesAt;
    // Where the speed is measured from: the start, or the first bytes after a pause, so the
    // time spent paused does not slow the speed (and lengthen the time left) after a resume.
    QDateTime speedFrom;
    qint64 speedFromBytes = 0;
    double speedBytesPerSecond = 0;
    // Nothing has arrived for a while although bytes are outstanding.
    bool paused = false;
    std::optional<QString> errorMessage;
    std::optional<QString> localPath;

    // 0 to 1; 0 while the size is unknown.
    double progress() const;
    // Whole seconds left; 0 when the speed is too low to estimate or all bytes are in.
    qint64 remainingSeconds() const;
    // All announced bytes are in; only the completion is outstanding.
    bool allBytesIn() const { return totalBytes > 0 && transferredBytes >= totalBytes; }
    // Average speed since `speedFrom`, once enough time has passed for it to mean something.
    void updateSpeed(const QDateTime &now);
};

using TransferItemPtr = std::shared_ptr<TransferItem>;
// Published lists are copies; the items in them are the live ones.
using TransferList = QList<TransferItemPtr>;

// The transfers in progress and the ones recently finished or failed, in memory only.
// Both LAN uploads and cloud downloads report here; the transfers tab shows what it
// publishes. All calls come from the event loop.
//
// While anything is active the tracker looks again every second: the average speed falls
// when nothing arrives, and a transfer that has had no byte for a while is marked paused,
// so a phone that stopped sending never looks like progress.
class TransferManager : public QObject {
    Q_OBJECT

public:
    using Clock = std::function<QDateTime()>;

    static constexpr int recentLimitAfterCompletion = 100;
    static constexpr int recentLimitAfterFailure = 20;
    static constexpr std::chrono::milliseconds refreshInterval{1000};
    static constexpr std::chrono::milliseconds stallLimit{10000};

    static TransferManager &instance();
    static void reset();

    void startTransfer(const QString &fileName, const QString &transferId, const QString &source,
                       const std::optional<QString> &surveyId, qint64 totalBytes,
                       const std::optional<QString> &vehicleNumber = std::nullopt);
    void addBytes(qint64 bytes, const QString &transferId);
    void setTransferredBytes(const QString &transferId, qint64 totalBytes, qint64 transferredBytes);
    void completeTransfer(const QString &transferId, const QString &localPath);
    void failTransfer(const QString &transferId, const QString &errorMessage);

    // In the order the transfers were started.
    TransferList currentActive() const;
    // Newest first.
    TransferList currentRecent() const { return _recent; }

    // The once-a-second look at the active transfers: speeds recomputed, stalls marked.
    void refresh();
    bool isRefreshing() const { return _refreshTimer.isActive(); }
    // Where "now" comes from; tests step a clock of their own.
    void setClock(Clock clock) { _clock = std::move(clock); }

signals:
    // Delivered from the event loop after the reporting call has returned, whatever the
    // connection type, so a listener never runs inside a request handler's report.
    void activeStream(const kelvaro::app::TransferList &items);
    void recentStream(const kelvaro::app::TransferList &items);

private:
    TransferManager();
    TransferItemPtr takeActive(const QString &transferId);
    TransferItemPtr findActive(const QString &transferId) const;
    void addRecent(TransferItemPtr item, int limit);
    void _emit();
    void publishRecent();
    void bytesArrived(TransferItem &item, const QDateTime &now);
    void updateRefreshTimer();

    static TransferManager *_instance;
    // Insertion order matters and the list stays short, so a vector of pairs is enough.
    std::vector<std::pair<QString, TransferItemPtr>> _active;
    TransferList _recent;
    QTimer _refreshTimer;
    Clock _clock = [] { return QDateTime::currentDateTime(); };
};

} // namespace kelvaro::app

Q_DECLARE_METATYPE(kelvaro::app::TransferList)
