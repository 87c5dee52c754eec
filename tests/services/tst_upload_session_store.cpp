// The upload session database: schema creation and upgrades on real SQLite files, the
// statements of the upload routes, and the clean-up of abandoned sessions at start.
#include "test_main.h"

#include "services/upload_session_store.h"

#include "kelvaro/platform/error.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <sqlite3.h>

#include <atomic>
#include <thread>
#include <vector>

using kelvaro::Error;
using kelvaro::app::UploadSession;
using kelvaro::app::UploadSessionStore;

namespace {

// The LL suffix makes the whole product 64-bit, and qint64 keeps multiples such as 300 * hourMs in
// that width.
constexpr qint64 hourMs = 60LL * 60 * 1000;
// A fixed time stands in for the clock, so ages computed from it are exact and the clean-up test
// can place a row precisely on the 24-hour limit.
constexpr qint64 nowMs = 1'800'000'000'000LL;

// Direct access to a database file, to build fixtures and inspect what the store wrote.
class RawDatabase {
public:
    // sqlite3_open creates a missing file, which is how the upgrade test gets its empty database.
    // qFatal ends the whole run, because a broken fixture would make every later check
    // meaningless.
    explicit RawDatabase(const QString &path) {
        if (sqlite3_open(path.toUtf8().constData(), &_db) != SQLITE_OK)
            qFatal("cannot open fixture database");
    }
    // SQLite refuses to close a connection that still has unfinalized statements, so rows()
    // finalizes its statement before it returns.
    ~RawDatabase() { sqlite3_close(_db); }
    // A copy would hold the same handle and close it a second time.
    RawDatabase(const RawDatabase &) = delete;
    RawDatabase &operator=(const RawDatabase &) = delete;

    void exec(const QString &sql) {
        char *error = nullptr;
        if (sqlite3_exec(_db, sql.toUtf8().constData(), nullptr, nullptr, &error) != SQLITE_OK)
            qFatal("fixture statement failed: %s", error);
    }
    // Each row as its columns joined by "|"; NULL shows as "<null>".
    QStringList rows(const QString &sql) {
        QStringList out;
        sqlite3_stmt *statement = nullptr;
        if (sqlite3_prepare_v2(_db, sql.toUtf8().constData(), -1, &statement, nullptr) != SQLITE_OK)
            qFatal("fixture query failed: %s", sqlite3_errmsg(_db));
        while (sqlite3_step(statement) == SQLITE_ROW) {
            QStringList columns;
            for (int i = 0; i < sqlite3_column_count(statement); ++i) {
                // The pointer belongs to SQLite and is valid only until the next step or finalize,
                // so the text is copied into a QString right away. Integers arrive as text too,
                // which lets the tests compare whole rows as strings.
                const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(statement, i));
                columns << (text ? QString::fromUtf8(text) : QStringLiteral("<null>"));
            }
            out << columns.join(u'|');
        }
        sqlite3_finalize(statement);
        return out;
    }
    // SQLite reports 0 for a file on which no version was ever set.
    int version() { return rows(QStringLiteral("PRAGMA user_version")).value(0).toInt(); }
    // "name type notnull default pk" of every column, in table order.
    QStringList schema() {
        QStringList out;
        for (const QString &row : rows(QStringLiteral("PRAGMA table_info(upload_sessions)"))) {
            const QStringList c = row.split(u'|');
            out << QStringList{c[1], c[2], c[3], c[4], c[5]}.join(u' ');
        }
        return out;
    }

private:
    sqlite3 *_db = nullptr;
};

// Removing a leftover file lets each data row and each run start without a database, as the
// upgrade test does with "old.db" for all its rows. Only the fixtures folder is created here, so a
// name with a subfolder needs its parent made by the caller.
QString fixturePath(const QString &name) {
    const QString dir = QDir::tempPath() + QStringLiteral("/fixtures");
    QDir().mkpath(dir);
    const QString path = dir + u'/' + name;
    QFile::remove(path);
    return path;
}

