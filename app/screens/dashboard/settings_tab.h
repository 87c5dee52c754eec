#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>

namespace kelvaro::app {

class DashboardContext;

// The Settings tab: launch at login, the media root (open, change, reset), the paired
// account with the way out, and the storage set-up dialog offered once after pairing.
class SettingsTabState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the dashboard")
    Q_PROPERTY(bool autoStartEnabled READ autoStartEnabled NOTIFY autoStartChanged)
    Q_PROPERTY(QString mediaDirectoryText READ mediaDirectoryText NOTIFY mediaDirectoryTextChanged)
    Q_PROPERTY(QString pairedAccountText READ pairedAccountText NOTIFY pairedAccountTextChanged)
    Q_PROPERTY(QString dialogPath READ dialogPath NOTIFY dialogPathChanged)
    Q_PROPERTY(QString signInKeptText READ signInKeptText NOTIFY signInKeptTextChanged)
public:
    explicit SettingsTabState(DashboardContext &dashboard);

    // The one launch-at-login state, which the tray's tick shows too.
    bool autoStartEnabled() const;
    // The media root, or "Loading directory..." until it is known.
    QString mediaDirectoryText() const;
    // The paired e-mail, or "No account paired".
    QString pairedAccountText() const;
    // The path the storage set-up dialog shows.
    QString dialogPath() const;
    // One line on where the sign-in is kept for the next start; "" until that is known.
    QString signInKeptText() const;

    // The switch moved to `enabled`.
    Q_INVOKABLE void setAutoStart(bool enabled);
    // "Root Folder".
    Q_INVOKABLE void openRootFolder();
    // "Change".
    Q_INVOKABLE void pickNewDirectory();
    // "Reset to Default (Documents/survys)".
    Q_INVOKABLE void resetToDefaultDirectory();
    // The dialog's "फ़ोल्डर बदलें (Browse)".
    Q_INVOKABLE void browseFromDialog();
    // The dialog's "यहीं सेव करें (Confirm & Continue)".
    Q_INVOKABLE void confirmStorageSetup();
    // The dialog closed, however it was closed.
    Q_INVOKABLE void storageSetupDialogClosed();

    QCoro::Task<> _loadStorageDirectory();
    QCoro::Task<> _loadAutoStartStatus();
    QCoro::Task<> _setAutoStart(bool enabled);
    QCoro::Task<> _pickNewDirectory();
    QCoro::Task<> _resetToDefaultDirectory();
    QCoro::Task<> _showStorageSetupDialog();

    bool isStorageSetupDialogOpen() const { return _dialogOpen; }

signals:
    void autoStartChanged();
    void mediaDirectoryTextChanged();
    void pairedAccountTextChanged();
    void dialogPathChanged();
    void signInKeptTextChanged();
    // The view opens the storage set-up dialog, and closes it on storageSetupDialogDone.
    void storageSetupDialogRequested();
    void storageSetupDialogDone();

private:
    void setConfigured();

    DashboardContext &_dashboard;
    bool _dialogOpen = false;
    QString _pathAtDialogOpening;
};

} // namespace kelvaro::app
