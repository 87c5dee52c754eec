#pragma once

#include <QString>
#include <qcoro/qcorotask.h>

namespace kelvaro::app {

// The LAN transfer server on port 3511.
class HttpServerService {
public:
    static constexpr int port = 3511;

    static HttpServerService &instance();
    static void reset();

    QCoro::Task<> start();

    // The paired account every request is checked against.
    QString pairedUid() const { return _pairedUid; }
    void setPairedUid(const QString &uid) { _pairedUid = uid; }

private:
    HttpServerService() = default;
    static HttpServerService *_instance;
    QString _pairedUid;
};

} // namespace kelvaro::app
