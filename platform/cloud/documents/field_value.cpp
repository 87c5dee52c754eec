/*
 * Converts between Qt values and typed document fields, and reads fields back with strict type
 * checks. Values enter through FieldValue::fromVariant, which walks lists and maps recursively and
 * rejects what a document cannot hold. They leave through the to… readers, which throw on a wrong
 * type, or through the snapshot getters, which return nullopt for missing or null fields and name
 * the field and document in their errors. The timestamp conversions, error code names and the
 * handle that cancels a listener are here too.
 */
#include "kelvaro/platform/documents.h"

#include <QTimeZone>

#include <limits>

namespace kelvaro::platform {

// --- Timestamp ---

Timestamp Timestamp::fromMSecsSinceEpoch(qint64 msecs) {
    // Floor division keeps nanos in [0, 1e9) for times before 1970 too.
    qint64 seconds = msecs / 1000;
    // C++ division rounds toward zero, so -1500 ms gives -1 s and a rest of -500. The correction
    // below makes that -2 s and 500 ms, stored as 500,000,000 ns.
    qint64 rest = msecs % 1000;
    if (rest < 0) {
        rest += 1000;
        --seconds;
    }
    return {seconds, qint32(rest * 1'000'000)};
}

// Keeps the moment but not the time zone of the QDateTime.
Timestamp Timestamp::fromDateTime(const QDateTime &time) { return fromMSecsSinceEpoch(time.toMSecsSinceEpoch()); }

// Drops anything finer than a millisecond: 1,999,999 ns count as 1 ms. With nanos never negative
// this rounds toward the earlier time, also before 1970: -2 s and 500,000,000 ns give -1500.
qint64 Timestamp::toMSecsSinceEpoch() const { return seconds * 1000 + nanos / 1'000'000; }

QDateTime Timestamp::toDateTime() const { return QDateTime::fromMSecsSinceEpoch(toMSecsSinceEpoch(), Qt::UTC); }

// The same moment as toDateTime, expressed in the system's time zone.
QDateTime Timestamp::toLocalDateTime() const { return QDateTime::fromMSecsSinceEpoch(toMSecsSinceEpoch()); }

// --- FieldValue ---

FieldValue::FieldValue(const QStringList &strings) {
    FieldArray array;
    array.reserve(size_t(strings.size()));
    for (const QString &s : strings)
        array.emplace_back(s);
    _value = std::move(array);
}

// The names carry their article because they are placed straight into sentences such as "a string
// read as an integer".
QString FieldValue::typeName(Type type) {
    switch (type) {
    case Type::Null: return QStringLiteral("null");
    case Type::Boolean: return QStringLiteral("a boolean");
    case Type::Integer: return QStringLiteral("an integer");
    case Type::Double: return QStringLiteral("a double");
    case Type::String: return QStringLiteral("a string");
    case Type::Timestamp: return QStringLiteral("a timestamp");
    case Type::ServerTimestamp: return QStringLiteral("a server timestamp placeholder");
    case Type::Array: return QStringLiteral("an array");
    case Type::Map: return QStringLiteral("a map");
    case Type::Unsupported: return QStringLiteral("an unsupported value");
    }
    // Reached only for a number outside the enum. With no default label above, a compiler can warn
    // when a new type lacks its name.
    return QStringLiteral("unknown");
}

namespace {
// Shared by the readers below. It returns the held alternative only on an exact match and converts
// nothing, so an integer field read as a string throws.
template<typename T>
const T &held(const auto &variant, FieldValue::Type actual, FieldValue::Type wanted) {
    if (const T *value = std::get_if<T>(&variant))
        return *value;
    throw FieldTypeError(QStringLiteral("%1 read as %2").arg(FieldValue::typeName(actual), FieldValue::typeName(wanted)));
}
} // namespace

bool FieldValue::toBool() const { return held<bool>(_value, type(), Type::Boolean); }
qint64 FieldValue::toInteger() const { return held<qint64>(_value, type(), Type::Integer); }
QString FieldValue::toString() const { return held<QString>(_value, type(), Type::String); }
// A server timestamp placeholder is a type of its own and has no time to return, so reading it
// here throws.
Timestamp FieldValue::toTimestamp() const { return held<Timestamp>(_value, type(), Type::Timestamp); }
// Returns a reference into this value, as toMap does; it must not be used after the value is
// destroyed or reassigned.
const FieldArray &FieldValue::toArray() const { return held<FieldArray>(_value, type(), Type::Array); }
const FieldMap &FieldValue::toMap() const { return held<FieldMap>(_value, type(), Type::Map); }

// The one reader that accepts a second type: integers are widened. Above 2^53 a double cannot
// represent every integer, so large ones may be rounded.
double FieldValue::toDouble() const {
    if (const qint64 *integer = std::get_if<qint64>(&_value))
        return double(*integer);
    return held<double>(_value, type(), Type::Double);
}

FieldValue FieldValue::fromVariant(const QVariant &value) {
    if (!value.isValid() || value.typeId() == QMetaType::Nullptr)
        return {};
    // Tested outside the switch because the id of a custom type is not a compile-time constant and
    // cannot be a case label.
    if (value.typeId() == qMetaTypeId<ServerTimestamp>())
        return ServerTimestamp{};
    switch (value.typeId()) {
    case QMetaType::Bool:
        return value.toBool();
    // All of these fit into qint64. The unsigned long types below may not and are range-checked
    // first.
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::SChar:
    case QMetaType::UChar:
        return value.toLongLong();
    case QMetaType::ULong:
    case QMetaType::ULongLong: {
        const qulonglong n = value.toULongLong();
        // 9223372036854775807 still passes; one more throws instead of wrapping to a negative
        // number.
        if (n > qulonglong(std::numeric_limits<qint64>::max()))
            throw Error(QStringLiteral("the integer %1 is too large for a document field").arg(n));
        return qint64(n);
    }
    case QMetaType::Double:
    case QMetaType::Float:
        return value.toDouble();
    case QMetaType::QString:
        return value.toString();
    case QMetaType::QDateTime:
        return Timestamp::fromDateTime(value.toDateTime());
    case QMetaType::QStringList:
        return FieldValue(value.toStringList());
    // Items keep their order. An error in one of them carries no index, only the name of the
    // enclosing map field if there is one.
    case QMetaType::QVariantList: {
        FieldArray array;
        for (const QVariant &item : value.toList())
            array.push_back(fromVariant(item));
        return array;
    }
    case QMetaType::QVariantMap:
    case QMetaType::QVariantHash: {
        FieldMap map;
        // toMap also converts a QVariantHash, so both kinds share one loop.
        const QVariantMap source = value.toMap();
        for (auto it = source.begin(); it != source.end(); ++it) {
            // Each map level adds its key to the message, so a bad value inside nested maps reads
            // as a path: field "a": field "b": a QByteArray cannot be stored in a document.
            try {
                map.emplace(it.key(), fromVariant(it.value()));
            } catch (const Error &e) {
                throw Error(QStringLiteral("field \"%1\": %2").arg(it.key(), e.message()));
            }
        }
        return map;
    }
    default:
        throw Error(QStringLiteral("a %1 cannot be stored in a document").arg(QLatin1String(value.typeName())));
    }
}

// --- DocumentStoreError ---

QString DocumentStoreError::codeName(Code code) {
    switch (code) {
    case Code::Cancelled: return QStringLiteral("cancelled");
    case Code::Unknown: return QStringLiteral("unknown");
    case Code::InvalidArgument: return QStringLiteral("invalid-argument");
    case Code::DeadlineExceeded: return QStringLiteral("deadline-exceeded");
    case Code::NotFound: return QStringLiteral("not-found");
    case Code::AlreadyExists: return QStringLiteral("already-exists");
    case Code::PermissionDenied: return QStringLiteral("permission-denied");
    case Code::ResourceExhausted: return QStringLiteral("resource-exhausted");
    case Code::FailedPrecondition: return QStringLiteral("failed-precondition");
    case Code::Aborted: return QStringLiteral("aborted");
    case Code::OutOfRange: return QStringLiteral("out-of-range");
    case Code::Unimplemented: return QStringLiteral("unimplemented");
    case Code::Internal: return QStringLiteral("internal");
    case Code::Unavailable: return QStringLiteral("unavailable");
    case Code::DataLoss: return QStringLiteral("data-loss");
    case Code::Unauthenticated: return QStringLiteral("unauthenticated");
    }
    // A number outside the enum gets the same name as Code::Unknown.
    return QStringLiteral("unknown");
}

// Puts the code name in front of the message, as in "not-found: no such document", and keeps the
// code itself so callers need not parse text.
DocumentStoreError::DocumentStoreError(Code code, const QString &message)
    : Error(codeName(code) + QStringLiteral(": ") + message), _code(code) {}

// --- ListenerRegistration ---

ListenerRegistration &ListenerRegistration::operator=(ListenerRegistration &&other) noexcept {
    // Without this check a self-assignment would cancel the very listener it is meant to keep.
    // Otherwise the old listener is cancelled first, and the source is left empty so that only one
    // handle can cancel the new one.
    if (this != &other) {
        remove();
        _cancel = std::exchange(other._cancel, {});
    }
    return *this;
}

void ListenerRegistration::remove() {
    // The callback is taken out before it is called, so a second remove(), even one made from
    // inside the callback, does nothing.
    if (auto cancel = std::exchange(_cancel, {}))
        cancel();
}

// --- DocumentSnapshot ---

DocumentSnapshot::DocumentSnapshot(DocumentReference reference, bool exists, FieldMap fields, bool fromCache,
                                   std::optional<Timestamp> updateTime, bool hasPendingWrites)
    : _reference(std::move(reference)), _exists(exists), _fields(std::move(fields)), _fromCache(fromCache),
      _updateTime(updateTime), _hasPendingWrites(hasPendingWrites) {}

// Gives null for a missing field, while a stored null comes back as a value. The pointer refers
// into this snapshot and is valid only as long as it lives.
const FieldValue *DocumentSnapshot::field(const QString &name) const {
    const auto it = _fields.find(name);
    return it == _fields.end() ? nullptr : &it->second;
}

// The field must exist, because its type is read for the message; the getters call this only after
// present() found a value. It always throws.
void DocumentSnapshot::wrongType(const QString &name, const QString &expected) const {
    throw FieldTypeError(QStringLiteral("field \"%1\" of %2 is %3, not %4")
                             .arg(name, path(), FieldValue::typeName(field(name)->type()), expected));
}

namespace {
// Missing and null read alike: the field has no value.
const FieldValue *present(const DocumentSnapshot &snapshot, const QString &name) {
    const FieldValue *value = snapshot.field(name);
    return value && !value->isNull() ? value : nullptr;
}
} // namespace

std::optional<QString> DocumentSnapshot::getString(const QString &name) const {
    const FieldValue *value = present(*this, name);
    if (!value)
        return std::nullopt;
    // Checked here although toString would throw too, because this error also names the field and
    // the document. The other getters follow the same pattern.
    if (value->type() != FieldValue::Type::String)
        wrongType(name, FieldValue::typeName(FieldValue::Type::String));
    return value->toString();
}

std::optional<qint64> DocumentSnapshot::getInteger(const QString &name) const {
    const FieldValue *value = present(*this, name);
    if (!value)
        return std::nullopt;
    // A double is refused even when it is whole: 3.0 is not read as 3. getNumber accepts both
    // kinds.
    if (value->type() != FieldValue::Type::Integer)
        wrongType(name, FieldValue::typeName(FieldValue::Type::Integer));
    return value->toInteger();
}

std::optional<double> DocumentSnapshot::getNumber(const QString &name) const {
    const FieldValue *value = present(*this, name);
    if (!value)
        return std::nullopt;
    if (value->type() != FieldValue::Type::Integer && value->type() != FieldValue::Type::Double)
        wrongType(name, QStringLiteral("a number"));
    return value->toDouble();
}

std::optional<bool> DocumentSnapshot::getBool(const QString &name) const {
    const FieldValue *value = present(*this, name);
    if (!value)
        return std::nullopt;
    if (value->type() != FieldValue::Type::Boolean)
        wrongType(name, FieldValue::typeName(FieldValue::Type::Boolean));
    return value->toBool();
}

std::optional<Timestamp> DocumentSnapshot::getTimestamp(const QString &name) const {
    const FieldValue *value = present(*this, name);
    if (!value)
        return std::nullopt;
    // A field that still holds the server timestamp placeholder is a type error here, not a
    // missing value.
    if (value->type() != FieldValue::Type::Timestamp)
        wrongType(name, FieldValue::typeName(FieldValue::Type::Timestamp));
    return value->toTimestamp();
}

std::optional<QStringList> DocumentSnapshot::getStringList(const QString &name) const {
    const FieldValue *value = present(*this, name);
    if (!value)
        return std::nullopt;
    QStringList strings;
    if (value->type() == FieldValue::Type::Array) {
        for (const FieldValue &item : value->toArray()) {
            // One item of another type, a null included, fails the whole list rather than being
            // skipped. An empty array gives an empty list, not nullopt.
            if (item.type() != FieldValue::Type::String)
                wrongType(name, QStringLiteral("a list of strings"));
            strings.append(item.toString());
        }
        return strings;
    }
    // Throws, so the function needs no return after it.
    wrongType(name, QStringLiteral("a list of strings"));
}

} // namespace kelvaro::platform
