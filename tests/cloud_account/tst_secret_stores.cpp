// Where the sign-in is kept between runs: the keychain when one answers, else one file that
// only the user can read, and never both.
#include "test_main.h"
#include "await.h"
#include "demo_cloud.h"
#include "log_capture.h"

#include "cloud/account/secret_store.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QScopeGuard>

#include <sys/stat.h>
#include <unistd.h>

using namespace kelvaro;
using namespace kelvaro::platform;
using namespace kelvaro::test;

namespace {

// Only the nine permission bits are kept, so a result compares directly with 0600 or 0700. A path
// that cannot be examined gives -1, which equals no mode, so a missing file fails the comparison.
int modeOf(const QString &path) {
    struct stat status {};
    return ::stat(QFile::encodeName(path).constData(), &status) == 0 ? int(status.st_mode & 0777) : -1;
}

// A missing file, an unreadable one and text that does not parse all give an empty object. An
// empty result therefore does not prove the file is gone or blank; tests that need that check
// existence or the raw bytes as well.
QJsonObject fileEntries(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll()).object() : QJsonObject();
}

} // namespace

// Each test builds its stores on the path that init() renews, then checks them from outside
// through file modes, the parsed file or the fake keychain's entries, not only through the store's
// own answers.
class TestSecretStores : public QObject {
    Q_OBJECT

    QString folder;
    QString path;

private slots:
    // Qt Test calls this before each test function and each data row, so the two rows of the
    // keychain test do not see each other's file.
    void init() {
        // A folder of its own for every test: two tests can start within one millisecond.
        static int made = 0;
        // Only the name is made here. Tests that prepare the folder or file themselves create it
        // first; the others rely on the store's first write to do so.
        folder = QDir::tempPath() + QStringLiteral("/private-%1-%2").arg(QDateTime::currentMSecsSinceEpoch()).arg(++made);
        path = folder + QStringLiteral("/sign-in.json");
    }

