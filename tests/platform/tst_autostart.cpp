// Launch at login: the XDG autostart entry and the LaunchAgent property list.
#include "test_main.h"

#include "autostart/autostart.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QXmlStreamReader>

using namespace kelvaro::platform;

namespace {
// Tests launch at login in its two forms: a desktop entry file and a property list. The desktop
// entry is checked from the outside, by a validator and by launching a real shell script through
// it, and from the inside, by reading back state from hand-written entries. Tests share the one
// entry path, so the file is removed after each of them. The property list is enabled, parsed as
// XML and disabled again, without being loaded by the system.
QString readAll(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// The script writes each argument it receives on its own line into the marker file, so the test
// can see how the arguments were split. Its own file name holds a space, a dollar sign and double
// quotes, which an entry must escape to start it at all. The marker path sits in single quotes in
// the script, so it must not contain one.
QString makeLauncher(const QString &folder, const QString &marker) {
    QDir().mkpath(folder);
    const QString path = folder + QStringLiteral("/kelvaro test$1 \"q\".sh");
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        qFatal("cannot write launcher");
    file.write(QStringLiteral("#!/bin/sh\nprintf '%s\\n' \"$@\" > '%1'\n").arg(marker).toUtf8());
    file.close();
    // A newly written file has no execute bit, and without it the launcher could not be started.
    file.setPermissions(file.permissions() | QFile::ExeOwner);
    return path;
}
} // namespace

class TestAutostart : public QObject {
    Q_OBJECT
private slots:
    // Runs after every test and every data row, so a row that fails halfway cannot leave an entry
    // that makes the next one start out enabled.
    void cleanup() { QFile::remove(XdgAutostart().entryPath()); }

    void entryIsValidAndRunsPathWithSpaces() {
        const QString marker = QDir::tempPath() + QStringLiteral("/launched");
        const QString launcher = makeLauncher(QDir::tempPath() + QStringLiteral("/My Apps/Kelvaro (test)"), marker);
        XdgAutostart autostart;
        autostart.setup(QStringLiteral("Kelvaro Computer"), launcher, {QStringLiteral("--arg with space")});
        autostart.enable();
        QVERIFY(autostart.isEnabled());
        QCOMPARE(autostart.entryPath(), QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
                                            QStringLiteral("/autostart/kelvaro.desktop"));

        QProcess validate;
        validate.start(QStringLiteral("desktop-file-validate"), {autostart.entryPath()});
        // This is false as well when the validator cannot be started, so the tool has to be
        // installed for the test to pass.
        QVERIFY(validate.waitForFinished(20000));
        QVERIFY2(validate.exitCode() == 0, validate.readAllStandardOutput().constData());
        QCOMPARE(validate.readAllStandardOutput().trimmed(), QByteArray());

        // Launch it the way a desktop does: the program and its argument arrive whole.
        QProcess launch;
        launch.start(QStringLiteral("gio"), {QStringLiteral("launch"), autostart.entryPath()});
        QVERIFY(launch.waitForFinished(20000));
        QVERIFY2(launch.exitCode() == 0, launch.readAllStandardError().constData());
        // The script may still be running when gio exits, so the marker is polled. Until it exists
        // readAll gives an empty string, which simply means another try. An argument split at its
        // spaces would show up as three lines instead of one.
        QTRY_COMPARE(readAll(marker), QStringLiteral("--arg with space\n"));
    }

    void execArgumentQuoting_data() {
        QTest::addColumn<QString>("argument");
        QTest::addColumn<QString>("quoted");
        QTest::newRow("plain") << "/usr/bin/kelvaro" << "/usr/bin/kelvaro";
        QTest::newRow("space") << "/opt/My Apps/kelvaro" << "\"/opt/My Apps/kelvaro\"";
        // Without the C++ escaping, the argument a"b`c$d\e becomes "a\"b\`c\$d\\e": quotes around
        // the whole and a backslash before each of the four special characters.
        QTest::newRow("specials") << "a\"b`c$d\\e" << "\"a\\\"b\\`c\\$d\\\\e\"";
        // A percent sign starts a field code in an Exec line, so it is doubled. That alone does
        // not call for quotes.
        QTest::newRow("percent") << "100%" << "100%%";
        // Without the quotes an empty argument would vanish from the command line.
        QTest::newRow("empty") << "" << "\"\"";
    }
    void execArgumentQuoting() {
        QFETCH(QString, argument);
        QFETCH(QString, quoted);
        QCOMPARE(XdgAutostart::quoteExecArgument(argument), quoted);
    }

