#pragma once

#include "kelvaro/platform/cloud.h"

namespace kelvaro::app {

// The cloud project this build talks to.
platform::CloudOptions cloudOptions();

} // namespace kelvaro::app
