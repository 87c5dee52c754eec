#include "services/upload_admission.h"

#include "services/lan_requests.h"
#include "services/lan_server_state.h"
#include "services/transfer_manager.h"
#include "services/upload_session_store.h"
#include "services/uploads_at_work.h"

#include "kelvaro/platform/error.h"
#include "kelvaro/platform/log.h"

#include <QStorageInfo>

#include <algorithm>

namespace kelvaro::app {

namespace {

// Bytes that uploads may still take on the volume of `path`: what is free for unprivileged
// writers, less a reserve the system and the surveyor keep. Nullopt when unknown.
std::optional<qint64> usableBytes(const QString &path) {
    const QStorageInfo volume(path);
    if (!volume.isValid() || volume.bytesAvailable() < 0)
        return std::nullopt;
    const qint64 reserve = std::min(UploadAdmission::largestFreeSpaceReserve, volume.bytesTotal() / 20);
    return std::max<qint64>(0, volume.bytesAvailable() - reserve);
}

} // namespace

QList<SessionFiles> UploadAdmission::admit(const QString &address, qint64 announced, const QString &mediaRoot, qint64 now) {
    UploadSessionStore &store = _server.sessionStore();
    const QString phoneAddress = _server.phoneAddress();
    const QList<UploadSessionStore::OpenSession> open = store.openSessions(now - UploadSessionStore::sessionLifetimeMs);
    const bool phone = !phoneAddress.isEmpty() && address == phoneAddress;
    const auto isPhones = [&phoneAddress](const UploadSessionStore::OpenSession &s) {
        return !phoneAddress.isEmpty() && s.address == phoneAddress;
    };
    // Progress, not age: a session that keeps receiving keeps its place, one that stopped gives it up.
    const auto mayGo = [this, now](const UploadSessionStore::OpenSession &s) {
        return s.lastProgressAt < now - idleSessionGraceMs && !_atWork.isBusy(s.uploadId);
    };
    const int myLimit = phone ? maxOpenSessionsOfPhone : maxOpenSessionsPerAddress;
    // The phone's share is its own; everyone else shares the rest.
    const int sharedLimit = maxOpenSessions - maxOpenSessionsOfPhone;
    QStringList pushOut;
    qsizetype mine = std::count_if(open.cbegin(), open.cend(), [&](const auto &s) { return s.address == address; });
    qsizetype shared = std::count_if(open.cbegin(), open.cend(), [&](const auto &s) { return !isPhones(s); });
    // Room is made from this address's own idle sessions first, then, for another address
    // than the phone's, from the idle sessions of the shared part.
    for (const bool own : {true, false}) {
        for (const UploadSessionStore::OpenSession &s : open) {
            const bool full = own ? mine >= myLimit : !phone && shared >= sharedLimit;
            if (!full)
                break;
            if ((own && s.address != address) || (!own && isPhones(s)) || pushOut.contains(s.uploadId) || !mayGo(s))
                continue;
            pushOut << s.uploadId;
            if (!isPhones(s))
                --shared;
            if (s.address == address)
                --mine;
        }
    }
    QString refusal;
    if (mine >= myLimit) {
        refusal = QStringLiteral("too many unfinished uploads from %1 (%2); complete them or let them expire").arg(address).arg(mine);
    } else if (!phone && shared >= sharedLimit) {
        refusal = QStringLiteral("too many unfinished uploads (%1); complete them or let them expire").arg(shared);
    } else {
        // What this address's unfinished uploads may still write, the new one included, must
        // fit the free space of both disks: the upload folder's now, the media root's at complete.
        // What they hold counts from the pieces really on the disk.
        qint64 needed = announced;
        for (const UploadSessionStore::OpenSession &s : open) {
            if (s.address == address && !pushOut.contains(s.uploadId))
                needed += std::max<qint64>(0, lan::reservedBytes(s.totalBytes, s.totalChunks) - s.receivedBytes);
        }
        std::optional<qint64> usable = usableBytes(UploadSessionStore::uploadDirectory());
        if (const std::optional<qint64> media = usableBytes(mediaRoot); media && (!usable || *media < *usable))
            usable = media;
        if (usable && needed > *usable)
            refusal = QStringLiteral("not enough free space: unfinished uploads from %1 need %2 bytes, %3 are free "
                                     "beside the disk's reserve")
                          .arg(address)
                          .arg(needed)
                          .arg(*usable);
    }
    if (!refusal.isEmpty()) {
        qCWarning(lcHttp).noquote() << QStringLiteral("HttpServerService init refused: ") + refusal;
        throw Error(refusal);
    }
    const QList<SessionFiles> removed = store.removeOpen(pushOut);
    for (const SessionFiles &files : removed)
        TransferManager::instance().failTransfer(files.uploadId, QStringLiteral("the upload received nothing for a while and gave its place to a new one"));
    if (!removed.isEmpty())
        qCInfo(lcHttp).noquote() << QStringLiteral("HttpServerService removed %1 unfinished uploads that received nothing for %2 minutes")
                                        .arg(removed.size())
                                        .arg(idleSessionGraceMs / 60000);
    return removed;
}

bool UploadAdmission::takeMediaSearch(const QString &address) {
    SearchBudget &budget = _mediaSearches[address];
    if (!budget.since.isValid()) {
        budget.searches = mediaSearchBurst;
    } else {
        budget.searches = std::min<double>(mediaSearchBurst, budget.searches + double(budget.since.elapsed()) / mediaSearchPeriodMs);
    }
    budget.since.start();
    // Addresses whose budget is full again need no entry.
    for (auto it = _mediaSearches.begin(); it != _mediaSearches.end();) {
        const bool full = it.key() != address && it->searches + double(it->since.elapsed()) / mediaSearchPeriodMs >= mediaSearchBurst;
        it = full ? _mediaSearches.erase(it) : std::next(it);
    }
    if (budget.searches < 1)
        return false;
    budget.searches -= 1;
    return true;
}

} // namespace kelvaro::app
