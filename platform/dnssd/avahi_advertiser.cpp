/*
 * Publishes services through the Avahi daemon, over one client connection that an advertiser
 * shares among its broadcasts. The client callback stores the new state and queues
 * clientStateChanged, on which each broadcast registers or frees its entry group. When the daemon
 * disconnects, reconnect emits clientLost so that groups are freed before their client, then makes
 * a new client. Work that frees library objects is queued from the callbacks, because they run
 * inside Avahi's own calls.
 */
#include "avahi_advertiser.h"

#include "kelvaro/platform/log.h"

#include <QPointer>

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>


namespace kelvaro::platform {

namespace {
QString avahiError(int code) { return QString::fromUtf8(avahi_strerror(code)); }
} // namespace

// One service on the network: an entry group that is made again whenever the daemon
// comes back or the name collides.
class AvahiBroadcast : public QObject, public DnsSdBroadcast {
    Q_OBJECT
public:
    AvahiBroadcast(AvahiAdvertiser &advertiser, DnsSdService service)
        : _advertiser(&advertiser), _service(std::move(service)), _name(_service.name) {
        connect(&advertiser, &AvahiAdvertiser::clientStateChanged, this, &AvahiBroadcast::followClient);
        // With both objects in one thread this runs directly inside reconnect's emit, so the group
        // is freed while its client still exists.
        connect(&advertiser, &AvahiAdvertiser::clientLost, this, &AvahiBroadcast::freeGroup);
    }
    ~AvahiBroadcast() override { freeGroup(); }

    QCoro::Task<> ready() override {
        if (!_advertiser)
            throw Error(QStringLiteral("the DNS-SD advertiser is gone"));
        // Called for its effect: it makes the connection on first use, and the state callback may
        // already have run by the time it returns.
        _advertiser->client();
        if (!_advertiser->daemonRunning())
            throw Error(QStringLiteral("the DNS-SD daemon is not running"));
        co_return;
    }

    // Completes once the daemon has taken the service; its probing on the network goes on
    // without us, and a name collision is resolved by renaming.
    QCoro::Task<> start() override {
        _wanted = true;
        _failure.clear();
        registerGroup();
        // registerGroup also runs from signals, where nobody could catch an exception, so it
        // leaves its reason in _failure and start turns that into one.
        if (!_failure.isEmpty()) {
            _wanted = false;
            throw Error(_failure);
        }
        if (!_group)
            throw Error(QStringLiteral("the DNS-SD daemon is not running"));
        co_return;
    }

    QCoro::Task<> stop() override {
        _wanted = false;
        freeGroup();
        co_return;
    }

private:
    void freeGroup() {
        if (_group) {
            avahi_entry_group_free(_group);
            _group = nullptr;
        }
    }

    void fail(const QString &why) {
        _failure = why;
        freeGroup();
    }

    // Builds a fresh group each time: any old one is dropped, the TXT list and service are added,
    // and the commit hands them to the daemon. Failures go to fail, which frees the half-built
    // group.
    void registerGroup() {
        freeGroup();
        if (!_advertiser || !_advertiser->daemonRunning())
            return; // comes back through followClient once the daemon is there
        AvahiClient *client = _advertiser->_client;
        _group = avahi_entry_group_new(client, &AvahiBroadcast::onGroupState, this);
        if (!_group)
            return fail(QStringLiteral("cannot create a DNS-SD entry group: %1").arg(avahiError(avahi_client_errno(client))));
        // Added in order; the daemon announces them in the order they were added.
        AvahiStringList *txt = nullptr;
        for (const auto &[key, value] : _service.txt)
            txt = avahi_string_list_add_pair_arbitrary(txt, key.constData(), reinterpret_cast<const uint8_t *>(value.constData()),
                                                        size_t(value.size()));
        const int result = avahi_entry_group_add_service_strlst(
            _group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0), _name.toUtf8().constData(),
            _service.type.toUtf8().constData(), nullptr, nullptr, _service.port, txt);
        // Released before the result is examined, so none of the early returns below leaks the
        // list.
        avahi_string_list_free(txt);
        // A clash the daemon already knows about is returned here at once; one found later on the
        // network arrives through onGroupState. Both end in renameAndRetry.
        if (result == AVAHI_ERR_COLLISION)
            return renameAndRetry();
        if (result < 0)
            return fail(QStringLiteral("cannot add the DNS-SD service \"%1\": %2").arg(_name, avahiError(result)));
        if (const int committed = avahi_entry_group_commit(_group); committed < 0)
            return fail(QStringLiteral("cannot register the DNS-SD service \"%1\": %2").arg(_name, avahiError(committed)));
    }

    // Avahi derives the next name from the current one, so repeated clashes go from "Printer" to
    // "Printer #2" to "Printer #3". registerGroup may call back here until a name is accepted or
    // another error ends the attempt. The string is Avahi's and needs avahi_free.
    void renameAndRetry() {
        char *alternative = avahi_alternative_service_name(_name.toUtf8().constData());
        qCInfo(lcDnsSd).noquote() << QStringLiteral("DNS-SD name \"%1\" is taken; using \"%2\"")
                                         .arg(_name, QString::fromUtf8(alternative));
        _name = QString::fromUtf8(alternative);
        avahi_free(alternative);
        registerGroup();
    }

