#include "grpc_document_store.h"

#include "grpc_connection.h"
#include "kelvaro/platform/log.h"
#include "listen_stream.h"
#include "local_cache.h"
#include "local_query.h"
#include "local_view.h"
#include "cloud/project/default_cloud_app.h"
#include "write_queue.h"

#include <QDir>
#include <QPointer>
#include <QStandardPaths>

#include <limits>

namespace kelvaro::platform {

using namespace documents;

// Both functions hold the service by shared pointer, so it lives as long as any copy of the
// account does.
StoreAccount StoreAccount::of(std::shared_ptr<AccountService> service) {
    StoreAccount account;
    account.service = service;
    account.accessToken = [service](bool forceRefresh) -> QCoro::Task<AccessToken> {
        // The token first: it waits for the kept sign-in, and the account is the one it belongs to.
        const QString token = co_await service->idToken(forceRefresh);
        const std::optional<CloudUser> user = service->currentUser();
        // Without a token the user ID is left empty as well, so a call never carries an account it
        // cannot prove.
        co_return AccessToken{user && !token.isEmpty() ? user->uid : QString(), token};
    };
    account.account = [service]() -> QCoro::Task<QString> {
        co_await service->waitUntilRestored();
        const std::optional<CloudUser> user = service->currentUser();
        co_return user ? user->uid : QString();
    };
    return account;
}

// Only a token is known here, not whose it is: the user ID stays empty, and with no account
// function Connection::account() answers "". The wish for a forced refresh is not passed on.
StoreAccount StoreAccount::ofToken(std::function<QCoro::Task<QString>()> idToken) {
    StoreAccount account;
    account.accessToken = [idToken](bool) -> QCoro::Task<AccessToken> {
        const QString token = co_await idToken();
        co_return AccessToken{QString(), token};
    };
    return account;
}

namespace {

const QString cloudAddress = QStringLiteral("firestore.googleapis.com:443");
const QString cacheFileName = QStringLiteral("document_cache.sqlite");

// For coroutines that wake up after the store has been destroyed.
DocumentStoreError closedError() {
    return {DocumentStoreError::Code::Cancelled, QStringLiteral("the document store was closed")};
}

} // namespace

// A host in the settings wins over the environment variable, which is read only where
// emulatorVariablesObeyed() allows it; with neither, the cloud address is used. No cache is opened
// here, so setPersistence() can still decide about it.
GrpcDocumentStore::GrpcDocumentStore(GrpcDocumentStoreSettings settings) : _settings(std::move(settings)) {
    QString host = _settings.emulatorHost;
    if (host.isEmpty() && emulatorVariablesObeyed(_settings.projectId))
        host = qEnvironmentVariable("FIRESTORE_EMULATOR_HOST").trimmed();
    StoreEndpoint endpoint;
    endpoint.address = host.isEmpty() ? cloudAddress : host;
    // Follows from a host being given at all, and switches the connection to plain text.
    endpoint.emulator = !host.isEmpty();
    endpoint.projectId = _settings.projectId;
    endpoint.databaseId = _settings.databaseId;
    // A full account provider takes precedence; the bare token function is used only when there is
    // none.
    if (!_settings.account.accessToken && _settings.idToken)
        _settings.account = StoreAccount::ofToken(_settings.idToken);
    _connection = std::make_shared<Connection>(endpoint, _settings.account, this);
    _watchSignIn();
}

GrpcDocumentStore::~GrpcDocumentStore() {
    // Nothing from gRPC reaches us any more; then the listeners and the queue go before the cache.
    _connection->poster()->close();
    // Done by hand because QObject would delete its children only after this class's members, and
    // with them the cache and the view, are gone.
    qDeleteAll(findChildren<Listener *>(Qt::FindDirectChildrenOnly));
    delete _writes;
    // The sign-in handler tests this pointer.
    _writes = nullptr;
}

// Calls already waiting for a token keep the old provider, since the connection works on a copy;
// later ones use the new one.
void GrpcDocumentStore::setAccount(StoreAccount account) {
    _settings.account = account;
    _connection->setAccount(std::move(account));
    _watchSignIn();
}

void GrpcDocumentStore::_watchSignIn() {
    // The previous account's service may live on elsewhere, and its sign-ins must no longer wake
    // the queue.
    disconnect(_signInWatch);
    // Writes of an account wait for its sign-in; when it comes they can go.
    if (_settings.account.service)
        _signInWatch = connect(_settings.account.service.get(), &AccountService::signInStateChanged, this, [this] {
            // Null until the cache is first opened, which may be after the first sign-in.
            if (_writes)
                _writes->signInChanged();
        });
}

QString GrpcDocumentStore::address() const { return _connection->address(); }

// Empty before first use; asking does not open the cache, unlike the two methods below.
QString GrpcDocumentStore::cacheFile() const { return _cache ? _cache->path() : QString(); }

// Opens the cache if nothing has yet, and that settles for memory: a later setPersistence() is
// ignored.
bool GrpcDocumentStore::cacheInMemory() {
    _view();
    return _cache->isInMemory();
}

int GrpcDocumentStore::queuedWriteCount() { return _view().cache().queuedWriteCount(); }

// Works once, before any read, write or listener. Replacing the cache later would pull it from
// under the view, the queue and the listeners that were built on it.
void GrpcDocumentStore::setPersistence(bool enabled, qint64 cacheSizeBytes) {
    if (_cache) {
        qCWarning(lcCloud) << "DocumentStore persistence setting ignored: the store is already in use";
        return;
    }
    _open(enabled, cacheSizeBytes);
}

void GrpcDocumentStore::keepOutOfCache(QString collectionId) {
    // Remembered even when the view exists not yet, so that _open() can apply it. The order of
    // this call and setPersistence() therefore does not matter.
    _uncached.append(collectionId);
    if (_localView) {
        try {
            _localView->keepOut(collectionId);
        } catch (const std::exception &e) {
            qCWarning(lcCloud).noquote() << QStringLiteral("DocumentStore cache error: ") + QString::fromUtf8(e.what());
        }
    }
}

// Builds cache, view and queue in that order, as each is given the one before. A cache error while
// applying the settings is only logged, and the store works on.
void GrpcDocumentStore::_open(bool persistent, qint64 cacheSizeBytes) {
    if (persistent) {
        QString directory = _settings.cacheDirectory;
        if (directory.isEmpty())
            directory = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
        // A file it cannot use now it keeps trying while it lives in memory.
        _cache = std::make_unique<LocalCache>(directory + QLatin1Char('/') + cacheFileName);
    }
    if (!_cache)
        _cache = std::make_unique<LocalCache>(QString());
    _localView = std::make_unique<LocalView>(*_cache, _connection->database());
    try {
        // Before the queue is made and flushed, so the exclusions are in force when the first
        // document passes through.
        for (const QString &collectionId : std::as_const(_uncached))
            _localView->keepOut(collectionId);
        _cache->setSizeLimit(cacheSizeBytes);
    } catch (const std::exception &e) {
        qCWarning(lcCloud).noquote() << QStringLiteral("DocumentStore cache error: ") + QString::fromUtf8(e.what());
    }
    _writes = new WriteQueue(_connection, *_localView, this);
    _writes->flush(); // writes a previous run could not send
}

// The gate to local state. Methods that use _writes call it first, even when they drop its result,
// because it is what creates the queue.
LocalView &GrpcDocumentStore::_view() {
    if (!_cache)
        _open(false, -1);
    return *_localView;
}

// Null fields mean the document does not exist, which differs from an existing document with an
// empty map.
DocumentSnapshot GrpcDocumentStore::_snapshot(const QString &path, const FieldMap *fields,
                                              std::optional<Timestamp> updateTime, bool fromCache, bool pending) {
    return {DocumentReference(this, path), fields != nullptr, fields ? *fields : FieldMap(), fromCache, updateTime, pending};
}

std::optional<DocumentSnapshot> GrpcDocumentStore::_cachedDocument(const QString &path) {
    std::optional<v1::Document> document;
    bool pending = false;
    try {
        document = _view().document(path);
        pending = _view().hasPendingWrites(path);
    } catch (const std::exception &e) {
        qCWarning(lcCloud).noquote() << QStringLiteral("DocumentStore cache error: ") + QString::fromUtf8(e.what());
    }
    if (!document) {
        // Deleted here and not acknowledged yet: known to be missing.
        if (pending)
            return _snapshot(path, nullptr, std::nullopt, true, true);
        return std::nullopt;
    }
    const std::optional<ReceivedDocument> received = _view().readCached(*document);
    if (!received)
        return std::nullopt;
    return _snapshot(path, &received->fields, received->updateTime, true, pending);
}

QuerySnapshot GrpcDocumentStore::_cachedQuery(const Query &query) {
    QList<DocumentSnapshot> snapshots;
    std::vector<v1::Document> documents;
    QStringList pending;
    try {
        documents = _view().documentsIn(query.collectionPath());
        pending = _view().pendingPathsIn(query.collectionPath());
    } catch (const std::exception &e) {
        qCWarning(lcCloud).noquote() << QStringLiteral("DocumentStore cache error: ") + QString::fromUtf8(e.what());
    }
    for (const v1::Document &document : documents) {
        const std::optional<ReceivedDocument> received = _view().readCached(document);
        if (received && queryMatches(query, received->path, received->fields))
            snapshots.append(_snapshot(received->path, &received->fields, received->updateTime, true,
                                       pending.contains(received->path)));
    }
    return {orderAndLimit(query, std::move(snapshots)), true};
}

QCoro::Task<WriteOutcome> GrpcDocumentStore::writeDocument(QString path, FieldMap fields, WriteMode mode, WriteWait wait) {
    // An empty account names no particular one.
    return writeDocumentAs(QString(), std::move(path), std::move(fields), mode, wait);
}

QCoro::Task<WriteOutcome> GrpcDocumentStore::writeDocumentAs(QString account, QString path, FieldMap fields,
                                                             WriteMode mode, WriteWait wait) {
    // Called for its check alone: a path it rejects ends the write before anything is queued.
    documentSegments(path);
    v1::Write write = makeSetWrite(_connection->database(), path, fields, mode == WriteMode::Merge);
    _view();
    co_return co_await _writes->submit(path, std::move(write), wait, account);
}

QCoro::Task<WriteOutcome> GrpcDocumentStore::deleteDocument(QString path, WriteWait wait) {
    documentSegments(path);
    _view();
    co_return co_await _writes->submit(path, makeDeleteWrite(_connection->database(), path), wait);
}

// Asks the store and falls back to the cache only if it is unreachable. A real answer is merged
// with local writes before it is returned, so the caller sees its own changes.
QCoro::Task<DocumentSnapshot> GrpcDocumentStore::readDocument(QString path) {
    documentSegments(path);
    _view();
    // Deletion of the store is possible during the wait. After it, no member may be touched until
    // this pointer has been tested, and the local connection pointer keeps the call's object
    // alive.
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
        // A refusal such as PermissionDenied is an answer from the store, and a cached copy must
        // not hide it.
        if (!isUnreachable(failure->code()))
            throw *failure;
        // May also be a snapshot of a missing document, when its deletion still waits in the
        // queue.
        if (std::optional<DocumentSnapshot> cached = _cachedDocument(path))
            co_return std::move(*cached);
        throw DocumentStoreError(failure->code(), failure->message().section(QStringLiteral(": "), 1) +
                                                      QStringLiteral("; the local cache has no copy of ") + path);
    }
    _writes->flush(); // the store answers: whatever waits in the queue can go now
    // The outer level says whether the store answered for this path, the inner one whether the
    // document exists. Outer empty is an error; inner empty is a valid "missing".
    std::optional<std::optional<v1::Document>> remote;
    for (const v1::BatchGetDocumentsResponse &response : responses) {
        if (response.has_found()) {
            // A result for another path leaves the outer level empty, so it ends as DataLoss below
            // and never reaches the cache.
            if (receiveDocument(connection->database(), response.found()).path != path)
                break;
            remote = std::optional(response.found());
            break;
        }
        if (response.result_case() == v1::BatchGetDocumentsResponse::kMissing) {
            if (pathOfName(connection->database(), response.missing()) != path)
                break;
            remote = std::optional<v1::Document>();
            break;
        }
    }
    if (!remote)
        throw DocumentStoreError(DocumentStoreError::Code::DataLoss,
                                 QStringLiteral("malformed answer from the store: no result for ") + path);
    // Starts as the store's own answer, which is what the caller gets if the cache fails in the
    // next step.
    std::optional<v1::Document> view = *remote;
    bool pending = false;
    try {
        // Stores the answer, or the fact that the document is missing, and gives back what is to
        // be seen locally; a pending deletion can turn a found document into none.
        view = _view().received(path, *remote);
        pending = _view().hasPendingWrites(path);
    } catch (const std::exception &e) {
        qCWarning(lcCloud).noquote() << QStringLiteral("DocumentStore cache error: ") + QString::fromUtf8(e.what());
    }
    if (!view)
        co_return _snapshot(path, nullptr, std::nullopt, false, pending);
    const ReceivedDocument received = receiveDocument(connection->database(), *view);
    co_return _snapshot(path, &received.fields, received.updateTime, false, pending);
}

