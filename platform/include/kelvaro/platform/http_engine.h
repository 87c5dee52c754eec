#pragma once

#include "kelvaro/platform/platform.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <qcoro/qcorotask.h>

#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <utility>

namespace kelvaro::platform {

// Content types of the LAN API's answers.
inline constexpr const char *kJsonContentType = "application/json; charset=utf-8";
inline constexpr const char *kTextContentType = "application/octet-stream; charset=utf-8";

// Bodies of JSON routes are collected in memory up to this size unless the route says otherwise.
inline constexpr qint64 kDefaultBodyLimit = 64 * 1024;

// A JSON object whose text keeps its keys in the order they were added (QJsonObject sorts them).
class KELVARO_PLATFORM_EXPORT OrderedJsonObject {
public:
    OrderedJsonObject() = default;
    OrderedJsonObject(std::initializer_list<std::pair<QString, QJsonValue>> members);

    OrderedJsonObject &insert(const QString &key, const QJsonValue &value);
    // Compact text, e.g. {"status":"online","uid":""}.
    QByteArray toJson() const;

private:
    QList<std::pair<QString, QJsonValue>> _members;
};

// One request as the handler sees it: a snapshot, so it stays valid after the client has gone.
struct KELVARO_PLATFORM_EXPORT HttpRequest {
    QByteArray method;
    QString path;                 // as sent, without the query
    QString query;                // as sent, without the "?"
    QStringList parameterNames;   // of the matched pattern, in pattern order
    QStringList pathParameters;   // their values, percent-decoded, in the same order
    QList<std::pair<QByteArray, QByteArray>> headers;
    std::optional<qint64> contentLength;
    QByteArray body;              // collected bodies only; streamed bodies go to the route's sink
    QString peerAddress;

    // Header value by name, matched without regard to case.
    std::optional<QByteArray> header(QByteArrayView name) const;
    // Path parameter by its name in the pattern; empty when the pattern has no such name.
    QString parameter(QStringView name) const;
    // Path and query, as in a log line.
    QString target() const;
    // Sets path and query from the request target as sent ("/a/b?x=1").
    void setTarget(const QString &target);
    // The body decoded as a JSON object; throws Error when it is not one.
    QJsonObject jsonObject() const;
};

struct KELVARO_PLATFORM_EXPORT HttpResponse {
    int status = 200;
    QList<std::pair<QByteArray, QByteArray>> headers;
    QByteArray body;

    static HttpResponse text(int status, const QString &text);
    static HttpResponse json(int status, const OrderedJsonObject &object);

    HttpResponse &setHeader(const QByteArray &name, const QByteArray &value);
    std::optional<QByteArray> header(QByteArrayView name) const;
};

// A handler may wait (co_await) before it answers; the request stays valid until it finishes.
// It reads the request only: the engine's thread reads it too while the handler runs.
// An exception escaping it is answered 500 "Internal Server Error" and logged with the request.
using HttpHandler = std::function<QCoro::Task<HttpResponse>(const HttpRequest &request)>;

// Receives a streamed request body piece by piece, as it arrives; nothing holds the body whole.
// It is made, finished and destroyed on the server's thread, but written on the engine's own:
// write() must touch nothing but the sink itself, and must never wait.
class KELVARO_PLATFORM_EXPORT HttpBodySink {
public:
    // Lets the engine read the body on after write() said it holds enough. Any thread, any
    // number of times; it does nothing once the body goes on or its request has ended.
    using Resume = std::function<void()>;

    virtual ~HttpBodySink() = default;

    // On the engine's thread, one call at a time. `offset` counts from the body's first byte;
    // `piece` is valid only during the call. Returns false when the sink holds as much as it
    // takes: that connection alone then waits, unread, until `resume` runs (the other
    // connections go on). A throw stops the writing: the rest of the body is read and
    // dropped, and finish() receives the error's text.
    virtual bool write(qint64 offset, QByteArrayView piece, const Resume &resume) = 0;

    // Once, after the last piece (no error), after a failed write, or when the request ended
    // without its whole body (client gone, server stopped; then the answer is only logged).
    virtual QCoro::Task<HttpResponse> finish(std::optional<QString> error) = 0;
};

// What a streaming route decides before the first byte of the body: take it, or answer now.
struct KELVARO_PLATFORM_EXPORT HttpStreamStart {
    std::unique_ptr<HttpBodySink> sink;
    std::optional<HttpResponse> rejection;

