#pragma once

#include "kelvaro/platform/http_engine.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <optional>

// What the phone's LAN requests carry, read and checked before anything acts on it. Every
// function throws Error with a text fit for the route's failure answer.
namespace kelvaro::app::lan {

// Pieces are 5 MiB; piece n starts at n times this.
inline constexpr qint64 chunkSize = 5 * 1024 * 1024;
// Pieces an upload may have when it announced neither a size nor a piece count.
inline constexpr qint64 chunksWhenUnannounced = 200;
// The largest file one upload may announce (what unfinished uploads may hold together is
// weighed against the free space).
inline constexpr qint64 maxUnfinishedBytes = 64LL * 1024 * 1024 * 1024;

// Optional headers with the SHA-256 (hex) of a piece's body and of a whole completed file.
inline constexpr const char *chunkHashHeader = "X-Content-SHA256";
inline constexpr const char *fileHashHeader = "X-File-SHA256";

// The account a request names: the body's "uid", or the header "x-user-id" without one.
std::optional<QString> namedAccount(const platform::HttpRequest &request, const QJsonObject &body);

// The fields of POST /upload/init, after the account check. Names that become paths are
// checked to be single path components.
struct InitFields {
    QString fileName;
    qint64 totalChunks = 0;
    qint64 totalBytes = 0;
    QString mediaId;
    QString surveyId;
    QString mediaType;
    std::optional<QString> gpsLocation;
    QString vehicleNumber;  // trimmed
    QString ownerName;      // trimmed
    QString folderName;     // the survey folder's name
};
InitFields readInitFields(const QJsonObject &body);

// The fields of POST /media/delete; each "" when absent. Not checked as path components:
// a candidate built from a name that is not one is skipped, not refused.
struct DeleteFields {
    QString mediaId;
    QString fileName;
    QString surveyId;
    QString folderName;
};
DeleteFields readDeleteFields(const QJsonObject &body);

// POST /auth/token: the token (nullopt when missing, null or empty) and the body's e-mail.
struct TokenFields {
    std::optional<QString> token;
    std::optional<QString> email;
};
TokenFields readTokenFields(const QJsonObject &body);

// The piece index of PUT /upload/<id>/<chunk>: a decimal integer whose piece starts inside
// the largest file a session may announce.
qint64 parseChunkIndex(const QString &text);

// How many pieces a session may have: those of its announced size, else of its announced
// piece count, else a generous number.
qint64 chunkLimit(qint64 totalBytes, qint64 totalChunks);
// The most bytes the session's temporary file can come to.
qint64 reservedBytes(qint64 totalBytes, qint64 totalChunks);

// The SHA-256 a request carries in `header`, as 32 raw bytes; nullopt without the header.
// Throws when the header is there but not 64 hex digits.
std::optional<QByteArray> sha256Header(const platform::HttpRequest &request, const char *header);

} // namespace kelvaro::app::lan
