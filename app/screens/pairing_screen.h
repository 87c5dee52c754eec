#pragma once

#include "screens/screen.h"

#include <QMetaObject>
#include <QString>
#include <QTimer>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <optional>

class TestPairingScreen;

namespace kelvaro::app {

// Shows the QR code that pairs this computer with the surveyor's phone. The phone accepts
// the session and hands over a sign-in token, either in the session document (checked
// once a second) or on the LAN server's token route; the pairing's owner completes the
// pairing once, by whichever road comes first, and this screen leaves for the dashboard.
class PairingScreenState : public kelvaro::app::ScreenState {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the app")
    Q_PROPERTY(QString sessionId READ sessionId NOTIFY sessionChanged)
    Q_PROPERTY(QString qrData READ qrData NOTIFY sessionChanged)
    Q_PROPERTY(QString qrImageSource READ qrImageSource NOTIFY sessionChanged)
    Q_PROPERTY(QString statusText READ statusText NOTIFY statusTextChanged)
    Q_PROPERTY(bool isPaired READ isPaired NOTIFY pairedChanged)
    Q_PROPERTY(QString problem READ problem NOTIFY problemChanged)
    Q_PROPERTY(bool problemIsFailure READ problemIsFailure NOTIFY problemChanged)
public:
    static constexpr std::chrono::milliseconds checkInterval{1000};
    static constexpr int noticeMs = 3000;

    explicit PairingScreenState(Navigator &navigator);

    QString sessionId() const { return _sessionId.value_or(QString()); }
    QString qrData() const { return _qrData.value_or(QString()); }
    // The code of the payload, or of the session identifier while there is no payload.
    QString qrImageSource() const;
    QString statusText() const;
    bool isPaired() const { return _isPaired; }
    bool isChecking() const { return _pollTimer.isActive(); }
    // What the surveyor must know that keeps a pairing from working, or that the last
    // sign-out left behind; "" when there is nothing.
    QString problem() const;
    bool problemIsFailure() const;

    void initState() override;
    void dispose() override;

    // "Regenerate QR Code".
    Q_INVOKABLE void regenerate();


    // The QR payload: compact JSON, keys in the order the phone expects.
    static QString buildQrPayload(const QString &sessionId, const QString &osVersion, const QString &hostname,
                                  const QString &ip);
    // The platform this program runs on, as the phone shows it.
    static QString operatingSystemName();

signals:
    void sessionChanged();
    void statusTextChanged();
    void pairedChanged();
    void problemChanged();

private:
    friend class ::TestPairingScreen;

    QCoro::Task<> _startPairingSession();
    std::optional<QString> _getLocalIp() const;
    void _cleanupSession();
    QCoro::Task<> _completePairing(QString email, QString uid, std::optional<QString> customToken = std::nullopt);
    QCoro::Task<> _checkSession(QString sessionId);
    // A pairing was completed, by this screen or by another road.
    void _onPairingChanged();
    void redraw();
    void cancelPollTimer();

    std::optional<QString> _sessionId;
    std::optional<QString> _qrData;
    std::optional<QString> _statusText;
    QTimer _pollTimer;
    QMetaObject::Connection _pollTick;
    QMetaObject::Connection _pairingListener;
    QMetaObject::Connection _lanProblemListener;
    quint64 _completionsSeen = 0;
    bool _isPaired = false;
    bool _offering = false;
    bool _checkFailing = false;
    // What the view was last told, so a redraw signals only the groups that changed.
    std::optional<QString> _drawnSessionId, _drawnQrData;
    QString _drawnStatus;
    bool _drawnPaired = false;
};

} // namespace kelvaro::app
