#include "screens/dashboard/dashboard_screen.h"

#include "screens/dashboard/feedback_tab.h"
#include "screens/dashboard/settings_tab.h"
#include "screens/dashboard/surveys_tab.h"
#include "screens/dashboard/transfers_tab.h"
#include "screens/dashboard/update_banner.h"
#include "screens/pairing_screen.h"
#include "services/http_server_service.h"
#include "services/pairing_service.h"

#include "kelvaro/common/cloud_documents.h"
#include "kelvaro/common/pairing.h"
#include "kelvaro/common/write_wait.h"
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
using platform::DocumentSnapshot;
using platform::DocumentStoreClient;
using platform::DocumentStoreError;
using platform::FieldMap;
using platform::Platform;
using platform::Preferences;
using platform::ServerTimestamp;
namespace docs = common::documents;
namespace field = common::documents::fields;

namespace {

std::optional<platform::CloudUser> signedInUser() {
    if (!Platform::has<AccountService>())
        return std::nullopt;
    return Platform::service<AccountService>().currentUser();
}

QString hostName() {
    return Platform::has<platform::NetworkInfo>() ? Platform::service<platform::NetworkInfo>().hostName() : QString();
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

DashboardScreenState::DashboardScreenState(Navigator &navigator, int initialTabIndex, bool showStorageSetup)
    : ScreenState(navigator, QStringLiteral("DashboardScreen"), QStringLiteral("Kelvaro")),
      _initialTabIndex(std::clamp(initialTabIndex, 0, tabCount - 1)), _showStorageSetup(showStorageSetup),
      _currentTabIndex(_initialTabIndex) {
    _surveys = new SurveysTabState(*this);
    _transfers = new TransfersTabState(*this);
    _settings = new SettingsTabState(*this);
    _feedback = new FeedbackTabState(*this);
    _updateBanner = new UpdateBannerState(*this);
    _reachabilityTimer.setInterval(reachabilityInterval);
    _presenceTimer.setInterval(presenceInterval);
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
    index = std::clamp(index, 0, tabCount - 1);
    if (index == _currentTabIndex)
        return;
    _currentTabIndex = index;
    emit currentTabIndexChanged();
}

QString DashboardScreenState::accountId() const { return common::accountFor(_pairedUid); }

void DashboardScreenState::setMediaDirectory(const QString &path) {
    if (path == _mediaDirectory)
        return;
    _mediaDirectory = path;
    emit mediaDirectoryChanged();
}

void DashboardScreenState::initState() {
    runDetached(_loadPairedInfo(), QStringLiteral("DashboardScreen _loadPairedInfo error: "));
    // The cloud catch-up follows the pairing's state; its owner runs it. The dashboard
    // shows that state, and leaves when the pairing ends.
    _endingsSeen = PairingService::instance().endings();
    _pairingListener = connect(&PairingService::instance(), &PairingService::stateChanged, this,
                               [this] { _onPairingChanged(); });
    runDetached(_settings->_loadStorageDirectory(), QStringLiteral("DashboardScreen _loadStorageDirectory error: "));
    runDetached(_updateBanner->_checkForUpdate(), QStringLiteral("DashboardScreen _checkForUpdate error: "));
    runDetached(_settings->_loadAutoStartStatus(), QStringLiteral("DashboardScreen _loadAutoStartStatus error: "));
    runDetached(_checkInternetReachability(), QStringLiteral("DashboardScreen reachability error: "));
    connect(&_reachabilityTimer, &QTimer::timeout, this, [this] {
        runDetached(_checkInternetReachability(), QStringLiteral("DashboardScreen reachability error: "));
    });
    _reachabilityTimer.start();
    try {
        // Delivers the current state at once, then every change.
        _signedInUid = signedInUser() ? signedInUser()->uid : QString();
        _authListener = Platform::service<AccountService>().listenSignInState(this, [this](const auto &user) {
            if (!isShown())
                return;
            runDetached(_loadPairedInfo(), QStringLiteral("DashboardScreen _loadPairedInfo error: "));
            const QString uid = user ? user->uid : QString();
            if (uid == _signedInUid)
                return;
            _signedInUid = uid;
            // Opened before the sign-in, the device watch was refused or never started.
            if (!uid.isEmpty() && !_disconnectHandled) {
                _deviceListener.remove();
                runDetached(_watchDevice(), QStringLiteral("Device Firestore listener error: "));
            }
            emit signInChanged();
        });
    } catch (const std::exception &e) {
        qCWarning(lcApp).noquote() << QStringLiteral("DashboardScreen sign-in listener error: ") + errorText(e);
    }
    _surveys->start();
    _transfers->start();
    _setupDisconnectListeners();
}

void DashboardScreenState::firstFrameDrawn() {
    if (_firstFrameSeen || !isShown())
        return;
    _firstFrameSeen = true;
    if (!_showStorageSetup)
        return;
    try {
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
    if (email != _pairedEmail || uid != _pairedUid) {
        _pairedEmail = email;
        _pairedUid = uid;
        emit pairedInfoChanged();
    }
    co_return;
}

void DashboardScreenState::_setupDisconnectListeners() {
    _disconnectListener = connect(&HttpServerService::instance(), &HttpServerService::onDisconnectRequested, this,
                                  [this] {
                                      qCInfo(lcApp) << "The phone asked over the LAN to disconnect";
                                      if (isShown())
                                          runDetached(_handleRemoteDisconnect(QString::fromUtf8(lanDisconnectMessage)),
                                                      QStringLiteral("DashboardScreen disconnect error: "));
                                  },
                                  Qt::QueuedConnection);
    runDetached(_watchDevice(), QStringLiteral("Device Firestore listener error: "));
}

QCoro::Task<> DashboardScreenState::_watchDevice() {
    const QString uid = common::currentAccountId();
    if (uid.isEmpty() || !isShown())
        co_return;
    _writePresence(true);

    _presenceTimer.disconnect(this);
    connect(&_presenceTimer, &QTimer::timeout, this, [this] {
        if (isShown())
            _writePresence(false);
    });
    _presenceTimer.start();

    // The armed flag belongs to this one listener.
    auto armed = std::make_shared<bool>(false);
    QPointer<DashboardScreenState> self(this);
    _deviceListener = docs::desktopDevice(Platform::service<DocumentStoreClient>(), uid)
                          .listen(
                              [self, armed](const DocumentSnapshot &snapshot) {
                                  if (self && self->isShown())
                                      self->_onDeviceSnapshot(snapshot, *armed);
                              },
                              [](const DocumentStoreError &error) {
                                  // Not renewed: the phone's road (the LAN request) still works.
                                  qCWarning(lcApp).noquote()
                                      << QStringLiteral("Device Firestore listener error: ") + error.message();
                              });
    co_return;
}

void DashboardScreenState::_onDeviceSnapshot(const DocumentSnapshot &snapshot, bool &armed) {
    if (!snapshot.exists()) {
        if (armed) {
            qCInfo(lcApp) << "The desktop device document was removed in the cloud";
            runDetached(_handleRemoteDisconnect(QString::fromUtf8(cloudDisconnectMessage)),
                        QStringLiteral("DashboardScreen disconnect error: "));
        }
        return;
    }
    std::optional<QString> status;
    try {
        status = snapshot.getString(docs::field(field::status));
    } catch (const std::exception &e) {
        // A status of another type says nothing about the pairing.
        qCWarning(lcApp).noquote() << QStringLiteral("Device Firestore listener error: ") + errorText(e);
        return;
    }
    if (status == QLatin1String("paired") || status == QLatin1String("online")) {
        // Only the cloud's own word arms the watch: our presence write shows here (pending, or
        // from the cache) before the cloud's stream has it, and the stream's older state then
        // reads as the phone's deletion.
        if (!snapshot.hasPendingWrites() && !snapshot.fromCache())
            armed = true;
    } else if (armed && status == QLatin1String("disconnected")) {
        qCInfo(lcApp) << "The desktop device document says \"disconnected\"";
        runDetached(_handleRemoteDisconnect(QString::fromUtf8(cloudDisconnectMessage)),
                    QStringLiteral("DashboardScreen disconnect error: "));
    }
}

void DashboardScreenState::_writePresence(bool withHostName) {
    const QString uid = common::currentAccountId();
    if (uid.isEmpty())
        return;
    FieldMap fields{
        {docs::field(field::status), QStringLiteral("online")},
        {docs::field(field::lastSeen), ServerTimestamp{}},
    };
    if (withHostName)
        fields.emplace(docs::field(field::hostname), hostName());
    runDetached(
        [](QString uid, FieldMap fields, bool first) -> QCoro::Task<> {
            try {
                const auto device = docs::desktopDevice(Platform::service<DocumentStoreClient>(), uid);
                // The first write waits a while so a refusal shows in the log; heartbeats only
                // queue theirs, so an offline hour leaves no waiting work behind.
                if (first)
                    co_await common::applyWithin(device.merge(fields), writeWaitLimit);
                else
                    co_await device.merge(fields, platform::WriteWait::Queued);
            } catch (const std::exception &e) {
                if (first)
                    qCWarning(lcApp).noquote()
                        << QStringLiteral("Error updating desktop device status in Firestore: ") + errorText(e);
            }
        }(uid, fields, withHostName),
        QStringLiteral("Error updating desktop device status in Firestore: "));
}

void DashboardScreenState::_cancelDisconnectSources() {
    _deviceListener.remove();
    disconnect(_disconnectListener);
}

QCoro::Task<> DashboardScreenState::_handleRemoteDisconnect(QString message) {
    if (_disconnectHandled)
        co_return;
    _disconnectHandled = true;
    _disconnectMessage = message;
    _presenceTimer.stop();
    _cancelDisconnectSources();
    // The owner stops the catch-up, the advertisement and the LAN server, forgets the pairing
    // and signs out; _onPairingChanged then leaves for the pairing screen.
    co_await PairingService::instance().remoteDisconnect();
}

void DashboardScreenState::signOut() { runDetached(_signOut(), QStringLiteral("DashboardScreen _signOut error: ")); }

QCoro::Task<> DashboardScreenState::_signOut() {
    _cancelDisconnectSources();
    co_await PairingService::instance().signOut();
}

void DashboardScreenState::_onPairingChanged() {
    if (!isShown())
        return;
    const PairingService &pairing = PairingService::instance();
    if (pairing.endings() != _endingsSeen) {
        _endingsSeen = pairing.endings();
        Navigator &nav = navigator();
        if (_disconnectHandled && pairing.lastEnding() == PairingService::Ending::RemoteDisconnect)
            nav.showNotice(_disconnectMessage, Navigator::Warning);
        nav.replace(new PairingScreenState(nav));
        return;
    }
    emit signInStatusChanged();
}

QString DashboardScreenState::signInStatus() const {
    switch (PairingService::instance().state()) {
    case PairingService::State::NotSignedIn: return QString::fromUtf8(notSignedInText);
    case PairingService::State::Refused: return QString::fromUtf8(refusedText);
    default: return QString();
    }
}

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
        navigator().replace(new PairingScreenState(navigator()));
}

QCoro::Task<> DashboardScreenState::_checkInternetReachability() {
    QPointer<DashboardScreenState> self(this);
    const quint64 probe = ++_probesStarted;
    QString resolver = QString::fromLatin1(defaultResolver);
    QString host = QString::fromLatin1(defaultHostName);
    try {
        auto &preferences = Platform::service<Preferences>();
        resolver = preferences.getString(QString::fromLatin1(resolverKey)).value_or(resolver);
        host = preferences.getString(QString::fromLatin1(hostNameKey)).value_or(host);
    } catch (const std::exception &) {
        // The well-known defaults serve.
    }
    bool online = false;
    try {
        auto &probeService = Platform::service<platform::NetworkProbe>();
        const auto [address, port] = resolverEndpoint(resolver);
        online = co_await probeService.tcpConnects(address, port, probeLimit);
        if (!self || !self->isShown())
            co_return;
        if (!online) {
            const QStringList addresses = co_await probeService.lookupHost(host, probeLimit);
            online = !addresses.isEmpty() && !addresses.first().isEmpty();
        }
    } catch (const std::exception &e) {
        // Never an error on screen: a probe that cannot run says offline.
        qCDebug(lcApp).noquote() << QStringLiteral("DashboardScreen reachability probe: ") + errorText(e);
        online = false;
    }
    if (!self || !self->isShown() || probe < _probeShown)
        co_return;
    _probeShown = probe;
    if (online != _isOnline) {
        _isOnline = online;
        emit onlineChanged();
    }
}

void DashboardScreenState::dispose() {
    _presenceTimer.stop();
    const QString uid = common::accountFor(_pairedUid);
    // Signed out (a sign-out, a remote disconnect), the store would only refuse the write.
    if (!uid.isEmpty() && common::signedInAccountId()) {
        const FieldMap offline{
            {docs::field(field::status), QStringLiteral("offline")},
            {docs::field(field::lastSeen), ServerTimestamp{}},
        };
        runDetached(
            [](QString uid, FieldMap fields) -> QCoro::Task<> {
                try {
                    co_await docs::desktopDevice(Platform::service<DocumentStoreClient>(), uid)
                        .merge(fields, platform::WriteWait::Queued);
                } catch (...) {
                    // Presence is a hint for the phone.
                }
            }(uid, offline),
            QStringLiteral("DashboardScreen dispose error: "));
    }
    _cancelDisconnectSources();
    _reachabilityTimer.stop();
    disconnect(_authListener);
    disconnect(_pairingListener);
    _surveys->stop();
    _transfers->stop();
}

} // namespace kelvaro::app
