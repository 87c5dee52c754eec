#pragma once

#include "kelvaro/platform/cloud.h"

namespace kelvaro::app {

// The cloud project this build talks to.
platform::CloudOptions cloudOptions();
// Where installers of newer versions are published ("scheme://host[:port]", no slash at the end).
QString updateEndpoint();

} // namespace kelvaro::app
