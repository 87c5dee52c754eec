#pragma once

#include "http_connection.h"

#include <QJsonObject>
#include <QList>
#include <QString>

#include <optional>

// The phone's side of pairing: the QR payload, the session document in the cloud's
// document store (REST, as the store's administrator, which the demo cloud allows), and
// the computer's DNS-SD advertisement.
namespace kelvaro::phone {

struct PairingSession {
    QString sessionId;
    QString ip;      // may be empty: the computer found no LAN address
    quint16 port = 0;
};

// The QR code's text; throws std::runtime_error when it is not a pairing payload.
PairingSession parseQrPayload(const QByteArray &text);

// An unsigned custom sign-in token for `uid`, which only the demo cloud's account emulator accepts.
QString demoCustomToken(const QString &uid);

class SessionDocuments {
public:
    // `host` is "address:port" of the document store emulator.
    SessionDocuments(const QString &host, QString projectId, std::chrono::milliseconds timeout);

    // The document's fields as the REST API gives them, or nullopt when it does not exist.
    std::optional<QJsonObject> get(const QString &sessionId);
    // The sessions still waiting for a phone, newest first.
    QList<PairingSession> pending();
    // Accepts the session as the phone does; refuses to create a missing one.
    void accept(const QString &sessionId, const QString &token, const QString &uid, const QString &email);

private:
    QByteArray documentsPath() const;
    HttpAnswer call(QByteArrayView method, const QByteArray &target, const QByteArray &body = {});

    HttpConnection _connection;
    QString _projectId;
};

struct FoundComputer {
    QString name;
    QString address;
    quint16 port = 0;
    QString token;
};

// Computers advertising "_kelvaro._tcp" on the LAN (IPv4), through avahi-browse.
QList<FoundComputer> findComputers(int timeoutMs);

} // namespace kelvaro::phone