    static void onGroupState(AvahiEntryGroup *group, AvahiEntryGroupState state, void *userdata) {
        auto *self = static_cast<AvahiBroadcast *>(userdata);
        // While avahi_entry_group_new is still running, _group is null and the event is accepted.
        // Once a group is stored, events from a different one are dropped.
        if (group != self->_group && self->_group)
            return;
        switch (state) {
        case AVAHI_ENTRY_GROUP_ESTABLISHED:
            qCInfo(lcDnsSd).noquote() << QStringLiteral("DNS-SD service \"%1\" is established").arg(self->_name);
            break;
        case AVAHI_ENTRY_GROUP_COLLISION:
            // Renaming frees the group; leave that until this callback has returned.
            QMetaObject::invokeMethod(self, [self] { self->renameAndRetry(); }, Qt::QueuedConnection);
            break;
        case AVAHI_ENTRY_GROUP_FAILURE:
            qCWarning(lcDnsSd).noquote() << QStringLiteral("DNS-SD registration of \"%1\" failed: %2")
                                                .arg(self->_name, avahiError(avahi_client_errno(avahi_entry_group_get_client(group))));
            break;
        default:
            break;
        }
    }

    // Acts on the state as it is now, not as it was when the signal was queued. Two queued signals
    // may both find the daemon running; the _group check keeps the second from registering again.
    // _wanted is left alone when the group is freed, so the next running state restores the
    // service.
    void followClient() {
        if (!_advertiser)
            return;
        if (_advertiser->daemonRunning()) {
            if (_wanted && !_group) {
                qCInfo(lcDnsSd).noquote() << QStringLiteral("DNS-SD daemon is back; registering \"%1\" again").arg(_name);
                registerGroup();
            }
        } else if (_group) {
            // The daemon went away or the host name is being renamed: its groups are void.
            freeGroup();
        }
    }

    // Becomes null when the advertiser is destroyed, so it is checked before use.
    QPointer<AvahiAdvertiser> _advertiser;
    DnsSdService _service;
    // The name last tried, which differs from _service.name after a collision and is kept across
    // daemon restarts.
    QString _name;
    AvahiEntryGroup *_group = nullptr;
    bool _wanted = false;
    QString _failure;
};

AvahiAdvertiser::AvahiAdvertiser() = default;

AvahiAdvertiser::~AvahiAdvertiser() {
    // _poll is a member and outlives this body, so the client can still release its watches and
    // timeouts through it.
    if (_client)
        avahi_client_free(_client);
}

AvahiClient *AvahiAdvertiser::client() {
    if (_client)
        return _client;
    int error = 0;
    // NO_FAIL: without a daemon the client waits for one instead of failing.
    _client = avahi_client_new(_poll.poll(), AVAHI_CLIENT_NO_FAIL, &AvahiAdvertiser::onClientState, this, &error);
    // The callback may have stored the client already; the assignment above puts null back if
    // creation failed after that.
    if (!_client)
        throw Error(QStringLiteral("cannot reach the DNS-SD daemon: %1").arg(avahiError(error)));
    return _client;
}

// Other live states, such as the host name still being registered, count as not running, since
// services cannot be published then.
bool AvahiAdvertiser::daemonRunning() const { return _client && _state == AVAHI_CLIENT_S_RUNNING; }

void AvahiAdvertiser::onClientState(AvahiClient *client, AvahiClientState state, void *userdata) {
    auto *self = static_cast<AvahiAdvertiser *>(userdata);
    if (!self->_client)
        self->_client = client; // the first call comes from inside avahi_client_new
    self->_state = state;
    if (state == AVAHI_CLIENT_FAILURE) {
        const int error = avahi_client_errno(client);
        qCWarning(lcDnsSd).noquote() << QStringLiteral("DNS-SD client error: ") + avahiError(error);
        // The daemon went away: a new client waits for it to come back.
        if (error == AVAHI_ERR_DISCONNECTED)
            QMetaObject::invokeMethod(self, &AvahiAdvertiser::reconnect, Qt::QueuedConnection);
    }
    // Broadcasts react once this callback has returned, not inside the library's call.
    QMetaObject::invokeMethod(self, &AvahiAdvertiser::clientStateChanged, Qt::QueuedConnection);
}

void AvahiAdvertiser::reconnect() {
    // This call was queued, so the client may have been replaced or recovered since.
    if (!_client || _state != AVAHI_CLIENT_FAILURE)
        return;
    emit clientLost();
    avahi_client_free(_client);
    // Must be cleared before client(), which would otherwise return the freed pointer.
    _client = nullptr;
    _state = -1;
    // Runs from the event loop with no caller to catch an exception, so a failure is only logged.
    try {
        client();
    } catch (const std::exception &e) {
        qCWarning(lcDnsSd).noquote() << QStringLiteral("DNS-SD client error: ") + errorText(e);
    }
}

std::unique_ptr<DnsSdBroadcast> AvahiAdvertiser::createBroadcast(DnsSdService service) {
    return std::make_unique<AvahiBroadcast>(*this, std::move(service));
}

} // namespace kelvaro::platform

#include "avahi_advertiser.moc"
