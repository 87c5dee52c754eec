/*
 * Keeps one document or query up to date for a listener over a bidirectional gRPC Listen stream,
 * reconnecting when it breaks. ListenCall runs on gRPC's side and posts decoded answers to the Qt
 * thread, where Listener gathers them into a document map. When the store marks a consistent
 * point, the map goes through the local view and on to the callback, unless nothing changed since
 * the last delivery. A generation number, raised whenever a stream is dropped, lets late answers
 * and resumed coroutines of an old stream be recognised and ignored. Transient failures lead to a
 * delayed reopen, others end the listener.
 */
#include "listen_stream.h"

#include "kelvaro/platform/log.h"
#include "kelvaro/platform/tasks.h"
#include "local_query.h"

#include <QPointer>

#include <algorithm>

namespace kelvaro::platform::documents {

namespace {

// Each stream carries a single target, so one fixed id is enough to recognise our entries in the
// answers.
constexpr int targetId = 1;
constexpr int firstBackoffMs = 250;
constexpr int maxBackoffMs = 5000;

bool contains(const google::protobuf::RepeatedField<int32_t> &ids, int id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

} // namespace

// The gRPC side of one Listen stream. It lives until gRPC calls OnDone and hands every
// decoded answer to the Qt thread; the Qt side ends it through the shared context.
class ListenCall final : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
public:
    using MessageHandler = std::function<void(v1::ListenResponse)>;
    using DoneHandler = std::function<void(grpc::Status)>;

    ListenCall(std::shared_ptr<grpc::ClientContext> context, std::shared_ptr<QtPoster> poster, MessageHandler onMessage,
               DoneHandler onDone)
        : _context(std::move(context)), _poster(std::move(poster)), _onMessage(std::move(onMessage)),
          _onDone(std::move(onDone)) {}

    // The write and the first read are queued before StartCall; gRPC holds them until the call
    // starts. Nothing may touch this object after a caller's start() returns, since OnDone can
    // already have deleted it.
    void start(grpc::GenericStub &stub, const v1::ListenRequest &request) {
        _request = toBuffer(request);
        stub.PrepareBidiStreamingCall(_context.get(), listenMethod, grpc::StubOptions(), this);
        StartWrite(&_request);
        StartRead(&_buffer);
        StartCall();
    }

    // The only write is the request; if it fails, the stream ends and OnDone reports the status.
    void OnWriteDone(bool) override {}

    // A false `ok` means no more messages will come; the outcome follows in OnDone, so nothing is
    // reported here.
    void OnReadDone(bool ok) override {
        if (!ok)
            return;
        v1::ListenResponse response;
        if (!fromBuffer(_buffer, &response)) {
            _undecodable = true;
            // Cancelling makes gRPC finish the call and reach OnDone, which then replaces the
            // cancelled status with DATA_LOSS.
            _context->TryCancel();
            return;
        }
        // The handler is copied into the posted function because this object may be deleted before
        // the Qt thread runs it.
        _poster->post([handler = _onMessage, response = std::move(response)] { handler(response); });
        // Only now may the next read start: it overwrites `_buffer`, which had to be decoded
        // first.
        StartRead(&_buffer);
    }

