#include "services/http_server_service.h"

#include "kelvaro/platform/http_engine.h"

namespace kelvaro::app {

HttpServerService *HttpServerService::_instance = nullptr;

HttpServerService &HttpServerService::instance() {
    if (!_instance)
        _instance = new HttpServerService();
    return *_instance;
}

void HttpServerService::reset() {
    delete _instance;
    _instance = nullptr;
}

QCoro::Task<> HttpServerService::start() {
    platform::Platform::service<platform::HttpEngine>();
    co_return;
}

} // namespace kelvaro::app
