/*
 * Keeps the desktop device document of one account marked online and listens to that same document
 * for the phone ending the pairing. Construction starts both: a presence write at once, then one
 * per timer tick, and a listener that feeds onSnapshot. A removal or a "disconnected" status is
 * passed on as phoneUnpaired only after the cloud itself has shown the document as paired or
 * online. Stopping ends both halves; the writes run as detached coroutines that can outlive the
 * object.
 */
#include "services/pairing_watch.h"

#include "kelvaro/common/cloud_documents.h"
#include "kelvaro/common/write_wait.h"
#include "kelvaro/platform/log.h"
#include "kelvaro/platform/network_info.h"
#include "kelvaro/platform/tasks.h"

#include <QPointer>

namespace kelvaro::app {

using platform::DocumentSnapshot;
using platform::DocumentStoreClient;
using platform::DocumentStoreError;
using platform::FieldMap;
using platform::Platform;
using platform::ServerTimestamp;
namespace docs = common::documents;
namespace fields = common::documents::fields;

namespace {

QString hostName() {
    return Platform::has<platform::NetworkInfo>() ? Platform::service<platform::NetworkInfo>().hostName() : QString();
}

} // namespace

PairingWatch::PairingWatch(QString uid, QObject *parent) : QObject(parent), _uid(std::move(uid)) {
    // The timer first fires one full interval after its start, so the opening write is made here.
    writePresence(true);
    _presence.setInterval(presenceInterval);
    connect(&_presence, &QTimer::timeout, this, [this] { writePresence(false); });
    _presence.start();

    QPointer<PairingWatch> self(this);
    try {
        _device = docs::desktopDevice(Platform::service<DocumentStoreClient>(), _uid)
                      .listen(
                          [self](const DocumentSnapshot &snapshot) {
                              // A snapshot can still arrive after stop() or after the object is
                              // gone, so both are checked before a member is used.
                              if (self && !self->_stopped)
                                  self->onSnapshot(snapshot);
                          },
                          [](const DocumentStoreError &error) {
                              // Not renewed: the phone's other road (the LAN request) still works.
                              qCWarning(lcApp).noquote() << QStringLiteral("Device Firestore listener error: ") + error.message();
                          });
    } catch (const platform::ServiceUnavailable &e) {
        // Without a listener the object lives on and its presence timer keeps running.
        qCWarning(lcApp).noquote() << QStringLiteral("Device Firestore listener error: ") + errorText(e);
    }
}

// Destruction alone leaves the document as it is; an owner that wants "offline" written calls
// stop(true) first.
PairingWatch::~PairingWatch() { stop(false); }

void PairingWatch::stop(bool markOffline) {
    // Only the first call counts: after stop(true), the destructor's stop(false) returns here and
    // the offline write goes out once.
    if (std::exchange(_stopped, true))
        return;
    // The heartbeat ends before the offline write, or a later tick would put "online" back over
    // it.
    _presence.stop();
    _device.remove();
    if (!markOffline)
        return;
    const FieldMap offline{
        {docs::field(fields::status), QStringLiteral("offline")},
        {docs::field(fields::lastSeen), ServerTimestamp{}},
    };
    // The values go in as parameters, which the coroutine frame copies; captures would die with
    // the temporary lambda.
    runDetached(
        [](QString uid, FieldMap fields) -> QCoro::Task<> {
            co_await docs::desktopDevice(Platform::service<DocumentStoreClient>(), uid)
                .merge(fields, platform::WriteWait::Queued);
        }(_uid, offline),
        QStringLiteral("PairingWatch offline presence error: "));
}

void PairingWatch::onSnapshot(const DocumentSnapshot &snapshot) {
    if (!snapshot.exists()) {
        // A document missing from the start is no news. Absent, then "online" from the cloud, then
        // absent again emits once, at the last step.
        if (_armed) {
            qCInfo(lcApp) << "The desktop device document was removed in the cloud";
            _armed = false;
            emit phoneUnpaired();
        }
        return;
    }
    std::optional<QString> status;
    try {
        status = snapshot.getString(docs::field(fields::status));
    } catch (const platform::FieldTypeError &e) {
        // A status of another type says nothing about the pairing.
        qCWarning(lcApp).noquote() << QStringLiteral("Device Firestore listener error: ") + errorText(e);
        return;
    }
    // A missing status equals none of these texts, so it leaves _armed unchanged, as "offline"
    // does.
    if (status == QLatin1String("paired") || status == QLatin1String("online")) {
        // Only the cloud's own word arms the watch: our presence write shows here (pending, or
        // from the cache) before the cloud's stream has it, and the stream's older state then
        // reads as the phone's deletion.
        if (!snapshot.hasPendingWrites() && !snapshot.fromCache())
            _armed = true;
    } else if (_armed && status == QLatin1String("disconnected")) {
        qCInfo(lcApp) << "The desktop device document says \"disconnected\"";
        // Disarmed before the signal, because PairingService's slot begins the unpairing and
        // destroys this watch during the emit; no member may be touched afterwards.
        _armed = false;
        emit phoneUnpaired();
    }
}

void PairingWatch::writePresence(bool first) {
    FieldMap fields{
        {docs::field(fields::status), QStringLiteral("online")},
        {docs::field(fields::lastSeen), ServerTimestamp{}},
    };
    if (first)
        fields.emplace(docs::field(fields::hostname), hostName());
    QPointer<PairingWatch> self(this);
    runDetached(
        [](QPointer<PairingWatch> self, QString uid, FieldMap fields, bool first) -> QCoro::Task<> {
            QString failure;
            try {
                const auto device = docs::desktopDevice(Platform::service<DocumentStoreClient>(), uid);
                // The first write waits a while so a refusal shows in the log; heartbeats only
                // queue theirs, so an offline hour leaves no waiting work behind.
                if (first)
                    co_await common::applyWithin(device.merge(fields), writeWaitLimit);
                else
                    co_await device.merge(fields, platform::WriteWait::Queued);
            } catch (const std::exception &e) {
                failure = errorText(e);
            }
            // The watch may have been destroyed while the write was awaited, so this comes before
            // _presenceFailing is read.
            if (!self)
                co_return;
            // Logs changes only: two failures followed by a success give one warning and one
            // "written again".
            if (!failure.isEmpty() && !std::exchange(self->_presenceFailing, true))
                qCWarning(lcApp).noquote() << QStringLiteral("Error updating desktop device status in Firestore: ") + failure;
            else if (failure.isEmpty() && std::exchange(self->_presenceFailing, false))
                qCInfo(lcApp).noquote() << QStringLiteral("Desktop device status is written again");
        }(self, _uid, fields, first),
        QStringLiteral("Error updating desktop device status in Firestore: "));
}

} // namespace kelvaro::app
