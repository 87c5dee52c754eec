// The Debian package of this very build (CPack on the build folder), unpacked into a scratch
// root as dpkg would install it: its files and declared dependencies, what Debian's own
// checker (lintian) and the software-centre metadata validator (appstreamcli) say of it, a
// desktop entry that validates, and an installed binary that starts headless from there, on
// its own libraries, and serves the LAN port.
#include "test_main.h"
#include "program_under_test.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

using kelvaro::test::ProgramUnderTest;

namespace {

struct Run {
    int exitCode = -1;
    QByteArray output;
};

Run run(const QString &program, const QStringList &arguments, int timeoutMs = 60000) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    Run result;
    if (process.waitForFinished(timeoutMs) && process.exitStatus() == QProcess::NormalExit)
        result.exitCode = process.exitCode();
    result.output = process.readAll();
    return result;
}

// A file of the unpacked package; "" when it is missing (the checks on it then fail).
QString textOf(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

} // namespace

class TestPackage : public QObject {
    Q_OBJECT

    QTemporaryDir scratch{QDir::tempPath() + QStringLiteral("/package-XXXXXX")};
    // The program's private libraries, outside the linker's search path.
    const QString libraries = QStringLiteral("/usr/" KELVARO_INSTALL_LIBDIR);
    QString package;
    QString root;

    QString field(const QString &name) {
        return QString::fromUtf8(run(QStringLiteral("dpkg-deb"), {"--field", package, name}).output).trimmed();
    }

private slots:
    void initTestCase() {
        QVERIFY(scratch.isValid());
        const QString out = scratch.filePath(QStringLiteral("out"));
        const Run packed = run(QStringLiteral(KELVARO_CPACK),
                               {"-G", "DEB", "--config", QStringLiteral(KELVARO_BUILD_DIR "/CPackConfig.cmake"), "-B", out},
                               300000);
        QVERIFY2(packed.exitCode == 0, packed.output.constData());
        const QStringList made = QDir(out).entryList({QStringLiteral("*.deb")}, QDir::Files);
        QCOMPARE(made.size(), 1);
        package = out + u'/' + made.first();
        root = scratch.filePath(QStringLiteral("root"));
        const Run unpacked = run(QStringLiteral("dpkg-deb"), {"-x", package, root});
        QVERIFY2(unpacked.exitCode == 0, unpacked.output.constData());
    }

    void packageHoldsTheProgramAndNamesWhatItNeeds() {
        QCOMPARE(field("Package"), QStringLiteral("kelvaro"));
        QCOMPARE(field("Version"), QStringLiteral(KELVARO_PACKAGE_VERSION));
        const QString depends = field("Depends");
        // Found by dpkg-shlibdeps, and what is loaded by name at run time.
        for (const char *needed : {"libqt6core6", "libqt6quick6", "libmicrohttpd12", "libqrencode4", "qml6-module-qtquick-controls",
                                   "qml6-module-qtquick-dialogs", "qt6-qpa-plugins", "fonts-material-design-icons-iconfont",
                                   "xdg-utils"})
            QVERIFY2(depends.contains(QLatin1String(needed)), qPrintable(needed + QStringLiteral(" missing from: ") + depends));
        QVERIFY2(!depends.contains(QLatin1String("kelvaro")), qPrintable(depends)); // its own libraries are inside

        QStringList files;
        QDirIterator it(root, QDir::Files | QDir::System | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext())
            files << it.next().mid(root.size());
        files.sort();
        QStringList expected{"/usr/bin/kelvaro",
                             libraries + "/libkelvaro_app.so",
                             libraries + "/libkelvaro_common.so",
                             libraries + "/libkelvaro_platform.so",
                             "/usr/share/applications/kelvaro.desktop",
                             "/usr/share/doc/kelvaro/changelog.Debian.gz",
                             "/usr/share/doc/kelvaro/copyright",
                             "/usr/share/lintian/overrides/kelvaro",
                             "/usr/share/man/man1/kelvaro.1.gz",
                             "/usr/share/metainfo/com.kelvaro.computer.metainfo.xml"};
        for (const int size : {16, 22, 24, 32, 48, 64, 128, 256, 512})
            expected << QStringLiteral("/usr/share/icons/hicolor/%1x%1/apps/kelvaro.png").arg(size);
        expected.sort();
        QCOMPARE(files, expected);

        // Each icon is drawn at its own size.
        for (const int size : {16, 256}) {
            const QImage icon(root + QStringLiteral("/usr/share/icons/hicolor/%1x%1/apps/kelvaro.png").arg(size));
            QCOMPARE(icon.size(), QSize(size, size));
        }
    }

    // Errors fail; warnings and the rest are printed for whoever reads the log.
    void lintianFindsNoError() {
        const Run checked = run(QStringLiteral("lintian"), {"--fail-on", "error", "--tag-display-limit", "0", package}, 300000);
        qInfo().noquote() << "lintian:" << (checked.output.trimmed().isEmpty() ? QByteArray("nothing to report") : checked.output);
        QVERIFY2(checked.exitCode == 0, checked.output.constData());
        QVERIFY2(!checked.output.contains("\nE: ") && !checked.output.startsWith("E: "), checked.output.constData());
    }

