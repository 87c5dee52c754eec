/*
 * Turns the JSON bodies and headers of the phone's requests into checked values and throws Error
 * at the first one that does not hold. The read functions share small helpers that tell a missing
 * field from one of the wrong type. The piece arithmetic takes its limits from one chunkSize and
 * one largest file, so counts, indices and sizes agree. Nothing is kept between calls.
 */
#include "services/lan_requests.h"

#include "services/storage_settings_service.h"

#include "kelvaro/common/path_rules.h"
#include "kelvaro/platform/error.h"

#include <QJsonValue>

#include <cmath>

namespace kelvaro::app::lan {

namespace {

// Optional string field: absent or null is "not given"; any other type is an error.
std::optional<QString> optionalString(const QJsonObject &body, const QString &key) {
    // An empty string counts as given, so it passes requiredString too; a caller that needs actual
    // text must test for it.
    const QJsonValue value = body.value(key);
    if (value.isUndefined() || value.isNull())
        return std::nullopt;
    if (!value.isString())
        throw Error(QStringLiteral("field \"%1\" must be a string").arg(key));
    return value.toString();
}

QString requiredString(const QJsonObject &body, const QString &key) {
    std::optional<QString> value = optionalString(body, key);
    if (!value)
        throw Error(QStringLiteral("missing field \"%1\"").arg(key));
    return *value;
}

// A count or size: a whole, non-negative JSON number.
qint64 requiredCount(const QJsonObject &body, const QString &key, qint64 maximum) {
    const QJsonValue value = body.value(key);
    if (value.isUndefined() || value.isNull())
        throw Error(QStringLiteral("missing field \"%1\"").arg(key));
    const double number = value.toDouble(std::nan(""));
    // JSON numbers are doubles; only whole ones that a double holds exactly are integers.
    if (!value.isDouble() || std::floor(number) != number || std::fabs(number) > 9007199254740992.0)
        throw Error(QStringLiteral("field \"%1\" must be an integer").arg(key));
    // Tested before the cast below, since converting a double outside the range of qint64 is
    // undefined behaviour.
    if (number < 0 || number > double(maximum))
        throw Error(QStringLiteral("field \"%1\" must be between 0 and %2").arg(key).arg(maximum));
    return qint64(number);
}

void requireComponent(const QString &what, const QString &name) {
    if (!common::isSinglePathComponent(name))
        throw Error(QStringLiteral("%1 \"%2\" is not a single path component").arg(what, name));
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

std::optional<QString> namedAccount(const platform::HttpRequest &request, const QJsonObject &body) {
    // The body wins even when its uid is "", and the header is then not looked at. A uid of
    // another type throws instead of falling back.
    if (std::optional<QString> uid = optionalString(body, QStringLiteral("uid")))
        return uid;
    if (std::optional<QByteArray> header = request.header("x-user-id"))
        return QString::fromUtf8(*header);
    return std::nullopt;
}

InitFields readInitFields(const QJsonObject &body) {
    InitFields fields;
    fields.fileName = requiredString(body, QStringLiteral("fileName"));
    // 64 GiB / 5 MiB is 13107 in whole numbers, so at most 13108 pieces, the last of them partly
    // filled.
    fields.totalChunks = requiredCount(body, QStringLiteral("totalChunks"), maxUnfinishedBytes / chunkSize + 1);
    fields.totalBytes = requiredCount(body, QStringLiteral("totalBytes"), maxUnfinishedBytes);
    fields.mediaId = optionalString(body, QStringLiteral("mediaId")).value_or(QString());
    fields.surveyId = optionalString(body, QStringLiteral("surveyId")).value_or(QString());
    fields.mediaType = optionalString(body, QStringLiteral("mediaType")).value_or(QStringLiteral("photo"));
    fields.gpsLocation = optionalString(body, QStringLiteral("gpsLocation"));
    fields.vehicleNumber = optionalString(body, QStringLiteral("vehicleNumber")).value_or(QString()).trimmed();
    fields.ownerName = optionalString(body, QStringLiteral("ownerName")).value_or(QString()).trimmed();
    // Uses the trimmed vehicle number and owner name, so it has to follow them. It is built from
    // the phone's text and is therefore checked below like the file name.
    fields.folderName = StorageSettingsService::buildFolderName(fields.vehicleNumber, fields.ownerName, fields.surveyId);
    requireComponent(QStringLiteral("file name"), fields.fileName);
    requireComponent(QStringLiteral("folder name"), fields.folderName);
    // The media id names the upload record in the cloud; it must not reach another document.
    if (!fields.mediaId.isEmpty())
        requireComponent(QStringLiteral("media id"), fields.mediaId);
    return fields;
}

DeleteFields readDeleteFields(const QJsonObject &body) {
    DeleteFields fields;
    fields.mediaId = optionalString(body, QStringLiteral("mediaId")).value_or(QString());
    fields.fileName = optionalString(body, QStringLiteral("fileName")).value_or(QString());
    fields.surveyId = optionalString(body, QStringLiteral("surveyId")).value_or(QString());
    fields.folderName = optionalString(body, QStringLiteral("folderName")).value_or(QString());
    return fields;
}

TokenFields readTokenFields(const QJsonObject &body) {
    TokenFields fields;
    fields.token = optionalString(body, QStringLiteral("token"));
    // After this a token that is present has text, so one test is enough for callers. An empty
    // e-mail stays as given.
    if (fields.token && fields.token->isEmpty())
        fields.token.reset();
    fields.email = optionalString(body, QStringLiteral("email"));
    return fields;
}

qint64 parseChunkIndex(const QString &text) {
    bool ok = false;
    const qint64 index = text.toLongLong(&ok);
    if (!ok)
        throw Error(QStringLiteral("piece index \"%1\" is not an integer").arg(text));
    // Accepts 0 to 13107: piece 13107 starts at 65535 MiB, one MiB before the end of the largest
    // file. The limit of a particular session comes from chunkLimit.
    if (index < 0 || index >= maxUnfinishedBytes / chunkSize + 1)
        throw Error(QStringLiteral("piece index %1 is out of range").arg(index));
    return index;
}

qint64 chunkLimit(qint64 totalBytes, qint64 totalChunks) {
    // Rounds up: 12 MiB gives 3 pieces, the last of 2 MiB, and exactly 10 MiB gives 2. An
    // announced size overrides the piece count even when the two disagree; 0 means not announced.
    if (totalBytes > 0)
        return (totalBytes + chunkSize - 1) / chunkSize;
    if (totalChunks > 0)
        return totalChunks;
    return chunksWhenUnannounced;
}

// Without a size each possible piece counts in full: 3 announced pieces reserve 15 MiB, and no
// announcement at all reserves 200 pieces, or 1000 MiB.
qint64 reservedBytes(qint64 totalBytes, qint64 totalChunks) {
    return totalBytes > 0 ? totalBytes : chunkLimit(totalBytes, totalChunks) * chunkSize;
}

std::optional<QByteArray> sha256Header(const platform::HttpRequest &request, const char *header) {
    const std::optional<QByteArray> value = request.header(header);
    if (!value)
        return std::nullopt;
    const QByteArray hex = value->trimmed();
    QByteArray digest;
    // The length test comes first so that hex[i + 1] stays inside. A wrong length or a bad digit
    // leaves the digest short of 32 bytes, and the one test after the loop catches both.
    if (hex.size() == 64) {
        for (qsizetype i = 0; i < hex.size(); i += 2) {
            const int high = hexDigit(hex[i]);
            const int low = hexDigit(hex[i + 1]);
            if (high < 0 || low < 0)
                break;
            digest.append(char(high * 16 + low));
        }
    }
    if (digest.size() != 32)
        throw Error(QStringLiteral("the %1 header is not a SHA-256 in hex").arg(QLatin1String(header)));
    return digest;
}

} // namespace kelvaro::app::lan