// The eight columns of a version 1 file. Compared with the current table it lacks media_id,
// survey_id, media_type, gps_location and folder_name, which the upgrade has to add.
const QString v1Table = QStringLiteral(
    "CREATE TABLE upload_sessions (upload_id TEXT PRIMARY KEY, file_name TEXT NOT NULL, "
    "total_chunks INTEGER NOT NULL, total_bytes INTEGER NOT NULL, last_chunk INTEGER DEFAULT -1, "
    "file_path TEXT NOT NULL, created_at INTEGER NOT NULL, completed INTEGER DEFAULT 0)");

// Builds an unfinished session whose names derive from its id, so "u2" gets the media id "m-u2"
// and a removal by that id hits exactly one row. The GPS position, last chunk and completed flag
// keep the struct's defaults. The default path names no real file, for tests that do not look at
// the disk.
UploadSession session(const QString &id, qint64 createdAt, const QString &filePath = QStringLiteral("/nowhere")) {
    UploadSession s;
    s.uploadId = id;
    s.fileName = id + QStringLiteral(".jpg");
    s.totalChunks = 3;
    s.totalBytes = 12'000'000;
    s.filePath = filePath;
    s.mediaId = QStringLiteral("m-") + id;
    s.surveyId = QStringLiteral("s1");
    s.mediaType = QStringLiteral("photo");
    s.folderName = QStringLiteral("KA01AB - Ravi Kumar");
    s.createdAt = createdAt;
    return s;
}

// Leaves a real file behind for the clean-up to delete or spare. The QFile closes when the
// function returns, which flushes the bytes before a caller looks at the path.
QString touch(const QString &name) {
    const QString path = QDir::tempPath() + u'/' + name;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        qFatal("cannot create temporary file");
    file.write("piece");
    return path;
}

} // namespace

// Qt Test runs the private slots in the order of their declaration and takes the rows for a slot
// from its namesake ending in _data. The fixture file names differ from slot to slot, so no test
// depends on rows another one wrote. As the class is declared in a .cpp file, Q_OBJECT needs the
// .moc include at the end.
class TestUploadSessionStore : public QObject {
    Q_OBJECT

private slots:
    void freshInstallCreatesFullTableAtVersion3() {
        // In the program's own data folder, not among the media.
        const QString expected = QDir::homePath() + QStringLiteral("/.local/share/Kelvaro/Kelvaro Computer/upload_sessions.db");
        QCOMPARE(UploadSessionStore::defaultPath(), expected);
        // This deletes the database below the home directory of the running process, so the test
        // must run with a home of its own. Without the removal an existing file would be upgraded
        // or reopened, and creation would go untested.
        QFile::remove(expected);
        UploadSessionStore::open();
        QVERIFY(!QFileInfo::exists(QDir::homePath() + QStringLiteral("/Documents/survys")));
        QVERIFY(QFileInfo(expected).isFile());
        RawDatabase raw(expected);
        QCOMPARE(raw.version(), 3);
        QCOMPARE(raw.schema(), (QStringList{
                                   "upload_id TEXT 0 <null> 1",
                                   "file_name TEXT 1 <null> 0",
                                   "total_chunks INTEGER 1 <null> 0",
                                   "total_bytes INTEGER 1 <null> 0",
                                   "last_chunk INTEGER 0 -1 0",
                                   "file_path TEXT 1 <null> 0",
                                   "media_id TEXT 0 <null> 0",
                                   "survey_id TEXT 0 <null> 0",
                                   "media_type TEXT 0 <null> 0",
                                   "gps_location TEXT 0 <null> 0",
                                   "folder_name TEXT 0 <null> 0",
                                   "created_at INTEGER 1 <null> 0",
                                   "completed INTEGER 0 0 0",
                               }));
        // No index besides the primary key's own.
        QCOMPARE(raw.rows("SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL"), QStringList());
    }

