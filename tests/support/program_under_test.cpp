/*
 * Runs the real program as a child process and prepares the files it reads. writeSettings() must
 * come before start(), since the program gets no arguments. start() gathers output until the
 * listening line appears, and output() adds whatever came later.
 */
#include "program_under_test.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>

namespace kelvaro::test {

QByteArray fileSha256(const QString &path) {
    QFile file(path);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // An empty file still gets a real digest; "<missing>" means that it could not be opened or
    // read to its end.
    return file.open(QIODevice::ReadOnly) && hash.addData(&file) ? hash.result().toHex() : QByteArray("<missing>");
}

bool writePatternFile(const QString &path, qsizetype size) {
    QByteArray bytes(size, Qt::Uninitialized);
    // Repeatable bytes that vary: index 1 gives 7919 >> 3 = 989, cut to 221; index 2 gives 1979,
    // cut to 187.
    for (qsizetype i = 0; i < bytes.size(); ++i)
        bytes[i] = char((i * 7919) >> 3);
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

namespace {
const QByteArray kListening = "HttpServerService listening on 0.0.0.0:3511";
}

QString ProgramUnderTest::settingsPath() { return QDir::homePath() + QStringLiteral("/.config/Kelvaro/Kelvaro Computer.conf"); }

QString ProgramUnderTest::keptSignInPath() {
    return QDir::homePath() + QStringLiteral("/.local/share/Kelvaro/Kelvaro Computer/private/sign-in.json");
}

bool ProgramUnderTest::writeSettings(const QByteArray &lines, const QString &mediaRoot) {
    QFile::remove(keptSignInPath());
    QDir().mkpath(QFileInfo(settingsPath()).absolutePath());
    QFile file(settingsPath());
    return file.open(QIODevice::WriteOnly) &&
           file.write("[General]\n" + lines + "autostart_enabled=false\ncustom_media_directory=" + mediaRoot.toUtf8() +
                      // The dashboard's reachability probe stays on this machine.
                      "\nreachability_resolver=127.0.0.1:9\nreachability_host=localhost\n") > 0;
}

bool ProgramUnderTest::start(const QString &binary) {
    _output.clear();
    QProcessEnvironment env = _environment;
    if (env.isEmpty()) {
        env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    }
    _process.setProcessEnvironment(env);
    // The listening line is found whichever stream it is written to.
    _process.setProcessChannelMode(QProcess::MergedChannels);
    _process.start(binary, {});
    if (!_process.waitForStarted(10000))
        return false;
    // At most 150 waits of 100 ms. Searching the accumulated output also finds a line that arrives
    // split over two reads.
    for (int i = 0; i < 150 && !_output.contains(kListening); ++i) {
        _process.waitForReadyRead(100);
        _output += _process.readAll();
    }
    return _output.contains(kListening);
}

void ProgramUnderTest::stop() {
    if (_process.state() == QProcess::NotRunning)
        return;
    _process.terminate();
    if (!_process.waitForFinished(10000))
        _process.kill();
    _process.waitForFinished(5000);
}

QByteArray ProgramUnderTest::output() {
    // Drains what has arrived since the last read without waiting for more.
    _output += _process.readAll();
    return _output;
}

} // namespace kelvaro::test
