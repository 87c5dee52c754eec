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
// ends. A lock left by a copy that crashed is taken over (its process no longer exists).
class SingleInstance : public QObject {
    Q_OBJECT
public:
    // `folder` holds the lock and the socket (the user's runtime folder by default).
    explicit SingleInstance(QString folder = {});
    ~SingleInstance() override;

    enum class Outcome { First, HandedOver, Failed };
    // First: this process runs the program and `onShowRequested` is called for every later
    // start. HandedOver: a running copy was told to show itself. Failed: neither worked
    // (the program then runs anyway: a lost hand-over must not keep the surveyor out).
    Outcome claim(std::function<void()> onShowRequested);

    QString lockPath() const { return _lockPath; }
    QString serverName() const { return _serverName; }

private:
    bool _handOver();

    QString _lockPath;
    QString _serverName;
    std::unique_ptr<QLockFile> _lock;
    QLocalServer *_server = nullptr;
};

} // namespace kelvaro::host
