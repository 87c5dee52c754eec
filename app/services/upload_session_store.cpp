#include "services/upload_session_store.h"

#include "services/disk_work.h"
#include "services/lan_requests.h"
#include "services/storage_settings_service.h"

#include "kelvaro/platform/error.h"
#include "kelvaro/platform/log.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kelvaro::app {

namespace {

// Used only for a database at version 0, so it has to match what the steps in migrate add. An
// upgraded table may hold the same columns in another order, with folder_name after completed.
constexpr const char *createTable =
    "CREATE TABLE upload_sessions ("
    "upload_id TEXT PRIMARY KEY, "
    "file_name TEXT NOT NULL, "
    "total_chunks INTEGER NOT NULL, "
    "total_bytes INTEGER NOT NULL, "
    "last_chunk INTEGER DEFAULT -1, "
    "file_path TEXT NOT NULL, "
    "media_id TEXT, "
    "survey_id TEXT, "
    "media_type TEXT, "
    "gps_location TEXT, "
    "folder_name TEXT, "
    "created_at INTEGER NOT NULL, "
    "completed INTEGER DEFAULT 0)";

// Where complete was moving a session's file, and who announced the session. Tables of their
// own, beside the one whose layout other versions of the program share: they ignore them.
constexpr const char *createMoves =
    "CREATE TABLE IF NOT EXISTS upload_moves (upload_id TEXT PRIMARY KEY, final_path TEXT NOT NULL)";
constexpr const char *createSources =
    "CREATE TABLE IF NOT EXISTS upload_sources (upload_id TEXT PRIMARY KEY, address TEXT NOT NULL)";
// Which pieces of an upload are on the disk: holes are seen, and what is really received is
// counted, whatever order and sizes the pieces came in.
constexpr const char *createPieces =
    "CREATE TABLE upload_pieces (upload_id TEXT NOT NULL, chunk INTEGER NOT NULL, bytes INTEGER NOT NULL, "
    "received_at INTEGER NOT NULL, PRIMARY KEY (upload_id, chunk)) WITHOUT ROWID";
// The address the paired phone last used: the share kept for the phone outlives a restart.
constexpr const char *createPhone =
    "CREATE TABLE IF NOT EXISTS lan_phone (id INTEGER PRIMARY KEY CHECK (id = 1), address TEXT NOT NULL)";

const QString temporaryPrefix = QStringLiteral("brevanta_upload_");

// Older databases add columns at the end of the table, so rows are always read by name.
constexpr const char *columns =
    "upload_id, file_name, total_chunks, total_bytes, last_chunk, file_path, media_id, "
    "survey_id, media_type, gps_location, folder_name, created_at, completed";

// The indexes are positions in the `columns` list, not in the table: a column inserted in the
// middle of that list shifts each index after it.
UploadSession readRow(const SqliteStatement &row) {
    UploadSession session;
    session.uploadId = row.text(0);
    session.fileName = row.text(1);
    session.totalChunks = row.integer(2);
    session.totalBytes = row.integer(3);
    // The column defaults only apply to inserts that leave them out; read NULL the same way.
    session.lastChunk = row.isNull(4) ? -1 : row.integer(4);
    session.filePath = row.text(5);
    session.mediaId = row.optionalText(6);
    session.surveyId = row.optionalText(7);
    session.mediaType = row.optionalText(8);
    session.gpsLocation = row.optionalText(9);
    session.folderName = row.optionalText(10);
    session.createdAt = row.integer(11);
    session.completed = !row.isNull(12) && row.integer(12) != 0;
    return session;
}

// Expects upload_id, file_path and final_path in this order, as the SELECTs that feed it list
// them. Where a LEFT JOIN finds no recorded move, final_path is NULL and becomes nullopt.
SessionFiles readFiles(const SqliteStatement &row) {
    return {row.text(0), row.optionalText(1).value_or(QString()), row.optionalText(2)};
}

} // namespace

QString UploadSessionStore::defaultPath() {
    const QString data = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    // An empty answer would make a relative path that depends on the working directory.
    if (data.isEmpty())
        throw Error(QStringLiteral("the platform reports no application data directory"));
    return data + QStringLiteral("/upload_sessions.db");
}

