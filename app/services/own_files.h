#pragma once

#include "kelvaro/common/media_walk.h"

#include <QString>

#include <optional>

// The one rule for every file the program writes under a name from outside (a phone's
// upload, a cloud record): it never lands on a file the program keeps for itself, whatever
// folder the surveyor chose as media root and whatever links lie on the way, and it is a name
// the file system there can store. The check sits where the path is made.
namespace kelvaro::app::ownFiles {

// Whether a file, by its path with every link resolved, is one the program keeps: the session
// database with its -wal, -shm and -journal, the preferences, the part files of uploads and
// downloads, and anything in the program's data, cache and settings folders. The survey
// folders themselves are not: the database's folder is an ordinary survey folder when the
// media root is the folder above it.
common::ProtectedFile rule();

// `path` with the links of its existing part resolved (the rest, not made yet, appended).
QString resolved(const QString &path);

// Where a file from outside lands: `root`, the folder when there is one, and `fileName`.
// Throws Error, before anything is written, when a name is not a single path component, is
// longer than the file system there allows, makes a path longer than it allows, when a link
// leads the folder outside `root`, or when the folder or the file (links resolved) is one of
// the program's own files. `isOwn`: rule(), made
// once by a caller that checks many names.
QString targetPath(const QString &root, const std::optional<QString> &folder, const QString &fileName,
                   const common::ProtectedFile &isOwn = {});

} // namespace kelvaro::app::ownFiles
