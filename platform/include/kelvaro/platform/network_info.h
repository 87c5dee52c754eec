#pragma once

#include "kelvaro/platform/platform.h"

#include <QList>
#include <QString>
#include <QStringList>

namespace kelvaro::platform {

struct NetworkInterfaceAddresses {
    QString name;
    QStringList ipv4; // in the system's order
};

class NetworkInfo : public Service {
public:
    static constexpr const char *serviceName = "network information";

    // Interfaces in the system's order, each with its IPv4 addresses (loopback included).
    virtual QList<NetworkInterfaceAddresses> interfaces() const = 0;
    virtual QString hostName() const = 0;
    virtual QString osVersion() const = 0;
};

} // namespace kelvaro::platform