    // Older databases gain the missing columns; a column that is already there makes only
    // its own step fail, and the steps after it still run.
    void upgradesOlderDatabases_data() {
        QTest::addColumn<int>("version");
        QTest::addColumn<QStringList>("extraColumns");
        QTest::newRow("version 1") << 1 << QStringList{};
        // Four of the five later columns are present here, so folder_name is the only one still to
        // be added.
        QTest::newRow("version 2") << 2 << QStringList{"media_id", "survey_id", "media_type", "gps_location"};
        QTest::newRow("version 1, one column already there")
            << 1 << QStringList{"media_type"};
        // The stamp says 1 although nothing is missing, so adding any of these columns again is an
        // error in SQLite. The upgrade still has to arrive at version 3.
        QTest::newRow("version 1, every column already there")
            << 1 << QStringList{"media_id", "survey_id", "media_type", "gps_location", "folder_name"};
        QTest::newRow("version 2, folder_name already there")
            << 2 << QStringList{"media_id", "survey_id", "media_type", "gps_location", "folder_name"};
    }
    void upgradesOlderDatabases() {
        QFETCH(int, version);
        QFETCH(QStringList, extraColumns);
        const QString path = fixturePath(QStringLiteral("old.db"));
        {
            RawDatabase raw(path);
            raw.exec(v1Table);
            for (const QString &column : extraColumns)
                raw.exec(QStringLiteral("ALTER TABLE upload_sessions ADD COLUMN %1 TEXT").arg(column));
            raw.exec(QStringLiteral("INSERT INTO upload_sessions (upload_id, file_name, total_chunks, total_bytes, "
                                    "last_chunk, file_path, created_at, completed) "
                                    "VALUES ('old', 'a.jpg', 2, 10, 0, '/tmp/x', 5, 0)"));
            // A new file carries version 0, so the fixture has to stamp the version it imitates.
            // The block then ends and closes this connection before the store opens the file.
            raw.exec(QStringLiteral("PRAGMA user_version = %1").arg(version));
        }

        auto store = UploadSessionStore::open(path);

        // A second connection looks at the file while the store is still open, so it sees only
        // what the upgrade has committed.
        RawDatabase raw(path);
        QCOMPARE(raw.version(), 3);
        QStringList names;
        for (const QString &column : raw.schema())
            names << column.section(u' ', 0, 0);
        // ALTER TABLE appends columns at the end, so an upgraded table has another column order
        // than a fresh one. Only the set of names is compared, after sorting both lists.
        names.sort();
        QStringList all{"upload_id", "file_name", "total_chunks", "total_bytes", "last_chunk", "file_path", "media_id",
                        "survey_id", "media_type", "gps_location", "folder_name", "created_at", "completed"};
        all.sort();
        QCOMPARE(names, all);

        // The old row survives and reads with the new columns empty.
        const auto old = store->find(QStringLiteral("old"));
        // A failed QVERIFY leaves the slot, so the optional is not dereferenced below when the row
        // is gone.
        QVERIFY(old);
        QCOMPARE(old->fileName, QStringLiteral("a.jpg"));
        QCOMPARE(old->lastChunk, 0);
        QCOMPARE(old->folderName, std::nullopt);
        QCOMPARE(old->mediaId, std::nullopt);
        // And new rows go in with all thirteen columns.
        store->insert(session(QStringLiteral("new"), nowMs));
        QCOMPARE(store->find(QStringLiteral("new"))->folderName, QStringLiteral("KA01AB - Ravi Kumar"));
    }

    // Each store here is a temporary that is released at the end of its statement, so every open
    // starts from what is in the file. A version above the store's own must open without an error
    // and keep its number: 3 is written first, 4 is stamped over it, and 4 is read back.
    void reopeningCurrentOrNewerDatabaseChangesNothing() {
        const QString path = fixturePath(QStringLiteral("current.db"));
        UploadSessionStore::open(path)->insert(session(QStringLiteral("a"), nowMs));
        QVERIFY(UploadSessionStore::open(path)->find(QStringLiteral("a")));

        RawDatabase(path).exec(QStringLiteral("PRAGMA user_version = 4"));
        UploadSessionStore::open(path);
        QCOMPARE(RawDatabase(path).version(), 4);
    }

    void unusableFilesFailToOpen() {
        const QString notADatabase = fixturePath(QStringLiteral("garbage.db"));
        QFile file(notADatabase);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The content matters: SQLite takes an empty file for a new database, whereas 4096 bytes
        // of "x" fail its header check. sqlite3_open alone does not notice this, since the header
        // is read on first use, so the error has to surface while the store sets up its schema.
        file.write(QByteArray(4096, 'x'));
        // Closing flushes the bytes to disk before the store reads them.
        file.close();
        QVERIFY_THROWS_EXCEPTION(Error, UploadSessionStore::open(notADatabase));

        // Its directory cannot be created below a regular file.
        QVERIFY_THROWS_EXCEPTION(Error, UploadSessionStore::open(notADatabase + QStringLiteral("/sub/upload_sessions.db")));
    }

