#pragma once

// Conversions between the program's value model and the store's wire messages.

#include "kelvaro/platform/documents.h"
#include "resource_path.h"

#include <google/firestore/v1/document.pb.h>
#include <google/firestore/v1/query.pb.h>
#include <google/firestore/v1/write.pb.h>

namespace kelvaro::platform::documents {

namespace v1 = google::firestore::v1;

QString fromStd(const std::string &text);
std::string toStd(const QString &text);

// A document as received, checked: every value of a kind the store sends, the name inside
// this database. Anything else throws DocumentStoreError(DataLoss), the malformed-answer error.
struct ReceivedDocument {
    QString path;
    FieldMap fields;
    std::optional<Timestamp> updateTime;
};
ReceivedDocument receiveDocument(const DatabaseName &database, const v1::Document &document);
FieldValue readValue(const v1::Value &value);
Timestamp readTimestamp(const google::protobuf::Timestamp &timestamp);
void writeTimestamp(const Timestamp &timestamp, google::protobuf::Timestamp *out);

// The path a received document name stands for, or the malformed-answer error.
QString pathOfName(const DatabaseName &database, const std::string &name);

// A replacing or merging write of `fields`: server timestamps become field transforms, and a
// merge's mask lists the leaf paths given (a nested map merges into the stored one).
v1::Write makeSetWrite(const DatabaseName &database, const QString &path, const FieldMap &fields, bool merge);
v1::Write makeDeleteWrite(const DatabaseName &database, const QString &path);

// Fields are dotted paths ("a.b" is the field b of the map a).
QStringList fieldPathSegments(const QString &field);
v1::StructuredQuery makeStructuredQuery(const Query &query);

} // namespace kelvaro::platform::documents
