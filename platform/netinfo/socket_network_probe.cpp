/*
 * Answers two questions about the network without blocking the event loop: whether an IPv4 address
 * accepts a TCP connection on a port, and which addresses a host name resolves to. Both are
 * coroutines held to the caller's time limit. A failure or a time-out comes back as false or as an
 * empty list, so callers cannot tell the two apart.
 */
#include "socket_network_probe.h"

#include <QHostAddress>
#include <QHostInfo>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>
#include <qcoro/qcoroabstractsocket.h>
#include <qcoro/qcorosignal.h>

#include <memory>

namespace kelvaro::platform {

namespace {

// Carries one lookup's answer to the coroutine that waits for it.
class LookupWaiter : public QObject {
    Q_OBJECT
signals:
    void finished(const QHostInfo &info);
};

} // namespace

QCoro::Task<bool> SocketNetworkProbe::tcpConnects(QString address, quint16 port, std::chrono::milliseconds limit) {
    // QHostAddress parses numeric addresses and looks nothing up, so a host name ends as null here
    // and gives false at once.
    const QHostAddress host(address);
    if (host.isNull() || host.protocol() != QAbstractSocket::IPv4Protocol)
        co_return false;
    QTcpSocket socket;
    const bool connected = co_await qCoro(socket).connectToHost(host, port, QIODevice::ReadWrite, limit);
    if (connected)
        socket.abort();
    co_return connected;
}

QCoro::Task<QStringList> SocketNetworkProbe::lookupHost(QString name, std::chrono::milliseconds limit) {
    auto waiter = std::make_unique<LookupWaiter>();
    // The id lets a time-out cancel the lookup; the guarded pointer keeps a late answer from
    // reaching a deleted waiter.
    const int id = QHostInfo::lookupHost(name, waiter.get(), [waiter = QPointer(waiter.get())](const QHostInfo &info) {
        if (waiter)
            emit waiter->finished(info);
    });
    const std::optional<QHostInfo> info = co_await qCoro(waiter.get(), &LookupWaiter::finished, limit);
    if (!info) {
        QHostInfo::abortHostLookup(id);
        co_return {};
    }
    QStringList addresses;
    if (info->error() != QHostInfo::NoError)
        co_return addresses;
    // A null address keeps its place as an empty string.
    for (const QHostAddress &address : info->addresses())
        addresses << (address.isNull() ? QString() : address.toString());
    co_return addresses;
}

} // namespace kelvaro::platform

#include "socket_network_probe.moc"
