#pragma once

#include <QString>
#include <QtGlobal>

#include <optional>
#include <string>
#include <utility>
#include <vector>

struct sqlite3;

namespace kelvaro::platform::documents {

// The offline store: documents last received from the store, and the queue of writes not yet
// acknowledged, both as the store's own serialized messages. Used on the Qt thread only.
// Every SQLite failure throws kelvaro::Error.
class LocalCache {
public:
    // An empty path keeps everything in memory for the run.
    explicit LocalCache(const QString &path);
    ~LocalCache();
    LocalCache(const LocalCache &) = delete;
    LocalCache &operator=(const LocalCache &) = delete;

    const QString &path() const { return _path; }

    void putDocument(const QString &path, const std::string &document);
    void removeDocument(const QString &path);
    std::optional<std::string> document(const QString &path);
    // Documents directly inside one collection.
    std::vector<std::pair<QString, std::string>> documentsIn(const QString &collectionPath);
    // Drops the least recently used documents beyond this many bytes; negative means no limit.
    void setSizeLimit(qint64 bytes);

    struct QueuedWrite {
        qint64 id;
        std::string write;
    };
    qint64 appendWrite(const std::string &write);
    std::optional<QueuedWrite> firstWrite();
    void removeWrite(qint64 id);
    int queuedWriteCount();

private:
    void execute(const char *sql);
    void trim();

    QString _path;
    sqlite3 *_db = nullptr;
    qint64 _sizeLimit = -1;
    qint64 _useCounter = 0;
};

} // namespace kelvaro::platform::documents
