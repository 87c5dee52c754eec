#pragma once

#include "kelvaro/platform/documents.h"
#include "kelvaro_platform_export.h"

#include <QObject>

#include <functional>
#include <memory>

namespace kelvaro::platform {

namespace documents {
class Connection;
class LocalCache;
class WriteQueue;
class Listener;
} // namespace documents

struct GrpcDocumentStoreSettings {
    QString projectId = QStringLiteral("demo-kelvaro");
    QString databaseId = QStringLiteral("(default)");
    // "host:port" of an emulator (plain text). Empty: FIRESTORE_EMULATOR_HOST when it is set,
    // otherwise the cloud service over TLS.
    QString emulatorHost;
    // Where the offline cache file goes; empty: the application data directory.
    QString cacheDirectory;
    // The signed-in account's current ID token, asked for before every call and every
    // (re)connection. Without one the emulator is used as its administrator.
    std::function<QCoro::Task<QString>()> idToken;
};

// The document store over its v1 gRPC API, with an SQLite cache of received documents and a
// durable queue of writes. Lives on the Qt thread; every result arrives there. When it is
// destroyed its listeners end, and calls still waiting for an answer are never resumed
// (queued writes stay in the cache file for the next run).
class KELVARO_PLATFORM_EXPORT GrpcDocumentStore : public QObject, public DocumentStoreClient {
    Q_OBJECT
public:
    explicit GrpcDocumentStore(GrpcDocumentStoreSettings settings = {});
    ~GrpcDocumentStore() override;

    void setIdTokenProvider(std::function<QCoro::Task<QString>()> idToken);
    // The address the store is reached at ("host:port").
    QString address() const;
    // The cache file, or "" while the cache is in memory or not yet opened.
    QString cacheFile() const;
    int queuedWriteCount();

    // DocumentStore. Persistence must be chosen before the first document is touched; later
    // calls are logged and ignored. Enabling it also sends writes queued by an earlier run.
    void setPersistence(bool enabled, qint64 cacheSizeBytes) override;

    // DocumentStoreClient
    QCoro::Task<> writeDocument(QString path, FieldMap fields, WriteMode mode) override;
    QCoro::Task<> deleteDocument(QString path) override;
    QCoro::Task<DocumentSnapshot> readDocument(QString path) override;
    QCoro::Task<QuerySnapshot> runQuery(Query query) override;
    ListenerRegistration listenDocument(QString path, DocumentListener onSnapshot, ListenErrorHandler onError) override;
    ListenerRegistration listenQuery(Query query, QueryListener onSnapshot, ListenErrorHandler onError) override;

private:
    void _open(bool persistent, qint64 cacheSizeBytes);
    documents::LocalCache &_localCache();
    DocumentSnapshot _snapshot(const QString &path, const FieldMap *fields, std::optional<Timestamp> updateTime,
                               bool fromCache);
    std::optional<DocumentSnapshot> _cachedDocument(const QString &path);
    QuerySnapshot _cachedQuery(const Query &query);

    GrpcDocumentStoreSettings _settings;
    std::shared_ptr<documents::Connection> _connection;
    std::unique_ptr<documents::LocalCache> _cache;
    documents::WriteQueue *_writes = nullptr;
};

} // namespace kelvaro::platform
