#pragma once

#include "screens/screen.h"

namespace kelvaro::app {

// Teaches `navigator` to make every screen of the program by its route. The one place that
// knows them all; the screens themselves only ask for a route.
void installRoutes(Navigator &navigator);

} // namespace kelvaro::app
