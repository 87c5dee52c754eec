#pragma once

#include "kelvaro/platform/platform.h"

#include <QString>
#include <QStringList>
#include <qcoro/qcorotask.h>

#include <chrono>

namespace kelvaro::platform {

// Small network checks with time limits, for telling whether the internet is reachable.
class NetworkProbe : public Service {
public:
    static constexpr const char *serviceName = "network reachability probe";

    // Opens a TCP connection to the IPv4 `address` and `port`, and closes it at once. False
    // when it did not open within `limit`, or the address is not an IPv4 address.
    virtual QCoro::Task<bool> tcpConnects(QString address, quint16 port, std::chrono::milliseconds limit) = 0;
    // The addresses `name` resolves to, in the resolver's order; empty when the lookup failed
    // or took longer than `limit`. An address that is null is given as "".
    virtual QCoro::Task<QStringList> lookupHost(QString name, std::chrono::milliseconds limit) = 0;
};

} // namespace kelvaro::platform
