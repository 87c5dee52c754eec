#pragma once

#include "kelvaro/platform/dnssd.h"

#include "qt_avahi_poll.h"

#include <QObject>

#include <memory>
#include <vector>

#include <avahi-client/client.h>

namespace kelvaro::platform {

class AvahiBroadcast;

// DNS-SD through the Avahi daemon. One client connection serves every broadcast; it
// follows the daemon through restarts and brings running broadcasts back with it.
class KELVARO_PLATFORM_EXPORT AvahiAdvertiser : public QObject, public DnsSdAdvertiser {
    Q_OBJECT
public:
    AvahiAdvertiser();
    ~AvahiAdvertiser() override;

    std::unique_ptr<DnsSdBroadcast> createBroadcast(DnsSdService service) override;

    // The client, made on first use; throws when it cannot be made.
    AvahiClient *client();
    bool daemonRunning() const;

signals:
    void clientStateChanged();
    // The client is about to be freed, and every entry group with it.
    void clientLost();

private:
    friend class AvahiBroadcast;
    static void onClientState(AvahiClient *client, AvahiClientState state, void *userdata);
    void reconnect();

    QtAvahiPoll _poll;
    AvahiClient *_client = nullptr;
    int _state = -1;
};

} // namespace kelvaro::platform
