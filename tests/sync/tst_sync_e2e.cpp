// The phone leaves a file in the cloud while away; the real program, once running with its
// dashboard, fetches it into the survey folder byte for byte, confirms it, and leaves it be.
#include "test_main.h"
#include "program_under_test.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QUuid>

#include <sys/stat.h>

using kelvaro::test::fileSha256;
using kelvaro::test::ProgramUnderTest;

namespace {

// Blocks until the program ends or a minute has passed. Standard error is merged into the answer,
// so a failed check that prints the answer also shows what the tool complained about.
QByteArray run(const QString &program, const QStringList &arguments, int *exitCode = nullptr) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    process.waitForFinished(60000);
    // A crashed child has no exit code of its own, so it is reported as -1 and a test for 0 fails.
    if (exitCode)
        *exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return process.readAll();
}

// Reads the record through the emulator's REST interface, apart from the program under test. That
// form wraps values by type, {"fields":{"status":{"stringValue":"uploaded"}}}, hence the three
// nested lookups. The emulator takes the token "owner" as an administrator.
QString recordStatus(const QString &uid, const QString &fileId) {
    const QByteArray answer = run(QStringLiteral("curl"),
                                  {"-s", "--max-time", "10", "-H", "Authorization: Bearer owner",
                                   QStringLiteral("http://127.0.0.1:8080/v1/projects/demo-kelvaro/databases/(default)/documents/"
                                                  "user_uploads/%1/files/%2")
                                       .arg(uid, fileId)});
    // An unreachable emulator, a missing record or an error answer ends as an empty string, so a
    // polling caller just tries again.
    return QJsonDocument::fromJson(answer)
        .object()
        .value("fields")
        .toObject()
        .value("status")
        .toObject()
        .value("stringValue")
        .toString();
}

} // namespace

class TestSyncEndToEnd : public QObject {
    Q_OBJECT

    ProgramUnderTest program;

private slots:
    // Runs after a failed check too, so the program does not outlive its test.
    void cleanup() { program.stop(); }

    void fileLeftInTheCloudArrivesOnce() {
        // A new account for each run keeps records of earlier runs out of sight.
        const QString uid = QStringLiteral("e2e-sync-") + QUuid::createUuid().toString(QUuid::Id128).left(10);
        const QString fileId = QStringLiteral("m-77");
        const QString source = QDir::tempPath() + QStringLiteral("/VID_0077.mp4");
        {
            // The inner scope closes the file, which flushes it before the seeding script reads
            // it. Its size is 3 * 1048576 + 4 = 3145732 bytes.
            QFile file(source);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QByteArray block(1 << 20, Qt::Uninitialized);
            for (int i = 0; i < 3; ++i) {
                QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(block.data()), block.size() / 4);
                file.write(block);
            }
            file.write("tail");
        }

        // What the phone does on the cloud road.
        int exitCode = 0;
        const QByteArray seeded =
            run(QStringLiteral("node"),
                {QStringLiteral(KELVARO_SOURCE_DIR "/cloud/seed.js"), "--uid", uid, "--upload", source, "--survey-id",
                 "s-77", "--folder", "MH12 AB - Asha", "--file-id", fileId},
                &exitCode);
        QVERIFY2(exitCode == 0, seeded.constData());
        const QList<QByteArray> seedLines = seeded.trimmed().split('\n');
        // The script prints the sign-in token last; its three parts are joined by two dots.
        const QByteArray token = seedLines.last().trimmed();
        QVERIFY2(token.count('.') == 2, seeded.constData());
        QCOMPARE(recordStatus(uid, fileId), QStringLiteral("uploaded"));

        const QString mediaRoot = QDir::homePath() + QStringLiteral("/Survey Media");
        // Written before the start, so the program comes up already paired with this account.
        QVERIFY(ProgramUnderTest::writeSettings("paired_uid=" + uid.toUtf8() + "\n", mediaRoot));
        QVERIFY2(program.start(QStringLiteral(KELVARO_BINARY)), program.output().constData());
        // The phone hands over its sign-in on the LAN, as after a pairing.
        const QByteArray handOver = run(QStringLiteral("curl"), {"-s", "--max-time", "20", "-X", "POST",
                                                                 "http://127.0.0.1:3511/auth/token", "-d",
                                                                 "{\"token\":\"" + token + "\"}"});
        QVERIFY2(handOver.contains(("\"uid\":\"" + uid + "\"").toUtf8()), handOver.constData());

        const QString target = mediaRoot + QStringLiteral("/MH12 AB - Asha/VID_0077.mp4");
        QElapsedTimer clock;
        clock.start();
        // The file can be in place before its confirmation has reached the store, so the loop
        // waits for both.
        while (clock.elapsed() < 60000 && (!QFileInfo::exists(target) || recordStatus(uid, fileId) != QLatin1String("downloaded"))) {
            QTest::qWait(500);
        }
        QVERIFY2(QFileInfo::exists(target), program.output().constData());
        QCOMPARE(fileSha256(target), fileSha256(source));
        QCOMPARE(recordStatus(uid, fileId), QStringLiteral("downloaded"));

        // Later catch-ups leave it alone: the same file, not a fresh copy.
        struct stat before {};
        // A second download put in place of the first would have the same bytes but another inode,
        // which a comparison of contents would miss.
        QCOMPARE(::stat(QFile::encodeName(target).constData(), &before), 0);
        clock.restart();
        // Leaves room for two ticks at 4 seconds apart.
        while (clock.elapsed() < 9000) {
            QTest::qWait(500);
        }
        struct stat after {};
        QCOMPARE(::stat(QFile::encodeName(target).constData(), &after), 0);
        QCOMPARE(after.st_ino, before.st_ino);
        // Hidden entries count as well, so a leftover part file fails here.
        QCOMPARE(QDir(mediaRoot).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList{"MH12 AB - Asha"});
        QCOMPARE(QDir(mediaRoot + QStringLiteral("/MH12 AB - Asha")).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList{"VID_0077.mp4"});
        // A download that failed first and succeeded on a retry would pass the checks above; the
        // program's output gives it away.
        QVERIFY2(!program.output().contains("Download error: "), program.output().constData());
    }
};

KELVARO_TEST_MAIN(TestSyncEndToEnd)
#include "tst_sync_e2e.moc"
