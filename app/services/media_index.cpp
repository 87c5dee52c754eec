/*
 * Keeps a row in SQLite for each filed photo or video and brings those rows back in line with the
 * disk. A file from outside goes through intend(), then its move, then record() or abandon();
 * reconcile() settles the intents that a crash left between those steps. The statements run
 * through the one lazily opened connection in _db, while the looks at the disk in reconcile(),
 * recheck() and attributeEarlierFiles() go to worker functions that touch no database. The folder
 * watcher feeds recheck(), which drops rows of vanished files through removeRows(). Listeners
 * learn of added or removed rows from changed(), emitted after the commit.
 */
#include "services/media_index.h"

#include "services/disk_work.h"
#include "services/own_files.h"
#include "services/upload_session_store.h"

#include "kelvaro/platform/error.h"
#include "kelvaro/platform/log.h"
#include "kelvaro/platform/tasks.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QPointer>
#include <QTimer>

namespace kelvaro::app {

using platform::SqliteDatabase;
using platform::SqliteStatement;

namespace {

// The session database's own version stays the one other versions of the program know; the
// tables this program adds beside it keep theirs here.
constexpr const char *createVersions =
    "CREATE TABLE IF NOT EXISTS kelvaro_schema (part TEXT PRIMARY KEY, version INTEGER NOT NULL)";
// Without IF NOT EXISTS, so it must run just once for a database: migrate() runs it while the
// stored version is below 1, in the transaction that also writes the version. The key is the place
// on the disk, so filing to the same place again replaces the row.
constexpr const char *createFiles =
    "CREATE TABLE media_files (root TEXT NOT NULL, folder TEXT NOT NULL, file_name TEXT NOT NULL, "
    "survey_id TEXT NOT NULL, media_id TEXT NOT NULL, size INTEGER NOT NULL, road TEXT NOT NULL, "
    "filed_at INTEGER NOT NULL, sha256 TEXT, PRIMARY KEY (root, folder, file_name))";
// Covers the cards' grouped count: read in index order, no table row and no sort.
constexpr const char *createSurveyIndex = "CREATE INDEX media_files_survey ON media_files (survey_id, root, folder)";
// Serves filedMedia(), which looks rows up by media id alone; the primary key starts with root and
// cannot help there.
constexpr const char *createMediaIndex = "CREATE INDEX media_files_media ON media_files (media_id)";
// The same key as media_files, so record() and abandon() find the intent by the file's place.
// There is no size column: reconcile() takes the size from the disk.
constexpr const char *createIntents =
    "CREATE TABLE media_intents (root TEXT NOT NULL, folder TEXT NOT NULL, file_name TEXT NOT NULL, "
    "survey_id TEXT NOT NULL, media_id TEXT NOT NULL, road TEXT NOT NULL, sha256 TEXT, "
    "PRIMARY KEY (root, folder, file_name))";

// These words are stored in the road columns and read back by roadOf(); changing one would make
// existing intents read as another road.
QString roadName(MediaIndex::Road road) {
    switch (road) {
    case MediaIndex::Road::Lan: return QStringLiteral("lan");
    case MediaIndex::Road::Cloud: return QStringLiteral("cloud");
    case MediaIndex::Road::Found: return QStringLiteral("found");
    }
    // Reached only by a value outside the enum; the switch has no default, so a compiler can warn
    // when a new road is left out.
    return QStringLiteral("lan");
}

MediaIndex::Road roadOf(const QString &name) {
    if (name == QLatin1String("cloud"))
        return MediaIndex::Road::Cloud;
    if (name == QLatin1String("found"))
        return MediaIndex::Road::Found;
    // An unknown word reads as Lan too, the same fallback roadName() writes.
    return MediaIndex::Road::Lan;
}

// An empty checksum becomes no value instead of empty text, and the bytes 0a ff become "0aff".
// reconcile() undoes this with fromHex().
std::optional<QString> hexOf(const QByteArray &sha256) {
    return sha256.isEmpty() ? std::nullopt : std::optional(QString::fromLatin1(sha256.toHex()));
}

// "?, ?, ?" for `count` bound parameters.
QByteArray placeholders(qsizetype count) {
    // Only question marks enter the SQL text; the ids themselves are bound by bindEach(). A count
    // of 3 gives "?, ?, ?", and 0 would give nothing between the brackets, but the callers get
    // here with at least one id.
    QByteArray text;
    for (qsizetype i = 0; i < count; ++i)
        text += i == 0 ? "?" : ", ?";
    return text;
}

// Binds `values` to the statement's parameters from the first on.
void bindEach(SqliteStatement &statement, const QStringList &values) {
    // SQLite numbers parameters from 1, so values[0] goes to parameter 1.
    for (qsizetype i = 0; i < values.size(); ++i)
        statement.bind(int(i + 1), values[i]);
}

// The regular files of a folder (no links, none of the program's own), with their sizes.
QList<std::pair<QString, qint64>> filesIn(const QString &folder, const common::ProtectedFile &isOwn) {
    QList<std::pair<QString, qint64>> files;
    // No Subdirectories flag: files deeper than this one folder are not listed, as a row can name
    // just one folder below its root.
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        // isFile() follows links, hence the separate link test. The canonical path is what isOwn
        // needs, because ownFiles::rule() compares against resolved paths.
        if (info.isSymLink() || !info.isFile() || info.fileName().startsWith(u'.') || isOwn(info.canonicalFilePath()))
            continue;
        files.append({info.fileName(), info.size()});
    }
    return files;
}

} // namespace

