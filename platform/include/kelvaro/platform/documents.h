#pragma once

// The cloud document store as App uses it: references to collections and documents, the
// values a document holds, writes, reads, queries and live listeners. Every result, snapshot
// and error is delivered on the Qt thread.

#include "kelvaro/platform/cloud.h"
#include "kelvaro/platform/error.h"
#include "kelvaro_platform_export.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <qcoro/qcorotask.h>

#include <concepts>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace kelvaro::platform {

// A point in time as the store keeps it: UTC with nanoseconds.
struct KELVARO_PLATFORM_EXPORT Timestamp {
    qint64 seconds = 0;
    qint32 nanos = 0;

    static Timestamp fromDateTime(const QDateTime &time);
    static Timestamp fromMSecsSinceEpoch(qint64 msecs);
    qint64 toMSecsSinceEpoch() const;
    QDateTime toDateTime() const;      // in UTC
    QDateTime toLocalDateTime() const; // in the computer's time zone

    auto operator<=>(const Timestamp &) const = default;
};

class FieldValue;
using FieldArray = std::vector<FieldValue>;
using FieldMap = std::map<QString, FieldValue>;

// A stored value of a kind the program never uses (bytes, reference, geographic point); it is
// read without failing, and fails only when asked for as another type.
struct UnsupportedValue {
    QString kind;
    bool operator==(const UnsupportedValue &) const = default;
};

// One value of a document field. A ServerTimestamp is only meaningful in a write, where the
// store replaces it by the time it applies the write.
class KELVARO_PLATFORM_EXPORT FieldValue {
public:
    enum class Type { Null, Boolean, Integer, Double, String, Timestamp, ServerTimestamp, Array, Map, Unsupported };

    FieldValue() = default;
    FieldValue(std::nullptr_t) {}
    FieldValue(bool value) : _value(value) {}
    template<std::integral Integer>
        requires(!std::same_as<Integer, bool>)
    FieldValue(Integer value) : _value(qint64(value)) {}
    FieldValue(double value) : _value(value) {}
    FieldValue(const QString &value) : _value(value) {}
    FieldValue(const char *value) : _value(QString::fromUtf8(value)) {}
    FieldValue(Timestamp value) : _value(value) {}
    FieldValue(ServerTimestamp value) : _value(value) {}
    FieldValue(FieldArray value) : _value(std::move(value)) {}
    FieldValue(FieldMap value) : _value(std::move(value)) {}
    FieldValue(UnsupportedValue value) : _value(std::move(value)) {}
    FieldValue(const QStringList &strings);

    Type type() const { return Type(_value.index()); }
    bool isNull() const { return type() == Type::Null; }

    // Each throws kelvaro::Error when the value holds another type; toDouble takes integers too.
    bool toBool() const;
    qint64 toInteger() const;
    double toDouble() const;
    QString toString() const;
    Timestamp toTimestamp() const;
    const FieldArray &toArray() const;
    const FieldMap &toMap() const;

    // The value for a QVariant (test tables build them so): bool, integers, floating point,
    // strings, QDateTime, ServerTimestamp, lists and maps. Throws for anything else.
    static FieldValue fromVariant(const QVariant &value);

    // "a string", "an integer", ...: for error texts.
    static QString typeName(Type type);

    bool operator==(const FieldValue &other) const { return _value == other._value; }

private:
    std::variant<std::monostate, bool, qint64, double, QString, Timestamp, ServerTimestamp, FieldArray, FieldMap,
                 UnsupportedValue>
        _value;
};

// Names follow the store's status codes: the text of every error starts with the code's name,
// e.g. "permission-denied: ...", "unavailable: ...".
class KELVARO_PLATFORM_EXPORT DocumentStoreError : public Error {
public:
    enum class Code {
        Cancelled = 1, Unknown, InvalidArgument, DeadlineExceeded, NotFound, AlreadyExists,
        PermissionDenied, ResourceExhausted, FailedPrecondition, Aborted, OutOfRange,
        Unimplemented, Internal, Unavailable, DataLoss, Unauthenticated
    };

    DocumentStoreError(Code code, const QString &message);
    Code code() const { return _code; }
    static QString codeName(Code code);

private:
    Code _code;
};

// A document field was present with another type than the reader asked for; the read that
// met it fails as a whole.
class KELVARO_PLATFORM_EXPORT FieldTypeError : public Error {
public:
    using Error::Error;
};

