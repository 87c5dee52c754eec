/*
 * Implements the handles through which callers name documents, collections and queries. Each is a
 * small value holding a store pointer and a path; making one checks the path where text is added,
 * but contacts no store. Reads, writes and listeners go through storeOf, which requires a store,
 * and are then forwarded to it with the path or the query.
 */
#include "kelvaro/platform/documents.h"

#include "resource_path.h"

namespace kelvaro::platform {

using namespace documents;

namespace {
// The methods that forward a call are not coroutines themselves, so a missing store throws at the
// call and not when the task is awaited.
DocumentStoreClient &storeOf(DocumentStoreClient *store) {
    if (!store)
        throw DocumentStoreError(DocumentStoreError::Code::FailedPrecondition,
                                 QStringLiteral("the reference belongs to no document store"));
    return *store;
}
} // namespace

// --- DocumentReference ---

QString DocumentReference::id() const { return lastSegment(_path); }

// Needs no check: a document path without its last segment is a collection path, as "users/u1"
// gives "users".
CollectionReference DocumentReference::parent() const { return {_store, parentPath(_path)}; }

CollectionReference DocumentReference::collection(const QString &id) const {
    const QString path = _path + QLatin1Char('/') + id;
    // Called only for its exception. It checks the joined path, so an id with slashes passes if
    // the whole still names a collection: "a/b" after "users/u1" throws, "a/b/c" does not.
    collectionSegments(path);
    return {_store, path};
}

QCoro::Task<WriteOutcome> DocumentReference::set(FieldMap fields, WriteWait wait) const {
    return storeOf(_store).writeDocument(_path, std::move(fields), DocumentStoreClient::WriteMode::Replace, wait);
}

QCoro::Task<WriteOutcome> DocumentReference::merge(FieldMap fields, WriteWait wait) const {
    return storeOf(_store).writeDocument(_path, std::move(fields), DocumentStoreClient::WriteMode::Merge, wait);
}

QCoro::Task<WriteOutcome> DocumentReference::mergeAs(QString account, FieldMap fields, WriteWait wait) const {
    return storeOf(_store).writeDocumentAs(std::move(account), _path, std::move(fields),
                                           DocumentStoreClient::WriteMode::Merge, wait);
}

QCoro::Task<WriteOutcome> DocumentReference::remove(WriteWait wait) const { return storeOf(_store).deleteDocument(_path, wait); }

QCoro::Task<DocumentSnapshot> DocumentReference::get() const { return storeOf(_store).readDocument(_path); }

ListenerRegistration DocumentReference::listen(DocumentListener onSnapshot, ListenErrorHandler onError) const {
    return storeOf(_store).listenDocument(_path, std::move(onSnapshot), std::move(onError));
}

// --- Query ---

Query Query::where(const QString &field, FieldValue isEqualTo) const {
    // Changes a copy, so one query can be the base of several. Repeated calls add conditions; the
    // field path is not parsed until makeStructuredQuery.
    Query query = *this;
    query._filters.append({field, std::move(isEqualTo)});
    return query;
}

Query Query::orderBy(const QString &field, Direction direction) const {
    Query query = *this;
    query._orders.append({field, direction});
    return query;
}

Query Query::limit(int count) const {
    if (count <= 0)
        throw DocumentStoreError(DocumentStoreError::Code::InvalidArgument,
                                 QStringLiteral("a query limit must be positive, not %1").arg(count));
    // A later limit replaces an earlier one, unlike filters and orders, which add up.
    Query query = *this;
    query._limit = count;
    return query;
}

QCoro::Task<QuerySnapshot> Query::get() const { return storeOf(_store).runQuery(*this); }

ListenerRegistration Query::listen(QueryListener onSnapshot, ListenErrorHandler onError) const {
    return storeOf(_store).listenQuery(*this, std::move(onSnapshot), std::move(onError));
}

// --- CollectionReference ---

QString CollectionReference::id() const { return lastSegment(_collectionPath); }

DocumentReference CollectionReference::document(const QString &id) const {
    const QString path = _collectionPath + QLatin1Char('/') + id;
    documentSegments(path);
    return {_store, path};
}

DocumentReference CollectionReference::newDocument() const { return document(randomDocumentId()); }

QCoro::Task<DocumentReference> CollectionReference::add(FieldMap fields) const {
    // The id is made here, so the reference is known before the write. If the write throws, the
    // caller gets that error and no reference. Nothing of this collection object is used after the
    // first co_await.
    const DocumentReference reference = newDocument();
    co_await reference.set(std::move(fields));
    co_return reference;
}

// --- DocumentStoreClient ---

CollectionReference DocumentStoreClient::collection(const QString &path) {
    collectionSegments(path);
    return {this, path};
}

DocumentReference DocumentStoreClient::document(const QString &path) {
    documentSegments(path);
    return {this, path};
}

} // namespace kelvaro::platform
