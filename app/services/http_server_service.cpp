#include "services/http_server_service.h"

#include "services/path_component.h"
#include "services/storage_settings_service.h"
#include "services/transfer_manager.h"

#include "common/services/auth_service.h"
#include "kelvaro/platform/cloud.h"
#include "kelvaro/platform/log.h"
#include "kelvaro/platform/preferences.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QStandardPaths>
#include <QThreadPool>
#include <QUuid>
#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <limits>
#include <unistd.h>

namespace kelvaro::app {

using platform::HttpRequest;
using platform::HttpResponse;
using platform::HttpStreamStart;
using platform::OrderedJsonObject;
using platform::Platform;

namespace {

const QString unauthorizedError = QStringLiteral("Unauthorized: paired UID mismatch");

HttpResponse jsonError(int status, const QString &error) {
    return HttpResponse::json(status, OrderedJsonObject{{QStringLiteral("error"), error}});
}

QString systemError(const QString &doing) {
    return QStringLiteral("%1: %2").arg(doing, QString::fromLocal8Bit(std::strerror(errno)));
}

// Optional string field: absent or null is "not given"; any other type is an error.
std::optional<QString> optionalString(const QJsonObject &body, const QString &key) {
    const QJsonValue value = body.value(key);
    if (value.isUndefined() || value.isNull())
        return std::nullopt;
    if (!value.isString())
        throw Error(QStringLiteral("field \"%1\" must be a string").arg(key));
    return value.toString();
}

QString requiredString(const QJsonObject &body, const QString &key) {
    std::optional<QString> value = optionalString(body, key);
    if (!value)
        throw Error(QStringLiteral("missing field \"%1\"").arg(key));
    return *value;
}

qint64 requiredInteger(const QJsonObject &body, const QString &key) {
    const QJsonValue value = body.value(key);
    if (value.isUndefined() || value.isNull())
        throw Error(QStringLiteral("missing field \"%1\"").arg(key));
    const double number = value.toDouble(std::nan(""));
    // JSON numbers are doubles; only whole ones that a double holds exactly are integers.
    if (!value.isDouble() || std::floor(number) != number || std::fabs(number) > 9007199254740992.0)
        throw Error(QStringLiteral("field \"%1\" must be an integer").arg(key));
    return qint64(number);
}

// The account a request names: the body's "uid", or the header "x-user-id" without one.
std::optional<QString> namedAccount(const HttpRequest &request, const QJsonObject &body) {
    if (std::optional<QString> uid = optionalString(body, QStringLiteral("uid")))
        return uid;
    if (std::optional<QByteArray> header = request.header("x-user-id"))
        return QString::fromUtf8(*header);
    return std::nullopt;
}

std::optional<platform::CloudUser> signedInUser() {
    try {
        return common::AuthService::instance().currentUser();
    } catch (const std::exception &) {
        // No account service yet (or it failed): nobody is signed in as far as we know.
        return std::nullopt;
    }
}

QString signedInUid() {
    const std::optional<platform::CloudUser> user = signedInUser();
    return user ? user->uid : QString();
}


// Writes a file's data through to the disk itself. On macOS fsync leaves it in the drive's
// cache, and only F_FULLFSYNC asks the drive to write it (a file system that refuses that
// gets fsync). 0 on success, else -1 and errno.
int flushToDisk(int fd) {
#ifdef Q_OS_MACOS
    if (::fcntl(fd, F_FULLFSYNC) == 0)
        return 0;
    return ::fsync(fd);
#else
    return ::fdatasync(fd);
#endif
}

void syncFile(const QString &path, bool directory) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | (directory ? O_DIRECTORY : 0));
    if (fd < 0)
        throw Error(systemError(QStringLiteral("cannot open %1 to flush it").arg(path)));
    const int result = directory ? ::fsync(fd) : flushToDisk(fd);
    const int savedErrno = errno;
    ::close(fd);
    errno = savedErrno;
    if (result != 0)
        throw Error(systemError(QStringLiteral("cannot flush %1").arg(path)));
}

