#pragma once

#include "kelvaro/platform/platform.h"

namespace kelvaro::platform {

// Advertises a service on the local network by DNS-SD. Its operations are added with the
// advertiser itself.
class DnsSdAdvertiser : public Service {
public:
    static constexpr const char *serviceName = "DNS-SD advertiser";
};

} // namespace kelvaro::platform
