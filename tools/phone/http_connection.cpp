/*
 * Sends HTTP/1.1 requests over one TCP socket and reads the answers, keeping the socket open
 * between requests where the server allows it. Both request overloads lead to exchange, which
 * connects if needed, sends head and body, and has readAnswer parse the reply. The socket is
 * non-blocking: sendAll, sendFile and fill try first and call waitFor when the kernel is not
 * ready, so the timeout limits each stall rather than the whole request. Bytes received but not
 * yet used stay in _in, from which takeLine and readExactly take their parts. There is no locking,
 * so an object must serve one thread at a time.
 */
#include "http_connection.h"

#include <QString>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/sendfile.h>
#endif

#include <algorithm>
#include <string>

namespace kelvaro::phone {

namespace {

// The server closed or reset the connection. On a kept-alive connection before any answer
// byte this is the server's idle time-out, and the request is worth one more try.
class ConnectionClosed : public TransportError {
public:
    using TransportError::TransportError;
};

// Reads errno, so it has to be called before any other call that may change it.
std::string systemError(const char *what) {
    return std::string(what) + ": " + std::strerror(errno);
}

// Separates a peer that has gone away from other socket errors. Only the former become
// ConnectionClosed, the type for which exchange may try again.
bool isClosedError(int error) {
    return error == EPIPE || error == ECONNRESET || error == ECONNABORTED;
}

#ifndef MSG_NOSIGNAL
constexpr int MSG_NOSIGNAL = 0;
#endif
#ifndef MSG_MORE
// A flag of 0 changes nothing in the send call; without MSG_MORE the system merely misses the hint
// that more data follows.
constexpr int MSG_MORE = 0;
#endif

} // namespace

// Header names are compared without regard to case, and the first match wins when a name occurs
// twice. No value means the header is absent, which differs from an empty one.
std::optional<QByteArray> HttpAnswer::header(QByteArrayView name) const {
    for (const auto &[key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return std::nullopt;
}

// Does not touch the network. Resolving and connecting happen in the first request, so their
// failures surface there.
HttpConnection::HttpConnection(QByteArray host, quint16 port, std::chrono::milliseconds timeout)
    : _host(std::move(host)), _port(port), _timeout(timeout) {}

HttpConnection::~HttpConnection() {
    close();
}

void HttpConnection::close() {
    if (_fd >= 0)
        ::close(_fd);
    _fd = -1;
    _reused = false;
    // Leftover bytes belong to the old connection; kept, they would be read as the start of the
    // next answer.
    _in.clear();
}

// Tries the resolved addresses in order and keeps the first that connects. The timeout applies to
// each one, so a host with three silent addresses can take three times as long. If none works, the
// error of the last one is reported.
void HttpConnection::connectSocket() {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    const std::string service = std::to_string(_port);
    if (const int rc = ::getaddrinfo(_host.constData(), service.c_str(), &hints, &found); rc != 0)
        throw TransportError("cannot resolve " + _host.toStdString() + ": " + ::gai_strerror(rc));

    std::string lastError = "no address";
    for (addrinfo *address = found; address; address = address->ai_next) {
        const int fd = ::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                                address->ai_protocol);
        if (fd < 0) {
            lastError = systemError("socket");
            continue;
        }
        int rc = ::connect(fd, address->ai_addr, address->ai_addrlen);
        // A non-blocking connect normally returns at once with EINPROGRESS. The socket turning
        // writable means the attempt has ended, not that it succeeded, so SO_ERROR is asked for
        // the outcome and put into errno for systemError.
        if (rc != 0 && errno == EINPROGRESS) {
            pollfd watch{fd, POLLOUT, 0};
            rc = ::poll(&watch, 1, int(_timeout.count()));
            if (rc == 0) {
                errno = ETIMEDOUT;
                rc = -1;
            } else if (rc > 0) {
                int error = 0;
                socklen_t length = sizeof error;
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
                errno = error;
                rc = error == 0 ? 0 : -1;
            }
        }
        if (rc != 0) {
            // The text is made before the socket is closed, because close may change errno.
            lastError = systemError("connect");
            ::close(fd);
            continue;
        }
        // The end of every body is sent at once, not held back for an acknowledgement.
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        _fd = fd;
        break;
    }
    ::freeaddrinfo(found);
    if (_fd < 0)
        throw TransportError("cannot connect to " + _host.toStdString() + ":" + service + ": " + lastError);
    _reused = false;
    _in.clear();
    ++_connectionsOpened;
}

// Also returns when the socket has an error or was hung up; the send or recv that follows then
// reports it. A signal restarts the wait with the full timeout.
void HttpConnection::waitFor(short events) {
    pollfd watch{_fd, events, 0};
    for (;;) {
        const int rc = ::poll(&watch, 1, int(_timeout.count()));
        if (rc > 0)
            return;
        if (rc == 0)
            throw TransportError("no progress for " + std::to_string(_timeout.count()) + " ms");
        if (errno != EINTR)
            throw TransportError(systemError("poll"));
    }
}

void HttpConnection::sendAll(const char *data, qint64 size, bool more) {
    while (size > 0) {
        // MSG_NOSIGNAL makes a vanished peer show up as EPIPE instead of a signal that ends the
        // process. send may take just part of the data, so pointer and size move on by what was
        // taken.
        const ssize_t sent = ::send(_fd, data, size_t(size), MSG_NOSIGNAL | (more ? MSG_MORE : 0));
        if (sent > 0) {
            data += sent;
            size -= sent;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            waitFor(POLLOUT);
        } else if (errno != EINTR) {
            if (isClosedError(errno))
                throw ConnectionClosed(systemError("send"));
            throw TransportError(systemError("send"));
        }
    }
}

void HttpConnection::sendFile(const FileRange &range) {
    off_t offset = off_t(range.offset);
    qint64 left = range.length;
#ifdef __linux__
    while (left > 0) {
        // The kernel advances `offset` itself and leaves the position of the descriptor alone, so
        // several connections can read the same file. One call asks for at most 1 GiB.
        const ssize_t sent = ::sendfile(_fd, range.fd, &offset, size_t(std::min<qint64>(left, 1 << 30)));
        if (sent > 0) {
            left -= sent;
        } else if (sent == 0) {
            // The head has already promised the full length, so the request cannot be finished. As
            // a FileError it makes exchange drop the connection and is not tried again.
            throw FileError("the file ended before byte " + std::to_string(range.offset + range.length));
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            waitFor(POLLOUT);
        } else if (errno == EINVAL || errno == ENOSYS) {
            break;  // this kind of file cannot be sent directly: copy the rest below
        } else if (errno != EINTR) {
            if (isClosedError(errno))
                throw ConnectionClosed(systemError("sendfile"));
            throw TransportError(systemError("sendfile"));
        }
    }
#endif
    // The buffer is made when first needed and kept for later requests. `offset` and `left` still
    // count what sendfile sent, so copying goes on from there.
    if (left > 0 && _fallback.isEmpty())
        _fallback.resize(1024 * 1024);
    while (left > 0) {
        const ssize_t read = ::pread(range.fd, _fallback.data(), size_t(std::min<qint64>(left, _fallback.size())), offset);
        if (read < 0 && errno == EINTR)
            continue;
        if (read < 0)
            throw FileError(systemError("read"));
        if (read == 0)
            throw FileError("the file ended before byte " + std::to_string(range.offset + range.length));
        // The hint that more follows is dropped on the last part: 2.5 MiB go out as 1, 1 and 0.5
        // MiB, and the third is sent without it.
        sendAll(_fallback.constData(), read, left > read);
        offset += read;
        left -= read;
    }
}

// Appends what one recv delivers, up to 64 KiB, and returns false when the server has closed the
// connection in an orderly way. Callers decide whether that is an error.
bool HttpConnection::fill() {
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t got = ::recv(_fd, buffer, sizeof buffer, 0);
        if (got > 0) {
            _in.append(buffer, got);
            // Counts the bytes of the current attempt; exchange uses it to see whether an answer
            // had begun.
            _received += got;
            return true;
        }
        if (got == 0)
            return false;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            waitFor(POLLIN);
        else if (isClosedError(errno))
            throw ConnectionClosed(systemError("recv"));
        else if (errno != EINTR)
            throw TransportError(systemError("recv"));
    }
}

// Returns the line without its CRLF and leaves the bytes behind it in _in. An empty result is a
// blank line, which ends a block of headers.
QByteArray HttpConnection::takeLine() {
    for (;;) {
        if (const qsizetype end = _in.indexOf("\r\n"); end >= 0) {
            QByteArray line = _in.left(end);
            _in.remove(0, end + 2);
            return line;
        }
        if (_in.size() > 64 * 1024)
            throw TransportError("answer line longer than 64 KiB");
        if (!fill())
            throw ConnectionClosed("the server closed the connection before answering in full");
    }
}

void HttpConnection::readExactly(qint64 size, QByteArray &into) {
    // Checked against the announced size before reading, so an oversized body is refused without
    // being received. In a chunked answer the parts read so far count too.
    if (into.size() + size > maxAnswerBytes)
        throw TransportError("answer body larger than 16 MiB");
    while (_in.size() < size) {
        if (!fill())
            throw ConnectionClosed("the server closed the connection in the middle of the answer");
    }
    into.append(_in.constData(), size);
    _in.remove(0, size);
}

HttpAnswer HttpConnection::readAnswer(bool head) {
    HttpAnswer answer;
    for (;;) {
        const QByteArray statusLine = takeLine();
        const QList<QByteArray> parts = statusLine.split(' ');
        bool ok = false;
        // "HTTP/1.1 200 OK" splits at the spaces into three parts, and the second gives 200. The
        // reason text is not needed and may be missing.
        if (parts.size() >= 2 && parts[0].startsWith("HTTP/1."))
            answer.status = parts[1].toInt(&ok);
        if (!ok)
            throw TransportError("not an HTTP answer: " + statusLine.left(200).toStdString());
        // Drops the headers of an interim answer, which must not mix with those of the final one.
        answer.headers.clear();
        for (QByteArray line = takeLine(); !line.isEmpty(); line = takeLine()) {
            const qsizetype colon = line.indexOf(':');
            if (colon <= 0)
                throw TransportError("malformed answer header: " + line.left(200).toStdString());
            answer.headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
        }
        if (answer.status >= 200)
            break;  // 1xx answers are interim; the real one follows
    }

    // These answers carry no body even if they state a Content-Length. Waiting for one would last
    // until the timeout.
    const bool noBody = head || answer.status == 204 || answer.status == 304;
    const auto encoding = answer.header("Transfer-Encoding");
    const auto length = answer.header("Content-Length");
    if (noBody) {
    } else if (encoding && encoding->toLower().contains("chunked")) {
        for (;;) {
            const QByteArray sizeLine = takeLine();
            bool ok = false;
            // The size is hexadecimal and may be followed by an extension after a semicolon:
            // "1a;x=y" means 26 bytes.
            const qint64 size = sizeLine.split(';').first().trimmed().toLongLong(&ok, 16);
            if (!ok || size < 0)
                throw TransportError("malformed chunk size in the answer");
            if (size == 0)
                break;
            readExactly(size, answer.body);
            // A CRLF follows the data of each chunk, so the line taken here has to be empty.
            if (!takeLine().isEmpty())
                throw TransportError("malformed chunk in the answer");
        }
        // Skips trailer lines up to the blank one. Left in _in, they would be taken for the next
        // answer's status line.
        while (!takeLine().isEmpty()) {
        }
    } else if (length) {
        bool ok = false;
        const qint64 size = length->toLongLong(&ok);
        if (!ok || size < 0)
            throw TransportError("malformed Content-Length in the answer");
        readExactly(size, answer.body);
    } else {
        // The body runs to the end of the connection.
        while (fill()) {
            if (_in.size() > maxAnswerBytes)
                throw TransportError("answer body larger than 16 MiB");
        }
        // _in also holds the part of the body that arrived together with the headers.
        answer.body = _in;
        _in.clear();
        close();
    }
    // After this close _fd is negative, which keeps exchange from marking the connection as
    // reusable.
    if (const auto connection = answer.header("Connection"); connection && connection->toLower().contains("close"))
        close();
    return answer;
}

HttpAnswer HttpConnection::request(QByteArrayView method, QByteArrayView target, const HttpHeaders &headers,
                                   QByteArrayView body) {
    return exchange(method, target, headers, body, nullptr);
}

HttpAnswer HttpConnection::request(QByteArrayView method, QByteArrayView target, const HttpHeaders &headers,
                                   const FileRange &body) {
    return exchange(method, target, headers, {}, &body);
}

HttpAnswer HttpConnection::exchange(QByteArrayView method, QByteArrayView target, const HttpHeaders &headers,
                                    QByteArrayView body, const FileRange *file) {
    const qint64 bodyLength = file ? file->length : body.size();
    QByteArray head;
    head.reserve(512);
    head.append(method).append(' ').append(target).append(" HTTP/1.1\r\n");
    head.append("Host: ").append(_host).append(':').append(QByteArray::number(_port)).append("\r\n");
    for (const auto &[name, value] : headers)
        head.append(name).append(": ").append(value).append("\r\n");
    // POST and PUT state their length even when it is 0, so that the server does not have to guess
    // whether a body follows.
    if (bodyLength > 0 || method == "POST" || method == "PUT")
        head.append("Content-Length: ").append(QByteArray::number(bodyLength)).append("\r\n");
    head.append("\r\n");
    // A body of up to 65,536 bytes travels in the same buffer as the head. A longer one, or a
    // file, is sent separately below.
    if (!file && body.size() <= 64 * 1024)
        head.append(body);

    for (int attempt = 0;; ++attempt) {
        if (_fd < 0)
            connectSocket();
        // Copied now, because close() resets _reused before the value is needed in the catch
        // clause.
        const bool reused = _reused;
        _received = 0;
        try {
            try {
                const bool bodyFollows = file ? file->length > 0 : body.size() > 64 * 1024;
                sendAll(head.constData(), head.size(), bodyFollows);
                if (file)
                    sendFile(*file);
                else if (body.size() > 64 * 1024)
                    sendAll(body.data(), body.size(), false);
            } catch (const ConnectionClosed &) {
                // The server may have answered before taking the whole body (a refusal);
                // that answer, if it arrived, says more than the broken pipe.
                try {
                    HttpAnswer early = readAnswer(method == "HEAD");
                    // Part of the request was not sent, so the connection cannot carry another
                    // one.
                    close();
                    return early;
                } catch (const TransportError &) {
                }
                throw;
            }
            HttpAnswer answer = readAnswer(method == "HEAD");
            if (_fd >= 0)
                _reused = true;
            return answer;
        } catch (const ConnectionClosed &) {
            close();
            // Repeats the request once, and only if the connection had served an earlier one and
            // not a byte of an answer came. On a fresh connection the same failure goes to the
            // caller. The head is unchanged and sendFile starts from the range's own offset, so
            // the second attempt sends everything again.
            if (reused && _received == 0 && attempt == 0)
                continue;
            throw;
        } catch (...) {
            // After a time-out or malformed answer, unread bytes may still arrive, so the
            // connection is dropped and the next request opens a new one.
            close();
            throw;
        }
    }
}

} // namespace kelvaro::phone
