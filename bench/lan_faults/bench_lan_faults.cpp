// The LAN server under faults, against the real program (real engine, real SQLite, real files):
//
//   bench_lan_faults crash [--uploads N] [--media-root DIR]
//       kill -9 at random moments during N uploads and completes, restart, resume; then check
//       every acknowledged piece, every completed file, the database and the leftovers.
//   bench_lan_faults full-disk --home DIR --media-root DIR
//       with the program's home and the media root on small file systems: pieces refused and
//       nothing acknowledged, complete refused and then done once space is freed, /ping served.
//   bench_lan_faults soak [--small N] [--large N] [--large-mib N]
//       many uploads over 4 connections with /ping probes; private memory and descriptors.
//   bench_lan_faults flood [--seconds N]
//       other hosts (other loopback addresses) hold 64 slow piece streams and send 1,024
//       one-byte uploads while the paired phone pings and uploads: its /ping p99 and its upload.
//
// Common options: --kelvaro PATH --dir DIR --seed N --keep. The program listens on port 3511
// and wants the demo cloud: run it as bench/lan_faults/run does (a private network, the test
// services). Traffic stays on 127.0.0.1. Exit status 0 when every check held.
#include "bench_common.h"
#include "bench_program.h"
#include "lan_api.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QThread>

#include <sqlite3.h>

#include <QJsonDocument>
#include <QJsonObject>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

using namespace kelvaro::phone;
using namespace kelvaro::bench;
using Clock = std::chrono::steady_clock;

namespace {

// The uid the program is paired with and the one every init and delete here carries. The flood's
// other hosts send it too, so the uid alone does not set them apart from the phone; their source
// address does.
const QString kUid = QStringLiteral("fault-uid");

// One flat set of options for all four modes. parseOptions accepts each of them in any mode, and a
// run reads just those it needs: `uploads` goes to crash, `small`, `large` and `largeMiB` to soak,
// `seconds` to flood.
struct Options {
    QString mode;
    QString kelvaro;
    QString dir = QStringLiteral("/var/tmp");
    QString home;
    QString mediaRoot;
    quint32 seed = 1;
    int uploads = 100;
    int small = 1000;
    int seconds = 60;
    int large = 10;
    qint64 largeMiB = 64;
    bool keep = false;
};

// Exits with status 2, so that a script can tell wrong arguments from a run whose checks failed,
// which is 1. Since it does not return, callers go on below it without an else branch.
[[noreturn]] void usageError(const QString &message) {
    std::fprintf(stderr,
                 "bench_lan_faults: %s\nusage: bench_lan_faults crash|full-disk|soak|flood [--kelvaro PATH] [--dir DIR] "
                 "[--seed N] [--keep] [--uploads N] [--media-root DIR] [--home DIR] [--small N] [--large N] "
                 "[--large-mib N] [--seconds N]\n",
                 qPrintable(message));
    std::exit(2);
}

Options parseOptions(const QStringList &arguments) {
    Options options;
    options.kelvaro = QCoreApplication::applicationDirPath() + QStringLiteral("/kelvaro");
    // value(0) gives an empty string when there are no arguments, where an index would be out of
    // range. The empty mode then ends in the same usage error as a misspelt one.
    options.mode = arguments.value(0);
    if (!QStringList{"crash", "full-disk", "soak", "flood"}.contains(options.mode))
        usageError(QStringLiteral("the first argument is crash, full-disk, soak or flood"));
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString name = arguments[i];
        if (name == QLatin1String("--keep")) {
            options.keep = true;
            continue;
        }
        if (i + 1 >= arguments.size())
            usageError(name + QStringLiteral(" needs a value"));
        // Steps over the value, so that the loop's own increment lands on the next option name.
        // `--keep` takes no value and has left through `continue` before this point.
        const QString value = arguments[++i];
        // Only the number conversions write to `ok`. It stays true for the text options, so the
        // one check after the chain serves them all.
        bool ok = true;
        if (name == QLatin1String("--kelvaro"))
            options.kelvaro = value;
        else if (name == QLatin1String("--dir"))
            options.dir = value;
        else if (name == QLatin1String("--home"))
            options.home = value;
        else if (name == QLatin1String("--media-root"))
            options.mediaRoot = value;
        else if (name == QLatin1String("--seed"))
            options.seed = value.toUInt(&ok);
        else if (name == QLatin1String("--uploads"))
            options.uploads = value.toInt(&ok);
        else if (name == QLatin1String("--small"))
            options.small = value.toInt(&ok);
        else if (name == QLatin1String("--large"))
            options.large = value.toInt(&ok);
        else if (name == QLatin1String("--large-mib"))
            options.largeMiB = value.toLongLong(&ok);
        else if (name == QLatin1String("--seconds"))
            options.seconds = value.toInt(&ok);
        else
            usageError(QStringLiteral("unknown option ") + name);
        if (!ok)
            usageError(name + QStringLiteral(" takes a number"));
    }
    return options;
}

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Bytes that differ from file to file (a mix-up of two uploads shows), flushed.
bool writeSeeded(const QString &path, qint64 size, quint64 seed) {
    // WriteOnly also empties a file that is already there, so the result holds exactly `size`
    // bytes. With a size of zero or below, the loop does not run and the file stays empty.
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // Start of a xorshift generator. Multiplying by an odd constant maps different seeds to
    // different states, so two files with different seeds differ from the first bytes on. The same
    // seed gives the same file again.
    quint64 state = 0x9E3779B97F4A7C15ull ^ (seed * 0xBF58476D1CE4E5B9ull);
    // The block is filled anew on every pass while `state` carries on, so the content does not
    // repeat from one MiB to the next.
    QByteArray block(1024 * 1024, Qt::Uninitialized);
    for (qint64 written = 0; written < size;) {
        for (qsizetype at = 0; at + 8 <= block.size(); at += 8) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            std::memcpy(block.data() + at, &state, 8);
        }
        // The last write is cut to what remains. For 1,500,000 bytes the first pass writes
        // 1,048,576 and the second 451,424.
        const qint64 length = std::min<qint64>(size - written, block.size());
        if (file.write(block.constData(), length) != length)
            return false;
        written += length;
    }
    // The order matters: flush hands QFile's own buffer to the kernel, and fdatasync then puts the
    // kernel's pages on disk. The other way round, the buffered tail would not be covered by the
    // sync.
    return file.flush() && ::fdatasync(file.handle()) == 0;
}

// Returns the raw 32-byte digest, not hex. A file that cannot be read gives a 12-character marker
// instead, which no digest can equal, so a missing file simply compares as different. When two
// files are compared, at least one of them must be known to be readable.
QByteArray sha256Of(const QString &path) {
    QFile file(path);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file))
        return QByteArray("<unreadable>");
    return hash.result();
}

// The session database as the program left it.
class SessionDatabase {
public:
    explicit SessionDatabase(const QString &path) {
        // Opened without the create flag, so a missing database is an error and not a new, empty
        // one that would pass the integrity check. Write access is needed because SQLite may first
        // have to roll back or replay what a killed process left in its journal.
        if (sqlite3_open_v2(QFile::encodeName(path).constData(), &_db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
            // SQLite usually hands out a handle even when opening fails, and that handle has to be
            // closed as well. Clearing `_db` then makes isOpen() false, and the destructor closes
            // a null handle, which SQLite ignores.
            sqlite3_close(_db);
            _db = nullptr;
        }
    }
    ~SessionDatabase() { sqlite3_close(_db); }
    bool isOpen() const { return _db != nullptr; }
    // Collects the first column of every row as text; an SQL NULL becomes a null string. A query
    // that cannot be prepared gives one entry with the error text, so the reason shows up wherever
    // the result is printed.
    QStringList column(const char *sql) {
        QStringList values;
        sqlite3_stmt *statement = nullptr;
        if (!_db || sqlite3_prepare_v2(_db, sql, -1, &statement, nullptr) != SQLITE_OK)
            return {QStringLiteral("<cannot query: %1>").arg(QString::fromUtf8(_db ? sqlite3_errmsg(_db) : "not open"))};
        while (sqlite3_step(statement) == SQLITE_ROW) {
            // The text belongs to SQLite and is valid only until the next step, so it is copied
            // into a QString at once.
            const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(statement, 0));
            values << (text ? QString::fromUtf8(text) : QString());
        }
        sqlite3_finalize(statement);
        return values;
    }
    // A sound database answers with the single row "ok". Otherwise there is a row per problem, and
    // these are joined into one line for the report.
    QString integrity() { return column("PRAGMA integrity_check").join(QLatin1Char(' ')); }

private:
    sqlite3 *_db = nullptr;
};

