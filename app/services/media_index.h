#pragma once

#include "kelvaro/common/media_walk.h"
#include "kelvaro/platform/sqlite_database.h"

#include <QFileSystemWatcher>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <qcoro/qcorotask.h>

#include <memory>

namespace kelvaro::app {

// What this computer filed for which survey: one row per file in its final place, whichever
// road it came by, so a survey card can tell whether every photo and video of the survey is
// here. It lives in the program's own database; its statements are small and run on the event
// loop, the disk checks on workers.
class MediaIndex : public QObject {
    Q_OBJECT
public:
    // The table's own version, beside the session table's: its upgrades run independently.
    static constexpr int schemaVersion = 1;

    enum class Road { Lan, Cloud, Found };

    struct File {
        QString root;     // the media root it was filed under
        QString folder;   // its survey folder below the root; "" for the root itself
        QString fileName;
        QString surveyId; // "" when the road did not name one
        QString mediaId;  // "" when the road did not name one
        qint64 size = 0;
        Road road = Road::Lan;
        QByteArray sha256; // raw, when a checksum was compared
        QString path() const;
        QString folderPath() const;
    };

    // A survey's files here: how many, in how many folders, and the folder that holds most.
    struct SurveyFiles {
        int files = 0;
        QStringList folders; // full paths
        QString mainFolder;  // of those, the one with most of its files
    };

    static MediaIndex &instance();
    static void reset();

    // The index in the program's database at `path` (the default one when empty), made or
    // brought to the current version. Opened on first use otherwise.
    void open(const QString &path = {});

    // Before a file from outside takes its place, durably: a crash between the move and the
    // row leaves the intent, and the next start files what is on the disk (reconcile()).
    void intend(const File &file);
    // The file is in place and flushed: its row, replacing one of the same path, and the
    // intent gone, in one transaction.
    void record(const File &file);
    // Several at once, in one transaction.
    void record(const QList<File> &files);
    // The move did not happen: only the intent goes.
    void abandon(const File &file);
    // A file that is gone: its row goes. Paths as File::path() makes them.
    void forget(const QString &path);

    // The files of each of `surveyIds`, from one grouped query.
    QHash<QString, SurveyFiles> surveyFiles(const QStringList &surveyIds);
    // Which of `mediaIds` have a file here.
    QSet<QString> filedMedia(const QStringList &mediaIds);
    // Files found in survey folders that no row names and no single listed survey could be
    // given: by folder path, from the last attribution.
    const QHash<QString, int> &unattributed() const { return _unattributed; }

    // At start: intents whose file is on the disk become rows, the others go.
    QCoro::Task<> reconcile();
    // Rows of these surveys whose file is gone (deleted or moved away by hand) go; off the loop.
    QCoro::Task<> recheck(QStringList surveyIds);
    // Files earlier versions filed (no row names them) in the folders directly below `root`:
    // a folder's files go to a survey only when exactly one of `folderOwners` (folder name ->
    // survey ids that map to it by the folder rule) maps to it; the rest stay unattributed.
    QCoro::Task<> attributeEarlierFiles(QString root, QHash<QString, QStringList> folderOwners);
    // Re-checks these surveys whenever one of their folders (full paths, as surveyFiles()
    // names them) changes on the disk; folders no longer named are let go.
    void watch(const QHash<QString, QStringList> &surveysByFolder);

    common::WalkLimits walkLimits;

signals:
    // Rows were added or removed, or the unattributed files changed.
    void changed();

private:
    MediaIndex();
    platform::SqliteDatabase &db();
    void migrate();
    QList<File> rowsOf(const QStringList &surveyIds);
    void removeRows(const QStringList &paths);

    static MediaIndex *_instance;
    std::unique_ptr<platform::SqliteDatabase> _db;
    QFileSystemWatcher _watcher;
    QHash<QString, QStringList> _watchedSurveys; // folder path -> surveys with files there
    QSet<QString> _recheckQueued;
    QHash<QString, int> _unattributed;
    bool _attributing = false;
};

} // namespace kelvaro::app
