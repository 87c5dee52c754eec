#pragma once

#include <avahi-common/watch.h>

namespace kelvaro::platform {

// Runs the Avahi client's sockets and timers on the Qt event loop, so its callbacks come
// on the program's own thread like everything else.
class QtAvahiPoll {
public:
    QtAvahiPoll();
    QtAvahiPoll(const QtAvahiPoll &) = delete;
    QtAvahiPoll &operator=(const QtAvahiPoll &) = delete;

    const AvahiPoll *poll() const { return &_poll; }

private:
    AvahiPoll _poll;
};

} // namespace kelvaro::platform