// Like readDocument(), but an unreachable store always gives a cached result here, if need be an
// empty one, and no error.
QCoro::Task<QuerySnapshot> GrpcDocumentStore::runQuery(Query query) {
    collectionSegments(query.collectionPath());
    makeStructuredQuery(query); // a bad field path fails here, not on the wire
    _view();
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
    // All answers are decoded and checked before the cache is touched, so a malformed one leaves
    // it as it was.
    std::vector<ReceivedDocument> returned;
    for (const v1::RunQueryResponse &response : responses) {
        // The store also sends answers that carry no document, such as progress or the read time.
        if (!response.has_document())
            continue;
        ReceivedDocument received = receiveDocument(connection->database(), response.document());
        if (parentPath(received.path) != query.collectionPath())
            throw DocumentStoreError(DocumentStoreError::Code::DataLoss,
                                     QStringLiteral("malformed answer from the store: %1 is not in %2")
                                         .arg(received.path, query.collectionPath()));
        returned.push_back(std::move(received));
    }
    QList<DocumentSnapshot> snapshots;
    try {
        snapshots = _received(query, responses, returned);
    } catch (const std::exception &e) {
        // The query succeeded, so a cache failure must not lose it: the result is rebuilt from the
        // store's documents alone, without local writes.
        qCWarning(lcCloud).noquote() << QStringLiteral("DocumentStore cache error: ") + QString::fromUtf8(e.what());
        snapshots.clear();
        for (const ReceivedDocument &document : returned)
            snapshots.append(_snapshot(document.path, &document.fields, document.updateTime, false));
    }
    // Ordered and limited again, because local changes can move documents, drop some or add others
    // to what the store returned.
    co_return QuerySnapshot(orderAndLimit(query, std::move(snapshots)), false);
}

