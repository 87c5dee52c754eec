// Preferences in a real settings file: round trips, damaged values, failed writes.
#include "test_main.h"

#include "preferences/settings_preferences.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

using namespace kelvaro;
using namespace kelvaro::platform;

// Tests stored preferences against real files, both in the default location and at paths given by
// the test. Values are written through one object and read through another, damaged files are
// prepared byte by byte, and a path that cannot be created makes a write fail. The rule throughout
// is that reading something unusable gives no value, while a write that cannot be stored throws.
class TestPreferences : public QObject {
    Q_OBJECT

    QString writeFile(const QByteArray &content) {
        // The counter gives each call its own file, prefs-1.conf, then prefs-2.conf, so a value
        // stored by one data row cannot turn up in the next.
        const QString path = QDir::tempPath() + QStringLiteral("/prefs-%1.conf").arg(++_files);
        QFile file(path);
        // A short write counts as a failure too, since a truncated fixture would test something
        // else.
        if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
            qFatal("cannot write fixture");
        // The file object is destroyed on return, which flushes and closes it before the caller
        // opens the path.
        return path;
    }
    int _files = 0;

private slots:
    void nativeStoreRoundTrip() {
        {
            // The inner scope destroys this object before the second one is created, so the values
            // below have to come from the store and not from the object that set them.
            SettingsPreferences preferences;
            // Commas, equals signs and semicolons have a meaning of their own in a settings file,
            // so they must be escaped on writing to come back unchanged.
            preferences.setString(QStringLiteral("paired_uid"), QStringLiteral("uid, with comma = and ; chars"));
            preferences.setBool(QStringLiteral("autostart_enabled"), false);
        }
        SettingsPreferences reopened;
        QCOMPARE(reopened.getString(QStringLiteral("paired_uid")), std::optional<QString>("uid, with comma = and ; chars"));
        // A stored false must stay distinct from a missing key, which would give an empty
        // optional.
        QCOMPARE(reopened.getBool(QStringLiteral("autostart_enabled")), std::optional<bool>(false));
        QVERIFY(reopened.containsKey(QStringLiteral("autostart_enabled")));
        reopened.remove(QStringLiteral("paired_uid"));
        // A fresh object must already see the removal while the one that made it is still alive.
        QVERIFY(!SettingsPreferences().containsKey(QStringLiteral("paired_uid")));
        // The file is where the desktop keeps an application's settings.
        QVERIFY(QFile::exists(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
                              QStringLiteral("/Kelvaro/Kelvaro Computer.conf")));
    }

    void damagedValuesReadAsMissing_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("key");
        QTest::newRow("bool garbage") << QByteArray("[General]\nautostart_enabled=banana\n") << "autostart_enabled";
        // A number is not taken as a boolean: 1 reads as missing, not as true.
        QTest::newRow("bool as number") << QByteArray("[General]\nautostart_enabled=1\n") << "autostart_enabled";
        // An unquoted comma makes the settings format read a list, and a list must not be passed
        // off as a string.
        QTest::newRow("string as list") << QByteArray("[General]\npaired_uid=a, b\n") << "paired_uid";
        QTest::newRow("string as rect") << QByteArray("[General]\npaired_uid=@Rect(1 2 3 4)\n") << "paired_uid";
        QTest::newRow("binary garbage") << QByteArray("\xff\xfe\x00[[[\n=\n@Variant(\x01\x02") << "paired_uid";
        QTest::newRow("empty file") << QByteArray() << "paired_uid";
    }
    void damagedValuesReadAsMissing() {
        QFETCH(QByteArray, content);
        QFETCH(QString, key);
        SettingsPreferences preferences(writeFile(content));
        // Each row damages one key, and the key decides which typed getter is tried.
        if (key == QLatin1String("autostart_enabled"))
            QCOMPARE(preferences.getBool(key), std::nullopt);
        else
            QCOMPARE(preferences.getString(key), std::nullopt);
        // A damaged file still takes new values.
        preferences.setString(QStringLiteral("pairing_token"), QStringLiteral("kv-abc"));
        QCOMPARE(preferences.getString(QStringLiteral("pairing_token")), std::optional<QString>("kv-abc"));
    }

    void unwritableStoreThrowsOnWrite() {
        // A file where the folder should be: no rights (not even root's) make that writable.
        const QString blocker = writeFile("not a folder");
        // Creating the object lies outside the check below, so it must succeed even for this path;
        // the error is due only at the write.
        SettingsPreferences preferences(blocker + QStringLiteral("/prefs.conf"));
        QVERIFY_THROWS_EXCEPTION(kelvaro::Error, preferences.setBool(QStringLiteral("autostart_enabled"), true));
    }
};

KELVARO_TEST_MAIN(TestPreferences)
#include "tst_preferences.moc"
