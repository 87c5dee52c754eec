// Which account a request or a document path is about, and how a pairing is remembered and
// forgotten.
#include "test_main.h"
#include "fakes.h"

#include "kelvaro/common/pairing.h"

using namespace kelvaro;
using namespace kelvaro::platform;
using namespace kelvaro::test;

namespace {
// Stands for a value that is not there at all, so that a row can tell it from an empty string that
// is really stored.
const QString absent = QStringLiteral("<absent>");
}

// Every row or test starts from new fakes, edits their contents directly and then asks the common
// functions. The edits reach the code under test because the registry and these members hold the
// same objects.
class AccountRuleTest : public QObject {
    Q_OBJECT

    std::shared_ptr<FakePreferences> preferences;
    std::shared_ptr<FakeAccountService> account;

private slots:
    void init() {
        // Services registered by the test before must go first, or a row could see the pairing or
        // account of another.
        Platform::reset();
        preferences = std::make_shared<FakePreferences>();
        account = std::make_shared<FakeAccountService>();
        Platform::registerService<Preferences>(preferences);
        Platform::registerService<AccountService>(account);
    }

    void theAccountIsThePairedOneElseTheSignedInOne_data() {
        QTest::addColumn<QString>("paired");   // "paired_uid" as stored
        QTest::addColumn<QString>("signedIn"); // the signed-in account's identifier
        QTest::addColumn<QString>("expected");
        QTest::newRow("neither") << absent << absent << "";
        QTest::newRow("paired") << "u1" << absent << "u1";
        QTest::newRow("signed in") << absent << "s1" << "s1";
        QTest::newRow("both: the paired one") << "u1" << "s1" << "u1";
        // From here on a stored value is not enough: an identifier that is empty, is a dot name or
        // holds a slash or backslash counts as missing. So "u1/devices" with "s1" gives "s1", and
        // ".." with nobody signed in gives the empty string.
        QTest::newRow("paired empty") << "" << "s1" << "s1";
        QTest::newRow("paired with a slash") << "u1/devices" << "s1" << "s1";
        QTest::newRow("paired as the parent") << ".." << absent << "";
        QTest::newRow("paired with a backslash") << "u1\\x" << absent << "";
        QTest::newRow("signed in with a slash") << absent << "s1/x" << "";
        QTest::newRow("both unusable") << "." << "a/b" << "";
        QTest::newRow("paired, signed in unusable") << "u1" << "a/b" << "u1";
    }
    void theAccountIsThePairedOneElseTheSignedInOne() {
        QFETCH(QString, paired);
        QFETCH(QString, signedIn);
        QFETCH(QString, expected);
        // An absent value leaves the key out, while "" is inserted as it is, so "neither" and
        // "paired empty" test two different states of the store.
        if (paired != absent)
            preferences->values.insert(common::key(common::keys::pairedUid), paired);
        if (signedIn != absent)
            account->user = CloudUser{signedIn, QStringLiteral("ravi@example.com"), {}, {}};

        QCOMPARE(common::currentAccountId(), expected);
        // The same choice with both identifiers passed in. Here absent becomes an empty QString,
        // so the expected value must be the same whether a value is missing or empty.
        QCOMPARE(common::chooseAccount(paired == absent ? QString() : paired, signedIn == absent ? QString() : signedIn),
                 expected);
        // The rule applied to a paired identifier held elsewhere (the LAN server's copy).
        QCOMPARE(common::accountFor(paired == absent ? QString() : paired), expected);
        // The paired identifier alone must come back empty when none is stored or when the rule
        // passed it over. With "u1/devices" and "s1" the expected "s1" differs from the paired
        // value, so it must be empty; with "u1" and "s1" they agree, so it must not be. This works
        // because no row has an empty paired value together with an empty expected one.
        QCOMPARE(common::pairedAccountId().isEmpty(), paired == absent || expected != paired);
    }