// Puts the uploaded file at `finalPath`, replacing what is there only once the new file
// is whole: a rename, or across volumes a copy to a neighbour name and a rename of that.
void moveIntoPlace(const QString &temporaryPath, const QString &finalPath, const QString &uploadId) {
    const QByteArray from = QFile::encodeName(temporaryPath);
    if (::rename(from.constData(), QFile::encodeName(finalPath).constData()) == 0)
        return;
    if (errno == ENOENT)
        throw Error(QStringLiteral("the uploaded file %1 is missing").arg(temporaryPath));
    const QString partPath = finalPath + QStringLiteral(".part-") + uploadId;
    QFile::remove(partPath);
    if (!QFile::copy(temporaryPath, partPath)) {
        QFile::remove(partPath);
        throw Error(QStringLiteral("cannot copy the uploaded file to %1").arg(finalPath));
    }
    try {
        syncFile(partPath, false);
        if (::rename(QFile::encodeName(partPath).constData(), QFile::encodeName(finalPath).constData()) != 0)
            throw Error(systemError(QStringLiteral("cannot move the uploaded file to %1").arg(finalPath)));
    } catch (...) {
        QFile::remove(partPath);
        throw;
    }
    QFile::remove(temporaryPath); // the copy is in place; a leftover is only wasted space
}

// The survey folder of a session: the folder name, else the survey identifier, else the root.
QString targetDirectory(const QString &mediaRoot, const UploadSession &session) {
    if (session.folderName && !session.folderName->isEmpty())
        return joinPathComponent(mediaRoot, *session.folderName);
    if (session.surveyId && !session.surveyId->isEmpty())
        return joinPathComponent(mediaRoot, *session.surveyId);
    return mediaRoot;
}

// Disk flushes wait for the device, not the processor: a pool of their own, so that the
// flushes of several uploads wait side by side and never queue behind other work.
QThreadPool &diskPool() {
    struct DiskPool : QThreadPool {
        DiskPool() { setMaxThreadCount(16); }
    };
    static DiskPool pool;
    return pool;
}

// Runs disk work on a worker thread so the event loop goes on serving requests (and pings);
// an exception in it is rethrown here, on the event loop. (A named future, not a temporary,
// across the wait: this compiler mishandles temporaries that live through a co_await.)
QCoro::Task<> onWorker(std::function<void()> work) {
    QFuture<QString> done = QtConcurrent::run(&diskPool(), [work = std::move(work)]() -> QString {
        try {
            work();
            return {};
        } catch (const std::exception &e) {
            return errorText(e);
        }
    });
    const QString failure = co_await done;
    if (!failure.isEmpty())
        throw Error(failure);
}

// Flushes `fd` and closes it; 0, or the flush's errno.
int flushAndClose(int fd) {
    const int result = flushToDisk(fd) == 0 ? 0 : errno;
    ::close(fd);
    return result;
}

Error pieceFlushError(qint64 chunk, int error) {
    errno = error;
    return Error(systemError(QStringLiteral("cannot flush piece %1").arg(chunk)));
}

// How much of a piece arrives before the disk is asked to flush what it has so far.
constexpr qint64 kFlushStep = 1024 * 1024;

// Receives one piece straight into the temporary file at its offset.
class ChunkSink : public platform::HttpBodySink {
public:
    ChunkSink(int fd, QString uploadId, qint64 chunk)
        : _fd(fd), _uploadId(std::move(uploadId)), _chunk(chunk), _base(chunk * HttpServerService::chunkSize) {}
    ~ChunkSink() override { ::close(_fd); }

    void write(qint64 offset, QByteArrayView piece) override {
        const char *data = piece.data();
        qsizetype left = piece.size();
        off_t at = off_t(_base + offset);
        while (left > 0) {
            const ssize_t written = ::pwrite(_fd, data, size_t(left), at);
            if (written < 0) {
                if (errno == EINTR)
                    continue;
                throw Error(systemError(QStringLiteral("cannot write piece %1").arg(_chunk)));
            }
            data += written;
            left -= written;
            at += written;
            _written += written;
        }
        if (_written - _flushRequestedAt >= kFlushStep)
            flushWhileArriving();
    }

