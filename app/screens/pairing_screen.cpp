/*
 * Shows a QR code for a fresh pairing session and waits until the phone has authorized it.
 * _startPairingSession() draws the code, writes a session document to the cloud and then polls it;
 * _checkSession() passes an accepted token to _completePairing(), which leaves the sign-in to
 * PairingService. The way to the dashboard does not hang on that call: _onPairingChanged() reacts
 * to the service's completion count, whichever road the pairing took. Coroutines overlap and can
 * outlive the screen, so they check the screen, the session ID and _isPaired again after waiting.
 */
#include "screens/pairing_screen.h"

#include "qr_code.h"
#include "services/http_server_service.h"
#include "services/pairing_service.h"

#include "kelvaro/common/cloud_documents.h"
#include "kelvaro/common/local_ip.h"
#include "kelvaro/common/pairing.h"
#include "kelvaro/common/uuid.h"
#include "kelvaro/platform/cloud.h"
#include "kelvaro/platform/documents.h"
#include "kelvaro/platform/http_engine.h"
#include "kelvaro/platform/log.h"
#include "kelvaro/platform/network_info.h"
#include "kelvaro/platform/preferences.h"
#include "kelvaro/platform/tasks.h"


namespace kelvaro::app {

using namespace platform;
namespace documents = common::documents;
namespace fields = common::documents::fields;
using common::documents::field;

namespace {

const QString kPreparingText = QStringLiteral("QR कोड तैयार किया जा रहा है...");
const QString kWaitingText = QStringLiteral("Waiting for mobile scan...");
const QString kAuthorizingText = QStringLiteral("Authorizing desktop...");
const QString kVerifiedText = QStringLiteral("पेयरिंग सत्यापित! डैशबोर्ड लोड हो रहा है...");
const QString kSigningInText = QStringLiteral("Signing into Firebase...");

// The write, the checks and the removal all get their reference here, so they address the same
// document.
DocumentReference sessionDocument(const QString &sessionId) {
    return documents::pairingSession(Platform::service<DocumentStoreClient>(), sessionId);
}

// Without a NetworkInfo service the name is empty, and goes empty into both the QR code and the
// session document.
QString hostName() { return Platform::has<NetworkInfo>() ? Platform::service<NetworkInfo>().hostName() : QString(); }

QString osVersion() { return Platform::has<NetworkInfo>() ? Platform::service<NetworkInfo>().osVersion() : QString(); }

} // namespace

PairingScreenState::PairingScreenState(Navigator &navigator)
    : ScreenState(navigator, QStringLiteral("PairingScreen"),
                  QStringLiteral("Pair with your phone")) {
    _pollTimer.setInterval(checkInterval);
}

QString PairingScreenState::qrImageSource() const {
    // The full payload is preferred; the bare session ID is the fallback, and with neither there
    // is no image.
    if (_qrData)
        return app::qrImageSource(*_qrData);
    return _sessionId ? app::qrImageSource(*_sessionId) : QString();
}

QString PairingScreenState::statusText() const { return _statusText.value_or(kPreparingText); }

// Compares the state with what was last announced and emits only the signals whose values differ,
// so callers may set fields freely and call it after each step. A hidden screen leaves the drawn
// values untouched.
void PairingScreenState::redraw() {
    if (!isShown())
        return;
    if (_sessionId != _drawnSessionId || _qrData != _drawnQrData) {
        _drawnSessionId = _sessionId;
        _drawnQrData = _qrData;
        emit sessionChanged();
    }
    if (statusText() != _drawnStatus) {
        _drawnStatus = statusText();
        emit statusTextChanged();
    }
    if (_isPaired != _drawnPaired) {
        _drawnPaired = _isPaired;
        emit pairedChanged();
    }
}

// A LAN server that failed to start comes before a sign-out problem; only one is shown at a time.
QString PairingScreenState::problem() const {
    const QString lan = HttpServerService::instance().startError();
    if (!lan.isEmpty())
        return QString::fromUtf8(HttpServerService::startFailedText) + lan;
    const QString ending = PairingService::instance().endingProblem();
    if (!ending.isEmpty())
        return QStringLiteral("साइन-आउट हो गया, पर सहेजा साइन-इन नहीं हटा (Signed out, but): ") + ending;
    return {};
}

bool PairingScreenState::problemIsFailure() const {
    return !HttpServerService::instance().startError().isEmpty() || PairingService::instance().endingProblemLasts();
}

void PairingScreenState::initState() {
    // The pairing's owner takes every road to a completion while this screen offers one (the
    // session below, a sign-in, the phone's token on the LAN) and says when one completed.
    auto &pairing = PairingService::instance();
    // Read before the offer begins, so a pairing completed earlier is not taken for a new one.
    _completionsSeen = pairing.completions();
    _pairingListener = connect(&pairing, &PairingService::stateChanged, this, [this] {
        emit problemChanged();
        _onPairingChanged();
    });
    _lanProblemListener = connect(&HttpServerService::instance(), &HttpServerService::startErrorChanged, this,
                                  &PairingScreenState::problemChanged);
    pairing.beginOffer();
    _offering = true;
    regenerate();
}

void PairingScreenState::dispose() {
    // Disconnected first, so nothing that endOffer() may signal reaches a screen that is closing.
    disconnect(_pairingListener);
    disconnect(_lanProblemListener);
    // The exchange clears the flag, so a second dispose() does not end the offer twice.
    if (std::exchange(_offering, false))
        PairingService::instance().endOffer();
    _cleanupSession();
}

void PairingScreenState::_onPairingChanged() {
    const PairingService &pairing = PairingService::instance();
    // stateChanged also comes for changes that complete nothing. With 3 completions seen, a count
    // of 3 is ignored and 4 leaves for the dashboard.
    if (!isShown() || pairing.completions() == _completionsSeen)
        return;
    _completionsSeen = pairing.completions();
    _isPaired = true;
    _cleanupSession();
    const QString email = pairing.email();
    Navigator &nav = navigator();
    nav.showNotice(email.isEmpty() ? QStringLiteral("Pairing successful!")
                                   : QStringLiteral("Paired successfully with %1!").arg(email),
                   Navigator::Success, noticeMs);
    nav.showDashboard(2, true);
}

void PairingScreenState::regenerate() {
    runDetached(_startPairingSession(), QStringLiteral("PairingScreen _startPairingSession error: "));
}

void PairingScreenState::cancelPollTimer() {
    _pollTimer.stop();
    // Each session connects its own lambda to the shared timer. Stopping the timer alone would
    // leave the old one connected, and the next start would check both sessions.
    disconnect(_pollTick);
}

QCoro::Task<> PairingScreenState::_startPairingSession() {
    QPointer<ScreenState> self(this);
    // Must run before _sessionId changes, since it removes the document that _sessionId names.
    _cleanupSession();
    const QString sessionId = common::newUuid();
    const QString ip = _getLocalIp().value_or(QString());
    const QString version = osVersion();
    const QString host = hostName();
    const QString payload = buildQrPayload(sessionId, version, host, ip);

    // Set and drawn before the cloud write, so the code can be scanned without waiting for the
    // store.
    _sessionId = sessionId;
    _qrData = payload;
    _statusText = kWaitingText;
    _isPaired = false;
    redraw();
    if (!isShown())
        co_return;

    try {
        auto reference = sessionDocument(sessionId);
        // A named map: temporaries that live across a co_await are mishandled by this compiler.
        const FieldMap fields{
            {field(fields::status), QStringLiteral("pending")},
            {field(fields::createdAtSession), ServerTimestamp{}},
            {field(fields::paired), false},
            {field(fields::os), operatingSystemName()},
            {field(fields::osVersion), version},
            {field(fields::hostname), host},
            {field(fields::ip), ip},
            {field(fields::port), int(common::lanPort)},
        };
        co_await reference.set(fields);
    } catch (const std::exception &e) {
        // The QR code still works for a LAN hand-over, and the phone may still create the
        // session once the store is reachable.
        qCInfo(lcApp).noquote() << QStringLiteral("PairingScreen: the session is not in the cloud yet: ") + errorText(e);
    }
    // Closed, regenerated or paired while the write was under way: checks for this session
    // would outlive the screen or watch a session nobody shows.
    if (!stillShown(self) || _sessionId != sessionId || _isPaired)
        co_return;
    // Clears any earlier tick before this session's own is connected.
    cancelPollTimer();
    _pollTick = connect(&_pollTimer, &QTimer::timeout, this, [this, sessionId] {
        // Ticks do not wait for each other: a slow read must not delay the next check.
        runDetached(_checkSession(sessionId), QStringLiteral("Pairing check error: "));
    });
    _pollTimer.start();
}

// The ID is taken by value because the coroutine goes on after the timer's lambda has returned.
QCoro::Task<> PairingScreenState::_checkSession(QString sessionId) {
    QPointer<ScreenState> self(this);
    std::optional<QString> token, email, uid;
    bool accepted = false;
    try {
        auto reference = sessionDocument(sessionId);
        const DocumentSnapshot snapshot = co_await reference.get();
        if (!snapshot.exists() || !stillShown(self))
            co_return;
        token = snapshot.getString(field(fields::token));
        const auto status = snapshot.getString(field(fields::status));
        uid = snapshot.getString(field(fields::uid));
        email = snapshot.getString(field(fields::email));
        const auto paired = snapshot.getBool(field(fields::paired));
        // Either sign is enough. Both values are optional, and a missing one compares unequal;
        // testing paired without "== true" would accept a stored false.
        accepted = status == QStringLiteral("authorized") || paired == true;
    } catch (const std::exception &e) {
        // Offline every check fails alike: one line when the checks start failing, not one a second.
        if (self && !std::exchange(_checkFailing, true))
            qCWarning(lcApp).noquote() << QStringLiteral("Pairing check error: ") + errorText(e);
        co_return;
    }
    // Resets the flag, so the next outage gets its own line in the log.
    if (std::exchange(_checkFailing, false))
        qCInfo(lcApp).noquote() << QStringLiteral("Pairing check works again");
    // A session accepted without a token is not finished: the timer keeps running and a later
    // check may find it.
    if (!accepted || !token || token->isEmpty())
        co_return;
    cancelPollTimer();
    if (isShown()) {
        _statusText = kAuthorizingText;
        redraw();
    }
    co_await _completePairing(email.value_or(QString()), uid.value_or(QString()), token);
}

QCoro::Task<> PairingScreenState::_completePairing(QString email, QString uid, std::optional<QString> customToken) {
    // Checks overlap, so two may both read an accepted session. There is no co_await between this
    // test and the assignment below, so only the first goes on.
    if (_isPaired)
        co_return;
    _isPaired = true;
    _statusText = kVerifiedText;
    redraw();
    cancelPollTimer();

    QPointer<ScreenState> self(this);
    try {
        // A screen that is no longer shown skips the text but still completes the pairing.
        if (customToken && !customToken->isEmpty() && isShown()) {
            _statusText = kSigningInText;
            redraw();
        }
        // The pairing's owner signs in, stores the pairing and tells; _onPairingChanged then
        // leaves for the dashboard.
        co_await PairingService::instance().completePairing(email, uid, customToken);
    } catch (const std::exception &e) {
        if (!self)
            co_return;
        // Lets a later attempt through the guard above. Polling stays stopped until regenerate()
        // starts a new session.
        _isPaired = false;
        _statusText = QStringLiteral("Pairing failed: ") + errorText(e);
        redraw();
    }
}

// Stops the checks in any case, then removes the document without waiting for it. The lambda takes
// the reference as a parameter because captures would vanish with the temporary lambda, while
// parameters live on in the coroutine.
void PairingScreenState::_cleanupSession() {
    cancelPollTimer();
    if (!_sessionId)
        return;
    // No document store: nothing was written either.
    if (!Platform::has<DocumentStoreClient>())
        return;
    // A session left behind holds no secret and is never accepted again: a failure is only logged.
    runDetached(
        [](DocumentReference reference) -> QCoro::Task<> { co_await reference.remove(); }(sessionDocument(*_sessionId)),
        QStringLiteral("PairingScreen _cleanupSession error: "));
}

std::optional<QString> PairingScreenState::_getLocalIp() const { return common::getLocalIp(); }

// Carries what the phone needs to reach this computer over the LAN, address and port, next to the
// session ID. That is why the code is of use even when the session document could not be written.
QString PairingScreenState::buildQrPayload(const QString &sessionId, const QString &osVersion,
                                           const QString &hostname, const QString &ip) {
    OrderedJsonObject payload;
    payload.insert(QStringLiteral("type"), QStringLiteral("brevanta_pair"))
        .insert(QStringLiteral("sessionId"), sessionId)
        .insert(QStringLiteral("os"), operatingSystemName())
        .insert(QStringLiteral("osVersion"), osVersion)
        .insert(QStringLiteral("hostname"), hostname)
        .insert(QStringLiteral("ip"), ip)
        .insert(QStringLiteral("port"), int(common::lanPort));
    return QString::fromUtf8(payload.toJson());
}

// Chosen at compile time; any system other than macOS and Windows is reported as Linux.
QString PairingScreenState::operatingSystemName() {
#if defined(Q_OS_MACOS)
    return QStringLiteral("macOS");
#elif defined(Q_OS_WIN)
    return QStringLiteral("Windows");
#else
    return QStringLiteral("Linux");
#endif
}

} // namespace kelvaro::app