QString UploadSessionStore::legacyPath() {
    return StorageSettingsService::defaultMediaDirectory() + QStringLiteral("/upload_sessions.db");
}

QString UploadSessionStore::uploadDirectory() {
    return QStandardPaths::writableLocation(QStandardPaths::CacheLocation) + QStringLiteral("/uploads");
}

QString UploadSessionStore::temporaryPath(const QString &uploadId) {
    return uploadDirectory() + u'/' + temporaryPrefix + uploadId;
}

std::optional<QString> UploadSessionStore::ownTemporaryFile(const QString &uploadId, const QString &filePath) {
    // Earlier versions kept unfinished uploads in the temporary folder under the same name.
    const QString legacy = QStandardPaths::writableLocation(QStandardPaths::TempLocation) + u'/' + temporaryPrefix + uploadId;
    // Without the check for an empty identifier, the bare prefix would count as a valid name. The
    // comparison is on the exact string, so another spelling of the same path is refused as well.
    if (uploadId.isEmpty() || (filePath != temporaryPath(uploadId) && filePath != legacy))
        return std::nullopt;
    // A link in its place would lead the pieces, or a deletion, somewhere else.
    const QFileInfo file(filePath);
    // The link test comes first because exists and isFile follow links, and a dangling link would
    // look like a missing file. A path where nothing exists is accepted: the file may not have
    // been written yet or may already be gone.
    if (file.isSymLink() || (file.exists() && !file.isFile()))
        return std::nullopt;
    return filePath;
}

std::unique_ptr<UploadSessionStore> UploadSessionStore::open(const QString &path) {
    const QString directory = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(directory))
        throw Error(QStringLiteral("cannot create the directory %1").arg(directory));
    if (path == defaultPath())
        takeOverLegacyDatabase();
    std::unique_ptr<UploadSessionStore> store(new UploadSessionStore(path));
    store->migrate();
    store->createOwnTables();
    store->_chunkLog = std::make_shared<ChunkLog>(path);
    return store;
}

namespace {

// A regular file of ours, not a folder or a link that only bears the name.
bool isPlainFile(const QString &path) {
    const QFileInfo info(path);
    return !info.isSymLink() && info.isFile();
}

void copyPlainFile(const QString &from, const QString &to) {
    QFile::remove(to);
    if (!QFile::copy(from, to))
        throw Error(QStringLiteral("cannot copy %1 to %2").arg(from, to));
}

void removePlainFile(const QString &path) {
    if (isPlainFile(path) && !QFile::remove(path))
        qCWarning(lcHttp).noquote() << QStringLiteral("UploadSessionStore: cannot remove %1").arg(path);
}

// What a database's files may be called beside it; only the log and the journal hold data.
const QStringList companionSuffixes{QStringLiteral("-wal"), QStringLiteral("-journal"), QStringLiteral("-shm")};
const QStringList dataSuffixes{QStringLiteral("-wal"), QStringLiteral("-journal")};

} // namespace

void UploadSessionStore::takeOverLegacyDatabase() {
    try {
        moveLegacyDatabase(legacyPath(), defaultPath());
    } catch (const std::exception &e) {
        // Unfinished uploads of that database start again; finished files are where they are.
        qCWarning(lcHttp).noquote() << QStringLiteral("UploadSessionStore: the earlier database stays at %1 unused: %2")
                                           .arg(legacyPath(), errorText(e));
    }
}