    QCoro::Task<HttpResponse> finish(std::optional<QString> error) override {
        try {
            if (error)
                throw Error(*error);
            // Acknowledged pieces must survive a power cut: the phone will not send them again.
            if (_flushing.isValid()) {
                QFuture<int> flushing = _flushing;
                noteFlushResult(co_await flushing);
            }
            if (_flushError != 0)
                throw pieceFlushError(_chunk, _flushError);
            // A descriptor of its own, in case the request is torn down while the disk works.
            const int fd = ::fcntl(_fd, F_DUPFD_CLOEXEC, 0);
            if (fd < 0)
                throw pieceFlushError(_chunk, errno);
            // The flush waits for the disk, so it runs on a worker, and the piece is recorded
            // there after it.
            std::function<void()> record = [fd, pieceLog = HttpServerService::instance().sessionStore().pieceLog(),
                                            uploadId = _uploadId, chunk = _chunk] {
                if (const int error = flushAndClose(fd))
                    throw pieceFlushError(chunk, error);
                pieceLog->raiseLastChunk(uploadId, chunk);
            };
            co_await onWorker(std::move(record));
            TransferManager::instance().addBytes(_written, _uploadId);
            co_return HttpResponse::text(200, QStringLiteral("OK"));
        } catch (const std::exception &e) {
            TransferManager::instance().failTransfer(_uploadId, errorText(e));
            co_return HttpResponse::text(500, QStringLiteral("Chunk error: ") + errorText(e));
        }
    }

private:
    // Flushes what has arrived so far while the rest of the piece comes in, one flush at a
    // time, so the flush at the end has only the last part left to wait for. The flushes
    // share the file's open description with the final one, which would then not see their
    // error again: each result is kept.
    void flushWhileArriving() {
        if (_flushing.isValid()) {
            if (!_flushing.isFinished())
                return;
            noteFlushResult(_flushing.result());
        }
        const int fd = ::fcntl(_fd, F_DUPFD_CLOEXEC, 0);
        if (fd < 0)
            return; // the flush at the end still covers everything
        _flushing = QtConcurrent::run(&diskPool(), flushAndClose, fd);
        _flushRequestedAt = _written;
    }

    void noteFlushResult(int result) {
        if (result != 0 && _flushError == 0)
            _flushError = result;
    }

    int _fd;
    QString _uploadId;
    qint64 _chunk;
    qint64 _base;
    qint64 _written = 0;
    qint64 _flushRequestedAt = 0;
    QFuture<int> _flushing;
    int _flushError = 0;
};

} // namespace

HttpServerService *HttpServerService::_instance = nullptr;

HttpServerService &HttpServerService::instance() {
    if (!_instance)
        _instance = new HttpServerService();
    return *_instance;
}

void HttpServerService::reset() {
    delete _instance;
    _instance = nullptr;
}

QString HttpServerService::uploadDirectory() {
    return QStandardPaths::writableLocation(QStandardPaths::CacheLocation) + QStringLiteral("/uploads");
}

UploadSessionStore &HttpServerService::sessionStore() {
    if (!_db)
        _db = UploadSessionStore::open();
    return *_db;
}

quint16 HttpServerService::boundPort() const { return _server ? _server->port() : 0; }

QCoro::Task<> HttpServerService::start(QString address, quint16 listenPort) {
    if (_server)
        co_return;
    sessionStore();
    platform::HttpServerOptions options;
    options.connectionLimit = maxConnections;
    options.connectionsPerAddress = maxConnectionsPerAddress;
    options.connectionTimeoutSeconds = connectionTimeoutSeconds;
    options.suspendedLimit = maxWaitingRequests;
    options.suspendedTimeLimitMs = waitingRequestTimeLimitMs;
    auto server = Platform::service<platform::HttpEngine>().createServer(buildRouter(), options);
    server->start(address, listenPort);
    _stopped = false;
    _server = std::move(server);
    qCInfo(lcHttp).noquote() << QStringLiteral("HttpServerService listening on %1:%2").arg(address).arg(_server->port());
    try {
        const int removed = _db->cleanExpiredSessions();
        if (removed > 0)
            qCInfo(lcHttp) << "HttpServerService removed" << removed << "expired upload sessions";
    } catch (const std::exception &e) {
        qCWarning(lcHttp).noquote() << QStringLiteral("HttpServerService clean-up error: ") + errorText(e);
    }
}

