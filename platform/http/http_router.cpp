/*
 * Turns route patterns into regular expressions and finds the route for a request. Both ways of
 * adding a route compile its pattern first, so a malformed one throws before the list changes.
 * Routes are tried in the order they were added and the first fit wins, so a narrow pattern
 * belongs before a wider one.
 */
#include "kelvaro/platform/http_engine.h"

#include <QUrl>

namespace kelvaro::platform {

namespace {
// "/upload/<id>/<chunk>" -> ^/upload/([^/]+)/([^/]+)$ with the names id, chunk.
std::shared_ptr<HttpRouter::Route> compile(const QByteArray &method, const QString &pattern) {
    if (!pattern.startsWith(QLatin1Char('/')))
        throw Error(QStringLiteral("route pattern %1 does not start with /").arg(pattern));
    auto route = std::make_shared<HttpRouter::Route>();
    // match() compares methods exactly, so a route added as get must be stored as GET.
    route->method = method.toUpper();
    route->pattern = pattern;
    QString expression = QStringLiteral("^");
    qsizetype position = 0;
    while (position < pattern.size()) {
        const qsizetype open = pattern.indexOf(QLatin1Char('<'), position);
        if (open < 0) {
            expression += QRegularExpression::escape(pattern.mid(position));
            break;
        }
        const qsizetype close = pattern.indexOf(QLatin1Char('>'), open);
        // A missing > gives an empty name, refused below like <>. In /upload/<id>, open is 8,
        // close is 11, and two characters from 9 give id.
        const QString name = close < 0 ? QString() : pattern.mid(open + 1, close - open - 1);
        if (name.isEmpty() || name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('<')))
            throw Error(QStringLiteral("route pattern %1 has a malformed parameter").arg(pattern));
        expression += QRegularExpression::escape(pattern.mid(position, open - position));
        expression += QStringLiteral("([^/]+)");
        route->parameterNames << name;
        position = close + 1;
    }
    expression += QLatin1Char('$');
    route->matcher = QRegularExpression(expression);
    return route;
}
} // namespace

HttpRouter &HttpRouter::add(const QByteArray &method, const QString &pattern, HttpHandler handler, qint64 bodyLimit) {
    auto route = compile(method, pattern);
    route->handler = std::move(handler);
    route->bodyLimit = bodyLimit;
    _routes.append(std::move(route));
    return *this;
}

HttpRouter &HttpRouter::addStreaming(const QByteArray &method, const QString &pattern, HttpStreamingRoute stream) {
    if (!stream.open || stream.maxLength < 0)
        throw Error(QStringLiteral("streaming route %1 needs an opener and a length limit").arg(pattern));
    auto route = compile(method, pattern);
    route->bodyLimit = stream.maxLength;
    route->stream = std::move(stream);
    _routes.append(std::move(route));
    return *this;
}

std::optional<HttpRouter::Match> HttpRouter::match(QByteArrayView method, const QString &path) const {
    const bool head = method == "HEAD";
    for (const auto &route : _routes) {
        // A GET route also takes HEAD, even ahead of a HEAD route added later.
        if (route->method != method && !(head && route->method == "GET"))
            continue;
        const QRegularExpressionMatch found = route->matcher.match(path);
        if (!found.hasMatch())
            continue;
        Match match{route, {}};
        // Group 0 is the whole path. Decoding waits until after the match, so a%2Fb passes as one
        // segment and the handler gets a/b.
        for (int i = 1; i <= route->parameterNames.size(); ++i)
            match.parameters << QUrl::fromPercentEncoding(found.captured(i).toUtf8());
        return match;
    }
    // A wrong method ends here like an unknown path: the server answers both with 404.
    return std::nullopt;
}

} // namespace kelvaro::platform
