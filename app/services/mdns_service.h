#pragma once

#include "kelvaro/platform/dnssd.h"

#include <QString>
#include <qcoro/qcorotask.h>

#include <memory>

namespace kelvaro::app {

// Advertises this computer's LAN server by DNS-SD so the phone finds it without a new scan.
class MdnsService {
public:
    static constexpr const char *serviceType = "_kelvaro._tcp";
    static constexpr const char *txtVersion = "1.0.0";

    static MdnsService &instance();
    static void reset();

    // Never throws: a failed start is logged and leaves the service idle.
    QCoro::Task<> start(QString token);
    QCoro::Task<> stop();
    bool isBroadcasting() const { return _isBroadcasting; }

    static QString instanceName(const QString &token);

private:
    MdnsService() = default;
    static MdnsService *_instance;
    std::unique_ptr<platform::DnsSdBroadcast> _broadcast;
    bool _isBroadcasting = false;
};

} // namespace kelvaro::app