    void enabledStateFollowsEntry_data() {
        QTest::addColumn<QString>("extraLines");
        QTest::addColumn<bool>("enabled");
        QTest::newRow("plain") << "" << true;
        QTest::newRow("hidden") << "Hidden=true\n" << false;
        QTest::newRow("gnome disabled") << "X-GNOME-Autostart-enabled=false\n" << false;
        // The extra lines open a second group, so this Hidden key does not belong to the main one
        // and must not disable the entry.
        QTest::newRow("other group ignored") << "[Desktop Action x]\nHidden=true\n" << true;
    }
    void enabledStateFollowsEntry() {
        QFETCH(QString, extraLines);
        QFETCH(bool, enabled);
        XdgAutostart autostart;
        QVERIFY(!autostart.isEnabled());
        // Opening a file for writing does not create its folders, so the autostart folder has to
        // be made first.
        QDir().mkpath(QFileInfo(autostart.entryPath()).absolutePath());
        QFile file(autostart.entryPath());
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(("[Desktop Entry]\nType=Application\nName=x\nExec=x\n" + extraLines).toUtf8());
        file.close();
        QCOMPARE(autostart.isEnabled(), enabled);
        // No setup came before this: disabling needs only the path, and it must delete the file
        // even in the rows where the entry already counted as disabled.
        autostart.disable();
        QVERIFY(!autostart.isEnabled());
        QVERIFY(!QFile::exists(autostart.entryPath()));
    }

    void enableBeforeSetupFails() {
        XdgAutostart autostart;
        QVERIFY_THROWS_EXCEPTION(kelvaro::Error, autostart.enable());
        QVERIFY(!QFile::exists(autostart.entryPath()));
    }

    void launchAgentIsWellFormedPlist() {
        LaunchAgentAutostart agent(QStringLiteral("com.kelvaro.computer"));
        // The angle brackets and the ampersand are markup in XML, so the path survives only if it
        // is escaped when written.
        const QString path = QStringLiteral("/Applications/Kelvaro <&> Computer.app/Contents/MacOS/kelvaro");
        agent.setup(QStringLiteral("Kelvaro Computer"), path);
        agent.enable();
        QVERIFY(agent.isEnabled());
        QXmlStreamReader xml(readAll(agent.plistPath()));
        QStringList strings;
        bool runAtLoad = false;
        QString lastKey;
        // A property list puts each value after its key, so the last key read tells what a true
        // element belongs to. Only a true that follows RunAtLoad sets the flag.
        while (!xml.atEnd()) {
            xml.readNext();
            if (xml.isStartElement() && xml.name() == QLatin1String("key"))
                lastKey = xml.readElementText();
            else if (xml.isStartElement() && xml.name() == QLatin1String("string"))
                strings << xml.readElementText();
            else if (xml.isStartElement() && xml.name() == QLatin1String("true"))
                runAtLoad = runAtLoad || lastKey == QLatin1String("RunAtLoad");
        }
        // Malformed XML also ends the loop, so the error has to be checked before the collected
        // values mean anything. A file that could not be read gives empty text and fails here too.
        QVERIFY2(!xml.hasError(), qPrintable(xml.errorString()));
        QCOMPARE(strings, QStringList({"com.kelvaro.computer", path}));
        QVERIFY(runAtLoad);
        agent.disable();
        QVERIFY(!agent.isEnabled());
    }
};

KELVARO_TEST_MAIN(TestAutostart)
#include "tst_autostart.moc"
