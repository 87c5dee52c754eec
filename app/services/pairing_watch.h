#pragma once

#include "kelvaro/platform/documents.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <memory>

class TestDashboardShell;

namespace kelvaro::app {

// The pairing as the phone sees it while the dashboard shows it: this computer's presence in
// its device document (at once, then every 30 s; "offline" when the watch ends while still
// signed in), and the cloud's road by which the phone ends the pairing: the device document
// deleted or marked "disconnected", believed only once the cloud itself said "paired" or
// "online" (our own presence write shows earlier, from the cache). The pairing's owner makes
// one per signed-in account and acts on `phoneUnpaired`.
class PairingWatch : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds presenceInterval{30000};
    // How long the first presence write is awaited before it counts as queued.
    static constexpr std::chrono::milliseconds writeWaitLimit{5000};

    PairingWatch(QString uid, QObject *parent = nullptr);
    ~PairingWatch() override;

    QString account() const { return _uid; }
    bool isWatchingDevice() const { return _device.isActive(); }
    bool isPresenceRunning() const { return _presence.isActive(); }

    // Ends presence and the watch; `markOffline`: tells the phone this computer went away.
    void stop(bool markOffline);

signals:
    void phoneUnpaired();

private:
    friend class ::TestDashboardShell;
    void onSnapshot(const platform::DocumentSnapshot &snapshot);
    void writePresence(bool first);

    QString _uid;
    QTimer _presence;
    platform::ListenerRegistration _device;
    bool _armed = false;
    bool _stopped = false;
    // The presence heartbeat and the watch fail alike while offline: one line each time that
    // changes, not one per beat.
    bool _presenceFailing = false;
};

} // namespace kelvaro::app
