/*
 * Compares field values, tests documents against a query and sorts the results, without keeping
 * any state. compareValues() settles different types by typeRank() and equal ranks by value,
 * calling itself for nested arrays and maps. queryMatches() uses it on one document's filters and
 * orderAndLimit() to sort a whole list; both find fields through lookupField() and turn away
 * documents that lack an ordered field.
 */
#include "local_query.h"

#include "proto_values.h"
#include "resource_path.h"

#include <algorithm>
#include <cmath>

namespace kelvaro::platform::documents {

namespace {

// Only the order of these numbers matters. Integer and Double share a rank so that they meet as
// numbers: 1 equals 1.0, and 2 sorts before 2.5.
int typeRank(const FieldValue &value) {
    switch (value.type()) {
    case FieldValue::Type::Null: return 0;
    case FieldValue::Type::Boolean: return 1;
    case FieldValue::Type::Integer:
    case FieldValue::Type::Double: return 2;
    case FieldValue::Type::Timestamp:
    case FieldValue::Type::ServerTimestamp: return 3;
    case FieldValue::Type::String: return 4;
    case FieldValue::Type::Unsupported: return 5; // bytes, references and points: never queried here
    case FieldValue::Type::Array: return 8;
    case FieldValue::Type::Map: return 9;
    }
    return 10;
}

template<typename T>
int threeWay(const T &a, const T &b) {
    return a < b ? -1 : (b < a ? 1 : 0);
}

int compareNumbers(const FieldValue &a, const FieldValue &b) {
    if (a.type() == FieldValue::Type::Integer && b.type() == FieldValue::Type::Integer)
        return threeWay(a.toInteger(), b.toInteger());
    const double x = a.toDouble();
    const double y = b.toDouble();
    // NaN sorts before every other number and equals itself.
    if (std::isnan(x) || std::isnan(y))
        return std::isnan(x) && std::isnan(y) ? 0 : (std::isnan(x) ? -1 : 1);
    // A double cannot hold every 64-bit integer: 9007199254740993 would round to 9007199254740992
    // and tie with that double. Where long double has a wider significand, the two stay apart.
    if (a.type() == FieldValue::Type::Integer)
        return threeWay<long double>(a.toInteger(), y);
    if (b.type() == FieldValue::Type::Integer)
        return threeWay<long double>(x, b.toInteger());
    return threeWay(x, y);
}

// UTF-8 bytes sort by code point, while QString's UTF-16 units do not: U+1F600 starts with the
// unit D83D and would come before U+FF5E, though its code point is higher.
int compareStrings(const QString &a, const QString &b) { return threeWay(a.toUtf8(), b.toUtf8()); }

} // namespace

int compareValues(const FieldValue &a, const FieldValue &b) {
    const int rankA = typeRank(a);
    const int rankB = typeRank(b);
    if (rankA != rankB)
        return threeWay(rankA, rankB);
    switch (a.type()) {
    case FieldValue::Type::Boolean: return threeWay(a.toBool(), b.toBool());
    case FieldValue::Type::Integer:
    case FieldValue::Type::Double: return compareNumbers(a, b);
    case FieldValue::Type::Timestamp:
        return b.type() == FieldValue::Type::Timestamp ? threeWay(a.toTimestamp(), b.toTimestamp()) : 1;
    case FieldValue::Type::String: return compareStrings(a.toString(), b.toString());
    case FieldValue::Type::Array: {
        const FieldArray &x = a.toArray();
        const FieldArray &y = b.toArray();
        // The first differing element decides, so [1, 3] sorts after [1, 2, 9]. If one array is
        // the beginning of the other, the shorter comes first.
        for (size_t i = 0; i < std::min(x.size(), y.size()); ++i) {
            if (const int c = compareValues(x[i], y[i]))
                return c;
        }
        return threeWay(x.size(), y.size());
    }
    case FieldValue::Type::Map: {
        const FieldMap &x = a.toMap();
        const FieldMap &y = b.toMap();
        auto i = x.begin();
        auto j = y.begin();
        for (; i != x.end() && j != y.end(); ++i, ++j) {
            if (const int c = compareStrings(i->first, j->first))
                return c;
            if (const int c = compareValues(i->second, j->second))
                return c;
        }
        // Reached when the shared entries are all equal. The map with entries left over is the
        // greater, and two exhausted maps tie.
        return threeWay(i != x.end(), j != y.end());
    }
    default: return 0;
    }
}

// For "a.b" it finds a, then looks for b inside it; if a is not a map, the next segment ends the
// search. The result points into the given fields and is valid only as long as they are.
const FieldValue *lookupField(const FieldMap &fields, const QString &field) {
    const FieldMap *map = &fields;
    const FieldValue *value = nullptr;
    for (const QString &segment : field.split(QLatin1Char('.'))) {
        if (!map)
            return nullptr;
        const auto it = map->find(segment);
        if (it == map->end())
            return nullptr;
        value = &it->second;
        map = value->type() == FieldValue::Type::Map ? &value->toMap() : nullptr;
    }
    return value;
}

// The limit is not considered here, because it depends on the other documents; orderAndLimit()
// applies it.
bool queryMatches(const Query &query, const QString &path, const FieldMap &fields) {
    if (parentPath(path) != query.collectionPath())
        return false;
    for (const Query::Filter &filter : query.filters()) {
        const FieldValue *value = lookupField(fields, filter.field);
        // A missing field fails even a filter for null, which needs a stored null.
        if (!value || typeRank(*value) != typeRank(filter.equals) || compareValues(*value, filter.equals) != 0)
            return false;
    }
    for (const Query::Order &order : query.orders()) {
        if (!lookupField(fields, order.field))
            return false;
    }
    return true;
}

QList<DocumentSnapshot> orderAndLimit(const Query &query, QList<DocumentSnapshot> documents) {
    const auto &orders = query.orders();
    // The sort below dereferences lookupField() unchecked, so documents without an ordered field
    // must be gone first.
    documents.removeIf([&](const DocumentSnapshot &document) {
        return std::any_of(orders.begin(), orders.end(),
                           [&](const Query::Order &order) { return !lookupField(document.data(), order.field); });
    });
    // Ties on every order fall back to the identifier, in the direction of the last order. With
    // one descending order, equal documents "a" and "b" come out as "b", "a"; without orders the
    // identifiers ascend.
    const bool lastDescending = !orders.isEmpty() && orders.last().direction == Query::Direction::Descending;
    std::stable_sort(documents.begin(), documents.end(), [&](const DocumentSnapshot &a, const DocumentSnapshot &b) {
        for (const Query::Order &order : orders) {
            int c = compareValues(*lookupField(a.data(), order.field), *lookupField(b.data(), order.field));
            if (order.direction == Query::Direction::Descending)
                c = -c;
            if (c != 0)
                return c < 0;
        }
        const int byId = compareStrings(a.id(), b.id());
        return lastDescending ? byId > 0 : byId < 0;
    });
    // Cut only after sorting, so that the first documents in query order are the ones kept.
    if (query.limitCount() && documents.size() > *query.limitCount())
        documents.resize(*query.limitCount());
    return documents;
}

} // namespace kelvaro::platform::documents