// Root "/m" with folder "A" gives "/m/A", and with no folder "/m" itself, without a trailing
// slash. removeRows() takes paths apart by the same scheme, so the two must change together.
QString MediaIndex::File::folderPath() const { return folder.isEmpty() ? root : root + u'/' + folder; }

QString MediaIndex::File::path() const { return folderPath() + u'/' + fileName; }

MediaIndex *MediaIndex::_instance = nullptr;

MediaIndex &MediaIndex::instance() {
    if (!_instance)
        _instance = new MediaIndex();
    return *_instance;
}

// References from instance() dangle after this. The next instance() starts with no open database,
// no watched folders and nothing queued.
void MediaIndex::reset() {
    delete _instance;
    _instance = nullptr;
}

MediaIndex::MediaIndex() {
    connect(&_watcher, &QFileSystemWatcher::directoryChanged, this, [this](const QString &folder) {
        // A burst of changes (a folder emptied by hand) is looked at once.
        for (const QString &survey : _watchedSurveys.value(folder))
            _recheckQueued.insert(survey);
        // Each change starts its own timer, and the first to fire takes the whole queue. With
        // changes at 0, 100 and 200 ms, the timer at 300 ms rechecks the surveys of all three, and
        // those at 400 and 500 ms find the queue empty and return.
        QTimer::singleShot(300, this, [self = QPointer<MediaIndex>(this)] {
            if (!self || self->_recheckQueued.isEmpty())
                return;
            const QStringList surveys(self->_recheckQueued.cbegin(), self->_recheckQueued.cend());
            // Emptied before the recheck starts, so a change that arrives while it runs is queued
            // for another look.
            self->_recheckQueued.clear();
            runDetached(self->recheck(surveys), QStringLiteral("MediaIndex recheck error: "));
        });
    });
}

void MediaIndex::open(const QString &path) {
    const QString file = path.isEmpty() ? UploadSessionStore::defaultPath() : path;
    const QString directory = QFileInfo(file).absolutePath();
    if (!QDir().mkpath(directory))
        throw Error(QStringLiteral("cannot create the directory %1").arg(directory));
    // Only for the default database, and before it is opened; a caller that names its own path
    // leaves the legacy one alone.
    if (path.isEmpty())
        UploadSessionStore::takeOverLegacyDatabase();
    auto db = std::make_unique<SqliteDatabase>(file);
    db->execute("PRAGMA journal_mode = WAL");
    // A row vouches for a file on the disk: it must outlive a power cut as the file does.
    db->execute("PRAGMA synchronous = FULL");
    _db = std::move(db);
    migrate();
}

