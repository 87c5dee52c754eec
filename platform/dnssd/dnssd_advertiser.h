#pragma once

#include "kelvaro/platform/dnssd.h"

#include <memory>

namespace kelvaro::platform {

// DNS-SD through the system's dns_sd API (macOS). Each broadcast has its own connection to
// the daemon, and registers itself again when the daemon restarts.
class KELVARO_PLATFORM_EXPORT DnsServiceAdvertiser : public DnsSdAdvertiser {
public:
    std::unique_ptr<DnsSdBroadcast> createBroadcast(DnsSdService service) override;
};

} // namespace kelvaro::platform
