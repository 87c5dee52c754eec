/*
 * Feeds the live sync tab from the two lists TransferManager publishes, active and recent. The
 * listeners connected in start() only store the newest list and ask for a repaint; repaint() later
 * hands both to the QML models and emits the signals that make QML read the texts again. Those
 * texts are worked out on each read from the stored lists and the dashboard's account state. A
 * click on a recent card runs a detached coroutine that looks for the saved file in several
 * places.
 */
#include "screens/dashboard/transfers_tab.h"

#include "screens/dashboard/dashboard_context.h"
#include "services/storage_settings_service.h"

#include "kelvaro/common/path_rules.h"
#include "kelvaro/platform/log.h"
#include "kelvaro/platform/opener.h"
#include "kelvaro/platform/tasks.h"

#include <QFileInfo>

#include <algorithm>
#include <cmath>

namespace kelvaro::app {

using platform::Platform;

TransfersTabState::TransfersTabState(DashboardContext &dashboard)
    : QObject(&dashboard), _dashboard(dashboard), _activeModel(this), _recentModel(this) {
    _repaintTimer.setSingleShot(true);
    connect(&_repaintTimer, &QTimer::timeout, this, &TransfersTabState::repaint);
    // Account and sign-in changes alter only the live card, so they skip the timer and leave the
    // list models alone.
    connect(&dashboard, &DashboardContext::pairedInfoChanged, this, &TransfersTabState::liveCardChanged);
    connect(&dashboard, &DashboardContext::signInStatusChanged, this, &TransfersTabState::liveCardChanged);
}

// Copies the current lists before listening, so that cards show without waiting for the next
// report. Pair it with stop(): a second start() would overwrite the connection handles and leave
// the first listeners beyond stop()'s reach.
void TransfersTabState::start() {
    auto &tracker = TransferManager::instance();
    _active = tracker.currentActive();
    _recent = tracker.currentRecent();
    _activeListener = connect(&tracker, &TransferManager::activeStream, this, [this](const TransferList &items) {
        _active = items;
        scheduleRepaint();
    });
    _recentListener = connect(&tracker, &TransferManager::recentStream, this, [this](const TransferList &items) {
        _recent = items;
        scheduleRepaint();
    });
    repaint();
}

void TransfersTabState::stop() {
    disconnect(_activeListener);
    disconnect(_recentListener);
    // Drops a repaint that is still pending; the models keep what they showed last.
    _repaintTimer.stop();
}

void TransfersTabState::scheduleRepaint() {
    // A burst of progress reports becomes one repaint, at most one per interval; the first
    // change after a quiet spell (a new card) shows at once.
    if (_repaintTimer.isActive())
        return;
    // With an interval of 200 ms, a change 50 ms after the last repaint waits 150 ms. After 500 ms
    // the result is -300, which is raised to 0 because a timer takes no negative interval. The
    // clock is invalid until the first repaint, which also gives 0.
    const qint64 wait = _sinceRepaint.isValid() ? repaintIntervalMs - _sinceRepaint.elapsed() : 0;
    _repaintTimer.start(int(std::max<qint64>(0, wait)));
}

void TransfersTabState::repaint() {
    // Restarted here rather than in the timer's slot, so a direct call from start() or loadMore()
    // also holds back the next scheduled repaint.
    _sinceRepaint.start();
    _activeModel.apply(_active);
    // mid() stops at the end of the list: a limit of 20 with 13 transfers passes on 13.
    _recentModel.apply(_recent.mid(0, _recentDisplayLimit));
    emit listsChanged();
    emit liveCardChanged();
}

// The order of the checks decides: without an account the card says Disconnected even if transfers
// are listed, and a running transfer hides a refused cloud.
TransfersTabState::LiveState TransfersTabState::liveState() const {
    if (_dashboard.accountId().isEmpty())
        return Disconnected;
    if (!_active.isEmpty())
        return Receiving;
    // Ready only when the cloud road works too; the LAN still takes files either way.
    return _dashboard.needsRePair() ? CloudRefused : Ready;
}

void TransfersTabState::rePair() { _dashboard.rePair(); }

QString TransfersTabState::liveTitle() const {
    switch (liveState()) {
    case Disconnected: return QStringLiteral("कंप्यूटर कनेक्ट नहीं है (Disconnected)");
    case Ready: return QStringLiteral("मीडिया की प्रतीक्षा में (फ़ाइलें प्राप्त करने के लिए तैयार)");
    case CloudRefused: return _dashboard.signInStatus();
    case Receiving: break;
    }
    // Only Receiving gets here, and that state means _active has at least one entry, so first() is
    // valid here and in liveSubtitle().
    if (_active.size() == 1)
        return QStringLiteral("फ़ाइल प्राप्त हो रही है: ") + _active.first()->fileName;
    return QStringLiteral("फ़ाइलें प्राप्त हो रही हैं (%1 फ़ाइलें सक्रिय)...").arg(_active.size());
}

QString TransfersTabState::liveSubtitle() const {
    switch (liveState()) {
    case Disconnected: return QStringLiteral("मीडिया प्राप्त करने के लिए मोबाइल ऐप से QR कोड स्कैन करें।");
    case Ready:
        return _recent.isEmpty()
                   ? QStringLiteral("मोबाइल से फोटो/वीडियो आते ही यहाँ अपने आप सेव हो जाएंगे।")
                   : QStringLiteral("पिछली फ़ाइल: ") + _recent.first()->fileName + QStringLiteral(" • तैयार");
    case CloudRefused: return QString::fromUtf8(cloudRefusedHint);
    case Receiving: break;
    }
    // Every active transfer counts: the speed is what arrives now in all, paused ones are
    // counted, and the road and vehicle are named as far as they are common to all.
    double bytesPerSecond = 0;
    qsizetype paused = 0;
    bool direct = false;
    bool cloud = false;
    for (const TransferItemPtr &item : _active) {
        if (item->paused)
            ++paused;
        else
            bytesPerSecond += item->speedBytesPerSecond;
        (item->source == QLatin1String(TransferItem::sourceDirect) ? direct : cloud) = true;
    }
    // The parts keep a fixed order: speed, paused, road, vehicle. One direct transfer at 1572864
    // bytes per second beside a paused cloud one gives "1.5 MB/s", then one paused, then both
    // roads.
    QStringList parts;
    const double megabytesPerSecond = bytesPerSecond / 1048576.0;
    // With one decimal, anything lower would read "0.0 MB/s", so the speed is left out.
    if (megabytesPerSecond > 0.05)
        parts << QString::number(megabytesPerSecond, 'f', 1) + QStringLiteral(" MB/s");
    if (paused > 0)
        parts << (_active.size() == 1 ? QString::fromUtf8(TransferListModel::pausedText)
                                      : QString::fromUtf8(pausedCountText).arg(paused));
    if (direct)
        parts << QStringLiteral("डायरेक्ट वाई-फ़ाई (LAN)");
    if (cloud)
        parts << QStringLiteral("क्लाउड सिंक");
    // The first transfer's vehicle stands for all only if every other one equals it. A missing
    // number equals only another missing one, so a single transfer without a number hides the
    // vehicle.
    const std::optional<QString> vehicle = _active.first()->vehicleNumber;
    const bool sameVehicle = std::all_of(_active.cbegin(), _active.cend(), [&vehicle](const TransferItemPtr &item) {
        return item->vehicleNumber == vehicle;
    });
    if (sameVehicle && vehicle && !vehicle->isEmpty())
        parts << *vehicle;
    return parts.join(QStringLiteral(" • "));
}

bool TransfersTabState::isLiveBusy() const {
    return liveState() == Receiving &&
           std::any_of(_active.cbegin(), _active.cend(), [](const TransferItemPtr &item) { return !item->paused; });
}

QString TransfersTabState::liveBadge() const {
    if (liveState() != Receiving)
        return {};
    // All bytes in of all bytes announced; a transfer of unknown size announces none yet.
    qint64 received = 0;
    qint64 announced = 0;
    for (const TransferItemPtr &item : _active) {
        if (item->totalBytes < 1)
            continue;
        // Capped per transfer, so one that reports more bytes than announced cannot make up for
        // another's outstanding ones.
        received += std::min(item->transferredBytes, item->totalBytes);
        announced += item->totalBytes;
    }
    // No size is known yet: there is no badge, and no division by zero below.
    if (announced < 1)
        return {};
    // 999 of 1000 bytes is 99.9, which rounds to 100 and is then held at 99.
    qint64 percent = std::llround(100.0 * double(received) / double(announced));
    // Rounding must not say everything is in while bytes are still outstanding.
    if (received < announced)
        percent = std::min<qint64>(percent, 99);
    return QString::number(percent) + u'%';
}

QString TransfersTabState::activeHeading() const {
    return QStringLiteral("सक्रिय ट्रांसफर / Active Transfers (%1)").arg(_active.size());
}

QString TransfersTabState::recentHeading() const {
    return QStringLiteral("हाल ही में सेव की गई फ़ाइलें (%1)").arg(_recent.size());
}

QString TransfersTabState::showingNote() const {
    // Compared with the step, not the current limit, so the note stays once everything is shown:
    // 23 transfers with a limit of 30 read "1-23".
    if (_recent.size() <= recentStep)
        return {};
    return QStringLiteral("दिखा रहे हैं: 1-%1").arg(std::min<qsizetype>(_recentDisplayLimit, _recent.size()));
}

QString TransfersTabState::loadMoreText() const {
    // With 23 transfers the button offers 13 more at a limit of 10, 3 more at 20, and is gone at
    // 30.
    if (_recentDisplayLimit >= _recent.size())
        return {};
    return QStringLiteral("और देखें (%1 और फ़ाइलें) / Load More").arg(_recent.size() - _recentDisplayLimit);
}

void TransfersTabState::loadMore() {
    _recentDisplayLimit += recentStep;
    repaint();
}

void TransfersTabState::openRecent(int row) {
    // The row is looked up in the model, which holds what is on screen, and not in _recent, which
    // may already be newer while a repaint is pending.
    const TransferItemPtr item = _recentModel.at(row);
    // A failed transfer cannot be opened.
    if (!item || item->errorMessage)
        return;
    runDetached(_openTransferFile(item), QStringLiteral("Error opening transfer file: "));
}

// Tries the recorded path first, then the places where the file may lie under the media directory,
// and at last opens the folder. The item is taken by value and no member is used, so list changes
// during a co_await do not matter.
QCoro::Task<> TransfersTabState::_openTransferFile(TransferItemPtr item) {
    try {
        auto &opener = Platform::service<platform::Opener>();
        if (item->localPath && !item->localPath->isEmpty() && QFileInfo(*item->localPath).isFile()) {
            co_await opener.open(*item->localPath);
            co_return;
        }
        const QString root = co_await StorageSettingsService::instance().getMediaDirectory();
        const QString vehicle = item->vehicleNumber.value_or(QString());
        const QString surveyId = item->surveyId.value_or(QString());
        const QString folder = StorageSettingsService::buildFolderName(vehicle, QString(), surveyId);
        QStringList candidates;
        const auto add = [&candidates](const QString &parent, const QString &name) {
            // Names from the phone or the cloud stay one path component below their parent.
            if (common::isSinglePathComponent(name))
                candidates << common::joinPathComponent(parent, name);
        };
        // add() checks only the file name, so the folder in between needs its own check before it
        // is joined to the root.
        if (!folder.isEmpty() && common::isSinglePathComponent(folder))
            add(common::joinPathComponent(root, folder), item->fileName);
        if (!surveyId.isEmpty() && common::isSinglePathComponent(surveyId))
            add(common::joinPathComponent(root, surveyId), item->fileName);
        add(root, item->fileName);
        // The first existing file wins, in the order added: built folder, survey ID folder, media
        // root.
        for (const QString &candidate : candidates) {
            if (QFileInfo(candidate).isFile()) {
                co_await opener.open(candidate);
                co_return;
            }
        }
        co_await StorageSettingsService::instance().openDirectoryInExplorer(folder);
    } catch (const std::exception &e) {
        qCWarning(lcApp).noquote() << QStringLiteral("Error opening transfer file: ") + errorText(e);
    }
}

} // namespace kelvaro::app
