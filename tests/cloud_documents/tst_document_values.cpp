// The value model: what the QVariant maps of the older interface become, and how store
// timestamps convert.

#include "kelvaro/platform/documents.h"
#include "test_main.h"

using namespace kelvaro::platform;

Q_DECLARE_METATYPE(FieldValue::Type)

class DocumentValuesTest : public QObject {
    Q_OBJECT

private slots:
    void variantsBecomeFieldValues_data() {
        QTest::addColumn<QVariant>("variant");
        QTest::addColumn<FieldValue::Type>("type");
        QTest::newRow("invalid") << QVariant() << FieldValue::Type::Null;
        QTest::newRow("nullptr") << QVariant::fromValue(nullptr) << FieldValue::Type::Null;
        QTest::newRow("bool") << QVariant(false) << FieldValue::Type::Boolean;
        QTest::newRow("int") << QVariant(3511) << FieldValue::Type::Integer;
        QTest::newRow("qint64") << QVariant(qint64(1) << 40) << FieldValue::Type::Integer;
        QTest::newRow("uint") << QVariant(7u) << FieldValue::Type::Integer;
        QTest::newRow("double") << QVariant(1.5) << FieldValue::Type::Double;
        QTest::newRow("empty string") << QVariant(QString()) << FieldValue::Type::String;
        QTest::newRow("date time") << QVariant(QDateTime::currentDateTime()) << FieldValue::Type::Timestamp;
        QTest::newRow("server timestamp") << QVariant::fromValue(ServerTimestamp{}) << FieldValue::Type::ServerTimestamp;
        QTest::newRow("string list") << QVariant(QStringList{QStringLiteral("a.png")}) << FieldValue::Type::Array;
        QTest::newRow("list") << QVariant(QVariantList{1, QStringLiteral("x")}) << FieldValue::Type::Array;
        QTest::newRow("map") << QVariant(QVariantMap{{QStringLiteral("a"), 1}}) << FieldValue::Type::Map;
    }
    void variantsBecomeFieldValues() {
        QFETCH(QVariant, variant);
        QFETCH(FieldValue::Type, type);
        QCOMPARE(FieldValue::fromVariant(variant).type(), type);
    }

    void nestedValuesKeepTheirTypes() {
        const FieldValue value = FieldValue::fromVariant(QVariantMap{
            {QStringLiteral("names"), QStringList{QStringLiteral("a"), QStringLiteral("b")}},
            {QStringLiteral("at"), QVariant::fromValue(ServerTimestamp{})},
            {QStringLiteral("port"), 3511}});
        const FieldMap &map = value.toMap();
        QCOMPARE(map.at(QStringLiteral("names")), FieldValue(QStringList{QStringLiteral("a"), QStringLiteral("b")}));
        QCOMPARE(map.at(QStringLiteral("at")).type(), FieldValue::Type::ServerTimestamp);
        QCOMPARE(map.at(QStringLiteral("port")).toInteger(), 3511);
        QCOMPARE(map.at(QStringLiteral("port")).toDouble(), 3511.0);
        QVERIFY_THROWS_EXCEPTION(FieldTypeError, map.at(QStringLiteral("port")).toString());
    }

    void valuesWithoutAStoreFormAreRefused() {
        try {
            FieldValue::fromVariant(QVariantMap{{QStringLiteral("size"), QSize(1, 2)}});
            QFAIL("a QSize became a field value");
        } catch (const kelvaro::Error &e) {
            QVERIFY2(e.message().contains(QLatin1String("\"size\"")), qPrintable(e.message()));
        }
        QVERIFY_THROWS_EXCEPTION(kelvaro::Error, FieldValue::fromVariant(QVariant(std::numeric_limits<quint64>::max())));
    }

    void timestampsConvert_data() {
        QTest::addColumn<qint64>("msecs");
        QTest::addColumn<qint64>("seconds");
        QTest::addColumn<int>("nanos");
        QTest::newRow("epoch") << qint64(0) << qint64(0) << 0;
        QTest::newRow("recent") << qint64(1'700'000'000'123) << qint64(1'700'000'000) << 123'000'000;
        QTest::newRow("before 1970") << qint64(-1) << qint64(-1) << 999'000'000;
    }
    void timestampsConvert() {
        QFETCH(qint64, msecs);
        QFETCH(qint64, seconds);
        QFETCH(int, nanos);
        const Timestamp timestamp = Timestamp::fromMSecsSinceEpoch(msecs);
        QCOMPARE(timestamp.seconds, seconds);
        QCOMPARE(timestamp.nanos, nanos);
        QCOMPARE(timestamp.toMSecsSinceEpoch(), msecs);
        QCOMPARE(timestamp.toDateTime().toMSecsSinceEpoch(), msecs);
        QCOMPARE(timestamp.toLocalDateTime().timeSpec(), Qt::LocalTime);
    }
};

KELVARO_TEST_MAIN(DocumentValuesTest)
#include "tst_document_values.moc"
