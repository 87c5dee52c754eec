// The real program with the command-line phone: pairing by the QR session, finding the
// computer by DNS-SD, and an upload cut off, resumed across a restart, byte for byte.
#include "test_main.h"
#include "demo_cloud.h"
#include "program_under_test.h"
#include "secret_service.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QSettings>

#include <csignal>
#include <sys/stat.h>

using kelvaro::test::fileSha256;
using kelvaro::test::ProgramUnderTest;

namespace {

// The phone's output lines, by step.
QJsonObject step(const QByteArray &output, const QString &name) {
    // A line that is not JSON parses to an empty object and is passed over, so other text among
    // the output does no harm. The first match wins. An empty result means the step was not
    // printed, which callers test with isEmpty().
    for (const QByteArray &line : output.split('\n')) {
        const QJsonObject object = QJsonDocument::fromJson(line).object();
        if (object.value("step").toString() == name)
            return object;
    }
    return {};
}

// Gives back only what curl wrote to standard output. Its exit status is not looked at, so a
// refused connection shows up as an empty body and the caller's check of the content fails. curl's
// own limit of 20 seconds lies below the 30 second wait, so curl normally ends first and the wait
// does not cut it off.
QByteArray curl(const QStringList &arguments) {
    QProcess process;
    process.start(QStringLiteral("curl"), QStringList{"-s", "--max-time", "20"} + arguments);
    process.waitForFinished(30000);
    return process.readAllStandardOutput();
}

QByteArray postJson(const QString &path, const QJsonObject &body) {
    // The body is one argument and no shell is involved, so its quotes need no escaping. It starts
    // with a brace, so curl does not mistake it for an "@file" argument.
    return curl({"-X", "POST", "-H", "Content-Type: application/json", "--data-binary",
                 QString::fromUtf8(QJsonDocument(body).toJson(QJsonDocument::Compact)), "http://127.0.0.1:3511" + path});
}

// A field of a document as the cloud has it (read past the rules), or "" when there is none.
QString cloudString(const QString &path, const QString &field) {
    // The store's REST answer wraps each value in an object named after its type, such as
    // {"fields": {"status": {"stringValue": "downloaded"}}}. Each missing level reads as empty, so
    // a failed request, an absent document and a field of another type all end as "". That lets a
    // caller poll until the record arrives.
    const QJsonObject document = QJsonDocument::fromJson(
        curl({"-H", "Authorization: Bearer owner",
              "http://127.0.0.1:8080/v1/projects/demo-kelvaro/databases/(default)/documents/" + path})).object();
    return document.value("fields").toObject().value(field).toObject().value("stringValue").toString();
}

// The mask drops the file type bits: a regular file with st_mode 0100600 gives 0600. A path that
// cannot be examined gives -1, which no real mode equals, so a comparison with an expected mode
// fails.
int modeOf(const QString &path) {
    struct stat status {};
    return ::stat(QFile::encodeName(path).constData(), &status) == 0 ? int(status.st_mode & 0777) : -1;
}

} // namespace

// Drives the running program from outside, through the phone tool, plain curl requests and its
// settings file, and judges it by its output, the files below the media root and the cloud's
// records. Tests write the settings before they start the program, since it is to begin from them.
// One program object serves all tests and requests go to the fixed port 3511, so a copy has to be
// gone before the next one starts.
class TestUploadEndToEnd : public QObject {
    Q_OBJECT

    ProgramUnderTest program;
    QString mediaRoot;

    void startProgram() { QVERIFY2(program.start(QStringLiteral(KELVARO_BINARY)), program.output().constData()); }
    void stopProgram() { program.stop(); }

    // Runs the phone tool to its end and returns its output only if it left with the expected
    // status. Otherwise both output streams go to the log and the result is empty, so the step()
    // lookups that follow find nothing and the test fails there. A tool that does not start or
    // hangs for two minutes aborts the whole test binary.
    QByteArray phone(const QStringList &arguments, int expectedExit) {
        QProcess tool;
        tool.start(QStringLiteral(KELVARO_PHONE), arguments);
        if (!tool.waitForFinished(120000))
            qFatal("the phone tool did not finish");
        const QByteArray output = tool.readAllStandardOutput();
        if (tool.exitCode() != expectedExit)
            qWarning("phone %s: exit %d\n%s\n%s", qPrintable(arguments.join(' ')), tool.exitCode(), output.constData(),
                     tool.readAllStandardError().constData());
        return tool.exitCode() == expectedExit ? output : QByteArray();
    }