QCoro::Task<> HttpServerService::stop() {
    _stopped = true;
    if (_server) {
        _server->stop();
        _server.reset();
    }
    co_return;
}

bool HttpServerService::_isAuthorized(const std::optional<QString> &uid) const {
    QString expected = _pairedUid;
    if (expected.isEmpty())
        expected = signedInUid();
    return !expected.isEmpty() && uid && *uid == expected;
}

platform::HttpRouter HttpServerService::buildRouter() {
    platform::HttpRouter router;
    router.get(QStringLiteral("/ping"), [this](HttpRequest &r) { return _handlePing(r); });
    router.post(QStringLiteral("/auth/token"), [this](HttpRequest &r) { return _handleAuthToken(r); });
    router.post(QStringLiteral("/upload/init"), [this](HttpRequest &r) { return _handleInit(r); });
    router.get(QStringLiteral("/upload/<id>/status"),
               [this](HttpRequest &r) { return _handleStatus(r, r.parameter(u"id")); });
    platform::HttpStreamingRoute chunkRoute;
    chunkRoute.maxLength = chunkSize;
    chunkRoute.open = [this](HttpRequest &r) { return _handleChunk(r, r.parameter(u"id"), r.parameter(u"chunk")); };
    chunkRoute.refuse = [](const HttpRequest &r, int status, const QString &reason) {
        TransferManager::instance().failTransfer(r.parameter(u"id"), reason);
        return HttpResponse::text(status, QStringLiteral("Chunk error: ") + reason);
    };
    router.addStreaming("PUT", QStringLiteral("/upload/<id>/<chunk>"), std::move(chunkRoute));
    router.post(QStringLiteral("/upload/<id>/complete"),
                [this](HttpRequest &r) { return _handleComplete(r, r.parameter(u"id")); });
    router.post(QStringLiteral("/media/delete"), [this](HttpRequest &r) { return _handleDeleteMedia(r); });
    router.post(QStringLiteral("/disconnect"), [this](HttpRequest &r) { return _handleDisconnect(r); });
    return router;
}

QCoro::Task<HttpResponse> HttpServerService::_handlePing(HttpRequest &) {
    if (_pairedUid.isEmpty()) {
        try {
            _pairedUid = Platform::service<platform::Preferences>()
                             .getString(QStringLiteral("paired_uid"))
                             .value_or(QString());
        } catch (const std::exception &) {
            // A ping must answer even without preferences.
        }
    }
    const QString uid = _pairedUid.isEmpty() ? signedInUid() : _pairedUid;
    co_return HttpResponse::json(200, OrderedJsonObject{{QStringLiteral("status"), QStringLiteral("online")},
                                                        {QStringLiteral("uid"), uid}});
}

QCoro::Task<HttpResponse> HttpServerService::_handleAuthToken(HttpRequest &request) {
    try {
        const QJsonObject body = request.jsonObject();
        const std::optional<QString> token = optionalString(body, QStringLiteral("token"));
        if (!token || token->isEmpty())
            co_return jsonError(400, QStringLiteral("Missing token parameter"));

        QString uid;
        std::optional<platform::CloudUser> user;
        try {
            co_await Platform::service<platform::AccountService>().signInWithCustomToken(*token);
            user = signedInUser();
            uid = user ? user->uid : QString();
        } catch (const std::exception &e) {
            qCWarning(lcHttp).noquote() << QStringLiteral("HttpServerService signInWithCustomToken error (handled): ") +
                                               errorText(e);
        }
        QString email = user && !user->email.isEmpty()
                            ? user->email
                            : optionalString(body, QStringLiteral("email")).value_or(QString());
        if (uid.isEmpty())
            co_return jsonError(500, QStringLiteral("Failed to establish paired session: missing UID"));

        auto &preferences = Platform::service<platform::Preferences>();
        preferences.setString(QStringLiteral("paired_uid"), uid);
        if (!email.isEmpty())
            preferences.setString(QStringLiteral("paired_email"), email);
        _pairedUid = uid;
        QMetaObject::invokeMethod(this, [this, uid] { emit onAuthSuccess(uid); }, Qt::QueuedConnection);
        co_return HttpResponse::json(200, OrderedJsonObject{{QStringLiteral("success"), true},
                                                            {QStringLiteral("uid"), uid},
                                                            {QStringLiteral("email"), email}});
    } catch (const std::exception &e) {
        co_return jsonError(500, errorText(e));
    }
}