    // One continuous scenario in which each step builds on the rows left by the previous ones, so
    // steps cannot be reordered freely. u1 goes through pieces and completion, while u2 stays
    // unfinished until it is removed.
    void statementsOfTheUploadRoutes() {
        auto store = UploadSessionStore::open(fixturePath(QStringLiteral("routes.db")));

        UploadSession full = session(QStringLiteral("u1"), nowMs);
        // Values are bound, never pasted into the statement text.
        full.fileName = QStringLiteral("x'); DROP TABLE upload_sessions; --.jpg");
        full.gpsLocation = QStringLiteral("12.9716,77.5946");
        full.mediaType = QStringLiteral("video");
        store->insert(full);
        UploadSession noGps = session(QStringLiteral("u2"), nowMs);
        store->insert(noGps);

        auto found = store->find(QStringLiteral("u1"));
        QVERIFY(found);
        QCOMPARE(found->fileName, full.fileName);
        QCOMPARE(found->totalChunks, 3);
        QCOMPARE(found->totalBytes, 12'000'000);
        // -1 means that no piece has arrived yet; 0 would already stand for the first piece.
        QCOMPARE(found->lastChunk, -1);
        QCOMPARE(found->filePath, full.filePath);
        QCOMPARE(found->mediaId, QStringLiteral("m-u1"));
        QCOMPARE(found->surveyId, QStringLiteral("s1"));
        QCOMPARE(found->mediaType, QStringLiteral("video"));
        QCOMPARE(found->gpsLocation, QStringLiteral("12.9716,77.5946"));
        QCOMPARE(found->createdAt, nowMs);
        QCOMPARE(found->completed, false);
        QCOMPARE(store->find(QStringLiteral("u2"))->gpsLocation, std::nullopt);
        QCOMPARE(store->find(QStringLiteral("unknown")), std::nullopt);
        // The same upload id a second time violates the primary key. The store reports that as an
        // error and does not replace the existing session.
        QVERIFY_THROWS_EXCEPTION(Error, store->insert(full));

        // last_chunk only ever rises; the pieces themselves are kept one by one, and the run
        // from piece 0 ends at the first hole.
        const auto record = [&](qint64 chunk, qint64 bytes) {
            return store->chunkLog()->recordPiece(QStringLiteral("u1"), chunk, bytes, nowMs + chunk);
        };
        // Piece 5 is accepted although the session announces three chunks, so the store does not
        // check the index against totalChunks. The return value tells only whether the session
        // exists.
        QVERIFY(record(5, 100));
        QVERIFY(record(3, 5 * 1024 * 1024));
        QCOMPARE(store->find(QStringLiteral("u1"))->lastChunk, 5);
        // Pieces 3 and 5 are present but piece 0 is not, so the run from the start is empty and
        // the result is -1.
        QCOMPARE(store->contiguousPieces(QStringLiteral("u1")), -1);
        QVERIFY(record(0, 5 * 1024 * 1024));
        QVERIFY(record(1, 5 * 1024 * 1024));
        // The pieces are now 0, 1, 3 and 5. The hole at 2 ends the run, so its last index is 1
        // while lastChunk stays 5.
        QCOMPARE(store->contiguousPieces(QStringLiteral("u1")), 1);
        QVERIFY(record(5, 200)); // sent again: replaces its size
        QCOMPARE(store->piece(QStringLiteral("u1"), 5)->bytes, 200);
        QCOMPARE(store->piece(QStringLiteral("u1"), 2), std::nullopt);
        // A piece for an unknown session returns false without an exception, and the next check
        // shows that no orphaned piece is left behind.
        QVERIFY(!store->chunkLog()->recordPiece(QStringLiteral("unknown"), 1, 1, nowMs));
        QCOMPARE(store->pieces(QStringLiteral("unknown")).size(), 0);
        const auto open = store->openSessions(0);
        // u2 is unfinished too, so u1 is looked up by its id and not by its position in the list.
        const auto u1 = std::find_if(open.cbegin(), open.cend(), [](const auto &s) { return s.uploadId == QStringLiteral("u1"); });
        // Pieces 0, 1 and 3 hold 5,242,880 bytes each and the repeated piece 5 holds 200, which
        // makes 15,728,840. The first 100 bytes of piece 5 must not be counted as well.
        QCOMPARE(u1->receivedBytes, 3 * 5 * 1024 * 1024 + 200);
        // Each piece is stamped nowMs plus its index. Piece 5 has the highest stamp and was also
        // recorded last.
        QCOMPARE(u1->lastProgressAt, nowMs + 5);

        QVERIFY(store->markCompleted(QStringLiteral("u1")));
        QVERIFY(store->pieces(QStringLiteral("u1")).isEmpty()); // the final file has them now
        QCOMPARE(store->find(QStringLiteral("u1"))->completed, true);
        QVERIFY(!store->markCompleted(QStringLiteral("unknown")));

        // The caller learns of the unfinished sessions' files; a completed one has none left.
        store->recordMove(QStringLiteral("u2"), QStringLiteral("/media/s1/u2.jpg"));
        const auto byMedia = store->removeByMediaId(QStringLiteral("m-u2"));
        QCOMPARE(byMedia.rows, 1);
        QCOMPARE(byMedia.unfinished.size(), 1);
        // Both places are reported because the file may be at either one: the temporary path from
        // the session and the target recorded by recordMove.
        QCOMPARE(byMedia.unfinished.first().temporaryPath, noGps.filePath);
        QCOMPARE(byMedia.unfinished.first().finalPath, QStringLiteral("/media/s1/u2.jpg"));
        QCOMPARE(store->find(QStringLiteral("u2")), std::nullopt);
        // The recorded move disappears together with its session, so it cannot be applied to a
        // later upload with the same id.
        QCOMPARE(store->recordedMove(QStringLiteral("u2")), std::nullopt);
        const auto byName = store->removeByFileName(full.fileName);
        // The removed row is counted although its session was completed; only the list of
        // unfinished files stays empty. That the odd file name finds its row also shows it was
        // stored and compared literally.
        QCOMPARE(byName.rows, 1);
        QVERIFY(byName.unfinished.isEmpty());
        QCOMPARE(store->find(QStringLiteral("u1")), std::nullopt);
        // u1 would have had this name from session(), but it was replaced before the insert.
        // Matching nothing gives a count of 0 and is not an error.
        QCOMPARE(store->removeByFileName(QStringLiteral("u1.jpg")).rows, 0);
    }

