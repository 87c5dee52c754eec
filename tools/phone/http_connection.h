#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <utility>

namespace kelvaro::phone {

// The server could not be reached, or the connection broke or stalled mid-request.
class TransportError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A local file could not be opened or read.
class FileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

using HttpHeaders = QList<std::pair<QByteArray, QByteArray>>;

struct HttpAnswer {
    int status = 0;
    HttpHeaders headers;
    QByteArray body;

    // Matched without regard to case.
    std::optional<QByteArray> header(QByteArrayView name) const;
};

// A request body taken straight from a file: `length` bytes from `offset` of `fd`.
struct FileRange {
    int fd = -1;
    qint64 offset = 0;
    qint64 length = 0;
};

// One blocking HTTP/1.1 keep-alive connection on a plain socket. It connects on first use,
// reconnects when the server closed it, and sends file bodies with sendfile(2) where the
// system has it, so a piece never passes through this process's memory. Not thread-safe:
// one connection per thread.
class HttpConnection {
public:
    // `timeout`: the longest the server may stay silent (connecting, sending or answering).
    HttpConnection(QByteArray host, quint16 port, std::chrono::milliseconds timeout);
    ~HttpConnection();
    HttpConnection(const HttpConnection &) = delete;
    HttpConnection &operator=(const HttpConnection &) = delete;

    HttpAnswer request(QByteArrayView method, QByteArrayView target, const HttpHeaders &headers = {},
                       QByteArrayView body = {});
    HttpAnswer request(QByteArrayView method, QByteArrayView target, const HttpHeaders &headers,
                       const FileRange &body);

    // TCP connections opened so far: 1 for a connection that was kept alive throughout.
    int connectionsOpened() const { return _connectionsOpened; }
    void close();

    static constexpr qint64 maxAnswerBytes = 16 * 1024 * 1024;

private:
    HttpAnswer exchange(QByteArrayView method, QByteArrayView target, const HttpHeaders &headers,
                        QByteArrayView body, const FileRange *file);
    void connectSocket();
    void sendAll(const char *data, qint64 size, bool more);
    void sendFile(const FileRange &range);
    void waitFor(short events);
    bool fill();  // false at end of stream
    QByteArray takeLine();
    void readExactly(qint64 size, QByteArray &into);
    HttpAnswer readAnswer(bool head);

    QByteArray _host;
    quint16 _port;
    std::chrono::milliseconds _timeout;
    int _fd = -1;
    bool _reused = false;
    int _connectionsOpened = 0;
    QByteArray _in;      // received, not yet parsed
    qint64 _received = 0;  // bytes of the current answer received so far
    QByteArray _fallback;  // for copying file bodies where sendfile is missing
};

} // namespace kelvaro::phone
