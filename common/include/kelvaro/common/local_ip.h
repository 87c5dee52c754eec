#pragma once

#include "kelvaro/platform/network_info.h"

#include <QString>

#include <optional>

namespace kelvaro::common {

// The LAN address the phone should use to reach this computer: the first IPv4 address, in
// the system's interface order, that starts with "192.168.", "10." or "172.". The QR code,
// the pairing session and the presence in the account document all use this one rule.
std::optional<QString> chooseLocalIp(const QList<platform::NetworkInterfaceAddresses> &interfaces);

// chooseLocalIp over the registered network information; none when it cannot be listed.
std::optional<QString> getLocalIp();

} // namespace kelvaro::common