    // Nothing to ask is nobody known, never an error: the rule is used in guards and pings.
    void missingServicesCountAsNoAccount() {
        // Undoes what init() registered, so neither preferences nor an account service can be
        // found. The fake account itself lives on in its member and is registered again below.
        Platform::reset();
        QCOMPARE(common::currentAccountId(), QString());
        // The signed-in account is an optional, so nobody is nullopt here, while
        // currentAccountId() says the same with an empty string.
        QCOMPARE(common::signedInAccountId(), std::nullopt);

        auto broken = std::make_shared<FakePreferences>();
        // A failing read of the stored pairing must not end the search: the rule is expected to go
        // on to the signed-in "s1".
        broken->failing.insert(QStringLiteral("preferences.getString"));
        Platform::registerService<Preferences>(broken);
        Platform::registerService<AccountService>(account);
        account->user = CloudUser{QStringLiteral("s1"), QString(), {}, {}};
        QCOMPARE(common::currentAccountId(), QStringLiteral("s1"));
    }

    void rememberingKeepsWhatIsNotGiven() {
        preferences->values.insert(common::key(common::keys::pairedEmail), QStringLiteral("old@example.com"));
        // An empty argument means "not given" and must leave its key alone. This call gives only
        // the identifier, so the old email has to survive; the call further down gives only the
        // email.
        common::rememberPairing(QStringLiteral("u1"), QString());
        // The stored names are spelled out instead of taken from common::key, so a changed key
        // name fails here.
        QCOMPARE(preferences->values.value(QStringLiteral("paired_uid")), QVariant(QStringLiteral("u1")));
        QCOMPARE(preferences->values.value(QStringLiteral("paired_email")), QVariant(QStringLiteral("old@example.com")));

        common::rememberPairing(QString(), QStringLiteral("new@example.com"));
        QCOMPARE(preferences->values.value(QStringLiteral("paired_uid")), QVariant(QStringLiteral("u1")));
        QCOMPARE(preferences->values.value(QStringLiteral("paired_email")), QVariant(QStringLiteral("new@example.com")));
    }

    void forgettingRemovesTheKeysOfEachWayOut_data() {
        // The enum travels through the table as an int and is cast back before the call.
        QTest::addColumn<int>("how");
        // These lists must be written in sorted order, because the test sorts the remaining keys
        // and compares the two lists as they stand.
        QTest::addColumn<QStringList>("kept");
        // Of the nine keys filled in, six must go, the storage flag among them; the email, phone
        // and token stay.
        QTest::newRow("remote disconnect") << int(common::Unpairing::RemoteDisconnect)
                                           << QStringList{"paired_email", "paired_phone", "pairing_token"};
        // Only paired_uid and paired_email must go here; the other seven keys stay, the device's
        // details and the storage flag included.
        QTest::newRow("sign-out") << int(common::Unpairing::SignOut)
                                  << QStringList{"paired_at", "paired_device_id", "paired_device_name", "paired_device_os",
                                                 "paired_phone", "pairing_token", "storage_directory_configured"};
    }
    void forgettingRemovesTheKeysOfEachWayOut() {
        QFETCH(int, how);
        QFETCH(QStringList, kept);
        for (const char *name : {"paired_uid", "paired_email", "paired_phone", "paired_device_id", "paired_device_name",
                                 "paired_device_os", "paired_at", "pairing_token"})
            preferences->values.insert(QString::fromLatin1(name), QStringLiteral("x"));
        // Not a pairing key by its name, but the two ways out treat it differently, so it has to
        // be there beforehand.
        preferences->values.insert(QStringLiteral("storage_directory_configured"), true);

        common::forgetPairing(common::Unpairing(how));
        // Comparing all remaining keys, not just looking for the removed ones, also catches a key
        // that was removed by mistake.
        QStringList left = preferences->values.keys();
        left.sort();
        QCOMPARE(left, kept);
    }
};

KELVARO_TEST_MAIN(AccountRuleTest)
#include "tst_account_rule.moc"
