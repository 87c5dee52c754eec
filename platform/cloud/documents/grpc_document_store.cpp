#include "grpc_document_store.h"

#include "grpc_connection.h"
#include "kelvaro/platform/log.h"
#include "listen_stream.h"
#include "local_cache.h"
#include "local_query.h"
#include "write_queue.h"

#include <QDir>
#include <QPointer>
#include <QStandardPaths>

namespace kelvaro::platform {

using namespace documents;

namespace {

const QString cloudAddress = QStringLiteral("firestore.googleapis.com:443");
const QString cacheFileName = QStringLiteral("document_cache.sqlite");

DocumentStoreError closedError() {
    return {DocumentStoreError::Code::Cancelled, QStringLiteral("the document store was closed")};
}

} // namespace

GrpcDocumentStore::GrpcDocumentStore(GrpcDocumentStoreSettings settings) : _settings(std::move(settings)) {
    QString host = _settings.emulatorHost;
    if (host.isEmpty())
        host = qEnvironmentVariable("FIRESTORE_EMULATOR_HOST").trimmed();
    StoreEndpoint endpoint;
    endpoint.address = host.isEmpty() ? cloudAddress : host;
    endpoint.emulator = !host.isEmpty();
    endpoint.projectId = _settings.projectId;
    endpoint.databaseId = _settings.databaseId;
    _connection = std::make_shared<Connection>(endpoint, _settings.idToken, this);
}

GrpcDocumentStore::~GrpcDocumentStore() {
    // Nothing from gRPC reaches us any more; then the listeners and the queue go before the cache.
    _connection->poster()->close();
    qDeleteAll(findChildren<Listener *>(Qt::FindDirectChildrenOnly));
    delete _writes;
    _writes = nullptr;
}

void GrpcDocumentStore::setIdTokenProvider(std::function<QCoro::Task<QString>()> idToken) {
    _settings.idToken = idToken;
    _connection->setIdTokenProvider(std::move(idToken));
}

QString GrpcDocumentStore::address() const { return _connection->address(); }

QString GrpcDocumentStore::cacheFile() const { return _cache ? _cache->path() : QString(); }

int GrpcDocumentStore::queuedWriteCount() { return _localCache().queuedWriteCount(); }

void GrpcDocumentStore::setPersistence(bool enabled, qint64 cacheSizeBytes) {
    if (_cache) {
        qCWarning(lcCloud) << "DocumentStore persistence setting ignored: the store is already in use";
        return;
    }
    _open(enabled, cacheSizeBytes);
}

void GrpcDocumentStore::_open(bool persistent, qint64 cacheSizeBytes) {
    if (persistent) {
        QString directory = _settings.cacheDirectory;
        if (directory.isEmpty())
            directory = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
        try {
            if (!QDir().mkpath(directory))
                throw Error(QStringLiteral("cannot create \"%1\"").arg(directory));
            _cache = std::make_unique<LocalCache>(directory + QLatin1Char('/') + cacheFileName);
        } catch (const std::exception &e) {
            qCWarning(lcCloud).noquote() << QStringLiteral("DocumentStore offline cache error, keeping it in memory: ") +
                                                QString::fromUtf8(e.what());
        }
    }
    if (!_cache)
        _cache = std::make_unique<LocalCache>(QString());
    _cache->setSizeLimit(cacheSizeBytes);
    _writes = new WriteQueue(_connection, *_cache, this);
    if (_cache->queuedWriteCount() > 0)
        _writes->flush(); // writes a previous run could not send
}

LocalCache &GrpcDocumentStore::_localCache() {
    if (!_cache)
        _open(false, -1);
    return *_cache;
}

DocumentSnapshot GrpcDocumentStore::_snapshot(const QString &path, const FieldMap *fields,
                                              std::optional<Timestamp> updateTime, bool fromCache) {
    return {DocumentReference(this, path), fields != nullptr, fields ? *fields : FieldMap(), fromCache, updateTime};
}

std::optional<DocumentSnapshot> GrpcDocumentStore::_cachedDocument(const QString &path) {
    const std::optional<std::string> wire = _localCache().document(path);
    if (!wire)
        return std::nullopt;
    v1::Document document;
    if (!document.ParseFromString(*wire))
        return std::nullopt;
    try {
        const ReceivedDocument received = receiveDocument(_connection->database(), document);
        return _snapshot(path, &received.fields, received.updateTime, true);
    } catch (const DocumentStoreError &) {
        return std::nullopt;
    }
}

QuerySnapshot GrpcDocumentStore::_cachedQuery(const Query &query) {
    QList<DocumentSnapshot> snapshots;
    for (const auto &[path, wire] : _localCache().documentsIn(query.collectionPath())) {
        v1::Document document;
        if (!document.ParseFromString(wire))
            continue;
        try {
            const ReceivedDocument received = receiveDocument(_connection->database(), document);
            if (queryMatches(query, received.path, received.fields))
                snapshots.append(_snapshot(received.path, &received.fields, received.updateTime, true));
        } catch (const DocumentStoreError &) {
        }
    }
    return {orderAndLimit(query, std::move(snapshots)), true};
}

QCoro::Task<> GrpcDocumentStore::writeDocument(QString path, FieldMap fields, WriteMode mode) {
    documentSegments(path);
    v1::Write write = makeSetWrite(_connection->database(), path, fields, mode == WriteMode::Merge);
    _localCache();
    co_await _writes->submit(std::move(write));
}

QCoro::Task<> GrpcDocumentStore::deleteDocument(QString path) {
    documentSegments(path);
    _localCache();
    co_await _writes->submit(makeDeleteWrite(_connection->database(), path));
}

QCoro::Task<DocumentSnapshot> GrpcDocumentStore::readDocument(QString path) {
    documentSegments(path);
    _localCache();
    QPointer<GrpcDocumentStore> self(this);
    const std::shared_ptr<Connection> connection = _connection;
    std::optional<DocumentStoreError> failure;
    std::vector<v1::BatchGetDocumentsResponse> responses;
    try {
        responses = co_await connection->batchGet(path);
    } catch (const DocumentStoreError &e) {
        failure = e;
    }
    if (!self)
        throw closedError();
    if (failure) {
        if (!isUnreachable(failure->code()))
            throw *failure;
        if (std::optional<DocumentSnapshot> cached = _cachedDocument(path))
            co_return std::move(*cached);
        throw DocumentStoreError(failure->code(), failure->message().section(QStringLiteral(": "), 1) +
                                                      QStringLiteral("; the local cache has no copy of ") + path);
    }
    _writes->flush(); // the store answers: whatever waits in the queue can go now
    for (const v1::BatchGetDocumentsResponse &response : responses) {
        if (response.has_found()) {
            const ReceivedDocument received = receiveDocument(connection->database(), response.found());
            if (received.path != path)
                break;
            _localCache().putDocument(path, response.found().SerializeAsString());
            co_return _snapshot(path, &received.fields, received.updateTime, false);
        }
        if (response.result_case() == v1::BatchGetDocumentsResponse::kMissing) {
            if (pathOfName(connection->database(), response.missing()) != path)
                break;
            _localCache().removeDocument(path);
            co_return _snapshot(path, nullptr, std::nullopt, false);
        }
    }
    throw DocumentStoreError(DocumentStoreError::Code::DataLoss,
                             QStringLiteral("malformed answer from the store: no result for ") + path);
}

QCoro::Task<QuerySnapshot> GrpcDocumentStore::runQuery(Query query) {
    collectionSegments(query.collectionPath());
    makeStructuredQuery(query); // a bad field path fails here, not on the wire
    _localCache();
    QPointer<GrpcDocumentStore> self(this);
    const std::shared_ptr<Connection> connection = _connection;
    std::optional<DocumentStoreError> failure;
    std::vector<v1::RunQueryResponse> responses;
    try {
        responses = co_await connection->runQuery(query);
    } catch (const DocumentStoreError &e) {
        failure = e;
    }
    if (!self)
        throw closedError();
    if (failure) {
        if (!isUnreachable(failure->code()))
            throw *failure;
        co_return _cachedQuery(query);
    }
    _writes->flush();
    QList<DocumentSnapshot> snapshots;
    for (const v1::RunQueryResponse &response : responses) {
        if (!response.has_document())
            continue;
        const ReceivedDocument received = receiveDocument(connection->database(), response.document());
        if (parentPath(received.path) != query.collectionPath())
            throw DocumentStoreError(DocumentStoreError::Code::DataLoss,
                                     QStringLiteral("malformed answer from the store: %1 is not in %2")
                                         .arg(received.path, query.collectionPath()));
        _localCache().putDocument(received.path, response.document().SerializeAsString());
        snapshots.append(_snapshot(received.path, &received.fields, received.updateTime, false));
    }
    co_return QuerySnapshot(std::move(snapshots), false);
}

ListenerRegistration GrpcDocumentStore::listenDocument(QString path, DocumentListener onSnapshot,
                                                       ListenErrorHandler onError) {
    documentSegments(path);
    auto onDocuments = [this, path, onSnapshot = std::move(onSnapshot)](const std::vector<ReceivedDocument> &found,
                                                                        bool fromCache) {
        const auto it = std::find_if(found.begin(), found.end(), [&](const ReceivedDocument &d) { return d.path == path; });
        if (it == found.end())
            onSnapshot(_snapshot(path, nullptr, std::nullopt, fromCache));
        else
            onSnapshot(_snapshot(path, &it->fields, it->updateTime, fromCache));
    };
    auto *listener = new Listener(_connection, _localCache(), path, std::nullopt, std::move(onDocuments),
                                  std::move(onError), this);
    listener->setReachableHandler([this] { _writes->flush(); });
    listener->start();
    return ListenerRegistration([listener = QPointer<Listener>(listener)] {
        if (listener)
            listener->cancel();
    });
}

ListenerRegistration GrpcDocumentStore::listenQuery(Query query, QueryListener onSnapshot, ListenErrorHandler onError) {
    collectionSegments(query.collectionPath());
    makeStructuredQuery(query);
    auto onDocuments = [this, query, onSnapshot = std::move(onSnapshot)](const std::vector<ReceivedDocument> &found,
                                                                         bool fromCache) {
        QList<DocumentSnapshot> snapshots;
        for (const ReceivedDocument &document : found)
            snapshots.append(_snapshot(document.path, &document.fields, document.updateTime, fromCache));
        onSnapshot(QuerySnapshot(orderAndLimit(query, std::move(snapshots)), fromCache));
    };
    auto *listener = new Listener(_connection, _localCache(), QString(), query, std::move(onDocuments),
                                  std::move(onError), this);
    listener->setReachableHandler([this] { _writes->flush(); });
    listener->start();
    return ListenerRegistration([listener = QPointer<Listener>(listener)] {
        if (listener)
            listener->cancel();
    });
}

} // namespace kelvaro::platform
