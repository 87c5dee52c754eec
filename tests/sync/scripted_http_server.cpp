/*
 * Plays back a queue of answers, one per connection, and records what was asked. onConnection()
 * collects a request up to its blank line, takes the next answer and hands it to sendNext(), which
 * moves through _stage and may stop until release(). _held, _current and _stage describe a single
 * answer, so a new request takes them over from one that is still paused.
 */
#include "scripted_http_server.h"

namespace kelvaro::test {

ScriptedHttpServer::ScriptedHttpServer() {
    if (!_server.listen(QHostAddress::LocalHost, 0))
        qFatal("ScriptedHttpServer: cannot listen on loopback");
    connect(&_server, &QTcpServer::newConnection, this, &ScriptedHttpServer::onConnection);
}

QUrl ScriptedHttpServer::url(const QString &path) const {
    // `path` needs its leading slash, as it follows the port directly.
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(_server.serverPort()).arg(path));
}

ScriptedHttpServer::Answer ScriptedHttpServer::ok(const QByteArray &body, const QByteArray &extraHeaders) {
    Answer answer;
    // The head ends without a line break because sendNext() adds the blank line, so `extraHeaders`
    // must begin with one, as in "\r\nETag: \"v1\"". Content-Length gives the full body even when
    // closeAfter cuts it short.
    answer.head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                  QByteArray::number(body.size()) + "\r\nConnection: close" + extraHeaders;
    answer.body = body;
    return answer;
}

ScriptedHttpServer::Answer ScriptedHttpServer::status(int code, const QByteArray &reason, const QByteArray &body) {
    Answer answer;
    answer.head = "HTTP/1.1 " + QByteArray::number(code) + ' ' + reason +
                  "\r\nContent-Type: text/plain\r\nContent-Length: " + QByteArray::number(body.size()) +
                  "\r\nConnection: close";
    answer.body = body;
    return answer;
}

void ScriptedHttpServer::onConnection() {
    while (QTcpSocket *socket = _server.nextPendingConnection()) {
        // Shared by the calls of the readyRead handler, as a request may arrive in pieces; freed
        // with the socket.
        auto *received = new QByteArray;
        connect(socket, &QObject::destroyed, socket, [received] { delete received; });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket, received] {
            if (received->contains("\r\n\r\n"))
                return; // the one request of this connection is in
            *received += socket->readAll();
            const qsizetype end = received->indexOf("\r\n\r\n");
            if (end < 0)
                return;
            _requests.append(received->left(received->indexOf("\r\n")));
            _heads.append(received->left(end));
            if (_answers.isEmpty()) {
                // An unplanned request gets a visible error instead of hanging the client.
                socket->write("HTTP/1.1 500 Unscripted\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                socket->disconnectFromHost();
                return;
            }
            _held = socket;
            _current = _answers.takeFirst();
            _stage = 0;
            if (!_current.holdHead)
                sendNext();
        });
    }
}

void ScriptedHttpServer::release() { sendNext(); }

void ScriptedHttpServer::sendNext() {
    QTcpSocket *socket = _held;
    // The pointer is null when the client has left; a release() after the end does nothing.
    if (!socket || _stage == 2)
        return;
    if (_stage == 0) {
        socket->write(_current.head + "\r\n\r\n");
        if (_current.pauseAfter >= 0) {
            socket->write(_current.body.left(_current.pauseAfter));
            _stage = 1;
            return;
        }
    }
    const qint64 from = _stage == 1 ? _current.pauseAfter : 0;
    _stage = 2;
    if (_current.closeAfter >= 0) {
        // closeAfter counts from the start of the body, pause included: a pause at 100 and a close
        // at 300 leaves 200 bytes to send. The max() matters because mid() takes a negative length
        // as "the rest".
        socket->write(_current.body.mid(from, std::max<qint64>(0, _current.closeAfter - from)));
        socket->flush();
        socket->disconnectFromHost();
        return;
    }
    socket->write(_current.body.mid(from));
    socket->disconnectFromHost(); // after the buffered bytes have gone out
}

} // namespace kelvaro::test
