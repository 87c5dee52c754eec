#pragma once

#include "kelvaro/platform/shared_task.h"

#include <QMetaObject>
#include <QObject>
#include <QString>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <memory>
#include <optional>

namespace kelvaro::app {

class PairingWatch;

// The one owner of the pairing's lifecycle, and of every road in and out of it. In: the QR
// code's session and a sign-in while the pairing screen offers a pairing, the phone's token on
// the LAN; out: the surveyor's sign-out, and the phone's unpairing (the device document or the
// LAN's /disconnect) while the dashboard watches. It restores the stored pairing at start and
// keeps in step with its state the LAN server's account, the DNS-SD advertisement, the cloud
// catch-up, the computer's presence in its device document and the stored pairing. Screens
// call it and follow its one signal.
class PairingService : public QObject {
    Q_OBJECT
public:
    enum class State {
        Unpaired,    // no account is paired
        Restoring,   // paired; the sign-in kept by the last run is still being read back
        SignedIn,    // paired and signed in as that account: the LAN and the cloud work
        NotSignedIn, // paired, but not signed in as that account: the LAN works, the cloud waits
        Refused,     // paired and signed in, but the cloud refuses the account
        Unpairing,   // a sign-out or a remote disconnect is under way
        Leaving,     // the program ends: nothing starts again
    };
    Q_ENUM(State)
    enum class Ending { SignOut, RemoteDisconnect };

    // How long an unpairing waits for each cloud write before it counts as queued.
    static constexpr std::chrono::milliseconds writeWaitLimit{5000};
    // What the pairing screen tells after the phone ended the pairing, by its road.
    static constexpr const char *lanDisconnectMessage = "मोबाइल ऐप द्वारा डिस्कनेक्ट किया गया (Disconnected from mobile app)";
    static constexpr const char *cloudDisconnectMessage = "मोबाइल ऐप से कनेक्शन हटा दिया गया है";

    struct Completion {
        QString uid;
        QString email;
    };

    static PairingService &instance();
    static void reset();

    State state() const { return _state; }
    bool isPaired() const;
    // The paired account ("" while unpaired) and its e-mail address.
    QString account() const { return _account; }
    QString email() const { return _email; }
    // The account the cloud is asked as: the paired one while signed in as it (also when the
    // cloud refuses it), else "". A view whose cloud reads depend on the sign-in asks again
    // whenever this changes.
    QString cloudAccount() const;
    // Moves on with every completed pairing, by any road.
    quint64 completions() const { return _completions; }
    // Moves on with every ended pairing (sign-out, remote disconnect); how the last one ended,
    // and for an ending by the phone, the words the pairing screen shows.
    quint64 endings() const { return _endings; }
    std::optional<Ending> lastEnding() const { return _lastEnding; }
    QString endingMessage() const { return _endingMessage; }
    // What went wrong when the last pairing ended ("" when nothing did): a kept sign-in that
    // could not be removed. `endingProblemLasts`: the next start could sign in with it again.
    QString endingProblem() const { return _endingProblem; }
    bool endingProblemLasts() const { return _endingProblemLasts; }
    // The dashboard's watch on the pairing, while it runs (for tests and the view).
    const PairingWatch *watch() const { return _watch.get(); }

    // At start, before the LAN server listens: the stored pairing becomes its account, and the
    // service follows the sign-in from now on. Does not wait for the kept sign-in.
    void restore();
    // At start, once the LAN server listens: the advertisement under the pairing token.
    QCoro::Task<> advertise(QString pairingToken);

    // The pairing screen shows a QR code: while an offer stands, the LAN server runs (for
    // nobody, after a remote disconnect stopped it) and a sign-in completes a pairing as its
    // account. Offers nest; each begin has its end.
    void beginOffer();
    void endOffer();
    // The dashboard shows the pairing: while it watches, the phone's unpairing by the device
    // document or the LAN is acted on, and the computer's presence is kept up to date.
    void beginWatch();
    void endWatch();

    // Completes a pairing: signs in with `customToken` when one is given (a refusal is logged
    // and tolerated), stores the pairing, gives the LAN server its account, restarts the
    // advertisement with it and marks the device document paired. Throws when the pairing
    // cannot be stored. A completion that starts while one runs waits for it and shares it.
    QCoro::Task<Completion> completePairing(QString email, QString uid, std::optional<QString> customToken = std::nullopt);
    // The phone's token on the LAN: a sign-in that must succeed, then a completion as its
    // account. An empty identifier when the token was refused (nothing is stored then).
    QCoro::Task<Completion> completeByLanToken(QString token, QString email);

    // The surveyor's "Disconnect & Sign Out". The LAN server keeps running, for nobody.
    QCoro::Task<> signOut();
    // The phone unpaired this computer. The LAN server stops until the pairing screen starts it.
    QCoro::Task<> remoteDisconnect();

    // The program is leaving: the catch-up stops, and marks the computer offline.
    void leave();

    // What the cloud answered the signed-in account: a refusal ("permission-denied") turns a
    // signed-in pairing into a refused one, an answer turns it back.
    void reportCloudRefusal(const QString &uid);
    void reportCloudAnswer(const QString &uid);

signals:
    void stateChanged();

private:
    PairingService();
    ~PairingService() override;

    QCoro::Task<Completion> _store(QString email, QString uid, std::optional<QString> customToken);
    void _followSignIn();
    void _listenToSignIn();
    // Works the state out from the stored pairing and the sign-in; true when it changed (and
    // was told).
    bool _evaluate();
    void _beginUnpairing();
    void _endUnpairing(Ending how);
    // Signs the account out; a kept copy that stays is noted as the ending's problem.
    QCoro::Task<> _signOutAccount();
    // The catch-up and the dashboard's watch follow the state.
    void _applySync();
    void _applyWatch();
    void _phoneUnpaired(const char *message);
    // A completion nobody awaits (the sign-in road); its failure is logged.
    void _startCompletion(const QString &email, const QString &uid);

    static PairingService *_instance;
    State _state = State::Unpaired;
    QString _account;
    QString _email;
    quint64 _completions = 0;
    quint64 _endings = 0;
    std::optional<Ending> _lastEnding;
    QString _endingMessage;
    QString _endingProblem;
    bool _endingProblemLasts = false;
    // The one completion under way; a second road of the same pairing shares it.
    platform::SharedTask<Completion> _completion;
    QMetaObject::Connection _signInListener;
    QMetaObject::Connection _disconnectListener;
    QString _refusedAccount;
    // The account the catch-up runs for, "" while it does not run.
    QString _syncAccount;
    // The account the advertisement names since the last pairing, "" before one.
    QString _advertisedAccount;
    int _offers = 0;
    int _watchers = 0;
    std::unique_ptr<PairingWatch> _watch;
};

} // namespace kelvaro::app
