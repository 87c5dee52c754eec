#pragma once

// What this program knows of a document: what the store last sent, with the writes it has
// not acknowledged yet applied on top, the way the store will apply them.

#include "local_cache.h"
#include "proto_values.h"

#include <QSet>

#include <optional>

namespace kelvaro::platform::documents {

// The document after `write`, given what it was (nullopt: missing); nullopt when the write
// deletes it. Server timestamps take this computer's time until the store sends its own.
std::optional<v1::Document> applyWrite(std::optional<v1::Document> document, const v1::Write &write);

// Splits a field path in the store's text form ("a.`b.c`") into its segments.
QStringList parseFieldPath(const std::string &text);

class LocalView {
public:
    LocalView(LocalCache &cache, DatabaseName database) : _cache(cache), _database(std::move(database)) {}

    LocalCache &cache() { return _cache; }

    // Collections with this identifier are never written to the cache; what it holds of them goes.
    void keepOut(const QString &collectionId);
    bool cacheable(const QString &path) const;

    // What the store sent for `path` (nullopt: it has no such document). Gives the local view,
    // which is also kept when the collection may be cached; nullopt when it is missing.
    std::optional<v1::Document> received(const QString &path, const std::optional<v1::Document> &remote);
    // A write made here: the local view changes at once.
    void applyLocal(const QString &path, const v1::Write &write);
    // The local view can no longer be trusted (a write was refused): forget it.
    void forget(const QString &path);

    // Drops a queued write once it has been sent, refused or withdrawn; a write to a collection
    // kept out of the cache leaves no trace in the file.
    void dropWrite(qint64 id, const QString &path);

    bool hasPendingWrites(const QString &path);
    std::optional<v1::Document> document(const QString &path);
    std::vector<v1::Document> documentsIn(const QString &collectionPath);
    QStringList pendingPathsIn(const QString &collectionPath) { return _cache.pathsWithWritesIn(collectionPath); }

    // A cached copy, checked as one the store sent; none when it cannot be read, which counts
    // as missing and is logged once for each such copy.
    std::optional<ReceivedDocument> readCached(const v1::Document &document);

private:
    LocalCache &_cache;
    DatabaseName _database;
    QSet<QString> _uncached;
    QSet<QString> _unreadable; // names of the cached copies already logged
};

} // namespace kelvaro::platform::documents
