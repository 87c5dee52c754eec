/*
 * Starts two child processes in a fixed order and checks that the second one is reachable through
 * the first. start() runs dbus-daemon, reads the bus address from its output, then starts
 * gnome-keyring-daemon with that address and a temporary home, and asks the bus until the secrets
 * name has an owner. A failure fills _error and leaves running what had already started; stop(),
 * also called by the destructor, ends it.
 */
#include "secret_service.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcessEnvironment>
#include <QThread>

namespace kelvaro::test {

namespace {

bool nameHasOwner(const QString &address, const QString &name) {
    QProcess query;
    query.start(QStringLiteral("dbus-send"), {QStringLiteral("--bus=") + address, QStringLiteral("--print-reply"),
                                              QStringLiteral("--dest=org.freedesktop.DBus"), QStringLiteral("/"),
                                              QStringLiteral("org.freedesktop.DBus.NameHasOwner"), QStringLiteral("string:") + name});
    // dbus-send prints the reply as text, so the answer is found by searching it. A query that
    // times out or cannot run counts as "no owner", and start() simply asks again.
    return query.waitForFinished(5000) && query.readAllStandardOutput().contains("boolean true");
}

} // namespace

bool SecretService::start() {
    if (!_home.isValid()) {
        _error = QStringLiteral("no temporary folder");
        return false;
    }
    // --nofork keeps the daemon as our direct child, so stop() can end it through _bus.
    // --print-address=1 writes the address to its standard output.
    _bus.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--session"), QStringLiteral("--nofork"),
                                               QStringLiteral("--print-address=1")});
    if (!_bus.waitForStarted(5000)) {
        _error = QStringLiteral("dbus-daemon does not start: ") + _bus.errorString();
        return false;
    }
    QElapsedTimer clock;
    clock.start();
    // Wait for a whole line, since a partial read would give a cut-off address.
    while (!_bus.canReadLine() && clock.elapsed() < 10000)
        _bus.waitForReadyRead(200);
    _address = QString::fromUtf8(_bus.readLine()).trimmed();
    if (_address.isEmpty()) {
        _error = QStringLiteral("dbus-daemon gave no address");
        return false;
    }

    // The keyring keeps its files in a home of its own.
    const QString home = _home.path();
    QDir().mkpath(home + QStringLiteral("/run"));
    // A runtime directory must be accessible to its owner alone.
    QFile::setPermissions(home + QStringLiteral("/run"), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Without this the keyring would go to the bus of the surrounding session, and the query below
    // would not find it on ours.
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), _address);
    environment.insert(QStringLiteral("HOME"), home);
    environment.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/data"));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/config"));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), home + QStringLiteral("/run"));
    _keyring.setProcessEnvironment(environment);
    // Merged, so that the error text below also includes what the keyring wrote to standard error.
    _keyring.setProcessChannelMode(QProcess::MergedChannels);
    _keyring.start(QStringLiteral("gnome-keyring-daemon"),
                   {QStringLiteral("--foreground"), QStringLiteral("--unlock"), QStringLiteral("--components=secrets")});
    if (!_keyring.waitForStarted(5000)) {
        _error = QStringLiteral("gnome-keyring-daemon does not start: ") + _keyring.errorString();
        return false;
    }
    // The login keyring is made with this password, and unlocked.
    _keyring.write("kelvaro-test-keyring");
    // QProcess writes only from an event loop, and none runs while this waits: push it now.
    _keyring.waitForBytesWritten(5000);
    // The password has no newline; end of file marks its end.
    _keyring.closeWriteChannel();
    clock.restart();
    while (!nameHasOwner(_address, QStringLiteral("org.freedesktop.secrets"))) {
        if (clock.elapsed() > 15000 || _keyring.state() == QProcess::NotRunning) {
            _error = QStringLiteral("no Secret Service on the bus (the keyring %1): %2")
                         .arg(_keyring.state() == QProcess::NotRunning ? QStringLiteral("ended with %1").arg(_keyring.exitCode())
                                                                       : QStringLiteral("runs"),
                              QString::fromUtf8(_keyring.readAll()));
            return false;
        }
        QThread::msleep(100);
    }
    return true;
}

void SecretService::stop() {
    // The keyring goes first, while its bus is still there. Each process gets 5 s to end after
    // terminate(), then is killed; one that is not running is skipped, so calling this twice does
    // no harm.
    for (QProcess *process : {&_keyring, &_bus}) {
        if (process->state() == QProcess::NotRunning)
            continue;
        process->terminate();
        if (!process->waitForFinished(5000))
            process->kill();
        process->waitForFinished(2000);
    }
}

} // namespace kelvaro::test
