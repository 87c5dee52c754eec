/*
 * Sends one POST and waits for the whole answer, within a time and a size limit. Both limits work
 * by setting a flag and aborting the reply, which ends the wait; the flags are then read before
 * the network error. An HTTP error status is not a failure here but part of the returned answer.
 */
#include "cloud/project/rest_call.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QNetworkReply>
#include <QPointer>
#include <QTimer>
#include <qcoro/qcoronetworkreply.h>

#include <memory>

namespace kelvaro::platform {

QCoro::Task<RestAnswer> postForJson(QNetworkAccessManager &network, QNetworkRequest request, QByteArray body,
                                    std::chrono::milliseconds timeout, QString what) {
    // A redirect is handed back as its 3xx status, so the request and its headers are not sent on
    // to another address.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // deleteLater, because the coroutine may resume from one of the reply's own signals, where
    // deleting it at once would be unsafe.
    std::unique_ptr<QNetworkReply, void (*)(QNetworkReply *)> reply(network.post(request, body),
                                                                  [](QNetworkReply *r) { r->deleteLater(); });
    bool timedOut = false;
    bool tooLarge = false;
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, reply.get(), [&timedOut, r = reply.get()] {
        timedOut = true;
        r->abort();
    });
    QObject::connect(reply.get(), &QNetworkReply::downloadProgress, reply.get(),
                     [&tooLarge, r = reply.get()](qint64 received, qint64 total) {
                         // The total is -1 while the length is unknown, so the received count is
                         // checked as well; a declared length over the limit stops the download
                         // early.
                         if (received > kMaxRestAnswerBytes || total > kMaxRestAnswerBytes) {
                             tooLarge = true;
                             r->abort();
                         }
                     });
    deadline.start(timeout);
    co_await qCoro(reply.get()).waitForFinished();
    deadline.stop();

    // The flags come first because an aborted reply reports OperationCanceledError, which the
    // range check below would take for Unreachable.
    if (timedOut)
        throw RestError(RestError::Kind::Timeout,
                        QStringLiteral("%1: no answer within %2 s").arg(what).arg(timeout.count() / 1000.0));
    if (tooLarge)
        throw RestError(RestError::Kind::Malformed, QStringLiteral("%1: the answer is too large").arg(what));
    // Codes below 200 are connection and proxy failures; above, the server did answer.
    const QNetworkReply::NetworkError error = reply->error();
    if (error != QNetworkReply::NoError && error < QNetworkReply::ContentAccessDenied)
        throw RestError(RestError::Kind::Unreachable,
                        QStringLiteral("%1: %2 (%3)").arg(what, reply->errorString(), request.url().host()));

    RestAnswer answer;
    answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QByteArray text = reply->readAll();
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(text, &parseError);
    answer.isJsonObject = parseError.error == QJsonParseError::NoError && document.isObject();
    answer.body = document.object();
    co_return answer;
}

} // namespace kelvaro::platform
