/*
 * Keeps serialized documents and a queue of serialized writes in two SQLite tables, in a file or
 * in memory, behind one connection, _db. Work on the rows goes through guarded(), which moves the
 * cache to memory when the file fails and then runs the same work again there. From then on a
 * single-shot timer calls retryFile(), which copies the memory back over the file and makes that
 * connection the current one. Storing a document or reading it singly gives it a rising use
 * number, and trim() drops the lowest numbers first once the stored sizes pass the limit.
 */
#include "local_cache.h"

#include "kelvaro/platform/error.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include "kelvaro/platform/log.h"
#include "resource_path.h"

namespace kelvaro::platform::documents {

namespace {

// The cache's failures name it, so its log lines say which database gave up.
[[noreturn]] void rethrowAsCache(const SqliteError &e) {
    // The code goes into the new exception too, so a caller can still tell one SQLite failure from
    // another.
    throw SqliteError(e.code(), QStringLiteral("document cache: ") + e.message());
}

} // namespace

LocalCache::LocalCache(const QString &path) : _path(path) {
    _fileRetry.setSingleShot(true);
    // The timer is a member, so the connection ends with the cache and the captured pointer cannot
    // outlive it.
    QObject::connect(&_fileRetry, &QTimer::timeout, [this] { retryFile(); });
    if (path.isEmpty()) {
        useInMemory();
        // With no path there is no file to return to: the timer stays idle and fileLost() stays
        // false.
        return;
    }
    try {
        _db = openDatabase(path);
    } catch (const std::exception &e) {
        qCWarning(lcCloud).noquote() << QStringLiteral("DocumentStore offline cache error, keeping it in memory: ") +
                                            QString::fromUtf8(e.what());
        useInMemory();
        _fileRetry.start(_fileRetryMs);
        return;
    }
    // Use numbers go on from the highest one in the file. If that is 41, the next put or read is
    // stamped 42; starting from 0 would make fresh documents look older than the stored ones, and
    // trim() would drop them first.
    SqliteStatement last = _db->prepare("SELECT COALESCE(MAX(used), 0) FROM documents");
    if (last.step())
        _useCounter = last.integer(0);
}

LocalCache::~LocalCache() = default;

void LocalCache::useInMemory() {
    _db = openDatabase(QString());
    _inMemory = true;
}

// A new database reports version 0, so it skips the upgrade and gets its tables from the CREATE
// statements. A version 1 file gains the missing columns first, and a version 2 file finds nothing
// to add.
std::unique_ptr<SqliteDatabase> LocalCache::openDatabase(const QString &file) {
    std::unique_ptr<SqliteDatabase> db;
    try {
        if (!file.isEmpty()) {
            const QString directory = QFileInfo(file).absolutePath();
            // SQLite creates a missing file but not a missing directory.
            if (!QDir().mkpath(directory))
                throw Error(QStringLiteral("cannot create \"%1\"").arg(directory));
        }
        db = std::make_unique<SqliteDatabase>(file.isEmpty() ? QString::fromLatin1(SqliteDatabase::inMemory) : file, 2000);
    } catch (const Error &e) {
        throw Error(QStringLiteral("document cache: ") + e.message());
    }
    // Deleted rows are overwritten, not left readable in free pages.
    execute(*db, "PRAGMA secure_delete=ON");
    // Checked before the journal mode and the tables are touched, so a file with a higher version
    // is refused without being altered here.
    const int found = db->userVersion();
    if (found > schemaVersion)
        throw Error(QStringLiteral("document cache: \"%1\" is from a newer version (%2)").arg(file).arg(found));
    if (!file.isEmpty())
        execute(*db, "PRAGMA journal_mode=WAL");
    // SQLite keeps user_version inside the transaction, so the three columns and the new number
    // arrive together. If the program stops halfway, the file is still version 1 and the next
    // opening starts the upgrade afresh; otherwise a repeated ADD COLUMN would fail on a column
    // already there.
    if (found == 1) {
        execute(*db, "BEGIN");
        execute(*db, "ALTER TABLE pending_writes ADD COLUMN account TEXT NOT NULL DEFAULT ''");
        execute(*db, "ALTER TABLE pending_writes ADD COLUMN path TEXT NOT NULL DEFAULT ''");
        execute(*db, "ALTER TABLE pending_writes ADD COLUMN parent TEXT NOT NULL DEFAULT ''");
        execute(*db, "PRAGMA user_version=2");
        execute(*db, "COMMIT");
    }
    execute(*db, "CREATE TABLE IF NOT EXISTS documents ("
                 " path TEXT PRIMARY KEY, parent TEXT NOT NULL, document BLOB NOT NULL,"
                 " size INTEGER NOT NULL, used INTEGER NOT NULL)");
    execute(*db, "CREATE INDEX IF NOT EXISTS documents_parent ON documents(parent)");
    execute(*db, "CREATE TABLE IF NOT EXISTS pending_writes (id INTEGER PRIMARY KEY AUTOINCREMENT, write BLOB NOT NULL,"
                 " account TEXT NOT NULL DEFAULT '', path TEXT NOT NULL DEFAULT '', parent TEXT NOT NULL DEFAULT '')");
    // Both indexes name columns that a version 1 table gains only in the upgrade, so the upgrade
    // has to come first.
    execute(*db, "CREATE INDEX IF NOT EXISTS pending_writes_path ON pending_writes(path)");
    execute(*db, "CREATE INDEX IF NOT EXISTS pending_writes_parent ON pending_writes(parent)");
    // This number and the one in the upgrade are written out by hand and must match schemaVersion:
    // a file marked higher than that constant is refused at its next opening.
    execute(*db, "PRAGMA user_version=2");
    return db;
}

void LocalCache::execute(SqliteDatabase &db, const char *sql) {
    try {
        db.execute(sql);
    } catch (const SqliteError &e) {
        rethrowAsCache(e);
    }
}

// The work may run twice, so it must reach the database through _db, which is the memory by the
// second run, and must not add to results kept outside itself. A use number taken twice only
// leaves a gap. Statements belong inside the work, so that they are gone before the failed
// connection closes.
template<typename Work>
auto LocalCache::guarded(Work work) -> decltype(work()) {
    try {
        return work();
    } catch (const SqliteError &e) {
        // A locked file stays in use as the cache, and from memory there is nowhere further to
        // move.
        if (_inMemory || e.isBusy())
            rethrowAsCache(e);
        moveToMemory(QStringLiteral("document cache: ") + e.message());
    }
    return work();
}

// Ids and use numbers are copied as they stand. An id from appendWrite() therefore still names the
// same row for removeWrite() after a move, and trim() keeps its order.
void LocalCache::copyContents(SqliteDatabase &from, SqliteDatabase &to) {
    SqliteDatabase::Transaction transaction(to);
    // Emptying the target first lets the rows keep their ids and paths without clashing with keys
    // already there.
    to.execute("DELETE FROM pending_writes");
    to.execute("DELETE FROM documents");
    SqliteStatement writes = from.prepare("SELECT id, write, account, path, parent FROM pending_writes ORDER BY id");
    while (writes.step())
        to.prepare("INSERT INTO pending_writes (id, write, account, path, parent) VALUES (?, ?, ?, ?, ?)")
            .bind(1, writes.integer(0))
            .bind(2, writes.blob(1))
            .bind(3, writes.text(2))
            .bind(4, writes.text(3))
            .bind(5, writes.text(4))
            .run();
    SqliteStatement documents = from.prepare("SELECT path, parent, document, size, used FROM documents");
    while (documents.step())
        to.prepare("INSERT INTO documents (path, parent, document, size, used) VALUES (?, ?, ?, ?, ?)")
            .bind(1, documents.text(0))
            .bind(2, documents.text(1))
            .bind(3, documents.blob(2))
            .bind(4, documents.integer(3))
            .bind(5, documents.integer(4))
            .run();
    transaction.commit();
}

void LocalCache::moveToMemory(const QString &reason) {
    qCWarning(lcCloud).noquote() << QStringLiteral("DocumentStore offline cache error, keeping it in memory: ") + reason;
    const std::unique_ptr<SqliteDatabase> file = std::move(_db);
    useInMemory();
    // Whatever the file still gives is carried over. Read through the connection it already
    // has: a full disk may not allow a new one.
    try {
        copyContents(*file, *_db);
    } catch (const std::exception &e) {
        qCWarning(lcCloud).noquote() << QStringLiteral("DocumentStore offline cache: only part of the file was read back: ") +
                                            QString::fromUtf8(e.what());
    }
    // A new loss starts again from the shortest wait, whatever an earlier one had reached.
    _fileRetryMs = firstFileRetryMs;
    _fileRetry.start(_fileRetryMs);
}

bool LocalCache::retryFile() {
    // Also true for a cache that is in memory by choice, which has nothing to retry.
    if (!fileLost())
        return true;
    // A direct call may come while the timer is running; the pending attempt is replaced by this
    // one.
    _fileRetry.stop();
    try {
        std::unique_ptr<SqliteDatabase> file = openDatabase(_path);
        // What the memory holds now is the cache: the file's older state goes.
        copyContents(*_db, *file);
        // The switch comes after the whole copy. If opening or copying throws, _db is still the
        // memory database with its contents.
        _db = std::move(file);
        _inMemory = false;
    } catch (const std::exception &e) {
        qCDebug(lcCloud).noquote() << QStringLiteral("DocumentStore offline cache: the file is still unusable: ") +
                                          QString::fromUtf8(e.what());
        // The waits run 2, 4, 8 and so on up to 256 seconds; the next doubling, 512, is cut to 300
        // and stays there.
        _fileRetryMs = std::min(_fileRetryMs * 2, longestFileRetryMs);
        _fileRetry.start(_fileRetryMs);
        return false;
    }
    qCInfo(lcCloud).noquote() << QStringLiteral("DocumentStore offline cache: back in its file ") + _path;
    if (_sizeLimit >= 0)
        trim();
    return true;
}

void LocalCache::putDocument(const QString &path, const std::string &document) {
    guarded([&] {
        // The size column holds the bytes of the serialized message alone, and that is what trim()
        // adds up.
        _db->prepare("INSERT OR REPLACE INTO documents (path, parent, document, size, used) VALUES (?, ?, ?, ?, ?)")
            .bind(1, path)
            .bind(2, parentPath(path))
            .bind(3, document)
            .bind(4, qint64(document.size()))
            .bind(5, ++_useCounter)
            .run();
    });
    // The new document has the highest use number and so goes last, but it does go if it is over
    // the limit by itself and has no queued write.
    if (_sizeLimit >= 0)
        trim();
}

void LocalCache::removeDocument(const QString &path) {
    guarded([&] { _db->prepare("DELETE FROM documents WHERE path = ?").bind(1, path).run(); });
}

std::optional<std::string> LocalCache::document(const QString &path) {
    return guarded([&]() -> std::optional<std::string> {
        SqliteStatement select = _db->prepare("SELECT document FROM documents WHERE path = ?");
        select.bind(1, path);
        if (!select.step())
            return std::nullopt;
        std::string document = select.blob(0);
        // Reading counts as use and moves the document to the end of trim()'s order. documentsIn()
        // leaves the numbers alone.
        _db->prepare("UPDATE documents SET used = ? WHERE path = ?").bind(1, ++_useCounter).bind(2, path).run();
        return document;
    });
}

std::vector<std::pair<QString, std::string>> LocalCache::documentsIn(const QString &collectionPath) {
    return guarded([&] {
        SqliteStatement select = _db->prepare("SELECT path, document FROM documents WHERE parent = ?");
        select.bind(1, collectionPath);
        std::vector<std::pair<QString, std::string>> documents;
        while (select.step())
            documents.emplace_back(select.text(0), select.blob(1));
        return documents;
    });
}

void LocalCache::removeCollections(const QString &collectionId) {
    guarded([&] {
        // Matches the last segment of the parent path. For "notes" and the parent
        // "users/u1/notes", 14 - 5 = 9, and the text from character 9 is "/notes". The slash keeps
        // "mynotes" out, and the first comparison covers a top-level collection, which has no
        // slash.
        _db->prepare("DELETE FROM documents WHERE parent = ?1 OR (length(parent) > length(?1) AND"
                       " substr(parent, length(parent) - length(?1)) = '/' || ?1)")
            .bind(1, collectionId)
            .run();
    });
    // The old pages stay in the main file until a checkpoint writes the cleared ones over them.
    checkpoint();
}

void LocalCache::setSizeLimit(qint64 bytes) {
    _sizeLimit = bytes;
    if (_sizeLimit >= 0)
        trim();
}

void LocalCache::trim() {
    guarded([&] {
        // The sum includes documents with queued writes although they cannot be dropped, so it may
        // stay above the limit while they are queued.
        SqliteStatement total = _db->prepare("SELECT COALESCE(SUM(size), 0) FROM documents");
        qint64 size = total.step() ? total.integer(0) : 0;
        if (size <= _sizeLimit)
            return;
        // Documents with writes still queued are the local truth: they stay.
        SqliteStatement oldest = _db->prepare("SELECT path, size FROM documents WHERE path NOT IN (SELECT path FROM pending_writes)"
                              " ORDER BY used ASC");
        // Paths are collected first and deleted afterwards, so no row vanishes under the running
        // SELECT. With a limit of 100 and sizes 60, 50 and 30 from oldest to newest, the sum is
        // 140; dropping the 60 leaves 80 and the loop ends.
        QStringList doomed;
        while (size > _sizeLimit && oldest.step()) {
            doomed.append(oldest.text(0));
            size -= oldest.integer(1);
        }
        for (const QString &path : doomed)
            _db->prepare("DELETE FROM documents WHERE path = ?").bind(1, path).run();
    });
}

qint64 LocalCache::appendWrite(const std::string &write, const QString &account, const QString &path) {
    return guarded([&] {
        // Ids rise with each insert, which is why ORDER BY id gives the order of queueing. The
        // parent is stored so that pathsWithWritesIn() can find a collection by plain equality.
        _db->prepare("INSERT INTO pending_writes (write, account, path, parent) VALUES (?, ?, ?, ?)")
            .bind(1, write)
            .bind(2, account)
            .bind(3, path)
            .bind(4, parentPath(path))
            .run();
        return _db->lastInsertRowId();
    });
}

std::vector<LocalCache::QueuedWrite> LocalCache::queuedWrites() {
    return guarded([&] {
        SqliteStatement select = _db->prepare("SELECT id, write, account, path FROM pending_writes ORDER BY id");
        std::vector<QueuedWrite> writes;
        while (select.step())
            writes.push_back({select.integer(0), select.blob(1), select.text(2), select.text(3)});
        return writes;
    });
}

std::vector<std::string> LocalCache::writesFor(const QString &path) {
    return guarded([&] {
        SqliteStatement select = _db->prepare("SELECT write FROM pending_writes WHERE path = ? ORDER BY id");
        select.bind(1, path);
        std::vector<std::string> writes;
        while (select.step())
            writes.push_back(select.blob(0));
        return writes;
    });
}

QStringList LocalCache::pathsWithWritesIn(const QString &collectionPath) {
    return guarded([&] {
        // One document may have several writes queued, hence DISTINCT. The paths come from the
        // queue alone, so a document without a row in the documents table is listed too.
        SqliteStatement select = _db->prepare("SELECT DISTINCT path FROM pending_writes WHERE parent = ?");
        select.bind(1, collectionPath);
        QStringList paths;
        while (select.step())
            paths.append(select.text(0));
        return paths;
    });
}

void LocalCache::checkpoint() {
    // A memory database has no write-ahead log to empty.
    if (!_inMemory)
        _db->tryExecute("PRAGMA wal_checkpoint(TRUNCATE)");
}

void LocalCache::removeWrite(qint64 id) {
    guarded([&] { _db->prepare("DELETE FROM pending_writes WHERE id = ?").bind(1, id).run(); });
}

int LocalCache::queuedWriteCount() {
    return guarded([&] {
        SqliteStatement count = _db->prepare("SELECT COUNT(*) FROM pending_writes");
        return count.step() ? int(count.integer(0)) : 0;
    });
}

} // namespace kelvaro::platform::documents