// Where the program keeps its things under its home.
struct ProgramPaths {
    // `home` and `mediaRoot` are the same folders the program is started with. The two paths
    // derived from `home` have to match where the program itself puts its database and its
    // temporary upload files, or the checks look in the wrong place.
    QString home;
    QString mediaRoot;
    QString database() const { return home + QStringLiteral("/.local/share/Kelvaro/Kelvaro Computer/upload_sessions.db"); }
    QString uploads() const { return home + QStringLiteral("/.cache/Kelvaro/Kelvaro Computer/uploads"); }
};

// QDir::Hidden is needed because the copies searched for have names that begin with a dot; without
// it the list would be empty even with copies left behind. A root that does not exist also gives
// an empty list.
QStringList filesUnder(const QString &root, const QString &pattern) {
    QStringList found;
    QDirIterator it(root, {pattern}, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        found << it.next();
    return found;
}

// Counts a step that failed and was tried again, by what the computer said.
class Tally {
public:
    // Called from the four phone threads at once, hence the lock. A text seen for the first time
    // starts at zero in the map and becomes one.
    void add(const QString &what) {
        std::lock_guard lock(_mutex);
        ++_counts[what];
    }
    void print(const char *title) {
        std::lock_guard lock(_mutex);
        std::printf("  %s:\n", title);
        if (_counts.empty())
            std::printf("    none\n");
        for (const auto &[what, count] : _counts)
            std::printf("    %5d  %s\n", count, qPrintable(what));
    }

private:
    std::mutex _mutex;
    std::map<QString, int> _counts;
};

// Keeps just the first 48 bytes of the body. It serves as a key in the tally, where long answers
// that start alike should share a line.
QString answerKind(const UnexpectedAnswer &answer) {
    return QStringLiteral("HTTP %1 %2").arg(answer.status).arg(QString::fromUtf8(answer.body.left(48)));
}

// --- crash ---------------------------------------------------------------------------

struct CrashUpload {
    QString name;
    QString source;
    QString surveyId;
    qint64 size = 0;
    // Empty until an init has been answered; step() takes that as the sign to send one. Once set
    // it is kept for the rest of the run, so every restart resumes the same session.
    QString uploadId;
    qint64 acknowledged = -1;  // pieces are sent in order: 0..acknowledged were answered "OK"
    bool completed = false;
    QByteArray sha256;
    // Set just before each request, so that the handlers in phoneWork can name the request that
    // threw. It points at string literals only, which stay valid for the whole run.
    const char *step = "init";  // the request under way
    int retries = 0;
};

// A step that keeps failing is a fault of its own, not something to wait out.
constexpr int kMaxRetriesPerUpload = 300;

// The main thread kills, checks and restarts the program while four phone threads upload to it.
// `_up` tells the phones when to pause and `_finished` tells the main thread when to stop killing.
// Each phone carries its uploads on from the last acknowledged piece, and verify() judges the
// result when the phones have been joined and the program has stopped.
class CrashRun {
public:
    CrashRun(const Options &options, QString work) : _options(options), _work(std::move(work)) {}

    int run() {
        _paths = {_work + QStringLiteral("/home"),
                  _options.mediaRoot.isEmpty() ? _work + QStringLiteral("/home/media") : _options.mediaRoot};
        // One generator serves the file sizes first and the waits between kills after that, so a
        // seed repeats both. What the server is doing when a kill lands still depends on timing.
        std::mt19937 random(_options.seed);
        std::printf("bench_lan_faults crash: %d uploads, media root %s\n", _options.uploads, qPrintable(_paths.mediaRoot));
        qint64 total = 0;
        for (int i = 0; i < _options.uploads; ++i) {
            CrashUpload upload;
            upload.name = QStringLiteral("crash-%1.bin").arg(i, 3, 10, QLatin1Char('0'));
            upload.source = _work + QStringLiteral("/sources/") + upload.name;
            // Seven surveys share the files, so a survey folder receives several uploads, also
            // from different phones. The names differ, so no two uploads aim at the same final
            // path.
            upload.surveyId = QStringLiteral("survey-%1").arg(i % 7);
            // Mostly photos of one piece, some videos of several.
            upload.size = i % 3 == 0 ? qint64(std::uniform_int_distribution<qint64>(6, 24)(random)) * 1024 * 1024 + i
                                     : std::uniform_int_distribution<qint64>(1, 3 * 1024 * 1024)(random);
            QDir().mkpath(QFileInfo(upload.source).absolutePath());
            if (!writeSeeded(upload.source, upload.size, quint64(i) + 1)) {
                std::printf("cannot write %s\n", qPrintable(upload.source));
                return 1;
            }
            // Taken from the source before any upload starts. It is both what complete announces
            // to the server and what verify() holds the final file against.
            upload.sha256 = sha256Of(upload.source);
            total += upload.size;
            // All uploads are added before the phone threads start. The phones keep references
            // into this vector, so it must not grow once they run.
            _uploads.push_back(upload);
        }
        std::printf("  %.1f MiB in all\n", double(total) / (1024 * 1024));

        // One object for the whole run: each restart uses the same home and media root, so the
        // sessions and pieces from before a kill are still there to resume.
        _program = std::make_unique<ProgramUnderBench>(_options.kelvaro, _paths.home, kUid,
                                                       _work + QStringLiteral("/kelvaro.log"), QStringList{},
                                                       _paths.mediaRoot);
        if (!restart())
            return 1;

        const auto started = Clock::now();
        std::vector<std::thread> phones;
        // Phone k takes uploads k, k + 4, k + 8 and so on; phone 1 has 1, 5, 9. No upload belongs
        // to two threads, so its fields need no lock.
        for (int phone = 0; phone < 4; ++phone)
            phones.emplace_back([this, phone] { phoneWork(phone); });
        int kills = 0;
        while (_finished < int(_uploads.size())) {
            const int waitMs = std::uniform_int_distribution<int>(100, 800)(random);
            // Waits in steps of 10 ms and not in one sleep, so that a run whose last upload
            // finishes early in the wait does not sit out the rest of up to 800 ms.
            for (int waited = 0; waited < waitMs && _finished < int(_uploads.size()); waited += 10)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (_finished >= int(_uploads.size()))
                break;
            // Lowered before the kill, so that the phones stop starting new steps and do not spend
            // their retries on a program known to be down. A step already under way loses its
            // connection and is caught in phoneWork.
            _up = false;
            _program->kill();
            ++kills;
            // Has to come between kill and restart: no process has the database open then, and it
            // is still in the state the kill left it in, before the program's own start touches
            // it.
            checkDatabase(QStringLiteral("after kill %1").arg(kills));
            if (!restart())
                break;
        }
        for (std::thread &phone : phones)
            phone.join();
        std::printf("  %d kills in %.0f s; %d uploads finished\n", kills, secondsSince(started), _finished.load());

        // One more start: its clean-up removes what no session owns.
        _program->stop();
        if (!restart())
            return 1;
        // Stopped before verify(), so that the files and sessions it compares do not change
        // between its reads.
        _program->stop();
        return verify() ? 0 : 1;
    }

private:
    bool restart() {
        if (!_program->start()) {
            fail(QStringLiteral("the program did not come back"));
            _finished = int(_uploads.size());
            return false;
        }
        // The sign-in comes before `_up` is raised, so that the phones do not send a complete to a
        // program that has not been through it yet.
        _program->signIn();
        _up = true;
        return true;
    }

    // Records and prints a violation but lets the run go on, so that one run shows all it finds.
    // The lock is needed because the phones report from their own threads.
    void fail(const QString &what) {
        std::lock_guard lock(_mutex);
        _violations << what;
        std::printf("  VIOLATION: %s\n", qPrintable(what));
    }

    void phoneWork(int phone) {
        for (size_t at = size_t(phone); at < _uploads.size(); at += 4) {
            CrashUpload &upload = _uploads[at];
            // True when the phone can no longer be sure what the computer holds: after a failed
            // request or a time with the program down. The next step() then asks for the status
            // before it sends pieces.
            bool resync = false;
            while (!upload.completed && !_stopping) {
                // Counts the failed steps of one upload in all, not in a row. The 301st failure
                // gives it up; it is then left incomplete, and verify() reports it as such.
                if (upload.retries > kMaxRetriesPerUpload) {
                    fail(QStringLiteral("%1: gave up after %2 tries at %3").arg(upload.name).arg(upload.retries).arg(QLatin1String(upload.step)));
                    break;
                }
                if (!_up) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    // Set even if no request of this phone failed, so that a restart between two
                    // of its steps is also followed by the comparison with the acknowledged
                    // pieces.
                    resync = true;
                    continue;
                }
                try {
                    step(upload, resync);
                    // step() returns only when the upload is complete, and throws in every other
                    // case, so this is reached once per upload.
                    resync = false;
                } catch (const UnexpectedAnswer &e) {
                    ++upload.retries;
                    _retries.add(QLatin1String(upload.step) + QStringLiteral(": ") + answerKind(e));
                    // The phone knows this id because an init was answered with it. A kill must
                    // not lose such a session, so a 404 is a violation, and not just one more
                    // retry.
                    if (e.status == 404)
                        fail(QStringLiteral("%1: session %2 gone: %3").arg(upload.name, upload.uploadId, answerKind(e)));
                    resync = true;
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                } catch (const std::exception &e) {
                    ++upload.retries;
                    // Cut at the first colon, so that messages with the same start and different
                    // details count as one line. A text such as "read: timed out" would be tallied
                    // as "read".
                    _retries.add(QLatin1String(upload.step) + QStringLiteral(": connection lost (") +
                                 QString::fromUtf8(e.what()).section(QLatin1Char(':'), 0, 0) + u')');
                    resync = true;
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
            }
            // Also counts an upload that was given up. The kill loop waits for this number to
            // reach the total and would otherwise not end.
            ++_finished;
        }
    }

    // Carries one upload from wherever it stands through to complete, on a connection of its own,
    // and throws at the first request that fails. Progress is kept in `upload`, so the next call
    // starts where this one broke off.
    void step(CrashUpload &upload, bool resync) {
        HttpConnection connection("127.0.0.1", kProgramPort, std::chrono::seconds(20));
        if (upload.uploadId.isEmpty()) {
            upload.step = "init";
            InitRequest init;
            init.account.uid = kUid;
            init.fileName = upload.name;
            init.totalBytes = upload.size;
            init.totalChunks = pieceCount(upload.size);
            init.surveyId = upload.surveyId;
            const QString id = lan::init(connection, init);
            // Stored only after the answer has arrived. If a kill cuts the answer off, the id
            // stays empty and the next call sends a second init for the same file; the first
            // session is then one of those verify() lists as left open.
            upload.uploadId = id;
            // A session just created has no acknowledged pieces to compare, so the status request
            // is skipped.
            resync = false;
        }
        if (resync) {
            // What the computer acknowledged must still be there after any crash.
            upload.step = "status";
            // The status may be ahead of the phone but not behind it. With piece 3 acknowledged, a
            // lastChunk of 4 is fine: piece 4 was stored and only its answer was lost. A lastChunk
            // of 2 means that an acknowledged piece is gone.
            const qint64 last = lan::status(connection, upload.uploadId);
            if (last < upload.acknowledged)
                fail(QStringLiteral("%1: lastChunk %2 after a restart, but piece %3 was acknowledged")
                         .arg(upload.name)
                         .arg(last)
                         .arg(upload.acknowledged));
            // Moves the phone forward to pieces that were stored without their answer getting
            // through. In the example with 3 acknowledged and 4 stored, sending goes on at 5.
            upload.acknowledged = std::max(upload.acknowledged, last);
        }
        const int fd = ::open(QFile::encodeName(upload.source).constData(), O_RDONLY | O_CLOEXEC);
        // The guard closes the source on every way out, which matters because the requests below
        // throw whenever a kill hits them.
        const auto closeSource = qScopeGuard([fd] { ::close(fd); });
        // Empty when every piece is already there. That happens when a kill cut off the answer to
        // complete: the status and the complete are sent again for the same id, so the server has
        // to accept a repeated complete.
        for (qint64 piece = upload.acknowledged + 1; piece < pieceCount(upload.size); ++piece) {
            const FileRange range{fd, piece * kPieceSize, pieceLength(upload.size, piece)};
            upload.step = "piece";
            lan::putPiece(connection, upload.uploadId, piece, range, sha256Hex(range));
            // Moved only after putPiece has returned without throwing. Setting it earlier would
            // count a piece as acknowledged that was merely sent, and the check after a restart
            // would report a false loss.
            upload.acknowledged = piece;
        }
        upload.step = "complete";
        // The stored digest is raw, so it goes out as 64 hex digits. `completed` is set only once
        // this has returned.
        lan::complete(connection, upload.uploadId, upload.sha256.toHex());
        upload.completed = true;
    }

    // Call it only while the program is not running. A database that cannot be opened counts as a
    // violation, as does any answer other than "ok".
    void checkDatabase(const QString &when) {
        SessionDatabase db(_paths.database());
        const QString integrity = db.isOpen() ? db.integrity() : QStringLiteral("cannot open");
        // A plain integer is enough, since this method runs on the main thread only.
        ++_databaseChecks;
        if (integrity != QLatin1String("ok"))
            fail(QStringLiteral("integrity check %1: %2").arg(when, integrity));
    }

    // Compares each final file with its source's digest, then looks for what the kills left
    // behind. Sessions still open are only printed; a temporary file without an open session and a
    // `.part` copy are violations. The result is true only if nothing in the whole run was
    // reported, including what the phones found.
    bool verify() {
        int identical = 0;
        for (const CrashUpload &upload : _uploads) {
            const QString path = _paths.mediaRoot + u'/' + upload.surveyId + u'/' + upload.name;
            // Asked before the digest, so that an upload that was given up gives one violation and
            // not a second one for its missing file.
            if (!upload.completed)
                fail(QStringLiteral("%1 never completed").arg(upload.name));
            else if (sha256Of(path) != upload.sha256)
                fail(QStringLiteral("%1 differs from what was sent (or is missing)").arg(path));
            else
                ++identical;
        }
        checkDatabase(QStringLiteral("at the end"));
        SessionDatabase db(_paths.database());
        const QStringList open = db.column("SELECT upload_id FROM upload_sessions WHERE completed = 0");
        const QStringList files = QDir(_paths.uploads()).entryList(QDir::Files);
        int orphans = 0;
        for (const QString &file : files) {
            // A temporary file is named with a fixed prefix followed by the upload id. With the
            // prefix cut off, the rest must be the id of an open session; otherwise no session
            // owns the file.
            if (!open.contains(file.mid(QStringLiteral("brevanta_upload_").size())))
                ++orphans;
        }
        const QStringList copies = filesUnder(_paths.mediaRoot, QStringLiteral(".kelvaro-upload-*.part"));
        std::printf("\ncrash consistency: %d of %d completed files byte-identical; %d database integrity checks\n",
                    identical, int(_uploads.size()), _databaseChecks);
        std::printf("  sessions left open: %d (inits whose answer a kill cut off: the phone never learnt their id;\n"
                    "    removed with their files 24 h after their creation)\n",
                    int(open.size()));
        std::printf("  temporary files without a session after the clean-up: %d; copies (.part) left: %d\n", orphans,
                    int(copies.size()));
        if (orphans > 0)
            fail(QStringLiteral("%1 orphaned temporary files").arg(orphans));
        if (!copies.isEmpty())
            fail(QStringLiteral("%1 copies left in the media root").arg(copies.size()));
        _retries.print("steps tried again, by what the computer said");
        std::printf("  violations: %d\n", int(_violations.size()));
        return _violations.isEmpty();
    }

    // Held by reference: the options live in main and outlast the run object.
    const Options &_options;
    QString _work;
    ProgramPaths _paths;
    std::vector<CrashUpload> _uploads;
    std::unique_ptr<ProgramUnderBench> _program;
    std::atomic<bool> _up{false};
    std::atomic<bool> _stopping{false};
    // Uploads that have ended in either way, completed or given up. The phones add to it and the
    // kill loop reads it, hence atomic.
    std::atomic<int> _finished{0};
    int _databaseChecks = 0;
    Tally _retries;
    // Guards `_violations` while the phones run. verify() reads the list without it, because by
    // then they have been joined.
    std::mutex _mutex;
    QStringList _violations;
};

// --- full disk -------------------------------------------------------------------------

class FullDiskRun {
public:
    FullDiskRun(const Options &options, QString work) : _options(options), _work(std::move(work)) {}

    // Runs both disk scenarios against one program, one after the other. The first removes its
    // finished file again, because the second needs the media root's space for itself. Violations
    // are collected throughout and decide the exit status at the end.
    int run() {
        if (_options.home.isEmpty() || _options.mediaRoot.isEmpty())
            usageError(QStringLiteral("full-disk needs --home and --media-root on small file systems"));
        // Only the program's own data goes to the two small file systems. Sources and log stay in
        // the work folder, which has to be on another disk so that they do not take part in
        // filling these up.
        _paths = {_options.home, _options.mediaRoot};
        _program = std::make_unique<ProgramUnderBench>(_options.kelvaro, _paths.home, kUid,
                                                       _work + QStringLiteral("/kelvaro.log"), QStringList{},
                                                       _paths.mediaRoot);
        if (!_program->start())
            return 1;
        _program->signIn();
        // The folder must exist before its free space is asked for, since statvfs fails on a
        // missing path.
        QDir().mkpath(_paths.mediaRoot);
        std::printf("bench_lan_faults full-disk: home %s (%s free), media root %s (%s free)\n", qPrintable(_paths.home),
                    qPrintable(freeText(_paths.home)), qPrintable(_paths.mediaRoot), qPrintable(freeText(_paths.mediaRoot)));
        piecesOnAFullDisk();
        completeOnAFullMediaRoot();
        _program->stop();
        std::printf("  violations: %d\n", int(_violations.size()));
        return _violations.isEmpty() ? 0 : 1;
    }

private:
    static QString freeText(const QString &path) {
        const qint64 bytes = freeBytes(path);
        return QStringLiteral("%1 MiB").arg(double(bytes) / (1024 * 1024), 0, 'f', 1);
    }
    static qint64 freeBytes(const QString &path) {
        struct statvfs info {};
        // f_bavail counts the blocks an ordinary user may still take, in units of f_frsize: 25,600
        // blocks of 4,096 bytes are 100 MiB. Both are widened before they are multiplied. A path
        // that cannot be asked gives -1.
        return ::statvfs(QFile::encodeName(path).constData(), &info) == 0 ? qint64(info.f_bavail) * qint64(info.f_frsize) : -1;
    }

    void fail(const QString &what) {
        _violations << what;
        std::printf("  VIOLATION: %s\n", qPrintable(what));
    }

    // Uses a connection of its own, separate from the one the upload runs on. It is made inside
    // the try block, so a failure to connect also counts as no answer.
    bool pingAnswers() {
        try {
            HttpConnection connection("127.0.0.1", kProgramPort, std::chrono::seconds(5));
            lan::ping(connection);
            return true;
        } catch (const std::exception &) {
            return false;
        }
    }

    QString init(HttpConnection &connection, const QString &name, qint64 size, const QString &mediaId) {
        InitRequest request;
        request.account.uid = kUid;
        request.fileName = name;
        request.totalBytes = size;
        request.totalChunks = pieceCount(size);
        // Files of this survey end up in the folder `disk` under the media root, which is where
        // both scenarios look for the result.
        request.surveyId = QStringLiteral("disk");
        request.mediaId = mediaId;
        return lan::init(connection, request);
    }

    // The upload folder's disk fills up: the piece that does not fit is refused as a chunk
    // error and not acknowledged, later pieces too, and the program keeps serving; once the
    // surveyor frees space, the same piece goes through.
    void piecesOnAFullDisk() {
        std::printf("\npieces while the upload folder's disk fills up\n");
        // Six full pieces and a seventh of 777 bytes, so that the short last piece is covered as
        // well.
        const qint64 size = 6 * kPieceSize + 777;
        const QString source = _work + QStringLiteral("/big.bin");
        writeSeeded(source, size, 7);
        const int fd = ::open(QFile::encodeName(source).constData(), O_RDONLY | O_CLOEXEC);
        HttpConnection connection("127.0.0.1", kProgramPort, std::chrono::seconds(60));
        QString uploadId;
        try {
            uploadId = init(connection, QStringLiteral("big.bin"), size, QStringLiteral("big"));
        } catch (const std::exception &e) {
            fail(QStringLiteral("init refused before the disk was full: %1").arg(QString::fromUtf8(e.what())));
            ::close(fd);
            return;
        }
        // Someone else's file takes most of the disk after the upload was announced (an init
        // that does not fit the free space is refused at once): it is what gets freed later.
        const QString filler = _paths.home + QStringLiteral("/filler.bin");
        writeSeeded(filler, freeBytes(_paths.home) - 24 * 1024 * 1024, 1);
        // -1 stands for no piece yet, so the loop starts with piece 0. The filler written just
        // above holds real bytes, not a hole, and leaves about 24 MiB free: of 100 MiB it takes
        // 76. The upload has to be larger than what is left, or nothing is refused.
        qint64 acknowledged = -1;
        int refused = 0;
        QString firstRefusal;
        // The next piece is always the one after the last acknowledged, so a refused piece is sent
        // again. If 0 to 3 go through and 4 does not fit, piece 4 is sent three times and the loop
        // ends with `refused` at 3.
        for (qint64 piece = 0; piece < pieceCount(size) && refused < 3; piece = acknowledged + 1) {
            try {
                lan::putPiece(connection, uploadId, piece, {fd, piece * kPieceSize, pieceLength(size, piece)});
                acknowledged = piece;
            } catch (const UnexpectedAnswer &e) {
                ++refused;
                if (firstRefusal.isEmpty())
                    firstRefusal = QStringLiteral("piece %1: HTTP %2 %3").arg(piece).arg(e.status).arg(QString::fromUtf8(e.body));
                if (e.status != 500 || !e.body.startsWith("Chunk error: "))
                    fail(QStringLiteral("piece %1 refused with %2").arg(piece).arg(answerKind(e)));
                // Asked on the same connection right after the refusal, which also shows that the
                // connection still serves requests. A higher number than `acknowledged` would mean
                // that the server counts a piece it has just refused.
                const qint64 last = lan::status(connection, uploadId);
                if (last != acknowledged)
                    fail(QStringLiteral("lastChunk %1 after a refused piece; %2 acknowledged").arg(last).arg(acknowledged));
            }
        }
        std::printf("  %lld pieces acknowledged, then refused %d times: %s\n", acknowledged + 1, refused,
                    qPrintable(firstRefusal));
        // Without a refusal the scenario has tested nothing, so it counts as failed and does not
        // pass unnoticed.
        if (refused == 0)
            fail(QStringLiteral("the disk never filled up"));
        std::printf("  /ping on a full disk: %s\n", pingAnswers() ? "answered" : "NO ANSWER");
        if (!pingAnswers())
            fail(QStringLiteral("/ping unanswered on a full disk"));
        // The surveyor frees space: the phone sends the refused piece again, and the rest.
        QFile::remove(filler);
        try {
            // Carries on in the same session with the refused piece; there is no second init.
            // Going through shows that the refusals did not damage the pieces stored before them.
            for (qint64 piece = acknowledged + 1; piece < pieceCount(size); ++piece)
                lan::putPiece(connection, uploadId, piece, {fd, piece * kPieceSize, pieceLength(size, piece)});
            lan::complete(connection, uploadId);
            const bool same = sha256Of(_paths.mediaRoot + QStringLiteral("/disk/big.bin")) == sha256Of(source);
            std::printf("  after freeing space: the rest of the pieces and complete went through; the file is %s\n",
                        same ? "byte-identical" : "DIFFERENT");
            if (!same)
                fail(QStringLiteral("the completed file differs"));
        } catch (const std::exception &e) {
            fail(QStringLiteral("the upload did not go on after space was freed: %1").arg(QString::fromUtf8(e.what())));
        }
        ::close(fd);
        // The file goes again, to leave the media root empty for the next part.
        try {
            DeleteRequest remove;
            remove.account.uid = kUid;
            // The same media id the init above was given, together with the file and survey names.
            remove.mediaId = QStringLiteral("big");
            remove.fileName = QStringLiteral("big.bin");
            remove.surveyId = QStringLiteral("disk");
            if (!lan::deleteMedia(connection, remove))
                fail(QStringLiteral("big.bin was not deleted"));
        } catch (const std::exception &e) {
            fail(QStringLiteral("delete of big.bin failed: %1").arg(QString::fromUtf8(e.what())));
        }
    }

    // The media root's disk fills up between an upload's init and its complete: the complete
    // that cannot copy the file there is refused, the session stays, and the same complete
    // succeeds once space is freed. (An init that does not fit the free space is refused at once.)
    void completeOnAFullMediaRoot() {
        std::printf("\ncompletes while the media root's disk fills up (upload folder on another disk)\n");
        // Four pieces, the last of 12,345 bytes. They go to the upload folder under the home, so
        // they fit there however full the media root becomes.
        const qint64 size = 3 * kPieceSize + 12345;
        const QString name = QStringLiteral("clip.bin");
        const QString source = _work + u'/' + name;
        writeSeeded(source, size, 100);
        const int fd = ::open(QFile::encodeName(source).constData(), O_RDONLY | O_CLOEXEC);
        const QString filler = _paths.mediaRoot + QStringLiteral("/filler.bin");
        QString uploadId;
        try {
            HttpConnection connection("127.0.0.1", kProgramPort, std::chrono::seconds(60));
            uploadId = init(connection, name, size, {});
            for (qint64 piece = 0; piece < pieceCount(size); ++piece)
                lan::putPiece(connection, uploadId, piece, {fd, piece * kPieceSize, pieceLength(size, piece)});
            // Someone else's file takes the media root's space before the phone completes.
            writeSeeded(filler, freeBytes(_paths.mediaRoot) - size / 2, 2);
            // The filler leaves room for half the upload: with 200 MiB free and a 16 MiB file it
            // would take 192 and leave 8. The copy cannot fit, so here success is the violation
            // and the refusal is what is expected.
            try {
                lan::complete(connection, uploadId);
                fail(QStringLiteral("complete succeeded on a full media root"));
            } catch (const UnexpectedAnswer &e) {
                const QString refusal = QStringLiteral("HTTP %1 %2").arg(e.status).arg(QString::fromUtf8(e.body));
                std::printf("  complete on a full media root: %s\n", qPrintable(refusal));
                if (e.status != 500 || !e.body.startsWith("Complete failed: "))
                    fail(QStringLiteral("complete refused with %1").arg(refusal));
                // Pieces count from 0, so the last one's number is the count minus one. Anything
                // lower means that the failed complete cost the session some of its pieces.
                if (lan::status(connection, uploadId) != pieceCount(size) - 1)
                    fail(QStringLiteral("the refused upload lost pieces"));
            }
        } catch (const std::exception &e) {
            fail(QStringLiteral("%1: %2").arg(name, QString::fromUtf8(e.what())));
        }
        ::close(fd);
        std::printf("  /ping on a full media root: %s\n", pingAnswers() ? "answered" : "NO ANSWER");
        if (!pingAnswers())
            fail(QStringLiteral("/ping unanswered on a full media root"));
        // The phone retries once the surveyor freed space.
        QFile::remove(filler);
        try {
            // Sends nothing but the complete. It can only succeed if the refused one left the
            // session and its pieces untouched.
            HttpConnection connection("127.0.0.1", kProgramPort, std::chrono::seconds(60));
            lan::complete(connection, uploadId);
            const QString finalPath = _paths.mediaRoot + QStringLiteral("/disk/") + name;
            const bool same = sha256Of(finalPath) == sha256Of(source);
            std::printf("  after freeing space: the retried complete succeeded; the file is %s\n",
                        same ? "byte-identical" : "DIFFERENT");
            if (!same)
                fail(QStringLiteral("the completed file differs"));
        } catch (const std::exception &e) {
            fail(QStringLiteral("the retried complete failed after space was freed: %1").arg(QString::fromUtf8(e.what())));
        }
        // Looks for what an interrupted copy leaves in the media root. The refused complete has to
        // remove its partial copy, or each retry on a full disk would take up more of it.
        const QStringList copies = filesUnder(_paths.mediaRoot, QStringLiteral(".kelvaro-upload-*.part"));
        std::printf("  copies (.part) left in the media root: %d\n", int(copies.size()));
        if (!copies.isEmpty())
            fail(QStringLiteral("copies left behind"));
    }

    const Options &_options;
    QString _work;
    ProgramPaths _paths;
    std::unique_ptr<ProgramUnderBench> _program;
    QStringList _violations;
};

// --- soak ------------------------------------------------------------------------------

class SoakRun {
public:
    SoakRun(const Options &options, QString work) : _options(options), _work(std::move(work)) {}

    // Four connections upload, check and delete files while one thread pings and another samples
    // memory and descriptors. The run passes if the samples stay flat after the warm-up, every
    // file came back identical, every delete found its file and no ping failed.
    int run() {
        const int count = _options.small + _options.large;
        std::printf("bench_lan_faults soak: %d small uploads and %d of %lld MiB over 4 connections, /ping every 50 ms\n",
                    _options.small, _options.large, _options.largeMiB);
        _program = std::make_unique<ProgramUnderBench>(_options.kelvaro, _work + QStringLiteral("/home"), kUid,
                                                       _work + QStringLiteral("/kelvaro.log"));
        if (!_program->start())
            return 1;
        _program->signIn();
        // The program is started without a media root here, so its files go to its default folder
        // under the home. This path has to be the same one.
        const QString mediaRoot = _work + QStringLiteral("/home/Documents/survys");
        QDir().mkpath(_work + QStringLiteral("/sources"));

        // The large ones spread out over the run.
        std::vector<qint64> items;
        for (int i = 0; i < count; ++i)
            items.push_back(i);
        // With the default 1,000 small and 10 large uploads the spacing is 101, and the large ones
        // are items 50, 151, 252 and so on to 959. The second condition drops slots left over by
        // the division: with 15 small and 10 large the spacing is 2, and items 21 and 23 stay
        // small. The max keeps `--large 0` from dividing by zero.
        const int spacing = count / std::max(1, _options.large);
        const auto isLarge = [&](qint64 item) { return item % spacing == spacing / 2 && item / spacing < _options.large; };

        std::atomic<bool> stop{false};
        // Written by the probe thread alone and read only after it has been joined, so it needs no
        // lock.
        std::vector<double> pingMs;
        std::atomic<int> pingFailures{0};
        std::thread probe([&] {
            HttpConnection connection("127.0.0.1", kProgramPort, std::chrono::seconds(10));
            while (!stop) {
                const auto started = Clock::now();
                try {
                    lan::ping(connection);
                    pingMs.push_back(secondsSince(started) * 1000);
                } catch (const std::exception &) {
                    // A failed ping adds no time to the list. The percentiles therefore describe
                    // answered pings only, and the failures count separately against the run.
                    ++pingFailures;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
        struct Sample {
            int done;
            qint64 privateKiB;
            int descriptors;
        };
        std::vector<Sample> samples;
        std::mutex sampleLock;
        std::atomic<int> done{0};
        std::thread sampler([&] {
            int last = -1;
            while (!stop) {
                const int now = done;
                // Takes a sample when the number of finished uploads has passed a multiple of 50
                // since the last one: from 48 to 53 it does, from 53 to 60 it does not. The test
                // for a negative `last` is needed for the first sample, because -1 / 50 is 0 in
                // C++, the same as for no uploads.
                if (now / 50 != last / 50 || last < 0) {
                    std::lock_guard lock(sampleLock);
                    samples.push_back({now, _program->privateKiB().value_or(-1), _program->openDescriptors().value_or(-1)});
                    last = now;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });

        const auto started = Clock::now();
        std::atomic<qint64> bytes{0};
        std::atomic<int> mismatches{0};
        std::atomic<int> undeleted{0};
        try {
            runOnConnections({"127.0.0.1", kProgramPort, std::chrono::seconds(120)}, 4, items,
                             [&](HttpConnection &connection, int, qint64 item) {
                                 const bool large = isLarge(item);
                                 // The small sizes are spread from 20 KiB to just under 1 MiB + 20
                                 // KiB. Item 1 gives 20,480 + 7,919 = 28,399 bytes; for item 200
                                 // the product wraps once at 1 MiB and gives 555,704. The size
                                 // depends on the item alone, so each run sends the same set.
                                 const qint64 size = large ? _options.largeMiB * 1024 * 1024 + item
                                                           : 20 * 1024 + (item * 7919) % (1024 * 1024);
                                 const QString name = QStringLiteral("soak-%1.bin").arg(item, 4, 10, QLatin1Char('0'));
                                 const QString source = _work + QStringLiteral("/sources/") + name;
                                 writeSeeded(source, size, quint64(item) + 11);
                                 const int fd = ::open(QFile::encodeName(source).constData(), O_RDONLY | O_CLOEXEC);
                                 // Runs at the end of the item, also when a request throws. The
                                 // source is still needed for the comparison after complete;
                                 // removing it here keeps the disk from filling up with the
                                 // sources of all items.
                                 const auto closeSource = qScopeGuard([&] {
                                     ::close(fd);
                                     QFile::remove(source);
                                 });
                                 InitRequest init;
                                 init.account.uid = kUid;
                                 init.fileName = name;
                                 init.totalBytes = size;
                                 init.totalChunks = pieceCount(size);
                                 init.surveyId = QStringLiteral("soak-%1").arg(item % 20);
                                 const QString uploadId = lan::init(connection, init);
                                 for (qint64 piece = 0; piece < pieceCount(size); ++piece) {
                                     const FileRange range{fd, piece * kPieceSize, pieceLength(size, piece)};
                                     lan::putPiece(connection, uploadId, piece, range, sha256Hex(range));
                                 }
                                 lan::complete(connection, uploadId, sha256Hex({fd, 0, size}));
                                 const QString finalPath = mediaRoot + u'/' + *init.surveyId + u'/' + name;
                                 // Compared before the delete below removes the finished file. A
                                 // final file that is missing counts as a mismatch too.
                                 if (sha256Of(finalPath) != sha256Of(source))
                                     ++mismatches;
                                 DeleteRequest remove;
                                 remove.account.uid = kUid;
                                 remove.fileName = name;
                                 remove.surveyId = init.surveyId;
                                 if (!lan::deleteMedia(connection, remove))
                                     ++undeleted;
                                 bytes += size;
                                 // Counted last, so that the sampler's number stands for uploads
                                 // that have been checked and deleted.
                                 ++done;
                             });
        } catch (const std::exception &e) {
            std::printf("  upload failed: %s\n", e.what());
            // Both helper threads have to be joined before the return: destroying a thread that is
            // still joinable ends the process.
            stop = true;
            probe.join();
            sampler.join();
            return 1;
        }
        const double seconds = secondsSince(started);
        // The final sample is taken after a short pause with no upload under way. It is the one
        // that memory and descriptors are judged by.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        {
            std::lock_guard lock(sampleLock);
            samples.push_back({done.load(), _program->privateKiB().value_or(-1), _program->openDescriptors().value_or(-1)});
        }
        // The probe is joined before the program is stopped. Otherwise its last pings would meet a
        // closed port and count as failures.
        stop = true;
        probe.join();
        sampler.join();
        _program->stop();

        std::printf("  %d uploads, %.1f MiB in %.0f s; %d files differed, %d deletes found nothing\n", done.load(),
                    double(bytes) / (1024 * 1024), seconds, mismatches.load(), undeleted.load());
        std::sort(pingMs.begin(), pingMs.end());
        // Takes the value at position q × (n - 1), rounded down. Of 200 sorted times the p99 is at
        // position 197, counted from 0. The list must be sorted first, and an empty one gives 0.
        const auto percentile = [&](double q) { return pingMs.empty() ? 0.0 : pingMs[size_t(q * double(pingMs.size() - 1))]; };
        std::printf("  /ping: %zu answered, %d failed; p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", pingMs.size(),
                    pingFailures.load(), percentile(0.5), percentile(0.99), pingMs.empty() ? 0.0 : pingMs.back());
        std::printf("  %8s %14s %12s\n", "uploads", "private KiB", "descriptors");
        for (const Sample &sample : samples) {
            // Samples come about every 50 uploads, and this prints every other one: 103 is shown,
            // 152 is not. The last sample is always shown.
            if (sample.done % 100 < 50 || &sample == &samples.back())
                std::printf("  %8d %14lld %12d\n", sample.done, sample.privateKiB, sample.descriptors);
        }
        // Flat after the warm-up: the first sample past 100 uploads against the last one.
        const auto warm = std::find_if(samples.begin(), samples.end(), [](const Sample &s) { return s.done >= 100; });
        // Stays false when no sample has reached 100 uploads, so a run shorter than that cannot
        // pass.
        bool flat = false;
        if (warm != samples.end()) {
            qint64 highest = 0;
            int mostDescriptors = 0;
            for (auto it = warm; it != samples.end(); ++it) {
                highest = std::max(highest, it->privateKiB);
                mostDescriptors = std::max(mostDescriptors, it->descriptors);
            }
            const Sample &last = samples.back();
            std::printf("  after warm-up (%d uploads): private %lld KiB, at the end %lld KiB (%+lld), highest %lld KiB;\n"
                        "  descriptors %d, at the end %d, most %d\n",
                        warm->done, warm->privateKiB, last.privateKiB, last.privateKiB - warm->privateKiB, highest,
                        warm->descriptors, last.descriptors, mostDescriptors);
            // Compares the last sample with the first warm one: private memory may grow by less
            // than 4,096 KiB and descriptors by at most 2. From 50,000 KiB, 54,095 at the end
            // still passes and 54,096 does not. The highest values in between are printed but do
            // not decide.
            flat = last.privateKiB - warm->privateKiB < 4096 && last.descriptors <= warm->descriptors + 2;
            std::printf("  %s\n", flat ? "flat after warm-up" : "NOT FLAT after warm-up");
        }
        return flat && mismatches == 0 && undeleted == 0 && pingFailures == 0 ? 0 : 1;
    }

private:
    const Options &_options;
    QString _work;
    std::unique_ptr<ProgramUnderBench> _program;
};

// --- flood -----------------------------------------------------------------------------

// A host of the LAN that is not the phone: plain sockets from its own loopback address.
class OtherHost {
public:
    // A connection from `source` to the program; -1 when it cannot connect.
    static int connectFrom(const QByteArray &source) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return -1;
        sockaddr_in local{};
        local.sin_family = AF_INET;
        // inet_addr already returns network byte order, whereas INADDR_LOOPBACK is in host order
        // and needs htonl. The local port stays 0, so the kernel picks a free one.
        local.sin_addr.s_addr = ::inet_addr(source.constData());
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_port = htons(kProgramPort);
        remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Five seconds for a single receive or send. Without a limit, a server that stops reading
        // or answering would block the flood's threads, and the run could not join them.
        const timeval limit{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        // The bind has to come before the connect: it sets the source address the server sees, and
        // that is what makes this connection come from another host.
        if (::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 ||
            ::connect(fd, reinterpret_cast<sockaddr *>(&remote), sizeof remote) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    static bool sendAll(int fd, const QByteArray &bytes) {
        // send may take fewer bytes than it was given, so the loop goes on from where it stopped.
        // MSG_NOSIGNAL turns writing to a closed connection into an error return, which callers
        // take as the connection being gone.
        for (qsizetype sent = 0; sent < bytes.size();) {
            const ssize_t done = ::send(fd, bytes.constData() + sent, size_t(bytes.size() - sent), MSG_NOSIGNAL);
            if (done <= 0)
                return false;
            sent += done;
        }
        return true;
    }

    // Status and body of one answer; status 0 when none came.
    static std::pair<int, QByteArray> answer(int fd) {
        QByteArray in;
        char buffer[4096];
        qsizetype headEnd = -1;
        qint64 length = 0;
        while (true) {
            // Looks for the blank line that ends the head until it is found once; after that only
            // the length of the body is awaited. The head is put in lower case because header
            // names may come in any case, and the 15 is the length of "content-length:".
            if (headEnd < 0 && (headEnd = in.indexOf("\r\n\r\n")) >= 0) {
                const QByteArray head = in.left(headEnd).toLower();
                const qsizetype at = head.indexOf("content-length:");
                length = at < 0 ? 0 : head.mid(at + 15, head.indexOf('\r', at) - at - 15).trimmed().toLongLong();
            }
            // In "HTTP/1.1 200 OK" the status stands at positions 9 to 11. The 4 skips the blank
            // line between head and body. An answer without a length is taken to have no body.
            if (headEnd >= 0 && in.size() >= headEnd + 4 + length)
                return {in.mid(9, 3).toInt(), in.mid(headEnd + 4, length)};
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            // A closed connection, an error and the five-second limit all end here, and the caller
            // sees status 0 for each of them.
            if (got <= 0)
                return {0, {}};
            in.append(buffer, got);
        }
    }

    // `announced` lets the Content-Length be larger than the body sent. The slow streams use this:
    // they announce a whole piece with no body, so the server goes on waiting for the rest. A
    // negative value means the body's real size.
    static QByteArray request(const QByteArray &method, const QByteArray &target, const QByteArray &body,
                              qint64 announced = -1) {
        return method + ' ' + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
               QByteArray::number(announced < 0 ? body.size() : announced) + "\r\n\r\n" + body;
    }

    // An upload of `totalBytes` announced from `source` with the paired account's public
    // identifier; its id, or "" when refused.
    static QString init(const QByteArray &source, const QString &name, qint64 totalBytes, int *status = nullptr) {
        const int fd = connectFrom(source);
        if (fd < 0)
            return {};
        // The JSON is put together by hand, so `name` must not contain quotes or backslashes; the
        // names used here do not. The piece count is rounded up: 1 byte is one piece, 5 ×
        // kPieceSize is five, and even 0 bytes announce one.
        const QByteArray body = "{\"uid\":\"" + kUid.toUtf8() + "\",\"fileName\":\"" + name.toUtf8() +
                                "\",\"totalChunks\":" + QByteArray::number(std::max<qint64>(1, (totalBytes + kPieceSize - 1) / kPieceSize)) +
                                ",\"totalBytes\":" + QByteArray::number(totalBytes) + "}";
        QString id;
        if (sendAll(fd, request("POST", "/upload/init", body))) {
            const auto [code, text] = answer(fd);
            if (status)
                *status = code;
            if (code == 200)
                id = QJsonDocument::fromJson(text).object().value(QStringLiteral("uploadId")).toString();
        }
        ::close(fd);
        return id;
    }
};

// One thread sends the one-byte uploads, one trickles data into 64 streams, and the main thread
// plays the phone: it pings and starts the phone's upload on a thread of its own. The phone's
// figures show whether it is still served, and the other hosts' figures show how much the server
// lets each address take.
class FloodRun {
public:
    FloodRun(const Options &options, QString work) : _options(options), _work(std::move(work)) {}

    int run() {
        std::printf("bench_lan_faults flood: 64 slow piece streams from 4 addresses, 1,024 one-byte uploads from 16 more;\n"
                    "  the phone (127.0.0.1) pings every 50 ms for %d s and uploads 20 MiB after 10 s\n",
                    _options.seconds);
        _program = std::make_unique<ProgramUnderBench>(_options.kelvaro, _work + QStringLiteral("/home"), kUid,
                                                       _work + QStringLiteral("/kelvaro.log"));
        // The sign-in has to succeed here, as the phone's upload must complete for the run to
        // pass.
        if (!_program->start() || !_program->signIn())
            return 1;

        std::atomic<bool> stop{false};
        // 1,024 inits that each receive one byte, 64 from each of 16 addresses.
        std::atomic<int> admitted{0}, refused{0};
        std::thread inits([&] {
            // Each round sends one init from each of the 16 addresses, so that all of them climb
            // towards their limit together and not one after another.
            for (int i = 0; i < 64 && !stop; ++i) {
                for (int host = 0; host < 16 && !stop; ++host) {
                    const QByteArray source = "127.0.1." + QByteArray::number(host + 1);
                    const QString id = OtherHost::init(source, QStringLiteral("one-%1-%2.jpg").arg(host).arg(i), 1);
                    // No id means that the init was refused, but also that no connection or no
                    // answer came about; all of these count as refused.
                    if (id.isEmpty()) {
                        ++refused;
                        continue;
                    }
                    ++admitted;
                    const int fd = OtherHost::connectFrom(source);
                    // Sends the single byte as piece 0 but never a complete, so each admitted
                    // upload stays an open session. The answer is read but not judged, since the
                    // figure is about admission.
                    if (fd >= 0 && OtherHost::sendAll(fd, OtherHost::request("PUT", "/upload/" + id.toUtf8() + "/0", "x")))
                        OtherHost::answer(fd);
                    if (fd >= 0)
                        ::close(fd);
                }
            }
        });

        // 64 piece streams from 4 addresses at 3 KiB/s, just over the server's floor; each one
        // that is closed or refused is opened again at once.
        struct Stream {
            QByteArray source;
            QByteArray target;
            int fd = -1;
            Clock::time_point since;
        };
        std::vector<Stream> streams;
        for (int host = 0; host < 4; ++host) {
            const QByteArray source = "127.0.2." + QByteArray::number(host + 1);
            for (int i = 0; i < 16; ++i) {
                // All 64 uploads are announced before the trickling starts. `i % 5` spreads the
                // streams over the five pieces of their uploads. A refused init leaves the target
                // empty, and that stream is passed over for the rest of the run.
                const QString id = OtherHost::init(source, QStringLiteral("slow-%1-%2.mp4").arg(host).arg(i), 5 * kPieceSize);
                streams.push_back({source, id.isEmpty() ? QByteArray() : "/upload/" + id.toUtf8() + "/" + QByteArray::number(i % 5)});
            }
        }
        std::atomic<int> holding{0}, mostHeld{0}, reopened{0};
        std::thread slow([&] {
            // 307 bytes in each round of about 100 ms come to roughly 3,070 bytes a second, close
            // to 3 KiB.
            const QByteArray trickle(307, 's');
            while (!stop) {
                int held = 0;
                for (Stream &stream : streams) {
                    if (stream.target.isEmpty())
                        continue;
                    if (stream.fd >= 0) {
                        // Asks without waiting whether the server has closed its end. The send
                        // alone would notice too late, because the first send after a close can
                        // still succeed.
                        pollfd poll{stream.fd, POLLRDHUP, 0};
                        const bool gone = ::poll(&poll, 1, 0) > 0 && (poll.revents & (POLLRDHUP | POLLHUP | POLLERR));
                        if (gone || !OtherHost::sendAll(stream.fd, trickle)) {
                            ::close(stream.fd);
                            stream.fd = -1;
                        }
                    }
                    // Not an else branch: a stream closed just above is opened again in the same
                    // round.
                    if (stream.fd < 0) {
                        stream.fd = OtherHost::connectFrom(stream.source);
                        if (stream.fd >= 0 && !OtherHost::sendAll(stream.fd, OtherHost::request("PUT", stream.target, {}, kPieceSize))) {
                            ::close(stream.fd);
                            stream.fd = -1;
                        }
                        // Counts every attempt to open a stream, including its very first one and
                        // attempts that fail.
                        ++reopened;
                        stream.since = Clock::now();
                    }
                    // Counted once it has lasted a while: the server closes one it refused at once.
                    if (stream.fd >= 0 && secondsSince(stream.since) > 1.0)
                        ++held;
                }
                holding = held;
                // Reading and storing in two steps is fine here, because this thread is the only
                // one that writes the value.
                mostHeld = std::max(mostHeld.load(), held);
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            for (Stream &stream : streams)
                if (stream.fd >= 0)
                    ::close(stream.fd);
        });

        // Gives the flood a head start, so that streams and inits are already under way when the
        // first ping is timed.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        // The phone: /ping every 50 ms on its kept-alive connection, an upload after 10 s.
        std::vector<double> pingMs;
        // Touched by the main thread only. `uploadError` needs no lock either: the upload thread
        // writes it, and it is read after the join.
        int pingFailures = 0;
        std::atomic<int> uploaded{-1}; // -1 running, 0 failed, 1 done
        std::atomic<double> uploadSeconds{0};
        QString uploadError;
        std::thread phoneUpload;
        const QString source = _work + QStringLiteral("/phone.bin");
        const qint64 size = 4 * kPieceSize + 4321;
        // Written before the pings begin, so that producing the file does not fall into the
        // measured time.
        writeSeeded(source, size, 7);
        {
            HttpConnection connection("127.0.0.1", kProgramPort, std::chrono::seconds(10));
            const auto started = Clock::now();
            while (secondsSince(started) < _options.seconds) {
                // joinable() is false until the thread has been started and true from then on
                // until the join, so the upload starts just once. With `--seconds` at 10 or less
                // it does not start at all, and the run misses its goal.
                if (!phoneUpload.joinable() && secondsSince(started) > 10) {
                    phoneUpload = std::thread([&] {
                        const auto begun = Clock::now();
                        try {
                            HttpConnection upload("127.0.0.1", kProgramPort, std::chrono::seconds(30));
                            const int fd = ::open(QFile::encodeName(source).constData(), O_RDONLY | O_CLOEXEC);
                            const auto closeSource = qScopeGuard([fd] { ::close(fd); });
                            InitRequest init;
                            init.account.uid = kUid;
                            init.fileName = QStringLiteral("phone.bin");
                            init.totalBytes = size;
                            init.totalChunks = pieceCount(size);
                            init.surveyId = QStringLiteral("flood");
                            const QString id = lan::init(upload, init);
                            for (qint64 piece = 0; piece < pieceCount(size); ++piece) {
                                const FileRange range{fd, piece * kPieceSize, pieceLength(size, piece)};
                                lan::putPiece(upload, id, piece, range, sha256Hex(range));
                            }
                            // Without a digest mismatch or refusal this returns, and only then are
                            // the time and the success recorded. The time includes hashing the
                            // pieces and the whole file.
                            lan::complete(upload, id, sha256Hex({fd, 0, size}));
                            uploadSeconds = secondsSince(begun);
                            uploaded = 1;
                        } catch (const std::exception &e) {
                            uploadError = QString::fromUtf8(e.what());
                            uploaded = 0;
                        }
                    });
                }
                const auto asked = Clock::now();
                try {
                    lan::ping(connection);
                    pingMs.push_back(secondsSince(asked) * 1000);
                } catch (const std::exception &) {
                    ++pingFailures;
                    // Drops the connection after a failure. A late answer to this ping could still
                    // arrive on it and be taken for the answer to the next one.
                    connection.close();
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
        // Joined before `stop` is set, so that the phone's upload runs to its end with the flood
        // still going on.
        if (phoneUpload.joinable())
            phoneUpload.join();
        stop = true;
        inits.join();
        slow.join();
        // Read from the program's default media root under its home, since none was given. The
        // files are compared only if the upload reported success.
        const bool sameFile = uploaded == 1 &&
                              sha256Of(_work + QStringLiteral("/home/Documents/survys/flood/phone.bin")) == sha256Of(source);
        _program->stop();

        std::sort(pingMs.begin(), pingMs.end());
        const auto percentile = [&](double q) { return pingMs.empty() ? 0.0 : pingMs[size_t(q * double(pingMs.size() - 1))]; };
        const double p99 = percentile(0.99);
        std::printf("\n| figure | measured | goal |\n|---|---|---|\n");
        std::printf("| phone's GET /ping p99 under the flood | %.2f ms (p50 %.2f, max %.2f; %zu answered, %d failed) | < 50 ms, none failed |\n",
                    p99, percentile(0.5), pingMs.empty() ? 0.0 : pingMs.back(), pingMs.size(), pingFailures);
        std::printf("| phone's upload of %.1f MiB under the flood | %s | admitted and complete |\n",
                    double(size) / (1024 * 1024),
                    uploaded == 1 ? qPrintable(QStringLiteral("complete in %1 s, %2").arg(uploadSeconds.load(), 0, 'f', 2)
                                                   .arg(sameFile ? QStringLiteral("byte-identical") : QStringLiteral("DIFFERS")))
                                  : qPrintable(QStringLiteral("FAILED: ") + uploadError));
        // 16 addresses with 32 each make a limit of 512 for the 1,024 uploads tried. In the next
        // row, 4 addresses with 8 each make 32 of the 64 streams.
        std::printf("| one-byte uploads admitted from 16 other addresses | %d of %d | at most %d (32 each) |\n", admitted.load(),
                    admitted.load() + refused.load(), 16 * 32);
        std::printf("| slow streams held at once from 4 other addresses | %d (reopened %d times) | at most 32 (8 each) |\n",
                    mostHeld.load(), reopened.load());
        // Every part has to hold: a p99 of exactly 50 ms or one failed ping is a miss, while 512
        // admitted uploads and 32 held streams are still within the goal.
        const bool held = p99 < 50 && pingFailures == 0 && uploaded == 1 && sameFile && admitted <= 16 * 32 && mostHeld <= 32;
        std::printf("\n%s\n", held ? "every goal held" : "GOAL MISSED");
        return held ? 0 : 1;
    }

private:
    const Options &_options;
    QString _work;
    std::unique_ptr<ProgramUnderBench> _program;
};

} // namespace

int main(int argc, char *argv[]) {
    // The crash run kills the server in the middle of requests, and writing to such a connection
    // raises SIGPIPE, which would end this process by default. Ignored, the write fails with an
    // error that can be handled.
    std::signal(SIGPIPE, SIG_IGN);
    // Has to exist before parseOptions runs, which asks it for the arguments and for the folder of
    // this executable.
    QCoreApplication application(argc, argv);
    const Options options = parseOptions(QCoreApplication::arguments().mid(1));
    QTemporaryDir work(QDir(options.dir).filePath(QStringLiteral("kelvaro-lan-faults-XXXXXX")));
    if (!work.isValid()) {
        std::fprintf(stderr, "bench_lan_faults: cannot create a folder in %s\n", qPrintable(options.dir));
        return 1;
    }
    // With `--keep` the sources, the program's log and, unless it was placed elsewhere, its home
    // stay for inspection. Otherwise the folder goes when `work` is destroyed at the end of main.
    work.setAutoRemove(!options.keep);
    int status = 1;
    // Each run is a temporary that is destroyed at the end of its statement, and the program
    // object it owns with it. That is before the work folder is removed.
    if (options.mode == QLatin1String("crash"))
        status = CrashRun(options, work.path()).run();
    else if (options.mode == QLatin1String("full-disk"))
        status = FullDiskRun(options, work.path()).run();
    else if (options.mode == QLatin1String("flood"))
        status = FloodRun(options, work.path()).run();
    else
        status = SoakRun(options, work.path()).run();
    std::fflush(stdout);
    return status;
}
