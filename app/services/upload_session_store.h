#pragma once

#include "services/sqlite_database.h"

#include <QList>
#include <QString>
#include <QtGlobal>

#include <memory>
#include <mutex>
#include <optional>

namespace kelvaro::app {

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

    // "upload_sessions.db" in the "survys" folder of the documents directory.
    static QString defaultPath();

    // Creates the file's directory, opens the database and brings its schema to the
    // current version.
    static std::unique_ptr<UploadSessionStore> open(const QString &path = defaultPath());

    void insert(const UploadSession &session);
    std::optional<UploadSession> find(const QString &uploadId);
    // Records pieces from worker threads on a connection of its own. Shared, so a worker
    // still recording keeps it open after the store has gone.
    class PieceLog {
    public:
        explicit PieceLog(const QString &path);
        // Raises `last_chunk` to `chunk`; a lower or equal index leaves the row as it is.
        // True when the row changed. Any thread; throws when the database cannot be written.
        bool raiseLastChunk(const QString &uploadId, qint64 chunk);

    private:
        std::mutex _mutex;
        SqliteDatabase _db;
    };
    const std::shared_ptr<PieceLog> &pieceLog() const { return _pieceLog; }
    // False when no such session exists.
    bool markCompleted(const QString &uploadId);
    // The number of rows removed. Temporary files of unfinished sessions go with their rows.
    int removeByMediaId(const QString &mediaId);
    int removeByFileName(const QString &fileName);

    // Removes open sessions created more than 24 hours before `nowMs`, deleting their
    // temporary files first (a file that is already gone does not matter). Completed
    // sessions stay. Returns the number of sessions removed.
    int cleanExpiredSessions(qint64 nowMs);
    int cleanExpiredSessions();

    const QString &path() const { return _db.path(); }

private:
    explicit UploadSessionStore(const QString &path);
    void migrate();
    int removeWhere(const char *selectOpenFiles, const char *deleteRows, const QString &value);

    SqliteDatabase _db;
    std::shared_ptr<PieceLog> _pieceLog;
};

} // namespace kelvaro::app