    void theFileIsTheUsersOnly() {
        // A folder left open by someone else's hand is closed again.
        QVERIFY(QDir().mkpath(folder));
        // Set explicitly because the mode mkpath gives depends on the umask. Starting from 0755,
        // the 0700 found below can only be the store's doing.
        QVERIFY(::chmod(QFile::encodeName(folder).constData(), 0755) == 0);
        PrivateFileSecretStore store(path);
        await(store.write(QStringLiteral("account"), QStringLiteral("secret-1")));
        QCOMPARE(modeOf(folder), 0700);
        QCOMPARE(modeOf(path), 0600);
        // Hidden files are listed too, so a temporary file left behind by the write would show up
        // here.
        QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("sign-in.json")});
        QCOMPARE(await(store.read(QStringLiteral("account"))), std::optional<QString>(QStringLiteral("secret-1")));

        // Replaced whole; a file opened up meanwhile is closed again when read.
        await(store.write(QStringLiteral("other"), QStringLiteral("secret-2")));
        // The write has just finished, so the 0600 checked after the next read must come from that
        // read.
        QVERIFY(::chmod(QFile::encodeName(path).constData(), 0644) == 0);
        QCOMPARE(await(store.read(QStringLiteral("other"))), std::optional<QString>(QStringLiteral("secret-2")));
        QCOMPARE(modeOf(path), 0600);

        // The last entry gone, the file goes too.
        await(store.remove(QStringLiteral("account")));
        await(store.remove(QStringLiteral("other")));
        QVERIFY(!QFile::exists(path));
        QCOMPARE(await(store.read(QStringLiteral("account"))), std::nullopt);
    }

    void aFileCutShortCountsAsEmpty() {
        QVERIFY(QDir().mkpath(folder));
        QFile cut(path);
        QVERIFY(cut.open(QIODevice::WriteOnly));
        // The text stops inside a string value, so it is not valid JSON and no entry can be
        // recovered from it.
        cut.write("{\"account\":\"sec");
        cut.close();
        QVERIFY(::chmod(QFile::encodeName(path).constData(), 0600) == 0);
        PrivateFileSecretStore store(path);
        QCOMPARE(await(store.read(QStringLiteral("account"))), std::nullopt);
        // The damaged content must not block later use: a write over it has to leave a complete
        // file.
        await(store.write(QStringLiteral("account"), QStringLiteral("whole")));
        QCOMPARE(fileEntries(path).value(QStringLiteral("account")).toString(), QStringLiteral("whole"));
    }

    // A folder that refuses changes to its names (read-only, or immutable to the
    // administrator too): a secret to remove is still removed, by emptying the file in place.
    void aReadOnlyFolderStillLetsTheSecretGo() {
        // This write has to come before the folder is locked, because it creates both the folder
        // and the file.
        PrivateFileSecretStore store(path);
        await(store.write(QStringLiteral("account"), QStringLiteral("secret-3")));
        QProcess chattr;
        // Permission bits do not hold root back, so a run as root needs the immutable attribute to
        // get the same refusal.
        const bool root = ::geteuid() == 0;
        if (root) {
            chattr.start(QStringLiteral("chattr"), {QStringLiteral("+i"), folder});
            // Skipping here is fine without any undoing: the guard below does not exist yet, and
            // the folder was not changed.
            if (!chattr.waitForFinished() || chattr.exitCode() != 0)
                QSKIP("this file system cannot make a folder immutable");
        } else {
            // With 0500 the folder can be listed and entered, but no name in it can be created,
            // renamed or deleted. The file's own mode still lets its contents be rewritten.
            QVERIFY(::chmod(QFile::encodeName(folder).constData(), 0500) == 0);
        }
        // A failed QCOMPARE or QVERIFY returns from the test at once. The guard unlocks the folder
        // on that way out too, so it does not stay undeletable.
        const auto writable = qScopeGuard([&] {
            if (root)
                QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("-i"), folder});
            else
                ::chmod(QFile::encodeName(folder).constData(), 0700);
        });
        // Adding an entry must work in the locked folder as well, where replacing the file by
        // renaming another over it is impossible.
        await(store.write(QStringLiteral("other"), QStringLiteral("kept")));
        await(store.remove(QStringLiteral("account")));
        QCOMPARE(await(store.read(QStringLiteral("account"))), std::nullopt);
        QCOMPARE(await(store.read(QStringLiteral("other"))), std::optional<QString>(QStringLiteral("kept")));
        await(store.remove(QStringLiteral("other")));
        QCOMPARE(fileEntries(path), QJsonObject());
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // Checked on the raw bytes, since leftovers of the old secret behind or inside unparsable
        // text would still read as an empty object above.
        QVERIFY(!file.readAll().contains("secret-3"));
    }

    void aLinkIsNotFollowed() {
        QVERIFY(QDir().mkpath(folder));
        const QString elsewhere = QDir::tempPath() + QStringLiteral("/elsewhere.json");
        // This name is the same in every run, so a leftover is removed first. The link then points
        // at nothing, and a file found there at the end would have been created through it.
        QFile::remove(elsewhere);
        QVERIFY(QFile::link(elsewhere, path));
        PrivateFileSecretStore store(path);
        bool refused = false;
        try {
            // A link must raise an error, unlike a missing file, which reads as no entry.
            await(store.read(QStringLiteral("account")));
        } catch (const SecretStoreUnavailable &) {
            refused = true;
        }
        QVERIFY(refused);
        QVERIFY(!QFile::exists(elsewhere));
    }

    // Where each step keeps the secret, with the keychain answering or not.
    void keychainFirstTheFileWhenNoneAnswers_data() {
        QTest::addColumn<bool>("keychainAnswers");
        QTest::newRow("keychain") << true;
        QTest::newRow("no keychain") << false;
    }
    void keychainFirstTheFileWhenNoneAnswers() {
        QFETCH(bool, keychainAnswers);
        LogCapture log;
        auto keychain = std::make_shared<MemorySecretStore>();
        keychain->unavailable = !keychainAnswers;
        // The test keeps its own pointer to the keychain, so it can look at the entries behind the
        // store's back.
        KeychainOrFileSecretStore store(keychain, std::make_shared<PrivateFileSecretStore>(path));
        QCOMPARE(store.place(), KeychainOrFileSecretStore::Place::NotYetKnown);

        await(store.write(QStringLiteral("account"), QStringLiteral("secret")));
        // Writing the same name again must replace the value, and must not announce the store's
        // place a second time.
        await(store.write(QStringLiteral("account"), QStringLiteral("secret, renewed")));
        QCOMPARE(await(store.read(QStringLiteral("account"))), std::optional<QString>(QStringLiteral("secret, renewed")));
        // The two checks are opposites: in the "no keychain" row the keychain must lack the entry
        // and the file must have it, so a copy in both places fails either row.
        QCOMPARE(keychain->entries.contains(QStringLiteral("account")), keychainAnswers);
        QCOMPARE(fileEntries(path).contains(QStringLiteral("account")), !keychainAnswers);
        QCOMPARE(store.place(), keychainAnswers ? KeychainOrFileSecretStore::Place::Keychain
                                                : KeychainOrFileSecretStore::Place::File);
        // Said once, with the file's place when it is the file.
        const QStringList said = log.linesStartingWith(QStringLiteral("Sign-in store: "));
        QCOMPARE(said.size(), 1);
        QCOMPARE(said.first().contains(path), !keychainAnswers);

        await(store.remove(QStringLiteral("account")));
        QVERIFY(keychain->entries.isEmpty());
        QVERIFY(!QFile::exists(path));
    }

    // A run without a keychain kept the sign-in in the file; the next run has one again.
    void aSignInInTheFileMovesToTheKeychain() {
        {
            // The inner block ends this store before the next is made, so the second one starts
            // without knowing the place, as a new run would.
            auto locked = std::make_shared<MemorySecretStore>();
            locked->unavailable = true;
            KeychainOrFileSecretStore earlier(locked, std::make_shared<PrivateFileSecretStore>(path));
            await(earlier.write(QStringLiteral("account"), QStringLiteral("kept")));
        }
        // Without this, the file's absence at the end would prove nothing about the move.
        QVERIFY(QFile::exists(path));
        auto keychain = std::make_shared<MemorySecretStore>();
        KeychainOrFileSecretStore store(keychain, std::make_shared<PrivateFileSecretStore>(path));
        // The new keychain is empty, so the value can only come from the file. This one read also
        // has to do the move: copy the entry into the keychain and delete the file.
        QCOMPARE(await(store.read(QStringLiteral("account"))), std::optional<QString>(QStringLiteral("kept")));
        QCOMPARE(keychain->entries.value(QStringLiteral("account")), QStringLiteral("kept"));
        QVERIFY(!QFile::exists(path));
    }
};

KELVARO_TEST_MAIN(TestSecretStores)
#include "tst_secret_stores.moc"
