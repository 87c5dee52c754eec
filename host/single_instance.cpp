#include "single_instance.h"

#include "kelvaro/platform/log.h"

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>

namespace kelvaro::host {

namespace {
constexpr int handOverTimeoutMs = 3000;
const QByteArray showRequest = QByteArrayLiteral("show\n");
const QByteArray showAnswer = QByteArrayLiteral("ok\n");

QString runtimeFolder() {
    QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (folder.isEmpty())
        folder = QDir::tempPath();
    return folder;
}
} // namespace

SingleInstance::SingleInstance(QString folder) {
    if (folder.isEmpty())
        folder = runtimeFolder();
    QDir().mkpath(folder);
    _lockPath = folder + QStringLiteral("/kelvaro-computer.lock");
    // A full path: the socket lives in the user's own folder, never in a shared one.
    _serverName = folder + QStringLiteral("/kelvaro-computer.socket");
    _lock = std::make_unique<QLockFile>(_lockPath);
    // Held for the life of the process: never considered stale while its owner runs.
    _lock->setStaleLockTime(0);
}

SingleInstance::~SingleInstance() = default;

SingleInstance::Outcome SingleInstance::claim(std::function<void()> onShowRequested) {
    // A lock whose owner died is taken over by tryLock; a live owner's lock is kept.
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
        if (_lock->error() != QLockFile::LockFailedError)
            break;
        if (_handOver())
            return Outcome::HandedOver;
        // The holder is alive but does not answer (still starting, or hung): try once more.
        qint64 pid = 0;
        QString host, app;
        _lock->getLockInfo(&pid, &host, &app);
        qCWarning(lcStartup) << "Single instance: the running copy" << pid << "did not answer";
    }
    return Outcome::Failed;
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
