#pragma once

#include "kelvaro/platform/error.h"
#include "kelvaro_platform_export.h"

#include <QString>
#include <QtGlobal>

#include <optional>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

namespace kelvaro::platform {

// A failed SQLite call, with SQLite's primary result code (SQLITE_BUSY, SQLITE_FULL, ...).
class KELVARO_PLATFORM_EXPORT SqliteError : public Error {
public:
    SqliteError(int code, const QString &message) : Error(message), _code(code) {}
    int code() const { return _code; }
    // Someone else holds the database for a moment: worth trying again, not giving up on.
    bool isBusy() const;

private:
    int _code;
};

// A prepared statement. Values go in through bound parameters only; statement text is
// always a literal of ours. Every failure throws SqliteError with SQLite's message.
class KELVARO_PLATFORM_EXPORT SqliteStatement {
public:
    SqliteStatement(sqlite3 *db, const char *sql);
    ~SqliteStatement();
    SqliteStatement(const SqliteStatement &) = delete;
    SqliteStatement &operator=(const SqliteStatement &) = delete;

    // Parameters are numbered from 1, as in SQLite.
    SqliteStatement &bind(int index, const QString &value);
    SqliteStatement &bind(int index, qint64 value);
    SqliteStatement &bind(int index, int value) { return bind(index, qint64(value)); }
    SqliteStatement &bind(int index, bool value) { return bind(index, qint64(value ? 1 : 0)); }
    SqliteStatement &bind(int index, const std::optional<QString> &value);
    // A blob: bytes kept as they are.
    SqliteStatement &bind(int index, const std::string &bytes);

    template<typename... Values>
    SqliteStatement &bindAll(const Values &...values) {
        int index = 0;
        (bind(++index, values), ...);
        return *this;
    }

    // True while a row is available; false once the statement is done.
    bool step();
    // Runs a statement that returns no rows; the number of rows it changed.
    int run();

    bool isNull(int column) const;
    QString text(int column) const;
    std::optional<QString> optionalText(int column) const;
    qint64 integer(int column) const;
    std::string blob(int column) const;

private:
    [[noreturn]] void fail(int code, const char *doing) const;

    sqlite3 *_db;
    sqlite3_stmt *_statement = nullptr;
    QString _sql;
};

// One open database connection.
class KELVARO_PLATFORM_EXPORT SqliteDatabase {
public:
    static constexpr const char *inMemory = ":memory:";

    // Opens (and creates when missing) the file, or a database in memory for `inMemory`.
    // Another connection holding the file makes a statement wait up to `busyTimeoutMs`: short,
    // because it blocks the event loop. Throws when the file cannot be opened.
    explicit SqliteDatabase(const QString &path, int busyTimeoutMs = 1000);
    ~SqliteDatabase();
    SqliteDatabase(const SqliteDatabase &) = delete;
    SqliteDatabase &operator=(const SqliteDatabase &) = delete;

    // Runs statements without parameters (schema work, pragmas, transactions).
    void execute(const char *sql);
    // Like execute, but reports failure instead of throwing: for steps whose failure is
    // expected and harmless.
    bool tryExecute(const char *sql, QString *error = nullptr);
    SqliteStatement prepare(const char *sql) { return SqliteStatement(_db, sql); }

    int userVersion();
    void setUserVersion(int version);
    qint64 lastInsertRowId() const;

    const QString &path() const { return _path; }
    sqlite3 *handle() const { return _db; }

    // Rolls back unless committed, so an exception leaves the file as it was.
    class KELVARO_PLATFORM_EXPORT Transaction {
    public:
        explicit Transaction(SqliteDatabase &db);
        ~Transaction();
        Transaction(const Transaction &) = delete;
        Transaction &operator=(const Transaction &) = delete;
        void commit();

    private:
        SqliteDatabase &_db;
        bool _done = false;
    };

private:
    sqlite3 *_db = nullptr;
    QString _path;
};

} // namespace kelvaro::platform
