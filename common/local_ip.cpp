#include "kelvaro/common/local_ip.h"

namespace kelvaro::common {

namespace {
bool isLoopbackOrLinkLocal(const QString &address) {
    return address.startsWith(QLatin1String("127.")) || address.startsWith(QLatin1String("169.254."));
}
} // namespace

std::optional<QString> chooseLocalIp(const QList<platform::NetworkInterfaceAddresses> &interfaces) {
    for (const auto &interface : interfaces) {
        for (const QString &address : interface.ipv4) {
            if (isLoopbackOrLinkLocal(address))
                continue;
            if (address.startsWith(QLatin1String("192.168.")) || address.startsWith(QLatin1String("10."))
                || address.startsWith(QLatin1String("172.")))
                return address;
        }
    }
    return std::nullopt;
}

std::optional<QString> getLocalIp() {
    try {
        return chooseLocalIp(platform::Platform::service<platform::NetworkInfo>().interfaces());
    } catch (const platform::ServiceUnavailable &) {
        return std::nullopt;
    }
}

} // namespace kelvaro::common