void UploadSessionStore::moveLegacyDatabase(const QString &legacy, const QString &target) {
    if (!isPlainFile(legacy))
        return;
    if (!QFileInfo::exists(target)) {
        // A copy made and brought up to date beside the target, where no name from outside can
        // stand in for its log or journal; then renamed into place in one step.
        const QString stage = QFileInfo(target).absolutePath() + QStringLiteral("/.upload_sessions.moving");
        const auto dropStage = [&stage] {
            QFile::remove(stage);
            for (const QString &suffix : companionSuffixes)
                QFile::remove(stage + suffix);
        };
        dropStage();
        try {
            copyPlainFile(legacy, stage);
            for (const QString &suffix : dataSuffixes) {
                if (isPlainFile(legacy + suffix))
                    copyPlainFile(legacy + suffix, stage + suffix);
            }
            {
                // Opening rolls a journal back or reads the log; the checkpoint writes the log
                // into the file, which then holds everything by itself.
                SqliteDatabase db(stage);
                db.execute("PRAGMA wal_checkpoint(TRUNCATE)");
                SqliteStatement check(db.handle(), "PRAGMA quick_check");
                if (!check.step() || check.text(0) != QLatin1String("ok"))
                    throw Error(QStringLiteral("the database %1 is damaged").arg(legacy));
            }
            disk::flushPath(stage, false);
            if (std::rename(QFile::encodeName(stage).constData(), QFile::encodeName(target).constData()) != 0)
                throw Error(QStringLiteral("cannot move the database to %1: %2").arg(target, QString::fromLocal8Bit(std::strerror(errno))));
            disk::flushPath(QFileInfo(target).absolutePath(), true);
        } catch (...) {
            dropStage();
            throw;
        }
        dropStage();
        qCInfo(lcHttp).noquote() << QStringLiteral("UploadSessionStore: moved the session database from %1 to %2").arg(legacy, target);
    }
    // The target is the database from here on; the old copy goes, the log and journal after it.
    removePlainFile(legacy);
    for (const QString &suffix : companionSuffixes)
        removePlainFile(legacy + suffix);
    disk::flushPath(QFileInfo(legacy).absolutePath(), true);
}

void UploadSessionStore::createOwnTables() {
    _db.execute(createMoves);
    _db.execute(createSources);
    _db.execute(createPhone);
    SqliteStatement exists(_db.handle(), "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'upload_pieces'");
    if (exists.step())
        return;
    // Sessions of an earlier version kept only their highest piece: the pieces up to it count
    // as received, as that version counted them.
    SqliteDatabase::Transaction transaction(_db);
    _db.execute(createPieces);
    SqliteStatement open(_db.handle(), "SELECT upload_id, COALESCE(last_chunk, -1), total_bytes, created_at "
                                       "FROM upload_sessions WHERE completed = 0 AND COALESCE(last_chunk, -1) >= 0");
    while (open.step()) {
        const QString uploadId = open.text(0);
        const qint64 last = std::min<qint64>(open.integer(1), lan::maxUnfinishedBytes / lan::chunkSize);
        const qint64 total = open.integer(2);
        for (qint64 chunk = 0; chunk <= last; ++chunk) {
            const qint64 bytes = total > 0 ? std::clamp<qint64>(total - chunk * lan::chunkSize, 0, lan::chunkSize) : lan::chunkSize;
            SqliteStatement insert(_db.handle(), "INSERT OR IGNORE INTO upload_pieces (upload_id, chunk, bytes, received_at) "
                                                 "VALUES (?, ?, ?, ?)");
            insert.bindAll(uploadId, chunk, bytes, open.integer(3));
            insert.run();
        }
    }
    transaction.commit();
}

UploadSessionStore::UploadSessionStore(const QString &path) : _db(path) {
    // Pieces are recorded from worker threads while the event loop reads and writes too. With
    // a write-ahead log readers never wait for a writer, and a commit is one flush of the log
    // instead of creating, flushing and deleting a journal. Every commit of this connection
    // is on disk before it returns.
    _db.execute("PRAGMA journal_mode = WAL");
    // This setting belongs to the connection, whereas the journal mode is stored in the database
    // file. The ChunkLog therefore shares the write-ahead log but can choose its own level of
    // flushing.
    _db.execute("PRAGMA synchronous = FULL");
}

