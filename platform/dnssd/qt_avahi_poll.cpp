/*
 * Lets Avahi run on the Qt event loop by filling its poll table with functions backed by socket
 * notifiers and timers. Avahi creates, updates and frees watches and timeouts through the table,
 * and Qt's signals lead back to the callbacks stored in them. The structs are deleted at once when
 * Avahi frees them, but the Qt objects go through deleteLater, as the free may happen inside their
 * own signal.
 */
#include "qt_avahi_poll.h"

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <sys/time.h>

// Avahi's headers only declare this type and AvahiTimeout, leaving the definition to the poll
// implementation; hence they sit in the global namespace.
struct AvahiWatch {
    int fd = -1;
    AvahiWatchEvent events = AvahiWatchEvent(0);
    // The event last delivered, kept for callbacks that ask through watch_get_events.
    AvahiWatchEvent happened = AvahiWatchEvent(0);
    AvahiWatchCallback callback = nullptr;
    void *userdata = nullptr;
    QSocketNotifier *in = nullptr;
    QSocketNotifier *out = nullptr;
};

struct AvahiTimeout {
    AvahiTimeoutCallback callback = nullptr;
    void *userdata = nullptr;
    QTimer *timer = nullptr;
};

namespace kelvaro::platform {

namespace {

void fire(AvahiWatch *watch, AvahiWatchEvent event) {
    watch->happened = event;
    // The callback may free the watch; nothing touches it afterwards.
    watch->callback(watch, watch->fd, event, watch->userdata);
}

// Notifiers are made when first needed and afterwards only switched on and off. Going from IN to
// IN and OUT and back leaves the write notifier disabled, which matters because a writable socket
// would otherwise signal continually.
void updateWatch(AvahiWatch *watch, AvahiWatchEvent events) {
    watch->events = events;
    if ((events & AVAHI_WATCH_IN) && !watch->in) {
        watch->in = new QSocketNotifier(watch->fd, QSocketNotifier::Read);
        QObject::connect(watch->in, &QSocketNotifier::activated, watch->in, [watch] { fire(watch, AVAHI_WATCH_IN); });
    }
    if ((events & AVAHI_WATCH_OUT) && !watch->out) {
        watch->out = new QSocketNotifier(watch->fd, QSocketNotifier::Write);
        QObject::connect(watch->out, &QSocketNotifier::activated, watch->out, [watch] { fire(watch, AVAHI_WATCH_OUT); });
    }
    if (watch->in)
        watch->in->setEnabled(events & AVAHI_WATCH_IN);
    if (watch->out)
        watch->out->setEnabled(events & AVAHI_WATCH_OUT);
}

AvahiWatch *watchNew(const AvahiPoll *, int fd, AvahiWatchEvent events, AvahiWatchCallback callback, void *userdata) {
    auto *watch = new AvahiWatch;
    watch->fd = fd;
    watch->callback = callback;
    watch->userdata = userdata;
    updateWatch(watch, events);
    return watch;
}

AvahiWatchEvent watchGetEvents(AvahiWatch *watch) { return watch->happened; }

void watchFree(AvahiWatch *watch) {
    // Freed from inside its own notifier's signal: the notifiers go later, quietly.
    for (QSocketNotifier *notifier : {watch->in, watch->out}) {
        if (notifier) {
            notifier->setEnabled(false);
            QObject::disconnect(notifier, nullptr, nullptr, nullptr);
            notifier->deleteLater();
        }
    }
    // The lambdas holding this pointer are disconnected by now, so the struct need not wait for
    // the notifiers.
    delete watch;
}

void timeoutUpdate(AvahiTimeout *timeout, const struct timeval *tv) {
    if (!tv) {
        timeout->timer->stop();
        return;
    }
    struct timeval now;
    gettimeofday(&now, nullptr);
    const qint64 ms = (qint64(tv->tv_sec) - now.tv_sec) * 1000 + (qint64(tv->tv_usec) - now.tv_usec) / 1000;
    timeout->timer->start(int(std::clamp<qint64>(ms, 0, 24LL * 3600 * 1000)));
}

AvahiTimeout *timeoutNew(const AvahiPoll *, const struct timeval *tv, AvahiTimeoutCallback callback, void *userdata) {
    auto *timeout = new AvahiTimeout;
    timeout->callback = callback;
    timeout->userdata = userdata;
    timeout->timer = new QTimer;
    // Fires once per arming; Avahi sets the next deadline through timeoutUpdate.
    timeout->timer->setSingleShot(true);
    QObject::connect(timeout->timer, &QTimer::timeout, timeout->timer,
                     [timeout] { timeout->callback(timeout, timeout->userdata); });
    timeoutUpdate(timeout, tv);
    return timeout;
}

// Often called from the timeout's own callback, so the timer is disconnected and deleted later,
// while the struct goes now.
void timeoutFree(AvahiTimeout *timeout) {
    timeout->timer->stop();
    QObject::disconnect(timeout->timer, nullptr, nullptr, nullptr);
    timeout->timer->deleteLater();
    delete timeout;
}

} // namespace

QtAvahiPoll::QtAvahiPoll() {
    _poll.userdata = this;
    _poll.watch_new = watchNew;
    _poll.watch_update = updateWatch;
    _poll.watch_get_events = watchGetEvents;
    _poll.watch_free = watchFree;
    _poll.timeout_new = timeoutNew;
    _poll.timeout_update = timeoutUpdate;
    _poll.timeout_free = timeoutFree;
}

} // namespace kelvaro::platform
