#pragma once

#include "kelvaro/platform/platform.h"

namespace kelvaro::platform {

// The HTTP server engine of the LAN transfer server. Its operations are added with the
// engine itself.
class HttpEngine : public Service {
public:
    static constexpr const char *serviceName = "HTTP server engine";
};

} // namespace kelvaro::platform