QCoro::Task<HttpResponse> HttpServerService::_handleInit(HttpRequest &request) {
    try {
        const QJsonObject body = request.jsonObject();
        if (!_isAuthorized(namedAccount(request, body)))
            co_return jsonError(403, unauthorizedError);

        UploadSession session;
        session.fileName = requiredString(body, QStringLiteral("fileName"));
        session.totalChunks = requiredInteger(body, QStringLiteral("totalChunks"));
        session.totalBytes = requiredInteger(body, QStringLiteral("totalBytes"));
        session.mediaId = optionalString(body, QStringLiteral("mediaId")).value_or(QString());
        session.surveyId = optionalString(body, QStringLiteral("surveyId")).value_or(QString());
        session.mediaType = optionalString(body, QStringLiteral("mediaType")).value_or(QStringLiteral("photo"));
        session.gpsLocation = optionalString(body, QStringLiteral("gpsLocation"));
        const QString vehicleNumber = optionalString(body, QStringLiteral("vehicleNumber")).value_or(QString()).trimmed();
        const QString ownerName = optionalString(body, QStringLiteral("ownerName")).value_or(QString()).trimmed();
        session.folderName = StorageSettingsService::_buildFolderName(vehicleNumber, ownerName, *session.surveyId);
        if (!isSinglePathComponent(session.fileName))
            throw Error(QStringLiteral("file name \"%1\" is not a single path component").arg(session.fileName));
        if (!isSinglePathComponent(*session.folderName))
            throw Error(QStringLiteral("folder name \"%1\" is not a single path component").arg(*session.folderName));
        // The media id names the upload record in the cloud; it must not reach another document.
        if (!session.mediaId->isEmpty() && !isSinglePathComponent(*session.mediaId))
            throw Error(QStringLiteral("media id \"%1\" is not a single path component").arg(*session.mediaId));

        session.uploadId = QUuid::createUuid().toString(QUuid::WithoutBraces);
        const QString directory = uploadDirectory();
        if (!QDir().mkpath(directory))
            throw Error(QStringLiteral("cannot create the upload folder %1").arg(directory));
        session.filePath = directory + QStringLiteral("/brevanta_upload_") + session.uploadId;
        session.lastChunk = -1;
        session.createdAt = QDateTime::currentMSecsSinceEpoch();
        session.completed = false;
        sessionStore().insert(session);

        QFile file(session.filePath);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            throw Error(QStringLiteral("cannot create %1: %2").arg(session.filePath, file.errorString()));
        file.close();

        TransferManager::instance().startTransfer(session.fileName, session.uploadId,
                                                  QString::fromLatin1(TransferItem::sourceDirect), session.surveyId,
                                                  session.totalBytes, vehicleNumber);
        co_return HttpResponse::json(200, OrderedJsonObject{{QStringLiteral("uploadId"), session.uploadId}});
    } catch (const std::exception &e) {
        co_return HttpResponse::text(500, QStringLiteral("Init failed: ") + errorText(e));
    }
}

QCoro::Task<HttpResponse> HttpServerService::_handleStatus(HttpRequest &, QString uploadId) {
    std::optional<UploadSession> session;
    try {
        session = sessionStore().find(uploadId);
    } catch (const std::exception &e) {
        qCWarning(lcHttp).noquote() << QStringLiteral("HttpServerService status error: ") + errorText(e);
        co_return HttpResponse::text(500, QStringLiteral("Internal Server Error"));
    }
    if (!session)
        co_return HttpResponse::text(404, QStringLiteral("Session not found"));
    co_return HttpResponse::json(200, OrderedJsonObject{{QStringLiteral("lastChunk"), session->lastChunk}});
}

