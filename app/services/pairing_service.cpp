#include "services/pairing_service.h"

#include "services/http_server_service.h"
#include "services/mdns_service.h"
#include "services/pairing_watch.h"
#include "services/sync_service.h"

#include "kelvaro/common/cloud_documents.h"
#include "kelvaro/common/pairing.h"
#include "kelvaro/common/write_wait.h"
#include "kelvaro/platform/cloud.h"
#include "kelvaro/platform/documents.h"
#include "kelvaro/platform/log.h"
#include "kelvaro/platform/network_info.h"
#include "kelvaro/platform/preferences.h"
#include "kelvaro/platform/tasks.h"

#include <QPointer>
#include <qcoro/qcorosignal.h>

namespace kelvaro::app {

using platform::AccountService;
using kelvaro::FailureLog;
using platform::DocumentReference;
using platform::DocumentStoreClient;
using platform::FieldMap;
using platform::Platform;
using platform::ServerTimestamp;
namespace documents = common::documents;
namespace fields = common::documents::fields;
using common::documents::field;

namespace {

QString hostName() {
    return Platform::has<platform::NetworkInfo>() ? Platform::service<platform::NetworkInfo>().hostName() : QString();
}

std::optional<platform::CloudUser> signedInUser() {
    static FailureLog failures(QStringLiteral("PairingService: the account service cannot say who is signed in: "),
                               QStringLiteral("PairingService: the account service says who is signed in again"), lcApp());
    if (!Platform::has<AccountService>())
        return std::nullopt;
    try {
        std::optional<platform::CloudUser> user = Platform::service<AccountService>().currentUser();
        failures.worked();
        return user;
    } catch (const std::exception &e) {
        // Nobody known to be signed in; the stored pairing still holds.
        failures.failed(e);
        return std::nullopt;
    }
}

// The advertisement names the paired account from now on; not awaited by the pairing.
QCoro::Task<> restartAdvertisement(QString uid) {
    auto &mdns = MdnsService::instance();
    co_await mdns.stop();
    co_await mdns.start(uid);
}

QCoro::Task<> markDevicePaired(DocumentReference device, QString host) {
    try {
        const FieldMap paired{
            {field(fields::status), QStringLiteral("paired")},
            {field(fields::lastSeen), ServerTimestamp{}},
            {field(fields::hostname), host},
        };
        co_await device.merge(paired);
    } catch (const std::exception &e) {
        // Presence writes refresh the document; the pairing stands without this one.
        qCWarning(lcApp).noquote() << QStringLiteral("PairingService device update error: ") + errorText(e);
    }
}

} // namespace

PairingService *PairingService::_instance = nullptr;

PairingService &PairingService::instance() {
    if (!_instance)
        _instance = new PairingService();
    return *_instance;
}

void PairingService::reset() {
    delete _instance;
    _instance = nullptr;
}

PairingService::PairingService() {
    // The LAN server's token hand-over pairs through this owner.
    HttpServerService::instance().setTokenPairing([](QString token, QString email) -> QCoro::Task<HttpServerService::PairedAccount> {
        const Completion paired = co_await PairingService::instance().completeByLanToken(std::move(token), std::move(email));
        co_return HttpServerService::PairedAccount{paired.uid, paired.email};
    });
}

PairingService::~PairingService() {
    disconnect(_signInListener);
    disconnect(_disconnectListener);
}

bool PairingService::isPaired() const {
    switch (_state) {
    case State::Unpaired:
    case State::Unpairing:
    case State::Leaving: return false;
    default: return true;
    }
}

QString PairingService::cloudAccount() const {
    return _state == State::SignedIn || _state == State::Refused ? _account : QString();
}

QCoro::Task<> PairingService::advertise(QString pairingToken) { co_await MdnsService::instance().start(pairingToken); }

void PairingService::restore() {
    if (Platform::has<AccountService>()) {
        // Restoring lasts until the kept sign-in is read back; then the state is worked out again.
        runDetached(
            [](QPointer<PairingService> self) -> QCoro::Task<> {
                co_await Platform::service<AccountService>().waitUntilRestored();
                if (self)
                    self->_evaluate();
            }(QPointer<PairingService>(this)),
            QStringLiteral("PairingService restore error: "));
    }
    _followSignIn();
    _evaluate();
}

void PairingService::_followSignIn() {
    if (!_disconnectListener)
        _disconnectListener = connect(&HttpServerService::instance(), &HttpServerService::onDisconnectRequested, this, [this] {
            // The phone's word on the LAN counts while the dashboard shows the pairing.
            if (_watchers > 0 && isPaired()) {
                qCInfo(lcApp) << "The phone asked over the LAN to disconnect";
                _phoneUnpaired(lanDisconnectMessage);
            }
        });
    if (_signInListener || !Platform::has<AccountService>())
        return;
    // Without it the QR code's session and the LAN road still pair; the next offer tries again.
    try {
        _listenToSignIn();
    } catch (const std::exception &e) {
        qCWarning(lcApp).noquote() << QStringLiteral("PairingService sign-in listener error: ") + errorText(e);
    }
}

void PairingService::_listenToSignIn() {
    _signInListener = Platform::service<AccountService>().listenSignInState(this, [this](const std::optional<platform::CloudUser> &user) {
        // A new sign-in is asked anew whether the cloud takes it.
        _refusedAccount.clear();
        // While the pairing screen offers a pairing, a sign-in (the phone's, by any road)
        // completes it as that account.
        if (user && _offers > 0 && !_completion.isRunning() && _state != State::Unpairing && _state != State::Leaving &&
            (user->uid != _account || _state != State::SignedIn))
            _startCompletion(user->email, user->uid);
        _evaluate();
    });
}

bool PairingService::_evaluate() {
    // An unpairing decides its own end; a program that leaves starts nothing.
    if (_state == State::Unpairing || _state == State::Leaving)
        return false;
    const std::optional<platform::CloudUser> user = signedInUser();
    const QString signedIn = common::signedInAccountId().value_or(QString());
    const QString account = common::chooseAccount(common::pairedAccountId(), signedIn);
    const bool restoring = Platform::has<AccountService>() && !Platform::service<AccountService>().isRestored();
    State next = State::Unpaired;
    if (account.isEmpty())
        next = State::Unpaired;
    else if (signedIn == account)
        next = _refusedAccount == account ? State::Refused : State::SignedIn;
    else
        next = restoring ? State::Restoring : State::NotSignedIn;

    // Without a stored address the signed-in account may know it.
    QString email = Platform::has<platform::Preferences>()
                        ? Platform::service<platform::Preferences>().getString(common::key(common::keys::pairedEmail)).value_or(QString())
                        : QString();
    if (email.isEmpty() && user && user->uid == account)
        email = user->email;

    const bool changed = next != _state || account != _account || email != _email;
    _state = next;
    _account = account;
    _email = email;
    // Requests are checked against the paired account from now on.
    HttpServerService::instance().setPairedUid(account);
    _applySync();
    _applyWatch();
    if (changed)
        emit stateChanged();
    return changed;
}

void PairingService::_applySync() {
    // A completion under way decides when it has stored the pairing.
    if (_completion.isRunning())
        return;
    // The catch-up runs while the cloud can be asked as the paired account.
    const QString account = cloudAccount();
    if (account == _syncAccount)
        return;
    auto &sync = DesktopSyncService::instance();
    // The catch-up tells what the cloud answers the account, as the Surveys tab does.
    connect(&sync, &DesktopSyncService::cloudRefused, this, &PairingService::reportCloudRefusal, Qt::UniqueConnection);
    connect(&sync, &DesktopSyncService::cloudAnswered, this, &PairingService::reportCloudAnswer, Qt::UniqueConnection);
    if (!_syncAccount.isEmpty())
        sync.stop();
    _syncAccount = account;
    if (!account.isEmpty())
        runDetached(sync.initialize(), QStringLiteral("DesktopSyncService initialize error: "), lcSync());
}

void PairingService::_applyWatch() {
    // Presence and the cloud's road of an unpairing need the account's own sign-in.
    const QString account = _watchers > 0 ? cloudAccount() : QString();
    if (_watch && _watch->account() == account)
        return;
    if (_watch) {
        // Leaving the dashboard while still signed in tells the phone this computer went away;
        // an unpairing tells it in its own way.
        _watch->stop(_watchers == 0 && isPaired() && common::signedInAccountId() == _watch->account());
        _watch.reset();
    }
    if (account.isEmpty())
        return;
    _watch = std::make_unique<PairingWatch>(account);
    connect(_watch.get(), &PairingWatch::phoneUnpaired, this, [this] { _phoneUnpaired(cloudDisconnectMessage); });
}

void PairingService::_phoneUnpaired(const char *message) {
    if (_state == State::Unpairing || _state == State::Leaving)
        return;
    _endingMessage = QString::fromUtf8(message);
    runDetached(remoteDisconnect(), QStringLiteral("PairingService disconnect error: "));
}

void PairingService::beginOffer() {
    ++_offers;
    _followSignIn();
    // After a remote disconnect the LAN server was stopped; the hand-over the pairing screen
    // offers and the uploads after the new pairing need it, for no account until then.
    auto &server = HttpServerService::instance();
    if (server.wasStopped() && !server.isRunning()) {
        server.setPairedUid(_state == State::Unpaired ? QString() : _account);
        runDetached(server.start(), QStringLiteral("HttpServerService start error: "), lcHttp());
    }
    // Already signed in as somebody while nobody is paired: that account pairs.
    const std::optional<platform::CloudUser> user = signedInUser();
    if (user && _state == State::Unpaired && !_completion.isRunning())
        _startCompletion(user->email, user->uid);
}

void PairingService::_startCompletion(const QString &email, const QString &uid) {
    runDetached([](PairingService *self, QString email, QString uid) -> QCoro::Task<> { co_await self->completePairing(email, uid); }(
                    this, email, uid),
                QStringLiteral("PairingService completion error: "));
}

void PairingService::endOffer() { _offers = std::max(0, _offers - 1); }

void PairingService::beginWatch() {
    ++_watchers;
    _followSignIn();
    _applyWatch();
}

void PairingService::endWatch() {
    _watchers = std::max(0, _watchers - 1);
    _applyWatch();
}

QCoro::Task<PairingService::Completion> PairingService::completePairing(QString email, QString uid,
                                                                        std::optional<QString> customToken) {
    // Two roads often arrive together (a LAN hand-over also reports its sign-in): one pairing.
    if (_completion.isRunning())
        co_return co_await _completion.outcome();
    auto run = _completion.begin();
    Completion done;
    try {
        done = co_await _store(std::move(email), std::move(uid), std::move(customToken));
    } catch (...) {
        run.fail(std::current_exception());
        throw;
    }
    run.finish(done);
    ++_completions;
    _endingProblem.clear();
    _endingProblemLasts = false;
    _endingMessage.clear();
    // Every completion is news, also one that leaves the state as it was.
    if (!_evaluate())
        emit stateChanged();
    co_return done;
}

QCoro::Task<PairingService::Completion> PairingService::completeByLanToken(QString token, QString email) {
    QString uid;
    try {
        auto &account = Platform::service<AccountService>();
        co_await account.signInWithCustomToken(token);
        const std::optional<platform::CloudUser> user = account.currentUser();
        uid = user ? user->uid : QString();
        if (user && !user->email.isEmpty())
            email = user->email;
    } catch (const std::exception &e) {
        qCWarning(lcHttp).noquote() << QStringLiteral("HttpServerService signInWithCustomToken error (handled): ") +
                                           errorText(e);
    }
    // The phone's own word on the account is never taken: only a sign-in names it.
    if (uid.isEmpty())
        co_return Completion{};
    co_return co_await completePairing(email, uid, std::nullopt);
}

QCoro::Task<PairingService::Completion> PairingService::_store(QString email, QString uid,
                                                               std::optional<QString> customToken) {
    _followSignIn();
    auto &account = Platform::service<AccountService>();
    if (customToken && !customToken->isEmpty()) {
        try {
            co_await account.signInWithCustomToken(*customToken);
            const std::optional<platform::CloudUser> user = account.currentUser();
            qCInfo(lcApp).noquote() << QStringLiteral("Desktop signed in successfully with custom token: ")
                                           + (user ? user->uid : QString());
        } catch (const std::exception &e) {
            // The phone's identifier is enough to pair; the sign-in can follow later.
            qCWarning(lcApp).noquote()
                << QStringLiteral("Firebase Auth signInWithCustomToken error (handled/bypassed for keychain): ") +
                       errorText(e);
        }
    }

    const std::optional<platform::CloudUser> user = account.currentUser();
    const QString pairedUid = user && !user->uid.isEmpty() ? user->uid : uid;
    const QString pairedEmail = user && !user->email.isEmpty() ? user->email : email;
    // An identifier the phone wrote names documents: it must not reach another path.
    if (!pairedUid.isEmpty())
        documents::requireIdentifier(pairedUid, "account");
    common::rememberPairing(pairedUid, pairedEmail);

    if (!pairedUid.isEmpty())
        HttpServerService::instance().setPairedUid(pairedUid);
    // A second road of the same pairing (the LAN hand-over after the session, say) finds
    // the advertisement and the device document already done.
    if (!pairedUid.isEmpty() && pairedUid != _advertisedAccount) {
        _advertisedAccount = pairedUid;
        runDetached(restartAdvertisement(pairedUid), QStringLiteral("MdnsService restart error: "));
        if (Platform::has<DocumentStoreClient>())
            runDetached(markDevicePaired(documents::desktopDevice(Platform::service<DocumentStoreClient>(), pairedUid),
                                         hostName()),
                        QStringLiteral("PairingService device update error: "));
    }
    // A new pairing is asked anew whether the cloud takes it.
    _refusedAccount.clear();
    co_return Completion{pairedUid, pairedEmail};
}

void PairingService::_beginUnpairing() {
    _advertisedAccount.clear();
    _state = State::Unpairing;
    // From here the LAN server answers as for an unpaired program, and the phone's unpairing
    // is no longer watched: a device document removed by the sign-out itself is no news.
    HttpServerService::instance().setPairedUid(QString());
    _applySync();
    _applyWatch();
    emit stateChanged();
}

void PairingService::_endUnpairing(Ending how) {
    if (_state == State::Leaving)
        return;
    _state = State::Unpaired;
    _lastEnding = how;
    ++_endings;
    _refusedAccount.clear();
    _evaluate(); // from Unpairing, always a change
}

QCoro::Task<> PairingService::signOut() {
    if (_state == State::Unpairing || _state == State::Leaving)
        co_return;
    _endingMessage.clear();
    _beginUnpairing();
    co_await MdnsService::instance().stop();

    const QString uid = common::currentAccountId();
    if (!uid.isEmpty()) {
        try {
            auto &store = Platform::service<DocumentStoreClient>();
            // Offline, both writes stay queued for this account and the sign-out goes on.
            co_await common::applyWithin(documents::desktopDevice(store, uid).remove(), writeWaitLimit);
            const FieldMap offline{
                {field(fields::desktopIp), QString()},
                {field(fields::desktopStatus), QStringLiteral("offline")},
            };
            co_await common::applyWithin(documents::account(store, uid).merge(offline), writeWaitLimit);
        } catch (const std::exception &e) {
            qCWarning(lcApp).noquote() << QStringLiteral("Desktop signout Firestore update error: ") + errorText(e);
        }
    }
    try {
        common::forgetPairing(common::Unpairing::SignOut);
    } catch (const std::exception &e) {
        qCWarning(lcApp).noquote() << QStringLiteral("PairingService sign-out error: ") + errorText(e);
    }
    co_await _signOutAccount();
    _endUnpairing(Ending::SignOut);
}

QCoro::Task<> PairingService::remoteDisconnect() {
    if (_state == State::Unpairing || _state == State::Leaving)
        co_return;
    _beginUnpairing();
    co_await MdnsService::instance().stop();
    co_await HttpServerService::instance().stop();
    try {
        common::forgetPairing(common::Unpairing::RemoteDisconnect);
    } catch (const std::exception &e) {
        qCWarning(lcApp).noquote() << QStringLiteral("PairingService disconnect error: ") + errorText(e);
    }
    co_await _signOutAccount();
    _endUnpairing(Ending::RemoteDisconnect);
}

QCoro::Task<> PairingService::_signOutAccount() {
    _endingProblem.clear();
    _endingProblemLasts = false;
    try {
        co_await Platform::service<AccountService>().signOut();
    } catch (const platform::SignInNotForgotten &e) {
        // Signed out all the same; the window says what is left behind.
        _endingProblem = e.message();
        _endingProblemLasts = e.willReturn();
        qCWarning(lcApp).noquote() << QStringLiteral("PairingService sign-out: ") + e.message();
    } catch (const std::exception &e) {
        // The pairing is forgotten either way.
        qCWarning(lcApp).noquote() << QStringLiteral("PairingService sign-out error: ") + errorText(e);
    }
}

void PairingService::leave() {
    // Nothing restarts the catch-up or the watch from here.
    _state = State::Leaving;
    if (!_syncAccount.isEmpty())
        DesktopSyncService::instance().stop();
    _syncAccount.clear();
    if (_watch) {
        _watch->stop(false);
        _watch.reset();
    }
}

void PairingService::reportCloudRefusal(const QString &uid) {
    if (_state != State::SignedIn || uid != _account)
        return;
    qCWarning(lcApp).noquote() << QStringLiteral("PairingService: the cloud refuses the account %1").arg(uid);
    _refusedAccount = uid;
    _evaluate();
}

void PairingService::reportCloudAnswer(const QString &uid) {
    if (_refusedAccount.isEmpty() || uid != _refusedAccount)
        return;
    _refusedAccount.clear();
    _evaluate();
}

} // namespace kelvaro::app
