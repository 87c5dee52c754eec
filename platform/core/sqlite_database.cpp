/*
 * Wraps the SQLite C API so that failures become exceptions with readable Qt messages. A statement
 * is prepared in its constructor, filled through chained bind calls and then driven by step, with
 * columns read between steps, or by run when no rows are needed. The database object owns the
 * connection and statements only borrow it, so they have to be destroyed first: sqlite3_close
 * refuses to close while a statement is unfinalized. A transaction begins in its constructor and
 * rolls back in its destructor unless commit succeeded.
 */
#include "kelvaro/platform/sqlite_database.h"

#include "kelvaro/platform/log.h"

#include <sqlite3.h>

namespace kelvaro::platform {

namespace {

// The connection's own message has more detail but describes its latest failed call, so it is used
// only when its code matches. Otherwise, or without a connection, the generic text for the code
// has to do. Pass the unmasked code, since sqlite3_errcode reports extended codes once those are
// enabled.
QString messageOf(sqlite3 *db, int code) {
    if (db && sqlite3_errcode(db) == code)
        return QString::fromUtf8(sqlite3_errmsg(db));
    return QString::fromUtf8(sqlite3_errstr(code));
}

} // namespace

// Compares primary codes, which works because the errors thrown here are masked to their low byte
// first.
bool SqliteError::isBusy() const { return _code == SQLITE_BUSY || _code == SQLITE_LOCKED; }

// When this throws, the destructor does not run; nothing leaks, because SQLite leaves the
// statement null if preparing fails.
SqliteStatement::SqliteStatement(sqlite3 *db, const char *sql) : _db(db), _sql(QString::fromUtf8(sql)) {
    const int code = sqlite3_prepare_v2(_db, sql, -1, &_statement, nullptr);
    if (code != SQLITE_OK)
        fail(code, "prepare");
}

SqliteStatement::~SqliteStatement() { sqlite3_finalize(_statement); }

// Always throws, and step relies on that by having no return after it. The low byte is the primary
// code: SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xff gives 5, SQLITE_BUSY.
void SqliteStatement::fail(int code, const char *doing) const {
    throw SqliteError(code & 0xff, QStringLiteral("SQLite %1 failed (%2): %3")
                                       .arg(QString::fromLatin1(doing), messageOf(_db, code), _sql));
}

// Parameter indexes start at 1, unlike column indexes, which start at 0. SQLITE_TRANSIENT makes
// SQLite copy the bytes, needed because the UTF-8 buffer dies on return. A null QString is stored
// as empty text; only the optional overload binds NULL.
SqliteStatement &SqliteStatement::bind(int index, const QString &value) {
    const QByteArray utf8 = value.toUtf8();
    const int code = sqlite3_bind_text64(_statement, index, utf8.constData(), sqlite3_uint64(utf8.size()),
                                         SQLITE_TRANSIENT, SQLITE_UTF8);
    if (code != SQLITE_OK)
        fail(code, "bind");
    return *this;
}

SqliteStatement &SqliteStatement::bind(int index, qint64 value) {
    const int code = sqlite3_bind_int64(_statement, index, sqlite3_int64(value));
    if (code != SQLITE_OK)
        fail(code, "bind");
    return *this;
}

SqliteStatement &SqliteStatement::bind(int index, const std::optional<QString> &value) {
    if (value)
        return bind(index, *value);
    const int code = sqlite3_bind_null(_statement, index);
    if (code != SQLITE_OK)
        fail(code, "bind");
    return *this;
}

// An empty string binds a zero-length blob, not NULL, because data() is never a null pointer.
SqliteStatement &SqliteStatement::bind(int index, const std::string &bytes) {
    const int code = sqlite3_bind_blob64(_statement, index, bytes.data(), sqlite3_uint64(bytes.size()), SQLITE_TRANSIENT);
    if (code != SQLITE_OK)
        fail(code, "bind");
    return *this;
}

bool SqliteStatement::step() {
    const int code = sqlite3_step(_statement);
    if (code == SQLITE_ROW)
        return true;
    if (code == SQLITE_DONE)
        return false;
    fail(code, "step");
}

// Steps past any rows to the end. The count is that of the connection's latest INSERT, UPDATE or
// DELETE, so it means nothing after other kinds of statement.
int SqliteStatement::run() {
    while (step()) {
    }
    return sqlite3_changes(_db);
}

bool SqliteStatement::isNull(int column) const { return sqlite3_column_type(_statement, column) == SQLITE_NULL; }

// The text is fetched before its size, because fetching may convert the value to UTF-8 and the
// size must be that of the converted bytes. NULL gives a null QString.
QString SqliteStatement::text(int column) const {
    const auto *data = reinterpret_cast<const char *>(sqlite3_column_text(_statement, column));
    const int size = sqlite3_column_bytes(_statement, column);
    return data ? QString::fromUtf8(data, size) : QString();
}

std::optional<QString> SqliteStatement::optionalText(int column) const {
    if (isNull(column))
        return std::nullopt;
    return text(column);
}

qint64 SqliteStatement::integer(int column) const { return qint64(sqlite3_column_int64(_statement, column)); }

// SQLite returns a null pointer for a zero-length blob as well as for NULL, so both read as an
// empty string; isNull tells them apart.
std::string SqliteStatement::blob(int column) const {
    const auto *data = static_cast<const char *>(sqlite3_column_blob(_statement, column));
    return data ? std::string(data, size_t(sqlite3_column_bytes(_statement, column))) : std::string();
}

SqliteDatabase::SqliteDatabase(const QString &path, int busyTimeoutMs) : _path(path) {
    const QByteArray name = path.toUtf8();
    const int code = sqlite3_open_v2(name.constData(), &_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    // A failed open usually still yields a handle, which must be closed here since the destructor
    // will not run. The message is read first because it belongs to that handle.
    if (code != SQLITE_OK) {
        const QString message = messageOf(_db, code);
        sqlite3_close(_db);
        _db = nullptr;
        throw Error(QStringLiteral("cannot open database %1: %2").arg(path, message));
    }
    sqlite3_extended_result_codes(_db, 1);
    // Another process holding the file briefly (a backup tool, a second instance) should
    // delay a statement, not fail it.
    sqlite3_busy_timeout(_db, busyTimeoutMs);
}

SqliteDatabase::~SqliteDatabase() { sqlite3_close(_db); }

void SqliteDatabase::execute(const char *sql) {
    char *message = nullptr;
    const int code = sqlite3_exec(_db, sql, nullptr, nullptr, &message);
    if (code == SQLITE_OK)
        return;
    const QString error = message ? QString::fromUtf8(message) : QString::fromUtf8(sqlite3_errstr(code));
    // SQLite allocated the message, so it is copied into a QString before being released; freeing
    // null does nothing.
    sqlite3_free(message);
    throw SqliteError(code & 0xff, QStringLiteral("SQLite statement failed (%1): %2").arg(error, QString::fromUtf8(sql)));
}

// Reports failure by its return value, so the transaction's destructor can roll back without
// throwing. The error text is written only on failure.
bool SqliteDatabase::tryExecute(const char *sql, QString *error) {
    char *message = nullptr;
    const int code = sqlite3_exec(_db, sql, nullptr, nullptr, &message);
    if (code != SQLITE_OK && error)
        *error = message ? QString::fromUtf8(message) : QString::fromUtf8(sqlite3_errstr(code));
    sqlite3_free(message);
    return code == SQLITE_OK;
}

int SqliteDatabase::userVersion() {
    SqliteStatement statement(_db, "PRAGMA user_version");
    if (!statement.step())
        throw Error(QStringLiteral("SQLite returned no user_version for %1").arg(_path));
    return int(statement.integer(0));
}

qint64 SqliteDatabase::lastInsertRowId() const { return qint64(sqlite3_last_insert_rowid(_db)); }

void SqliteDatabase::setUserVersion(int version) {
    // A pragma takes no bound parameters; the value is our own integer.
    execute(QByteArrayLiteral("PRAGMA user_version = ").append(QByteArray::number(version)).constData());
}

// IMMEDIATE takes the write lock at once, so contention shows up here and not at a later write
// halfway through the work.
SqliteDatabase::Transaction::Transaction(SqliteDatabase &db) : _db(db) { _db.execute("BEGIN IMMEDIATE"); }

SqliteDatabase::Transaction::~Transaction() {
    if (!_done && !_db.tryExecute("ROLLBACK"))
        qCWarning(lcPlatform).noquote() << QStringLiteral("SQLite rollback failed for ") + _db.path();
}

void SqliteDatabase::Transaction::commit() {
    _db.execute("COMMIT");
    // Reached only if COMMIT did not throw; after a failed commit the destructor still rolls back.
    _done = true;
}

} // namespace kelvaro::platform