// Opens the default database on first use. Methods that go on with _db directly must have called
// this first, as record() does when it starts its transaction.
SqliteDatabase &MediaIndex::db() {
    if (!_db)
        open();
    return *_db;
}

void MediaIndex::migrate() {
    SqliteDatabase::Transaction transaction(*_db);
    _db->execute(createVersions);
    int version = 0;
    {
        // The inner block ends this read before the transaction writes or commits. A database
        // without the row counts as version 0.
        SqliteStatement read(_db->handle(), "SELECT version FROM kelvaro_schema WHERE part = 'media_files'");
        if (read.step())
            version = int(read.integer(0));
    }
    // A new database reads 0, gets its tables and stores 1; the next open reads 1 and leaves here.
    // A higher number from a later schema is left untouched as well.
    if (version >= schemaVersion) {
        transaction.commit();
        return;
    }
    // Each step tests the version it upgrades from, so a later schema can add its own step below
    // and old databases pass through them in order.
    if (version < 1) {
        _db->execute(createFiles);
        _db->execute(createSurveyIndex);
        _db->execute(createMediaIndex);
        _db->execute(createIntents);
    }
    SqliteStatement write(_db->handle(), "INSERT OR REPLACE INTO kelvaro_schema (part, version) VALUES ('media_files', ?)");
    write.bindAll(schemaVersion);
    write.run();
    transaction.commit();
}

// Runs outside a transaction, so the row is committed by itself when run() returns, before the
// caller moves the file. A second try for the same place replaces the earlier intent.
void MediaIndex::intend(const File &file) {
    SqliteStatement statement(db().handle(), "INSERT OR REPLACE INTO media_intents (root, folder, file_name, survey_id, "
                                             "media_id, road, sha256) VALUES (?, ?, ?, ?, ?, ?, ?)");
    statement.bindAll(file.root, file.folder, file.fileName, file.surveyId, file.mediaId, roadName(file.road), hexOf(file.sha256));
    statement.run();
}

void MediaIndex::record(const File &file) { record(QList<File>{file}); }

