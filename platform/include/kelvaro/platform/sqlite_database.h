#pragma once

#include <QString>
#include <QtGlobal>

#include <optional>

struct sqlite3;
struct sqlite3_stmt;

namespace kelvaro::app {

// A prepared statement. Values go in through bound parameters only; statement text is
// always a literal of ours. Every failure throws kelvaro::Error with SQLite's message.
class SqliteStatement {
public:
    SqliteStatement(sqlite3 *db, const char *sql);
    ~SqliteStatement();
    SqliteStatement(const SqliteStatement &) = delete;
    SqliteStatement &operator=(const SqliteStatement &) = delete;

    // Parameters are numbered from 1, as in SQLite.
    void bind(int index, const QString &value);
    void bind(int index, qint64 value);
    void bind(int index, int value) { bind(index, qint64(value)); }
    void bind(int index, bool value) { bind(index, qint64(value ? 1 : 0)); }
    void bind(int index, const std::optional<QString> &value);

    template<typename... Values>
    void bindAll(const Values &...values) {
        int index = 0;
        (bind(++index, values), ...);
    }

    // True while a row is available; false once the statement is done.
    bool step();
    // Runs a statement that returns no rows; the number of rows it changed.
    int run();

    bool isNull(int column) const;
    QString text(int column) const;
    std::optional<QString> optionalText(int column) const;
    qint64 integer(int column) const;

private:
    [[noreturn]] void fail(int code, const char *doing) const;

    sqlite3 *_db;
    sqlite3_stmt *_statement = nullptr;
    QString _sql;
};

// One open database file.
class SqliteDatabase {
public:
    // Opens (and creates when missing) the file. Throws when it cannot be opened.
    explicit SqliteDatabase(const QString &path);
    ~SqliteDatabase();
    SqliteDatabase(const SqliteDatabase &) = delete;
    SqliteDatabase &operator=(const SqliteDatabase &) = delete;

    // Runs statements without parameters (schema work, pragmas, transactions).
    void execute(const char *sql);
    // Like execute, but reports failure instead of throwing: for steps whose failure is
    // expected and harmless.
    bool tryExecute(const char *sql, QString *error = nullptr);

    int userVersion();
    void setUserVersion(int version);

    const QString &path() const { return _path; }
    sqlite3 *handle() const { return _db; }

    // Rolls back unless committed, so an exception leaves the file as it was.
    class Transaction {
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

} // namespace kelvaro::app
