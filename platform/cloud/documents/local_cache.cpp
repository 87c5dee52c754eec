#include "local_cache.h"

#include "kelvaro/platform/error.h"
#include "kelvaro/platform/log.h"
#include "resource_path.h"

#include <sqlite3.h>

namespace kelvaro::platform::documents {

namespace {

// An SQLite failure with its primary result code.
class SqliteFailure : public Error {
public:
    SqliteFailure(int code, const QString &message) : Error(message), code(code) {}
    int code;
};

[[noreturn]] void fail(sqlite3 *db, const char *doing) {
    throw SqliteFailure(sqlite3_errcode(db) & 0xff, QStringLiteral("document cache: %1 failed: %2")
                                                       .arg(QLatin1String(doing), QString::fromUtf8(sqlite3_errmsg(db))));
}

// Someone else holds the database for a moment: worth trying again, not giving the file up.
bool passes(int code) { return code == SQLITE_BUSY || code == SQLITE_LOCKED; }

// One prepared statement; values go in through bound parameters only.
class Statement {
public:
    Statement(sqlite3 *db, const char *sql) : _db(db) {
        if (sqlite3_prepare_v2(db, sql, -1, &_statement, nullptr) != SQLITE_OK)
            fail(db, "prepare");
    }
    ~Statement() { sqlite3_finalize(_statement); }
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;

    Statement &bind(int index, const QString &text) {
        const QByteArray utf8 = text.toUtf8();
        check(sqlite3_bind_text(_statement, index, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT));
        return *this;
    }
    Statement &bind(int index, const std::string &blob) {
        check(sqlite3_bind_blob(_statement, index, blob.data(), int(blob.size()), SQLITE_TRANSIENT));
        return *this;
    }
    Statement &bind(int index, qint64 number) {
        check(sqlite3_bind_int64(_statement, index, number));
        return *this;
    }
    bool step() {
        const int result = sqlite3_step(_statement);
        if (result == SQLITE_ROW)
            return true;
        if (result != SQLITE_DONE)
            fail(_db, "step");
        return false;
    }
    void run() {
        while (step()) {
        }
    }
    qint64 integer(int column) const { return sqlite3_column_int64(_statement, column); }
    QString text(int column) const {
        return QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(_statement, column)),
                                 sqlite3_column_bytes(_statement, column));
    }
    std::string blob(int column) const {
        const auto *data = static_cast<const char *>(sqlite3_column_blob(_statement, column));
        return data ? std::string(data, size_t(sqlite3_column_bytes(_statement, column))) : std::string();
    }

private:
    void check(int result) {
        if (result != SQLITE_OK)
            fail(_db, "bind");
    }
    sqlite3 *_db;
    sqlite3_stmt *_statement = nullptr;
};

} // namespace

LocalCache::LocalCache(const QString &path) : _path(path) {
    if (path.isEmpty()) {
        _inMemory = true;
        open(QString());
        return;
    }
    open(path);
}

LocalCache::~LocalCache() { sqlite3_close(_db); }

void LocalCache::open(const QString &file) {
    const QByteArray name = file.isEmpty() ? QByteArray(":memory:") : file.toUtf8();
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(name.constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
        const QString message = db ? QString::fromUtf8(sqlite3_errmsg(db)) : QStringLiteral("out of memory");
        sqlite3_close(db);
        throw Error(QStringLiteral("document cache: cannot open \"%1\": %2").arg(file, message));
    }
    _db = db;
    try {
        sqlite3_busy_timeout(_db, 2000);
        // Deleted rows are overwritten, not left readable in free pages.
        execute("PRAGMA secure_delete=ON");
        int found = 0;
        {
            Statement version(_db, "PRAGMA user_version");
            found = version.step() ? int(version.integer(0)) : 0;
        }
        if (found > schemaVersion)
            throw Error(QStringLiteral("document cache: \"%1\" is from a newer version (%2)").arg(file).arg(found));
        if (!file.isEmpty())
            execute("PRAGMA journal_mode=WAL");
        if (found == 1) {
            execute("BEGIN");
            execute("ALTER TABLE pending_writes ADD COLUMN account TEXT NOT NULL DEFAULT ''");
            execute("ALTER TABLE pending_writes ADD COLUMN path TEXT NOT NULL DEFAULT ''");
            execute("ALTER TABLE pending_writes ADD COLUMN parent TEXT NOT NULL DEFAULT ''");
            execute("PRAGMA user_version=2");
            execute("COMMIT");
        }
        createSchema();
        Statement last(_db, "SELECT COALESCE(MAX(used), 0) FROM documents");
        if (last.step())
            _useCounter = last.integer(0);
    } catch (...) {
        sqlite3_close(_db);
        _db = nullptr;
        throw;
    }
}

