/*
 * Compares the running build with the published configuration document, then fetches an installer
 * and passes it to the system. The two halves are separate calls: checkForUpdate() returns the
 * address and checksum, and its caller passes them to downloadAndInstall(). The public `target`
 * steers both, choosing the configuration fields to read and the file name to save under. A failed
 * check is logged and yields nothing, whereas a failed install throws with the step that stopped
 * it. The installing steps run strictly in order: download, checksum, hand-over, exit.
 */
#include "services/desktop_update_service.h"

#include "cloud_config.h"
#include "services/process_exit.h"

#include "kelvaro/common/cloud_documents.h"
#include "kelvaro/common/path_rules.h"
#include "kelvaro/platform/documents.h"
#include "kelvaro/platform/log.h"
#include "kelvaro/platform/opener.h"
#include "kelvaro/platform/package_info.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QStandardPaths>
#include <QUrl>
#include <QtConcurrent>
#include <qcoro/qcorofuture.h>

#include <cmath>

namespace kelvaro::app {

using platform::Platform;

DesktopUpdateService *DesktopUpdateService::_instance = nullptr;

namespace {

// A whole number, or 0 when the text is missing or is not one.
qint64 wholeNumber(const QString &text) {
    bool ok = false;
    const qint64 value = text.trimmed().toLongLong(&ok);
    // A part with trailing text counts as 0 too, so "1.2.3-beta" is compared as 1.2.0.
    return ok ? value : 0;
}

// Installers are code: fetched only over an encrypted connection, except from this computer
// itself (the local demo cloud).
void requireSafeAddress(const QUrl &url) {
    if (!url.isValid() || url.host().isEmpty())
        throw Error(QStringLiteral("not a usable download address: %1").arg(url.toString(QUrl::RemoveQuery)));
    if (url.scheme() == QLatin1String("https"))
        return;
    const bool loopback = url.host() == QLatin1String("localhost") || QHostAddress(url.host()).isLoopback();
    if (url.scheme() == QLatin1String("http") && loopback)
        return;
    throw Error(QStringLiteral("refusing to download an installer over an unencrypted connection: %1")
                    .arg(url.toString(QUrl::RemoveQuery)));
}

QByteArray sha256Of(const QString &path) {
    QFile file(path);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // addData() reads the device to its end in blocks, so an installer of any size is hashed
    // without being held in memory; it returns false when reading stops early.
    if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file))
        throw Error(QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));
    return hash.result().toHex();
}

} // namespace

UpdateTarget UpdateTarget::forSystem(System system) {
    // Aggregate initialisation fills the members in their declared order. Four of them are
    // strings, so reordering the struct would swap values here without a compile error.
    if (system == System::MacOS)
        return {system, QStringLiteral("mac_url"), QStringLiteral("mac_sha256"), QStringLiteral("/releases/Kelvaro.dmg"),
                QStringLiteral("Kelvaro.dmg")};
    return {system, QStringLiteral("linux_url"), QStringLiteral("linux_sha256"), QStringLiteral("/releases/kelvaro.deb"),
            QStringLiteral("kelvaro.deb")};
}

UpdateTarget UpdateTarget::current() {
#ifdef Q_OS_MACOS
    return forSystem(System::MacOS);
#else
    return forSystem(System::Linux);
#endif
}

QString UpdateTarget::fileNameFor(const QString &url) const {
    if (system == System::MacOS)
        return defaultName;
    const QString name = QUrl(url).fileName();
    // Saved under its own name, as long as that is one plain package file name.
    if (name.isEmpty() || !common::isSinglePathComponent(name) || name.startsWith(u'.') ||
        !name.endsWith(QLatin1String(".deb"), Qt::CaseInsensitive))
        return defaultName;
    return name;
}

DesktopUpdateService &DesktopUpdateService::instance() {
    if (!_instance)
        _instance = new DesktopUpdateService();
    return *_instance;
}

void DesktopUpdateService::reset() {
    // References obtained from instance() dangle after this. The next instance() call starts over
    // with the default target, the default exit function and no HTTP client.
    delete _instance;
    _instance = nullptr;
}

DesktopUpdateService::DesktopUpdateService() : exitProcess([](int status) { return exitProgram(status); }) {}

QString DesktopUpdateService::defaultEndpoint() { return updateEndpoint(); }

QString DesktopUpdateService::downloadDirectory() {
    return QStandardPaths::writableLocation(QStandardPaths::CacheLocation) + QStringLiteral("/updates");
}

bool DesktopUpdateService::_isVersionNewer(const QString &candidate, const QString &running) {
    const QStringList a = candidate.split(u'.');
    const QStringList b = running.split(u'.');
    // Parts are compared as numbers from the left, so 1.10.0 is newer than 1.9.5. A missing part
    // is 0, which makes "1.2" equal to "1.2.0", and a fourth part is ignored.
    for (int i = 0; i < 3; ++i) {
        const qint64 x = i < a.size() ? wholeNumber(a[i]) : 0;
        const qint64 y = i < b.size() ? wholeNumber(b[i]) : 0;
        if (x != y)
            return x > y;
    }
    return false;
}

