// The server as its owner sees it, on the home thread, and the engine's thread behind it.
#include "http/engine_internal.h"

#include <algorithm>
#include <condition_variable>

namespace kelvaro::platform {

namespace {

class EngineThread : public QThread {
protected:
    void run() override {
        const ThreadRoleScope role(ThreadRole::Engine);
        exec();
    }
};

} // namespace

bool EngineInbox::post(std::function<void()> work) {
    const std::lock_guard lock(_mutex);
    if (!_engine)
        return false;
    _handOff.give();
    QMetaObject::invokeMethod(
        _engine,
        [this, work = std::move(work)] {
            _handOff.take();
            work();
        },
        Qt::QueuedConnection);
    return true;
}

void EngineInbox::close() {
    const std::lock_guard lock(_mutex);
    _engine = nullptr;
}

MhdHttpServer::Impl::Impl(HttpRouter r, HttpServerOptions o, Driver d)
    : router(std::move(r)), options(o), driver(d), thread(std::make_unique<EngineThread>()) {
    homeSide->home = new QObject;
    runTimer.setSingleShot(true);
    QObject::connect(&runTimer, &QTimer::timeout, &context, [this] { pump(); });
    deadlineTimer.setSingleShot(true);
    QObject::connect(&deadlineTimer, &QTimer::timeout, &context, [this] { expireDue(); });
    watchTimer.setInterval(std::clamp(std::min(options.headerTimeLimitMs, options.bodyRateWindowMs) / 4, 50, 500));
    QObject::connect(&watchTimer, &QTimer::timeout, &context, [this] { watchConnections(); });
    thread->setObjectName(QStringLiteral("HTTP engine"));
    context.moveToThread(thread.get());
    thread->start();
}

void MhdHttpServer::Impl::onEngine(const std::function<void()> &work) {
    if (QThread::currentThread() == thread.get()) {
        work();
        return;
    }
    // Waited for here rather than by a blocking queued call, whose hand-back the thread
    // sanitizer cannot see.
    std::mutex lock;
    std::condition_variable doneChanged;
    bool done = false;
    std::exception_ptr failure;
    const HandOff handOff;
    handOff.give();
    QMetaObject::invokeMethod(
        &context,
        [&] {
            handOff.take();
            try {
                work();
            } catch (...) {
                failure = std::current_exception();
            }
            // Under the lock: the moment it is let go, the waiter may return and free all this.
            const std::lock_guard guard(lock);
            done = true;
            doneChanged.notify_one();
        },
        Qt::QueuedConnection);
    std::unique_lock guard(lock);
    doneChanged.wait(guard, [&] { return done; });
    if (failure)
        std::rethrow_exception(failure);
}

MhdHttpServer::MhdHttpServer(HttpRouter router, HttpServerOptions options, Driver driver)
    : _impl(std::make_unique<Impl>(std::move(router), options, driver)) {
    KELVARO_ASSERT_ON(Home);
}

MhdHttpServer::~MhdHttpServer() {
    KELVARO_ASSERT_ON(Home);
    Impl &impl = *_impl;
    Q_ASSERT_X(impl.homeSide->handlerDepth == 0, "~MhdHttpServer", "destroyed inside one of its own handlers");
    // Handler work that ends from now on finds no engine and only logs.
    impl.inbox->close();
    impl.onEngine([&impl] {
        if (impl.daemon) {
            if (!impl.stopping)
                impl.quiesce();
            impl.stopNow();
        }
        // Back to this thread, so it is destroyed where it then lives.
        impl.context.moveToThread(impl.homeThread);
    });
    impl.thread->quit();
    impl.thread->wait();
    // After the finishes the stop has posted to it.
    impl.homeSide->home->deleteLater();
}

void MhdHttpServer::start(const QString &address, quint16 port) {
    Impl &impl = *_impl;
    impl.onEngine([&impl, &address, port] { impl.start(address, port); });
}

void MhdHttpServer::stop() {
    Impl &impl = *_impl;
    impl.onEngine([&impl] {
        if (!impl.daemon || impl.stopping)
            return;
        // The port closes at once; the rest cannot run inside the library's own callbacks.
        impl.quiesce();
        if (impl.inLibrary > 0)
            QMetaObject::invokeMethod(&impl.context, [&impl] { impl.stopNow(); }, Qt::QueuedConnection);
        else
            impl.stopNow();
    });
}

bool MhdHttpServer::isRunning() const { return _impl->boundPort != 0 && !_impl->stopping; }

quint16 MhdHttpServer::port() const { return _impl->boundPort; }

int MhdHttpServer::suspendedCount() const { return _impl->suspendedTotal; }

void MhdHttpServer::setPreferredAddress(const QString &address) {
    const std::lock_guard lock(_impl->preferredMutex);
    _impl->preferred = address;
}

std::unique_ptr<HttpServer> MhdHttpEngine::createServer(HttpRouter router, HttpServerOptions options) {
    return std::make_unique<MhdHttpServer>(std::move(router), options, _driver);
}

} // namespace kelvaro::platform
