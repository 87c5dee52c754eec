/*
 * Reads the machine's addresses, host name and system version through Qt, keeping no state between
 * calls.
 */
#include "system_network_info.h"

#include <QNetworkInterface>
#include <QSysInfo>

namespace kelvaro::platform {

QList<NetworkInterfaceAddresses> SystemNetworkInfo::interfaces() const {
    QList<NetworkInterfaceAddresses> result;
    for (const QNetworkInterface &interface : QNetworkInterface::allInterfaces()) {
        // Interfaces that are down are skipped; loopback is not filtered out, so callers may see
        // 127.0.0.1.
        if (!interface.flags().testFlag(QNetworkInterface::IsUp))
            continue;
        NetworkInterfaceAddresses entry{interface.name(), {}};
        for (const QNetworkAddressEntry &address : interface.addressEntries()) {
            if (address.ip().protocol() == QAbstractSocket::IPv4Protocol)
                entry.ipv4 << address.ip().toString();
        }
        // An interface with nothing but IPv6 addresses is left out of the result.
        if (!entry.ipv4.isEmpty())
            result << entry;
    }
    return result;
}

QString SystemNetworkInfo::hostName() const { return QSysInfo::machineHostName(); }

QString SystemNetworkInfo::osVersion() const {
    // Both values go in through one arg() call, so a percent sign in the product name is not taken
    // for a placeholder.
    return QStringLiteral("%1 (kernel %2)").arg(QSysInfo::prettyProductName(), QSysInfo::kernelVersion());
}

} // namespace kelvaro::platform
