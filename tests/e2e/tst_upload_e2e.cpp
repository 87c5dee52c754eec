// A phone uploads into the real program over the LAN, is cut off, the program restarts,
// and the phone resumes: the file in the survey folder is the phone's, byte for byte.
#include "test_main.h"
#include "demo_cloud.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>

namespace {

QByteArray sha256(const QString &path) {
    QFile file(path);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    return file.open(QIODevice::ReadOnly) && hash.addData(&file) ? hash.result().toHex() : QByteArray("<missing>");
}

// The phone's output lines, by step.
QJsonObject step(const QByteArray &output, const QString &name) {
    for (const QByteArray &line : output.split('\n')) {
        const QJsonObject object = QJsonDocument::fromJson(line).object();
        if (object.value("step").toString() == name)
            return object;
    }
    return {};
}

QByteArray curl(const QStringList &arguments) {
    QProcess process;
    process.start(QStringLiteral("curl"), QStringList{"-s", "--max-time", "20"} + arguments);
    process.waitForFinished(30000);
    return process.readAllStandardOutput();
}


} // namespace

class TestUploadEndToEnd : public QObject {
    Q_OBJECT

    QProcess program;
    QString mediaRoot;

    void startProgram() {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        program.setProcessEnvironment(env);
        program.setProcessChannelMode(QProcess::MergedChannels);
        program.start(QStringLiteral(KELVARO_BINARY), {});
        QVERIFY(program.waitForStarted(10000));
        QByteArray output;
        for (int i = 0; i < 150 && !output.contains("HttpServerService listening on 0.0.0.0:3511"); ++i) {
            program.waitForReadyRead(100);
            output += program.readAll();
        }
        QVERIFY2(output.contains("HttpServerService listening on 0.0.0.0:3511"), output.constData());
    }

    void stopProgram() {
        program.terminate();
        if (!program.waitForFinished(10000))
            program.kill();
        program.waitForFinished(5000);
    }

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

private slots:
    void initTestCase() {
        mediaRoot = QDir::homePath() + "/Survey Media";
        const QString settings = QDir::homePath() + "/.config/Kelvaro/Kelvaro Computer.conf";
        QDir().mkpath(QFileInfo(settings).absolutePath());
        QFile file(settings);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(("[General]\npaired_uid=uid-e2e\nautostart_enabled=false\ncustom_media_directory=" +
                    mediaRoot + "\n").toUtf8());
    }

    void cleanup() {
        if (program.state() != QProcess::NotRunning)
            stopProgram();
    }

    void interruptedUploadResumesAcrossRestart() {
        const QString source = QDir::tempPath() + "/VID_0001.mp4";
        {
            QFile file(source);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QByteArray block(1 << 20, Qt::Uninitialized);
            for (int i = 0; i < 23; ++i) { // 23 MiB: five pieces, the last one short
                QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(block.data()), block.size() / 4);
                file.write(block);
            }
            file.write("tail");
        }

        startProgram();
        const QStringList where{"--host", "127.0.0.1", "--port", "3511"};
        const QByteArray first = phone(QStringList{"upload", source} + where +
                                           QStringList{"--uid", "uid-e2e", "--vehicle", " mh12 ab ", "--owner", "Asha",
                                                       "--survey-id", "s-1", "--media-id", "m-1", "--parallel", "2",
                                                       "--stop-after", "2"},
                                       5);
        const QString uploadId = step(first, "stopped").value("uploadId").toString();
        QVERIFY2(!uploadId.isEmpty(), first.constData());

        // The computer restarts in the middle of the upload; the phone hands over its sign-in.
        stopProgram();
        startProgram();
        const QByteArray handOver = curl({"-X", "POST", "http://127.0.0.1:3511/auth/token", "-d",
                                          "{\"token\":\"" + kelvaro::test::demoCustomToken(QStringLiteral("uid-e2e")) + "\"}"});
        QVERIFY2(handOver.contains("\"uid\":\"uid-e2e\""), handOver.constData());
        const QByteArray resumed = phone(QStringList{"resume", uploadId, source} + where, 0);
        QVERIFY2(step(resumed, "status").value("lastChunk").toInt() == 1, resumed.constData());
        QVERIFY2(!step(resumed, "done").isEmpty(), resumed.constData());

        QCOMPARE(sha256(mediaRoot + "/MH12 AB - Asha/VID_0001.mp4"), sha256(source));
        // The upload record in the cloud says the computer has it, so the cloud road skips it.
        const QJsonObject record = QJsonDocument::fromJson(
            curl({"-H", "Authorization: Bearer owner",
                  "http://127.0.0.1:8080/v1/projects/demo-kelvaro/databases/(default)/documents/user_uploads/uid-e2e/files/m-1"}))
                                       .object();
        const QJsonObject fields = record.value("fields").toObject();
        QCOMPARE(fields.value("status").toObject().value("stringValue").toString(), QStringLiteral("downloaded"));
        QCOMPARE(fields.value("source").toObject().value("stringValue").toString(), QStringLiteral("lan"));
        QCOMPARE(fields.value("fileName").toObject().value("stringValue").toString(), QStringLiteral("VID_0001.mp4"));
        QVERIFY(fields.value("downloadedAt").toObject().contains("timestampValue"));
        // Nothing is left behind in the program's upload folder.
        QDir uploads(QDir::homePath() + "/.cache/Kelvaro/Kelvaro Computer/uploads");
        QCOMPARE(uploads.entryList(QDir::Files), QStringList());
    }
};

KELVARO_TEST_MAIN(TestUploadEndToEnd)
#include "tst_upload_e2e.moc"
