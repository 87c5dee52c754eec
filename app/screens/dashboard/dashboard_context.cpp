/*
 * Keeps the paired account and the media folder, and tells listeners only when a value really
 * changed.
 */
#include "screens/dashboard/dashboard_context.h"

#include "kelvaro/common/pairing.h"

namespace kelvaro::app {

QString DashboardContext::accountId() const { return common::accountFor(_pairedUid); }

void DashboardContext::setMediaDirectory(const QString &path) {
    if (path == _mediaDirectory)
        return;
    _mediaDirectory = path;
    emit mediaDirectoryChanged();
}

void DashboardContext::setPairedAccount(const QString &email, const QString &uid) {
    if (email == _pairedEmail && uid == _pairedUid)
        return;
    // Both are stored before the one signal, so no listener reads a new email beside an old uid.
    _pairedEmail = email;
    _pairedUid = uid;
    emit pairedInfoChanged();
}

} // namespace kelvaro::app
