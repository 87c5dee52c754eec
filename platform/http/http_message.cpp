/*
 * Builds and takes apart HTTP messages for the engine and its handlers. Answers start as text or
 * JSON and get their content type through setHeader, while a request's target is split into path
 * and query and its body is parsed only on demand. Headers are a plain list in order, so requests
 * and responses share one lookup that ignores letter case.
 */
#include "kelvaro/platform/http_engine.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>

namespace kelvaro::platform {

namespace {
// Compact JSON text of one value; QJsonDocument only writes arrays and objects, so the value
// is written inside an array and the brackets are cut off.
QByteArray valueText(const QJsonValue &value) {
    const QByteArray text = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    // The text "a" becomes ["a"], five characters, and taking three from offset 1 leaves the value
    // with its quotes.
    return text.mid(1, text.size() - 2);
}

template<typename Headers>
std::optional<QByteArray> findHeader(const Headers &headers, QByteArrayView name) {
    // The first match wins when a name is repeated. A header present with an empty value comes
    // back as an empty array, not as nullopt.
    for (const auto &[key, value] : headers) {
        if (QByteArrayView(key).compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return std::nullopt;
}
} // namespace

OrderedJsonObject::OrderedJsonObject(std::initializer_list<std::pair<QString, QJsonValue>> members)
    : _members(members) {}

OrderedJsonObject &OrderedJsonObject::insert(const QString &key, const QJsonValue &value) {
    // Keys are not compared: inserting one twice writes it twice.
    _members.append({key, value});
    return *this;
}

QByteArray OrderedJsonObject::toJson() const {
    QByteArray text = "{";
    for (qsizetype i = 0; i < _members.size(); ++i) {
        if (i > 0)
            text += ',';
        // Keys go the same way as values, so quotes and control characters in them are escaped.
        text += valueText(_members[i].first);
        text += ':';
        text += valueText(_members[i].second);
    }
    text += '}';
    return text;
}

std::optional<QByteArray> HttpRequest::header(QByteArrayView name) const { return findHeader(headers, name); }

QString HttpRequest::parameter(QStringView name) const {
    const qsizetype index = parameterNames.indexOf(name);
    return index >= 0 && index < pathParameters.size() ? pathParameters[index] : QString();
}

QString HttpRequest::target() const { return query.isEmpty() ? path : path + QLatin1Char('?') + query; }

void HttpRequest::setTarget(const QString &target) {
    // Only the first question mark splits: /a?b=1?c gives /a and b=1?c. Percent escapes stay as
    // sent.
    const qsizetype question = target.indexOf(QLatin1Char('?'));
    path = question < 0 ? target : target.left(question);
    query = question < 0 ? QString() : target.mid(question + 1);
}

QJsonObject HttpRequest::jsonObject() const {
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError)
        throw Error(QStringLiteral("request body is not JSON: %1 at offset %2").arg(error.errorString()).arg(error.offset));
    // A top-level array parses without error, and object() would quietly turn it into an empty
    // object.
    if (!document.isObject())
        throw Error(QStringLiteral("request body is not a JSON object"));
    return document.object();
}

HttpResponse HttpResponse::text(int status, const QString &text) {
    HttpResponse response{status, {}, text.toUtf8()};
    response.setHeader("Content-Type", kTextContentType);
    return response;
}

HttpResponse HttpResponse::json(int status, const OrderedJsonObject &object) {
    HttpResponse response{status, {}, object.toJson()};
    response.setHeader("Content-Type", kJsonContentType);
    return response;
}

HttpResponse &HttpResponse::setHeader(const QByteArray &name, const QByteArray &value) {
    for (auto &[key, existing] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0) {
            // The old entry keeps its place and its spelling of the name.
            existing = value;
            return *this;
        }
    }
    headers.append({name, value});
    return *this;
}

std::optional<QByteArray> HttpResponse::header(QByteArrayView name) const { return findHeader(headers, name); }

// A null sink leaves neither a sink nor a rejection, which the server answers with 500.
HttpStreamStart HttpStreamStart::accept(std::unique_ptr<HttpBodySink> sink) {
    HttpStreamStart start;
    start.sink = std::move(sink);
    return start;
}

HttpStreamStart HttpStreamStart::reject(HttpResponse response) {
    HttpStreamStart start;
    start.rejection = std::move(response);
    return start;
}

} // namespace kelvaro::platform
