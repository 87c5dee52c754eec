#include "services/own_files.h"

#include "services/upload_session_store.h"

#include "kelvaro/common/path_rules.h"
#include "kelvaro/platform/error.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>

#include <unistd.h>

#include <algorithm>

namespace kelvaro::app::ownFiles {

namespace {

// The added slash keeps "/data/app" from covering "/data/apple/x". The folder itself does not
// count as inside, and an empty folder contains nothing.
bool inside(const QString &path, const QString &folder) {
    return !folder.isEmpty() && path.startsWith(folder.endsWith(u'/') ? folder : folder + u'/');
}

// The deepest folder of `path` that exists: what the file system limits are asked of.
QString existingAncestor(const QString &path) {
    QString folder = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    while (!QFileInfo(folder).isDir()) {
        // The root is its own parent, which ends the loop even if no folder was found.
        const QString parent = QFileInfo(folder).path();
        if (parent == folder)
            break;
        folder = parent;
    }
    return folder;
}

long limitOf(const QString &folder, int name, long fallback) {
    // pathconf answers -1 both for an error and for "no fixed limit"; the fallback serves for
    // either.
    const long value = ::pathconf(QFile::encodeName(folder).constData(), name);
    return value > 0 ? value : fallback;
}

// Names the program gives its own part files: an upload's copy across volumes
// (".kelvaro-upload-<id>.part", or "<final name>.part-<id>" by an earlier version) and a
// download's temporary file (".kelvaro-<hex>.part").
bool isPartFileName(const QString &name) {
    // The second form matches at the end of a name, so "clip.mp4.part-" followed by 36 hex digits
    // or hyphens is caught, but a plain "clip.part" is not.
    static const QRegularExpression part(QStringLiteral(R"(^\.kelvaro-.*\.part$|\.part-[0-9a-fA-F-]{36}$)"));
    return part.match(name).hasMatch();
}

} // namespace

QString resolved(const QString &path) {
    QString existing = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    QStringList rest;
    while (true) {
        // Empty for a path that does not exist, so names are peeled off the end until an ancestor
        // does. With /a/link pointing to /mnt and no "new" in it, /a/link/new/x.jpg becomes
        // /mnt/new/x.jpg.
        const QString canonical = QFileInfo(existing).canonicalFilePath();
        if (!canonical.isEmpty()) {
            // The root becomes "" so that the join yields "/x" and not "//x". For "/" itself the
            // result is "", to which targetPath adds the slash.
            rest.prepend(canonical == QStringLiteral("/") ? QString() : canonical);
            return rest.join(u'/');
        }
        const QString parent = QFileInfo(existing).path();
        if (parent == existing)
            return QDir::cleanPath(path);
        rest.prepend(QFileInfo(existing).fileName());
        existing = parent;
    }
}

common::ProtectedFile rule() {
    QStringList files;
    // The database lives in the data folder; where earlier versions kept it, in the default
    // media root, its names stay reserved as well.
    for (const QString &database : {UploadSessionStore::defaultPath(), UploadSessionStore::legacyPath()}) {
        const QString store = resolved(database);
        for (const char *suffix : {"", "-wal", "-shm", "-journal"})
            files << store + QLatin1String(suffix);
    }
    files << resolved(QSettings().fileName());
    QStringList folders{resolved(UploadSessionStore::uploadDirectory())};
    for (const auto location : {QStandardPaths::AppDataLocation, QStandardPaths::AppLocalDataLocation,
                                QStandardPaths::CacheLocation, QStandardPaths::AppConfigLocation}) {
        const QString folder = QStandardPaths::writableLocation(location);
        if (!folder.isEmpty())
            folders << resolved(folder);
    }
    return [files, folders](const QString &path) {
        if (files.contains(path) || isPartFileName(QFileInfo(path).fileName()))
            return true;
        return std::any_of(folders.cbegin(), folders.cend(), [&](const QString &folder) { return inside(path, folder); });
    };
}

QString targetPath(const QString &root, const std::optional<QString> &folder, const QString &fileName,
                   const common::ProtectedFile &isOwn) {
    const QString directory = folder && !folder->isEmpty() ? common::joinPathComponent(root, *folder) : root;
    const QString target = common::joinPathComponent(directory, fileName);

    const QString limitsFrom = existingAncestor(directory);
    const long nameMax = limitOf(limitsFrom, _PC_NAME_MAX, 255);
    QStringList names{fileName};
    if (folder && !folder->isEmpty())
        names.prepend(*folder);
    for (const QString &name : names) {
        const qsizetype bytes = QFile::encodeName(name).size();
        if (bytes > nameMax)
            throw Error(QStringLiteral("the name %1 is %2 bytes long; names in %3 may have at most %4 bytes")
                            .arg(common::quotedName(name))
                            .arg(bytes)
                            .arg(limitsFrom)
                            .arg(nameMax));
    }
    // A link on the way is followed only while it stays inside the media root.
    const QString realRoot = resolved(root);
    const QString realDirectory = resolved(directory);
    if (realDirectory != realRoot && !inside(realDirectory, realRoot))
        throw Error(QStringLiteral("the survey folder %1 leads outside the media folder (to %2)")
                        .arg(common::quotedName(folder.value_or(QString())), realDirectory));
    // The folder's own part files (fixed names of 64 bytes at most) must fit as well.
    const QString real = realDirectory + u'/' + fileName;
    const qsizetype pathBytes = QFile::encodeName(realDirectory).size() + 1 +
                                std::max<qsizetype>(QFile::encodeName(fileName).size(), 64);
    const long pathMax = limitOf(limitsFrom, _PC_PATH_MAX, 4096);
    if (pathBytes >= pathMax)
        throw Error(QStringLiteral("the path of %1 would be longer than the %2 bytes a path may have")
                        .arg(common::quotedName(fileName))
                        .arg(pathMax));
    const common::ProtectedFile own = isOwn ? isOwn : rule();
    // A folder by the name of one of them would stand in its way as surely as a file.
    if (folder && !folder->isEmpty() && own(realDirectory))
        throw Error(QStringLiteral("the survey folder %1 would be %2, one of the program's own files")
                        .arg(common::quotedName(*folder), realDirectory));
    if (own(real))
        throw Error(QStringLiteral("%1 would land on %2, one of the program's own files")
                        .arg(common::quotedName(fileName), real));
    return target;
}

} // namespace kelvaro::app::ownFiles
