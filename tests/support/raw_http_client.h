#pragma once

#include <QByteArray>
#include <QList>
#include <QTcpSocket>

#include <optional>
#include <utility>

namespace kelvaro::test {

// An HTTP/1.1 client on a plain socket, byte for byte under the test's control: pipelining,
// HEAD, headers without their body, leaving mid-request. It waits by running the event loop,
// so a server on the same thread keeps working.
class RawHttpClient {
public:
    struct Response {
        int status = 0;
        QList<std::pair<QByteArray, QByteArray>> headers;
        QByteArray body;
        std::optional<QByteArray> header(QByteArrayView name) const;
        int headerCount(QByteArrayView name) const;
    };

    // `sourceAddress`: the loopback address the client connects from (127.0.0.2, ...), so a
    // test can be several clients; the default one when empty.
    explicit RawHttpClient(quint16 port, const QString &sourceAddress = {});

    bool isConnected() const { return _socket.state() == QAbstractSocket::ConnectedState; }
    void send(const QByteArray &bytes);
    // The next response; 1xx interim answers are skipped. None when the connection closed first
    // or nothing came in time. `head`: the response has no body whatever its headers say.
    std::optional<Response> read(bool head = false, int timeoutMs = 10000);
    // True once the server closed the connection (after everything it sent was read).
    bool waitClosed(int timeoutMs = 10000);
    void close() { _socket.abort(); }
    // Bytes received and not yet taken by read().
    QByteArray pending();

    static QByteArray request(const QByteArray &method, const QByteArray &target, const QByteArray &body = {},
                              const QByteArray &extraHeaders = {});

private:
    QTcpSocket _socket;
    QByteArray _buffer;
};

} // namespace kelvaro::test