void MediaIndex::record(const QList<File> &files) {
    if (files.isEmpty())
        return;
    SqliteDatabase::Transaction transaction(db());
    // Taken once, so files recorded together share one filing time.
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    for (const File &file : files) {
        SqliteStatement row(_db->handle(), "INSERT OR REPLACE INTO media_files (root, folder, file_name, survey_id, media_id, "
                                           "size, road, filed_at, sha256) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
        row.bindAll(file.root, file.folder, file.fileName, file.surveyId, file.mediaId, file.size, roadName(file.road), now,
                    hexOf(file.sha256));
        row.run();
        // Matches nothing for a file that had no intent, which is no error. Sharing the
        // transaction with the row means a crash leaves either the intent or the row, not neither.
        SqliteStatement intent(_db->handle(), "DELETE FROM media_intents WHERE root = ? AND folder = ? AND file_name = ?");
        intent.bindAll(file.root, file.folder, file.fileName);
        intent.run();
    }
    transaction.commit();
    // After the commit, so a listener that queries at once sees the new rows.
    emit changed();
}

// Leaves any media_files row of the same place alone, and emits nothing because no row changed.
void MediaIndex::abandon(const File &file) {
    SqliteStatement intent(db().handle(), "DELETE FROM media_intents WHERE root = ? AND folder = ? AND file_name = ?");
    intent.bindAll(file.root, file.folder, file.fileName);
    intent.run();
}

void MediaIndex::forget(const QString &path) { removeRows({path}); }

void MediaIndex::removeRows(const QStringList &given) {
    if (given.isEmpty())
        return;
    // A search of the media root reports paths below its canonical path; rows keep the root as
    // the surveyor chose it.
    QStringList paths = given;
    {
        // If the stored root "/home/a/Media" links to "/data/Media", a given "/data/Media/X/1.jpg"
        // adds "/home/a/Media/X/1.jpg" to the search. The given path stays in the list, so either
        // spelling finds the row.
        SqliteStatement roots(db().handle(), "SELECT DISTINCT root FROM media_files");
        while (roots.step()) {
            const QString root = roots.text(0);
            const QString canonical = QFileInfo(root).canonicalFilePath();
            // A root that no longer exists has an empty canonical path; without this test every
            // absolute path would match the prefix "/".
            if (canonical.isEmpty() || canonical == root)
                continue;
            for (const QString &path : given)
                if (path.startsWith(canonical + u'/'))
                    paths << root + path.mid(canonical.size());
        }
    }
    int removed = 0;
    SqliteDatabase::Transaction transaction(db());
    for (const QString &path : std::as_const(paths)) {
        const QFileInfo info(path);
        // The row's root and folder are what its path was made of: the folder is the last
        // component above the file, or none when the file lies in the root itself.
        const QString parent = info.path();
        // The path alone does not tell where the root ends: "/m/A/1.jpg" may be folder "A" under
        // root "/m", or a file lying directly in root "/m/A". Both readings are tried.
        SqliteStatement statement(_db->handle(),
                                  "DELETE FROM media_files WHERE file_name = ? AND ((folder = ? AND root = ?) OR (folder = '' AND root = ?))");
        statement.bindAll(info.fileName(), QFileInfo(parent).fileName(), QFileInfo(parent).path(), parent);
        removed += statement.run();
    }
    transaction.commit();
    // Paths without a row raise no signal, so listeners do not refresh for nothing.
    if (removed > 0)
        emit changed();
}

// Surveys without a file are absent from the result, not present with a count of 0.
QHash<QString, MediaIndex::SurveyFiles> MediaIndex::surveyFiles(const QStringList &surveyIds) {
    QHash<QString, SurveyFiles> result;
    if (surveyIds.isEmpty())
        return result;
    const QByteArray sql = "SELECT survey_id, root, folder, COUNT(*) FROM media_files WHERE survey_id IN (" +
                           placeholders(surveyIds.size()) + ") GROUP BY survey_id, root, folder";
    SqliteStatement statement(db().handle(), sql.constData());
    bindEach(statement, surveyIds);
    QHash<QString, int> most;
    while (statement.step()) {
        const QString survey = statement.text(0);
        const int count = int(statement.integer(3));
        SurveyFiles &files = result[survey];
        files.files += count;
        File where;
        where.root = statement.text(1);
        where.folder = statement.text(2);
        files.folders << where.folderPath();
        // The comparison is strict, so on a tie the folder read first stays. Counts of 3, 5 and 5
        // give 13 files and the second folder as the main one.
        if (count > most.value(survey, 0)) {
            most[survey] = count;
            files.mainFolder = where.folderPath();
        }
    }
    return result;
}

QSet<QString> MediaIndex::filedMedia(const QStringList &mediaIds) {
    QSet<QString> filed;
    // Bound in groups well below SQLite's limit on parameters.
    for (qsizetype from = 0; from < mediaIds.size(); from += 500) {
        // mid() shortens the last group: 1200 ids are asked for as 500, 500 and 200.
        const QStringList group = mediaIds.mid(from, 500);
        const QByteArray sql = "SELECT DISTINCT media_id FROM media_files WHERE media_id IN (" + placeholders(group.size()) + ")";
        SqliteStatement statement(db().handle(), sql.constData());
        bindEach(statement, group);
        while (statement.step())
            filed.insert(statement.text(0));
    }
    return filed;
}

// Fills just what recheck() needs; road, mediaId and sha256 keep their defaults, so these rows
// must not be passed to record(), which would overwrite the stored values.
QList<MediaIndex::File> MediaIndex::rowsOf(const QStringList &surveyIds) {
    QList<File> rows;
    if (surveyIds.isEmpty())
        return rows;
    const QByteArray sql = "SELECT root, folder, file_name, survey_id, size FROM media_files WHERE survey_id IN (" +
                           placeholders(surveyIds.size()) + ")";
    SqliteStatement statement(db().handle(), sql.constData());
    bindEach(statement, surveyIds);
    while (statement.step()) {
        File file;
        file.root = statement.text(0);
        file.folder = statement.text(1);
        file.fileName = statement.text(2);
        file.surveyId = statement.text(3);
        file.size = statement.integer(4);
        rows << file;
    }
    return rows;
}

QCoro::Task<> MediaIndex::reconcile() {
    QList<File> intents;
    {
        SqliteStatement statement(db().handle(), "SELECT root, folder, file_name, survey_id, media_id, road, sha256 FROM media_intents");
        while (statement.step()) {
            File file;
            file.root = statement.text(0);
            file.folder = statement.text(1);
            file.fileName = statement.text(2);
            file.surveyId = statement.text(3);
            file.mediaId = statement.text(4);
            file.road = roadOf(statement.text(5));
            file.sha256 = QByteArray::fromHex(statement.optionalText(6).value_or(QString()).toLatin1());
            intents << file;
        }
    }
    if (intents.isEmpty())
        co_return;
    // A crash came between a move and its row: what is on the disk now is what was filed.
    std::function<void()> look = [&intents] {
        for (File &file : intents) {
            const QFileInfo info(file.path());
            // A size of -1 marks a place with no regular file, a link included; a real file of 0
            // bytes still counts as filed.
            file.size = info.isFile() && !info.isSymLink() ? info.size() : -1;
        }
    };
    co_await disk::onWorker(std::move(look), disk::walkPool());
    QList<File> found;
    for (File &file : intents) {
        if (file.size < 0) {
            abandon(file);
            continue;
        }
        file.sha256.clear(); // not compared with this file
        found << file;
    }
    record(found);
    qCInfo(lcApp).noquote() << QStringLiteral("MediaIndex: %1 files a crash left without their row filed, %2 intents dropped")
                                   .arg(found.size())
                                   .arg(intents.size() - found.size());
}

QCoro::Task<> MediaIndex::recheck(QStringList surveyIds) {
    QList<File> rows = rowsOf(surveyIds);
    if (rows.isEmpty())
        co_return;
    QStringList gone;
    std::function<void()> look = [&rows, &gone] {
        for (const File &file : rows) {
            // The path is built from the root as stored, so the paths in `gone` match their rows
            // in removeRows() directly.
            const QFileInfo info(file.path());
            if (!info.isFile() || info.isSymLink())
                gone << file.path();
        }
    };
    co_await disk::onWorker(std::move(look), disk::walkPool());
    removeRows(gone);
}

QCoro::Task<> MediaIndex::attributeEarlierFiles(QString root, QHash<QString, QStringList> folderOwners) {
    // A call during a running walk returns at once and is not queued. The flag is set before the
    // first co_await, where another call could get in.
    if (_attributing || root.isEmpty())
        co_return;
    _attributing = true;
    // Every file a row names, so the walk off the loop can tell the unnamed ones.
    QSet<QString> named;
    {
        // Keys have the form "folder/name". A file in the root itself gives "/name", which matches
        // nothing in the walk, since that visits only the folders below the root.
        SqliteStatement statement(db().handle(), "SELECT folder, file_name FROM media_files WHERE root = ?");
        statement.bindAll(root);
        while (statement.step())
            named.insert(statement.text(0) + u'/' + statement.text(1));
    }
    struct Found {
        QString folder;
        QList<std::pair<QString, qint64>> files;
    };
    QList<Found> found;
    QString cutShort;
    const common::ProtectedFile isOwn = ownFiles::rule();
    // Limits, names and the rule are copied in, so the worker reads no member of this object; the
    // two results are locals that live across the co_await.
    std::function<void()> walk = [&found, &cutShort, root, named, limits = walkLimits, isOwn] {
        QElapsedTimer clock;
        clock.start();
        qint64 entries = 0;
        QDirIterator folders(root, QDir::Dirs | QDir::NoDotAndDotDot);
        while (folders.hasNext()) {
            folders.next();
            const QFileInfo folder = folders.fileInfo();
            // A linked folder is followed by nothing else the program does; neither here.
            if (folder.isSymLink())
                continue;
            Found here{folder.fileName(), {}};
            for (const auto &file : filesIn(folder.filePath(), isOwn)) {
                // Files that already have a row count too. Stopping drops the folder in progress:
                // with a limit of 1000 and folders of 600 and 500 files, the 401st file of the
                // second ends the walk and only the first is handed on.
                if (++entries > limits.maxEntries || clock.elapsed() > limits.timeLimitMs) {
                    cutShort = QStringLiteral("more than %1 files or %2 ms").arg(limits.maxEntries).arg(limits.timeLimitMs);
                    return;
                }
                if (!named.contains(here.folder + u'/' + file.first))
                    here.files << file;
            }
            if (!here.files.isEmpty())
                found << here;
        }
    };
    try {
        co_await disk::onWorker(std::move(walk), disk::walkPool());
        QHash<QString, int> unattributed;
        int attributed = 0;
        for (const Found &folder : std::as_const(found)) {
            const QStringList owners = folderOwners.value(folder.folder);
            // No owner or several: the files are only counted, under the same full path that
            // File::folderPath() would give.
            if (owners.size() != 1) {
                unattributed.insert(root + u'/' + folder.folder, int(folder.files.size()));
                continue;
            }
            // One transaction for each folder, so folders already committed keep their rows if a
            // later one fails.
            SqliteDatabase::Transaction transaction(db());
            for (const auto &[name, size] : folder.files) {
                // A row recorded while the walk was running is kept, with its media id and
                // checksum, and does not add to the count.
                SqliteStatement row(_db->handle(), "INSERT OR IGNORE INTO media_files (root, folder, file_name, survey_id, "
                                                   "media_id, size, road, filed_at, sha256) VALUES (?, ?, ?, ?, '', ?, ?, ?, NULL)");
                row.bindAll(root, folder.folder, name, owners.first(), size, roadName(Road::Found), QDateTime::currentMSecsSinceEpoch());
                attributed += row.run();
            }
            transaction.commit();
        }
        if (!cutShort.isEmpty())
            qCInfo(lcApp).noquote() << QStringLiteral("MediaIndex: the look for earlier files stopped: ") + cutShort;
        if (attributed > 0)
            qCInfo(lcApp).noquote() << QStringLiteral("MediaIndex: %1 files of earlier versions given to their surveys").arg(attributed);
        // A listener is also told when just the unattributed files changed, with no row added.
        const bool differs = unattributed != _unattributed;
        _unattributed = unattributed;
        if (attributed > 0 || differs)
            emit changed();
    } catch (const std::exception &e) {
        qCWarning(lcApp).noquote() << QStringLiteral("MediaIndex attribution error: ") + errorText(e);
    }
    // Comes after the catch, so a failed walk does not block the next call.
    _attributing = false;
}

void MediaIndex::watch(const QHash<QString, QStringList> &surveysByFolder) {
    // Only the difference is applied: folders named before and now stay watched without a gap.
    const QStringList before = _watcher.directories();
    QStringList stale;
    for (const QString &folder : before)
        if (!surveysByFolder.contains(folder))
            stale << folder;
    // Guarded because QFileSystemWatcher prints a warning when it is handed an empty list.
    if (!stale.isEmpty())
        _watcher.removePaths(stale);
    QStringList fresh;
    for (auto it = surveysByFolder.cbegin(); it != surveysByFolder.cend(); ++it)
        if (!before.contains(it.key()))
            fresh << it.key();
    // A folder that is gone already cannot be watched; its rows go at the next look.
    if (!fresh.isEmpty())
        _watcher.addPaths(fresh);
    // Replaced even when the folders are the same, since their surveys may differ; the watcher's
    // handler looks surveys up here by folder path.
    _watchedSurveys = surveysByFolder;
}

} // namespace kelvaro::app
