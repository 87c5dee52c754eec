#pragma once

#include "kelvaro/platform/sqlite_database.h"

#include <QList>
#include <QString>
#include <QtGlobal>

#include <memory>
#include <mutex>
#include <optional>

namespace kelvaro::app {

using platform::SqliteDatabase;
using platform::SqliteStatement;

// The files an open session may have on disk: its temporary file and, once a complete has
// recorded its move, the final path it was moving to.
struct SessionFiles {
    QString uploadId;
    QString temporaryPath;
    std::optional<QString> finalPath;
};

// One row of `upload_sessions`. Columns without NOT NULL may hold NULL in rows written
// by older versions of the program, hence the optionals.
struct UploadSession {
    QString uploadId;
    QString fileName;
    qint64 totalChunks = 0;
    qint64 totalBytes = 0;
    qint64 lastChunk = -1;
    QString filePath;
    std::optional<QString> mediaId;
    std::optional<QString> surveyId;
    std::optional<QString> mediaType;
    std::optional<QString> gpsLocation;
    std::optional<QString> folderName;
    qint64 createdAt = 0;
    bool completed = false;
};

// The database of LAN upload sessions, so an interrupted upload can be resumed after a
// dropped connection or a restart. Statements are small single-row or single-condition
// ones on one table, so they run synchronously on the event loop; every failure throws
// kelvaro::Error.
class UploadSessionStore {
public:
    static constexpr int schemaVersion = 3;
    static constexpr qint64 sessionLifetimeMs = 24LL * 60 * 60 * 1000;

    // "upload_sessions.db" in the program's own data folder, out of reach of every name that
    // comes from outside (the media root holds only media).
    static QString defaultPath();
    // Where earlier versions kept it: the "survys" folder of the documents directory, the
    // default media root.
    static QString legacyPath();

    // Where unfinished uploads are written: the application's cache, on the same disk as
    // the media in the usual set-up, so completing is a rename.
    static QString uploadDirectory();
    // The temporary file of an upload: always derived from its identifier, never taken from
    // what a row says.
    static QString temporaryPath(const QString &uploadId);
    // The temporary file of a row: its `file_path` when that is the path derived from its
    // identifier (or, for a row of an earlier version, the one that version derived: the
    // temporary folder, when it is a plain file there). Nullopt for any other path: the row is
    // foreign, and its path is never opened, deleted or moved.
    static std::optional<QString> ownTemporaryFile(const QString &uploadId, const QString &filePath);

    // Creates the file's directory, opens the database and brings its schema to the
    // current version. The default database takes over the one an earlier version kept at
    // legacyPath() first, once.
    static std::unique_ptr<UploadSessionStore> open(const QString &path = defaultPath());
    // Moves the database at `legacy`, with what its write-ahead log or journal still holds,
    // to `target`, unless `target` already exists; then removes the legacy files. The rename
    // into `target` is the move's commit point, so a crash at any step leaves one whole
    // database that the next start uses. Folders or links named like the legacy files are
    // not the database's and stay. Throws when the legacy database cannot be moved.
    static void moveLegacyDatabase(const QString &legacy, const QString &target);
    // The move from legacyPath() to defaultPath(), before anything opens the default database;
    // a failure is logged and leaves the earlier database where it was, unused.
    static void takeOverLegacyDatabase();

    // `address`: the client that announced the upload, whose share of the budget it takes.
    void insert(const UploadSession &session, const QString &address = {});
    std::optional<UploadSession> find(const QString &uploadId);
    // Records pieces from worker threads on a connection of its own. Shared, so a worker
    // still recording keeps it open after the store has gone.
    class ChunkLog {
    public:
        explicit ChunkLog(const QString &path);
        // Notes piece `chunk` of `bytes` bytes as on the disk at `atMs`, and raises `last_chunk`
        // to it (a lower or equal index leaves that as it is). Any thread; throws when the
        // database cannot be written.
        // True when the session exists.
        bool recordPiece(const QString &uploadId, qint64 chunk, qint64 bytes, qint64 atMs);

    private:
        std::mutex _mutex;
        SqliteDatabase _db;
    };
    const std::shared_ptr<ChunkLog> &chunkLog() const { return _chunkLog; }
    // Records, durably, where complete is about to move the session's file, before it does:
    // a retry after a failure past the rename finds the file there and knows it for its own.
    // A session's record goes with its row.
    void recordMove(const QString &uploadId, const QString &finalPath);
    std::optional<QString> recordedMove(const QString &uploadId);
    // False when no such session exists.
    bool markCompleted(const QString &uploadId);

    // The pieces of an upload that are on the disk, by index, with their sizes.
    struct Piece {
        qint64 chunk = 0;
        qint64 bytes = 0;
    };
    QList<Piece> pieces(const QString &uploadId);
    std::optional<Piece> piece(const QString &uploadId, qint64 chunk);
    // The highest index up to which every piece is on the disk; -1 when piece 0 is not.
    qint64 contiguousPieces(const QString &uploadId);

    // The address the paired phone last used, kept across runs; "" when none is known.
    QString phoneAddress();
    void setPhoneAddress(const QString &address);

    // Open sessions created after `sinceMs`, oldest first, with what the budget of unfinished
    // uploads weighs: who announced them and how far they got.
    struct OpenSession {
        QString uploadId;
        QString address; // "" for sessions of an earlier version
        qint64 totalChunks = 0;
        qint64 totalBytes = 0;
        qint64 lastChunk = -1;
        qint64 createdAt = 0;
        qint64 receivedBytes = 0;  // of the pieces on the disk
        qint64 lastProgressAt = 0; // when the last piece arrived, or the session was made
    };
    QList<OpenSession> openSessions(qint64 sinceMs);
    // Removes the open sessions among `uploadIds`; their files are the caller's to delete.
    QList<SessionFiles> removeOpen(const QStringList &uploadIds);

    // Removes the rows; the files of the unfinished ones among them are the caller's to delete.
    struct Removed {
        int rows = 0;
        QList<SessionFiles> unfinished;
    };
    Removed removeByMediaId(const QString &mediaId);
    Removed removeByFileName(const QString &fileName);

    // Open sessions created more than 24 hours before `nowMs`.
    QList<SessionFiles> expiredSessions(qint64 nowMs);
    // Removes those of `uploadIds` that are still open and expired at `nowMs`; the count.
    int removeExpired(const QStringList &uploadIds, qint64 nowMs);
    // Open sessions whose complete recorded a move, of any age.
    QList<SessionFiles> unfinishedMoves();

    // Removes open sessions created more than 24 hours before `nowMs`, deleting their
    // temporary files first (a file that is already gone does not matter). Completed
    // sessions stay. Returns the number of sessions removed.
    int cleanExpiredSessions(qint64 nowMs);
    int cleanExpiredSessions();

    // Where a copy across volumes writes the file before it renames it to `finalPath`: beside
    // it, under a name of fixed length made from the upload's identifier.
    static QString partPath(const QString &finalPath, const QString &uploadId);
    // Deletes a session's temporary file (only when it is the derived one) and a copy's
    // leftover; what is already gone does not matter. Any thread.
    static void deleteSessionFiles(const SessionFiles &files);

    const QString &path() const { return _db.path(); }

private:
    explicit UploadSessionStore(const QString &path);
    void migrate();
    void createOwnTables();
    Removed removeWhere(const char *selectOpenFiles, const char *deleteRows, const QString &value);
    QList<SessionFiles> sessionFiles(const char *sql, qint64 value);
    void forgetOrphans();

    SqliteDatabase _db;
    std::shared_ptr<ChunkLog> _chunkLog;
};

} // namespace kelvaro::app
