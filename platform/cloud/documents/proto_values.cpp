/*
 * Turns field values, writes and queries into the store's protobuf messages, and received messages
 * back into field values. On the way out, writeValue fills one value by recursion, while
 * splitFields walks a document's maps above it to take out server timestamps and collect a merge's
 * mask. On the way in, readValue, readTimestamp and pathOfName check what they convert and report
 * bad data through malformed as DataLoss, while a caller's mistakes raise InvalidArgument. The
 * functions keep no state between calls.
 */
#include "proto_values.h"

#include <cmath>

namespace kelvaro::platform::documents {

namespace {

// receiveDocument cuts as many characters as this has off a nested error's message, so its wording
// must change together with the text in malformed.
const QString malformedPrefix = QStringLiteral("data-loss: malformed answer from the store: ");

[[noreturn]] void malformed(const QString &what) {
    throw DocumentStoreError(DocumentStoreError::Code::DataLoss, QStringLiteral("malformed answer from the store: ") + what);
}

// Recurses through arrays and maps. splitFields walks non-empty maps itself, so a map that comes
// here from a document is empty or stands inside an array; a server timestamp in the latter ends
// in the throw after the switch.
void writeValue(const FieldValue &value, v1::Value *out) {
    switch (value.type()) {
    case FieldValue::Type::Null: out->set_null_value(google::protobuf::NULL_VALUE); return;
    case FieldValue::Type::Boolean: out->set_boolean_value(value.toBool()); return;
    case FieldValue::Type::Integer: out->set_integer_value(value.toInteger()); return;
    case FieldValue::Type::Double: out->set_double_value(value.toDouble()); return;
    case FieldValue::Type::String: out->set_string_value(toStd(value.toString())); return;
    case FieldValue::Type::Timestamp: writeTimestamp(value.toTimestamp(), out->mutable_timestamp_value()); return;
    case FieldValue::Type::Array:
        for (const FieldValue &item : value.toArray()) {
            if (item.type() == FieldValue::Type::ServerTimestamp)
                throw DocumentStoreError(DocumentStoreError::Code::InvalidArgument,
                                         QStringLiteral("a server timestamp cannot stand inside an array"));
            writeValue(item, out->mutable_array_value()->add_values());
        }
        out->mutable_array_value(); // an empty array is still an array
        return;
    case FieldValue::Type::Map: {
        // Asking for the mutable map already selects the map kind, so an empty map does not go out
        // as a value of no kind.
        auto *fields = out->mutable_map_value()->mutable_fields();
        for (const auto &[key, item] : value.toMap())
            writeValue(item, &(*fields)[toStd(key)]);
        return;
    }
    case FieldValue::Type::ServerTimestamp:
    case FieldValue::Type::Unsupported:
        break;
    }
    throw DocumentStoreError(DocumentStoreError::Code::InvalidArgument,
                             FieldValue::typeName(value.type()) + QStringLiteral(" cannot be written here"));
}

// Splits a map into what goes into the document and the server-timestamp transforms, and
// collects the merge mask's leaf paths.
void splitFields(const FieldMap &fields, const QStringList &prefix,
                 google::protobuf::Map<std::string, v1::Value> *document, v1::Write *write, QStringList *mask) {
    // Merging {a: 1, b: {c: 2, d: server timestamp}, e: {}} puts a, b.c and the empty map e into
    // the document, the paths a, b.c and e into the mask, and b.d into a transform. The recursion
    // passes the nested map as the document but the same write and mask, so paths are built from
    // the document's root.
    for (const auto &[key, value] : fields) {
        if (key.isEmpty())
            throw DocumentStoreError(DocumentStoreError::Code::InvalidArgument, QStringLiteral("empty field name"));
        QStringList path = prefix;
        path.append(key);
        // The field goes into neither the document nor the mask: a mask path without a value in
        // the document tells the store to delete that field.
        if (value.type() == FieldValue::Type::ServerTimestamp) {
            auto *transform = write->add_update_transforms();
            transform->set_field_path(toStd(fieldPathText(path)));
            transform->set_set_to_server_value(v1::DocumentTransform::FieldTransform::REQUEST_TIME);
        } else if (value.type() == FieldValue::Type::Map && !value.toMap().empty()) {
            auto *nested = (*document)[toStd(key)].mutable_map_value()->mutable_fields();
            splitFields(value.toMap(), path, nested, write, mask);
        } else {
            // An empty map comes here too. It has no leaves to name, so its own path enters the
            // mask and a merge replaces the stored map with an empty one.
            writeValue(value, &(*document)[toStd(key)]);
            if (mask)
                mask->append(fieldPathText(path));
        }
    }
}

} // namespace

QString fromStd(const std::string &text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }

std::string toStd(const QString &text) { return text.toStdString(); }

Timestamp readTimestamp(const google::protobuf::Timestamp &timestamp) {
    // The store's own range, years 1 to 9999: anything beyond would overflow on its way to
    // milliseconds and dates.
    constexpr qint64 earliestSeconds = -62'135'596'800; // 0001-01-01T00:00:00Z
    constexpr qint64 latestSeconds = 253'402'300'799;   // 9999-12-31T23:59:59Z
    if (timestamp.seconds() < earliestSeconds || timestamp.seconds() > latestSeconds)
        malformed(QStringLiteral("a timestamp %1 seconds from 1970, outside the years 1 to 9999").arg(timestamp.seconds()));
    // Nanoseconds count forward even before 1970: half a second before it is seconds -1 with nanos
    // 500,000,000, so a negative count is invalid.
    if (timestamp.nanos() < 0 || timestamp.nanos() >= 1'000'000'000)
        malformed(QStringLiteral("a timestamp with %1 nanoseconds").arg(timestamp.nanos()));
    return {timestamp.seconds(), timestamp.nanos()};
}

void writeTimestamp(const Timestamp &timestamp, google::protobuf::Timestamp *out) {
    out->set_seconds(timestamp.seconds);
    out->set_nanos(timestamp.nanos);
}

// Bytes, references and geographic points become named placeholders instead of errors, so a
// document holding them can still be read; writeValue refuses to send such a placeholder back. A
// bad value at any depth throws, and no partial array or map is returned.
FieldValue readValue(const v1::Value &value) {
    switch (value.value_type_case()) {
    case v1::Value::kNullValue: return {};
    case v1::Value::kBooleanValue: return value.boolean_value();
    case v1::Value::kIntegerValue: return qint64(value.integer_value());
    case v1::Value::kDoubleValue: return value.double_value();
    case v1::Value::kTimestampValue: return readTimestamp(value.timestamp_value());
    case v1::Value::kStringValue: return fromStd(value.string_value());
    case v1::Value::kBytesValue: return UnsupportedValue{QStringLiteral("bytes")};
    case v1::Value::kReferenceValue: return UnsupportedValue{QStringLiteral("reference")};
    case v1::Value::kGeoPointValue: return UnsupportedValue{QStringLiteral("geographic point")};
    case v1::Value::kArrayValue: {
        FieldArray array;
        array.reserve(size_t(value.array_value().values_size()));
        for (const v1::Value &item : value.array_value().values())
            array.push_back(readValue(item));
        return array;
    }
    case v1::Value::kMapValue: {
        FieldMap map;
        for (const auto &[key, item] : value.map_value().fields())
            map.emplace(fromStd(key), readValue(item));
        return map;
    }
    default:
        malformed(value.value_type_case() == v1::Value::VALUE_TYPE_NOT_SET
                      ? QStringLiteral("a field value of no kind")
                      : QStringLiteral("a field value of kind %1, which documents never hold").arg(int(value.value_type_case())));
    }
}

QString pathOfName(const DatabaseName &database, const std::string &name) {
    const std::optional<QString> path = database.pathOf(fromStd(name));
    // pathOf also gives nothing for a name with the right root but an invalid path, such as that
    // of a collection. The quoted name is cut to 200 characters to keep the message short.
    if (!path)
        malformed(QStringLiteral("a document name outside this database: \"%1\"").arg(fromStd(name).left(200)));
    return *path;
}

ReceivedDocument receiveDocument(const DatabaseName &database, const v1::Document &document) {
    ReceivedDocument received;
    received.path = pathOfName(database, document.name());
    for (const auto &[key, value] : document.fields()) {
        try {
            received.fields.emplace(fromStd(key), readValue(value));
        } catch (const DocumentStoreError &e) {
            // Names the field and document that the inner error does not know. The inner message
            // already starts with the prefix that malformed adds again here, so it is cut off and
            // appears once.
            malformed(QStringLiteral("field \"%1\" of %2: %3").arg(fromStd(key), received.path, e.message().mid(malformedPrefix.size())));
        }
    }
    if (document.has_update_time())
        received.updateTime = readTimestamp(document.update_time());
    return received;
}

// Without a mask the store replaces the whole document; with one it changes just the listed paths.
// That is why splitFields gets a null mask for a replacing write, and why the mask is added for
// merges alone.
v1::Write makeSetWrite(const DatabaseName &database, const QString &path, const FieldMap &fields, bool merge) {
    v1::Write write;
    v1::Document *document = write.mutable_update();
    document->set_name(toStd(database.documentName(path)));
    QStringList mask;
    splitFields(fields, {}, document->mutable_fields(), &write, merge ? &mask : nullptr);
    if (merge) {
        // Present even when empty: a merge of no fields still creates a missing document.
        auto *updateMask = write.mutable_update_mask();
        for (const QString &fieldPath : mask)
            updateMask->add_field_paths(toStd(fieldPath));
    }
    return write;
}

v1::Write makeDeleteWrite(const DatabaseName &database, const QString &path) {
    v1::Write write;
    write.set_delete_(toStd(database.documentName(path)));
    return write;
}

// Splitting keeps empty parts, so "", ".a" and "a..b" all throw. A dot here always separates:
// "a.b" is two segments, whereas the key "a.b" of a field map passed to makeSetWrite stays one
// segment and is quoted.
QStringList fieldPathSegments(const QString &field) {
    const QStringList segments = field.split(QLatin1Char('.'));
    for (const QString &segment : segments) {
        if (segment.isEmpty())
            throw DocumentStoreError(DocumentStoreError::Code::InvalidArgument,
                                     QStringLiteral("invalid field path \"%1\"").arg(field));
    }
    return segments;
}

v1::StructuredQuery makeStructuredQuery(const Query &query) {
    v1::StructuredQuery structured;
    // Only the collection's own identifier belongs in the query. For "users/u1/devices" that is
    // "devices"; the owning document travels apart from it, as the parent that
    // DatabaseName::queryParent gives.
    structured.add_from()->set_collection_id(toStd(lastSegment(query.collectionPath())));

    QList<v1::StructuredQuery::Filter> filters;
    for (const Query::Filter &filter : query.filters()) {
        v1::StructuredQuery::Filter wire;
        // Split and joined again so that each segment is checked and quoted on its own: in
        // "user.first-name" only the second one gets backticks.
        const std::string fieldPath = toStd(fieldPathText(fieldPathSegments(filter.field)));
        const bool isNaN = filter.equals.type() == FieldValue::Type::Double && std::isnan(filter.equals.toDouble());
        if (filter.equals.isNull() || isNaN) {
            // The store matches null and NaN only through unary filters.
            auto *unary = wire.mutable_unary_filter();
            unary->mutable_field()->set_field_path(fieldPath);
            unary->set_op(isNaN ? v1::StructuredQuery::UnaryFilter::IS_NAN : v1::StructuredQuery::UnaryFilter::IS_NULL);
        } else {
            auto *field = wire.mutable_field_filter();
            field->mutable_field()->set_field_path(fieldPath);
            field->set_op(v1::StructuredQuery::FieldFilter::EQUAL);
            writeValue(filter.equals, field->mutable_value());
        }
        filters.append(wire);
    }
    // A single filter stands alone, and several are joined so that a document must match them all.
    // Without filters the condition stays unset and the query is not narrowed.
    if (filters.size() == 1) {
        *structured.mutable_where() = filters.first();
    } else if (filters.size() > 1) {
        auto *composite = structured.mutable_where()->mutable_composite_filter();
        composite->set_op(v1::StructuredQuery::CompositeFilter::AND);
        for (const auto &filter : filters)
            *composite->add_filters() = filter;
    }

    for (const Query::Order &order : query.orders()) {
        auto *wire = structured.add_order_by();
        wire->mutable_field()->set_field_path(toStd(fieldPathText(fieldPathSegments(order.field))));
        wire->set_direction(order.direction == Query::Direction::Descending ? v1::StructuredQuery::DESCENDING
                                                                            : v1::StructuredQuery::ASCENDING);
    }
    // The limit is a wrapper message, so leaving it unset means no limit, which differs from a
    // limit of 0.
    if (query.limitCount())
        structured.mutable_limit()->set_value(*query.limitCount());
    return structured;
}

} // namespace kelvaro::platform::documents
