// The media index on a real SQLite file and real folders: one row per file filed, the order
// against a crash between the move and the row, the disk's truth (files deleted by hand), and
// the attribution of files that earlier versions filed without rows.
#include "test_main.h"
#include "await.h"

#include "services/media_index.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QStandardPaths>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

using kelvaro::app::MediaIndex;
using kelvaro::test::await;

namespace {

void writeFile(const QString &path, const QByteArray &bytes = "photo") {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

MediaIndex::File fileOf(const QString &root, const QString &folder, const QString &name, const QString &survey,
                        const QString &media = {}) {
    MediaIndex::File file;
    file.root = root;
    file.folder = folder;
    file.fileName = name;
    file.surveyId = survey;
    file.mediaId = media;
    file.size = 5;
    return file;
}

} // namespace

class TestMediaIndex : public QObject {
    Q_OBJECT

    QString root;
    QString database;

    MediaIndex &index() {
        MediaIndex &index = MediaIndex::instance();
        index.open(database);
        return index;
    }

private slots:
    void init() {
        static int made = 0;
        const QString unique = QStringLiteral("%1-%2").arg(QDateTime::currentMSecsSinceEpoch()).arg(++made);
        root = QDir::tempPath() + QStringLiteral("/media-") + unique;
        QDir().mkpath(root);
        database = QDir::tempPath() + QStringLiteral("/index-") + unique + QStringLiteral("/upload_sessions.db");
    }
    void cleanup() {
        MediaIndex::reset();
        QDir(root).removeRecursively();
        QDir(QFileInfo(database).path()).removeRecursively();
    }

    // One file, one row: the same name in the same folder replaces its row, another folder
    // adds one, and the survey's folders are counted with the fullest one named.
    void oneRowPerFileAndTheSurveysFolders() {
        MediaIndex &media = index();
        QSignalSpy changes(&media, &MediaIndex::changed);
        for (const QString name : {"a.jpg", "b.jpg", "a.jpg"}) {
            writeFile(root + "/KA01 - Ravi/" + name);
            media.record(fileOf(root, "KA01 - Ravi", name, "s1", QStringLiteral("m-") + name));
        }
        writeFile(root + "/survey-ka01/c.jpg");
        media.record(fileOf(root, "survey-ka01", "c.jpg", "s1", "m-c"));
        writeFile(root + "/KA01 - Ravi/d.jpg");
        media.record(fileOf(root, "KA01 - Ravi", "d.jpg", "s2"));
        QCOMPARE(changes.size(), 5);

        const QHash<QString, MediaIndex::SurveyFiles> files = media.surveyFiles({"s1", "s2", "s3"});
        QCOMPARE(files.value("s1").files, 3);
        QCOMPARE(files.value("s1").folders.size(), 2);
        QCOMPARE(files.value("s1").mainFolder, root + "/KA01 - Ravi");
        QCOMPARE(files.value("s2").files, 1);
        QVERIFY(!files.contains("s3"));
        QCOMPARE(media.filedMedia({"m-a.jpg", "m-c", "m-x"}), (QSet<QString>{"m-a.jpg", "m-c"}));

        // A phone's deletion of one copy takes its row only.
        media.forget(root + "/KA01 - Ravi/a.jpg");
        QCOMPARE(media.surveyFiles({"s1"}).value("s1").files, 2);
        QCOMPARE(media.surveyFiles({"s2"}).value("s2").files, 1);
    }

    // The index survives a restart of the program, and a row is named by the path the media
    // root's links resolve to as well (a search reports canonical paths).
    void rowsOutliveTheProcessAndLinkedRootsAreForgotten() {
        const QString linked = root + "-link";
        QVERIFY(QFile::link(root, linked));
        writeFile(root + "/F/a.jpg");
        index().record(fileOf(linked, "F", "a.jpg", "s1"));
        MediaIndex::reset();
        QCOMPARE(index().surveyFiles({"s1"}).value("s1").files, 1);
        index().forget(QFileInfo(root).canonicalFilePath() + "/F/a.jpg");
        QCOMPARE(index().surveyFiles({"s1"}).value("s1").files, 0);
        QFile::remove(linked);
    }

