#pragma once

#include "kelvaro/platform/error.h"

#include <QByteArray>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <qcoro/qcorotask.h>

#include <chrono>

namespace kelvaro::platform {

// A REST call that got no usable answer.
class RestError : public Error {
public:
    enum class Kind {
        Unreachable, // no connection, or it broke before the whole answer arrived
        Timeout,     // no complete answer within the time limit
        Malformed,   // an answer too large to take
    };
    RestError(Kind kind, const QString &message) : Error(message), _kind(kind) {}
    Kind kind() const { return _kind; }

private:
    Kind _kind;
};

struct RestAnswer {
    int status = 0;
    bool isJsonObject = false; // false: the body was something else, and `body` is empty
    QJsonObject body;
};

// Answers larger than this are refused: none of the services answers anything near it.
inline constexpr qint64 kMaxRestAnswerBytes = 4 * 1024 * 1024;

// POSTs `body` and gives the HTTP status and the JSON object of the answer, whatever the
// status. `what` names the call in error texts. Throws RestError when no complete answer came.
QCoro::Task<RestAnswer> postForJson(QNetworkAccessManager &network, QNetworkRequest request, QByteArray body,
                                    std::chrono::milliseconds timeout, QString what);

} // namespace kelvaro::platform
