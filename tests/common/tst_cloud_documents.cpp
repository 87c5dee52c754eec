// Every cloud document the program touches has one function; an identifier that is not one
// path component never becomes part of a path.
#include "test_main.h"
#include "fakes.h"

#include "kelvaro/common/cloud_documents.h"

#include <functional>

using namespace kelvaro;
using namespace kelvaro::platform;
using namespace kelvaro::test;
namespace documents = kelvaro::common::documents;

using PathOf = std::function<QString(DocumentStoreClient &, const QString &)>;
// Lets a callable be a table column, so one test body can run against each of the path functions.
Q_DECLARE_METATYPE(PathOf)

namespace {

// Each function with one identifier from outside; the others fixed to good ones.
const QList<std::pair<const char *, PathOf>> functions{
    {"pairing session", [](DocumentStoreClient &s, const QString &id) { return documents::pairingSession(s, id).path(); }},
    {"account", [](DocumentStoreClient &s, const QString &id) { return documents::account(s, id).path(); }},
    {"desktop device", [](DocumentStoreClient &s, const QString &id) { return documents::desktopDevice(s, id).path(); }},
    {"upload records", [](DocumentStoreClient &s, const QString &id) { return documents::uploadRecords(s, id).path(); }},
    {"upload record's account",
     [](DocumentStoreClient &s, const QString &id) { return documents::uploadRecord(s, id, QStringLiteral("f1")).path(); }},
    {"upload record's file",
     [](DocumentStoreClient &s, const QString &id) { return documents::uploadRecord(s, QStringLiteral("u1"), id).path(); }},
    {"surveys of", [](DocumentStoreClient &s, const QString &id) {
         // This function returns a query and not a reference with a path. The call is made for its
         // refusal; the fixed text is only what the failure message shows if no error is thrown.
         documents::surveysOf(s, id);
         return QStringLiteral("visits");
     }},
};

} // namespace

// One store serves all the tests without an init, because they only build references and queries
// on it and write no documents.
class CloudDocumentsTest : public QObject {
    Q_OBJECT

    FakeDocumentStore store;

private slots:
    // The expected paths are written out in full, so a changed collection name or nesting fails
    // here even if the functions still agree with one another.
    void pathsAreTheSharedOnes() {
        QCOMPARE(documents::pairingSession(store, QStringLiteral("s1")).path(), QStringLiteral("pairing_sessions/s1"));
        QCOMPARE(documents::account(store, QStringLiteral("u1")).path(), QStringLiteral("users/u1"));
        QCOMPARE(documents::desktopDevice(store, QStringLiteral("u1")).path(), QStringLiteral("users/u1/devices/desktop"));
        // The collection that holds the records; uploadRecord must give a document directly inside
        // it, here with "/f1" added.
        QCOMPARE(documents::uploadRecords(store, QStringLiteral("u1")).path(), QStringLiteral("user_uploads/u1/files"));
        QCOMPARE(documents::uploadRecord(store, QStringLiteral("u1"), QStringLiteral("f1")).path(),
                 QStringLiteral("user_uploads/u1/files/f1"));
        // This and the three below take no identifier, so they have no rows in the table of
        // refused ones.
        QCOMPARE(documents::visits(store).path(), QStringLiteral("visits"));
        QCOMPARE(documents::feedback(store).path(), QStringLiteral("feedback"));
        QCOMPARE(documents::creatorContacts(store).path(), QStringLiteral("creator_contacts"));
        QCOMPARE(documents::appDownloads(store).path(), QStringLiteral("config/app_downloads"));
    }

    void identifiersThatAreNotOnePathComponentAreRefused_data() {
        QTest::addColumn<PathOf>("pathOf");
        QTest::addColumn<QString>("id");
        // Each of these would change the path's shape or meaning if pasted in: "u1/devices" after
        // "users/" makes three components where two are meant, and an empty one leaves a component
        // out.
        const QList<std::pair<const char *, QString>> bad{
            {"empty", QString()},
            {"dot", QStringLiteral(".")},
            {"parent", QStringLiteral("..")},
            {"slash", QStringLiteral("u1/devices")},
            {"leading slash", QStringLiteral("/u1")},
            {"backslash", QStringLiteral("u1\\x")},
            {"NUL", QStringLiteral("u1") + QChar(0)},
        };
        // Each function meets each bad identifier, 7 by 7, which makes 49 rows with names such as
        // "account: dot". A function added to the list is covered without further work.
        for (const auto &[function, pathOf] : functions) {
            for (const auto &[kind, id] : bad)
                QTest::addRow("%s: %s", function, kind) << pathOf << id;
        }
    }
    void identifiersThatAreNotOnePathComponentAreRefused() {
        QFETCH(PathOf, pathOf);
        QFETCH(QString, id);
        try {
            // The error must come while the reference or query is being built, before any request
            // could use it.
            const QString path = pathOf(store, id);
            // Shows the path that was made, which tells how the identifier got through.
            QFAIL(qPrintable(QStringLiteral("made the path \"%1\"").arg(path)));
        } catch (const Error &e) {
            // The wording is checked because Error is a general type; another failure must not
            // pass for a refusal of the identifier.
            QVERIFY2(e.message().contains(QLatin1String("cannot name a cloud document")), qPrintable(e.message()));
            // The identifier is shown, a NUL included, without cutting the text short.
            if (id.contains(QChar(0)))
                QVERIFY2(e.message().contains(QLatin1String("\"u1\\u0000\"")), qPrintable(e.message()));
        }
    }

    void theSurveysQueryIsTheAccountsNewestHundred() {
        const Query query = documents::surveysOf(store, QStringLiteral("u1"));
        QCOMPARE(query.collectionPath(), QStringLiteral("visits"));
        // Exactly one filter, on the account's identifier. Without it the query would range over
        // the surveys of all accounts, since they share one collection.
        QCOMPARE(query.filters().size(), 1);
        QCOMPARE(query.filters().first().field, QStringLiteral("userId"));
        QCOMPARE(query.filters().first().equals, FieldValue(QStringLiteral("u1")));
        QCOMPARE(query.orders().size(), 1);
        QCOMPARE(query.orders().first().field, QStringLiteral("createdAt"));
        // The direction decides what the limit keeps: descending by creation time gives the newest
        // hundred, ascending would give the oldest.
        QVERIFY(query.orders().first().direction == Query::Direction::Descending);
        // Compared as an optional, so a query without a limit fails as surely as one with another
        // number.
        QCOMPARE(query.limitCount(), std::optional<int>(100));
    }
};

KELVARO_TEST_MAIN(CloudDocumentsTest)
#include "tst_cloud_documents.moc"
