/*
 * Runs a private document store emulator as a child java process and supplies the small network
 * helpers around it. The constructor fixes a loopback port and writes the rules file, so each
 * later start() reuses both. start() finds the jar, launches java and returns true only once the
 * port accepts a connection; its failures leave their reason in _error. stop() kills the process
 * and drops it, after which start() can be called again.
 */
#include "emulator.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

namespace kelvaro::test {

namespace {

// The emulator's jar, found through the package that installs it.
QString emulatorJar() {
    QProcess dpkg;
    // Without dpkg or the package no output line matches, so the result is empty and start()
    // reports the emulator as not installed.
    dpkg.start(QStringLiteral("dpkg"), {QStringLiteral("-L"), QStringLiteral("google-cloud-cli-firestore-emulator")});
    dpkg.waitForFinished(10000);
    for (const QString &line : QString::fromLocal8Bit(dpkg.readAllStandardOutput()).split(QLatin1Char('\n'))) {
        if (line.endsWith(QLatin1String("/cloud-firestore-emulator.jar")))
            return line.trimmed();
    }
    return {};
}

} // namespace

QString sharedEmulatorHost() {
    const QString host = qEnvironmentVariable("FIRESTORE_EMULATOR_HOST").trimmed();
    return host.isEmpty() ? QStringLiteral("127.0.0.1:8080") : host;
}

bool waitForPort(const QString &hostAndPort, int timeoutMs) {
    const qsizetype colon = hostAndPort.lastIndexOf(QLatin1Char(':'));
    const QString host = hostAndPort.left(colon);
    const quint16 port = quint16(hostAndPort.mid(colon + 1).toUInt());
    QDeadlineTimer deadline(timeoutMs);
    // The deadline is checked after an attempt, so even a zero timeout tries once, and the last
    // round can overrun the limit by its 500 ms connect and 100 ms pause.
    do {
        QTcpSocket socket;
        socket.connectToHost(host, port);
        if (socket.waitForConnected(500))
            return true;
        QTest::qWait(100);
    } while (!deadline.hasExpired());
    return false;
}

quint16 freeLoopbackPort() {
    QTcpServer server;
    // Port 0 lets the system choose. The socket closes on return, which leaves the number for
    // another process to bind.
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

QString uniqueId(const QString &prefix) {
    // 64 random bits in base 36 add at most 13 digits and lower-case letters, which fit in a
    // document path.
    return prefix + QString::number(QRandomGenerator::global()->generate64(), 36);
}

OwnEmulator::OwnEmulator(const QString &rules) : _port(freeLoopbackPort()) {
    if (!rules.isEmpty()) {
        _rulesFile = _dir.filePath(QStringLiteral("store.rules"));
        QFile file(_rulesFile);
        if (file.open(QIODevice::WriteOnly))
            file.write(rules.toUtf8());
    }
}

OwnEmulator::~OwnEmulator() { stop(); }

QString OwnEmulator::host() const { return QStringLiteral("127.0.0.1:%1").arg(_port); }

bool OwnEmulator::isRunning() const { return _process && _process->state() == QProcess::Running; }

bool OwnEmulator::start() {
    const QString jar = emulatorJar();
    if (jar.isEmpty() || !QFileInfo::exists(jar)) {
        _error = QStringLiteral("the document store emulator is not installed (package google-cloud-cli-firestore-emulator)");
        return false;
    }
    // java itself, not the wrapper script, so that stopping this process id stops the emulator.
    QStringList arguments{QStringLiteral("-Duser.language=en"), QStringLiteral("-cp"), jar,
                          QStringLiteral("com.google.cloud.datastore.emulator.firestore.CloudFirestore"),
                          QStringLiteral("--host=127.0.0.1"), QStringLiteral("--port=%1").arg(_port),
                          QStringLiteral("--project_id=demo-kelvaro")};
    if (!_rulesFile.isEmpty())
        arguments.append(QStringLiteral("--rules=") + _rulesFile);
    _process = std::make_unique<QProcess>();
    // Its stack traces for refused calls would drown the test's own output.
    _process->setStandardOutputFile(QProcess::nullDevice());
    _process->setStandardErrorFile(QProcess::nullDevice());
    _process->start(QStringLiteral("java"), arguments);
    if (!_process->waitForStarted(10000)) {
        _error = QStringLiteral("java did not start: ") + _process->errorString();
        return false;
    }
    // A started process is not yet a listening one: java still has to load the emulator, so
    // readiness is judged by the port.
    if (!waitForPort(host(), 60000)) {
        _error = QStringLiteral("the emulator did not open port %1 within 60 s").arg(_port);
        stop();
        return false;
    }
    return true;
}

void OwnEmulator::stop() {
    if (!_process)
        return;
    if (_process->state() != QProcess::NotRunning) {
        _process->kill(); // SIGKILL to this process id: the abrupt end an outage looks like
        // Waiting for the exit lets a following start() bind the same port again.
        _process->waitForFinished(10000);
    }
    _process.reset();
}

} // namespace kelvaro::test
