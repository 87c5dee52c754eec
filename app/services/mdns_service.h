#pragma once

#include <QString>
#include <qcoro/qcorotask.h>

namespace kelvaro::app {

// Advertises this computer on the LAN by DNS-SD so the phone finds it without a new scan.
class MdnsService {
public:
    static MdnsService &instance();
    static void reset();

    // Never throws: a failed start is logged and the program goes on without advertising.
    QCoro::Task<> start(QString token);

private:
    MdnsService() = default;
    static MdnsService *_instance;
};

} // namespace kelvaro::app
