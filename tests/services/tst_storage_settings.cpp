// The media root and its preference, survey folder names, the single-path-component rule
// and opening folders in the file manager, on real folders under the temporary home.
#include "test_main.h"
#include "await.h"
#include "fakes.h"
#include "log_capture.h"

#include "services/storage_settings_service.h"

#include "kelvaro/common/path_rules.h"
#include "kelvaro/platform/error.h"
#include "kelvaro/platform/opener.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>

using kelvaro::Error;
using kelvaro::app::StorageSettingsService;
using kelvaro::platform::Platform;
using kelvaro::test::await;

namespace {

// Stands in for the desktop's file manager, so the tests can see which folder was asked for and
// make the request fail.
class RecordingOpener : public kelvaro::platform::Opener {
public:
    QStringList opened;
    bool fail = false;

    QCoro::Task<> open(QString path) override {
        // Recorded before the failure, so a failed request can still be checked for its path. The
        // exception reaches whoever awaits the task.
        opened << path;
        if (fail)
            throw Error(QStringLiteral("no file manager"));
        co_return;
    }
};

const QString key = QStringLiteral("custom_media_directory");

// Must match the service's folder letter for letter, since the tests compare whole paths.
QString defaultRoot() { return QDir::homePath() + QStringLiteral("/Documents/survys"); }

} // namespace

class TestStorageSettings : public QObject {
    Q_OBJECT

    std::shared_ptr<kelvaro::test::FakePreferences> preferences;
    std::shared_ptr<RecordingOpener> opener;
    // Looked up on each call, because cleanup() resets the instance after every test and data row.
    StorageSettingsService &service() { return StorageSettingsService::instance(); }

private slots:
    // Runs before each test and each data row. The default folder is removed because several tests
    // take its existence afterwards as proof that the service made it.
    void init() {
        preferences = std::make_shared<kelvaro::test::FakePreferences>();
        opener = std::make_shared<RecordingOpener>();
        Platform::registerService<kelvaro::platform::Preferences>(preferences);
        Platform::registerService<kelvaro::platform::Opener>(opener);
        QDir(defaultRoot()).removeRecursively();
    }
    void cleanup() {
        // The service goes before the registrations, so the next row starts with a new instance
        // that meets the new fakes.
        StorageSettingsService::reset();
        Platform::reset();
    }

    void folderNames_data() {
        QTest::addColumn<QString>("vehicle");
        QTest::addColumn<QString>("owner");
        QTest::addColumn<QString>("survey");
        QTest::addColumn<QString>("folder");
        // " ka01ab  " is trimmed and upper-cased to "KA01AB", then joined to the owner with " - ".
        // Only the vehicle changes case.
        QTest::newRow("both, trimmed, vehicle upper-cased") << " ka01ab  " << "Ravi Kumar" << "s1" << "KA01AB - Ravi Kumar";
        QTest::newRow("owner only") << "" << "Ravi Kumar" << "s1" << "Ravi Kumar";
        QTest::newRow("vehicle only") << "ka01ab" << "" << "s1" << "KA01AB";
        QTest::newRow("slash") << "N/A" << "" << "s1" << "N_A";
        QTest::newRow("colon and angle brackets") << "KA:01" << "A<b>" << "s1" << "KA_01 - A_b_";
        // Each forbidden character becomes one underscore, so neighbouring letters never run
        // together. The text is given as the vehicle, hence the capitals.
        QTest::newRow("all nine characters") << "a\\b/c:d*e?f\"g<h>i|j" << "" << "" << "A_B_C_D_E_F_G_H_I_J";
        // Trimming touches only the ends; the two spaces inside stay.
        QTest::newRow("owner keeps its case and inner spaces") << "" << "  ravi  kumar " << "s1" << "ravi  kumar";
        // An owner of white space is empty once trimmed, so it counts as missing and the survey id
        // takes over.
        QTest::newRow("white space only: survey id") << "" << "   " << "s1" << "s1";
        QTest::newRow("survey id used as it is") << "" << "" << "a/b" << "a/b";
        QTest::newRow("nothing") << "" << "" << "" << "Unknown";
    }
    void folderNames() {
        QFETCH(QString, vehicle);
        QFETCH(QString, owner);
        QFETCH(QString, survey);
        // The order of choice is vehicle and owner, whichever of them is present, then the survey
        // id, and "Unknown" when all three are empty.
        QTEST(StorageSettingsService::buildFolderName(vehicle, owner, survey), "folder");
    }

