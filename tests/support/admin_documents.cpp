/*
 * Turns each document write or delete into one REST call to the local emulator and waits for it in
 * a nested event loop, so callers can use it like a plain function. The value helpers build the
 * typed JSON objects that go into the fields of a write.
 */
#include "admin_documents.h"

#include <QEventLoop>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>

namespace kelvaro::test {

namespace {

QString request(const QByteArray &verb, const QString &path, const QByteArray &body) {
    static QNetworkAccessManager network;
    QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:8080/v1/projects/demo-kelvaro/databases/(default)/documents/") + path));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    request.setRawHeader("Authorization", "Bearer owner");
    QNetworkReply *reply = network.sendCustomRequest(request, verb, body);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // Ends the wait after 20 seconds without an answer. The status then reads as 0, which is
    // outside 200 to 299, so an error text is returned.
    QTimer::singleShot(20000, &loop, &QEventLoop::quit);
    loop.exec();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QString answer = status >= 200 && status < 300
                               ? QString()
                               : QStringLiteral("HTTP %1 %2 %3").arg(status).arg(reply->errorString(), QString::fromUtf8(reply->readAll()));
    reply->deleteLater();
    return answer;
}

} // namespace

QString adminSetDocument(const QString &path, const QJsonObject &fields) {
    // Without an update mask, PATCH replaces the whole document and creates it if it is missing.
    return request("PATCH", path, QJsonDocument(QJsonObject{{QStringLiteral("fields"), fields}}).toJson(QJsonDocument::Compact));
}

QString adminDeleteDocument(const QString &path) { return request("DELETE", path, {}); }

QJsonObject restString(const QString &value) { return {{QStringLiteral("stringValue"), value}}; }
// The REST form carries 64-bit integers as strings, because a JSON number may lose digits above
// 2^53.
QJsonObject restInteger(qint64 value) { return {{QStringLiteral("integerValue"), QString::number(value)}}; }
QJsonObject restDouble(double value) { return {{QStringLiteral("doubleValue"), value}}; }
QJsonObject restBool(bool value) { return {{QStringLiteral("booleanValue"), value}}; }

} // namespace kelvaro::test
