/*
 * Turns each LAN request into a call on the caller's HttpConnection and its answer into a plain
 * value, or throws UnexpectedAnswer with the status and body it got. An upload starts with init,
 * whose returned id goes into the path of the piece, status and complete requests that follow. The
 * functions around the requests split a file into pieces, order and hash them, and spread such
 * work over threads that own one connection each.
 */
#include "lan_api.h"

#include "json_line.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QUrl>

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <random>
#include <thread>

namespace kelvaro::phone {

// Rounds up without floating point: 12,000,000 bytes give 17,242,879 / 5,242,880 = 3 pieces, and
// an exact multiple gets no extra piece.
qint64 pieceCount(qint64 totalBytes) {
    return (totalBytes + kPieceSize - 1) / kPieceSize;
}

// The clamp shortens the last piece and gives 0 past the end: of 12,000,000 bytes, index 2 has
// 1,514,240 left, and index 3 would come out negative.
qint64 pieceLength(qint64 totalBytes, qint64 index) {
    return std::clamp<qint64>(totalBytes - index * kPieceSize, 0, kPieceSize);
}

UnexpectedAnswer::UnexpectedAnswer(const QString &reason, int status, QByteArray body)
    : std::runtime_error(reason.toStdString()), status(status), body(std::move(body)) {}

namespace lan {

namespace {

const HttpHeaders kJsonBody{{"Content-Type", "application/json; charset=utf-8"}};

// The answer's JSON object, when it is the success answer.
QJsonObject jsonAnswer(const HttpAnswer &answer) {
    if (answer.status != 200)
        throw UnexpectedAnswer(QStringLiteral("unexpected status"), answer.status, answer.body);
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(answer.body, &error);
    // A failed parse yields a null document, so this one test turns away broken text as well as a
    // top-level array.
    if (!document.isObject())
        throw UnexpectedAnswer(QStringLiteral("the answer is not a JSON object"), answer.status, answer.body);
    return document.object();
}

UnexpectedAnswer missingField(const HttpAnswer &answer, const char *field) {
    return UnexpectedAnswer(QStringLiteral("the answer has no valid \"%1\"").arg(QLatin1String(field)), answer.status,
                            answer.body);
}

HttpHeaders accountHeaders(const Account &account) {
    HttpHeaders headers = kJsonBody;
    if (account.userIdHeader)
        headers.append({"x-user-id", account.userIdHeader->toUtf8()});
    return headers;
}

// An unset value leaves its key out of the body, while a set but empty string is still sent as "".
void addIfSet(JsonLine &body, const char *key, const std::optional<QString> &value) {
    if (value)
        body.add(QLatin1String(key), *value);
}

} // namespace

// Both parts are encoded so that each stays one path segment: the id a/b with status gives
// /upload/a%2Fb/status.
QByteArray uploadPath(const QString &uploadId, const QString &last) {
    return "/upload/" + QUrl::toPercentEncoding(uploadId) + '/' + QUrl::toPercentEncoding(last);
}

QJsonObject ping(HttpConnection &connection) {
    return jsonAnswer(connection.request("GET", "/ping"));
}

QString init(HttpConnection &connection, const InitRequest &request) {
    JsonLine body;
    addIfSet(body, "uid", request.account.uid);
    body.add(QStringLiteral("fileName"), request.fileName)
        .add(QStringLiteral("totalChunks"), request.totalChunks)
        .add(QStringLiteral("totalBytes"), request.totalBytes);
    addIfSet(body, "mediaId", request.mediaId);
    addIfSet(body, "surveyId", request.surveyId);
    addIfSet(body, "mediaType", request.mediaType);
    addIfSet(body, "gpsLocation", request.gpsLocation);
    addIfSet(body, "vehicleNumber", request.vehicleNumber);
    addIfSet(body, "ownerName", request.ownerName);
    const HttpAnswer answer = connection.request("POST", "/upload/init", accountHeaders(request.account), body.toJson());
    const QJsonValue uploadId = jsonAnswer(answer).value(QStringLiteral("uploadId"));
    // An empty id is refused here, since it would turn later paths into /upload//0.
    if (!uploadId.isString() || uploadId.toString().isEmpty())
        throw missingField(answer, "uploadId");
    return uploadId.toString();
}

void putPiece(HttpConnection &connection, const QString &uploadId, qint64 index, const FileRange &body,
              const std::optional<QByteArray> &sha256) {
    HttpHeaders headers{{"Content-Type", "application/octet-stream"}};
    if (sha256)
        headers.append({"X-Content-SHA256", *sha256});
    const HttpAnswer answer = connection.request("PUT", uploadPath(uploadId, QString::number(index)), headers, body);
    if (answer.status != 200 || answer.body != "OK")
        throw UnexpectedAnswer(answer.status != 200 ? QStringLiteral("unexpected status") : QStringLiteral("the answer is not \"OK\""),
                               answer.status, answer.body);
}

qint64 status(HttpConnection &connection, const QString &uploadId) {
    const HttpAnswer answer = connection.request("GET", uploadPath(uploadId, QStringLiteral("status")));
    const QJsonValue lastChunk = jsonAnswer(answer).value(QStringLiteral("lastChunk"));
    // toInteger() gives 0 for a number that is not whole, so 2.5 fails the comparison while 2.0
    // passes as 2. The lowest value let through is -1, one below the first piece index.
    if (!lastChunk.isDouble() || lastChunk.toDouble() != double(lastChunk.toInteger()) || lastChunk.toInteger() < -1)
        throw missingField(answer, "lastChunk");
    return lastChunk.toInteger();
}

void complete(HttpConnection &connection, const QString &uploadId, const std::optional<QByteArray> &sha256) {
    HttpHeaders headers;
    if (sha256)
        headers.append({"X-File-SHA256", *sha256});
    const HttpAnswer answer = connection.request("POST", uploadPath(uploadId, QStringLiteral("complete")), headers);
    // The comparison is strict on type: a missing key, 1 or the string "true" does not count as
    // success.
    if (jsonAnswer(answer).value(QStringLiteral("success")) != QJsonValue(true))
        throw missingField(answer, "success");
}

bool deleteMedia(HttpConnection &connection, const DeleteRequest &request) {
    JsonLine body;
    addIfSet(body, "uid", request.account.uid);
    addIfSet(body, "mediaId", request.mediaId);
    addIfSet(body, "fileName", request.fileName);
    addIfSet(body, "surveyId", request.surveyId);
    addIfSet(body, "folderName", request.folderName);
    const HttpAnswer answer = connection.request("POST", "/media/delete", accountHeaders(request.account), body.toJson());
    const QJsonObject object = jsonAnswer(answer);
    if (object.value(QStringLiteral("success")) != QJsonValue(true))
        throw missingField(answer, "success");
    // toBool() would read a missing field as false, which is a valid result here: no file was
    // deleted.
    if (!object.value(QStringLiteral("deleted")).isBool())
        throw missingField(answer, "deleted");
    return object.value(QStringLiteral("deleted")).toBool();
}

QString handOverToken(HttpConnection &connection, const QString &token, const QString &email) {
    JsonLine body;
    body.add(QStringLiteral("token"), token);
    if (!email.isEmpty())
        body.add(QStringLiteral("email"), email);
    const HttpAnswer answer = connection.request("POST", "/auth/token", kJsonBody, body.toJson());
    const QJsonObject object = jsonAnswer(answer);
    const QString uid = object.value(QStringLiteral("uid")).toString();
    if (object.value(QStringLiteral("success")) != QJsonValue(true) || uid.isEmpty())
        throw missingField(answer, "uid");
    return uid;
}

} // namespace lan

QByteArray sha256Hex(const FileRange &range) {
    QCryptographicHash hash(QCryptographicHash::Sha256);
    QByteArray block(1024 * 1024, Qt::Uninitialized);
    for (qint64 at = range.offset, left = range.length; left > 0;) {
        // pread takes its own offset and leaves the descriptor's file position alone. It may
        // return fewer bytes than asked, hence the advance by what was read.
        const ssize_t got = ::pread(range.fd, block.data(), size_t(std::min<qint64>(left, block.size())), off_t(at));
        if (got < 0 && errno == EINTR)
            continue;
        // Zero bytes while some are still due means the file ends inside the range; throwing keeps
        // a digest of a shortened range from being returned.
        if (got <= 0)
            throw FileError(got < 0 ? std::string("cannot read the file: ") + std::strerror(errno)
                                    : std::string("the file became shorter while it was read"));
        hash.addData(QByteArrayView(block.constData(), got));
        at += got;
        left -= got;
    }
    return hash.result().toHex();
}

// A negative start counts as 0, and a start at or past the count gives an empty list. From 2 with
// a count of 5 the result is 2, 3, 4, or 4, 3, 2 in reverse. The seed matters only for Shuffled.
std::vector<qint64> orderPieces(qint64 first, qint64 count, PieceOrder order, quint32 seed) {
    std::vector<qint64> pieces;
    for (qint64 index = std::max<qint64>(first, 0); index < count; ++index)
        pieces.push_back(index);
    if (order == PieceOrder::Reverse)
        std::reverse(pieces.begin(), pieces.end());
    else if (order == PieceOrder::Shuffled)
        std::shuffle(pieces.begin(), pieces.end(), std::mt19937(seed));
    return pieces;
}

int runOnConnections(const Endpoint &endpoint, int connections, const std::vector<qint64> &items,
                     const std::function<void(HttpConnection &connection, int connectionIndex, qint64 item)> &work) {
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    std::atomic<int> opened{0};
    std::exception_ptr firstError;
    std::mutex errorLock;

    auto worker = [&](int connectionIndex) {
        HttpConnection connection(endpoint.host, endpoint.port, endpoint.timeout);
        try {
            // The atomic increment gives each index to one worker only. The flag is read after the
            // claim, so an item claimed once a failure is known is dropped.
            for (size_t at = next++; at < items.size() && !failed; at = next++)
                work(connection, connectionIndex, items[at]);
        } catch (...) {
            // An exception leaving a thread would end the program, so it is kept here; exchange()
            // returns the old flag, so later failures don't replace the first.
            std::lock_guard lock(errorLock);
            if (!failed.exchange(true))
                firstError = std::current_exception();
        }
        opened += connection.connectionsOpened();
    };

    // At least one worker and no more than there are items: 8 connections for 3 items become 3,
    // and an empty list still runs worker 0, which finds nothing to do.
    const int count = std::clamp<int>(connections, 1, int(std::max<size_t>(items.size(), 1)));
    std::vector<std::thread> threads;
    for (int i = 1; i < count; ++i)
        threads.emplace_back(worker, i);
    worker(0);
    // The threads use this function's locals by reference, so they must end before it returns or
    // throws. After the joins, firstError can be read without the lock.
    for (std::thread &thread : threads)
        thread.join();
    if (firstError)
        std::rethrow_exception(firstError);
    return opened;
}

} // namespace kelvaro::phone