    static QString settingsPath() { return ProgramUnderTest::settingsPath(); }
    void writeSettings(const QByteArray &lines) { QVERIFY(ProgramUnderTest::writeSettings(lines, mediaRoot)); }

private slots:
    void initTestCase() { mediaRoot = QDir::homePath() + "/Survey Media"; }

    // Qt Test calls this after each data row, failed ones included. A check that returns early
    // therefore leaves no program running for the next test, and the bus address set by the
    // sign-in test is taken back.
    void cleanup() {
        program.stop();
        program.setEnvironment(QProcessEnvironment());
    }

    // A sign-in handed over once lasts across a restart, in a desktop's keyring or, on a
    // machine without one, in a file only the user can read; the next cloud record of a LAN
    // upload is then written as the account.
    void theSignInOutlivesARestart_data() {
        QTest::addColumn<bool>("keyring");
        QTest::newRow("Secret Service") << true;
        QTest::newRow("no keyring") << false;
    }
    void theSignInOutlivesARestart() {
        QFETCH(bool, keyring);
        // Has to live across both starts below: the first run stores the sign-in here and the
        // second reads it back. In the row without a keyring it is never started.
        kelvaro::test::SecretService secrets;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        if (keyring) {
            QVERIFY2(secrets.start(), qPrintable(secrets.error()));
            environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), secrets.busAddress());
        } else {
            // The copied environment may name the real session bus of whoever runs the test, so it
            // is overridden with a socket path that nothing here creates.
            environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=") + QDir::tempPath() + "/no-bus");
        }
        program.setEnvironment(environment);
        writeSettings({});
        startProgram();
        // The time in milliseconds makes a new account for each row, so a cloud record from an
        // earlier run cannot satisfy the final check.
        const QString uid = QStringLiteral("uid-kept-") + QString::number(QDateTime::currentMSecsSinceEpoch());
        const QByteArray handed = postJson("/auth/token", {{"token", QString::fromLatin1(kelvaro::test::demoCustomToken(uid))}});
        QVERIFY2(handed.contains("\"uid\":\"" + uid.toUtf8() + "\""), handed.constData());
        const QString kept = ProgramUnderTest::keptSignInPath();
        const QByteArray where = keyring ? "Sign-in store: the sign-in is kept in the system keychain"
                                         : "Sign-in store: no keychain answered";
        // Waiting for this line first matters: the file checks below are only meaningful once the
        // program has decided where the sign-in goes.
        QTRY_VERIFY2_WITH_TIMEOUT(program.output().contains(where), program.output().constData(), 15000);
        QCOMPARE(QFile::exists(kept), !keyring);
        if (!keyring) {
            QCOMPARE(modeOf(kept), 0600);
            QCOMPARE(modeOf(QFileInfo(kept).absolutePath()), 0700);
            QFile file(kept);
            QVERIFY(file.open(QIODevice::ReadOnly));
            // Shows that the kept file really holds the sign-in under this word, the same word the
            // settings must not contain.
            QVERIFY(file.readAll().contains("refreshToken"));
        }
        // The settings keep no secret.
        QFile settings(settingsPath());
        QVERIFY(settings.open(QIODevice::ReadOnly));
        QVERIFY(!settings.readAll().contains("refreshToken"));

        // A shutdown ends it, and the next start signs in on its own.
        program.process().terminate();
        QVERIFY(program.process().waitForFinished(20000));
        // A process killed by an unhandled SIGTERM would count as a crash exit, so a normal exit
        // with code 0 proves that the program caught the signal and shut down itself.
        QCOMPARE(program.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.process().exitCode(), 0);
        // No token is handed over after this start, so the sign-in used for the upload below can
        // only be the kept one.
        startProgram();
        const QString mediaId = QStringLiteral("m-") + uid;
        // The smallest upload there is: one piece, numbered 0, whose 4 bytes are the word "kept"
        // sent below. The mediaId becomes the last part of the path of the cloud record.
        const QByteArray init = postJson("/upload/init", {{"uid", uid}, {"fileName", "IMG_KEPT.jpg"}, {"totalChunks", 1},
                                                          {"totalBytes", 4}, {"mediaId", mediaId}, {"surveyId", "s-kept"}});
        const QString uploadId = QJsonDocument::fromJson(init).object().value("uploadId").toString();
        QVERIFY2(!uploadId.isEmpty(), init.constData());
        QVERIFY(curl({"-X", "PUT", "--data-binary", "kept", "http://127.0.0.1:3511/upload/" + uploadId + "/0"}) == "OK");
        const QByteArray complete = postJson("/upload/" + uploadId + "/complete", {{"uid", uid}});
        QVERIFY2(complete.contains("\"success\":true"), complete.constData());
        // Only the account itself may write its records: arriving, it was written as the account.
        QTRY_COMPARE_WITH_TIMEOUT(cloudString("user_uploads/" + uid + "/files/" + mediaId, "status"),
                                  QStringLiteral("downloaded"), 20000);
    }

    // A signal from the system (a service manager, a shutdown, Ctrl+C) while a piece streams
    // in: the program leaves as "Exit Kelvaro" does, with status 0, and after a restart the
    // upload resumes to the same bytes.
    void aSignalWhileAPieceArrives_data() {
        QTest::addColumn<int>("number");
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGINT") << int(SIGINT);
    }
    void aSignalWhileAPieceArrives() {
        QFETCH(int, number);
        writeSettings("paired_uid=uid-signal\n");
        startProgram();
        const QString source = QDir::tempPath() + "/IMG_SIGNAL.jpg";
        // 3 MiB at 1 MiB/s takes about 3 seconds, and the signal follows after 1.2, when well over
        // half of the piece is still to come.
        const qsizetype size = 3 << 20;
        QVERIFY(kelvaro::test::writePatternFile(source, size));
        const QByteArray init = postJson("/upload/init", {{"uid", "uid-signal"}, {"fileName", "IMG_SIGNAL.jpg"}, {"totalChunks", 1},
                                                          {"totalBytes", size}, {"surveyId", "s-signal"}});
        const QString uploadId = QJsonDocument::fromJson(init).object().value("uploadId").toString();
        QVERIFY2(!uploadId.isEmpty(), init.constData());

        // The piece trickles in at 1 MiB/s, so the signal lands in the middle of it.
        QProcess piece;
        // Started directly because the curl() helper would block until the transfer ended. The
        // body is discarded and -w prints the status code, so standard output holds nothing but
        // that code.
        piece.start(QStringLiteral("curl"), {"-s", "--max-time", "30", "--limit-rate", "1M", "-o", "/dev/null", "-w",
                                             "%{http_code}", "-X", "PUT", "--data-binary", "@" + source,
                                             "http://127.0.0.1:3511/upload/" + uploadId + "/0"});
        QVERIFY(piece.waitForStarted());
        QTest::qWait(1200);
        QVERIFY(::kill(pid_t(program.process().processId()), number) == 0);
        QVERIFY2(program.process().waitForFinished(15000), program.output().constData());
        QCOMPARE(program.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.process().exitCode(), 0);
        QVERIFY2(program.output().contains("as \"Exit Kelvaro\" does"), program.output().constData());
        // The transfer has to be over before its verdict can be read: either the program still
        // answered 200, or the connection broke when it left.
        QVERIFY(piece.waitForFinished(30000));
        const bool acknowledged = piece.readAllStandardOutput() == "200";

        startProgram();
        const QByteArray status = curl({"http://127.0.0.1:3511/upload/" + uploadId + "/status"});
        // The default of -2 keeps an unreadable answer or a missing field apart from -1, which
        // means that no piece has been stored.
        const qint64 lastChunk = QJsonDocument::fromJson(status).object().value("lastChunk").toInteger(-2);
        // An acknowledged piece must have survived the restart. Without an acknowledgement both
        // states are right, because the piece may have been stored and only its answer lost.
        if (acknowledged)
            QCOMPARE(lastChunk, 0);
        else
            QVERIFY2(lastChunk == -1 || lastChunk == 0, status.constData());
        // Sent again from its first byte, and only when the program does not have it.
        if (lastChunk == -1)
            QCOMPARE(curl({"-X", "PUT", "--data-binary", "@" + source, "http://127.0.0.1:3511/upload/" + uploadId + "/0"}),
                     QByteArray("OK"));
        const QByteArray complete = postJson("/upload/" + uploadId + "/complete", {{"uid", "uid-signal"}});
        QVERIFY2(complete.contains("\"success\":true"), complete.constData());
        // Searched by name in all subfolders, since this upload named neither vehicle nor owner to
        // predict the folder from.
        QDirIterator found(mediaRoot, {"IMG_SIGNAL.jpg"}, QDir::Files, QDirIterator::Subdirectories);
        QVERIFY2(found.hasNext(), "the finished upload is not below the media root");
        QCOMPARE(fileSha256(found.next()), fileSha256(source));
    }

    // A first start shows the QR code; the phone accepts the session, then finds the
    // computer under the account's name and uploads to it.
    void pairsByTheSessionThenUploadsToTheFoundComputer() {
        writeSettings({});
        startProgram();
        const QString uid = QStringLiteral("uid-pair-") + QString::number(QDateTime::currentMSecsSinceEpoch());
        const QByteArray paired = phone({"pair", "--sessions", "new", "--uid", uid, "--email", "asha@example.com", "--timeout", "60"}, 0);
        QVERIFY2(!step(paired, "paired").isEmpty(), paired.constData());
        // The program writes this file in its own process, possibly after the phone has reported
        // success. Each try builds a new QSettings so that the file is read afresh.
        QTRY_VERIFY_WITH_TIMEOUT(QSettings(settingsPath(), QSettings::IniFormat).value("paired_uid").toString() == uid,
                                 5000);
        QCOMPARE(QSettings(settingsPath(), QSettings::IniFormat).value("paired_email").toString(),
                 QStringLiteral("asha@example.com"));

        // The advertisement now carries the account's identifier.
        QJsonObject found;
        // The advertisement may lag behind the pairing, so a search that still misses the new name
        // is repeated, up to 20 times with half a second between.
        for (int attempt = 0; attempt < 20 && found.isEmpty(); ++attempt) {
            const QByteArray list = phone({"find", "--timeout", "10"}, 0);
            for (const QByteArray &line : list.split('\n')) {
                const QJsonObject object = QJsonDocument::fromJson(line).object();
                // The first eight characters of this uid are "uid-pair", so the name is
                // "Kelvaro-uid-pair" on every run. Only the token, which carries the whole uid,
                // tells this run's computer from another.
                if (object.value("name").toString() == "Kelvaro-" + uid.left(8) && object.value("token").toString() == uid)
                    found = object;
            }
            if (found.isEmpty())
                QTest::qWait(500);
        }
        QVERIFY2(!found.isEmpty(), "the paired computer is not advertised under the account's name");
        QCOMPARE(found.value("port").toInt(), 3511);

        const QString source = QDir::tempPath() + "/IMG_0042.jpg";
        {
            // The inner block closes the file, and so flushes it, before the phone tool reads it.
            QFile file(source);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(QByteArray(300000, 'p'));
        }
        // The host is the address that discovery returned, so the upload also proves that the
        // advertised address can be reached.
        const QByteArray upload = phone({"upload", source, "--host", found.value("address").toString(), "--uid", uid,
                                         "--survey-id", "s-9", "--vehicle", "MH01AB", "--owner", "Ravi"},
                                        0);
        QVERIFY2(!step(upload, "done").isEmpty(), upload.constData());
        QCOMPARE(fileSha256(mediaRoot + "/MH01AB - Ravi/IMG_0042.jpg"), fileSha256(source));
    }

    // A phone on the same network hands its token to the LAN server instead; the screen
    // completes the pairing from the server's event and takes its session away.
    void pairsByALanHandOver() {
        writeSettings({});
        startProgram();
        const QString uid = QStringLiteral("uid-lan-") + QString::number(QDateTime::currentMSecsSinceEpoch());
        const QByteArray paired =
            phone({"pair", "--sessions", "new", "--via", "lan", "--host", "127.0.0.1", "--uid", uid, "--timeout", "60"}, 0);
        QCOMPARE(step(paired, "token").value("uid").toString(), uid);
        QVERIFY2(!step(paired, "paired").isEmpty(), paired.constData());
        QTRY_VERIFY_WITH_TIMEOUT(QSettings(settingsPath(), QSettings::IniFormat).value("paired_uid").toString() == uid,
                                 5000);
    }

    void interruptedUploadResumesAcrossRestart() {
        // The computer starts as already paired, so this test needs no QR session.
        writeSettings("paired_uid=uid-e2e\n");
        const QString source = QDir::tempPath() + "/VID_0001.mp4";
        {
            QFile file(source);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QByteArray block(1 << 20, Qt::Uninitialized);
            for (int i = 0; i < 23; ++i) { // 23 MiB: five pieces, the last one short
                // Fills the block with 262,144 random 32-bit numbers, new ones each round. No two
                // stretches of the file are alike, so a piece lost, doubled or written at the
                // wrong offset changes the hash.
                QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(block.data()), block.size() / 4);
                file.write(block);
            }
            // Four more bytes make 24,117,252, so the length is not a whole number of MiB.
            file.write("tail");
        }

        startProgram();
        const QStringList where{"--host", "127.0.0.1", "--port", "3511"};
        // The tool stops on purpose after two pieces and reports that with exit status 5. The
        // vehicle has stray spaces and small letters: " mh12 ab " must end up as "MH12 AB" in the
        // folder name checked below.
        const QByteArray first = phone(QStringList{"upload", source} + where +
                                           QStringList{"--uid", "uid-e2e", "--vehicle", " mh12 ab ", "--owner", "Asha",
                                                       "--survey-id", "s-1", "--media-id", "m-1", "--parallel", "2",
                                                       "--stop-after", "2"},
                                       5);
        // The identifier is all that links the two halves of the upload; the resume below names it
        // together with the same source file.
        const QString uploadId = step(first, "stopped").value("uploadId").toString();
        QVERIFY2(!uploadId.isEmpty(), first.constData());

        // The computer restarts in the middle of the upload; the phone hands over its sign-in.
        stopProgram();
        startProgram();
        // Without a header of its own, curl labels a -d body as form data, so this hand-over also
        // shows that the token is accepted without a JSON content type.
        const QByteArray handOver = curl({"-X", "POST", "http://127.0.0.1:3511/auth/token", "-d",
                                          "{\"token\":\"" + kelvaro::test::demoCustomToken(QStringLiteral("uid-e2e")) + "\"}"});
        QVERIFY2(handOver.contains("\"uid\":\"uid-e2e\""), handOver.constData());
        const QByteArray resumed = phone(QStringList{"resume", uploadId, source} + where, 0);
        // Pieces count from 0, so 1 means that both pieces sent before the restart are still
        // there. A missing field would read as 0 and fail.
        QVERIFY2(step(resumed, "status").value("lastChunk").toInt() == 1, resumed.constData());
        QVERIFY2(!step(resumed, "done").isEmpty(), resumed.constData());

        QCOMPARE(fileSha256(mediaRoot + "/MH12 AB - Asha/VID_0001.mp4"), fileSha256(source));
        // The upload record in the cloud says the computer has it, so the cloud road skips it.
        const QJsonObject record = QJsonDocument::fromJson(
            curl({"-H", "Authorization: Bearer owner",
                  "http://127.0.0.1:8080/v1/projects/demo-kelvaro/databases/(default)/documents/user_uploads/uid-e2e/files/m-1"}))
                                       .object();
        const QJsonObject fields = record.value("fields").toObject();
        QCOMPARE(fields.value("status").toObject().value("stringValue").toString(), QStringLiteral("downloaded"));
        QCOMPARE(fields.value("source").toObject().value("stringValue").toString(), QStringLiteral("lan"));
        QCOMPARE(fields.value("fileName").toObject().value("stringValue").toString(), QStringLiteral("VID_0001.mp4"));
        // The moment itself cannot be predicted, so only the type is checked: a real timestamp and
        // not text.
        QVERIFY(fields.value("downloadedAt").toObject().contains("timestampValue"));
        // Nothing is left behind in the program's upload folder.
        QDir uploads(QDir::homePath() + "/.cache/Kelvaro/Kelvaro Computer/uploads");
        QCOMPARE(uploads.entryList(QDir::Files), QStringList());
    }
};

KELVARO_TEST_MAIN(TestUploadEndToEnd)
#include "tst_upload_e2e.moc"
