// The value model: what the QVariant maps of the older interface become, how store
// timestamps convert, and which timestamps a received document may carry.

#include "cloud/documents/proto_values.h"
#include "kelvaro/platform/documents.h"
#include "test_main.h"

using namespace kelvaro::platform;
namespace v1 = kelvaro::platform::documents::v1;
using kelvaro::platform::documents::DatabaseName;

namespace {

// The same constant names the built document and is passed to receiveDocument, so each document
// built here belongs to the database that decodes it.
const DatabaseName database(QStringLiteral("demo-kelvaro"), QStringLiteral("(default)"));

// A document a/b whose field "t" is the timestamp given, as the store sends it.
QByteArray documentWithTimestamp(qint64 seconds, int nanos) {
    // Built as a message and returned as bytes, so that the rows made here and the row given as
    // raw bytes pass through the same parsing step in the test.
    v1::Document document;
    document.set_name(database.documentName(QStringLiteral("a/b")).toStdString());
    // Indexing the map creates the field "t", and mutable_timestamp_value makes a timestamp the
    // kind of value it holds. The document owns the pointer, which must not be deleted or outlive
    // it.
    google::protobuf::Timestamp *timestamp = (*document.mutable_fields())["t"].mutable_timestamp_value();
    // The setters check no range, so values the store would not send, such as nanos of -1, reach
    // the decoder unchanged.
    timestamp->set_seconds(seconds);
    timestamp->set_nanos(nanos);
    return QByteArray::fromStdString(document.SerializeAsString());
}

} // namespace

// Lets the enum be a column of a test table. It has to stand at global scope and before the
// addColumn and QFETCH calls that use the type.
Q_DECLARE_METATYPE(FieldValue::Type)

class DocumentValuesTest : public QObject {
    Q_OBJECT

private slots:
    void variantsBecomeFieldValues_data() {
        QTest::addColumn<QVariant>("variant");
        QTest::addColumn<FieldValue::Type>("type");
        // Null is reached in two ways: a QVariant without a type, and in the next row a valid
        // QVariant that holds a nullptr.
        QTest::newRow("invalid") << QVariant() << FieldValue::Type::Null;
        QTest::newRow("nullptr") << QVariant::fromValue(nullptr) << FieldValue::Type::Null;
        QTest::newRow("bool") << QVariant(false) << FieldValue::Type::Boolean;
        QTest::newRow("int") << QVariant(3511) << FieldValue::Type::Integer;
        // The cast comes before the shift because 1 << 40 does not fit a 32-bit int. The result,
        // 1,099,511,627,776, needs the 64-bit integer form.
        QTest::newRow("qint64") << QVariant(qint64(1) << 40) << FieldValue::Type::Integer;
        QTest::newRow("uint") << QVariant(7u) << FieldValue::Type::Integer;
        QTest::newRow("double") << QVariant(1.5) << FieldValue::Type::Double;
        // A null QString still has the string type, so it must become an empty String and not
        // Null.
        QTest::newRow("empty string") << QVariant(QString()) << FieldValue::Type::String;
        QTest::newRow("date time") << QVariant(QDateTime::currentDateTime()) << FieldValue::Type::Timestamp;
        QTest::newRow("server timestamp") << QVariant::fromValue(ServerTimestamp{}) << FieldValue::Type::ServerTimestamp;
        // QStringList and QVariantList are different variant types; both must end as an Array.
        QTest::newRow("string list") << QVariant(QStringList{QStringLiteral("a.png")}) << FieldValue::Type::Array;
        QTest::newRow("list") << QVariant(QVariantList{1, QStringLiteral("x")}) << FieldValue::Type::Array;
        QTest::newRow("map") << QVariant(QVariantMap{{QStringLiteral("a"), 1}}) << FieldValue::Type::Map;
    }
    void variantsBecomeFieldValues() {
        QFETCH(QVariant, variant);
        QFETCH(FieldValue::Type, type);
        // Only the type is compared, which is why the table may use the current time. Contents are
        // checked in nestedValuesKeepTheirTypes.
        QCOMPARE(FieldValue::fromVariant(variant).type(), type);
    }