    // Pieces are recorded on worker threads while the event loop writes its own rows.
    void piecesRecordedFromWorkersReachTheStore() {
        const QString path = fixturePath(QStringLiteral("pieces.db"));
        auto store = UploadSessionStore::open(path);
        store->insert(session(QStringLiteral("u1"), nowMs));
        const std::shared_ptr<UploadSessionStore::ChunkLog> log = store->chunkLog();

        // The workers only count their failures, and the check follows on the test's own thread
        // once they are joined.
        std::atomic<int> failures = 0;
        std::vector<std::thread> workers;
        for (int worker = 0; worker < 4; ++worker)
            workers.emplace_back([&log, &failures, worker] {
                // The workers take every fourth index, so worker 1 records 1, 5, 9 up to 197.
                // Together they cover 0 to 199 exactly once, 50 pieces each.
                for (int chunk = worker; chunk < 200; chunk += 4) {
                    // An exception that leaves a thread function terminates the whole process, so
                    // it is caught here and turned into a count.
                    try {
                        log->recordPiece(QStringLiteral("u1"), chunk, 1, nowMs);
                    } catch (const std::exception &) {
                        ++failures;
                    }
                }
            });
        // These 40 inserts run while the workers write, so both sides compete for SQLite's single
        // write lock. Neither may fail because the other holds it.
        for (int i = 0; i < 40; ++i)
            store->insert(session(QStringLiteral("other-%1").arg(i), nowMs));
        // All threads are joined before the first check. A failing check returns from the slot,
        // and destroying a thread that is still joinable would terminate the program.
        for (std::thread &worker : workers)
            worker.join();
        QCOMPARE(failures.load(), 0);
        // The highest index alone would not reveal a lost piece; the contiguous run up to 199
        // does.
        QCOMPARE(store->find(QStringLiteral("u1"))->lastChunk, 199);
        QCOMPARE(store->contiguousPieces(QStringLiteral("u1")), 199);

        // A worker still recording when the server stops keeps its connection.
        store.reset();
        // The log is shared and works on without the store. Reopening the file below shows that
        // piece 200 was really written.
        QVERIFY(log->recordPiece(QStringLiteral("u1"), 200, 1, nowMs));
        QVERIFY(!log->recordPiece(QStringLiteral("unknown"), 1, 1, nowMs));
        QCOMPARE(UploadSessionStore::open(path)->find(QStringLiteral("u1"))->lastChunk, 200);
    }

