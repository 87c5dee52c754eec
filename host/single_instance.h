#pragma once

#include <QLockFile>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class QLocalServer;

namespace kelvaro::host {

// One running program per user. The first start holds a lock file and listens on a local
// socket; a later start finds the lock held, asks the running copy to show its window and
// ends, also when that copy does not answer (busy, or stuck): two copies would fight over the
// port, the session database and the cache. A lock left by a copy that crashed is taken over
// (its process no longer exists). Lock and socket live only in the user's private runtime
// folder, never in a folder other users can write to.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    // `folder` holds the lock and the socket (privateFolder() by default).
    explicit SingleInstance(QString folder = {});
    ~SingleInstance() override;

    // The user's runtime folder when it is the user's own and closed to others (XDG_RUNTIME_DIR
    // on Linux), otherwise a folder of the user's own made with mode 0700; "" when neither can be had.
    static QString privateFolder();

    enum class Outcome { First, HandedOver, AlreadyRunning, Failed };
    // First: this process runs the program and `onShowRequested` is called for every later
    // start. HandedOver: a running copy was told to show itself. AlreadyRunning: a live copy
    // holds the lock but did not answer. Failed: no private folder, or a lock that cannot be
    // made at all (the program then runs anyway: a broken lock must not keep the surveyor out).
    Outcome claim(std::function<void()> onShowRequested);

    QString lockPath() const { return _lockPath; }
    QString serverName() const { return _serverName; }
    // The process holding the lock, as its lock file says; 0 when unknown.
    qint64 holder() const;

private:
    bool _handOver();

    QString _lockPath;
    QString _serverName;
    std::unique_ptr<QLockFile> _lock;
    QLocalServer *_server = nullptr;
};

} // namespace kelvaro::host
