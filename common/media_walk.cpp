#include "kelvaro/common/media_walk.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <utility>
#include <vector>

namespace kelvaro::common {

bool deleteMediaFile(const QString &path, const QString &canonicalRoot, const ProtectedFile &isProtected) {
    const QFileInfo info(path);
    // An empty root has to be refused here: the prefix below would become "/" and match every
    // absolute path.
    if (canonicalRoot.isEmpty() || info.isSymLink() || !info.isFile())
        return false;
    // A folder on the way may be a link that leads elsewhere: judge where the file really is.
    const QString canonical = info.canonicalFilePath();
    // The closing slash keeps sibling folders out: /m/media becomes /m/media/, which
    // /m/media2/a.jpg does not start with.
    const QString prefix = canonicalRoot.endsWith(u'/') ? canonicalRoot : canonicalRoot + u'/';
    if (canonical.isEmpty() || !canonical.startsWith(prefix) || isProtected(canonical))
        return false;
    return QFile::remove(path);
}

QString walkFiles(const QString &root, const WalkLimits &limits, const std::function<bool(const QFileInfo &)> &visit) {
    const QString canonicalRoot = QFileInfo(root).canonicalFilePath();
    // A root that does not exist has no canonical path and gives the same empty text as a
    // completed walk.
    if (canonicalRoot.isEmpty())
        return {};
    QElapsedTimer clock;
    clock.start();
    qint64 entries = 0;
    std::vector<std::pair<QString, int>> folders{{canonicalRoot, 0}};
    while (!folders.empty()) {
        const auto [folder, depth] = folders.back();
        folders.pop_back();
        QDirIterator it(folder, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
        while (it.hasNext()) {
            it.next();
            // Links and folders count as well. A tree with exactly maxEntries entries still
            // finishes; the next entry ends the walk.
            if (++entries > limits.maxEntries)
                return QStringLiteral("more than %1 entries").arg(limits.maxEntries);
            // The clock is read once per 256 entries to keep the check cheap, so a walk of fewer
            // entries never ends for time.
            if (entries % 256 == 0 && clock.elapsed() > limits.timeLimitMs)
                return QStringLiteral("longer than %1 ms").arg(limits.timeLimitMs);
            const QFileInfo info = it.fileInfo();
            // This must come before isDir, which follows links and would send the walk into a
            // linked folder.
            if (info.isSymLink())
                continue;
            if (info.isDir()) {
                // The root has depth 0. With maxDepth 8, files in a folder at depth 8 are visited,
                // but its subfolders are passed over without a stop reason.
                if (depth < limits.maxDepth)
                    folders.emplace_back(info.filePath(), depth + 1);
            } else if (info.isFile() && visit(info)) {
                return {};
            }
        }
    }
    return {};
}

SearchResult searchAndDelete(const QString &root, const QString &fileName, const WalkLimits &limits,
                             const ProtectedFile &isProtected) {
    SearchResult result;
    const QString canonicalRoot = QFileInfo(root).canonicalFilePath();
    result.cutShort = walkFiles(root, limits, [&](const QFileInfo &info) {
        result.deleted = info.fileName() == fileName && deleteMediaFile(info.filePath(), canonicalRoot, isProtected);
        if (result.deleted)
            result.path = info.filePath();
        return result.deleted;
    });
    return result;
}

} // namespace kelvaro::common
