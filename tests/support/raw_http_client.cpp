/*
 * Speaks HTTP over a bare socket, so tests control the exact bytes sent and see responses
 * unprocessed. request() only builds text, send() writes it and read() takes one response off the
 * front of _buffer. Bytes beyond that response stay there, so several requests can share a
 * connection.
 */
#include "raw_http_client.h"

#include <QHostAddress>
#include <QTest>

namespace kelvaro::test {

std::optional<QByteArray> RawHttpClient::Response::header(QByteArrayView name) const {
    for (const auto &[key, value] : headers) {
        if (QByteArrayView(key).compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return std::nullopt;
}

// Lets a test catch a header sent twice, which header() would hide by giving the first.
int RawHttpClient::Response::headerCount(QByteArrayView name) const {
    int count = 0;
    for (const auto &[key, value] : headers)
        count += QByteArrayView(key).compare(name, Qt::CaseInsensitive) == 0 ? 1 : 0;
    return count;
}

RawHttpClient::RawHttpClient(quint16 port, const QString &sourceAddress) {
    // Binding must precede connecting; it decides which client address the server sees.
    if (!sourceAddress.isEmpty() && !_socket.bind(QHostAddress(sourceAddress)))
        qFatal("RawHttpClient: cannot bind %s", qPrintable(sourceAddress));
    // The wait below also ends on a refused connection, so the constructor returning does not
    // prove that one exists.
    _socket.connectToHost(QHostAddress::LocalHost, port);
    (void)QTest::qWaitFor([this] { return _socket.state() == QAbstractSocket::ConnectedState ||
                                    _socket.state() == QAbstractSocket::UnconnectedState; },
                    5000);
}

void RawHttpClient::send(const QByteArray &bytes) {
    _socket.write(bytes);
    _socket.flush();
}

// Shows the unread bytes without consuming them; a later read() still finds them.
QByteArray RawHttpClient::pending() {
    _buffer += _socket.readAll();
    return _buffer;
}

std::optional<RawHttpClient::Response> RawHttpClient::read(bool head, int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    // Tests for enough data before looking at the connection, so a response followed at once by a
    // close still counts.
    const auto fill = [&](auto ready) {
        while (true) {
            _buffer += _socket.readAll();
            if (ready())
                return true;
            if (_socket.state() != QAbstractSocket::ConnectedState && _socket.bytesAvailable() == 0)
                return false;
            if (deadline.hasExpired())
                return false;
            QTest::qWait(2);
        }
    };
    while (true) {
        if (!fill([this] { return _buffer.contains("\r\n\r\n"); }))
            return std::nullopt;
        const qsizetype end = _buffer.indexOf("\r\n\r\n");
        const QList<QByteArray> lines = _buffer.left(end).split('\n');
        Response response;
        // "HTTP/1.1 200 OK" splits into three parts, the second being 200; a malformed line gives
        // status 0.
        const QList<QByteArray> statusLine = lines.first().trimmed().split(' ');
        response.status = statusLine.value(1).toInt();
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const qsizetype colon = lines[i].indexOf(':');
            if (colon > 0)
                response.headers.append({lines[i].left(colon).trimmed(), lines[i].mid(colon + 1).trimmed()});
        }
        _buffer.remove(0, end + 4);
        // Interim responses such as 100 Continue have no body; the loop goes on to the final one
        // under the same deadline.
        if (response.status >= 100 && response.status < 200)
            continue;
        // A HEAD response may announce a length without sending a body, so waiting for one would
        // run into the timeout.
        const qsizetype length = head ? 0 : response.header("Content-Length").value_or("0").toLongLong();
        if (!fill([&] { return _buffer.size() >= length; }))
            return std::nullopt;
        response.body = _buffer.left(length);
        _buffer.remove(0, length);
        return response;
    }
}

bool RawHttpClient::waitClosed(int timeoutMs) {
    return QTest::qWaitFor(
        [this] {
            _buffer += _socket.readAll();
            return _socket.state() == QAbstractSocket::UnconnectedState;
        },
        timeoutMs);
}

QByteArray RawHttpClient::request(const QByteArray &method, const QByteArray &target, const QByteArray &body,
                                  const QByteArray &extraHeaders) {
    QByteArray text = method + ' ' + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeaders;
    // A test that supplies its own framing keeps it, even if it contradicts the body. Otherwise an
    // empty POST still gets "Content-Length: 0", while an empty GET gets none. Each extra header
    // must bring its own line ending.
    const bool framed = extraHeaders.toLower().contains("content-length:") || extraHeaders.toLower().contains("transfer-encoding:");
    if (!framed && (!body.isEmpty() || method == "POST" || method == "PUT"))
        text += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    return text + "\r\n" + body;
}

} // namespace kelvaro::test
