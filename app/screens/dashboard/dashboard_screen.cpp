/*
 * Runs the dashboard shell: it builds the tabs and the banner, follows PairingService and probes
 * the internet on a timer. initState records the pairing's current state, subscribes, starts the
 * watch and launches the first loads as detached coroutines; dispose ends the watch, the timer and
 * the tabs' work. A pairing change either leaves for the pairing screen or reloads the account and
 * re-emits the sign-in signals. The header's pill is computed on demand from the last probe result
 * and the pairing state, so nothing has to keep a combined value in step. Coroutines can outlive
 * the screen, so the probe checks that it still exists and shows after waiting.
 */
#include "screens/dashboard/dashboard_screen.h"

#include "screens/dashboard/feedback_tab.h"
#include "screens/dashboard/settings_tab.h"
#include "screens/dashboard/surveys_tab.h"
#include "screens/dashboard/transfers_tab.h"
#include "screens/dashboard/update_banner.h"
#include "services/http_server_service.h"
#include "services/pairing_service.h"

#include "kelvaro/common/pairing.h"
#include "kelvaro/platform/cloud.h"
#include "kelvaro/platform/log.h"
#include "kelvaro/platform/network_info.h"
#include "kelvaro/platform/network_probe.h"
#include "kelvaro/platform/preferences.h"
#include "kelvaro/platform/tasks.h"

#include <QHostAddress>
#include <QPointer>

#include <algorithm>
#include <memory>

