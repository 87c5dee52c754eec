#pragma once

#include "kelvaro/platform/documents.h"
#include "kelvaro_platform_export.h"

#include <QObject>

#include <functional>
#include <memory>
#include <vector>

namespace google::firestore::v1 {
class RunQueryResponse;
}

namespace kelvaro::platform {

namespace documents {
struct ReceivedDocument;
class Connection;
class LocalCache;
class LocalView;
class WriteQueue;
class Listener;
} // namespace documents

// Who the store's calls go out as. An empty account is nobody; an empty token sends no credentials.
struct AccessToken {
    QString account;
    QString idToken;
};

// Where the store learns the account. Without `accessToken` the emulator is used as its
// administrator.
struct StoreAccount {
    // The signed-in account and its ID token, asked for before every call and every
    // (re)connection; `forceRefresh` after the store refused a token. Throws
    // CloudUnreachable when the token service cannot be reached.
    std::function<QCoro::Task<AccessToken>(bool forceRefresh)> accessToken;
    // The signed-in account without any network call, once the kept sign-in is known; every
    // queued write carries it, and goes out only with that account's token.
    std::function<QCoro::Task<QString>()> account;

    // The account service as the source.
    static StoreAccount of(std::shared_ptr<AccountService> service);
    // A fixed token of nobody in particular (tests).
    static StoreAccount ofToken(std::function<QCoro::Task<QString>()> idToken);

    // Set by of(): its sign-ins let waiting writes go.
    std::shared_ptr<AccountService> service;
};

struct GrpcDocumentStoreSettings {
    QString projectId = QStringLiteral("demo-kelvaro");
    QString databaseId = QStringLiteral("(default)");
    // "host:port" of an emulator (plain text). Empty: FIRESTORE_EMULATOR_HOST when it is set
    // and the project is an emulator-only one ("demo-..."), otherwise the cloud over TLS.
    QString emulatorHost;
    // Where the offline cache file goes; empty: the application data directory.
    QString cacheDirectory;
    StoreAccount account;
    // Shorthand for StoreAccount::ofToken.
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

    void setAccount(StoreAccount account);
    // The address the store is reached at ("host:port").
    QString address() const;
    // The cache file, or "" while the cache is in memory or not yet opened.
    QString cacheFile() const;
    int queuedWriteCount();

    // True when the cache lives in memory (by choice, or since its file failed).
    bool cacheInMemory();

    // DocumentStore. Persistence must be chosen before the first document is touched; later
    // calls are logged and ignored. Enabling it also sends writes queued by an earlier run.
    void setPersistence(bool enabled, qint64 cacheSizeBytes) override;
    void keepOutOfCache(QString collectionId) override;

    // DocumentStoreClient
    QCoro::Task<WriteOutcome> writeDocument(QString path, FieldMap fields, WriteMode mode,
                                            WriteWait wait = WriteWait::Applied) override;
    QCoro::Task<WriteOutcome> deleteDocument(QString path, WriteWait wait = WriteWait::Applied) override;
    QCoro::Task<WriteOutcome> writeDocumentAs(QString account, QString path, FieldMap fields, WriteMode mode,
                                              WriteWait wait = WriteWait::Applied) override;
    QCoro::Task<DocumentSnapshot> readDocument(QString path) override;
    QCoro::Task<QuerySnapshot> runQuery(Query query) override;
    ListenerRegistration listenDocument(QString path, DocumentListener onSnapshot, ListenErrorHandler onError) override;
    ListenerRegistration listenQuery(Query query, QueryListener onSnapshot, ListenErrorHandler onError) override;

private:
    void _open(bool persistent, qint64 cacheSizeBytes);
    documents::LocalView &_view();
    DocumentSnapshot _snapshot(const QString &path, const FieldMap *fields, std::optional<Timestamp> updateTime,
                               bool fromCache, bool pending = false);
    std::optional<DocumentSnapshot> _cachedDocument(const QString &path);
    QuerySnapshot _cachedQuery(const Query &query);
    // The store's answer to a query as the local view has it, which it also updates.
    QList<DocumentSnapshot> _received(const Query &query,
                                      const std::vector<google::firestore::v1::RunQueryResponse> &responses,
                                      const std::vector<documents::ReceivedDocument> &returned);
    void _watchSignIn();

    GrpcDocumentStoreSettings _settings;
    std::shared_ptr<documents::Connection> _connection;
    std::unique_ptr<documents::LocalCache> _cache;
    std::unique_ptr<documents::LocalView> _localView;
    QStringList _uncached;
    documents::WriteQueue *_writes = nullptr;
    QMetaObject::Connection _signInWatch;
};

} // namespace kelvaro::platform