QCoro::Task<HttpStreamStart> HttpServerService::_handleChunk(HttpRequest &, QString uploadId, QString chunkText) {
    try {
        bool ok = false;
        const qint64 chunk = chunkText.toLongLong(&ok);
        if (!ok)
            throw Error(QStringLiteral("piece index \"%1\" is not an integer").arg(chunkText));
        // Its offset, and the end of a whole piece there, must fit in a file offset.
        if (chunk < 0 || chunk > (std::numeric_limits<qint64>::max() - chunkSize) / chunkSize)
            throw Error(QStringLiteral("piece index %1 is out of range").arg(chunk));
        const std::optional<UploadSession> session = sessionStore().find(uploadId);
        if (!session)
            co_return HttpStreamStart::reject(HttpResponse::text(404, QStringLiteral("Session not found")));
        // No O_CREAT: a temporary file that is gone (the session was completed) is not remade.
        const int fd = ::open(QFile::encodeName(session->filePath).constData(), O_WRONLY | O_CLOEXEC);
        if (fd < 0)
            throw Error(systemError(QStringLiteral("cannot open the upload file")));
        co_return HttpStreamStart::accept(std::make_unique<ChunkSink>(fd, uploadId, chunk));
    } catch (const std::exception &e) {
        TransferManager::instance().failTransfer(uploadId, errorText(e));
        co_return HttpStreamStart::reject(HttpResponse::text(500, QStringLiteral("Chunk error: ") + errorText(e)));
    }
}

QCoro::Task<HttpResponse> HttpServerService::_handleComplete(HttpRequest &, QString uploadId) {
    std::optional<UploadSession> session;
    try {
        session = sessionStore().find(uploadId);
    } catch (const std::exception &e) {
        TransferManager::instance().failTransfer(uploadId, errorText(e));
        co_return HttpResponse::text(500, QStringLiteral("Complete failed: ") + errorText(e));
    }
    if (!session)
        co_return HttpResponse::text(404, QStringLiteral("Session not found"));
    try {
        const QString directory = targetDirectory(co_await StorageSettingsService::instance().getMediaDirectory(), *session);
        if (!QDir().mkpath(directory))
            throw Error(QStringLiteral("cannot create the folder %1").arg(directory));
        const QString finalPath = joinPathComponent(directory, session->fileName);

        // A repeated complete (its answer was lost) finds the file in place and keeps it.
        const bool alreadyInPlace = session->completed && QFileInfo(finalPath).isFile();
        if (!alreadyInPlace) {
            const QString temporaryPath = session->filePath;
            // Moving (or, across disks, copying) and flushing wait for the disk: off the event loop.
            std::function<void()> moveAndFlush = [temporaryPath, finalPath, directory, uploadId] {
                moveIntoPlace(temporaryPath, finalPath, uploadId);
                syncFile(finalPath, false);
                syncFile(directory, true);
            };
            co_await onWorker(std::move(moveAndFlush));
            sessionStore().markCompleted(uploadId);
        }

        QString account = _pairedUid.isEmpty() ? signedInUid() : _pairedUid;
        if (!account.isEmpty()) {
            const QString mediaId = session->mediaId.value_or(QString());
            if (!isSinglePathComponent(account) || (!mediaId.isEmpty() && !isSinglePathComponent(mediaId)))
                throw Error(QStringLiteral("the account or media id cannot name a cloud record"));
            platform::DocumentStore *store = nullptr;
            try {
                store = &Platform::service<platform::DocumentStore>();
            } catch (const platform::ServiceUnavailable &e) {
                // A program without a cloud has nowhere to record it; the file itself is safe.
                qCWarning(lcHttp).noquote() << QStringLiteral("HttpServerService cloud record skipped: ") + errorText(e);
            }
            if (store) {
                const QString recordId = mediaId.isEmpty() ? store->newDocumentId() : mediaId;
                QVariantMap record;
                record.insert(QStringLiteral("fileName"), session->fileName);
                record.insert(QStringLiteral("status"), QStringLiteral("downloaded"));
                record.insert(QStringLiteral("source"), QStringLiteral("lan"));
                record.insert(QStringLiteral("downloadedAt"), QVariant::fromValue(platform::ServerTimestamp{}));
                // The file is in place: once the record is queued durably, the answer need not
                // wait for the network. Only a write refused before it is queued fails here.
                co_await store->setDocument(QStringLiteral("user_uploads/%1/files/%2").arg(account, recordId), record,
                                            true, platform::WriteWait::Queued);
            }
        }
        TransferManager::instance().completeTransfer(uploadId, finalPath);
        co_return HttpResponse::json(200, OrderedJsonObject{{QStringLiteral("success"), true}});
    } catch (const std::exception &e) {
        TransferManager::instance().failTransfer(uploadId, errorText(e));
        co_return HttpResponse::text(500, QStringLiteral("Complete failed: ") + errorText(e));
    }
}

