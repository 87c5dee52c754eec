/*
 * Keeps the state behind the update banner and runs the download its button starts.
 * _checkForUpdate() stores the found version, which makes the banner visible;
 * _startUpdateInstall() then works from a copy of it and reports progress through downloadChanged.
 * A failure ends in a notice, and if only the hand-over failed, the installer's path is kept so
 * that openDownloadFolder() can show it. The object may be gone after a co_await, so the
 * coroutines test a QPointer before they touch a member again.
 */
#include "screens/dashboard/update_banner.h"

#include "screens/dashboard/dashboard_context.h"

#include "kelvaro/platform/log.h"
#include "kelvaro/platform/opener.h"
#include "kelvaro/platform/tasks.h"

#include <QFileInfo>
#include <QPointer>

#include <cmath>
#include <functional>

namespace kelvaro::app {

using platform::Platform;

UpdateBannerState::UpdateBannerState(DashboardContext &dashboard) : QObject(&dashboard), _dashboard(dashboard) {}

QString UpdateBannerState::title() const { return QStringLiteral("Update v%1 Available").arg(latestVersion()); }

QString UpdateBannerState::buttonText() const {
    if (!_isDownloadingUpdate)
        return QStringLiteral("Update");
    // Rounded down, so 100% appears only when all bytes are in: 379 of 1000 gives 0.379 and shows
    // "37%".
    return QString::number(qint64(std::floor(_downloadProgress * 100))) + u'%';
}

QCoro::Task<> UpdateBannerState::_checkForUpdate() {
    QPointer<UpdateBannerState> self(this);
    const std::optional<DesktopUpdateInfo> info = co_await DesktopUpdateService::instance().checkForUpdate();
    // self must be tested first, as _dashboard is a member. A check that finds nothing leaves an
    // earlier result in place.
    if (!self || !_dashboard.isShown() || !info || !info->hasUpdate)
        co_return;
    _updateInfo = info;
    emit updateInfoChanged();
}

void UpdateBannerState::startUpdateInstall() {
    // The disabled button is the guard; a click that slips through changes nothing.
    if (_isDownloadingUpdate)
        return;
    runDetached(_startUpdateInstall(), QStringLiteral("DashboardScreen _startUpdateInstall error: "));
}

QCoro::Task<> UpdateBannerState::_startUpdateInstall() {
    if (!_updateInfo)
        co_return;
    // Set before the first co_await, so a second click already meets the guard in
    // startUpdateInstall(). The traces of an earlier failure go at the same time, and one signal
    // covers all four fields.
    _isDownloadingUpdate = true;
    _downloadProgress = 0;
    _downloadedFile.clear();
    _handOverFailure.clear();
    emit downloadChanged();
    QPointer<UpdateBannerState> self(this);
    // A copy, because another check may replace _updateInfo while the download is suspended.
    const DesktopUpdateInfo info = *_updateInfo;
    // Named rather than written inside the co_await: GCC 12 destroys a lambda in a co_await
    // expression twice, and this one holds a QPointer.
    const std::function<void(qint64, qint64)> onProgress = [self](qint64 received, qint64 total) {
        // Without a known total there is nothing to divide by, so the last progress stays.
        if (!self || !self->_dashboard.isShown() || total <= 0)
            return;
        self->_downloadProgress = double(received) / double(total);
        emit self->downloadChanged();
    };
    try {
        co_await DesktopUpdateService::instance().downloadAndInstall(info.downloadUrl, onProgress, info.sha256);
    } catch (const std::exception &e) {
        qCWarning(lcApp).noquote() << QStringLiteral("DashboardScreen _startUpdateInstall error: ") + errorText(e);
        if (!self || !_dashboard.isShown())
            co_return;
        // Null for any other exception, which then counts as a failure before the hand-over and
        // leaves no file to offer.
        const auto *install = dynamic_cast<const UpdateInstallError *>(&e);
        const bool handOver = install && install->step == UpdateInstallError::Step::HandOver;
        // Frees the button for another try.
        _isDownloadingUpdate = false;
        _downloadedFile = handOver ? install->path : QString();
        _handOverFailure = handOver ? QString::fromUtf8(handOverFailedText) + errorText(e) : QString();
        emit downloadChanged();
        // A hand-over message carries a path to read and copy: it stays longer.
        _dashboard.navigator().showNotice(failureText(e), Navigator::Failure,
                                          handOver ? handOverNoticeMs : Navigator::defaultNoticeMs);
    }
}

QString UpdateBannerState::failureText(const std::exception &error) {
    const auto *install = dynamic_cast<const UpdateInstallError *>(&error);
    // An exception that carries no step is reported as a failed download.
    const auto step = install ? install->step : UpdateInstallError::Step::Download;
    switch (step) {
    case UpdateInstallError::Step::Download: return QStringLiteral("Update download failed: ") + errorText(error);
    case UpdateInstallError::Step::Checksum: return QStringLiteral("Update verification failed: ") + errorText(error);
    case UpdateInstallError::Step::HandOver: break;
    }
    // Only the HandOver step leads here, and that step can only come from a non-null install.
    return QStringLiteral("Update downloaded, but handing it to the installer failed. Open it yourself: ") + install->path;
}

void UpdateBannerState::openDownloadFolder() {
    if (_downloadedFile.isEmpty())
        return;
    const QString folder = QFileInfo(_downloadedFile).absolutePath();
    runDetached(Platform::service<platform::Opener>().open(folder),
                QStringLiteral("UpdateBanner open download folder error: "));
}

} // namespace kelvaro::app
