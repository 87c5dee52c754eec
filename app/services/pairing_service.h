#pragma once

#include <QObject>
#include <QString>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <exception>
#include <optional>

namespace kelvaro::app {

// The one owner of the pairing's lifecycle. It completes a pairing by either road (the
// session document or a sign-in the pairing screen sees, the phone's token on the LAN), ends
// it (the surveyor's sign-out, the phone's unpairing by the device document or /disconnect),
// and restores it at start. It keeps in step with its state the LAN server's account, the
// DNS-SD advertisement, the cloud catch-up and the stored pairing. Screens call it and follow
// its one signal.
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
    };
    Q_ENUM(State)
    enum class Ending { SignOut, RemoteDisconnect };

    // How long an unpairing waits for each cloud write before it counts as queued.
    static constexpr std::chrono::milliseconds writeWaitLimit{5000};

    struct Completion {
        QString uid;
        QString email;
    };

    static PairingService &instance();
    static void reset();

    State state() const { return _state; }
    bool isPaired() const { return _state != State::Unpaired && _state != State::Unpairing; }
    // The paired account ("" while unpaired) and its e-mail address.
    QString account() const { return _account; }
    QString email() const { return _email; }
    // Moves on with every completed pairing, by any road.
    quint64 completions() const { return _completions; }
    // Moves on with every ended pairing (sign-out, remote disconnect); how the last one ended.
    quint64 endings() const { return _endings; }
    std::optional<Ending> lastEnding() const { return _lastEnding; }
    // What went wrong when the last pairing ended ("" when nothing did): a kept sign-in that
    // could not be removed. `endingProblemLasts`: the next start could sign in with it again.
    QString endingProblem() const { return _endingProblem; }
    bool endingProblemLasts() const { return _endingProblemLasts; }

    // At start: the stored pairing becomes the LAN server's account, and the service follows
    // the sign-in from now on. Does not wait for the kept sign-in.
    void restore();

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
    // A completion ended, either way; one that waited for it goes on.
    void completionEnded();

private:
    PairingService();

    QCoro::Task<Completion> _complete(QString email, QString uid, std::optional<QString> customToken);
    QCoro::Task<Completion> _store(QString email, QString uid, std::optional<QString> customToken);
    void _followSignIn();
    // Works the state out from the stored pairing and the sign-in; true when it changed (and
    // was told).
    bool _evaluate();
    void _beginUnpairing();
    void _endUnpairing(Ending how);
    // Signs the account out; a kept copy that stays is noted as the ending's problem.
    QCoro::Task<> _signOutAccount();
    void _applySync();

    static PairingService *_instance;
    State _state = State::Unpaired;
    QString _account;
    QString _email;
    quint64 _completions = 0;
    quint64 _endings = 0;
    std::optional<Ending> _lastEnding;
    QString _endingProblem;
    bool _endingProblemLasts = false;
    bool _following = false;
    bool _restoring = false;
    bool _unpairing = false;
    bool _completing = false;
    Completion _lastCompletion;
    std::exception_ptr _lastFailure;
    QString _refusedAccount;
    // The account the catch-up runs for, "" while it does not run.
    QString _syncAccount;
    // The account the advertisement names since the last pairing, "" before one.
    QString _advertisedAccount;
};

} // namespace kelvaro::app