    // Earlier versions kept the database among the media, where a survey folder could take the
    // name of its journal or log. It moves once, with what its log holds, and the folders that
    // bear those names stay as they are.
    void theEarlierDatabaseMovesOutOfTheMediaFolder_data() {
        QTest::addColumn<QString>("decoy"); // a folder named like a companion, next to the old file
        QTest::newRow("nothing beside it") << QString();
        QTest::newRow("a folder named like its journal") << QStringLiteral("-journal");
        QTest::newRow("a folder named like its shared memory") << QStringLiteral("-shm");
    }
    void theEarlierDatabaseMovesOutOfTheMediaFolder() {
        QFETCH(QString, decoy);
        const QString legacy = UploadSessionStore::legacyPath();
        const QString target = fixturePath(QStringLiteral("moved/upload_sessions.db"));
        QDir().mkpath(QFileInfo(legacy).absolutePath());
        // fixturePath() creates only the fixtures folder, so the "moved" folder has to be made
        // here.
        QDir().mkpath(QFileInfo(target).absolutePath());
        // An earlier data row or an aborted run may have left a file or a decoy folder under any
        // of these names. Both kinds of removal are tried, since neither handles the other case.
        for (const QString suffix : {"", "-wal", "-shm", "-journal"})
            QDir(legacy + suffix).removeRecursively(), QFile::remove(legacy + suffix);
        UploadSessionStore::open(legacy)->insert(session(QStringLiteral("in-file"), nowMs));
        {
            // A row only in the write-ahead log, as a crash leaves it: the file and the log are
            // copied while the row is in the log alone, and put back after the connection closed.
            RawDatabase raw(legacy);
            // Without this, SQLite could copy the row from the log into the main file at a commit.
            // Closing the last connection would do so regardless, which is why the copies are
            // taken inside this block.
            raw.exec(QStringLiteral("PRAGMA wal_autocheckpoint = 0"));
            raw.exec(QStringLiteral("INSERT INTO upload_sessions (upload_id, file_name, total_chunks, total_bytes, "
                                    "last_chunk, file_path, created_at, completed) VALUES ('in-log', 'b.jpg', 1, 1, -1, '/x', 1, 0)"));
            for (const QString suffix : {"", "-wal"}) {
                // QFile::copy does not overwrite, so a stale copy has to go first.
                QFile::remove(legacy + suffix + QStringLiteral(".copy"));
                QVERIFY(QFile::copy(legacy + suffix, legacy + suffix + QStringLiteral(".copy")));
            }
        }
        // Closing the connection above has merged the log into the file. Putting both copies back
        // restores the earlier state; the targets are removed first because QFile::rename does not
        // overwrite either.
        for (const QString suffix : {"", "-wal"}) {
            QFile::remove(legacy + suffix);
            QVERIFY(QFile::rename(legacy + suffix + QStringLiteral(".copy"), legacy + suffix));
        }
        // The decoy gets a subfolder, so it is not empty and a plain directory removal could not
        // delete it.
        if (!decoy.isEmpty())
            QVERIFY(QDir().mkpath(legacy + decoy + QStringLiteral("/IMG_1.jpg.d")));

        // The move comes before the target is opened, since open() would create a new, empty
        // database there.
        UploadSessionStore::moveLegacyDatabase(legacy, target);
        auto store = UploadSessionStore::open(target);
        QVERIFY(store->find(QStringLiteral("in-file")));
        // This row was in the log alone, so finding it proves that the log's content came along
        // with the file.
        QVERIFY(store->find(QStringLiteral("in-log")));
        for (const QString suffix : {"", "-wal", "-shm", "-journal"}) {
            if (!decoy.isEmpty() && suffix == decoy)
                QVERIFY(QFileInfo(legacy + suffix).isDir());
            else
                QVERIFY2(!QFileInfo::exists(legacy + suffix), qPrintable(suffix));
        }
        // Hidden files are listed too, so a leftover intermediate file with "moving" in its name
        // would be noticed.
        QVERIFY(QDir(QFileInfo(target).absolutePath()).entryList(QDir::Hidden | QDir::Files).filter(QStringLiteral("moving")).isEmpty());

        // A crash after the rename left the old file: the moved one counts, the old one goes.
        QVERIFY(QFile::copy(target, legacy));
        // Written after the copy was taken, this row exists only in the target. Had the second
        // move replaced the target with the old file, the lookup below would fail.
        store->insert(session(QStringLiteral("after-the-move"), nowMs));
        store.reset();
        UploadSessionStore::moveLegacyDatabase(legacy, target);
        QVERIFY(!QFileInfo::exists(legacy));
        QVERIFY(UploadSessionStore::open(target)->find(QStringLiteral("after-the-move")));
        // With no decoy this names the old database itself, which is already gone at this point,
        // so nothing happens.
        QDir(legacy + decoy).removeRecursively();
    }