void LocalCache::createSchema() {
    execute("CREATE TABLE IF NOT EXISTS documents ("
            " path TEXT PRIMARY KEY, parent TEXT NOT NULL, document BLOB NOT NULL,"
            " size INTEGER NOT NULL, used INTEGER NOT NULL)");
    execute("CREATE INDEX IF NOT EXISTS documents_parent ON documents(parent)");
    execute("CREATE TABLE IF NOT EXISTS pending_writes (id INTEGER PRIMARY KEY AUTOINCREMENT, write BLOB NOT NULL,"
            " account TEXT NOT NULL DEFAULT '', path TEXT NOT NULL DEFAULT '', parent TEXT NOT NULL DEFAULT '')");
    execute("CREATE INDEX IF NOT EXISTS pending_writes_path ON pending_writes(path)");
    execute("CREATE INDEX IF NOT EXISTS pending_writes_parent ON pending_writes(parent)");
    execute("PRAGMA user_version=2");
}

void LocalCache::execute(const char *sql) {
    char *message = nullptr;
    if (sqlite3_exec(_db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        const QString text = QString::fromUtf8(message ? message : "unknown error");
        sqlite3_free(message);
        throw SqliteFailure(sqlite3_errcode(_db) & 0xff, QStringLiteral("document cache: %1").arg(text));
    }
}

template<typename Work>
auto LocalCache::guarded(Work work) -> decltype(work()) {
    try {
        return work();
    } catch (const SqliteFailure &e) {
        if (_inMemory || passes(e.code))
            throw;
        moveToMemory(e.message());
    }
    return work();
}

void LocalCache::moveToMemory(const QString &reason) {
    qCWarning(lcCloud).noquote() << QStringLiteral("DocumentStore offline cache error, keeping it in memory: ") + reason;
    sqlite3 *file = std::exchange(_db, nullptr);
    _inMemory = true;
    open(QString());
    // Whatever the file still gives is carried over, queued writes first. Read through the
    // connection it already has: a full disk may not allow a new one.
    try {
        Statement writes(file, "SELECT id, write, account, path, parent FROM pending_writes ORDER BY id");
        while (writes.step())
            Statement(_db, "INSERT INTO pending_writes (id, write, account, path, parent) VALUES (?, ?, ?, ?, ?)")
                .bind(1, writes.integer(0))
                .bind(2, writes.blob(1))
                .bind(3, writes.text(2))
                .bind(4, writes.text(3))
                .bind(5, writes.text(4))
                .run();
        Statement documents(file, "SELECT path, parent, document, size, used FROM documents");
        while (documents.step())
            Statement(_db, "INSERT INTO documents (path, parent, document, size, used) VALUES (?, ?, ?, ?, ?)")
                .bind(1, documents.text(0))
                .bind(2, documents.text(1))
                .bind(3, documents.blob(2))
                .bind(4, documents.integer(3))
                .bind(5, documents.integer(4))
                .run();
    } catch (const std::exception &e) {
        qCWarning(lcCloud).noquote() << QStringLiteral("DocumentStore offline cache: only part of the file was read back: ") +
                                            QString::fromUtf8(e.what());
    }
    sqlite3_close(file);
}

void LocalCache::putDocument(const QString &path, const std::string &document) {
    guarded([&] {
        Statement(_db, "INSERT OR REPLACE INTO documents (path, parent, document, size, used) VALUES (?, ?, ?, ?, ?)")
            .bind(1, path)
            .bind(2, parentPath(path))
            .bind(3, document)
            .bind(4, qint64(document.size()))
            .bind(5, ++_useCounter)
            .run();
    });
    if (_sizeLimit >= 0)
        trim();
}

void LocalCache::removeDocument(const QString &path) {
    guarded([&] { Statement(_db, "DELETE FROM documents WHERE path = ?").bind(1, path).run(); });
}

std::optional<std::string> LocalCache::document(const QString &path) {
    return guarded([&]() -> std::optional<std::string> {
        Statement select(_db, "SELECT document FROM documents WHERE path = ?");
        select.bind(1, path);
        if (!select.step())
            return std::nullopt;
        std::string document = select.blob(0);
        Statement(_db, "UPDATE documents SET used = ? WHERE path = ?").bind(1, ++_useCounter).bind(2, path).run();
        return document;
    });
}

std::vector<std::pair<QString, std::string>> LocalCache::documentsIn(const QString &collectionPath) {
    return guarded([&] {
        Statement select(_db, "SELECT path, document FROM documents WHERE parent = ?");
        select.bind(1, collectionPath);
        std::vector<std::pair<QString, std::string>> documents;
        while (select.step())
            documents.emplace_back(select.text(0), select.blob(1));
        return documents;
    });
}

void LocalCache::removeCollections(const QString &collectionId) {
    guarded([&] {
        Statement(_db, "DELETE FROM documents WHERE parent = ?1 OR (length(parent) > length(?1) AND"
                       " substr(parent, length(parent) - length(?1)) = '/' || ?1)")
            .bind(1, collectionId)
            .run();
    });
    // The old pages stay in the main file until a checkpoint writes the cleared ones over them.
    if (!_inMemory)
        sqlite3_exec(_db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
}

void LocalCache::setSizeLimit(qint64 bytes) {
    _sizeLimit = bytes;
    if (_sizeLimit >= 0)
        trim();
}

void LocalCache::trim() {
    guarded([&] {
        Statement total(_db, "SELECT COALESCE(SUM(size), 0) FROM documents");
        qint64 size = total.step() ? total.integer(0) : 0;
        if (size <= _sizeLimit)
            return;
        // Documents with writes still queued are the local truth: they stay.
        Statement oldest(_db, "SELECT path, size FROM documents WHERE path NOT IN (SELECT path FROM pending_writes)"
                              " ORDER BY used ASC");
        QStringList doomed;
        while (size > _sizeLimit && oldest.step()) {
            doomed.append(oldest.text(0));
            size -= oldest.integer(1);
        }
        for (const QString &path : doomed)
            Statement(_db, "DELETE FROM documents WHERE path = ?").bind(1, path).run();
    });
}

qint64 LocalCache::appendWrite(const std::string &write, const QString &account, const QString &path) {
    return guarded([&] {
        Statement(_db, "INSERT INTO pending_writes (write, account, path, parent) VALUES (?, ?, ?, ?)")
            .bind(1, write)
            .bind(2, account)
            .bind(3, path)
            .bind(4, parentPath(path))
            .run();
        return qint64(sqlite3_last_insert_rowid(_db));
    });
}

std::vector<LocalCache::QueuedWrite> LocalCache::queuedWrites() {
    return guarded([&] {
        Statement select(_db, "SELECT id, write, account, path FROM pending_writes ORDER BY id");
        std::vector<QueuedWrite> writes;
        while (select.step())
            writes.push_back({select.integer(0), select.blob(1), select.text(2), select.text(3)});
        return writes;
    });
}

std::vector<std::string> LocalCache::writesFor(const QString &path) {
    return guarded([&] {
        Statement select(_db, "SELECT write FROM pending_writes WHERE path = ? ORDER BY id");
        select.bind(1, path);
        std::vector<std::string> writes;
        while (select.step())
            writes.push_back(select.blob(0));
        return writes;
    });
}

QStringList LocalCache::pathsWithWritesIn(const QString &collectionPath) {
    return guarded([&] {
        Statement select(_db, "SELECT DISTINCT path FROM pending_writes WHERE parent = ?");
        select.bind(1, collectionPath);
        QStringList paths;
        while (select.step())
            paths.append(select.text(0));
        return paths;
    });
}

void LocalCache::removeWrite(qint64 id) {
    guarded([&] { Statement(_db, "DELETE FROM pending_writes WHERE id = ?").bind(1, id).run(); });
}

int LocalCache::queuedWriteCount() {
    return guarded([&] {
        Statement count(_db, "SELECT COUNT(*) FROM pending_writes");
        return count.step() ? int(count.integer(0)) : 0;
    });
}

} // namespace kelvaro::platform::documents