    static HttpStreamStart accept(std::unique_ptr<HttpBodySink> sink);
    static HttpStreamStart reject(HttpResponse response);
};

// A route whose body is handed over in pieces. A request must announce its length and use no
// Transfer-Encoding (else 411), and the length must not exceed `maxLength` (else 413); the sink
// never receives more than that length. `refuse` builds those two answers from the
// status and a reason. `open` runs once the headers are in, with the path parameters, and can
// look things up, open its file and accept, or answer at once with its own status.
struct KELVARO_PLATFORM_EXPORT HttpStreamingRoute {
    qint64 maxLength = 0;
    std::function<QCoro::Task<HttpStreamStart>(const HttpRequest &request)> open;
    std::function<HttpResponse(const HttpRequest &request, int status, const QString &reason)> refuse;
};

// Routes of method + path pattern, matched in the order they were added. A pattern segment
// "<name>" matches one or more characters other than "/"; the whole path must match. Each GET
// route also answers HEAD with the same status and headers and no body. A request that carries
// both Content-Length and Transfer-Encoding (or two lengths) is refused with 400 whatever its
// route: the two framings disagree about where its body ends.
class KELVARO_PLATFORM_EXPORT HttpRouter {
public:
    struct Route {
        QByteArray method;
        QString pattern;
        QStringList parameterNames;
        QRegularExpression matcher;
        qint64 bodyLimit = kDefaultBodyLimit;
        HttpHandler handler;                       // routes with a collected body
        std::optional<HttpStreamingRoute> stream;  // routes with a streamed body
    };

    struct Match {
        std::shared_ptr<const Route> route;
        QStringList parameters;  // percent-decoded, in pattern order
    };

    HttpRouter &add(const QByteArray &method, const QString &pattern, HttpHandler handler,
                    qint64 bodyLimit = kDefaultBodyLimit);
    HttpRouter &addStreaming(const QByteArray &method, const QString &pattern, HttpStreamingRoute route);
    HttpRouter &get(const QString &pattern, HttpHandler handler) { return add("GET", pattern, std::move(handler)); }
    HttpRouter &post(const QString &pattern, HttpHandler handler) { return add("POST", pattern, std::move(handler)); }
    HttpRouter &put(const QString &pattern, HttpHandler handler) { return add("PUT", pattern, std::move(handler)); }

    // The first route whose method and pattern match; `path` is the path as sent.
    std::optional<Match> match(QByteArrayView method, const QString &path) const;

    const QList<std::shared_ptr<Route>> &routes() const { return _routes; }

private:
    QList<std::shared_ptr<Route>> _routes;
};

struct HttpServerOptions {
    unsigned connectionLimit = 64;
    unsigned connectionsPerAddress = 16;
    // The preferred address (see HttpServer::setPreferredAddress) may hold this many
    // connections and this many waiting requests, and that many stay free for it whatever
    // the other addresses hold. 0: no address is preferred.
    unsigned preferredConnections = 0;
    int preferredSuspended = 0;
    // Idle time before a connection is closed, and the longest a kept-alive connection may
    // take to send the next request line, however slowly its bytes trickle in.
    unsigned connectionTimeoutSeconds = 60;
    size_t connectionMemoryLimit = 256 * 1024;   // per connection: headers and read buffer
    int headerTimeLimitMs = 5'000;               // from the request line to the end of the headers
    // A body must arrive at this rate, measured over each window (or finish within it).
    qint64 minBodyBytesPerSecond = 2048;
    int bodyRateWindowMs = 20'000;
    int suspendedLimit = 32;                     // handlers waiting at once; more are answered 503 unrun
    int suspendedPerAddress = 16;                // of those, from one client address
    int suspendedTimeLimitMs = 120'000;          // longest wait for a handler's answer (then 503)
};

// A listening HTTP server. Every request is logged as one line in the category kelvaro.http.
// It is made and destroyed on the home thread, where its handlers, openers, refusals and
// finishes run; its sockets and body sinks' writes run on a thread of the engine's.
class HttpServer {
public:
    // On the home thread, and never from the synchronous part of one of its own handlers
    // (debug builds assert both); stop() may be called from anywhere.
    virtual ~HttpServer() = default;

    // Binds and starts serving; throws Error when it cannot (for example, the port is taken).
    // Port 0 picks a free port; port() reports the one bound.
    virtual void start(const QString &address, quint16 port) = 0;
    // Stops listening at once; requests still waiting for a handler are answered 503, and so
    // is every request that arrives on an open connection meanwhile and would have to wait.
    virtual void stop() = 0;
    virtual bool isRunning() const = 0;
    virtual quint16 port() const = 0;
    // Requests whose handler has not answered yet.
    virtual int suspendedCount() const = 0;
    // The one client address whose share of the limits other addresses cannot take ("" for
    // none). Any thread; applies to connections accepted and requests made from now on.
    virtual void setPreferredAddress(const QString &address) = 0;
};

class HttpEngine : public Service {
public:
    static constexpr const char *serviceName = "HTTP server engine";

    virtual std::unique_ptr<HttpServer> createServer(HttpRouter router, HttpServerOptions options = {}) = 0;
};

} // namespace kelvaro::platform
