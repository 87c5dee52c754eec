#pragma once

#include "kelvaro/platform/http_engine.h"

#include <qcoro/qcorotask.h>

namespace kelvaro::app {

class HttpServerService;

// The routes of the phone's link with this computer: ping (online, and for which account),
// the hand-over of the phone's sign-in token that pairs them, and the phone's unpairing.
class SessionRoutes {
public:
    explicit SessionRoutes(HttpServerService &server) : _server(server) {}

    QCoro::Task<platform::HttpResponse> ping();
    QCoro::Task<platform::HttpResponse> authToken(const platform::HttpRequest &request);
    QCoro::Task<platform::HttpResponse> disconnect();

private:
    HttpServerService &_server;
};

} // namespace kelvaro::app
