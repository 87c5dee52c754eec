#pragma once

#include "kelvaro/platform/network_probe.h"
#include "kelvaro_platform_export.h"

namespace kelvaro::platform {

// The probe on Qt's sockets and the system's resolver.
class KELVARO_PLATFORM_EXPORT SocketNetworkProbe : public NetworkProbe {
public:
    QCoro::Task<bool> tcpConnects(QString address, quint16 port, std::chrono::milliseconds limit) override;
    QCoro::Task<QStringList> lookupHost(QString name, std::chrono::milliseconds limit) override;
};

} // namespace kelvaro::platform