class DocumentStoreClient;
class CollectionReference;
class DocumentSnapshot;
class QuerySnapshot;

using DocumentListener = std::function<void(const DocumentSnapshot &)>;
using QueryListener = std::function<void(const QuerySnapshot &)>;
// After an error the listener has ended; it delivers nothing more.
using ListenErrorHandler = std::function<void(const DocumentStoreError &)>;

// Keeps a live listener open; destroying it (or remove()) ends the listener at once.
class KELVARO_PLATFORM_EXPORT ListenerRegistration {
public:
    ListenerRegistration() = default;
    explicit ListenerRegistration(std::function<void()> cancel) : _cancel(std::move(cancel)) {}
    ~ListenerRegistration() { remove(); }
    ListenerRegistration(ListenerRegistration &&other) noexcept : _cancel(std::exchange(other._cancel, {})) {}
    ListenerRegistration &operator=(ListenerRegistration &&other) noexcept;
    ListenerRegistration(const ListenerRegistration &) = delete;
    ListenerRegistration &operator=(const ListenerRegistration &) = delete;

    void remove();
    bool isActive() const { return bool(_cancel); }

private:
    std::function<void()> _cancel;
};

// A reference is a path plus the store it belongs to; it is valid while that store lives.
class KELVARO_PLATFORM_EXPORT DocumentReference {
public:
    DocumentReference() = default;
    DocumentReference(DocumentStoreClient *store, QString path) : _store(store), _path(std::move(path)) {}

    const QString &path() const { return _path; }
    QString id() const;
    CollectionReference parent() const;
    CollectionReference collection(const QString &id) const;

    // Each write is queued durably and applied to the local cache at once; `wait` says how
    // long the caller waits for the store. A write the store refuses throws.
    // The document becomes exactly these fields:
    QCoro::Task<WriteOutcome> set(FieldMap fields, WriteWait wait = WriteWait::Applied) const;
    // Only these fields change; created when missing:
    QCoro::Task<WriteOutcome> merge(FieldMap fields, WriteWait wait = WriteWait::Applied) const;
    // The same for a write made for `account`, whoever is signed in now: it goes out only
    // with that account's sign-in and waits in the durable queue, across restarts, for it.
    QCoro::Task<WriteOutcome> mergeAs(QString account, FieldMap fields, WriteWait wait = WriteWait::Applied) const;
    QCoro::Task<WriteOutcome> remove(WriteWait wait = WriteWait::Applied) const;

    QCoro::Task<DocumentSnapshot> get() const;
    // Delivers the current state at once, then every change, until the registration goes.
    [[nodiscard]] ListenerRegistration listen(DocumentListener onSnapshot, ListenErrorHandler onError) const;

    bool operator==(const DocumentReference &other) const { return _path == other._path; }

private:
    DocumentStoreClient *_store = nullptr;
    QString _path;
};

// Equality filters, orderings and a limit over the documents of one collection.
class KELVARO_PLATFORM_EXPORT Query {
public:
    enum class Direction { Ascending, Descending };
    struct Filter {
        QString field;
        FieldValue equals;
    };
    struct Order {
        QString field;
        Direction direction;
    };

    Query() = default;
    Query(DocumentStoreClient *store, QString collectionPath)
        : _store(store), _collectionPath(std::move(collectionPath)) {}

    Query where(const QString &field, FieldValue isEqualTo) const;
    Query orderBy(const QString &field, Direction direction = Direction::Ascending) const;
    Query limit(int count) const;

    const QString &collectionPath() const { return _collectionPath; }
    const QList<Filter> &filters() const { return _filters; }
    const QList<Order> &orders() const { return _orders; }
    std::optional<int> limitCount() const { return _limit; }

    QCoro::Task<QuerySnapshot> get() const;
    [[nodiscard]] ListenerRegistration listen(QueryListener onSnapshot, ListenErrorHandler onError) const;

protected:
    DocumentStoreClient *_store = nullptr;
    QString _collectionPath;

private:
    QList<Filter> _filters;
    QList<Order> _orders;
    std::optional<int> _limit;
};

class KELVARO_PLATFORM_EXPORT CollectionReference : public Query {
public:
    CollectionReference() = default;
    CollectionReference(DocumentStoreClient *store, QString path) : Query(store, std::move(path)) {}

