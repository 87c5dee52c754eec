/*
 * Turns a route into a freshly allocated screen whenever the navigator shows one;
 * Navigator::replace() then parents the new screen to itself, which settles ownership.
 */
#include "screens/routes.h"

#include "screens/dashboard/dashboard_screen.h"
#include "screens/pairing_screen.h"
#include "screens/splash_screen.h"

namespace kelvaro::app {

void installRoutes(Navigator &navigator) {
    navigator.setScreenMaker([](Navigator &nav, const Navigator::Route &route) -> ScreenState * {
        switch (route.screen) {
        case Navigator::Screen::Splash: return new SplashScreenState(nav);
        case Navigator::Screen::Pairing: return new PairingScreenState(nav);
        case Navigator::Screen::Dashboard: return new DashboardScreenState(nav, route.tab, route.storageOffer);
        }
        // Reached only by a value outside the enumeration, since each named screen returns above.
        return new SplashScreenState(nav);
    });
}

} // namespace kelvaro::app