QList<DocumentSnapshot> GrpcDocumentStore::_received(const Query &query,
                                                     const std::vector<v1::RunQueryResponse> &responses,
                                                     const std::vector<ReceivedDocument> &returned) {
    LocalView &view = _view();
    const QStringList pending = view.pendingPathsIn(query.collectionPath());
    // What the cache held for this query before: whatever the store no longer returns has
    // left the query (deleted, or changed so that it no longer matches).
    QList<DocumentSnapshot> before;
    for (const v1::Document &document : view.documentsIn(query.collectionPath())) {
        const std::optional<ReceivedDocument> cached = view.readCached(document);
        if (cached && queryMatches(query, cached->path, cached->fields))
            before.append(_snapshot(cached->path, &cached->fields, cached->updateTime, true));
    }
    QSet<QString> seen;
    QList<DocumentSnapshot> snapshots;
    for (const v1::RunQueryResponse &response : responses) {
        if (!response.has_document())
            continue;
        const QString path = pathOfName(_connection->database(), response.document().name());
        seen.insert(path);
        const std::optional<v1::Document> local = view.received(path, response.document());
        if (!local)
            continue; // deleted here, not yet acknowledged
        const ReceivedDocument document = receiveDocument(_connection->database(), *local);
        if (queryMatches(query, path, document.fields))
            snapshots.append(_snapshot(path, &document.fields, document.updateTime, false, pending.contains(path)));
    }
    // With a limit the store returns only the first documents: a cached one that sorts after
    // the last of them may simply not have been asked for.
    const bool limited = query.limitCount() && qsizetype(returned.size()) >= *query.limitCount();
    for (const DocumentSnapshot &cached : std::as_const(before)) {
        if (seen.contains(cached.path()))
            continue;
        if (pending.contains(cached.path())) {
            // Written here and not acknowledged yet: the local view stands.
            if (std::optional<DocumentSnapshot> local = _cachedDocument(cached.path()); local && local->exists())
                snapshots.append(_snapshot(local->path(), &local->data(), local->updateTime(), false, true));
            continue;
        }
        if (limited && !returned.empty()) {
            const DocumentSnapshot last = _snapshot(returned.back().path, &returned.back().fields, std::nullopt, false);
            const QList<DocumentSnapshot> sorted =
                orderAndLimit(query.limit(std::numeric_limits<int>::max()), QList<DocumentSnapshot>{cached, last});
            if (sorted.isEmpty() || sorted.first().path() != cached.path())
                continue;
        }
        view.forget(cached.path());
    }
    return snapshots;
}

