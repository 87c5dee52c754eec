#pragma once

#include "kelvaro/platform/sqlite_database.h"

#include <QString>
#include <QTimer>
#include <QStringList>
#include <QtGlobal>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelvaro::platform::documents {

// The offline store: the local view of documents (as last received, with the writes not yet
// acknowledged applied on top), and the queue of those writes, both as the store's own
// serialized messages. Used on the Qt thread only.
//
// A file that cannot be used (corrupt, from another version, a full or failing disk) is given
// up, with one log line, for a copy in memory of everything still readable; the program goes
// on with that and tries the file again from time to time, waiting longer after each failure.
// Once the file takes the copy back, the cache lives in it again. Only a database locked by
// someone else throws kelvaro::Error, since that passes: the caller tries again later.
class LocalCache {
public:
    static constexpr int firstFileRetryMs = 2000;
    static constexpr int longestFileRetryMs = 5 * 60 * 1000;

    // An empty path keeps everything in memory for the run, by choice. A file that cannot be
    // opened is given up as above.
    explicit LocalCache(const QString &path);
    ~LocalCache();
    LocalCache(const LocalCache &) = delete;
    LocalCache &operator=(const LocalCache &) = delete;

    // The file, or "" once the cache lives in memory.
    QString path() const { return _inMemory ? QString() : _path; }
    bool isInMemory() const { return _inMemory; }
    // The cache should live in a file and cannot now: what it takes is not on the disk.
    bool fileLost() const { return _inMemory && !_path.isEmpty(); }
    // Tries the file again now (the timer does it by itself); true when the cache is in it.
    bool retryFile();

    void putDocument(const QString &path, const std::string &document);
    void removeDocument(const QString &path);
    std::optional<std::string> document(const QString &path);
    // Documents directly inside one collection.
    std::vector<std::pair<QString, std::string>> documentsIn(const QString &collectionPath);
    // Forgets the documents of every collection with this identifier.
    void removeCollections(const QString &collectionId);
    // Drops the least recently used documents beyond this many bytes; negative means no limit.
    void setSizeLimit(qint64 bytes);

    struct QueuedWrite {
        qint64 id;
        std::string write;
        QString account; // who made it; "" for nobody signed in (or an older cache)
        QString path;    // the document it changes
    };
    qint64 appendWrite(const std::string &write, const QString &account, const QString &path);
    // In the order they were made.
    std::vector<QueuedWrite> queuedWrites();
    // The queued writes of one document, oldest first.
    std::vector<std::string> writesFor(const QString &path);
    // Documents of one collection that have queued writes.
    QStringList pathsWithWritesIn(const QString &collectionPath);
    void removeWrite(qint64 id);
    // Writes what the file's log holds into the file and empties the log, so that overwritten
    // content is gone from both.
    void checkpoint();
    int queuedWriteCount();

    static constexpr int schemaVersion = 2;

private:
    // A connection to `file` (or memory for ""), with the current schema. Throws.
    static std::unique_ptr<SqliteDatabase> openDatabase(const QString &file);
    static void execute(SqliteDatabase &db, const char *sql);
    // Copies the queued writes and documents of `from` over those of `to`, in one transaction.
    static void copyContents(SqliteDatabase &from, SqliteDatabase &to);
    void useInMemory();
    void trim();
    // Runs `work`; when the file fails for good, moves to memory and runs it there.
    template<typename Work>
    auto guarded(Work work) -> decltype(work());
    void moveToMemory(const QString &reason);

    QString _path;
    std::unique_ptr<SqliteDatabase> _db;
    bool _inMemory = false;
    QTimer _fileRetry;
    int _fileRetryMs = firstFileRetryMs;
    qint64 _sizeLimit = -1;
    qint64 _useCounter = 0;
};

} // namespace kelvaro::platform::documents
