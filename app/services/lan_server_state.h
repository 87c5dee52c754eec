#pragma once

#include "kelvaro/common/media_walk.h"

#include <QString>
#include <qcoro/qcorotask.h>

#include <functional>

namespace kelvaro::app {

class UploadSessionStore;

// What the LAN server's parts (its routes, admission, filing, clean-up) read of the server
// they work for and tell it. The server implements it; the parts see only this, so none of
// them includes the server that includes them.
class LanServerState {
public:
    // The account a pairing by the phone's sign-in token went to; `uid` is "" when the token
    // was refused.
    struct PairedAccount {
        QString uid;
        QString email;
    };
    // Whoever completes pairings, for /auth/token: signs in with the phone's token (and the
    // e-mail the phone sent) and stores the pairing.
    using TokenPairing = std::function<QCoro::Task<PairedAccount>(QString token, QString email)>;

    // The paired account every request is checked against.
    virtual QString pairedUid() const = 0;
    // The address the paired phone last used ("" when none is known).
    virtual QString phoneAddress() const = 0;
    // The upload session database, opened on first use.
    virtual UploadSessionStore &sessionStore() = 0;
    // Who completes a token hand-over now; empty until the pairing's owner is there.
    virtual TokenPairing tokenPairing() const = 0;

    // The phone was seen at `address` (a token hand-over, a completed upload).
    virtual void phoneSeenAt(const QString &address) = 0;
    // A token hand-over paired `uid`, or the phone asked to unpair; told after the request's
    // handler has returned.
    virtual void pairedByToken(const QString &uid) = 0;
    virtual void unpairRequested() = 0;

    // Bounds of the media root search of delete.
    common::WalkLimits mediaSearchLimits;

protected:
    ~LanServerState() = default;
};

} // namespace kelvaro::app
