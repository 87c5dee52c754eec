// The real program, started as a user would on a bare machine: it must reach its window.
#include "test_main.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>

#include <csignal>
#include <optional>
#include <sys/stat.h>

class TestProgramStart : public QObject {
    Q_OBJECT

    QProcess program;

    QString runUntilWindow(const QStringList &launcher, const QStringList &unset = {}) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "DBUS_SESSION_BUS_ADDRESS"})
            env.remove(QString::fromLatin1(name));
        for (const QString &name : unset)
            env.remove(name);
        program.setProcessEnvironment(env);
        program.setProcessChannelMode(QProcess::MergedChannels);
        const QStringList command = launcher + QStringList{QStringLiteral(KELVARO_BINARY)};
        program.start(command.first(), command.mid(1));
        if (!program.waitForStarted(10000))
            return {};
        QString output;
        for (int i = 0; i < 200 && !output.contains(QLatin1String("Main window shown")); ++i) {
            program.waitForReadyRead(100);
            output += QString::fromUtf8(program.readAll());
        }
        // Give the later lines of start-up their chance to appear too.
        program.waitForReadyRead(300);
        output += QString::fromUtf8(program.readAll());
        return output;
    }

    // Starts the program again beside the running one; its output once it ended by itself
    // with status 0, nullopt otherwise.
    std::optional<QString> secondStart() {
        QProcess second;
        second.setProcessEnvironment(program.processEnvironment());
        second.setProcessChannelMode(QProcess::MergedChannels);
        second.start(QStringLiteral(KELVARO_BINARY), {});
        if (!second.waitForFinished(30000)) {
            second.kill();
            second.waitForFinished(5000);
            return std::nullopt;
        }
        if (second.exitStatus() != QProcess::NormalExit || second.exitCode() != 0)
            return std::nullopt;
        return QString::fromUtf8(second.readAll());
    }

