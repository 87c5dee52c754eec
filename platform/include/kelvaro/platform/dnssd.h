#pragma once

#include "kelvaro/platform/platform.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <qcoro/qcorotask.h>

#include <memory>
#include <utility>

namespace kelvaro::platform {

struct DnsSdService {
    QString name;  // instance name
    QString type;  // e.g. "_kelvaro._tcp"
    quint16 port = 0;
    QList<std::pair<QByteArray, QByteArray>> txt;  // attributes, in the order they are announced
};

// One advertised service. Destroying it withdraws the advertisement.
class DnsSdBroadcast {
public:
    virtual ~DnsSdBroadcast() = default;
    // Completes once the advertiser can take the service; throws when it cannot (no daemon).
    virtual QCoro::Task<> ready() = 0;
    // Completes once the service is registered on the network.
    virtual QCoro::Task<> start() = 0;
    virtual QCoro::Task<> stop() = 0;
};

// Advertises services on the local network by DNS-SD. A running broadcast is registered
// again by itself when the daemon restarts.
class DnsSdAdvertiser : public Service {
public:
    static constexpr const char *serviceName = "DNS-SD advertiser";

    virtual std::unique_ptr<DnsSdBroadcast> createBroadcast(DnsSdService service) = 0;
};

} // namespace kelvaro::platform