    void nestedValuesKeepTheirTypes() {
        const FieldValue value = FieldValue::fromVariant(QVariantMap{
            {QStringLiteral("names"), QStringList{QStringLiteral("a"), QStringLiteral("b")}},
            {QStringLiteral("at"), QVariant::fromValue(ServerTimestamp{})},
            {QStringLiteral("port"), 3511}});
        const FieldMap &map = value.toMap();
        // Compared with a FieldValue made directly from the list, so the elements and their order
        // must match, not just the Array type.
        QCOMPARE(map.at(QStringLiteral("names")), FieldValue(QStringList{QStringLiteral("a"), QStringLiteral("b")}));
        QCOMPARE(map.at(QStringLiteral("at")).type(), FieldValue::Type::ServerTimestamp);
        QCOMPARE(map.at(QStringLiteral("port")).toInteger(), 3511);
        // An Integer may also be read as a double, 3511 as 3511.0, but the next line shows that it
        // is not turned into the text "3511".
        QCOMPARE(map.at(QStringLiteral("port")).toDouble(), 3511.0);
        QVERIFY_THROWS_EXCEPTION(FieldTypeError, map.at(QStringLiteral("port")).toString());
    }

    void valuesWithoutAStoreFormAreRefused() {
        // A plain try block, since the text of the error is checked as well as its type.
        try {
            FieldValue::fromVariant(QVariantMap{{QStringLiteral("size"), QSize(1, 2)}});
            QFAIL("a QSize became a field value");
        } catch (const kelvaro::Error &e) {
            // The message must quote the map key, so that the refused field can be found among the
            // others.
            QVERIFY2(e.message().contains(QLatin1String("\"size\"")), qPrintable(e.message()));
        }
        // The largest quint64, 18,446,744,073,709,551,615, is above the qint64 maximum of
        // 9,223,372,036,854,775,807. It must be refused, since wrapping would store -1.
        QVERIFY_THROWS_EXCEPTION(kelvaro::Error, FieldValue::fromVariant(QVariant(std::numeric_limits<quint64>::max())));
    }

