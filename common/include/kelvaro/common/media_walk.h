#pragma once

#include <QFileInfo>
#include <QString>

#include <functional>

// Deleting a media file that the phone or a cloud record names: a few candidate paths, then a
// bounded search of the media root. Nothing outside the media root, no link and none of the
// program's own files is ever deleted, whatever names the request or record carries.
namespace kelvaro::common {

// Whether a file (by its canonical path) belongs to the program and must stay.
using ProtectedFile = std::function<bool(const QString &canonicalPath)>;

struct WalkLimits {
    int maxDepth = 8;            // survey folders are one level down; a few more for moved files
    qint64 maxEntries = 200'000; // directory entries looked at
    int timeLimitMs = 2'000;
};

// Deletes `path` when it is a regular file (not a link) whose canonical path lies inside the
// canonical media root `canonicalRoot` and is not protected. True when it was deleted.
bool deleteMediaFile(const QString &path, const QString &canonicalRoot, const ProtectedFile &isProtected);

struct SearchResult {
    bool deleted = false;
    QString path;      // of the file deleted
    QString cutShort;  // why the search stopped before the end, if it did
};

// Visits the regular files below `root` without following links, within `limits`, until
// `visit` returns true. Gives why the walk stopped before the end, or "". Runs on a worker
// thread: a media root can hold hundreds of thousands of files.
QString walkFiles(const QString &root, const WalkLimits &limits, const std::function<bool(const QFileInfo &)> &visit);

// Looks through `root` without following links, within `limits`, for regular files named
// `fileName`, and deletes the first that deleteMediaFile accepts. Runs on a worker thread.
SearchResult searchAndDelete(const QString &root, const QString &fileName, const WalkLimits &limits,
                             const ProtectedFile &isProtected);

} // namespace kelvaro::common
