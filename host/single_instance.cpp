#include "single_instance.h"

#include "kelvaro/platform/log.h"

#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>

#include <sys/stat.h>
#include <unistd.h>

namespace kelvaro::host {

namespace {
constexpr int handOverTimeoutMs = 3000;
const QByteArray showRequest = QByteArrayLiteral("show\n");
const QByteArray showAnswer = QByteArrayLiteral("ok\n");

// A folder of this user's that nobody else may enter.
bool isPrivate(const QString &folder) {
    struct stat info {};
    if (folder.isEmpty() || ::lstat(QFile::encodeName(folder).constData(), &info) != 0)
        return false;
    return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}
} // namespace

QString SingleInstance::privateFolder() {
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (isPrivate(runtime))
        return runtime;
    // Without one: a folder in the user's own cache, closed to others. Never the shared
    // temporary folder, where another user could make the lock or the socket first.
    const QString cache = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    if (cache.isEmpty())
        return {};
    const QString folder = cache + QStringLiteral("/kelvaro-runtime");
    QDir().mkpath(cache);
    ::mkdir(QFile::encodeName(folder).constData(), 0700);
    struct stat info {};
    if (::lstat(QFile::encodeName(folder).constData(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid())
        ::chmod(QFile::encodeName(folder).constData(), 0700);
    return isPrivate(folder) ? folder : QString();
}

SingleInstance::SingleInstance(QString folder) {
    if (folder.isEmpty())
        folder = privateFolder();
    if (folder.isEmpty())
        return;
    _lockPath = folder + QStringLiteral("/kelvaro-computer.lock");
    // A full path: the socket lives in the user's own folder, never in a shared one.
    _serverName = folder + QStringLiteral("/kelvaro-computer.socket");
    _lock = std::make_unique<QLockFile>(_lockPath);
    // Held for the life of the process: never considered stale while its owner runs.
    _lock->setStaleLockTime(0);
}

SingleInstance::~SingleInstance() = default;

qint64 SingleInstance::holder() const {
    qint64 pid = 0;
    QString host, app;
    if (_lock)
        _lock->getLockInfo(&pid, &host, &app);
    return pid;
}

SingleInstance::Outcome SingleInstance::claim(std::function<void()> onShowRequested) {
    if (!_lock) {
        qCWarning(lcStartup) << "Single instance: no private folder for the lock; running without it";
        return Outcome::Failed;
    }
    // A lock whose owner died is taken over by tryLock; a live owner's lock is kept. A copy
    // that does not answer may be on its way out: its lock is tried once more.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (_lock->tryLock(0)) {
            QLocalServer::removeServer(_serverName); // a crashed copy's socket file
            _server = new QLocalServer(this);
            _server->setSocketOptions(QLocalServer::UserAccessOption);
            if (!_server->listen(_serverName)) {
                qCWarning(lcStartup).noquote()
                    << QStringLiteral("Single instance: cannot listen for later starts: ") + _server->errorString();
                return Outcome::First;
            }
            connect(_server, &QLocalServer::newConnection, this, [this, onShowRequested]() {
                while (QLocalSocket *socket = _server->nextPendingConnection()) {
                    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
                    connect(socket, &QLocalSocket::readyRead, socket, [socket, onShowRequested]() {
                        if (!socket->canReadLine())
                            return;
                        if (socket->readLine(64) == showRequest) {
                            qCInfo(lcStartup) << "A second start asked this copy to show its window";
                            socket->write(showAnswer);
                            socket->flush();
                            if (onShowRequested)
                                onShowRequested();
                        }
                        socket->disconnectFromServer();
                    });
                }
            });
            return Outcome::First;
        }
        if (_lock->error() != QLockFile::LockFailedError) {
            qCWarning(lcStartup).noquote() << QStringLiteral("Single instance: cannot use the lock %1; running without it").arg(_lockPath);
            return Outcome::Failed;
        }
        if (attempt == 0 && _handOver())
            return Outcome::HandedOver;
    }
    return Outcome::AlreadyRunning;
}

bool SingleInstance::_handOver() {
    QLocalSocket socket;
    socket.connectToServer(_serverName);
    if (!socket.waitForConnected(handOverTimeoutMs))
        return false;
    socket.write(showRequest);
    if (!socket.waitForBytesWritten(handOverTimeoutMs))
        return false;
    while (!socket.canReadLine())
        if (!socket.waitForReadyRead(handOverTimeoutMs))
            return false;
    return socket.readLine(64) == showAnswer;
}

} // namespace kelvaro::host