    // A session expires when it is unfinished and more than 24 hours old. With nowMs the limit is
    // 1,799,913,600,000: "expired" lies 60,000 ms before it and goes, "fresh" lies 60,000 ms after
    // it and stays, and the row exactly on the limit stays as well.
    void cleanUpRemovesExpiredOpenSessionsAndTheirFiles() {
        auto store = UploadSessionStore::open(fixturePath(QStringLiteral("cleanup.db")));
        const qint64 minute = 60'000;
        const QString expiredFile = touch(QStringLiteral("brevanta_upload_expired"));
        const QString freshFile = touch(QStringLiteral("brevanta_upload_fresh"));
        const QString completedFile = touch(QStringLiteral("brevanta_upload_completed"));
        store->insert(session(QStringLiteral("expired"), nowMs - 24 * hourMs - minute, expiredFile));
        store->insert(session(QStringLiteral("expired, file gone"), nowMs - 48 * hourMs,
                              QDir::tempPath() + QStringLiteral("/brevanta_upload_gone")));
        store->insert(session(QStringLiteral("exactly 24 hours"), nowMs - 24 * hourMs));
        store->insert(session(QStringLiteral("fresh"), nowMs - 24 * hourMs + minute, freshFile));
        // Far past the limit but completed, so both the row and its file have to survive the
        // clean-up.
        UploadSession completed = session(QStringLiteral("completed long ago"), nowMs - 300 * hourMs, completedFile);
        completed.completed = true;
        store->insert(completed);

        // The result counts sessions, not deleted files: two rows go although only one of them
        // still had a file.
        QCOMPARE(store->cleanExpiredSessions(nowMs), 2);

        QCOMPARE(store->find(QStringLiteral("expired")), std::nullopt);
        QCOMPARE(store->find(QStringLiteral("expired, file gone")), std::nullopt);
        QVERIFY(!QFileInfo::exists(expiredFile));
        QVERIFY(store->find(QStringLiteral("exactly 24 hours")));
        QVERIFY(store->find(QStringLiteral("fresh")));
        QVERIFY(QFileInfo::exists(freshFile));
        QVERIFY(store->find(QStringLiteral("completed long ago")));
        QVERIFY(QFileInfo::exists(completedFile));

        // Without an explicit time, the clock decides.
        auto clocked = UploadSessionStore::open(fixturePath(QStringLiteral("clock.db")));
        const qint64 realNow = QDateTime::currentMSecsSinceEpoch();
        clocked->insert(session(QStringLiteral("now"), realNow));
        // An hour beyond the limit, so the time that passes between reading the clock here and in
        // the store cannot change the outcome.
        clocked->insert(session(QStringLiteral("yesterday"), realNow - 25 * hourMs));
        QCOMPARE(clocked->cleanExpiredSessions(), 1);
        QVERIFY(clocked->find(QStringLiteral("now")));
    }
};

KELVARO_TEST_MAIN(TestUploadSessionStore)
#include "tst_upload_session_store.moc"
