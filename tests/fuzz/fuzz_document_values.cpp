// Documents as the store sends them (and as the local cache keeps them): the wire message
// decoded into the program's value model. Only the malformed-answer error may come out.
#include "fuzz_target.h"

#include "cloud/documents/proto_values.h"

using namespace kelvaro::platform;
using namespace kelvaro::platform::documents;

namespace {

// How deeply values nest; every timestamp on the way is turned into the dates the program
// shows, which must not overflow.
int depth(const FieldValue &value) {
    int deepest = 0;
    if (value.type() == FieldValue::Type::Timestamp) {
        const Timestamp timestamp = value.toTimestamp();
        FUZZ_CHECK(timestamp.toDateTime().toSecsSinceEpoch() == timestamp.seconds);
    } else if (value.type() == FieldValue::Type::Array) {
        for (const FieldValue &item : value.toArray())
            deepest = std::max(deepest, depth(item));
    } else if (value.type() == FieldValue::Type::Map) {
        for (const auto &[key, item] : value.toMap())
            deepest = std::max(deepest, depth(item));
    }
    return deepest + 1;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const DatabaseName database(QStringLiteral("demo-kelvaro"), QStringLiteral("(default)"));
    v1::Document document;
    if (!document.ParseFromArray(data, int(size)))
        return 0;
    try {
        const ReceivedDocument received = receiveDocument(database, document);
        FUZZ_CHECK(database.pathOf(database.documentName(received.path)) == received.path);
        for (const auto &[name, value] : received.fields)
            FUZZ_CHECK(depth(value) < 200);
        if (received.updateTime)
            FUZZ_CHECK(received.updateTime->toDateTime().isValid());
    } catch (const DocumentStoreError &) {
    }
    return 0;
}
