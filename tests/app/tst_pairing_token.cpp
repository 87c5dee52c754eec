// The pairing token: its format, and that it is made once and never replaced.
#include "test_main.h"

#include "pairing_token.h"

#include "preferences/settings_preferences.h"

#include <QDateTime>
#include <QRegularExpression>

using namespace kelvaro;

namespace {
// Text that is not base 36 gives 0, which lies far below the clock range tested later, so a
// malformed token fails there.
quint64 fromBase36(const QString &text) {
    bool ok = false;
    const quint64 value = text.toULongLong(&ok, 36);
    return ok ? value : 0;
}
} // namespace

class TestPairingToken : public QObject {
    Q_OBJECT
private slots:
    void base36AndHash_data() {
        QTest::addColumn<QString>("uid");
        QTest::addColumn<QString>("hashDigits");
        QTest::newRow("empty") << "" << "0";
        // 96354 = 2*36^3 + 2*36^2 + 12*36 + 18, and the digits 12 and 18 are written c and i.
        QTest::newRow("abc") << "abc" << "22ci";                    // 96354
        // The magnitude of INT_MIN is 2147483648, one more than an int can hold, so it has to be
        // taken in a wider type to give these digits.
        QTest::newRow("negative hash") << "polygenelubricants" << "zik0zk"; // hash is INT_MIN
        // The expected digits come from the application's own functions, so this row checks how
        // the token is put together, not a fixed hash.
        QTest::newRow("non-latin") << QString::fromUtf8("सर्वे") << app::toBase36(quint64(std::llabs(app::stringHash(QString::fromUtf8("सर्वे")))));
    }
    void base36AndHash() {
        QFETCH(QString, uid);
        QFETCH(QString, hashDigits);
        const QString token = app::buildPairingToken(uid, 1'765'000'000'000'000);
        QCOMPARE(token, "kv-" + app::toBase36(1'765'000'000'000'000) + hashDigits);
        // 36^9 is about 1.02e14 and 36^10 about 3.66e15, so a present-day time in microseconds
        // takes ten digits. The pattern and the slice in madeOnceFromTheClock depend on that
        // width.
        QCOMPARE(app::toBase36(1'765'000'000'000'000).size(), 10);
        QCOMPARE(app::toBase36(35), QStringLiteral("z"));
        QCOMPARE(app::toBase36(36), QStringLiteral("10"));
    }

    void madeOnceFromTheClock() {
        // The store must hold neither a token nor a paired uid at this point: the pattern below
        // expects the final 0 that an empty uid gives.
        platform::SettingsPreferences preferences;
        const qint64 before = QDateTime::currentMSecsSinceEpoch() * 1000;
        const QString token = app::ensurePairingToken(preferences);
        // The clock is read in whole milliseconds, so the upper bound gets one more. A token made
        // at 7.4 ms holds 7400, while a reading cut to 7 ms would give 7000; with the addition the
        // bound is 8000.
        const qint64 after = QDateTime::currentMSecsSinceEpoch() * 1000 + 1000;
        QVERIFY2(QRegularExpression("^kv-[0-9a-z]{10}0$").match(token).hasMatch(), qPrintable(token));
        // Skips the three characters of "kv-" and takes the ten time digits, leaving out the hash.
        const qint64 micros = qint64(fromBase36(token.mid(3, 10)));
        QVERIFY(micros >= before && micros <= after);
        QCOMPARE(preferences.getString("pairing_token"), std::optional<QString>(token));

        // Kept on later starts, also after pairing.
        preferences.setString("paired_uid", "uid-after-pairing");
        QCOMPARE(app::ensurePairingToken(preferences), token);
        // A second object on the same store shows that the token was saved and not just remembered
        // by the first.
        platform::SettingsPreferences reopened;
        QCOMPARE(app::ensurePairingToken(reopened), token);
    }

    void emptyOrDamagedTokenIsReplaced_data() {
        QTest::addColumn<bool>("asBool");
        QTest::newRow("empty string") << false;
        QTest::newRow("wrong type") << true;
    }
    void emptyOrDamagedTokenIsReplaced() {
        QFETCH(bool, asBool);
        platform::SettingsPreferences preferences;
        if (asBool)
            preferences.setBool("pairing_token", true);
        else
            preferences.setString("pairing_token", "");
        preferences.setString("paired_uid", "abc");
        const QString token = app::ensurePairingToken(preferences);
        // 22ci is the hash of "abc" from the table above, so the ending shows that a new token
        // takes in the uid already paired.
        QVERIFY(token.startsWith("kv-") && token.endsWith("22ci"));
        QCOMPARE(preferences.getString("pairing_token"), std::optional<QString>(token));
    }
};

KELVARO_TEST_MAIN(TestPairingToken)
#include "tst_pairing_token.moc"