namespace kelvaro::app {

using platform::AccountService;
using platform::Platform;
using platform::Preferences;

namespace {

std::optional<platform::CloudUser> signedInUser() {
    // With no account service registered this reads as nobody signed in, and _loadPairedInfo falls
    // back to empty strings.
    if (!Platform::has<AccountService>())
        return std::nullopt;
    return Platform::service<AccountService>().currentUser();
}

// "address" or "address:port" of the resolver to reach; port 53 unless named.
std::pair<QString, quint16> resolverEndpoint(const QString &setting) {
    const qsizetype colon = setting.lastIndexOf(u':');
    if (colon > 0 && setting.count(u':') == 1) {
        bool ok = false;
        const uint port = setting.mid(colon + 1).toUInt(&ok);
        if (ok && port > 0 && port < 65536)
            return {setting.left(colon), quint16(port)};
    }
    return {setting, 53};
}

} // namespace

// The starting tab is forced into range: with four tabs, 7 becomes 3 and -1 becomes 0.
// _currentTabIndex copies _initialTabIndex, which must therefore stay declared before it in the
// class.
DashboardScreenState::DashboardScreenState(Navigator &navigator, int initialTabIndex, bool showStorageSetup)
    : DashboardContext(navigator, QStringLiteral("DashboardScreen"), QStringLiteral("Kelvaro")),
      _initialTabIndex(std::clamp(initialTabIndex, 0, tabCount - 1)), _showStorageSetup(showStorageSetup),
      _currentTabIndex(_initialTabIndex) {
    _surveys = new SurveysTabState(*this);
    _transfers = new TransfersTabState(*this);
    _settings = new SettingsTabState(*this);
    _feedback = new FeedbackTabState(*this);
    _updateBanner = new UpdateBannerState(*this);
    _reachabilityTimer.setInterval(reachabilityInterval);
    // cloudRoad() depends on both the probe and the sign-in, so either change must refresh the
    // pill, its text and its tooltip.
    connect(this, &DashboardScreenState::onlineChanged, this, &DashboardScreenState::cloudRoadChanged);
    connect(this, &DashboardScreenState::signInStatusChanged, this, &DashboardScreenState::cloudRoadChanged);
    connect(&HttpServerService::instance(), &HttpServerService::startErrorChanged, this,
            &DashboardScreenState::lanProblemChanged);
}

QString DashboardScreenState::lanProblem() const {
    const QString error = HttpServerService::instance().startError();
    return error.isEmpty() ? QString() : QString::fromUtf8(HttpServerService::startFailedText) + error;
}

DashboardScreenState::~DashboardScreenState() = default;

void DashboardScreenState::setCurrentTabIndex(int index) {
    // Clamping comes before the comparison, so asking for tab 9 while tab 3 is open changes
    // nothing and emits nothing.
    index = std::clamp(index, 0, tabCount - 1);
    if (index == _currentTabIndex)
        return;
    _currentTabIndex = index;
    emit currentTabIndexChanged();
}

void DashboardScreenState::initState() {
    runDetached(_loadPairedInfo(), QStringLiteral("DashboardScreen _loadPairedInfo error: "));
    // The pairing's owner runs the catch-up, the presence and the watch for the phone's
    // unpairing while this screen shows; the dashboard shows its state, and leaves when the
    // pairing ends.
    auto &pairing = PairingService::instance();
    // Taken before connecting: endings that happened before this screen opened must not send it
    // straight back to the pairing screen.
    _endingsSeen = pairing.endings();
    _cloudAccount = pairing.cloudAccount();
    // Connected before beginWatch, so a state change raised while the watch starts is already
    // heard. The handle is kept for dispose.
    _pairingListener = connect(&pairing, &PairingService::stateChanged, this, [this] { _onPairingChanged(); });
    pairing.beginWatch();
    _watching = true;
    runDetached(_settings->_loadStorageDirectory(), QStringLiteral("DashboardScreen _loadStorageDirectory error: "));
    runDetached(_updateBanner->_checkForUpdate(), QStringLiteral("DashboardScreen _checkForUpdate error: "));
    runDetached(_settings->_loadAutoStartStatus(), QStringLiteral("DashboardScreen _loadAutoStartStatus error: "));
    // The timer first fires after a full interval, so one probe runs at once instead of leaving
    // the pill unchecked for five seconds.
    runDetached(_checkInternetReachability(), QStringLiteral("DashboardScreen reachability error: "));
    connect(&_reachabilityTimer, &QTimer::timeout, this, [this] {
        runDetached(_checkInternetReachability(), QStringLiteral("DashboardScreen reachability error: "));
    });
    _reachabilityTimer.start();
    _surveys->start();
    _transfers->start();
}

void DashboardScreenState::firstFrameDrawn() {
    // A call made while the screen is not shown returns before the flag is set, so it does not use
    // up the single chance to offer the storage set-up.
    if (_firstFrameSeen || !isShown())
        return;
    _firstFrameSeen = true;
    if (!_showStorageSetup)
        return;
    try {
        // A missing setting counts as not configured, so the dialog is offered.
        const bool configured = Platform::service<Preferences>()
                                    .getBool(common::key(common::keys::storageDirectoryConfigured))
                                    .value_or(false);
        if (!configured)
            runDetached(_settings->_showStorageSetupDialog(),
                        QStringLiteral("DashboardScreen _showStorageSetupDialog error: "));
    } catch (const std::exception &e) {
        qCWarning(lcApp).noquote() << QStringLiteral("DashboardScreen storage set-up error: ") + errorText(e);
    }
}

// Each field falls back to the signed-in user by itself, and only when its key is missing: a
// stored uid is kept even if the email has to come from the sign-in.
QCoro::Task<> DashboardScreenState::_loadPairedInfo() {
    QPointer<ScreenState> self(this);
    const std::optional<platform::CloudUser> user = signedInUser();
    auto &preferences = Platform::service<Preferences>();
    const auto stored = [&preferences](const char *name) {
        return preferences.getString(QString::fromLatin1(name));
    };
    const QString email = stored(common::keys::pairedEmail).value_or(user ? user->email : QString());
    const QString uid = stored(common::keys::pairedUid).value_or(user ? user->uid : QString());
    const QString phone = stored(common::keys::pairedPhone).value_or(user ? user->phoneNumber : QString());
    if (!phone.isEmpty())
        _feedback->offerPhone(phone);
    if (!stillShown(self))
        co_return;
    setPairedAccount(email, uid);
    co_return;
}

void DashboardScreenState::signOut() { runDetached(_signOut(), QStringLiteral("DashboardScreen _signOut error: ")); }

// No navigation here: the screen leaves through _onPairingChanged once the pairing reports a new
// ending.
QCoro::Task<> DashboardScreenState::_signOut() { co_await PairingService::instance().signOut(); }

void DashboardScreenState::_onPairingChanged() {
    if (!isShown())
        return;
    const PairingService &pairing = PairingService::instance();
    // A changed count reveals an ending even if the state has moved on since. It is remembered
    // before navigating, so another signal for the same ending does not navigate again.
    if (pairing.endings() != _endingsSeen) {
        _endingsSeen = pairing.endings();
        Navigator &nav = navigator();
        // Only an ending made from the other side, with a message, is explained to the user; other
        // endings go to the pairing screen without a notice.
        if (pairing.lastEnding() == PairingService::Ending::RemoteDisconnect && !pairing.endingMessage().isEmpty())
            nav.showNotice(pairing.endingMessage(), Navigator::Warning);
        nav.showPairing();
        return;
    }
    runDetached(_loadPairedInfo(), QStringLiteral("DashboardScreen _loadPairedInfo error: "));
    // Sent on every state change without comparing texts; through the constructor's connection it
    // refreshes the pill too.
    emit signInStatusChanged();
    // Signed in (or out) as the account while shown: what was refused or not possible
    // before is asked again, and an answer given for the earlier state counts no more.
    if (pairing.cloudAccount() != _cloudAccount) {
        _cloudAccount = pairing.cloudAccount();
        emit signInChanged();
    }
}

QString DashboardScreenState::signInStatus() const {
    // Every other state yields "", which needsRePair() reads as nothing to repair.
    switch (PairingService::instance().state()) {
    case PairingService::State::NotSignedIn: return QString::fromUtf8(notSignedInText);
    case PairingService::State::Refused: return QString::fromUtf8(refusedText);
    default: return QString();
    }
}

// Offline hides a sign-in problem: when offline and refused, the pill says Offline while
// signInStatus() still reports the refusal.
DashboardScreenState::CloudRoad DashboardScreenState::cloudRoad() const {
    if (!_isOnline)
        return Offline;
    switch (PairingService::instance().state()) {
    case PairingService::State::NotSignedIn: return NotSignedIn;
    case PairingService::State::Refused: return Refused;
    default: return Online;
    }
}

QString DashboardScreenState::cloudRoadText() const {
    switch (cloudRoad()) {
    case Online: return QStringLiteral("Online");
    case Offline: return QStringLiteral("Offline");
    case NotSignedIn: return QString::fromUtf8(notSignedInPill);
    case Refused: return QString::fromUtf8(refusedPill);
    }
    return {};
}

QString DashboardScreenState::cloudRoadToolTip() const {
    switch (cloudRoad()) {
    case Online: return QStringLiteral("Internet is connected (Online)");
    case Offline: return QStringLiteral("Internet is not reachable (Offline)");
    case NotSignedIn: return QString::fromUtf8(notSignedInTip);
    case Refused: return QString::fromUtf8(refusedTip);
    }
    return {};
}

void DashboardScreenState::rePair() {
    // The stored pairing stays as it is: a new hand-over from the phone signs in again.
    if (isShown())
        navigator().showPairing();
}

QCoro::Task<> DashboardScreenState::_checkInternetReachability() {
    QPointer<DashboardScreenState> self(this);
    // Numbered before the first wait, so the numbers follow the order in which probes started, not
    // the order of their answers.
    const quint64 probe = ++_probesStarted;
    QString resolver = QString::fromLatin1(defaultResolver);
    QString host = QString::fromLatin1(defaultHostName);
    // Without preferences the well-known defaults serve.
    if (Platform::has<Preferences>()) {
        auto &preferences = Platform::service<Preferences>();
        resolver = preferences.getString(QString::fromLatin1(resolverKey)).value_or(resolver);
        host = preferences.getString(QString::fromLatin1(hostNameKey)).value_or(host);
    }
    bool online = false;
    try {
        auto &probeService = Platform::service<platform::NetworkProbe>();
        const auto [address, port] = resolverEndpoint(resolver);
        online = co_await probeService.tcpConnects(address, port, probeLimit);
        // The screen may have been deleted or left during the wait, so the pointer is tested
        // before any member is touched.
        if (!self || !self->isShown())
            co_return;
        // Some networks block the direct connection but still resolve names, so a failed connect
        // gets a second try by lookup. Each step has its own two-second limit.
        if (!online) {
            const QStringList addresses = co_await probeService.lookupHost(host, probeLimit);
            online = !addresses.isEmpty() && !addresses.first().isEmpty();
        }
    } catch (const std::exception &e) {
        // Never an error on screen: a probe that cannot run says offline.
        qCDebug(lcApp).noquote() << QStringLiteral("DashboardScreen reachability probe: ") + errorText(e);
        online = false;
    }
    // If probe 5 answers before probe 4, _probeShown is 5 and the late answer from 4 is dropped,
    // since 4 < 5.
    if (!self || !self->isShown() || probe < _probeShown)
        co_return;
    _probeShown = probe;
    // _isOnline starts true, so a first successful probe emits nothing and only a failed one
    // changes the pill.
    if (online != _isOnline) {
        _isOnline = online;
        emit onlineChanged();
    }
}

// The exchange makes endWatch run once per beginWatch: a second dispose, or one without initState,
// does not end a watch this screen never began.
void DashboardScreenState::dispose() {
    // Leaving while still paired and signed in: the owner tells the phone this computer went away.
    if (std::exchange(_watching, false))
        PairingService::instance().endWatch();
    _reachabilityTimer.stop();
    disconnect(_pairingListener);
    _surveys->stop();
    _transfers->stop();
}

} // namespace kelvaro::app
