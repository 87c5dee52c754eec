#pragma once

#include "kelvaro/platform/http_engine.h"

#include <memory>

namespace kelvaro::platform {

// The HTTP server on libmicrohttpd, polled by a Qt event loop on a thread of its own: the
// library's callbacks and streamed bodies stay there, while every handler runs on the home
// thread, which creates and destroys the server.
class KELVARO_PLATFORM_EXPORT MhdHttpServer : public HttpServer {
public:
    // How the event loop watches the library's sockets: one notifier on its epoll descriptor
    // (Linux), or a notifier per socket from its fd sets (everywhere else; no epoll there).
    enum class Driver { Epoll, Select };
    static constexpr Driver defaultDriver() {
#ifdef __linux__
        return Driver::Epoll;
#else
        return Driver::Select;
#endif
    }

    MhdHttpServer(HttpRouter router, HttpServerOptions options, Driver driver = defaultDriver());
    ~MhdHttpServer() override;
    MhdHttpServer(const MhdHttpServer &) = delete;
    MhdHttpServer &operator=(const MhdHttpServer &) = delete;

    void start(const QString &address, quint16 port) override;
    void stop() override;
    bool isRunning() const override;
    quint16 port() const override;
    int suspendedCount() const override;
    void setPreferredAddress(const QString &address) override;

    struct Impl;

private:
    std::unique_ptr<Impl> _impl;
};

class KELVARO_PLATFORM_EXPORT MhdHttpEngine : public HttpEngine {
public:
    explicit MhdHttpEngine(MhdHttpServer::Driver driver = MhdHttpServer::defaultDriver()) : _driver(driver) {}
    std::unique_ptr<HttpServer> createServer(HttpRouter router, HttpServerOptions options = {}) override;

private:
    MhdHttpServer::Driver _driver;
};

} // namespace kelvaro::platform