    void OnDone(const grpc::Status &status) override {
        const grpc::Status reported =
            _undecodable ? grpc::Status(grpc::StatusCode::DATA_LOSS, "an undecodable listen answer") : status;
        _poster->post([handler = _onDone, reported] { handler(reported); });
        // OnDone is the last reaction gRPC makes on a call, so the object can free itself here and
        // nobody else may delete it.
        delete this;
    }

private:
    std::shared_ptr<grpc::ClientContext> _context;
    std::shared_ptr<QtPoster> _poster;
    MessageHandler _onMessage;
    DoneHandler _onDone;
    // Both buffers are members because gRPC uses them after StartWrite and StartRead have
    // returned.
    grpc::ByteBuffer _request;
    grpc::ByteBuffer _buffer;
    bool _undecodable = false;
};

// Only sets up the timers; no stream is opened until start(). A listener has either a query or a
// document path to follow, and the presence of `query` decides which.
Listener::Listener(std::shared_ptr<Connection> connection, LocalView &view, QString documentPath,
                   std::optional<Query> query, DocumentsHandler onDocuments, ListenErrorHandler onError, QObject *parent)
    : QObject(parent), _connection(std::move(connection)), _view(view), _documentPath(std::move(documentPath)),
      _query(std::move(query)), _onDocuments(std::move(onDocuments)), _onError(std::move(onError)) {
    // A connection that hangs without failing (a network that went away silently) must not
    // keep the cached state from the listener.
    _cacheDelivery.setSingleShot(true);
    _cacheDelivery.setInterval(cacheDeliveryMs);
    connect(&_cacheDelivery, &QTimer::timeout, this, [this] {
        if (!_delivered && !_ended)
            _emitFromCache();
    });
    _reconnectTimer.setSingleShot(true);
    connect(&_reconnectTimer, &QTimer::timeout, this, [this] { runDetached(_open(), QStringLiteral("DocumentStore listener error: "), lcCloud()); });
}

Listener::~Listener() { _stopStream(); }

QString Listener::description() const { return _query ? _query->collectionPath() + QStringLiteral(" (query)") : _documentPath; }

void Listener::start() {
    // Started before the connection is prepared, so time spent waiting for that counts towards the
    // cache delivery too.
    _cacheDelivery.start();
    runDetached(_open(), QStringLiteral("DocumentStore listener error: "), lcCloud());
}

// Safe to call twice: the second call sees `_ended` and returns. No further callbacks come after
// it, because the timers are stopped and the generation has moved on.
void Listener::cancel() {
    if (_ended)
        return;
    _ended = true;
    _reconnectTimer.stop();
    _cacheDelivery.stop();
    _stopStream();
    // Later: the caller may be inside one of our own callbacks.
    deleteLater();
}

void Listener::_stopStream() {
    ++_generation; // answers of the old stream are ignored from now on
    if (_context) {
        _context->TryCancel();
        _context.reset();
    }
}

// Opens a fresh stream, replacing any current one. It suspends while the connection is prepared,
// and during that time the listener may be cancelled, destroyed or reopened, so its state has to
// be checked again afterwards.
QCoro::Task<> Listener::_open() {
    if (_ended)
        co_return;
    _stopStream();
    // Read after _stopStream() has raised the counter, so this number belongs to the new stream
    // alone.
    const int generation = _generation;
    auto context = std::make_shared<grpc::ClientContext>();
    // Published before the wait, so that cancel() or a reopen can reach this context even while it
    // is being prepared.
    _context = context;
    QPointer<Listener> self(this);
    // A local copy keeps the connection alive across the wait even if the listener, and its
    // member, are gone by then.
    const std::shared_ptr<Connection> connection = _connection;
    try {
        connection->requireUsableAddress();
        co_await connection->prepare(*context, std::nullopt);
    } catch (const DocumentStoreError &e) {
        if (self && generation == _generation)
            _failed(e);
        co_return;
    }
    // `self` must be tested first: the other two conditions read members of an object that may no
    // longer exist.
    if (!self || _ended || generation != _generation)
        co_return;

    v1::ListenRequest request;
    request.set_database(connection->database().database().toStdString());
    v1::Target *target = request.mutable_add_target();
    // With a token the store sends only what changed since it was issued, so `_documents` must be
    // kept as the base for those changes.
    target->set_target_id(targetId);
    if (!_resumeToken.empty())
        target->set_resume_token(_resumeToken);
    else
        _documents.clear(); // the store sends the whole target again
    if (_query) {
        target->mutable_query()->set_parent(connection->database().queryParent(_query->collectionPath()).toStdString());
        *target->mutable_query()->mutable_structured_query() = makeStructuredQuery(*_query);
    } else {
        target->mutable_documents()->add_documents(connection->database().documentName(_documentPath).toStdString());
    }
    // Until the store says the target is current again, the map may be half updated and must not
    // be delivered.
    _current = false;

    auto *call = new ListenCall(
        context, connection->poster(),
        [self, generation](v1::ListenResponse response) {
            if (self)
                self->_onMessage(generation, response);
        },
        [self, generation](grpc::Status status) {
            if (self)
                self->_onClosed(generation, status);
        });
    call->start(connection->stub(), request);
}

// Applies one answer to the document map. Changes are only collected here; delivery waits for the
// consistent point seen in _handleTargetChange().
void Listener::_onMessage(int generation, const v1::ListenResponse &response) {
    if (_ended || generation != _generation)
        return;
    try {
        switch (response.response_type_case()) {
        case v1::ListenResponse::kTargetChange:
            _handleTargetChange(response.target_change());
            break;
        case v1::ListenResponse::kDocumentChange: {
            const v1::DocumentChange &change = response.document_change();
            if (contains(change.target_ids(), targetId)) {
                // Decoding comes before any change to the sets and the map, so a document that
                // throws here leaves them untouched. The serialized form is kept as well, because
                // the local view is later given the whole protobuf document.
                Entry entry{receiveDocument(_connection->database(), change.document()), change.document().SerializeAsString()};
                // A document can leave and return between two snapshots; without this it would be
                // recorded as gone although the map holds it.
                _removed.erase(entry.document.path);
                _changed.insert(entry.document.path);
                _documents[entry.document.path] = std::move(entry);
            } else if (contains(change.removed_target_ids(), targetId)) {
                const QString path = pathOfName(_connection->database(), change.document().name());
                _documents.erase(path);
                _removed.insert(path);
            }
            break;
        }
        case v1::ListenResponse::kDocumentDelete: {
            const QString path = pathOfName(_connection->database(), response.document_delete().document());
            _documents.erase(path);
            _removed.insert(path);
            break;
        }
        case v1::ListenResponse::kDocumentRemove: {
            const QString path = pathOfName(_connection->database(), response.document_remove().document());
            _documents.erase(path);
            _removed.insert(path);
            break;
        }
        case v1::ListenResponse::kFilter:
            // The store counts a different number of documents than we hold: start over.
            if (response.filter().target_id() == targetId && size_t(response.filter().count()) != _documents.size())
                _restartWithoutResume();
            break;
        default:
            break;
        }
    } catch (const DocumentStoreError &e) {
        // A malformed answer: drop this stream and start the target afresh.
        if (!_inOutage) {
            _inOutage = true;
            qCWarning(lcCloud).noquote()
                << QStringLiteral("DocumentStore listener on %1 interrupted, retrying: %2").arg(description(), e.message());
        }
        _restartWithoutResume();
    }
}

// Handles the target's state: a cause with a non-zero code is a failure, the rest mark progress.
// The order matters, as the type is applied first and the token and snapshot checks below rely on
// the resulting `_current`.
void Listener::_handleTargetChange(const v1::TargetChange &change) {
    if (change.has_cause() && change.cause().code() != 0) {
        const int code = change.cause().code();
        // The range check keeps the cast within the gRPC error codes 1 to 16; a code such as 40
        // becomes Unknown.
        const DocumentStoreError error(code >= 1 && code <= 16 ? DocumentStoreError::Code(code) : DocumentStoreError::Code::Unknown,
                                       QString::fromStdString(change.cause().message()));
        if (error.code() == DocumentStoreError::Code::Unauthenticated)
            _connection->refreshTokenNextTime();
        // Dropping the stream first raises the generation, so its later closing is ignored and the
        // failure is not handled twice.
        _stopStream();
        _failed(error);
        return;
    }
    // An empty id list means the change applies to every target on the stream, ours included.
    const bool forUs = change.target_ids().empty() || contains(change.target_ids(), targetId);
    switch (change.target_change_type()) {

    case v1::TargetChange::REMOVE:
        if (forUs) {
            _stopStream();
            _failed(DocumentStoreError(DocumentStoreError::Code::Cancelled, QStringLiteral("the store removed the listener")));
            return;
        }
        break;
    case v1::TargetChange::CURRENT:
        if (forUs) {
            _current = true;
            // Only a target that got this far counts as reconnected; a stream that fails
            // before it keeps backing off.
            _backoffMs = 0;
            if (_inOutage) {
                _inOutage = false;
                qCInfo(lcCloud).noquote() << QStringLiteral("DocumentStore listener on %1 reconnected").arg(description());
                if (_onReachable)
                    _onReachable();
            }
        }
        break;
    case v1::TargetChange::RESET:
        if (forUs) {
            // The store will send the matching documents again. Those that return are taken out of
            // `_removed` by their change message, so only the missing ones are recorded as gone.
            for (const auto &[path, entry] : _documents)
                _removed.insert(path);
            _documents.clear();
            _current = false;
        }
        break;
    default:
        break;
    }
    // A token taken before the target is current could stand for an incomplete map. One that
    // arrives with CURRENT itself is kept, since the switch has already set the flag.
    if (forUs && _current && !change.resume_token().empty())
        _resumeToken = change.resume_token();
    // A consistent point of the whole stream: the target's documents form a snapshot.
    if (change.target_change_type() == v1::TargetChange::NO_CHANGE && change.target_ids().empty() &&
        change.has_read_time() && _current)
        _emitCurrent();
}

// Delivers a consistent state of the target. The local view first learns what changed and what
// went away, then documents with unacknowledged local writes are replaced by their local version
// before the result is handed on.
void Listener::_emitCurrent() {
    std::vector<ReceivedDocument> documents;
    documents.reserve(_documents.size());
    const auto remoteOf = [](const Entry &entry) {
        v1::Document document;
        document.ParseFromString(entry.wire);
        return document;
    };
    QStringList pending;
    try {
        // `_changed` may name a document that was removed again before this point; the lookup
        // skips it and `_removed` covers it.
        for (const QString &path : _changed) {
            if (const auto it = _documents.find(path); it != _documents.end())
                _view.received(path, remoteOf(it->second));
        }
        for (const QString &path : _removed)
            _view.received(path, std::nullopt);
        // A missing document may never have appeared in the map or in `_removed`, so its absence
        // is recorded here explicitly.
        if (!_query && _documents.empty())
            _view.received(_documentPath, std::nullopt);
        if (_query)
            pending = _view.pendingPathsIn(_query->collectionPath());
        else if (_view.hasPendingWrites(_documentPath))
            pending.append(_documentPath);
    } catch (const std::exception &e) {
        qCWarning(lcCloud).noquote() << QStringLiteral("DocumentStore cache error: ") + QString::fromUtf8(e.what());
    }
    _removed.clear();
    _changed.clear();
    for (const auto &[path, entry] : _documents) {
        if (!pending.contains(path)) {
            documents.push_back(entry.document);
            continue;
        }
        // Written here and not acknowledged yet: the local view is the truth for now.
        try {
            // No local version means the document is left out of the result, although the store
            // still has it.
            if (const std::optional<v1::Document> local = _view.received(path, remoteOf(entry))) {
                ReceivedDocument document = receiveDocument(_connection->database(), *local);
                // A local edit can take a document out of the query's conditions, so the match is
                // tested again on the local fields.
                if (!_query || queryMatches(*_query, path, document.fields))
                    documents.push_back(std::move(document));
            }
        } catch (const std::exception &e) {
            // The store's copy stands in for the local view it could not give.
            qCWarning(lcCloud).noquote() << QStringLiteral("DocumentStore cache error: ") + QString::fromUtf8(e.what());
            documents.push_back(entry.document);
        }
    }
    _emitIfChanged(false, std::move(documents));
}

// Delivers what the local view holds, marked as cached. If reading fails, the callback still gets
// whatever was gathered up to then, possibly nothing.
void Listener::_emitFromCache() {
    std::vector<ReceivedDocument> documents;
    const auto parse = [this, &documents](const v1::Document &document) {
        if (std::optional<ReceivedDocument> received = _view.readCached(document))
            documents.push_back(std::move(*received));
    };
    try {
        if (_query) {
            for (const v1::Document &document : _view.documentsIn(_query->collectionPath()))
                parse(document);
            std::erase_if(documents, [this](const ReceivedDocument &d) { return !queryMatches(*_query, d.path, d.fields); });
        } else if (const std::optional<v1::Document> document = _view.document(_documentPath)) {
            parse(*document);
        }
    } catch (const std::exception &e) {
        qCWarning(lcCloud).noquote() << QStringLiteral("DocumentStore cache error: ") + QString::fromUtf8(e.what());
    }
    _emitIfChanged(true, std::move(documents));
}

// Skips a delivery that equals the previous one. The first always goes out, even when empty, so
// the listener learns that there is nothing.
void Listener::_emitIfChanged(bool fromCache, std::vector<ReceivedDocument> documents) {
    std::vector<std::pair<QString, std::optional<Timestamp>>> key;
    key.reserve(documents.size());
    for (const ReceivedDocument &document : documents)
        key.emplace_back(document.path, document.updateTime);
    // Sorting makes the comparison independent of the order in which the documents were gathered.
    std::sort(key.begin(), key.end());
    // The origin counts too: the same document at the same update time is delivered again when it
    // first came from the cache and the store now confirms it.
    if (_delivered && key == _deliveredKey && fromCache == _deliveredFromCache)
        return;
    _delivered = true;
    _deliveredKey = std::move(key);
    _deliveredFromCache = fromCache;
    try {
        _onDocuments(documents, fromCache);
    } catch (const std::exception &e) {
        qCWarning(lcCloud).noquote() << QStringLiteral("DocumentStore listener callback error: ") + QString::fromUtf8(e.what());
    }
}

void Listener::_onClosed(int generation, const grpc::Status &status) {
    if (_ended || generation != _generation)
        return;
    _context.reset();
    // An OK status still means no more updates will arrive, so it is turned into an error and goes
    // through the same handling as a failure.
    if (status.ok()) {
        _failed(DocumentStoreError(DocumentStoreError::Code::Unavailable, QStringLiteral("the store closed the stream")));
        return;
    }
    _failed(_connection->failure(status));
}

// Decides between ending and retrying. An error that is not transient goes to the error callback
// and ends the listener; otherwise one warning is logged per outage and a reconnect is scheduled.
void Listener::_failed(const DocumentStoreError &error) {
    if (_ended)
        return;
    if (!isTransient(error.code())) {
        _deliverError(error);
        return;
    }
    if (!_inOutage) {
        _inOutage = true;
        qCWarning(lcCloud).noquote()
            << QStringLiteral("DocumentStore listener on %1 interrupted, retrying: %2").arg(description(), error.message());
    }
    QPointer<Listener> self(this);
    // Offline at the start, the listener gets the cached state at once instead of waiting for the
    // timer. Once something has been delivered, that remains the state during the outage.
    if (!_delivered && isUnreachable(error.code()))
        _emitFromCache();
    if (!self || _ended) // the callback may have cancelled us
        return;
    _scheduleReconnect();
}

void Listener::_restartWithoutResume() {
    _resumeToken.clear();
    _current = false;
    // Everything held counts as removed until the store sends it again, so documents that do not
    // come back are also cleared from the local view.
    for (const auto &[path, entry] : _documents)
        _removed.insert(path);
    _documents.clear();
    _stopStream();
    _scheduleReconnect();
}

void Listener::_scheduleReconnect() {
    // Successive failures wait 250, 500, 1000, 2000, 4000 and then 5000 ms, as 8000 is capped.
    // Reaching CURRENT sets the delay back to 0, so the next failure starts at 250 again.
    _backoffMs = _backoffMs == 0 ? firstBackoffMs : std::min(_backoffMs * 2, maxBackoffMs);
    // Starting a running timer restarts it, so at most one reconnect is pending.
    _reconnectTimer.start(_backoffMs);
}

void Listener::_deliverError(const DocumentStoreError &error) {
    // Set before the callback runs, so a cancel() from inside it returns at once.
    _ended = true;
    _reconnectTimer.stop();
    _cacheDelivery.stop();
    _stopStream();
    qCWarning(lcCloud).noquote() << QStringLiteral("DocumentStore listener on %1 ended: %2").arg(description(), error.message());
    try {
        if (_onError)
            _onError(error);
    } catch (const std::exception &e) {
        qCWarning(lcCloud).noquote() << QStringLiteral("DocumentStore listener callback error: ") + QString::fromUtf8(e.what());
    }
    deleteLater();
}

} // namespace kelvaro::platform::documents
