/*
 * Publishes the LAN port and the token as a DNS-SD service, with the current broadcast held in
 * _broadcast. A start while broadcasting first stops the old broadcast, then creates one for its
 * token and waits for it to be ready and started. Failures on either path are logged and not
 * passed on.
 */
#include "services/mdns_service.h"

#include "kelvaro/common/pairing.h"
#include "kelvaro/platform/log.h"

namespace kelvaro::app {

MdnsService *MdnsService::_instance = nullptr;

MdnsService &MdnsService::instance() {
    if (!_instance)
        _instance = new MdnsService();
    return *_instance;
}

void MdnsService::reset() {
    delete _instance;
    _instance = nullptr;
}

// "abcdefghij" gives "Kelvaro-abcdefgh"; a shorter token is used whole. Tokens that share their
// first eight characters get the same name, while the TXT record carries the full token.
QString MdnsService::instanceName(const QString &token) { return QStringLiteral("Kelvaro-") + token.left(8); }

QCoro::Task<> MdnsService::start(QString token) {
    if (_isBroadcasting)
        co_await stop();
    // Stays null when createBroadcast throws; the catch block then clears the member only if that
    // is empty too.
    platform::DnsSdBroadcast *broadcast = nullptr;
    try {
        platform::DnsSdService service;
        service.name = instanceName(token);
        service.type = QString::fromLatin1(serviceType);
        service.port = common::lanPort;
        service.txt = {{"token", token.toUtf8()}, {"version", txtVersion}};
        _broadcast = platform::Platform::service<platform::DnsSdAdvertiser>().createBroadcast(service);
        // Kept in a local too: a stop() or a newer start while this one waits replaces the member.
        broadcast = _broadcast.get();
        co_await broadcast->ready();
        co_await broadcast->start();
        if (_broadcast.get() != broadcast)
            throw Error(QStringLiteral("stopped while starting"));
        _isBroadcasting = true;
        qCInfo(lcDnsSd).noquote() << QStringLiteral("MdnsService: Successfully started mDNS broadcast for %1 on port %2")
                                         .arg(QLatin1String(serviceType))
                                         .arg(common::lanPort);
    } catch (const std::exception &e) {
        qCWarning(lcDnsSd).noquote() << QStringLiteral("MdnsService: Error starting mDNS broadcast: ") + errorText(e);
        // Only our own broadcast: a newer start's must live on.
        if (_broadcast.get() == broadcast) {
            _isBroadcasting = false;
            _broadcast.reset();
        }
    }
}

QCoro::Task<> MdnsService::stop() {
    // Moving the broadcast out empties the member before the wait, so a second stop() entered
    // meanwhile finds nothing to stop again. The local frees the broadcast even when stopping it
    // fails.
    if (std::unique_ptr<platform::DnsSdBroadcast> broadcast = std::move(_broadcast)) {
        _isBroadcasting = false;
        try {
            co_await broadcast->stop();
            qCInfo(lcDnsSd).noquote() << QStringLiteral("MdnsService: Stopped mDNS broadcast");
        } catch (const std::exception &e) {
            qCWarning(lcDnsSd).noquote() << QStringLiteral("MdnsService: Error stopping mDNS broadcast: ") + errorText(e);
        }
    }
    _broadcast.reset();
    _isBroadcasting = false;
}

} // namespace kelvaro::app
