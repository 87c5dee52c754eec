// The real program, started as a user would on a bare machine: it must reach its window.
#include "test_main.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>

class TestProgramStart : public QObject {
    Q_OBJECT

    QProcess program;

    QString runUntilWindow(const QStringList &launcher) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "DBUS_SESSION_BUS_ADDRESS"})
            env.remove(QString::fromLatin1(name));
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

        const QString output = runUntilWindow(launcher);
        QVERIFY2(output.contains(QLatin1String("Main window shown")), qPrintable(output));
        QVERIFY2(output.contains(QLatin1String("No display available: running offscreen")), qPrintable(output));
        QCOMPARE(program.state(), QProcess::Running);
        // Each step reports its failure once at most; the LAN server cannot open its session
        // store in a documents folder that is a file.
        for (const char *step : {"Window manager initialisation error: ", "Launch at login setup error: ",
                                 "TrayService initialize error: ", "Cloud initialisation error: ",
                                 "Firestore offline persistence error: ", "HttpServerService start error: ",
                                 "MdnsService start error: "})
            QVERIFY2(output.count(QLatin1String(step)) <= 1, step);
        QCOMPARE(output.count(QLatin1String("HttpServerService start error: ")), 1);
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

        QProcess second;
        second.setProcessEnvironment(program.processEnvironment());
        second.setProcessChannelMode(QProcess::MergedChannels);
        second.start(QStringLiteral(KELVARO_BINARY), {});
        QVERIFY(second.waitForFinished(15000));
        const QString secondOutput = QString::fromUtf8(second.readAll());
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.exitCode(), 0);
        QVERIFY2(secondOutput.contains(QLatin1String("already running")), qPrintable(secondOutput));
        QVERIFY2(!secondOutput.contains(QLatin1String("HttpServerService")), qPrintable(secondOutput));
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
};

KELVARO_TEST_MAIN(TestProgramStart)
#include "tst_program_start.moc"
