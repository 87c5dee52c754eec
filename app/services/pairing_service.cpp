#include "services/pairing_service.h"

#include "services/http_server_service.h"
#include "services/mdns_service.h"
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
    try {
        return Platform::service<platform::NetworkInfo>().hostName();
    } catch (const std::exception &) {
        return {};
    }
}

std::optional<platform::CloudUser> signedInUser() {
    try {
        return Platform::has<AccountService>() ? Platform::service<AccountService>().currentUser() : std::nullopt;
    } catch (const std::exception &) {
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
    } catch (const std::exception &) {
        // The dashboard refreshes the device document; a miss here is harmless.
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

void PairingService::restore() {
    if (Platform::has<AccountService>()) {
        _restoring = true;
        runDetached(
            [](QPointer<PairingService> self) -> QCoro::Task<> {
                co_await Platform::service<AccountService>().waitUntilRestored();
                if (!self)
                    co_return;
                self->_restoring = false;
                self->_evaluate();
            }(QPointer<PairingService>(this)),
            QStringLiteral("PairingService restore error: "));
    }
    _followSignIn();
    _evaluate();
}

void PairingService::_followSignIn() {
    if (_following || !Platform::has<AccountService>())
        return;
    _following = true;
    Platform::service<AccountService>().listenSignInState(this, [this](const std::optional<platform::CloudUser> &) {
        // A new sign-in is asked anew whether the cloud takes it.
        _refusedAccount.clear();
        _evaluate();
    });
}

bool PairingService::_evaluate() {
    // An unpairing decides its own end.
    if (_unpairing)
        return false;
    const std::optional<platform::CloudUser> user = signedInUser();
    const QString signedIn = common::signedInAccountId().value_or(QString());
    const QString account = common::chooseAccount(common::pairedAccountId(), signedIn);
    State next = State::Unpaired;
    if (account.isEmpty())
        next = State::Unpaired;
    else if (signedIn == account)
        next = _refusedAccount == account ? State::Refused : State::SignedIn;
    else
        next = _restoring ? State::Restoring : State::NotSignedIn;

    QString email;
    try {
        email = Platform::service<platform::Preferences>().getString(common::key(common::keys::pairedEmail)).value_or(QString());
    } catch (const std::exception &) {
        // Unknown; the signed-in account may know it.
    }
    if (email.isEmpty() && user && user->uid == account)
        email = user->email;

    const bool changed = next != _state || account != _account || email != _email;
    _state = next;
    _account = account;
    _email = email;
    // Requests are checked against the paired account from now on.
    HttpServerService::instance().setPairedUid(account);
    _applySync();
    if (changed)
        emit stateChanged();
    return changed;
}

void PairingService::_applySync() {
    // A completion under way decides when it has stored the pairing.
    if (_completing)
        return;
    // The catch-up runs while the cloud can be asked as the paired account.
    const bool wanted = _state == State::SignedIn || _state == State::Refused;
    const QString account = wanted ? _account : QString();
    if (account == _syncAccount)
        return;
    auto &sync = DesktopSyncService::instance();
    if (!_syncAccount.isEmpty())
        sync.stop();
    _syncAccount = account;
    if (!account.isEmpty())
        runDetached(sync.initialize(), QStringLiteral("DesktopSyncService initialize error: "), lcSync());
}

QCoro::Task<PairingService::Completion> PairingService::completePairing(QString email, QString uid,
                                                                        std::optional<QString> customToken) {
    co_return co_await _complete(std::move(email), std::move(uid), std::move(customToken));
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
    co_return co_await _complete(email, uid, std::nullopt);
}

QCoro::Task<PairingService::Completion> PairingService::_complete(QString email, QString uid,
                                                                  std::optional<QString> customToken) {
    // Two roads often arrive together (a LAN hand-over also reports its sign-in): one pairing.
    if (_completing) {
        co_await qCoro(this, &PairingService::completionEnded);
        if (_lastFailure)
            std::rethrow_exception(_lastFailure);
        co_return _lastCompletion;
    }
    _completing = true;
    _lastFailure = nullptr;
    Completion done;
    try {
        done = co_await _store(std::move(email), std::move(uid), std::move(customToken));
    } catch (...) {
        _lastFailure = std::current_exception();
    }
    _completing = false;
    _lastCompletion = done;
    if (!_lastFailure) {
        ++_completions;
        _endingProblem.clear();
        _endingProblemLasts = false;
        // Every completion is news, also one that leaves the state as it was.
        if (!_evaluate())
            emit stateChanged();
    }
    emit completionEnded();
    if (_lastFailure)
        std::rethrow_exception(_lastFailure);
    co_return done;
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
        try {
            runDetached(markDevicePaired(documents::desktopDevice(Platform::service<DocumentStoreClient>(), pairedUid),
                                         hostName()),
                        QStringLiteral("PairingService device update error: "));
        } catch (const std::exception &) {
            // No document store: nothing to mark.
        }
    }
    // A new pairing is asked anew whether the cloud takes it.
    _refusedAccount.clear();
    co_return Completion{pairedUid, pairedEmail};
}

void PairingService::_beginUnpairing() {
    _unpairing = true;
    _advertisedAccount.clear();
    _state = State::Unpairing;
    // From here the LAN server answers as for an unpaired program.
    HttpServerService::instance().setPairedUid(QString());
    _applySync();
    emit stateChanged();
}

void PairingService::_endUnpairing(Ending how) {
    _unpairing = false;
    _lastEnding = how;
    ++_endings;
    _refusedAccount.clear();
    _evaluate(); // from Unpairing, always a change
}

QCoro::Task<> PairingService::signOut() {
    if (_unpairing)
        co_return;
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
    if (_unpairing)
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
    _unpairing = true; // nothing restarts the catch-up from here
    if (!_syncAccount.isEmpty())
        DesktopSyncService::instance().stop();
    _syncAccount.clear();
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
