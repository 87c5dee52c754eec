// A newer version published on the demo cloud (cloud/seed.js --publish-update): the real
// program's dashboard offers it, the "Update" button, pressed from the keyboard, downloads
// the installer from the demo update endpoint, hands it to the opener, and the program ends
// with status 0.
#include "test_main.h"
#include "demo_cloud.h"
#include "desktop_session.h"
#include "program_under_test.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>

using namespace kelvaro::test;

namespace {

const QString app = QStringLiteral("Kelvaro Computer");

QByteArray run(const QString &program, const QStringList &arguments, int *exitCode) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    process.waitForFinished(60000);
    *exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return process.readAll();
}

} // namespace

class TestUpdateEndToEnd : public QObject {
    Q_OBJECT

    DesktopSession desktop;
    ProgramUnderTest program;

private slots:
    void initTestCase() { QVERIFY2(desktop.start(false), qPrintable(desktop.error())); }
    void cleanupTestCase() {
        program.stop();
        desktop.stop();
        // The next dashboard anywhere offers nothing.
        int exitCode = -1;
        run(QStringLiteral("node"), {QStringLiteral(KELVARO_SOURCE_DIR "/cloud/seed.js"), "--publish-update", "1.0.0"},
            &exitCode);
    }

    void publishedUpdateIsDownloadedHandedOverAndTheProgramEnds() {
        // The installer of the new version, published as its maker would.
        const QString release = QDir::tempPath() + QStringLiteral("/kelvaro_9.9.9-1_amd64.deb");
        QByteArray bytes(2 * 1024 * 1024 + 5, Qt::Uninitialized);
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(bytes.data()), bytes.size() / 4);
        {
            QFile file(release);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(bytes);
        }
        int exitCode = -1;
        const QByteArray published =
            run(QStringLiteral("node"),
                {QStringLiteral(KELVARO_SOURCE_DIR "/cloud/seed.js"), "--publish-update", "9.9.9", "--release", release},
                &exitCode);
        QVERIFY2(exitCode == 0, published.constData());
        // The demo update endpoint serves it.
        const QString served = QDir::tempPath() + QStringLiteral("/served.deb");
        run(QStringLiteral("curl"), {"-sf", "--max-time", "10", "-o", served, "http://127.0.0.1:9290/releases/kelvaro.deb"},
            &exitCode);
        QCOMPARE(exitCode, 0);
        QCOMPARE(fileSha256(served), fileSha256(release));

        // The system's opener, as a script that notes what it was given.
        const QString opened = QDir::tempPath() + QStringLiteral("/opened.txt");
        const QString opener = QDir::tempPath() + QStringLiteral("/opener");
        {
            QFile script(opener);
            QVERIFY(script.open(QIODevice::WriteOnly));
            script.write("#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + opened.toUtf8() + "'\n");
        }
        QVERIFY(QFile::setPermissions(opener, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));

        const QString uid = QStringLiteral("update-") + QString::number(QDateTime::currentMSecsSinceEpoch());
        QVERIFY(ProgramUnderTest::writeSettings("paired_uid=" + uid.toUtf8() + "\n", QDir::homePath() + "/Survey Media"));
        QProcessEnvironment env = desktop.environment();
        env.insert(QStringLiteral("KELVARO_OPENER"), opener);
        program.setEnvironment(env);
        QVERIFY2(program.start(QStringLiteral(KELVARO_BINARY)), program.output().constData());

        // The phone hands over its sign-in on the LAN and the dashboard opens.
        const QByteArray handOver =
            run(QStringLiteral("curl"),
                {"-s", "--max-time", "20", "-X", "POST", "-H", "Content-Type: application/json", "--data-binary",
                 QString::fromUtf8(QJsonDocument(QJsonObject{{"token", QString::fromLatin1(demoCustomToken(uid))},
                                                             {"uid", uid}})
                                       .toJson(QJsonDocument::Compact)),
                 "http://127.0.0.1:3511/auth/token"},
                &exitCode);
        QVERIFY2(handOver.contains("\"success\":true"), handOver.constData());

        QStringList seen;
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         seen = desktop.shownNames(app);
                         return seen.contains("label: Update v9.9.9 Available") && seen.contains("push button: Update");
                     },
                     30000),
                 qPrintable(seen.join('\n') + "\n--- the program's log:\n" + QString::fromUtf8(program.output())));
        // The surveyor moves to the button and presses it with the keyboard. (The accessibility
        // tree's own "Press" on this button does not reach Qt Quick 6.4's button here.)
        QVERIFY(desktop.act(app, "push button", "Update", "SetFocus"));
        QProcess key;
        key.setProcessEnvironment(desktop.environment());
        key.start(QStringLiteral("xdotool"), {"key", "space"});
        QVERIFY(key.waitForFinished(10000) && key.exitCode() == 0);

        const bool ended = program.process().state() == QProcess::NotRunning || program.process().waitForFinished(60000);
        if (!ended || program.process().exitCode() != 0)
            qWarning().noquote() << "The window shows:\n" + desktop.shownNames(app).join(u'\n') + "\nThe program's log:\n" +
                                        QString::fromUtf8(program.output());
        QVERIFY(ended);
        QCOMPARE(program.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.process().exitCode(), 0);
        const QString installer = QDir::homePath() + QStringLiteral("/.cache/Kelvaro/Kelvaro Computer/updates/kelvaro.deb");
        QFile record(opened);
        QVERIFY2(record.open(QIODevice::ReadOnly), program.output().constData());
        QCOMPARE(record.readAll(), installer.toUtf8() + "\n");
        QCOMPARE(fileSha256(installer), fileSha256(release));
        QCOMPARE(QDir(QDir::homePath() + QStringLiteral("/.cache/Kelvaro/Kelvaro Computer/updates"))
                     .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList{"kelvaro.deb"});
    }
};

KELVARO_TEST_MAIN(TestUpdateEndToEnd)
#include "tst_update_e2e.moc"
