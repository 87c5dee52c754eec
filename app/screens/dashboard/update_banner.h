#pragma once

#include "services/desktop_update_service.h"

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>

#include <optional>

namespace kelvaro::app {

class DashboardContext;

// The update banner between the tab bar and the tabs: shown once a check found a newer
// version; its button downloads the installer with progress and hands it to the system.
class UpdateBannerState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the dashboard")
    Q_PROPERTY(bool visible READ isVisible NOTIFY updateInfoChanged)
    Q_PROPERTY(QString latestVersion READ latestVersion NOTIFY updateInfoChanged)
    Q_PROPERTY(QString title READ title NOTIFY updateInfoChanged)
    Q_PROPERTY(bool isDownloading READ isDownloading NOTIFY downloadChanged)
    Q_PROPERTY(double downloadProgress READ downloadProgress NOTIFY downloadChanged)
    Q_PROPERTY(QString buttonText READ buttonText NOTIFY downloadChanged)
    Q_PROPERTY(QString downloadedFile READ downloadedFile NOTIFY downloadChanged)
    Q_PROPERTY(QString handOverFailure READ handOverFailure NOTIFY downloadChanged)
public:
    static constexpr int handOverNoticeMs = 12000;
    static constexpr const char *handOverFailedText = "इंस्टॉलर नहीं खुला (Handing over to the installer failed): ";

    explicit UpdateBannerState(DashboardContext &dashboard);

    bool isVisible() const { return _updateInfo && _updateInfo->hasUpdate; }
    QString latestVersion() const { return _updateInfo ? _updateInfo->latestVersion : QString(); }
    // "Update v1.0.4 Available".
    QString title() const;
    bool isDownloading() const { return _isDownloadingUpdate; }
    double downloadProgress() const { return _downloadProgress; }
    // "Update", or the whole percentage while downloading ("37%").
    QString buttonText() const;
    // The installer that was downloaded but could not be handed over; "" otherwise.
    QString downloadedFile() const { return _downloadedFile; }
    // Why that hand-over failed, shown beside the file for as long as the banner offers it.
    QString handOverFailure() const { return _handOverFailure; }
    // The message bar's text for a failed install, naming the step that failed.
    static QString failureText(const std::exception &error);

    // The banner's button.
    Q_INVOKABLE void startUpdateInstall();
    // Opens the folder of the installer that could not be handed over.
    Q_INVOKABLE void openDownloadFolder();

    QCoro::Task<> _checkForUpdate();
    QCoro::Task<> _startUpdateInstall();

signals:
    void updateInfoChanged();
    void downloadChanged();

private:
    DashboardContext &_dashboard;
    std::optional<DesktopUpdateInfo> _updateInfo;
    bool _isDownloadingUpdate = false;
    double _downloadProgress = 0;
    QString _downloadedFile;
    QString _handOverFailure;
};

} // namespace kelvaro::app
