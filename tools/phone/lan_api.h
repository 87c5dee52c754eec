#pragma once

#include "http_connection.h"

#include <QJsonObject>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <vector>

// The phone's side of the computer's LAN API: the requests, their bodies and the answers
// it accepts, and the piece layout of an upload.
namespace kelvaro::phone {

inline constexpr quint16 kDefaultPort = 3511;
inline constexpr qint64 kPieceSize = 5 * 1024 * 1024;

// Pieces of a file: every one kPieceSize bytes but the last; an empty file has none.
qint64 pieceCount(qint64 totalBytes);
qint64 pieceLength(qint64 totalBytes, qint64 index);

// The server answered, but not as the protocol says it does on success.
class UnexpectedAnswer : public std::runtime_error {
public:
    UnexpectedAnswer(const QString &reason, int status, QByteArray body);
    int status;
    QByteArray body;
};

struct Endpoint {
    QByteArray host;
    quint16 port = kDefaultPort;
    std::chrono::milliseconds timeout{60'000};
};

// How a request names the account: the body's "uid", the "x-user-id" header, or both.
struct Account {
    std::optional<QString> uid;
    std::optional<QString> userIdHeader;
};

struct InitRequest {
    Account account;
    QString fileName;
    qint64 totalChunks = 0;
    qint64 totalBytes = 0;
    std::optional<QString> mediaId;
    std::optional<QString> surveyId;
    std::optional<QString> mediaType;
    std::optional<QString> gpsLocation;
    std::optional<QString> vehicleNumber;
    std::optional<QString> ownerName;
};

struct DeleteRequest {
    Account account;
    std::optional<QString> mediaId;
    std::optional<QString> fileName;
    std::optional<QString> surveyId;
    std::optional<QString> folderName;
};

// One call per request of the API, on a connection the caller owns. Each throws
// UnexpectedAnswer for any answer but the route's success answer.
namespace lan {
QJsonObject ping(HttpConnection &connection);  // {"status", "uid"}
QString init(HttpConnection &connection, const InitRequest &request);
// `sha256`: the body's (or the whole file's) SHA-256 in hex, sent for the computer to check.
void putPiece(HttpConnection &connection, const QString &uploadId, qint64 index, const FileRange &body,
              const std::optional<QByteArray> &sha256 = std::nullopt);
qint64 status(HttpConnection &connection, const QString &uploadId);
void complete(HttpConnection &connection, const QString &uploadId, const std::optional<QByteArray> &sha256 = std::nullopt);
bool deleteMedia(HttpConnection &connection, const DeleteRequest &request);  // whether a file was deleted
QString handOverToken(HttpConnection &connection, const QString &token, const QString &email);  // the paired uid
QByteArray uploadPath(const QString &uploadId, const QString &last);
} // namespace lan

// The SHA-256 in hex of `range` of its file; throws FileError when it cannot be read.
QByteArray sha256Hex(const FileRange &range);

enum class PieceOrder { Sequential, Reverse, Shuffled };

// Piece indices from `first` up to `count` - 1 in the given order.
std::vector<qint64> orderPieces(qint64 first, qint64 count, PieceOrder order, quint32 seed);

// Runs `work` for every item over `connections` parallel keep-alive connections to the
// endpoint; each connection takes the next item of the list as soon as it is free. The first
// failure stops the handing out; it is rethrown once every connection has finished its
// item. Returns the TCP connections opened in all.
int runOnConnections(const Endpoint &endpoint, int connections, const std::vector<qint64> &items,
                     const std::function<void(HttpConnection &connection, int connectionIndex, qint64 item)> &work);

} // namespace kelvaro::phone