    // kill -9 between the move into place and the row: the next start finds the file by its
    // intent; an intent whose move never happened leaves no row.
    void aCrashBetweenTheMoveAndTheRow() {
        index(); // the tables exist before the child writes to them
        MediaIndex::reset();
        const pid_t child = fork();
        if (child == 0) {
            MediaIndex &media = MediaIndex::instance();
            media.open(database);
            media.intend(fileOf(root, "F", "moved.jpg", "s1", "m1"));
            media.intend(fileOf(root, "F", "never.jpg", "s1", "m2"));
            QDir().mkpath(root + "/F");
            QFile file(root + "/F/moved.jpg");
            if (file.open(QIODevice::WriteOnly))
                file.write("whole file");
            file.close();
            ::raise(SIGKILL);
        }
        int status = 0;
        QCOMPARE(::waitpid(child, &status, 0), child);
        QVERIFY(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

        MediaIndex &media = index();
        QCOMPARE(media.surveyFiles({"s1"}).value("s1").files, 0);
        await(media.reconcile());
        QCOMPARE(media.surveyFiles({"s1"}).value("s1").files, 1);
        QCOMPARE(media.filedMedia({"m1", "m2"}), QSet<QString>{"m1"});
        // Nothing is left to file at the next start.
        await(media.reconcile());
        QCOMPARE(media.surveyFiles({"s1"}).value("s1").files, 1);
    }

    // A file deleted or moved away by hand stops counting, by the folder watch while its
    // survey is shown and by a re-check; a folder taken away takes its rows.
    void theDiskIsTheTruth() {
        MediaIndex &media = index();
        for (const QString name : {"a.jpg", "b.jpg", "c.jpg"}) {
            writeFile(root + "/F/" + name);
            media.record(fileOf(root, "F", name, "s1"));
        }
        writeFile(root + "/G/d.jpg");
        media.record(fileOf(root, "G", "d.jpg", "s2"));
        media.watch({{root + "/F", {"s1"}}});

        QVERIFY(QFile::remove(root + "/F/a.jpg"));
        QTRY_COMPARE_WITH_TIMEOUT(media.surveyFiles({"s1"}).value("s1").files, 2, 5000);
        QVERIFY(QFile::rename(root + "/F/b.jpg", root + "/elsewhere.jpg"));
        QTRY_COMPARE_WITH_TIMEOUT(media.surveyFiles({"s1"}).value("s1").files, 1, 5000);

        // Not watched: the re-check when its card is shown finds it.
        QVERIFY(QDir(root + "/G").removeRecursively());
        QCOMPARE(media.surveyFiles({"s2"}).value("s2").files, 1);
        await(media.recheck({"s2"}));
        QCOMPARE(media.surveyFiles({"s2"}).value("s2").files, 0);
        // A link in place of a filed file is not the file.
        QVERIFY(QFile::remove(root + "/F/c.jpg"));
        QVERIFY(QFile::link(root + "/elsewhere.jpg", root + "/F/c.jpg"));
        await(media.recheck({"s1"}));
        QCOMPARE(media.surveyFiles({"s1"}).value("s1").files, 0);
    }

    // Files of earlier versions (no rows) go to a survey only when exactly one listed survey
    // maps to their folder; the others are counted as unattributed, and none is given twice.
    void earlierFilesAreAttributedOnlyWithoutDoubt() {
        MediaIndex &media = index();
        writeFile(root + "/ONE - A/1.jpg");
        writeFile(root + "/ONE - A/2.jpg");
        writeFile(root + "/ONE - A/.hidden");
        writeFile(root + "/ONE - A/.kelvaro-0a1b.part");
        writeFile(root + "/ONE - A/filed.jpg");
        media.record(fileOf(root, "ONE - A", "filed.jpg", "sX")); // a row names it: stays sX's
        writeFile(root + "/SHARED - B/3.jpg");                     // two visits of one vehicle
        writeFile(root + "/NOBODY/4.jpg");                         // no listed survey
        writeFile(root + "/loose.jpg");                            // in the root itself
        writeFile(root + "-outside/5.jpg");
        QVERIFY(QFile::link(root + "-outside", root + "/LINKED"));

        const QHash<QString, QStringList> owners{
            {"ONE - A", {"s1"}}, {"SHARED - B", {"s2", "s3"}}, {"LINKED", {"s4"}}};
        await(media.attributeEarlierFiles(root, owners));
        const QHash<QString, MediaIndex::SurveyFiles> files = media.surveyFiles({"s1", "s2", "s3", "s4", "sX"});
        QCOMPARE(files.value("s1").files, 2);
        QCOMPARE(files.value("sX").files, 1);
        QVERIFY(!files.contains("s2") && !files.contains("s3") && !files.contains("s4"));
        QCOMPARE(media.unattributed().value(root + "/SHARED - B"), 1);
        QCOMPARE(media.unattributed().value(root + "/NOBODY"), 1);
        QVERIFY(!media.unattributed().contains(root + "/ONE - A"));
        QVERIFY(!media.unattributed().contains(root + "/LINKED"));

        // Again: nothing is counted twice.
        await(media.attributeEarlierFiles(root, owners));
        QCOMPARE(media.surveyFiles({"s1"}).value("s1").files, 2);
        QDir(root + "-outside").removeRecursively();
    }
};

KELVARO_TEST_MAIN(TestMediaIndex)
#include "tst_media_index.moc"