QCoro::Task<std::optional<DesktopUpdateInfo>> DesktopUpdateService::checkForUpdate() {
    try {
        const auto &package = Platform::service<platform::PackageInfo>();
        const QString runningVersion = package.version();
        const qint64 runningBuild = wholeNumber(package.buildNumber());

        auto &store = Platform::service<platform::DocumentStoreClient>();
        const platform::DocumentSnapshot config = co_await common::documents::appDownloads(store).get();
        if (!config.exists())
            co_return std::nullopt;

        // Every field that is read must have its type, also those without an effect here.
        const std::optional<QString> desktopVersion = config.getString(QStringLiteral("desktop_version"));
        // latest_version is consulted only when desktop_version is absent.
        const std::optional<QString> latestVersionField =
            desktopVersion ? desktopVersion : config.getString(QStringLiteral("latest_version"));
        const std::optional<double> latestBuildField = config.getNumber(QStringLiteral("latest_build_number"));
        const std::optional<QString> urlField = config.getString(target.urlField);
        const std::optional<QString> checksum = config.getString(target.checksumField);
        config.getBool(QStringLiteral("force_update"));
        if (!config.getString(QStringLiteral("release_notes_en")))
            config.getString(QStringLiteral("release_notes_hi"));

        DesktopUpdateInfo info;
        info.latestVersion = latestVersionField.value_or(QStringLiteral("1.0.0"));
        // The number arrives as a double and loses its fraction, 42.9 becoming 42. An absent field
        // counts as 1, which cannot exceed a running build of 1 or more, so the version text then
        // decides.
        const qint64 latestBuild = latestBuildField ? qint64(std::trunc(*latestBuildField)) : 1;
        info.downloadUrl = urlField.value_or(defaultEndpoint() + target.defaultPath);
        info.sha256 = checksum.value_or(QString()).trimmed().toLower();
        // A running build that is missing, unreadable or below 1 never gets an offer. Otherwise a
        // higher build number is enough, and the version is the second chance: for a running
        // 1.4.0+12, both 1.4.0+13 and 1.5.0+12 are updates, while 1.4.0+12 is not.
        if (runningBuild < 1)
            info.hasUpdate = false;
        else if (latestBuild > runningBuild)
            info.hasUpdate = true;
        else
            info.hasUpdate = _isVersionNewer(info.latestVersion, runningVersion);

        qCInfo(lcApp).noquote() << QStringLiteral("DesktopUpdateService: current=%1+%2 latest=%3+%4 hasUpdate=%5")
                                       .arg(runningVersion)
                                       .arg(runningBuild)
                                       .arg(info.latestVersion)
                                       .arg(latestBuild)
                                       .arg(info.hasUpdate ? QStringLiteral("true") : QStringLiteral("false"));
        co_return info;
    } catch (const std::exception &e) {
        qCWarning(lcApp).noquote() << QStringLiteral("DesktopUpdateService check error: ") + errorText(e);
        co_return std::nullopt;
    }
}

// The parameters are taken by value because the coroutine suspends: references to a caller's
// temporaries could dangle by the time it resumes.
QCoro::Task<> DesktopUpdateService::downloadAndInstall(QString url, std::function<void(qint64, qint64)> onProgress,
                                                       QString expectedSha256) {
    using Step = UpdateInstallError::Step;
    // Declared outside the first try because the checksum and hand-over steps use it as well.
    QString path;
    try {
        const QUrl address(url);
        requireSafeAddress(address);
        const QString directory = downloadDirectory();
        if (!QDir().mkpath(directory))
            throw Error(QStringLiteral("cannot create %1").arg(directory));
        path = directory + u'/' + target.fileNameFor(url);

        // Made at the first download and kept in the service for later ones.
        if (!_httpClient)
            _httpClient = Platform::service<platform::HttpDownloader>().createClient();
        // The client writes beside the target and replaces it only once the whole body is in
        // and on disk: an interrupted download never leaves a truncated installer.
        co_await _httpClient->download(address, path, onProgress);

        if (!QFileInfo(path).isFile())
            throw Error(QStringLiteral("Downloaded installer file not found at ") + path);
    } catch (const UpdateInstallError &) {
        // This handler must stand before the general one, which would relabel the error as a
        // Download failure and drop its path.
        throw;
    } catch (const std::exception &e) {
        throw UpdateInstallError(Step::Download, errorText(e));
    }
    if (!expectedSha256.isEmpty()) {
        QByteArray actual;
        try {
            // Hashing runs on a pool thread, so the calling thread's event loop keeps turning
            // while a large installer is read.
            actual = co_await QtConcurrent::run(sha256Of, path);
        } catch (const std::exception &e) {
            throw UpdateInstallError(Step::Checksum, errorText(e));
        }
        // sha256Of() yields lower-case hex, so the expected text is lowered here too; callers need
        // not pass the form that checkForUpdate() prepares.
        if (QString::fromLatin1(actual) != expectedSha256.toLower()) {
            // Unlike after a failed hand-over, the file is deleted and the error carries no path,
            // so nobody is pointed to a mismatched installer.
            QFile::remove(path);
            throw UpdateInstallError(Step::Checksum,
                                     QStringLiteral("the downloaded installer does not match its published checksum"));
        }
    }
    try {
        co_await _handToSystem(path);
    } catch (const std::exception &e) {
        // The download itself succeeded: the file stays for the user to open.
        throw UpdateInstallError(Step::HandOver, errorText(e), path);
    }
    // Reached only once the opener has finished without an error. It stands outside the try, so a
    // failure while exiting is not reported as a failed hand-over.
    co_await exitProcess(0);
}

QCoro::Task<> DesktopUpdateService::_handToSystem(QString path) {
    // macOS opens the disk image for the user; on Linux the desktop's opener hands the
    // package to the software installer, which asks the user before installing.
    qCInfo(lcApp).noquote() << QStringLiteral("DesktopUpdateService: opening the installer ") + path;
    co_await Platform::service<platform::Opener>().open(path);
}

} // namespace kelvaro::app