    void timestampsConvert_data() {
        QTest::addColumn<qint64>("msecs");
        QTest::addColumn<qint64>("seconds");
        QTest::addColumn<int>("nanos");
        QTest::newRow("epoch") << qint64(0) << qint64(0) << 0;
        // 1,700,000,000,123 ms is 1,700,000,000 whole seconds and 123 ms, which are 123,000,000
        // ns.
        QTest::newRow("recent") << qint64(1'700'000'000'123) << qint64(1'700'000'000) << 123'000'000;
        // Seconds round down, so that nanos stay positive: -1 ms is second -1 plus 999 ms.
        // Division that truncates towards zero would give second 0 and negative nanos.
        QTest::newRow("before 1970") << qint64(-1) << qint64(-1) << 999'000'000;
    }
    void timestampsConvert() {
        QFETCH(qint64, msecs);
        QFETCH(qint64, seconds);
        QFETCH(int, nanos);
        const Timestamp timestamp = Timestamp::fromMSecsSinceEpoch(msecs);
        QCOMPARE(timestamp.seconds, seconds);
        QCOMPARE(timestamp.nanos, nanos);
        // Converting back must give the exact input, below zero too: -1 * 1000 + 999 = -1.
        QCOMPARE(timestamp.toMSecsSinceEpoch(), msecs);
        QCOMPARE(timestamp.toDateTime().toMSecsSinceEpoch(), msecs);
        QCOMPARE(timestamp.toLocalDateTime().timeSpec(), Qt::LocalTime);
    }

    void receivedTimestampsStayInTheStoresRange_data() {
        QTest::addColumn<QByteArray>("wire");
        QTest::addColumn<bool>("accepted");
        constexpr qint64 first = -62'135'596'800; // 0001-01-01T00:00:00Z
        constexpr qint64 last = 253'402'300'799;  // 9999-12-31T23:59:59Z
        QTest::newRow("year 1") << documentWithTimestamp(first, 0) << true;
        // Both ends belong to the range, and the last second counts up to its last nanosecond.
        QTest::newRow("end of 9999") << documentWithTimestamp(last, 999'999'999) << true;
        // One nanosecond before the first accepted moment; the next row is one nanosecond after
        // the last. Together they pin both limits exactly.
        QTest::newRow("before year 1") << documentWithTimestamp(first - 1, 999'999'999) << false;
        QTest::newRow("after 9999") << documentWithTimestamp(last + 1, 0) << false;
        // Multiplying these seconds by 1000 for milliseconds would overflow 64 bits, so the range
        // has to be checked before converting.
        QTest::newRow("lowest seconds") << documentWithTimestamp(std::numeric_limits<qint64>::min(), 0) << false;
        // Second 0 is well inside the range, so here and in the next row only the nanos, which
        // must lie in 0 to 999,999,999, can cause the refusal.
        QTest::newRow("negative nanos") << documentWithTimestamp(0, -1) << false;
        QTest::newRow("a second of nanos") << documentWithTimestamp(0, 1'000'000'000) << false;
        // Found by the decoding fuzzer: seconds near the 64-bit limit overflowed into dates.
        QTest::newRow("fuzzer's overflow") << QByteArray::fromBase64(
            "Cjdwcm9qZWN0cy9kZW1vLWtlbHZhcm8vZGF0YWJhc2VzLyhkZWZhdWx0KS9kb2N1bWVudHMvYS9iEhQKAWQSD1INCP+RuMOY/v//vwEQAAo3"
            "cHJvamVjdHMvZGVtby1rZWx2YXJvL2RhdGFiYXNlcy8oZGVmYXVsdCkvZG9jdW1lbnRzL2EvYhIUCgF0Eg9SDQj/kbjDmP7///8BEAASDwoB"
            "bhIKUgiAAQgQlOvcAxIPCgFuEgpSCIABCBCU69wD") << false;
    }
    void receivedTimestampsStayInTheStoresRange() {
        QFETCH(QByteArray, wire);
        QFETCH(bool, accepted);
        v1::Document document;
        // The bytes must parse in the refused rows as well; otherwise a malformed message would
        // hide whether receiveDocument checks the range.
        QVERIFY(document.ParseFromArray(wire.constData(), int(wire.size())));
        try {
            const documents::ReceivedDocument received = documents::receiveDocument(database, document);
            // Reached only when nothing was thrown, so a row that should be refused fails here.
            QVERIFY2(accepted, "an out-of-range timestamp was decoded");
            // What the program does with a timestamp next: dates and milliseconds.
            const Timestamp timestamp = received.fields.at(QStringLiteral("t")).toTimestamp();
            // At the end of 9999 the 999,999,999 ns must not round up into the next second, and at
            // year 1 the large negative value must survive the conversion.
            QCOMPARE(timestamp.toDateTime().toSecsSinceEpoch(), timestamp.seconds);
        } catch (const DocumentStoreError &e) {
            QVERIFY2(!accepted, qPrintable(e.message()));
            // The code and the word "timestamp" together show that the range caused the refusal,
            // not some other fault in the document.
            QCOMPARE(e.code(), DocumentStoreError::Code::DataLoss);
            QVERIFY2(e.message().contains(QLatin1String("timestamp")), qPrintable(e.message()));
        }
    }
};

// The .moc file is included after this because a Q_OBJECT class declared in a source file needs
// its generated code compiled in the same file.
KELVARO_TEST_MAIN(DocumentValuesTest)
#include "tst_document_values.moc"
