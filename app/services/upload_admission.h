#pragma once

#include "services/upload_session_store.h"

#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QString>

namespace kelvaro::app {

class LanServerState;
class UploadsAtWork;

// Who may start another unfinished upload, and who may search the media folder: each address
// its share. The address the paired phone last used keeps a share of its own that no other
// address can take: a few hosts on the LAN never crowd the phone out.
class UploadAdmission {
public:
    // Unfinished uploads: this many per address, and announced bytes that the free space of
    // the disks holds, less a reserve (a twentieth of the disk, at most the largest reserve),
    // counting what each upload still has to receive. Announced bytes of other addresses
    // never count.
    static constexpr int maxOpenSessionsPerAddress = 32;
    static constexpr int maxOpenSessionsOfPhone = 64;
    static constexpr int maxOpenSessions = 1024; // all addresses together, the phone's share included
    static constexpr qint64 largestFreeSpaceReserve = 512LL << 20;
    // A session that has received nothing new this long gives its place to a new one when needed.
    static constexpr qint64 idleSessionGraceMs = 10 * 60 * 1000;
    // Searches of the media root by delete, per client address: a burst, then one per period.
    static constexpr int mediaSearchBurst = 6;
    static constexpr int mediaSearchPeriodMs = 10'000;

    UploadAdmission(LanServerState &server, const UploadsAtWork &atWork) : _server(server), _atWork(atWork) {}

    // Whether an upload of `announced` bytes from `address` fits its share of the budget; when
    // it does, the sessions it pushes out are removed and their files returned for deletion.
    // Throws the refusal.
    QList<SessionFiles> admit(const QString &address, qint64 announced, const QString &mediaRoot, qint64 now);
    // Takes one search of the media folder from the budget of `address`; false when it is spent.
    bool takeMediaSearch(const QString &address);

private:
    LanServerState &_server;
    const UploadsAtWork &_atWork;
    struct SearchBudget {
        double searches = 0;
        QElapsedTimer since;
    };
    QHash<QString, SearchBudget> _mediaSearches;
};

} // namespace kelvaro::app
