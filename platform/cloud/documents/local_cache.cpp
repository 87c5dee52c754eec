#include "local_cache.h"

#include "kelvaro/platform/error.h"
#include "resource_path.h"

#include <sqlite3.h>

namespace kelvaro::platform::documents {

namespace {

[[noreturn]] void fail(sqlite3 *db, const char *doing) {
    throw Error(QStringLiteral("document cache: %1 failed: %2").arg(QLatin1String(doing), QString::fromUtf8(sqlite3_errmsg(db))));
}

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
    const QByteArray file = path.isEmpty() ? QByteArray(":memory:") : path.toUtf8();
    if (sqlite3_open_v2(file.constData(), &_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
        const QString message = _db ? QString::fromUtf8(sqlite3_errmsg(_db)) : QStringLiteral("out of memory");
        sqlite3_close(_db);
        throw Error(QStringLiteral("document cache: cannot open \"%1\": %2").arg(path, message));
    }
    try {
        sqlite3_busy_timeout(_db, 2000);
        execute("PRAGMA journal_mode=WAL");
        execute("CREATE TABLE IF NOT EXISTS documents ("
                " path TEXT PRIMARY KEY, parent TEXT NOT NULL, document BLOB NOT NULL,"
                " size INTEGER NOT NULL, used INTEGER NOT NULL)");
        execute("CREATE INDEX IF NOT EXISTS documents_parent ON documents(parent)");
        execute("CREATE TABLE IF NOT EXISTS pending_writes (id INTEGER PRIMARY KEY AUTOINCREMENT, write BLOB NOT NULL)");
        execute("PRAGMA user_version=1");
        Statement last(_db, "SELECT COALESCE(MAX(used), 0) FROM documents");
        if (last.step())
            _useCounter = last.integer(0);
    } catch (...) {
        sqlite3_close(_db);
        throw;
    }
}

LocalCache::~LocalCache() { sqlite3_close(_db); }

void LocalCache::execute(const char *sql) {
    char *message = nullptr;
    if (sqlite3_exec(_db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        const QString text = QString::fromUtf8(message ? message : "unknown error");
        sqlite3_free(message);
        throw Error(QStringLiteral("document cache: %1").arg(text));
    }
}

void LocalCache::putDocument(const QString &path, const std::string &document) {
    Statement(_db, "INSERT OR REPLACE INTO documents (path, parent, document, size, used) VALUES (?, ?, ?, ?, ?)")
        .bind(1, path)
        .bind(2, parentPath(path))
        .bind(3, document)
        .bind(4, qint64(document.size()))
        .bind(5, ++_useCounter)
        .run();
    if (_sizeLimit >= 0)
        trim();
}

void LocalCache::removeDocument(const QString &path) {
    Statement(_db, "DELETE FROM documents WHERE path = ?").bind(1, path).run();
}

std::optional<std::string> LocalCache::document(const QString &path) {
    Statement select(_db, "SELECT document FROM documents WHERE path = ?");
    select.bind(1, path);
    if (!select.step())
        return std::nullopt;
    std::string document = select.blob(0);
    Statement(_db, "UPDATE documents SET used = ? WHERE path = ?").bind(1, ++_useCounter).bind(2, path).run();
    return document;
}

std::vector<std::pair<QString, std::string>> LocalCache::documentsIn(const QString &collectionPath) {
    Statement select(_db, "SELECT path, document FROM documents WHERE parent = ?");
    select.bind(1, collectionPath);
    std::vector<std::pair<QString, std::string>> documents;
    while (select.step())
        documents.emplace_back(select.text(0), select.blob(1));
    return documents;
}

void LocalCache::setSizeLimit(qint64 bytes) {
    _sizeLimit = bytes;
    if (_sizeLimit >= 0)
        trim();
}

void LocalCache::trim() {
    Statement total(_db, "SELECT COALESCE(SUM(size), 0) FROM documents");
    qint64 size = total.step() ? total.integer(0) : 0;
    if (size <= _sizeLimit)
        return;
    Statement oldest(_db, "SELECT path, size FROM documents ORDER BY used ASC");
    QStringList doomed;
    while (size > _sizeLimit && oldest.step()) {
        doomed.append(oldest.text(0));
        size -= oldest.integer(1);
    }
    for (const QString &path : doomed)
        removeDocument(path);
}

qint64 LocalCache::appendWrite(const std::string &write) {
    Statement(_db, "INSERT INTO pending_writes (write) VALUES (?)").bind(1, write).run();
    return sqlite3_last_insert_rowid(_db);
}

std::optional<LocalCache::QueuedWrite> LocalCache::firstWrite() {
    Statement select(_db, "SELECT id, write FROM pending_writes ORDER BY id LIMIT 1");
    if (!select.step())
        return std::nullopt;
    return QueuedWrite{select.integer(0), select.blob(1)};
}

void LocalCache::removeWrite(qint64 id) { Statement(_db, "DELETE FROM pending_writes WHERE id = ?").bind(1, id).run(); }

int LocalCache::queuedWriteCount() {
    Statement count(_db, "SELECT COUNT(*) FROM pending_writes");
    return count.step() ? int(count.integer(0)) : 0;
}

} // namespace kelvaro::platform::documents
