/*
 * Gathers pairing details from three places: the text of a QR code, session documents reached over
 * Firestore's REST interface, and the computers that avahi-browse finds on the network.
 * SessionDocuments sends its requests through one helper on one connection, to read a session,
 * list the pending ones, or mark one authorized with a token, uid and email. Firestore wraps each
 * field value in an object that names its type, so values are wrapped before writing and unwrapped
 * when pending sessions are listed.
 */
#include "pairing.h"

#include "json_line.h"
#include "lan_api.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QUrl>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace kelvaro::phone {

namespace {

QJsonObject parseObject(const QByteArray &text, const char *what) {
    const QJsonDocument document = QJsonDocument::fromJson(text);
    if (!document.isObject())
        throw std::runtime_error(std::string(what) + " is not a JSON object");
    return document.object();
}

QJsonObject stringValue(const QString &text) { return {{QStringLiteral("stringValue"), text}}; }

// JWT parts use the URL alphabet without "=" padding.
QByteArray base64Url(const QByteArray &bytes) {
    return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

// avahi-browse -p escapes "\", ";" and non-printable bytes as "\DDD" (decimal).
QString unescapeAvahi(const QString &text) {
    // Works on bytes, because one escape stands for one byte and a character may need several:
    // \195\164 becomes the bytes 195 and 164, which only together decode to "ä". Turning them into
    // text therefore waits until the end.
    QByteArray out;
    const QByteArray in = text.toUtf8();
    for (qsizetype i = 0; i < in.size(); ++i) {
        // A backslash without three digits after it is copied as it stands. The uchar casts are
        // needed because isdigit is undefined for negative values.
        if (in[i] == '\\' && i + 3 < in.size() && std::isdigit(uchar(in[i + 1])) && std::isdigit(uchar(in[i + 2])) &&
            std::isdigit(uchar(in[i + 3]))) {
            out += char(in.mid(i + 1, 3).toInt());
            // Skips the three digits; the loop's own step moves past the backslash.
            i += 3;
        } else {
            out += in[i];
        }
    }
    return QString::fromUtf8(out);
}

} // namespace

PairingSession parseQrPayload(const QByteArray &text) {
    const QJsonObject payload = parseObject(text.trimmed(), "the QR payload");
    if (payload.value(QStringLiteral("type")).toString() != QLatin1String("brevanta_pair"))
        throw std::runtime_error("the QR payload is not a pairing code (its \"type\" is not \"brevanta_pair\")");
    PairingSession session;
    session.sessionId = payload.value(QStringLiteral("sessionId")).toString();
    session.ip = payload.value(QStringLiteral("ip")).toString();
    // The default applies when the port is missing and also when it is a JSON string, since
    // toInt() does not convert text.
    session.port = quint16(payload.value(QStringLiteral("port")).toInt(kDefaultPort));
    if (session.sessionId.isEmpty())
        throw std::runtime_error("the QR payload has no \"sessionId\"");
    return session;
}

QString demoCustomToken(const QString &uid) {
    const auto part = [](const QJsonObject &object) {
        return base64Url(QJsonDocument(object).toJson(QJsonDocument::Compact));
    };
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const QJsonObject header{{"alg", "none"}, {"typ", "JWT"}};
    const QJsonObject claims{
        {"aud", "https://identitytoolkit.googleapis.com/google.identity.identitytoolkit.v1.IdentityToolkit"},
        {"iat", now},
        {"exp", now + 3600},
        {"iss", "kelvaro-phone@demo-kelvaro.test"},
        {"sub", "kelvaro-phone@demo-kelvaro.test"},
        {"uid", uid}};
    // The token is unsigned: the header names no algorithm and the third part is empty. The
    // closing dot must stay, because a JWT has three parts separated by dots.
    return QString::fromLatin1(part(header) + '.' + part(claims) + '.');
}

SessionDocuments::SessionDocuments(const QString &host, QString projectId, std::chrono::milliseconds timeout)
    : _connection(host.section(u':', 0, -2).toUtf8(), quint16(host.section(u':', -1).toUInt()), timeout),
      _projectId(std::move(projectId)) {}

QByteArray SessionDocuments::documentsPath() const {
    return "/v1/projects/" + QUrl::toPercentEncoding(_projectId) + "/databases/(default)/documents";
}

HttpAnswer SessionDocuments::call(QByteArrayView method, const QByteArray &target, const QByteArray &body) {
    // The emulators take "Bearer owner" as the administrator.
    const HttpHeaders headers{{"Authorization", "Bearer owner"}, {"Content-Type", "application/json"}};
    return _connection.request(method, target, headers, body);
}

std::optional<QJsonObject> SessionDocuments::get(const QString &sessionId) {
    const HttpAnswer answer =
        call("GET", documentsPath() + "/pairing_sessions/" + QUrl::toPercentEncoding(sessionId));
    // A session that does not exist is an ordinary result for the caller, unlike the other
    // statuses, which throw.
    if (answer.status == 404)
        return std::nullopt;
    if (answer.status != 200)
        throw UnexpectedAnswer(QStringLiteral("the session could not be read"), answer.status, answer.body);
    // The values are returned still wrapped, as in {"status": {"stringValue": "pending"}}, and the
    // caller has to unwrap them.
    return parseObject(answer.body, "the session document").value(QStringLiteral("fields")).toObject();
}

QList<PairingSession> SessionDocuments::pending() {
    const QJsonObject query{
        {"structuredQuery",
         QJsonObject{{"from", QJsonArray{QJsonObject{{"collectionId", "pairing_sessions"}}}},
                     {"where", QJsonObject{{"fieldFilter", QJsonObject{{"field", QJsonObject{{"fieldPath", "status"}}},
                                                                       {"op", "EQUAL"},
                                                                       {"value", stringValue("pending")}}}}},
                     {"orderBy", QJsonArray{QJsonObject{{"field", QJsonObject{{"fieldPath", "created_at"}}},
                                                        {"direction", "DESCENDING"}}}}}}};
    const HttpAnswer answer = call("POST", documentsPath() + ":runQuery", QJsonDocument(query).toJson(QJsonDocument::Compact));
    if (answer.status != 200)
        throw UnexpectedAnswer(QStringLiteral("the sessions could not be listed"), answer.status, answer.body);
    QList<PairingSession> sessions;
    // The answer is an array of rows in query order, newest first. A row can come without a
    // document, as when nothing matches, and is passed over.
    for (const QJsonValue &row : QJsonDocument::fromJson(answer.body).array()) {
        const QJsonObject document = row.toObject().value(QStringLiteral("document")).toObject();
        if (document.isEmpty())
            continue;
        const QJsonObject fields = document.value(QStringLiteral("fields")).toObject();
        PairingSession session;
        // The name is the document's full path, ending in /documents/pairing_sessions/ and the id,
        // so the last segment is the id.
        session.sessionId = document.value(QStringLiteral("name")).toString().section(u'/', -1);
        session.ip = fields.value(QStringLiteral("ip")).toObject().value(QStringLiteral("stringValue")).toString();
        // Firestore sends integers as JSON strings, such as "3511", so the value is read as text
        // first. A missing port gives 0, which the next test replaces with the default.
        session.port = quint16(
            fields.value(QStringLiteral("port")).toObject().value(QStringLiteral("integerValue")).toString().toUInt());
        if (session.port == 0)
            session.port = kDefaultPort;
        sessions << session;
    }
    return sessions;
}

void SessionDocuments::accept(const QString &sessionId, const QString &token, const QString &uid, const QString &email) {
    // A PATCH would create a missing document; the exists condition makes it fail instead, so a
    // session that is gone is not brought back.
    QByteArray target = documentsPath() + "/pairing_sessions/" + QUrl::toPercentEncoding(sessionId) +
                        "?currentDocument.exists=true";
    // The mask limits the write to these four fields, so others such as ip and created_at survive.
    // Keep it in step with the body: a field only in the mask is deleted, and one only in the body
    // is ignored.
    for (const char *field : {"status", "token", "uid", "email"})
        target += QByteArray("&updateMask.fieldPaths=") + field;
    const QJsonObject body{{"fields", QJsonObject{{"status", stringValue(QStringLiteral("authorized"))},
                                                  {"token", stringValue(token)},
                                                  {"uid", stringValue(uid)},
                                                  {"email", stringValue(email)}}}};
    const HttpAnswer answer = call("PATCH", target, QJsonDocument(body).toJson(QJsonDocument::Compact));
    if (answer.status != 200)
        throw UnexpectedAnswer(answer.status == 404 ? QStringLiteral("the session does not exist (any more)")
                                                    : QStringLiteral("the session could not be accepted"),
                               answer.status, answer.body);
}

QList<FoundComputer> findComputers(int timeoutMs) {
    QProcess browse;
    // The t option makes avahi-browse exit after its listing instead of watching on, without which
    // the wait below would run into its timeout. The r option resolves addresses and ports.
    browse.start(QStringLiteral("avahi-browse"), {QStringLiteral("-rpt"), QStringLiteral("_kelvaro._tcp")});
    if (!browse.waitForStarted(5000))
        throw std::runtime_error("avahi-browse cannot be started (install avahi-utils)");
    if (!browse.waitForFinished(timeoutMs)) {
        browse.kill();
        // Gives the killed process time to end before its QProcess is destroyed.
        browse.waitForFinished(1000);
        throw std::runtime_error("avahi-browse did not finish in time");
    }
    if (browse.exitCode() != 0)
        throw std::runtime_error("avahi-browse failed: " + browse.readAllStandardError().trimmed().toStdString());
    QList<FoundComputer> found;
    for (const QString &line : QString::fromUtf8(browse.readAllStandardOutput()).split(u'\n')) {
        // Splitting at every ";" is sound because one inside a name arrives escaped. Only resolved
        // entries start with "=" and carry the address and port.
        const QStringList fields = line.split(u';');
        // =;interface;protocol;name;type;domain;host;address;port;txt
        if (fields.size() < 10 || fields[0] != QLatin1String("=") || fields[2] != QLatin1String("IPv4"))
            continue;
        FoundComputer computer{unescapeAvahi(fields[3]), fields[7], quint16(fields[8].toUInt()), {}};
        // The last field holds quoted attributes separated by spaces. From "token=abc" the quotes
        // go first, then the 6 characters of the prefix, leaving abc.
        for (QString attribute : fields[9].split(u' ', Qt::SkipEmptyParts)) {
            attribute.remove(u'"');
            if (attribute.startsWith(QLatin1String("token=")))
                computer.token = attribute.mid(6);
        }
        // One computer can be listed once per network interface. Repeats with the same name and
        // address are dropped, while the same name at another address is kept.
        const bool known = std::any_of(found.begin(), found.end(), [&](const FoundComputer &other) {
            return other.name == computer.name && other.address == computer.address;
        });
        if (!known)
            found << computer;
    }
    return found;
}

} // namespace kelvaro::phone
