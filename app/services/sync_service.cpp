#include "services/sync_service.h"

#include "services/disk_work.h"
#include "services/media_index.h"
#include "services/own_files.h"
#include "services/storage_settings_service.h"
#include "services/transfer_manager.h"

#include "kelvaro/common/cloud_documents.h"
#include "kelvaro/common/local_ip.h"
#include "kelvaro/common/media_walk.h"
#include "kelvaro/common/pairing.h"
#include "kelvaro/common/path_rules.h"
#include "kelvaro/platform/cloud.h"
#include "kelvaro/platform/documents.h"
#include "kelvaro/platform/log.h"
#include "kelvaro/platform/preferences.h"
#include "kelvaro/platform/tasks.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QUrl>

namespace kelvaro::app {

using platform::CloudFunctions;
using platform::DocumentReference;
using platform::DocumentSnapshot;
using platform::DocumentStoreClient;
using platform::FieldMap;
using platform::FieldValue;
using platform::Platform;
using platform::Query;
using platform::QuerySnapshot;
namespace documents = common::documents;
namespace fields = common::documents::fields;
using common::documents::field;

namespace {

const QString downloadErrorPrefix = QStringLiteral("Download error: ");

// `folderName` when the record has one, also an empty one; otherwise `surveyId`.
std::optional<QString> folderOf(const DocumentSnapshot &record) {
    if (std::optional<QString> folder = record.getString(field(fields::folderName)))
        return folder;
    return record.getString(field(fields::surveyId));
}

// The survey a record names; "" when it names none (or not as text).
QString surveyOf(const DocumentSnapshot &record) {
    try {
        return record.getString(field(fields::surveyId)).value_or(QString());
    } catch (const platform::FieldTypeError &) {
        return {};
    }
}

// Of the waiting records, those whose file is here already (a confirmation that did not
// reach the cloud).
QSet<QString> alreadyHere(const QuerySnapshot &pending) {
    QStringList ids;
    for (const DocumentSnapshot &record : pending.documents())
        ids << record.id();
    try {
        return MediaIndex::instance().filedMedia(ids);
    } catch (const std::exception &e) {
        qCWarning(lcSync).noquote() << QStringLiteral("DesktopSyncService media index error: ") + errorText(e);
    }
    return {};
}

// The index's count on a card may be off; the file is safe either way.
void noteInIndex(const std::function<void()> &write) {
    try {
        write();
    } catch (const std::exception &e) {
        qCWarning(lcSync).noquote() << QStringLiteral("DesktopSyncService media index error: ") + errorText(e);
    }
}

// Names from a record are used only as single path components inside the media root.
bool usableNames(const QString &fileName, const std::optional<QString> &folder) {
    return common::isSinglePathComponent(fileName) && (!folder || folder->isEmpty() || common::isSinglePathComponent(*folder));
}

// Run detached, whose guard logs a failure; the phone learns it from the missing heartbeat as well.
QCoro::Task<> markOffline(QString uid) {
    DocumentReference account = documents::account(Platform::service<DocumentStoreClient>(), uid);
    FieldMap presence{
        {field(fields::desktopStatus), QStringLiteral("offline")},
        {field(fields::desktopLastSeen), platform::ServerTimestamp{}},
    };
    co_await account.merge(presence);
}

} // namespace

DesktopSyncService *DesktopSyncService::_instance = nullptr;

DesktopSyncService &DesktopSyncService::instance() {
    if (!_instance)
        _instance = new DesktopSyncService();
    return *_instance;
}

void DesktopSyncService::reset() {
    delete _instance;
    _instance = nullptr;
}

DesktopSyncService::DesktopSyncService() {
    // Without a downloader yet, made at the first download instead, whose failure then says why.
    if (Platform::has<platform::HttpDownloader>())
        _httpClient = Platform::service<platform::HttpDownloader>().createClient();
}

platform::HttpClient &DesktopSyncService::_client() {
    if (!_httpClient)
        _httpClient = Platform::service<platform::HttpDownloader>().createClient();
    return *_httpClient;
}

QCoro::Task<> DesktopSyncService::initialize() {
    const QString account = common::currentAccountId();
    if (account.isEmpty())
        co_return;
    _uid = account;
    const quint64 generation = ++_generation;
    if (!_swept) {
        _swept = true;
        try {
            // Temporary files of downloads a crash or a power cut cut short.
            const QString root = co_await StorageSettingsService::instance().getMediaDirectory();
            co_await removeLeftovers(root);
        } catch (const std::exception &e) {
            qCWarning(lcSync).noquote() << QStringLiteral("DesktopSyncService sweep error: ") + errorText(e);
        }
    }
    co_await _setupPresence(account);
    co_await catchUpPendingFiles(account);
    if (generation != _generation)
        co_return; // stopped, or started again, while the first catch-up ran

    _catchUpTimer = std::make_unique<QTimer>();
    _catchUpTimer->setInterval(catchUpInterval);
    // Ticks do not wait for each other: a slow catch-up overlaps the next, and _inProgress
    // keeps a record to one download.
    connect(_catchUpTimer.get(), &QTimer::timeout, this, [this, account] {
        runDetached(catchUpPendingFiles(account), QStringLiteral("DesktopSyncService catch-up error: "), lcSync());
    });
    _catchUpTimer->start();
}

void DesktopSyncService::stop() {
    ++_generation;
    _catchUpTimer.reset();
    // Nothing is known to wait for this computer while it does not ask.
    _notePending({});
    const std::optional<QString> uid = _uid ? _uid : common::signedInAccountId();
    if (uid)
        runDetached(markOffline(*uid), QStringLiteral("DesktopSyncService stop error: "), lcSync());
}

QCoro::Task<> DesktopSyncService::removeLeftovers(QString root) {
    const platform::HttpDownloader &downloader = Platform::service<platform::HttpDownloader>();
    std::function<bool(const QString &)> isLeftover = [&downloader](const QString &name) { return downloader.isLeftover(name); };
    const QDateTime before = QDateTime::currentDateTimeUtc().addDays(-1);
    QString cutShort;
    int removed = 0;
    std::function<void()> sweep = [&cutShort, &removed, root, limits = mediaSearchLimits, isLeftover, before] {
        cutShort = common::walkFiles(root, limits, [&](const QFileInfo &file) {
            if (isLeftover(file.fileName()) && file.lastModified().toUTC() < before && QFile::remove(file.filePath()))
                ++removed;
            return false;
        });
    };
    co_await disk::onWorker(std::move(sweep), disk::walkPool());
    if (removed > 0 || !cutShort.isEmpty())
        qCInfo(lcSync).noquote() << QStringLiteral("DesktopSyncService removed %1 leftover downloads%2")
                                        .arg(removed)
                                        .arg(cutShort.isEmpty() ? QString() : QStringLiteral("; the sweep stopped: ") + cutShort);
}

bool DesktopSyncService::_mayRetry(const QString &fileId) const {
    const auto retry = _retries.constFind(fileId);
    return retry == _retries.cend() || retry->notBeforeMs <= QDateTime::currentMSecsSinceEpoch();
}

void DesktopSyncService::_failed(const QString &fileId) {
    Retry &retry = _retries[fileId];
    ++retry.failures;
    // The first failure waits for nothing but the next catch-up; a record that keeps failing
    // (a name the disk refuses, an object that is gone) is not fetched again every 4 seconds.
    qint64 delay = 0;
    if (retry.failures > 1) {
        delay = firstRetryDelay.count() << std::min(retry.failures - 2, 20);
        delay = std::min<qint64>(delay, longestRetryDelay.count());
    }
    retry.notBeforeMs = QDateTime::currentMSecsSinceEpoch() + delay;
}

QCoro::Task<std::optional<QString>> DesktopSyncService::_getLocalIp() { co_return common::getLocalIp(); }

QCoro::Task<> DesktopSyncService::_setupPresence(QString uid) {
    try {
        const std::optional<QString> ip = co_await _getLocalIp();
        FieldMap presence{
            {field(fields::desktopStatus), QStringLiteral("online")},
            {field(fields::desktopPort), int(common::lanPort)},
            {field(fields::desktopLastSeen), platform::ServerTimestamp{}},
        };
        // Without an address the phone keeps the last one it was told.
        if (ip)
            presence.emplace(field(fields::desktopIp), *ip);
        DocumentReference account = documents::account(Platform::service<DocumentStoreClient>(), uid);
        co_await account.merge(presence);
    } catch (const std::exception &e) {
        // Presence is a hint for the phone; the catch-up goes on without it.
        qCWarning(lcSync).noquote() << QStringLiteral("DesktopSyncService presence error: ") + errorText(e);
    }
}

void DesktopSyncService::_noteCloudWord(const QString &uid, bool refused, const QString &error) {
    const bool changed = _cloudWord.uid != uid || _cloudWord.refused != refused;
    const bool wasRefused = _cloudWord.uid == uid && _cloudWord.refused;
    if (!changed)
        return;
    _cloudWord = {uid, refused};
    if (refused) {
        qCWarning(lcSync).noquote() << QStringLiteral("DesktopSyncService: the cloud refuses the account %1: %2").arg(uid, error);
        emit cloudRefused(uid);
        return;
    }
    if (wasRefused)
        qCInfo(lcSync).noquote() << QStringLiteral("DesktopSyncService: the cloud answers the account %1 again").arg(uid);
    emit cloudAnswered(uid);
}

QCoro::Task<> DesktopSyncService::catchUpPendingFiles(QString uid) {
    if (!common::isUsableAccountId(uid))
        co_return;
    // A periodic job: a failure that lasts is one line, not one per tick; the next tick
    // starts a new catch-up.
    const quint64 generation = _generation;
    try {
        co_await _catchUp(uid);
        _catchUpLog.worked();
    } catch (const platform::DocumentStoreError &e) {
        // A refusal given before a stop or a new start (a sign-out, a sign-in since) was the
        // earlier sign-in's: it says nothing about this one.
        if (e.code() == platform::DocumentStoreError::Code::PermissionDenied) {
            if (generation == _generation)
                _noteCloudWord(uid, true, e.message());
        } else {
            _catchUpLog.failed(e);
        }
    } catch (const std::exception &e) {
        _catchUpLog.failed(e);
    }
}

QCoro::Task<> DesktopSyncService::_catchUp(QString uid) {
    DocumentStoreClient &store = Platform::service<DocumentStoreClient>();
    const Query pendingQuery = documents::uploadRecords(store, uid).where(field(fields::status), FieldValue(QStringLiteral("uploaded")));
    const quint64 generation = _generation;
    const QuerySnapshot pending = co_await pendingQuery.get();
    // The cache answered: the store is out of reach. Downloads need it anyway, and
    // deletions are never made on cached knowledge alone.
    if (pending.fromCache())
        co_return;
    if (generation == _generation)
        _noteCloudWord(uid, false);
    const QString root = co_await StorageSettingsService::instance().getMediaDirectory();
    const common::ProtectedFile isOwn = ownFiles::rule();
    // Per survey, the records this computer fetches: what is still coming by itself.
    const QSet<QString> here = alreadyHere(pending);
    QHash<QString, QSet<QString>> coming;
    for (const DocumentSnapshot &record : pending.documents()) {
        const QString fileId = record.id();
        std::optional<QString> s3Key;
        std::optional<QString> fileName;
        std::optional<QString> folder;
        QString surveyId;
        try {
            s3Key = record.getString(field(fields::s3Key));
            fileName = record.getString(field(fields::fileName));
            folder = folderOf(record);
            surveyId = surveyOf(record);
        } catch (const std::exception &e) {
            // One malformed record fails alone, like a failed download, and is tried
            // again later; the records after it are still fetched.
            if (_mayRetry(fileId)) {
                _failed(fileId);
                TransferManager::instance().failTransfer(fileId, errorText(e));
                qCWarning(lcSync).noquote() << downloadErrorPrefix + errorText(e);
            }
            continue;
        }
        if (!s3Key || !fileName)
            continue;
        if (!usableNames(*fileName, folder))
            continue;
        try {
            ownFiles::targetPath(root, folder, *fileName, isOwn);
        } catch (const std::exception &e) {
            // Not a file this computer can or may write: the record stays for the phone.
            if (!_refused.contains(fileId)) {
                _refused.insert(fileId);
                qCWarning(lcSync).noquote() << QStringLiteral("DesktopSyncService: record %1 skipped, left for the phone: %2")
                                                   .arg(fileId, errorText(e));
            }
            continue;
        }
        if (!surveyId.isEmpty() && !here.contains(fileId))
            coming[surveyId].insert(fileId);
        // Not awaited: all pending downloads run side by side. _downloadFile claims the
        // record before its first wait, so an overlapping catch-up skips it.
        if (!_inProgress.contains(fileId) && _mayRetry(fileId))
            runDetached(_downloadFile(fileId, *fileName, *s3Key, folder, surveyId), downloadErrorPrefix, lcSync());
    }
    _notePending(std::move(coming));

    const Query deletedQuery = documents::uploadRecords(store, uid).where(field(fields::status), FieldValue(QStringLiteral("deleted")));
    const QuerySnapshot deleted = co_await deletedQuery.get();
    if (deleted.fromCache())
        co_return;
    for (const DocumentSnapshot &record : deleted.documents()) {
        // Our own change to it is still on its way: the store's word on it is not in yet.
        if (record.hasPendingWrites())
            continue;
        std::optional<QString> fileName;
        std::optional<QString> folder;
        try {
            fileName = record.getString(field(fields::fileName));
            folder = folderOf(record);
        } catch (const platform::FieldTypeError &) {
            // Names of other types name no file of ours; the record still goes.
            fileName.reset();
        }
        if (fileName && !fileName->isEmpty() && usableNames(*fileName, folder))
            co_await _deleteLocalFile(*fileName, folder);
        try {
            // Queued, not awaited: the catch-up goes on while the store is slow or out of
            // reach, and the local view no longer shows the record meanwhile.
            const DocumentReference reference = record.reference();
            co_await reference.remove(platform::WriteWait::Queued);
            _removalLog.worked();
        } catch (const std::exception &e) {
            // A record still there comes back next time.
            _removalLog.failed(QStringLiteral("%1: %2").arg(record.id(), errorText(e)));
        }
    }
}

QCoro::Task<QString> DesktopSyncService::_downloadUrl(QString s3Key) {
    CloudFunctions &functions = Platform::service<CloudFunctions>();
    const QString name = QStringLiteral("generateR2DownloadUrl");
    const QJsonValue data = QJsonObject{{QStringLiteral("key"), s3Key}};
    const QJsonValue result = co_await functions.call(name, data);
    const QJsonValue url = result.toObject().value(QLatin1String("url"));
    if (!url.isString() || url.toString().isEmpty())
        throw Error(QString::fromLatin1(invalidUrlError));
    co_return url.toString();
}

void DesktopSyncService::_notePending(QHash<QString, QSet<QString>> pending) {
    if (pending == _pendingRecords)
        return;
    _pendingRecords = std::move(pending);
    emit pendingChanged();
}

void DesktopSyncService::_notePendingArrived(const QString &surveyId, const QString &fileId) {
    auto found = _pendingRecords.find(surveyId);
    if (found == _pendingRecords.end() || !found->remove(fileId))
        return;
    if (found->isEmpty())
        _pendingRecords.erase(found);
    emit pendingChanged();
}

QHash<QString, int> DesktopSyncService::pendingBySurvey() const {
    QHash<QString, int> counts;
    for (auto it = _pendingRecords.cbegin(); it != _pendingRecords.cend(); ++it)
        counts.insert(it.key(), int(it->size()));
    return counts;
}

QCoro::Task<> DesktopSyncService::_downloadFile(QString fileId, QString fileName, QString s3Key,
                                                std::optional<QString> folderName, QString surveyId) {
    // Checked and claimed before the first wait: the only guard against a second download.
    if (_inProgress.contains(fileId))
        co_return;
    _inProgress.insert(fileId);
    try {
        const QString url = co_await _downloadUrl(s3Key);

        const QString root = co_await StorageSettingsService::instance().getMediaDirectory();
        const QString target = ownFiles::targetPath(root, folderName, fileName);
        const QString directory = QFileInfo(target).path();
        if (!QDir().mkpath(directory))
            throw Error(QStringLiteral("cannot create the folder %1").arg(directory));

        TransferManager::instance().startTransfer(fileName, fileId, QString::fromLatin1(TransferItem::sourceCloud),
                                                  folderName, 0);
        const platform::DownloadProgress progress = [fileId](qint64 received, qint64 total) {
            // Without a known size the tracker could show no progress anyway.
            if (total > 0)
                TransferManager::instance().setTransferredBytes(fileId, total, received);
        };

        platform::HttpClient &client = _client();
        // The index learns of the file before it takes its place, so a crash in between still
        // files it; the intent goes when the download does not happen.
        MediaIndex::File filed;
        filed.root = root;
        filed.folder = folderName.value_or(QString());
        filed.fileName = fileName;
        filed.surveyId = surveyId;
        filed.mediaId = fileId;
        filed.road = MediaIndex::Road::Cloud;
        noteInIndex([&] { MediaIndex::instance().intend(filed); });
        // An earlier copy of the file stays in place until the whole new body is in.
        std::optional<platform::HttpStatusError> refused;
        std::exception_ptr failure;
        const QUrl address(url);
        try {
            co_await client.download(address, target, progress);
        } catch (const platform::HttpStatusError &e) {
            // An expired or refused address is asked for once more.
            if (e.statusCode() != 403 && e.statusCode() != 400)
                failure = std::current_exception();
            else
                refused = e;
        } catch (...) {
            failure = std::current_exception();
        }
        if (refused) {
            std::optional<QString> renewed;
            try {
                renewed = co_await _downloadUrl(s3Key);
            } catch (const std::exception &e) {
                qCInfo(lcSync).noquote() << QStringLiteral("DesktopSyncService: no new address for %1: %2").arg(fileId, errorText(e));
            }
            if (!renewed) {
                failure = std::make_exception_ptr(*refused);
            } else {
                try {
                    const QUrl renewedAddress(*renewed);
                    co_await client.download(renewedAddress, target, progress);
                } catch (...) {
                    failure = std::current_exception();
                }
            }
        }
        if (failure) {
            noteInIndex([&] { MediaIndex::instance().abandon(filed); });
            std::rethrow_exception(failure);
        }
        filed.size = QFileInfo(target).size();
        noteInIndex([&] { MediaIndex::instance().record(filed); });
        // Here now, whether or not the cloud hears of it: it no longer waits there for us.
        _notePendingArrived(surveyId, fileId);

        try {
            CloudFunctions &functions = Platform::service<CloudFunctions>();
            const QString name = QStringLiteral("confirmDownload");
            const QJsonValue data = QJsonObject{{QStringLiteral("key"), s3Key}, {QStringLiteral("fileId"), fileId}};
            co_await functions.call(name, data);
            _confirmLog.worked();
        } catch (const std::exception &e) {
            // The file is here; an unconfirmed record is only fetched again.
            _confirmLog.failed(QStringLiteral("%1: %2").arg(fileId, errorText(e)));
        }
        _retries.remove(fileId);
        TransferManager::instance().completeTransfer(fileId, target);
    } catch (const std::exception &e) {
        _failed(fileId);
        TransferManager::instance().failTransfer(fileId, errorText(e));
        qCWarning(lcSync).noquote() << downloadErrorPrefix + errorText(e);
    }
    _inProgress.remove(fileId);
}

QCoro::Task<> DesktopSyncService::_deleteLocalFile(QString fileName, std::optional<QString> folderName) {
    try {
        const QString root = co_await StorageSettingsService::instance().getMediaDirectory();
        // The record's folder, then the media root itself; the first copy found is the one.
        QStringList candidates;
        if (folderName && !folderName->isEmpty())
            candidates << common::joinPathComponent(common::joinPathComponent(root, *folderName), fileName);
        candidates << common::joinPathComponent(root, fileName);
        // The same guard as the phone's delete: a record must not name the program's own files.
        const common::ProtectedFile isProtected = ownFiles::rule();
        common::SearchResult found;
        std::function<void()> deleteFirst = [&found, candidates, root, fileName, limits = mediaSearchLimits, isProtected] {
            const QString canonicalRoot = QFileInfo(root).canonicalFilePath();
            for (const QString &candidate : candidates) {
                if (common::deleteMediaFile(candidate, canonicalRoot, isProtected)) {
                    found.deleted = true;
                    found.path = candidate;
                    return;
                }
            }
            found = common::searchAndDelete(root, fileName, limits, isProtected);
        };
        co_await disk::onWorker(std::move(deleteFirst), disk::walkPool());
        if (found.deleted)
            noteInIndex([&] { MediaIndex::instance().forget(found.path); });
        if (!found.cutShort.isEmpty())
            qCInfo(lcSync).noquote() << QStringLiteral("DesktopSyncService delete search stopped: ") + found.cutShort;
    } catch (const std::exception &e) {
        // The copy stays; the record goes all the same.
        qCWarning(lcSync).noquote() << QStringLiteral("DesktopSyncService delete error: ") + errorText(e);
    }
}

} // namespace kelvaro::app