QCoro::Task<HttpResponse> HttpServerService::_handleDeleteMedia(HttpRequest &request) {
    try {
        const QJsonObject body = request.jsonObject();
        if (!_isAuthorized(namedAccount(request, body)))
            co_return jsonError(403, unauthorizedError);
        const QString mediaId = optionalString(body, QStringLiteral("mediaId")).value_or(QString());
        const QString fileName = optionalString(body, QStringLiteral("fileName")).value_or(QString());
        const QString surveyId = optionalString(body, QStringLiteral("surveyId")).value_or(QString());
        const QString folderName = optionalString(body, QStringLiteral("folderName")).value_or(QString());

        const QString root = co_await StorageSettingsService::instance().getMediaDirectory();
        bool deleted = false;
        if (isSinglePathComponent(fileName)) {
            QStringList candidates;
            if (!folderName.isEmpty() && isSinglePathComponent(folderName))
                candidates << joinPathComponent(joinPathComponent(root, folderName), fileName);
            if (!surveyId.isEmpty() && isSinglePathComponent(surveyId))
                candidates << joinPathComponent(joinPathComponent(root, surveyId), fileName);
            candidates << joinPathComponent(root, fileName);
            for (const QString &candidate : candidates) {
                if (QFileInfo(candidate).isFile() && QFile::remove(candidate))
                    deleted = true;
            }
            if (!deleted && QFileInfo(root).isDir()) {
                // Links are neither followed nor deleted: they may lead outside the media root.
                QDirIterator files(root, QDir::Files | QDir::NoSymLinks | QDir::Hidden, QDirIterator::Subdirectories);
                while (files.hasNext()) {
                    const QString path = files.next();
                    if (files.fileName() == fileName) {
                        deleted = QFile::remove(path);
                        break;
                    }
                }
            }
        }
        try {
            if (!mediaId.isEmpty())
                sessionStore().removeByMediaId(mediaId);
            else if (!fileName.isEmpty())
                sessionStore().removeByFileName(fileName);
        } catch (const std::exception &e) {
            qCWarning(lcHttp).noquote() << QStringLiteral("HttpServerService delete sessions error: ") + errorText(e);
        }
        co_return HttpResponse::json(200, OrderedJsonObject{{QStringLiteral("success"), true},
                                                            {QStringLiteral("deleted"), deleted}});
    } catch (const std::exception &e) {
        co_return HttpResponse::text(500, QStringLiteral("Delete media failed: ") + errorText(e));
    }
}

QCoro::Task<HttpResponse> HttpServerService::_handleDisconnect(HttpRequest &) {
    qCInfo(lcHttp).noquote() << QStringLiteral("HttpServerService: Received unpair/disconnect request from mobile");
    QMetaObject::invokeMethod(this, [this] { emit onDisconnectRequested(); }, Qt::QueuedConnection);
    co_return HttpResponse::json(200, OrderedJsonObject{{QStringLiteral("success"), true},
                                                        {QStringLiteral("message"), QStringLiteral("Unpairing acknowledged")}});
}

} // namespace kelvaro::app