// With schemaVersion 3, version 0 creates the table, 1 runs all five ALTER steps, 2 adds only
// folder_name, 3 returns at once and 4 is used unchanged.
void UploadSessionStore::migrate() {
    const int version = _db.userVersion();
    if (version == schemaVersion)
        return;
    if (version > schemaVersion) {
        // Written by a newer program: keep its version so it does not run its upgrades twice.
        qCInfo(lcHttp).noquote() << QStringLiteral("UploadSessionStore: database version %1 is newer than %2; used as it is")
                                        .arg(version)
                                        .arg(schemaVersion);
        return;
    }
    // Schema changes and the new version number belong to one commit, so an interrupted upgrade
    // cannot leave a version number that claims columns the table lacks.
    SqliteDatabase::Transaction transaction(_db);
    // SQLite reports 0 for a file whose version was never set, which includes one it has just
    // created.
    if (version == 0) {
        _db.execute(createTable);
    } else {
        // Each step may fail on its own (a column that already exists); the rest still run.
        const auto step = [this](const char *sql) {
            QString error;
            if (!_db.tryExecute(sql, &error))
                qCDebug(lcHttp).noquote() << QStringLiteral("UploadSessionStore migration step skipped: ") + error;
        };
        if (version < 2) {
            step("ALTER TABLE upload_sessions ADD COLUMN media_id TEXT");
            step("ALTER TABLE upload_sessions ADD COLUMN survey_id TEXT");
            step("ALTER TABLE upload_sessions ADD COLUMN media_type TEXT");
            step("ALTER TABLE upload_sessions ADD COLUMN gps_location TEXT");
        }
        step("ALTER TABLE upload_sessions ADD COLUMN folder_name TEXT");
    }
    // Reached even when steps were skipped, so the next open does not try them again.
    _db.setUserVersion(schemaVersion);
    transaction.commit();
}

