#pragma once

#include "screens/screen.h"

#include <QString>
#include <QtQml/qqmlregistration.h>

namespace kelvaro::app {

// What the dashboard's tabs and banner share with the shell that holds them: the paired
// account, the media root and the sign-in's state. The tabs see only this, so none of them
// includes the shell that makes them.
class DashboardContext : public ScreenState {
    Q_OBJECT
    QML_ANONYMOUS
public:
    using ScreenState::ScreenState;

    QString pairedEmail() const { return _pairedEmail; }
    QString pairedUid() const { return _pairedUid; }
    // The account the tabs work for: the paired one, else the signed-in one; "" for none.
    QString accountId() const;
    QString mediaDirectory() const { return _mediaDirectory; }
    void setMediaDirectory(const QString &path);
    // "" while the paired account is signed in and the cloud takes it; otherwise what is wrong.
    virtual QString signInStatus() const = 0;
    bool needsRePair() const { return !signInStatus().isEmpty(); }
    // "QR कोड से पुनः कनेक्ट करें (Re-Pair)": the pairing screen, the stored pairing untouched.
    Q_INVOKABLE virtual void rePair() = 0;

signals:
    void pairedInfoChanged();
    void mediaDirectoryChanged();
    // The account the cloud is asked as changed while the dashboard shows (a sign-in handed
    // over by the phone, a sign-out), as the pairing's owner says: what was refused or not
    // possible before is asked again.
    void signInChanged();
    void signInStatusChanged();

protected:
    // The shell's: sets both and tells the tabs once.
    void setPairedAccount(const QString &email, const QString &uid);

private:
    QString _pairedEmail;
    QString _pairedUid;
    QString _mediaDirectory;
};

} // namespace kelvaro::app
