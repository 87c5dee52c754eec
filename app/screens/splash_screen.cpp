#include "screens/splash_screen.h"

#include "kelvaro/common/auth_service.h"
#include "kelvaro/common/pairing.h"
#include "kelvaro/platform/log.h"
#include "kelvaro/platform/tasks.h"

#include <qcoro/qcorotimer.h>

namespace kelvaro::app {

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
        // Paired when either the stored pairing or the signed-in account names an account. An
        // account service that fails here leads to the pairing screen.
        const std::optional<platform::CloudUser> user = common::AuthService::instance().currentUser();
        if (!common::chooseAccount(common::pairedAccountId(), user ? user->uid : QString()).isEmpty())
            navigator().showDashboard();
        else
            navigator().showPairing();
    } catch (const std::exception &e) {
        qCWarning(lcApp).noquote() << QStringLiteral("SplashScreen _checkAuthState error: ") + errorText(e);
        if (stillShown(self))
            navigator().showPairing();
    }
}

} // namespace kelvaro::app
