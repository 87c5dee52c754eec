#pragma once

#include <QList>
#include <QPointer>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>

namespace kelvaro::test {

// A loopback port in front of a server, to take the network away from a client: cut (every
// connection refused at once, as with the cable out) or silent (connections accepted and
// never answered, as with a network that went away without a word).
class TcpProxy {
public:
    enum class Mode { Forward, Cut, Silent };

    explicit TcpProxy(quint16 targetPort);
    ~TcpProxy();

    QString host() const { return QStringLiteral("127.0.0.1:%1").arg(_server.serverPort()); }
    quint16 port() const { return _server.serverPort(); }
    // Closes what is open now, then treats new connections as the mode says.
    void setMode(Mode mode);

private:
    void accept();
    void closeAll();

    quint16 _target;
    Mode _mode = Mode::Forward;
    QTcpServer _server;
    QList<QPointer<QTcpSocket>> _sockets;
};

} // namespace kelvaro::test
