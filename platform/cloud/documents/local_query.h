#pragma once

// Queries answered from the local cache, in the store's own order, when it cannot be reached;
// also orders a live query's documents.

#include "kelvaro/platform/documents.h"

namespace kelvaro::platform::documents {

// The store's ordering: by type (null, boolean, number, timestamp, string, bytes, reference,
// point, array, map), then by value; integers and doubles compare as numbers.
int compareValues(const FieldValue &a, const FieldValue &b);

// The value at a dotted field path, or nullptr.
const FieldValue *lookupField(const FieldMap &fields, const QString &field);

bool queryMatches(const Query &query, const QString &path, const FieldMap &fields);

// Sorts by the query's orders, then by identifier; a document without an ordered field is
// left out, as the store does; then applies the limit.
QList<DocumentSnapshot> orderAndLimit(const Query &query, QList<DocumentSnapshot> documents);

} // namespace kelvaro::platform::documents
