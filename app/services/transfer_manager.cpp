/*
 * Tracks file transfers by id: reports change an entry in the active list, and completion or
 * failure moves it to the front of the recent list. Reports that find their entry, and every
 * start, completion and failure, end by posting the current list to listeners. A repeating timer
 * runs only while something is active and recomputes speeds and stalls between reports. The items
 * are shared by pointer with the published lists, and there is no locking, so calls must stay on
 * one thread.
 */
#include "services/transfer_manager.h"

#include <QMetaObject>

#include <algorithm>
#include <cmath>

namespace kelvaro::app {

double TransferItem::progress() const {
    // Also keeps the division below away from zero.
    if (totalBytes < 1)
        return 0;
    // More bytes than announced still give 1: 120 of 100 is clamped from 1.2.
    return std::clamp(double(transferredBytes) / double(totalBytes), 0.0, 1.0);
}

qint64 TransferItem::remainingSeconds() const {
    // The speed floor also rules out dividing by zero or by a tiny number that would give an
    // absurd time.
    if (speedBytesPerSecond <= 1024 || transferredBytes >= totalBytes)
        return 0;
    // With 10,000,000 bytes in total, 4,000,000 in and 2,000,000 per second, this gives 3.
    return std::llround(double(totalBytes - transferredBytes) / speedBytesPerSecond);
}

void TransferItem::updateSpeed(const QDateTime &now) {
    // Only bytes since the measuring point count: from 4,000 to 10,000 bytes in 2 seconds is 3,000
    // per second. At 0.3 seconds or less the previous speed stands.
    const double elapsedSeconds = double(speedFrom.msecsTo(now)) / 1000.0;
    // Right after the start a few bytes would show an absurd speed.
    if (elapsedSeconds > 0.3)
        speedBytesPerSecond = double(transferredBytes - speedFromBytes) / elapsedSeconds;
}

TransferManager *TransferManager::_instance = nullptr;

TransferManager &TransferManager::instance() {
    if (!_instance)
        _instance = new TransferManager();
    return *_instance;
}

void TransferManager::reset() {
    // Lists posted but not yet delivered are dropped with the object, and references from
    // instance() become invalid.
    delete _instance;
    _instance = nullptr;
}

TransferManager::TransferManager() {
    qRegisterMetaType<TransferList>();
    _refreshTimer.setInterval(refreshInterval);
    connect(&_refreshTimer, &QTimer::timeout, this, &TransferManager::refresh);
}

void TransferManager::startTransfer(const QString &fileName, const QString &transferId, const QString &source,
                                    const std::optional<QString> &surveyId, qint64 totalBytes,
                                    const std::optional<QString> &vehicleNumber) {
    auto item = std::make_shared<TransferItem>();
    item->fileName = fileName;
    item->surveyId = surveyId;
    item->vehicleNumber = vehicleNumber;
    item->totalBytes = totalBytes;
    item->source = source;
    item->startedAt = _clock();
    // Counting the stall from the start lets a transfer that never receives a byte be marked
    // paused too.
    item->lastBytesAt = item->startedAt;
    item->speedFrom = item->startedAt;
    const auto existing = std::find_if(_active.begin(), _active.end(),
                                       [&transferId](const auto &entry) { return entry.first == transferId; });
    // A repeated id replaces the entry in its old position; the earlier item does not reach the
    // recent list.
    if (existing != _active.end())
        existing->second = item;
    else
        _active.emplace_back(transferId, item);
    updateRefreshTimer();
    _emit();
}

void TransferManager::addBytes(qint64 bytes, const QString &transferId) {
    const TransferItemPtr item = findActive(transferId);
    // An unknown or already ended id is ignored, and nothing is published.
    if (!item)
        return;
    const QDateTime now = _clock();
    // Must precede bytesArrived, which takes this count as the new base for the speed after a
    // pause.
    item->transferredBytes += bytes;
    if (bytes > 0)
        bytesArrived(*item, now);
    item->updateSpeed(now);
    _emit();
}

void TransferManager::setTransferredBytes(const QString &transferId, qint64 totalBytes, qint64 transferredBytes) {
    const TransferItemPtr item = findActive(transferId);
    if (!item)
        return;
    const QDateTime now = _clock();
    if (totalBytes > 0)
        item->totalBytes = totalBytes;
    // Compared before the count is overwritten. A repeated or lower count is stored but does not
    // restart the stall clock.
    const bool arrived = transferredBytes > item->transferredBytes;
    item->transferredBytes = transferredBytes;
    if (arrived)
        bytesArrived(*item, now);
    item->updateSpeed(now);
    _emit();
}

void TransferManager::completeTransfer(const QString &transferId, const QString &localPath) {
    // Taking the item out means a second completion or failure for the same id adds no second
    // recent entry.
    if (TransferItemPtr item = takeActive(transferId)) {
        item->transferredBytes = item->totalBytes;
        item->localPath = localPath;
        item->paused = false;
        // Posts the recent list before the active one below, so listeners hear of the finished
        // item before it leaves the active list.
        addRecent(std::move(item), recentLimitAfterCompletion);
    }
    updateRefreshTimer();
    _emit();
}

void TransferManager::failTransfer(const QString &transferId, const QString &errorMessage) {
    // The byte count is left alone, so a failed item still shows how far it got.
    if (TransferItemPtr item = takeActive(transferId)) {
        item->errorMessage = errorMessage;
        item->paused = false;
        addRecent(std::move(item), recentLimitAfterFailure);
    }
    updateRefreshTimer();
    _emit();
}

void TransferManager::bytesArrived(TransferItem &item, const QDateTime &now) {
    item.lastBytesAt = now;
    if (item.paused) {
        // Resumed: the speed is measured afresh from here. How long these bytes took is not
        // known, so they only mark the start; until the next ones there is no speed to show.
        item.speedFrom = now;
        item.speedFromBytes = item.transferredBytes;
        item.speedBytesPerSecond = 0;
    }
    item.paused = false;
}

void TransferManager::refresh() {
    if (_active.empty())
        return;
    const QDateTime now = _clock();
    for (const auto &entry : _active) {
        TransferItem &item = *entry.second;
        // With no new bytes the elapsed time alone grows: 30,000 bytes read as 10,000 per second
        // after 3 seconds and 5,000 after 6.
        item.updateSpeed(now);
        // Once every byte is in, only the completion is awaited: that is finishing, not a stall.
        item.paused = !item.allBytesIn() && item.lastBytesAt.msecsTo(now) >= stallLimit.count();
    }
    _emit();
}

// Must follow each change to the active list. A running timer is not started again, because that
// would restart its interval and frequent new transfers could hold off the refresh.
void TransferManager::updateRefreshTimer() {
    if (_active.empty())
        _refreshTimer.stop();
    else if (!_refreshTimer.isActive())
        _refreshTimer.start();
}

TransferList TransferManager::currentActive() const {
    TransferList items;
    items.reserve(qsizetype(_active.size()));
    for (const auto &entry : _active)
        items.append(entry.second);
    return items;
}

TransferItemPtr TransferManager::findActive(const QString &transferId) const {
    for (const auto &entry : _active) {
        if (entry.first == transferId)
            return entry.second;
    }
    return nullptr;
}

TransferItemPtr TransferManager::takeActive(const QString &transferId) {
    const auto found = std::find_if(_active.begin(), _active.end(),
                                    [&transferId](const auto &entry) { return entry.first == transferId; });
    if (found == _active.end())
        return nullptr;
    // The pointer is moved out before the erase destroys its entry.
    TransferItemPtr item = std::move(found->second);
    _active.erase(found);
    return item;
}

// From 60 entries, a completion grows the list to 61, while a failure ends at 60 again.
void TransferManager::addRecent(TransferItemPtr item, int limit) {
    _recent.prepend(std::move(item));
    // One item out at most: a failure trims a long list of completions by one, not to 20.
    if (_recent.size() > limit)
        _recent.removeLast();
    publishRecent();
}

void TransferManager::_emit() {
    // Posted rather than emitted, so listeners run after the report has returned even
    // when they are connected directly.
    QMetaObject::invokeMethod(
        this, [this, items = currentActive()] { emit activeStream(items); }, Qt::QueuedConnection);
}

void TransferManager::publishRecent() {
    QMetaObject::invokeMethod(
        this, [this, items = _recent] { emit recentStream(items); }, Qt::QueuedConnection);
}

} // namespace kelvaro::app