// The listener is a child of this store and is deleted in its destructor, so the callbacks may
// capture the store itself.
ListenerRegistration GrpcDocumentStore::listenDocument(QString path, DocumentListener onSnapshot,
                                                       ListenErrorHandler onError) {
    documentSegments(path);
    auto onDocuments = [this, path, onSnapshot = std::move(onSnapshot)](const std::vector<ReceivedDocument> &found,
                                                                        bool fromCache) {
        const auto it = std::find_if(found.begin(), found.end(), [&](const ReceivedDocument &d) { return d.path == path; });
        // A document that is not found is still reported, as a snapshot that does not exist, so
        // the listener hears of deletions.
        if (it == found.end())
            onSnapshot(_snapshot(path, nullptr, std::nullopt, fromCache));
        else
            onSnapshot(_snapshot(path, &it->fields, it->updateTime, fromCache));
    };
    // Calling _view() here also creates the queue that the handler below uses. A path without a
    // query selects a single document; listenQuery() passes the reverse.
    auto *listener = new Listener(_connection, _view(), path, std::nullopt, std::move(onDocuments),
                                  std::move(onError), this);
    // Set before start(), so the first contact with the store already sends the waiting writes.
    listener->setReachableHandler([this] { _writes->flush(); });
    listener->start();
    // The registration may outlive both listener and store; the guarded pointer then makes
    // cancelling do nothing.
    return ListenerRegistration([listener = QPointer<Listener>(listener)] {
        if (listener)
            listener->cancel();
    });
}

ListenerRegistration GrpcDocumentStore::listenQuery(Query query, QueryListener onSnapshot, ListenErrorHandler onError) {
    collectionSegments(query.collectionPath());
    // As in runQuery(), the result is dropped: a query that cannot be expressed fails at the call
    // and not later through the error handler.
    makeStructuredQuery(query);
    // Keeps its own copy of the query, because order and limit are applied anew to each set of
    // documents the listener delivers.
    auto onDocuments = [this, query, onSnapshot = std::move(onSnapshot)](const std::vector<ReceivedDocument> &found,
                                                                         bool fromCache) {
        QList<DocumentSnapshot> snapshots;
        for (const ReceivedDocument &document : found)
            snapshots.append(_snapshot(document.path, &document.fields, document.updateTime, fromCache));
        onSnapshot(QuerySnapshot(orderAndLimit(query, std::move(snapshots)), fromCache));
    };
    auto *listener = new Listener(_connection, _view(), QString(), query, std::move(onDocuments),
                                  std::move(onError), this);
    listener->setReachableHandler([this] { _writes->flush(); });
    listener->start();
    return ListenerRegistration([listener = QPointer<Listener>(listener)] {
        if (listener)
            listener->cancel();
    });
}

} // namespace kelvaro::platform