    // Software centres take the description, screenshot and launcher from this file.
    void metainfoValidatesAndNamesTheMenuEntry() {
        const QString metainfo = root + QStringLiteral("/usr/share/metainfo/com.kelvaro.computer.metainfo.xml");
        // The installed tree as a whole (the metainfo with the menu entry it names); offline,
        // as the screenshot's address is the web site's.
        const Run validated = run(QStringLiteral("appstreamcli"), {"validate-tree", "--no-net", "--explain", root});
        QVERIFY2(validated.exitCode == 0, validated.output.constData());
        const QString text = textOf(metainfo);
        QVERIFY(text.contains(QLatin1String("<launchable type=\"desktop-id\">kelvaro.desktop</launchable>")));
        QVERIFY(text.contains(QLatin1String("<content_rating type=\"oars-1.1\"")));
        QVERIFY(text.contains(QLatin1String("<screenshot type=\"default\">")));
        QVERIFY(text.contains(QStringLiteral("<release version=\"%1\"").arg(QString::fromLatin1(KELVARO_PACKAGE_VERSION).section(u'-', 0, 0))));
    }

    void desktopEntryIsValidAndStartsTheInstalledProgram() {
        const QString entry = root + QStringLiteral("/usr/share/applications/kelvaro.desktop");
        const Run validated = run(QStringLiteral("desktop-file-validate"), {entry});
        QVERIFY2(validated.exitCode == 0 && validated.output.trimmed().isEmpty(), validated.output.constData());
        const QString text = textOf(entry);
        QVERIFY(text.contains(QLatin1String("\nExec=kelvaro\n")));
        QVERIFY(text.contains(QLatin1String("\nIcon=kelvaro\n")));
        QVERIFY(text.contains(QLatin1String("\nName=Kelvaro Computer\n")));
    }

    void installedProgramStartsOnItsOwnLibrariesAndServesPing() {
        // First start under a fresh home: the cloud is out of reach (the shared emulators stay
        // untouched), the reachability probe stays on this machine.
        QVERIFY(QDir().mkpath(QFileInfo(ProgramUnderTest::settingsPath()).absolutePath()));
        QFile settings(ProgramUnderTest::settingsPath());
        QVERIFY(settings.open(QIODevice::WriteOnly));
        settings.write("[General]\nreachability_resolver=127.0.0.1:9\nreachability_host=localhost\n");
        settings.close();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("LD_LIBRARY_PATH"));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        for (const char *host : {"FIRESTORE_EMULATOR_HOST", "FIREBASE_AUTH_EMULATOR_HOST", "KELVARO_FUNCTIONS_EMULATOR_HOST"})
            env.insert(QString::fromLatin1(host), QStringLiteral("127.0.0.1:9"));
        ProgramUnderTest program;
        program.setEnvironment(env);
        const QString binary = root + QStringLiteral("/usr/bin/kelvaro");
        QVERIFY2(program.start(binary), program.output().constData());

        const Run ping = run(QStringLiteral("curl"), {"-s", "--max-time", "10", "http://127.0.0.1:3511/ping"});
        QCOMPARE(ping.exitCode, 0);
        const QJsonObject answer = QJsonDocument::fromJson(ping.output).object();
        QCOMPARE(answer.value("status").toString(), QStringLiteral("online"));

        // The program's libraries are the package's, found through its relative run path.
        QFile maps(QStringLiteral("/proc/%1/maps").arg(program.process().processId()));
        QVERIFY(maps.open(QIODevice::ReadOnly));
        const QString mapped = QString::fromUtf8(maps.readAll());
        static const QRegularExpression ownLibrary(QStringLiteral("\\S*libkelvaro_(app|platform|common)\\.so"));
        QStringList loaded;
        for (auto match = ownLibrary.globalMatch(mapped); match.hasNext();)
            loaded << match.next().captured(0);
        loaded.removeDuplicates();
        loaded.sort();
        QCOMPARE(loaded, (QStringList{root + libraries + "/libkelvaro_app.so", root + libraries + "/libkelvaro_common.so",
                                      root + libraries + "/libkelvaro_platform.so"}));

        // Launch at login, set up at the first start, starts this installed binary.
        QFile autostart(QDir::homePath() + QStringLiteral("/.config/autostart/kelvaro.desktop"));
        QVERIFY2(autostart.open(QIODevice::ReadOnly), program.output().constData());
        const QString autostartEntry = QString::fromUtf8(autostart.readAll());
        QVERIFY2(autostartEntry.contains(QStringLiteral("\nExec=") + binary) ||
                     autostartEntry.contains(QStringLiteral("\nExec=\"") + binary + u'"'),
                 qPrintable(autostartEntry));
    }
};

KELVARO_TEST_MAIN(TestPackage)
#include "tst_package.moc"
