#pragma once

#include "kelvaro/platform/sqlite_database.h"

#include <QString>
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
// up once, with one log line, for a copy in memory of everything still readable; the program
// goes on with that for the run. Only a database locked by someone else throws
// kelvaro::Error, since that passes: the caller tries again later.
class LocalCache {
public:
    // An empty path keeps everything in memory for the run. Throws when the file cannot be
    // used at all; the caller then keeps the cache in memory.
    explicit LocalCache(const QString &path);
    ~LocalCache();
    LocalCache(const LocalCache &) = delete;
    LocalCache &operator=(const LocalCache &) = delete;

    // The file, or "" once the cache lives in memory.
    QString path() const { return _inMemory ? QString() : _path; }
    bool isInMemory() const { return _inMemory; }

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
    int queuedWriteCount();

    static constexpr int schemaVersion = 2;

private:
    void open(const QString &file);
    void createSchema();
    void execute(const char *sql);
    void trim();
    // Runs `work`; when the file fails for good, moves to memory and runs it there.
    template<typename Work>
    auto guarded(Work work) -> decltype(work());
    void moveToMemory(const QString &reason);

    QString _path;
    std::unique_ptr<SqliteDatabase> _db;
    bool _inMemory = false;
    qint64 _sizeLimit = -1;
    qint64 _useCounter = 0;
};

} // namespace kelvaro::platform::documents
