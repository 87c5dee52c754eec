#pragma once

#include "kelvaro/platform/http_engine.h"

#include <qcoro/qcorotask.h>

namespace kelvaro::app {

class LanServerState;

// The routes of the phone's link with this computer: ping (online, and for which account),
// the hand-over of the phone's sign-in token that pairs them, and the phone's unpairing.
class SessionRoutes {
public:
    explicit SessionRoutes(LanServerState &server) : _server(server) {}

    QCoro::Task<platform::HttpResponse> ping();
    QCoro::Task<platform::HttpResponse> authToken(const platform::HttpRequest &request);
    QCoro::Task<platform::HttpResponse> disconnect();

private:
    LanServerState &_server;
};

} // namespace kelvaro::app