    const QString &path() const { return _collectionPath; }
    QString id() const;
    DocumentReference document(const QString &id) const;
    // A reference with a new identifier made here, as the store makes them.
    DocumentReference newDocument() const;
    // Writes a new document with a generated identifier; completes once acknowledged, or once
    // set aside in the queue. Never fails for a passing reason, so a retry cannot duplicate it.
    QCoro::Task<DocumentReference> add(FieldMap fields) const;
};

class KELVARO_PLATFORM_EXPORT DocumentSnapshot {
public:
    DocumentSnapshot() = default;
    DocumentSnapshot(DocumentReference reference, bool exists, FieldMap fields, bool fromCache,
                     std::optional<Timestamp> updateTime = std::nullopt, bool hasPendingWrites = false);

    const DocumentReference &reference() const { return _reference; }
    QString id() const { return _reference.id(); }
    const QString &path() const { return _reference.path(); }
    bool exists() const { return _exists; }
    const FieldMap &data() const { return _fields; }
    // True when the local cache answered because the store could not be reached.
    bool fromCache() const { return _fromCache; }
    // True when local writes the store has not acknowledged yet are part of this state.
    bool hasPendingWrites() const { return _hasPendingWrites; }
    std::optional<Timestamp> updateTime() const { return _updateTime; }

    // A field's value, or nullptr when the document has no such field.
    const FieldValue *field(const QString &name) const;
    // Typed fields: nullopt when the field is missing or null; FieldTypeError when it holds
    // another type. getNumber accepts integers and doubles.
    std::optional<QString> getString(const QString &name) const;
    std::optional<qint64> getInteger(const QString &name) const;
    std::optional<double> getNumber(const QString &name) const;
    std::optional<bool> getBool(const QString &name) const;
    std::optional<Timestamp> getTimestamp(const QString &name) const;
    std::optional<QStringList> getStringList(const QString &name) const;

private:
    [[noreturn]] void wrongType(const QString &name, const QString &expected) const;

    DocumentReference _reference;
    bool _exists = false;
    FieldMap _fields;
    bool _fromCache = false;
    std::optional<Timestamp> _updateTime;
    bool _hasPendingWrites = false;
};

class KELVARO_PLATFORM_EXPORT QuerySnapshot {
public:
    QuerySnapshot() = default;
    QuerySnapshot(QList<DocumentSnapshot> documents, bool fromCache)
        : _documents(std::move(documents)), _fromCache(fromCache) {}

    // In the query's order.
    const QList<DocumentSnapshot> &documents() const { return _documents; }
    qsizetype size() const { return _documents.size(); }
    bool isEmpty() const { return _documents.isEmpty(); }
    bool fromCache() const { return _fromCache; }

private:
    QList<DocumentSnapshot> _documents;
    bool _fromCache = false;
};

// The document store App uses for every read and write. It also takes the store's settings
// (DocumentStore), so one object registers under both interfaces.
class KELVARO_PLATFORM_EXPORT DocumentStoreClient : public DocumentStore {
public:
    static constexpr const char *serviceName = "cloud document store client";

    enum class WriteMode { Replace, Merge };

    // Paths are "collection/document/collection/...". A path of the wrong shape throws.
    CollectionReference collection(const QString &path);
    DocumentReference document(const QString &path);

    // What the references call.
    virtual QCoro::Task<WriteOutcome> writeDocument(QString path, FieldMap fields, WriteMode mode,
                                                    WriteWait wait = WriteWait::Applied) = 0;
    virtual QCoro::Task<WriteOutcome> deleteDocument(QString path, WriteWait wait = WriteWait::Applied) = 0;
    // A write that goes out only as `account`; a store without accounts writes it as any other.
    virtual QCoro::Task<WriteOutcome> writeDocumentAs(QString account, QString path, FieldMap fields, WriteMode mode,
                                                      WriteWait wait = WriteWait::Applied) {
        Q_UNUSED(account)
        return writeDocument(std::move(path), std::move(fields), mode, wait);
    }
    virtual QCoro::Task<DocumentSnapshot> readDocument(QString path) = 0;
    virtual QCoro::Task<QuerySnapshot> runQuery(Query query) = 0;
    virtual ListenerRegistration listenDocument(QString path, DocumentListener onSnapshot,
                                                ListenErrorHandler onError) = 0;
    virtual ListenerRegistration listenQuery(Query query, QueryListener onSnapshot, ListenErrorHandler onError) = 0;
};

} // namespace kelvaro::platform
