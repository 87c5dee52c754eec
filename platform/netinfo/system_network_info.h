/*
 * Declares a stateless reader of the machine's addresses and identity; its answers are fetched
 * when asked for.
 */
#pragma once

#include "kelvaro/platform/network_info.h"

namespace kelvaro::platform {

class KELVARO_PLATFORM_EXPORT SystemNetworkInfo : public NetworkInfo {
public:
    QList<NetworkInterfaceAddresses> interfaces() const override;
    QString hostName() const override;
    QString osVersion() const override;
};

} // namespace kelvaro::platform
