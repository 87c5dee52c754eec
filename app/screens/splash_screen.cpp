#include "screens/splash_screen.h"

#include "screens/dashboard/dashboard_screen.h"
#include "screens/pairing_screen.h"

#include "common/services/auth_service.h"
#include "kelvaro/platform/log.h"
#include "kelvaro/platform/preferences.h"
#include "kelvaro/platform/tasks.h"

#include <qcoro/qcorotimer.h>

namespace kelvaro::app {

using platform::Platform;
using platform::Preferences;

SplashScreenState::SplashScreenState(Navigator &navigator)
    : ScreenState(navigator, QStringLiteral("SplashScreen"),
                  QStringLiteral("Kelvaro Computer")) {}

void SplashScreenState::initState() {
    runDetached(_checkAuthState(), QStringLiteral("SplashScreen _checkAuthState error: "));
}

QCoro::Task<> SplashScreenState::_checkAuthState() {
    QPointer<ScreenState> self(this);
    co_await QCoro::sleepFor(delay);
    if (!stillShown(self))
        co_return;
    try {
        auto &auth = common::AuthService::instance();
        auto &preferences = Platform::service<Preferences>();
        if (!stillShown(self))
            co_return;
        const QString pairedUid = preferences.getString(QStringLiteral("paired_uid")).value_or(QString());
        if (auth.currentUser() || !pairedUid.isEmpty())
            navigator().replace(new DashboardScreenState(navigator(), 0, false));
        else
            navigator().replace(new PairingScreenState(navigator()));
    } catch (const std::exception &e) {
        qCWarning(lcApp).noquote() << QStringLiteral("SplashScreen _checkAuthState error: ") + errorText(e);
        if (stillShown(self))
            navigator().replace(new PairingScreenState(navigator()));
    }
}

} // namespace kelvaro::app