    void singlePathComponents_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("single");
        QTest::newRow("file name") << "IMG_0001.jpg" << true;
        QTest::newRow("folder name") << "KA01AB - Ravi Kumar" << true;
        // Only the exact names "." and ".." are special to the file system; dots within a longer
        // name, or three of them, make an ordinary one.
        QTest::newRow("dots inside") << "a..b" << true;
        QTest::newRow("three dots") << "..." << true;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("dot") << "." << false;
        QTest::newRow("dot dot") << ".." << false;
        QTest::newRow("slash") << "a/b" << false;
        QTest::newRow("leading slash") << "/etc" << false;
        QTest::newRow("parent with slash") << "../x" << false;
        // A backslash is refused although Unix allows it in names, because it separates folders on
        // Windows.
        QTest::newRow("backslash") << "..\\x" << false;
        // Built from pieces because a plain string literal would end at the NUL. File calls taking
        // C strings would likewise stop there and see only "a.jpg".
        QTest::newRow("NUL") << QStringLiteral("a.jpg") + QChar(0) + QStringLiteral("b") << false;
    }
    void singlePathComponents() {
        QFETCH(QString, name);
        QFETCH(bool, single);
        QCOMPARE(kelvaro::common::isSinglePathComponent(name), single);
        // The base here ends in a slash and the result must not double it: "/media/" and "a..b"
        // give "/media/a..b". A refused name throws instead of being altered.
        if (single)
            QCOMPARE(kelvaro::common::joinPathComponent(QStringLiteral("/media/"), name), QStringLiteral("/media/") + name);
        else
            QVERIFY_THROWS_EXCEPTION(Error, kelvaro::common::joinPathComponent(QStringLiteral("/media"), name));
        // An empty base is refused even for a valid name, since the result would be a path
        // relative to the working directory.
        QVERIFY_THROWS_EXCEPTION(Error, kelvaro::common::joinPathComponent(QString(), QStringLiteral("a")));
    }

    // The media root for each kind of stored preference, and what stays stored afterwards.
    void mediaRoot_data() {
        const QString custom = QDir::homePath() + QStringLiteral("/Pictures/Kelvaro Media");
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<QString>("root");
        QTest::addColumn<QVariant>("storedAfter");
        QTest::newRow("none") << QVariant() << defaultRoot() << QVariant();
        // Empty, blank and wrongly typed values all lead to the default root but stay stored as
        // they were. Only the old default is rewritten.
        QTest::newRow("empty") << QVariant(QString()) << defaultRoot() << QVariant(QString());
        QTest::newRow("spaces only") << QVariant(QStringLiteral("   ")) << defaultRoot() << QVariant(QStringLiteral("   "));
        QTest::newRow("wrong type") << QVariant(42) << defaultRoot() << QVariant(42);
        QTest::newRow("custom") << QVariant(custom) << custom << QVariant(custom);
        // The home folder in this path is not the test's own, so the old default has to be
        // recognised by how the path ends, whoever the user is.
        QTest::newRow("old default") << QVariant(QStringLiteral("/Users/ravi/Documents/Brevanta")) << defaultRoot()
                                     << QVariant(defaultRoot());
        QTest::newRow("old default, backslashes") << QVariant(QStringLiteral("C:\\Users\\ravi\\Documents\\Brevanta"))
                                                  << defaultRoot() << QVariant(defaultRoot());
        // "MyDocuments" also ends in "Documents", so a bare text match on the ending would take
        // this custom folder for the old default. The match has to start at a path separator.
        QTest::newRow("only named like it") << QVariant(QDir::homePath() + QStringLiteral("/MyDocuments/Brevanta"))
                                            << QDir::homePath() + QStringLiteral("/MyDocuments/Brevanta")
                                            << QVariant(QDir::homePath() + QStringLiteral("/MyDocuments/Brevanta"));
    }
    void mediaRoot() {
        QFETCH(QVariant, stored);
        QFETCH(QString, root);
        QFETCH(QVariant, storedAfter);
        // An invalid QVariant means that the key is absent, which differs from a stored empty
        // string.
        if (stored.isValid())
            preferences->values[key] = stored;
        // Without this the isDir check below could pass on a folder left from before.
        QVERIFY(!QFileInfo::exists(root));

        QCOMPARE(await(service().getMediaDirectory()), root);
        QVERIFY(QFileInfo(root).isDir());
        // An absent key reads as an invalid QVariant, so the "none" row also proves that looking
        // up the default does not store it.
        QCOMPARE(preferences->values.value(key), storedAfter);

        // Deleted behind the program's back: made again on the next use.
        QVERIFY(QDir(root).removeRecursively());
        // The folder has to be checked on every call; remembering that it once existed would fail
        // here.
        QCOMPARE(await(service().getMediaDirectory()), root);
        QVERIFY(QFileInfo(root).isDir());
    }

    void oldDefaultIsIgnoredEvenWhenItCannotBeRewritten() {
        preferences->values[key] = QStringLiteral("/Users/ravi/Documents/Brevanta");
        // Makes the fake refuse to write this one key, so the old default is recognised but cannot
        // be replaced. The caller must still get the default root and no exception.
        preferences->failing << QStringLiteral("preferences.setString custom_media_directory");
        QCOMPARE(await(service().getMediaDirectory()), defaultRoot());
    }

    void mediaRootThatCannotBeCreatedFails() {
        const QString file = QDir::homePath() + QStringLiteral("/a-file");
        // Opening creates the file, and the temporary closes it at the end of the statement. A
        // folder cannot be made below a plain file.
        QFile(file).open(QIODevice::WriteOnly);
        preferences->values[key] = file + QStringLiteral("/media");
        QVERIFY_THROWS_EXCEPTION(Error, await(service().getMediaDirectory()));
        // Here the path itself exists but is a file, so testing for existence alone would wrongly
        // accept it.
        preferences->values[key] = file;
        QVERIFY_THROWS_EXCEPTION(Error, await(service().getMediaDirectory()));
    }

    void customDirectorySetAndReset() {
        QSignalSpy changed(&service(), &StorageSettingsService::mediaDirectoryChanged);
        const QString chosen = QDir::homePath() + QStringLiteral("/Desktop/Surveys 2025");
        await(service().setMediaDirectory(chosen));
        QVERIFY(QFileInfo(chosen).isDir());
        QCOMPARE(preferences->values.value(key), QVariant(chosen));
        QCOMPARE(await(service().getMediaDirectory()), chosen);

        await(service().resetToDefault());
        // Going back to the default removes the key; it does not store the default path.
        QVERIFY(!preferences->values.contains(key));
        // Checked before the next lookup, which would make the folder itself and hide a reset that
        // did not.
        QVERIFY(QFileInfo(defaultRoot()).isDir());
        QCOMPARE(await(service().getMediaDirectory()), defaultRoot());
        // One signal for the set and one for the reset; the lookups in between send none.
        QCOMPARE(changed.count(), 2);
        QCOMPARE(changed.at(0).at(0).toString(), chosen);
        QCOMPARE(changed.at(1).at(0).toString(), defaultRoot());
    }

    void unusableCustomDirectoryLeavesThePreference_data() {
        QTest::addColumn<QString>("path");
        const QString file = QDir::homePath() + QStringLiteral("/plain-file");
        QFile(file).open(QIODevice::WriteOnly);
        QTest::newRow("below a file") << file + QStringLiteral("/media");
        QTest::newRow("relative") << QStringLiteral("media");
        QTest::newRow("blank") << QStringLiteral("  ");
    }
    void unusableCustomDirectoryLeavesThePreference() {
        QFETCH(QString, path);
        const QString before = QDir::homePath() + QStringLiteral("/before");
        // This folder is never made. The value only serves to show that the preference was left
        // alone.
        preferences->values[key] = before;
        QSignalSpy changed(&service(), &StorageSettingsService::mediaDirectoryChanged);
        // The path must prove usable before anything is stored or announced; otherwise a failed
        // choice would replace a working one.
        QVERIFY_THROWS_EXCEPTION(Error, await(service().setMediaDirectory(path)));
        QCOMPARE(preferences->values.value(key), QVariant(before));
        QCOMPARE(changed.count(), 0);
    }

    void openingFolders_data() {
        QTest::addColumn<QString>("subFolder");
        // What is expected after the default root. Empty means that the root itself opens, either
        // because no sub-folder was asked for or because the name was refused.
        QTest::addColumn<QString>("opened");
        QTest::newRow("no sub-folder") << "" << "";
        QTest::newRow("survey folder") << "KA01AB - Ravi Kumar" << "/KA01AB - Ravi Kumar";
        QTest::newRow("parent") << ".." << "";
        QTest::newRow("dot") << "." << "";
        QTest::newRow("nested") << "a/b" << "";
        QTest::newRow("escaping") << "../../etc" << "";
        QTest::newRow("backslash") << "..\\x" << "";
    }
    void openingFolders() {
        QFETCH(QString, subFolder);
        QFETCH(QString, opened);
        await(service().openDirectoryInExplorer(subFolder));
        QCOMPARE(opener->opened, QStringList{defaultRoot() + opened});
        QVERIFY(QFileInfo(defaultRoot() + opened).isDir());
        // Nothing was made anywhere else.
        const auto entries = [](const QString &dir) { return QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot); };
        // mid(1) drops the leading slash, so "/KA01AB - Ravi Kumar" is compared as the entry
        // "KA01AB - Ravi Kumar". A refused name must leave the root empty.
        QCOMPARE(entries(defaultRoot()), opened.isEmpty() ? QStringList() : QStringList{opened.mid(1)});
        QCOMPARE(entries(QDir::homePath() + QStringLiteral("/Documents")), QStringList{"survys"});
        // From Documents/survys, "../../etc" climbs two levels and would land here in the home
        // folder.
        QVERIFY(!QFileInfo::exists(QDir::homePath() + QStringLiteral("/etc")));
    }

    void failingFileManagerIsLoggedNotThrown() {
        kelvaro::test::LogCapture log;
        opener->fail = true;
        await(service().openDirectoryInExplorer(QStringLiteral("s1")));
        QCOMPARE(opener->opened, QStringList{defaultRoot() + QStringLiteral("/s1")});
        QCOMPARE(log.linesStartingWith(QStringLiteral("StorageSettingsService open folder error: ")),
                 QStringList{QStringLiteral("StorageSettingsService open folder error: no file manager")});

        // Without any opener the folder is still made.
        Platform::reset();
        // Only the preferences come back, so the service finds no opener this time.
        Platform::registerService<kelvaro::platform::Preferences>(preferences);
        await(service().openDirectoryInExplorer(QStringLiteral("s2")));
        QVERIFY(QFileInfo(defaultRoot() + QStringLiteral("/s2")).isDir());
        // The missing opener is logged under the same prefix, which takes the count from one to
        // two.
        QCOMPARE(log.linesStartingWith(QStringLiteral("StorageSettingsService open folder error: ")).size(), 2);
    }
};

KELVARO_TEST_MAIN(TestStorageSettings)
#include "tst_storage_settings.moc"