private slots:
    void cleanup() {
        if (program.state() != QProcess::NotRunning) {
            program.terminate();
            if (!program.waitForFinished(5000))
                program.kill();
            program.waitForFinished(5000);
        }
    }

    void startsOnBareMachine() {
        // A file where the documents folder should be: nothing can be written there.
        const QString documents = QDir::homePath() + QStringLiteral("/Documents");
        QFile blocker(documents);
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();

        // No network at all where the machine allows a namespace of our own.
        QStringList launcher;
        const QString unshare = QStandardPaths::findExecutable(QStringLiteral("unshare"));
        if (!unshare.isEmpty() && QProcess::execute(unshare, {"-n", "true"}) == 0)
            launcher = QStringList{unshare, QStringLiteral("-n")};

        QString output = runUntilWindow(launcher);
        QVERIFY2(output.contains(QLatin1String("Main window shown")), qPrintable(output));
        QVERIFY2(output.contains(QLatin1String("No display available: running offscreen")), qPrintable(output));
        QCOMPARE(program.state(), QProcess::Running);
        // Each step reports its failure once at most. The LAN server keeps its session store in
        // the program's own data folder: a documents folder that is a file does not stop it.
        for (const char *step : {"Window manager initialisation error: ", "Launch at login setup error: ",
                                 "TrayService initialize error: ", "Cloud initialisation error: ",
                                 "Firestore offline persistence error: ", "HttpServerService start error: ",
                                 "MdnsService start error: "})
            QVERIFY2(output.count(QLatin1String(step)) <= 1, step);
        // The advertisement's word may come after the window (the LAN server starts first).
        QString later = output;
        for (int i = 0; i < 100 && !later.contains(QLatin1String("MdnsService: ")); ++i) {
            program.waitForReadyRead(100);
            later += QString::fromUtf8(program.readAll());
        }
        output = later;
        QCOMPARE(output.count(QLatin1String("HttpServerService start error: ")), 0);
        QVERIFY2(output.contains(QLatin1String("HttpServerService listening on")), qPrintable(output));
        // The advertisement reports once, whether a DNS-SD daemon is reachable or not.
        QCOMPARE(output.count(QLatin1String("MdnsService: Successfully started")) +
                     output.count(QLatin1String("MdnsService: Error starting mDNS broadcast: ")),
                 1);

        // First start: preferences, token and autostart entry are in place.
        QFile settings(QDir::homePath() + QStringLiteral("/.config/Kelvaro/Kelvaro Computer.conf"));
        QVERIFY(settings.open(QIODevice::ReadOnly));
        const QByteArray stored = settings.readAll();
        QVERIFY(stored.contains("autostart_enabled=true"));
        QVERIFY(stored.contains("pairing_token=kv-"));
        QVERIFY(QFile::exists(QDir::homePath() + QStringLiteral("/.config/autostart/kelvaro.desktop")));
        QVERIFY(QFile::exists(QDir::homePath() + QStringLiteral("/.local/share/Kelvaro/Kelvaro Computer/kelvaro.log")));
    }

    void secondStartHandsOverAndACrashedCopyDoesNotBlock() {
        QString output = runUntilWindow({});
        QVERIFY2(output.contains(QLatin1String("Main window shown")), qPrintable(output));

        const std::optional<QString> secondOutput = secondStart();
        QVERIFY2(secondOutput, "the second start did not end by itself with status 0");
        QVERIFY2(secondOutput->contains(QLatin1String("already running")), qPrintable(*secondOutput));
        QVERIFY2(!secondOutput->contains(QLatin1String("HttpServerService")), qPrintable(*secondOutput));
        for (int i = 0; i < 50 && !output.contains(QLatin1String("A second start asked this copy")); ++i) {
            program.waitForReadyRead(100);
            output += QString::fromUtf8(program.readAll());
        }
        QVERIFY2(output.contains(QLatin1String("A second start asked this copy to show its window")), qPrintable(output));
        QCOMPARE(program.state(), QProcess::Running);

        // A copy that crashed leaves its lock behind; the next start takes over.
        program.kill();
        QVERIFY(program.waitForFinished(5000));
        output = runUntilWindow({});
        QVERIFY2(output.contains(QLatin1String("Main window shown")), qPrintable(output));
        QVERIFY2(!output.contains(QLatin1String("already running")), qPrintable(output));
    }

    // A running copy that does not answer (stopped here, as a hung one would be) still holds
    // the program: a second start says so, ends with status 0, and never becomes a second copy.
    // Without a runtime folder of the session, lock and socket go to a folder of the user's
    // own that nobody else may enter, not to the shared temporary folder.
    void secondStartAgainstAStuckCopyEnds() {
        const QString output = runUntilWindow({}, {QStringLiteral("XDG_RUNTIME_DIR")});
        QVERIFY2(output.contains(QLatin1String("Main window shown")), qPrintable(output));
        const QString folder = QDir::homePath() + QStringLiteral("/.cache/kelvaro-runtime");
        QVERIFY(QFileInfo::exists(folder + QStringLiteral("/kelvaro-computer.lock")));
        struct stat info {};
        QCOMPARE(::stat(QFile::encodeName(folder).constData(), &info), 0);
        QCOMPARE(info.st_mode & 0777, mode_t(0700));

        const qint64 pid = program.processId();
        QCOMPARE(::kill(pid_t(pid), SIGSTOP), 0);
        const auto goOn = qScopeGuard([pid] { ::kill(pid_t(pid), SIGCONT); });
        const std::optional<QString> secondOutput = secondStart();
        QVERIFY2(secondOutput, "the second start did not end by itself with status 0");
        QVERIFY2(secondOutput->contains(QStringLiteral("already running (process %1)").arg(pid)), qPrintable(*secondOutput));
        QVERIFY2(!secondOutput->contains(QLatin1String("HttpServerService")), qPrintable(*secondOutput));
    }
};

KELVARO_TEST_MAIN(TestProgramStart)
#include "tst_program_start.moc"
