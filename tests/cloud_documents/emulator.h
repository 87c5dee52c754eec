#pragma once

#include "kelvaro/platform/documents.h"

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <memory>

namespace kelvaro::test {

// The emulator the suites share: FIRESTORE_EMULATOR_HOST, else 127.0.0.1:8080.
QString sharedEmulatorHost();
// True once something accepts TCP connections at host:port within the time limit.
bool waitForPort(const QString &hostAndPort, int timeoutMs);
quint16 freeLoopbackPort();

// A document store emulator of the test's own, for outages and access rules: started on a
// free loopback port, restarted on the same port, ended by its own process id.
class OwnEmulator {
public:
    // `rules`: text of a rules file, or empty for the emulator's open default.
    explicit OwnEmulator(const QString &rules = QString());
    ~OwnEmulator();

    // Each returns false with the reason in error().
    bool start();
    void stop();
    bool isRunning() const;
    QString host() const;
    QString error() const { return _error; }

private:
    quint16 _port = 0;
    QTemporaryDir _dir;
    QString _rulesFile;
    std::unique_ptr<QProcess> _process;
    QString _error;
};

// A unique identifier so suites running side by side on one emulator never share documents.
QString uniqueId(const QString &prefix);

} // namespace kelvaro::test
