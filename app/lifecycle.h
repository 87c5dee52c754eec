#pragma once

#include <QString>

#include <chrono>
#include <functional>

class QQuickView;

namespace kelvaro::app {

// How long the event loop may still run after it ended, for the work the closing screens
// and the services started (a queued cloud write reaching its durable queue).
inline constexpr std::chrono::milliseconds kExitSettleWait{2000};

// The program's parts from start to end: the platform's services (registered by `registerPlatform`),
// then App's services in a fixed order (those that others use first); at the end the screens
// close, the event loop runs on for the work they started, App's services go in the reverse
// order and the platform's last. How the program decides to leave is the exit road's
// (services/process_exit.h); this is what making and freeing everything looks like.
class Lifecycle {
public:
    explicit Lifecycle(const std::function<void()> &registerPlatform);
    ~Lifecycle();
    Lifecycle(const Lifecycle &) = delete;
    Lifecycle &operator=(const Lifecycle &) = delete;

    // Once the event loop has ended: the screens close (each runs its dispose while
    // everything it uses is there), the loop runs on until the work they and the services
    // started has ended (at most `settle`), and everything is freed in the reverse order.
    void shutDown(QQuickView &view, std::chrono::milliseconds settle = kExitSettleWait);

private:
    bool _down = false;
};

} // namespace kelvaro::app