// Session and address are committed together, so a session never appears without its announcer. A
// repeated upload_id violates the primary key and fails before the address is touched.
void UploadSessionStore::insert(const UploadSession &session, const QString &address) {
    SqliteDatabase::Transaction transaction(_db);
    SqliteStatement statement(_db.handle(),
                              "INSERT INTO upload_sessions (upload_id, file_name, total_chunks, total_bytes, "
                              "last_chunk, file_path, media_id, survey_id, media_type, gps_location, "
                              "folder_name, created_at, completed) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    // The values are bound by position and must stay in the order of the column list above.
    statement.bindAll(session.uploadId, session.fileName, session.totalChunks, session.totalBytes,
                      session.lastChunk, session.filePath, session.mediaId, session.surveyId, session.mediaType,
                      session.gpsLocation, session.folderName, session.createdAt, session.completed);
    statement.run();
    SqliteStatement source(_db.handle(), "INSERT OR REPLACE INTO upload_sources (upload_id, address) VALUES (?, ?)");
    source.bindAll(session.uploadId, address);
    source.run();
    transaction.commit();
}

// Finds completed sessions too; a caller that wants only open ones has to look at `completed`.
std::optional<UploadSession> UploadSessionStore::find(const QString &uploadId) {
    SqliteStatement statement(_db.handle(),
                              QByteArrayLiteral("SELECT ").append(columns).append(" FROM upload_sessions WHERE upload_id = ?").constData());
    statement.bindAll(uploadId);
    if (!statement.step())
        return std::nullopt;
    return readRow(statement);
}

UploadSessionStore::ChunkLog::ChunkLog(const QString &path) : _db(path) {
    // A piece's bytes are flushed before its row is raised, so a record lost to a power cut
    // only makes the phone send that piece again: these commits need no flush of their own
    // and reach the disk with the next flush of the log. Their order is kept all the same.
    _db.execute("PRAGMA synchronous = NORMAL");
}

bool UploadSessionStore::ChunkLog::recordPiece(const QString &uploadId, qint64 chunk, qint64 bytes, qint64 atMs) {
    const std::lock_guard lock(_mutex);
    SqliteDatabase::Transaction transaction(_db);
    SqliteStatement piece(_db.handle(), "INSERT OR REPLACE INTO upload_pieces (upload_id, chunk, bytes, received_at) "
                                        "SELECT upload_id, ?, ?, ? FROM upload_sessions WHERE upload_id = ?");
    piece.bindAll(chunk, bytes, atMs, uploadId);
    const bool known = piece.run() > 0;
    SqliteStatement raise(_db.handle(), "UPDATE upload_sessions SET last_chunk = ? WHERE upload_id = ? AND last_chunk < ?");
    raise.bindAll(chunk, uploadId, chunk);
    raise.run();
    transaction.commit();
    return known;
}

// A new attempt with another destination replaces the earlier record, so a session has one
// recorded move at most. The commit is flushed before this returns, because this connection runs
// with synchronous = FULL.
void UploadSessionStore::recordMove(const QString &uploadId, const QString &finalPath) {
    SqliteStatement statement(_db.handle(), "INSERT OR REPLACE INTO upload_moves (upload_id, final_path) VALUES (?, ?)");
    statement.bindAll(uploadId, finalPath);
    statement.run();
}

std::optional<QString> UploadSessionStore::recordedMove(const QString &uploadId) {
    SqliteStatement statement(_db.handle(), "SELECT final_path FROM upload_moves WHERE upload_id = ?");
    statement.bindAll(uploadId);
    if (!statement.step())
        return std::nullopt;
    return statement.text(0);
}

QList<UploadSessionStore::OpenSession> UploadSessionStore::openSessions(qint64 sinceMs) {
    SqliteStatement statement(_db.handle(),
                              "SELECT s.upload_id, COALESCE(a.address, ''), s.total_chunks, s.total_bytes, "
                              "COALESCE(s.last_chunk, -1), s.created_at, COALESCE(p.bytes, 0), "
                              "MAX(s.created_at, COALESCE(p.received_at, 0)) FROM upload_sessions s "
                              "LEFT JOIN upload_sources a ON a.upload_id = s.upload_id "
                              "LEFT JOIN (SELECT upload_id, SUM(bytes) AS bytes, MAX(received_at) AS received_at "
                              "FROM upload_pieces GROUP BY upload_id) p ON p.upload_id = s.upload_id "
                              "WHERE s.completed = 0 AND s.created_at >= ? ORDER BY s.created_at, s.rowid");
    statement.bindAll(sinceMs);
    QList<OpenSession> sessions;
    while (statement.step())
        sessions.append({statement.text(0), statement.text(1), statement.integer(2), statement.integer(3),
                         statement.integer(4), statement.integer(5), statement.integer(6), statement.integer(7)});
    return sessions;
}

QList<UploadSessionStore::Piece> UploadSessionStore::pieces(const QString &uploadId) {
    SqliteStatement statement(_db.handle(), "SELECT chunk, bytes FROM upload_pieces WHERE upload_id = ? ORDER BY chunk");
    statement.bindAll(uploadId);
    QList<Piece> pieces;
    while (statement.step())
        pieces.append({statement.integer(0), statement.integer(1)});
    return pieces;
}

std::optional<UploadSessionStore::Piece> UploadSessionStore::piece(const QString &uploadId, qint64 chunk) {
    SqliteStatement statement(_db.handle(), "SELECT chunk, bytes FROM upload_pieces WHERE upload_id = ? AND chunk = ?");
    statement.bindAll(uploadId, chunk);
    if (!statement.step())
        return std::nullopt;
    return Piece{statement.integer(0), statement.integer(1)};
}

qint64 UploadSessionStore::contiguousPieces(const QString &uploadId) {
    // Indexes are unique and ordered: the run from 0 ends at the first index that is not its
    // own position.
    qint64 expected = 0;
    for (const Piece &piece : pieces(uploadId)) {
        if (piece.chunk != expected)
            break;
        ++expected;
    }
    return expected - 1;
}

QString UploadSessionStore::phoneAddress() {
    SqliteStatement statement(_db.handle(), "SELECT address FROM lan_phone WHERE id = 1");
    return statement.step() ? statement.text(0) : QString();
}

void UploadSessionStore::setPhoneAddress(const QString &address) {
    SqliteStatement statement(_db.handle(), "INSERT OR REPLACE INTO lan_phone (id, address) VALUES (1, ?)");
    statement.bindAll(address);
    statement.run();
}

// An unknown or completed identifier is skipped and missing from the result. One listed twice is
// reported once, since its row is gone by the second pass.
QList<SessionFiles> UploadSessionStore::removeOpen(const QStringList &uploadIds) {
    QList<SessionFiles> removed;
    SqliteDatabase::Transaction transaction(_db);
    for (const QString &uploadId : uploadIds) {
        {
            // The files are read before the row is deleted, as nothing would name them afterwards.
            // The inner scope ends this statement before the DELETE runs.
            SqliteStatement files(_db.handle(), "SELECT s.upload_id, s.file_path, m.final_path FROM upload_sessions s "
                                                "LEFT JOIN upload_moves m ON m.upload_id = s.upload_id "
                                                "WHERE s.upload_id = ? AND s.completed = 0");
            files.bindAll(uploadId);
            if (!files.step())
                continue;
            removed << readFiles(files);
        }
        SqliteStatement remove(_db.handle(), "DELETE FROM upload_sessions WHERE upload_id = ? AND completed = 0");
        remove.bindAll(uploadId);
        remove.run();
    }
    // Once after the loop is enough, as it sweeps the side tables as a whole; inside the
    // transaction, so rows and records vanish together.
    forgetOrphans();
    transaction.commit();
    return removed;
}

bool UploadSessionStore::markCompleted(const QString &uploadId) {
    SqliteDatabase::Transaction transaction(_db);
    SqliteStatement statement(_db.handle(), "UPDATE upload_sessions SET completed = ? WHERE upload_id = ?");
    statement.bindAll(1, uploadId);
    const bool found = statement.run() > 0;
    // A completed upload's pieces are its final file now.
    SqliteStatement pieces(_db.handle(), "DELETE FROM upload_pieces WHERE upload_id = ?");
    pieces.bindAll(uploadId);
    pieces.run();
    transaction.commit();
    return found;
}

// The SELECT is limited to open sessions, the DELETE is not. With one completed and one open
// session for the same media, `rows` is 2 and `unfinished` has one entry; the completed upload's
// file is not reported.
UploadSessionStore::Removed UploadSessionStore::removeByMediaId(const QString &mediaId) {
    return removeWhere("SELECT s.upload_id, s.file_path, m.final_path FROM upload_sessions s "
                       "LEFT JOIN upload_moves m ON m.upload_id = s.upload_id WHERE s.media_id = ? AND s.completed = 0",
                       "DELETE FROM upload_sessions WHERE media_id = ?", mediaId);
}

// file_name is not unique, so several uploads of the same name are removed together.
UploadSessionStore::Removed UploadSessionStore::removeByFileName(const QString &fileName) {
    return removeWhere("SELECT s.upload_id, s.file_path, m.final_path FROM upload_sessions s "
                       "LEFT JOIN upload_moves m ON m.upload_id = s.upload_id WHERE s.file_name = ? AND s.completed = 0",
                       "DELETE FROM upload_sessions WHERE file_name = ?", fileName);
}

// Both statements take `value` as their single parameter, and the SELECT must deliver the columns
// readFiles expects. Its matches should cover the unfinished rows the DELETE removes, or their
// files go unreported.
UploadSessionStore::Removed UploadSessionStore::removeWhere(const char *selectOpenFiles, const char *deleteRows,
                                                            const QString &value) {
    // An unfinished session's temporary file would be orphaned once its row is gone: the
    // caller learns of it.
    Removed removed;
    SqliteDatabase::Transaction transaction(_db);
    {
        SqliteStatement open(_db.handle(), selectOpenFiles);
        open.bindAll(value);
        while (open.step())
            removed.unfinished << readFiles(open);
    }
    SqliteStatement remove(_db.handle(), deleteRows);
    remove.bindAll(value);
    // Counts session rows only; the side rows removed next are not included.
    removed.rows = remove.run();
    forgetOrphans();
    transaction.commit();
    return removed;
}

void UploadSessionStore::forgetOrphans() {
    _db.execute("DELETE FROM upload_moves WHERE upload_id NOT IN (SELECT upload_id FROM upload_sessions)");
    _db.execute("DELETE FROM upload_sources WHERE upload_id NOT IN (SELECT upload_id FROM upload_sessions)");
    _db.execute("DELETE FROM upload_pieces WHERE upload_id NOT IN (SELECT upload_id FROM upload_sessions)");
}

QList<SessionFiles> UploadSessionStore::sessionFiles(const char *sql, qint64 value) {
    QList<SessionFiles> files;
    SqliteStatement statement(_db.handle(), sql);
    statement.bindAll(value);
    while (statement.step())
        files << readFiles(statement);
    return files;
}

// Only reads. The limit is strict: at nowMs 100,000,000 the cutoff is 13,600,000, so a session
// created at 13,599,999 is listed and one created at 13,600,000 is not.
QList<SessionFiles> UploadSessionStore::expiredSessions(qint64 nowMs) {
    return sessionFiles("SELECT s.upload_id, s.file_path, m.final_path FROM upload_sessions s "
                        "LEFT JOIN upload_moves m ON m.upload_id = s.upload_id WHERE s.created_at < ? AND s.completed = 0",
                        nowMs - sessionLifetimeMs);
}

// The inner JOIN leaves out sessions without a recorded move, so finalPath is set in each result.
QList<SessionFiles> UploadSessionStore::unfinishedMoves() {
    QList<SessionFiles> files;
    SqliteStatement statement(_db.handle(), "SELECT s.upload_id, s.file_path, m.final_path FROM upload_sessions s "
                                            "JOIN upload_moves m ON m.upload_id = s.upload_id WHERE s.completed = 0");
    while (statement.step())
        files << readFiles(statement);
    return files;
}

// Age and state are tested again for each identifier, because a session may have been completed
// since the list was made. Such a row stays and is not counted. Pass the same `nowMs` as to
// expiredSessions to get the same cutoff.
int UploadSessionStore::removeExpired(const QStringList &uploadIds, qint64 nowMs) {
    SqliteDatabase::Transaction transaction(_db);
    int removed = 0;
    for (const QString &uploadId : uploadIds) {
        SqliteStatement remove(_db.handle(), "DELETE FROM upload_sessions WHERE upload_id = ? AND created_at < ? AND completed = 0");
        remove.bindAll(uploadId, nowMs - sessionLifetimeMs);
        removed += remove.run();
    }
    forgetOrphans();
    transaction.commit();
    return removed;
}

int UploadSessionStore::cleanExpiredSessions() { return cleanExpiredSessions(QDateTime::currentMSecsSinceEpoch()); }

// Files go before rows: if the program stops in between, the rows are still there and the next run
// finds them again. The other way round, files would be left that no row names.
int UploadSessionStore::cleanExpiredSessions(qint64 nowMs) {
    const QList<SessionFiles> expired = expiredSessions(nowMs);
    QStringList uploadIds;
    for (const SessionFiles &files : expired) {
        deleteSessionFiles(files);
        uploadIds << files.uploadId;
    }
    return removeExpired(uploadIds, nowMs);
}

// "/media/a.jpg" with identifier "u1" gives "/media/.kelvaro-upload-u1.part". Being in the same
// directory keeps the later rename on one volume.
QString UploadSessionStore::partPath(const QString &finalPath, const QString &uploadId) {
    return QFileInfo(finalPath).path() + QStringLiteral("/.kelvaro-upload-") + uploadId + QStringLiteral(".part");
}

// The final path itself is never put on the list, only part files derived from it: after a rename
// whose completion was not recorded, the finished media may already be there.
void UploadSessionStore::deleteSessionFiles(const SessionFiles &files) {
    QStringList paths;
    if (const std::optional<QString> temporary = ownTemporaryFile(files.uploadId, files.temporaryPath))
        paths << *temporary;
    else if (!files.temporaryPath.isEmpty())
        qCWarning(lcHttp).noquote() << QStringLiteral("UploadSessionStore: upload %1 names %2, not its own temporary file; left alone")
                                           .arg(files.uploadId, files.temporaryPath);
    // For "/media/a.jpg" and "u1" the older name is "/media/a.jpg.part-u1". Both are tried, since
    // the row does not say which version made the copy.
    if (files.finalPath) {
        // An earlier version put the copy's part file right after the final name.
        paths << partPath(*files.finalPath, files.uploadId) << *files.finalPath + QStringLiteral(".part-") + files.uploadId;
    }
    for (const QString &path : paths) {
        QFile file(path);
        // remove also fails for a file that is not there, so only one that still exists afterwards
        // is logged. A failure does not stop the remaining paths.
        if (!path.isEmpty() && !file.remove() && QFileInfo::exists(path))
            qCDebug(lcHttp).noquote() << QStringLiteral("UploadSessionStore clean-up: cannot delete %1: %2")
                                             .arg(path, file.errorString());
    }
}

} // namespace kelvaro::app
