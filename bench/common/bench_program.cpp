/*
 * Runs the program as a child process in a home folder of its own and drives it through start,
 * signIn, kill and stop. start writes the settings file, builds the environment, launches the
 * binary and polls GET /ping, so signIn belongs after a successful start. The child's output goes
 * to one log file, whose last lines are printed when a start or a sign-in fails. The memory and
 * descriptor figures are read from /proc under the child's pid, so they have to be taken while it
 * runs.
 */
#include "bench_program.h"

#include "bench_common.h"

#include "lan_api.h"
#include "pairing.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QThread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

namespace kelvaro::bench {

using namespace kelvaro::phone;

bool portAnswers(quint16 port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

ProgramUnderBench::ProgramUnderBench(QString binary, QString home, QString uid, QString logPath, QStringList env,
                                     QString mediaRoot)
    : _binary(std::move(binary)), _home(std::move(home)), _uid(std::move(uid)), _logPath(std::move(logPath)),
      _env(std::move(env)), _mediaRoot(std::move(mediaRoot)) {}

ProgramUnderBench::~ProgramUnderBench() { stop(); }

bool ProgramUnderBench::start() {
    if (!QFileInfo(_binary).isExecutable()) {
        std::printf("  kelvaro not found at %s: build the target kelvaro or pass --kelvaro PATH\n", qPrintable(_binary));
        return false;
    }
    // Checked before the launch, because the ping loop below could otherwise be answered by a
    // different process and report a start that never happened.
    if (portAnswers(kProgramPort)) {
        std::printf("  port %u is already in use: stop whatever listens there first\n", kProgramPort);
        return false;
    }
    for (const char *sub : {"/.config/Kelvaro", "/.local/share", "/.local/state", "/.cache", "/tmp", "/run"})
        QDir().mkpath(_home + QLatin1String(sub));
    QFile::setPermissions(_home + QStringLiteral("/run"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QFile settings(_home + QStringLiteral("/.config/Kelvaro/Kelvaro Computer.conf"));
    // The dashboard's reachability probe stays on this machine.
    QByteArray text = "[General]\npaired_uid=" + _uid.toUtf8() +
                      "\nautostart_enabled=false\nreachability_resolver=127.0.0.1:9\nreachability_host=localhost\n";
    if (!_mediaRoot.isEmpty())
        text += "custom_media_directory=" + _mediaRoot.toUtf8() + "\n";
    // WriteOnly truncates, so each start writes the settings afresh and drops whatever an earlier
    // run stored in this file.
    if (!settings.open(QIODevice::WriteOnly) || settings.write(text) < 0)
        return false;
    settings.close();

    // The child inherits this environment without the display and session bus variables, so it
    // does not find the user's desktop, and with its home, cache and temporary folders moved under
    // _home.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"})
        env.remove(QString::fromLatin1(name));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("HOME"), _home);
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), _home + QStringLiteral("/.config"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), _home + QStringLiteral("/.local/share"));
    env.insert(QStringLiteral("XDG_STATE_HOME"), _home + QStringLiteral("/.local/state"));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), _home + QStringLiteral("/.cache"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), _home + QStringLiteral("/run"));
    env.insert(QStringLiteral("TMPDIR"), _home + QStringLiteral("/tmp"));
    // Inserted last, so a caller's pair replaces a value set above, as with QT_QPA_PLATFORM=xcb
    // over offscreen. Only the first equals sign separates: "A=b=c" sets A to "b=c".
    for (const QString &pair : _env)
        env.insert(pair.section(QLatin1Char('='), 0, 0), pair.section(QLatin1Char('='), 1));

    _process = std::make_unique<QProcess>();
    _process->setProcessEnvironment(env);
    _process->setWorkingDirectory(_home);
    _process->setProcessChannelMode(QProcess::MergedChannels);
    // Appending keeps the output of earlier starts when one object is killed and started again.
    _process->setStandardOutputFile(_logPath, QIODevice::Append);
    _process->start(_binary, {});
    if (!_process->waitForStarted(10000)) {
        std::printf("  cannot start kelvaro: %s\n", qPrintable(_process->errorString()));
        return false;
    }
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 30'000 && _process->state() == QProcess::Running) {
        try {
            // Each try opens a new connection with a 2 s limit of its own; a refused or silent
            // port throws and is tried again after 50 ms.
            HttpConnection connection("127.0.0.1", kProgramPort, std::chrono::seconds(2));
            lan::ping(connection);
            return true;
        } catch (const std::exception &) {
            QThread::msleep(50);
        }
    }
    std::printf("  kelvaro did not answer GET /ping within 30 s; last lines of %s:\n%s\n", qPrintable(_logPath),
                qPrintable(lastLogLines(15)));
    stop();
    return false;
}

bool ProgramUnderBench::signIn() {
    try {
        HttpConnection connection("127.0.0.1", kProgramPort, std::chrono::seconds(30));
        lan::handOverToken(connection, demoCustomToken(_uid), QString());
        return true;
    } catch (const std::exception &e) {
        std::printf("  token hand-over failed (%s): complete may wait for its cloud record; last lines of %s:\n%s\n", e.what(),
                    qPrintable(_logPath), qPrintable(lastLogLines(15)));
        return false;
    }
}

void ProgramUnderBench::kill() {
    if (!isRunning())
        return;
    _process->kill();
    // Waiting here means a caller can open the database or start again right after kill() without
    // meeting the old process.
    _process->waitForFinished(10000);
}

void ProgramUnderBench::stop() {
    if (!isRunning())
        return;
    _process->terminate();
    if (!_process->waitForFinished(5000))
        kill();
}

bool ProgramUnderBench::isRunning() const { return _process && _process->state() != QProcess::NotRunning; }

// Without a process this gives 0; /proc has no entry for pid 0, so the figures below then come
// back empty.
qint64 ProgramUnderBench::pid() const { return _process ? _process->processId() : 0; }

std::optional<qint64> ProgramUnderBench::privateKiB() const {
    QFile rollup(QStringLiteral("/proc/%1/smaps_rollup").arg(pid()));
    if (!rollup.open(QIODevice::ReadOnly))
        return std::nullopt;
    qint64 total = 0;
    for (const QByteArray &line : rollup.readAll().split('\n')) {
        // Adds two lines of the roll-up: "Private_Clean: 100 kB" and "Private_Dirty: 900 kB" give
        // 1000.
        if (line.startsWith("Private_Clean:") || line.startsWith("Private_Dirty:"))
            total += line.split(':').value(1).trimmed().split(' ').first().toLongLong();
    }
    return total;
}

std::optional<int> ProgramUnderBench::openDescriptors() const {
    const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid()));
    if (!fds.exists())
        return std::nullopt;
    // System is needed because descriptors of sockets and pipes appear as links to names that do
    // not exist as files, which QDir leaves out otherwise.
    return int(fds.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System).size());
}

QString ProgramUnderBench::lastLogLines(int count) const { return lastLines(_logPath, count); }

} // namespace kelvaro::bench
