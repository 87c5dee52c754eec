/*
 * Relays bytes between clients and a loopback target through pairs of sockets joined by signals.
 * accept() decides by the current mode what happens to a connection and records its sockets in
 * _sockets, which closeAll() empties when the mode changes or the proxy goes.
 */
#include "tcp_proxy.h"

namespace kelvaro::test {

TcpProxy::TcpProxy(quint16 targetPort) : _target(targetPort) {
    if (!_server.listen(QHostAddress::LocalHost, 0))
        qFatal("the proxy cannot listen");
    QObject::connect(&_server, &QTcpServer::newConnection, &_server, [this] { accept(); });
}

TcpProxy::~TcpProxy() { closeAll(); }

void TcpProxy::setMode(Mode mode) {
    // Set before closing, so a client that reconnects at once meets the new mode.
    _mode = mode;
    closeAll();
}

void TcpProxy::closeAll() {
    // A QPointer is null once its socket is gone; an upstream dies with its client, which is its
    // parent.
    for (const QPointer<QTcpSocket> &socket : std::exchange(_sockets, {})) {
        if (socket) {
            socket->abort();
            socket->deleteLater();
        }
    }
}

void TcpProxy::accept() {
    while (QTcpSocket *client = _server.nextPendingConnection()) {
        if (_mode == Mode::Cut) {
            client->abort();
            client->deleteLater();
            continue;
        }
        _sockets.append(client);
        if (_mode == Mode::Silent)
            continue; // read nothing, answer nothing
        auto *upstream = new QTcpSocket(client);
        _sockets.append(upstream);
        QObject::connect(client, &QTcpSocket::readyRead, upstream, [client, upstream] {
            if (upstream->state() == QAbstractSocket::ConnectedState)
                upstream->write(client->readAll());
        });
        // Bytes that came before the upstream connected are still in the client's buffer; send
        // them now.
        QObject::connect(upstream, &QTcpSocket::connected, client, [client, upstream] { upstream->write(client->readAll()); });
        QObject::connect(upstream, &QTcpSocket::readyRead, client, [client, upstream] { client->write(upstream->readAll()); });
        QObject::connect(client, &QTcpSocket::disconnected, upstream, [upstream] { upstream->disconnectFromHost(); });
        QObject::connect(upstream, &QTcpSocket::disconnected, client, [client] { client->disconnectFromHost(); });
        QObject::connect(upstream, &QTcpSocket::errorOccurred, client, [client] { client->abort(); });
        upstream->connectToHost(QHostAddress::LocalHost, _target);
    }
}

} // namespace kelvaro::test
