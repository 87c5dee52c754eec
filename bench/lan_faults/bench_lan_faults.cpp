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

#include <fcntl.h>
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

// The program is paired with this account, and the init and delete requests below name it too, so
// the two sides agree.
const QString kUid = QStringLiteral("fault-uid");

// One structure for all three modes. seed and uploads serve crash, home serves full-disk,
// mediaRoot serves both of these, and small, large and largeMiB serve soak. An option that the
// chosen mode does not use is accepted and has no effect.
struct Options {
    QString mode;
    QString kelvaro;
    QString dir = QStringLiteral("/var/tmp");
    QString home;
    QString mediaRoot;
    quint32 seed = 1;
    int uploads = 100;
    int small = 1000;
    int large = 10;
    qint64 largeMiB = 64;
    bool keep = false;
};

// Exits with 2, while a run with a failed check ends with 1.
[[noreturn]] void usageError(const QString &message) {
    std::fprintf(stderr,
                 "bench_lan_faults: %s\nusage: bench_lan_faults crash|full-disk|soak [--kelvaro PATH] [--dir DIR] "
                 "[--seed N] [--keep] [--uploads N] [--media-root DIR] [--home DIR] [--small N] [--large N] "
                 "[--large-mib N]\n",
                 qPrintable(message));
    std::exit(2);
}

Options parseOptions(const QStringList &arguments) {
    Options options;
    options.kelvaro = QCoreApplication::applicationDirPath() + QStringLiteral("/kelvaro");
    // value(0) gives an empty string when there are no arguments, which then fails the check of
    // the mode.
    options.mode = arguments.value(0);
    if (!QStringList{"crash", "full-disk", "soak"}.contains(options.mode))
        usageError(QStringLiteral("the first argument is crash, full-disk or soak"));
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString name = arguments[i];
        if (name == QLatin1String("--keep")) {
            options.keep = true;
            continue;
        }
        if (i + 1 >= arguments.size())
            usageError(name + QStringLiteral(" needs a value"));
        const QString value = arguments[++i];
        // Stays true for the options that take text; only the number conversions can clear it.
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
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // Multiplying by an odd number and xoring with a constant keeps different seeds apart, so each
    // upload gets its own bytes, and the same seed gives the same file again.
    quint64 state = 0x9E3779B97F4A7C15ull ^ (seed * 0xBF58476D1CE4E5B9ull);
    QByteArray block(1024 * 1024, Qt::Uninitialized);
    // A size of zero or less skips the loop and leaves an empty file.
    for (qint64 written = 0; written < size;) {
        for (qsizetype at = 0; at + 8 <= block.size(); at += 8) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            std::memcpy(block.data() + at, &state, 8);
        }
        // Cuts the last write to what is left: 2.5 MiB are written as 1, 1 and 0.5 MiB.
        const qint64 length = std::min<qint64>(size - written, block.size());
        if (file.write(block.constData(), length) != length)
            return false;
        written += length;
    }
    // flush() hands Qt's buffer to the kernel first; fdatasync alone would not cover bytes still
    // held in this process.
    return file.flush() && ::fdatasync(file.handle()) == 0;
}

QByteArray sha256Of(const QString &path) {
    QFile file(path);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // The fallback text has 12 bytes and a digest has 32, so an unreadable file never equals one
    // that was read.
    if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file))
        return QByteArray("<unreadable>");
    return hash.result();
}

// The session database as the program left it.
class SessionDatabase {
public:
    explicit SessionDatabase(const QString &path) {
        // Without SQLITE_OPEN_CREATE a missing database is an error and not a new, empty one that
        // would pass the check. Write access lets SQLite recover from the journal a killed process
        // left behind.
        if (sqlite3_open_v2(QFile::encodeName(path).constData(), &_db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
            // SQLite usually hands out a handle even when opening fails, and it must be closed
            // too. The null pointer afterwards marks the object as not open.
            sqlite3_close(_db);
            _db = nullptr;
        }
    }
    ~SessionDatabase() { sqlite3_close(_db); }
    bool isOpen() const { return _db != nullptr; }
    // Returns the first column of each row, with an empty string for NULL. An SQL error comes back
    // as a single text in angle brackets, so the integrity check sees something other than "ok".
    QStringList column(const char *sql) {
        QStringList values;
        sqlite3_stmt *statement = nullptr;
        if (!_db || sqlite3_prepare_v2(_db, sql, -1, &statement, nullptr) != SQLITE_OK)
            return {QStringLiteral("<cannot query: %1>").arg(QString::fromUtf8(_db ? sqlite3_errmsg(_db) : "not open"))};
        while (sqlite3_step(statement) == SQLITE_ROW) {
            const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(statement, 0));
            values << (text ? QString::fromUtf8(text) : QString());
        }
        sqlite3_finalize(statement);
        return values;
    }
    // A sound database answers with the single row "ok"; otherwise the rows describe the damage
    // and are joined into one line.
    QString integrity() { return column("PRAGMA integrity_check").join(QLatin1Char(' ')); }

private:
    sqlite3 *_db = nullptr;
};

// Where the program keeps its things under its home.
struct ProgramPaths {
    QString home;
    QString mediaRoot;
    // Lies under the home folder even when a separate media root is given.
    QString database() const { return home + QStringLiteral("/Documents/survys/upload_sessions.db"); }
    // The .cache part is the folder ProgramUnderBench passes as XDG_CACHE_HOME, so the two have to
    // be changed together.
    QString uploads() const { return home + QStringLiteral("/.cache/Kelvaro/Kelvaro Computer/uploads"); }
};

QStringList filesUnder(const QString &root, const QString &pattern) {
    QStringList found;
    // Hidden is needed because the copies searched for have names that begin with a dot.
    QDirIterator it(root, {pattern}, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        found << it.next();
    return found;
}

// Counts a step that failed and was tried again, by what the computer said.
class Tally {
public:
    // Called from the four phone threads, hence the lock.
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

QString answerKind(const UnexpectedAnswer &answer) {
    // Answers that agree in the status and the first 48 bytes of the body are counted as one kind
    // by Tally.
    return QStringLiteral("HTTP %1 %2").arg(answer.status).arg(QString::fromUtf8(answer.body.left(48)));
}

// --- crash ---------------------------------------------------------------------------

struct CrashUpload {
    QString name;
    QString source;
    QString surveyId;
    qint64 size = 0;
    // Empty until an init was answered; step() uses that to tell whether the upload still has to
    // be announced.
    QString uploadId;
    qint64 acknowledged = -1;  // pieces are sent in order: 0..acknowledged were answered "OK"
    bool completed = false;
    QByteArray sha256;
    const char *step = "init";  // the request under way
    // Counts all failures of this upload together, not only those in a row.
    int retries = 0;
};

// A step that keeps failing is a fault of its own, not something to wait out.
constexpr int kMaxRetriesPerUpload = 300;

// Four phone threads upload while the main thread kills and restarts the program at random
// moments. _up tells the phones whether to send, and _finished tells the main thread when to stop
// killing. Each CrashUpload belongs to one phone until the threads are joined and is read by
// verify() afterwards. Broken promises are collected in _violations and do not stop the run, so
// one run can report several.
class CrashRun {
public:
    CrashRun(const Options &options, QString work) : _options(options), _work(std::move(work)) {}

    int run() {
        _paths = {_work + QStringLiteral("/home"),
                  _options.mediaRoot.isEmpty() ? _work + QStringLiteral("/home/media") : _options.mediaRoot};
        // The seed fixes the file sizes and the waits between kills. Which request a kill hits
        // still depends on the timing of the threads.
        std::mt19937 random(_options.seed);
        std::printf("bench_lan_faults crash: %d uploads, media root %s\n", _options.uploads, qPrintable(_paths.mediaRoot));
        qint64 total = 0;
        // Every third upload has 6 to 24 MiB plus i bytes, the others 1 byte to 3 MiB. Of 100
        // uploads, 34 are of the larger kind (i = 0, 3, ... 99).
        for (int i = 0; i < _options.uploads; ++i) {
            CrashUpload upload;
            upload.name = QStringLiteral("crash-%1.bin").arg(i, 3, 10, QLatin1Char('0'));
            upload.source = _work + QStringLiteral("/sources/") + upload.name;
            upload.surveyId = QStringLiteral("survey-%1").arg(i % 7);
            // Mostly photos of one piece, some videos of several.
            upload.size = i % 3 == 0 ? qint64(std::uniform_int_distribution<qint64>(6, 24)(random)) * 1024 * 1024 + i
                                     : std::uniform_int_distribution<qint64>(1, 3 * 1024 * 1024)(random);
            QDir().mkpath(QFileInfo(upload.source).absolutePath());
            if (!writeSeeded(upload.source, upload.size, quint64(i) + 1)) {
                std::printf("cannot write %s\n", qPrintable(upload.source));
                return 1;
            }
            // Taken from the source before anything is sent; it goes into the complete request and
            // is compared with the stored file at the end.
            upload.sha256 = sha256Of(upload.source);
            total += upload.size;
            // The list has to be full before the phones start, because they hold references into
            // it and another push_back could move the elements.
            _uploads.push_back(upload);
        }
        std::printf("  %.1f MiB in all\n", double(total) / (1024 * 1024));

        _program = std::make_unique<ProgramUnderBench>(_options.kelvaro, _paths.home, kUid,
                                                       _work + QStringLiteral("/kelvaro.log"), QStringList{},
                                                       _paths.mediaRoot);
        if (!restart())
            return 1;

        const auto started = Clock::now();
        std::vector<std::thread> phones;
        for (int phone = 0; phone < 4; ++phone)
            phones.emplace_back([this, phone] { phoneWork(phone); });
        int kills = 0;
        while (_finished < int(_uploads.size())) {
            // The program gets 100 to 800 ms between kills. The wait is cut into 10 ms slices, so
            // the end of the last upload is noticed soon.
            const int waitMs = std::uniform_int_distribution<int>(100, 800)(random);
            for (int waited = 0; waited < waitMs && _finished < int(_uploads.size()); waited += 10)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (_finished >= int(_uploads.size()))
                break;
            // Cleared before the kill, so phones between two tries pause instead of using up
            // retries on a closed port. Requests already under way still fail, which is the case
            // under test.
            _up = false;
            _program->kill();
            ++kills;
            // Looks at the database while no program has it open and before the next start, so it
            // sees the state the kill left.
            checkDatabase(QStringLiteral("after kill %1").arg(kills));
            if (!restart())
                break;
        }
        // After the join no thread changes the uploads any more, and the program can be stopped
        // without cutting off a request.
        for (std::thread &phone : phones)
            phone.join();
        std::printf("  %d kills in %.0f s; %d uploads finished\n", kills, secondsSince(started), _finished.load());

        // One more start: its clean-up removes what no session owns.
        _program->stop();
        if (!restart())
            return 1;
        // Stopped again before verify(), so the database and folders hold still while they are
        // compared with each other.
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
        // The result is not checked; signIn prints its own message when it fails. _up is set only
        // afterwards, so the phones do not send before sign-in was tried.
        _program->signIn();
        _up = true;
        return true;
    }

    void fail(const QString &what) {
        // Phones and the main thread both report here; the lock guards the list and keeps the
        // output lines in the same order.
        std::lock_guard lock(_mutex);
        _violations << what;
        std::printf("  VIOLATION: %s\n", qPrintable(what));
    }

    void phoneWork(int phone) {
        // Deals out the uploads in turn: phone 1 takes 1, 5, 9 and so on, so no two phones touch
        // the same one.
        for (size_t at = size_t(phone); at < _uploads.size(); at += 4) {
            CrashUpload &upload = _uploads[at];
            bool resync = false;
            while (!upload.completed && !_stopping) {
                // After 301 failures the upload is reported and left incomplete. It still counts
                // as finished below, so run() does not wait for it.
                if (upload.retries > kMaxRetriesPerUpload) {
                    fail(QStringLiteral("%1: gave up after %2 tries at %3").arg(upload.name).arg(upload.retries).arg(QLatin1String(upload.step)));
                    break;
                }
                // Waiting for the program costs no retry. resync makes the next step ask what
                // survived before it sends more.
                if (!_up) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    resync = true;
                    continue;
                }
                try {
                    // Carries the upload as far as it can. An exception leaves the progress in the
                    // upload, and the next call goes on from there.
                    step(upload, resync);
                    resync = false;
                } catch (const UnexpectedAnswer &e) {
                    ++upload.retries;
                    _retries.add(QLatin1String(upload.step) + QStringLiteral(": ") + answerKind(e));
                    // The phone holds an id the program gave out, so an answer that the session is
                    // unknown is a violation and not just a failed try.
                    if (e.status == 404)
                        fail(QStringLiteral("%1: session %2 gone: %3").arg(upload.name, upload.uploadId, answerKind(e)));
                    resync = true;
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                } catch (const std::exception &e) {
                    ++upload.retries;
                    // Keeps only the text before the first colon, so messages that differ in their
                    // details fall under one count.
                    _retries.add(QLatin1String(upload.step) + QStringLiteral(": connection lost (") +
                                 QString::fromUtf8(e.what()).section(QLatin1Char(':'), 0, 0) + u')');
                    resync = true;
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
            }
            ++_finished;
        }
    }

    // Makes one pass over an upload: announce it if needed, ask for its state after an
    // interruption, send the missing pieces, complete it. Each field is updated only after the
    // matching answer arrived, so whatever request fails, the upload still describes what the
    // phone knows for sure. The connection is new for each call, since a kill breaks the old one.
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
            // If the answer is lost, uploadId stays empty and the next call announces the file
            // again. The first session may then remain in the database, which is what verify()
            // counts as sessions left open.
            const QString id = lan::init(connection, init);
            upload.uploadId = id;
            // A session that was just created has no pieces to ask about.
            resync = false;
        }
        if (resync) {
            // What the computer acknowledged must still be there after any crash.
            upload.step = "status";
            const qint64 last = lan::status(connection, upload.uploadId);
            // With piece 4 acknowledged, an answer of 3 is a lost piece. An answer of 5 is fine:
            // the piece was stored and only its answer was cut off, so sending goes on with 6.
            if (last < upload.acknowledged)
                fail(QStringLiteral("%1: lastChunk %2 after a restart, but piece %3 was acknowledged")
                         .arg(upload.name)
                         .arg(last)
                         .arg(upload.acknowledged));
            upload.acknowledged = std::max(upload.acknowledged, last);
        }
        const int fd = ::open(QFile::encodeName(upload.source).constData(), O_RDONLY | O_CLOEXEC);
        // Closes the file on an exception too; with hundreds of retries the descriptors would pile
        // up otherwise.
        const auto closeSource = qScopeGuard([fd] { ::close(fd); });
        // Starts with the first piece that has no acknowledgement: -1 gives piece 0. When all were
        // acknowledged the loop does nothing and only the complete is sent.
        for (qint64 piece = upload.acknowledged + 1; piece < pieceCount(upload.size); ++piece) {
            const FileRange range{fd, piece * kPieceSize, pieceLength(upload.size, piece)};
            upload.step = "piece";
            lan::putPiece(connection, upload.uploadId, piece, range, sha256Hex(range));
            // Set after putPiece returned without an exception, since from here on losing this
            // piece counts as a violation.
            upload.acknowledged = piece;
        }
        upload.step = "complete";
        // A kill can cut off this answer as well. completed then stays false and the next call
        // sends the same complete again, so the program has to accept a repeated one.
        lan::complete(connection, upload.uploadId, upload.sha256.toHex());
        upload.completed = true;
    }

    // Runs on the main thread only, which is why the counter needs no lock. A database that cannot
    // be opened is a violation like a damaged one.
    void checkDatabase(const QString &when) {
        SessionDatabase db(_paths.database());
        const QString integrity = db.isOpen() ? db.integrity() : QStringLiteral("cannot open");
        ++_databaseChecks;
        if (integrity != QLatin1String("ok"))
            fail(QStringLiteral("integrity check %1: %2").arg(when, integrity));
    }

    bool verify() {
        int identical = 0;
        for (const CrashUpload &upload : _uploads) {
            // The stored file is expected under the media root, in a folder named after the
            // survey, under the name it was announced with.
            const QString path = _paths.mediaRoot + u'/' + upload.surveyId + u'/' + upload.name;
            if (!upload.completed)
                fail(QStringLiteral("%1 never completed").arg(upload.name));
            else if (sha256Of(path) != upload.sha256)
                fail(QStringLiteral("%1 differs from what was sent (or is missing)").arg(path));
            else
                ++identical;
        }
        checkDatabase(QStringLiteral("at the end"));
        SessionDatabase db(_paths.database());
        // Every upload that finished has its session marked as completed, so those listed here
        // come from inits whose answer never arrived.
        const QStringList open = db.column("SELECT upload_id FROM upload_sessions WHERE completed = 0");
        const QStringList files = QDir(_paths.uploads()).entryList(QDir::Files);
        int orphans = 0;
        for (const QString &file : files) {
            // What follows the prefix is the upload id: "brevanta_upload_abc" belongs to session
            // abc. A file whose id is not among the open sessions has no owner and counts as an
            // orphan.
            if (!open.contains(file.mid(QStringLiteral("brevanta_upload_").size())))
                ++orphans;
        }
        // Searched through all survey folders. A copy in progress has this kind of name, and after
        // a stop none should be left.
        const QStringList copies = filesUnder(_paths.mediaRoot, QStringLiteral(".kelvaro-upload-*.part"));
        std::printf("\ncrash consistency: %d of %d completed files byte-identical; %d database integrity checks\n",
                    identical, int(_uploads.size()), _databaseChecks);
        std::printf("  sessions left open: %d (inits whose answer a kill cut off: the phone never learnt their id;\n"
                    "    removed with their files 24 h after their creation)\n",
                    int(open.size()));
        std::printf("  temporary files without a session after the clean-up: %d; copies (.part) left: %d\n", orphans,
                    int(copies.size()));
        // Open sessions are only reported, but files without a session and unfinished copies are
        // violations, because the last start should have removed them.
        if (orphans > 0)
            fail(QStringLiteral("%1 orphaned temporary files").arg(orphans));
        if (!copies.isEmpty())
            fail(QStringLiteral("%1 copies left in the media root").arg(copies.size()));
        _retries.print("steps tried again, by what the computer said");
        std::printf("  violations: %d\n", int(_violations.size()));
        return _violations.isEmpty();
    }

    // Only a reference, so the options in main have to outlive the run.
    const Options &_options;
    QString _work;
    ProgramPaths _paths;
    std::vector<CrashUpload> _uploads;
    std::unique_ptr<ProgramUnderBench> _program;
    // Atomic because the main thread writes it while the phones read it without a lock.
    std::atomic<bool> _up{false};
    std::atomic<bool> _stopping{false};
    std::atomic<int> _finished{0};
    int _databaseChecks = 0;
    Tally _retries;
    // Guards _violations; the tally has a lock of its own.
    std::mutex _mutex;
    QStringList _violations;
};

// --- full disk -------------------------------------------------------------------------

class FullDiskRun {
public:
    FullDiskRun(const Options &options, QString work) : _options(options), _work(std::move(work)) {}

    // Fills the two disks one after the other against the same running program: first the one with
    // the upload folder, then the media root. The first part deletes its file and filler, so the
    // second begins with the space it needs. Violations are collected, and both parts run even if
    // the first finds some.
    int run() {
        // There is no default for these two, unlike in the crash mode, because the run
        // deliberately fills the file systems they lie on.
        if (_options.home.isEmpty() || _options.mediaRoot.isEmpty())
            usageError(QStringLiteral("full-disk needs --home and --media-root on small file systems"));
        _paths = {_options.home, _options.mediaRoot};
        _program = std::make_unique<ProgramUnderBench>(_options.kelvaro, _paths.home, kUid,
                                                       _work + QStringLiteral("/kelvaro.log"), QStringList{},
                                                       _paths.mediaRoot);
        if (!_program->start())
            return 1;
        _program->signIn();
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
        // f_bavail leaves out the blocks reserved for the superuser, so this is the space an
        // ordinary process can use. -1 stands for a path that cannot be examined.
        return ::statvfs(QFile::encodeName(path).constData(), &info) == 0 ? qint64(info.f_bavail) * qint64(info.f_frsize) : -1;
    }

    void fail(const QString &what) {
        _violations << what;
        std::printf("  VIOLATION: %s\n", qPrintable(what));
    }

    // Uses a connection of its own, so it shows whether the program still accepts new ones and not
    // just serves the open one.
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
        // The survey name becomes the folder of the finished file, so the paths checked below
        // contain /disk/.
        request.surveyId = QStringLiteral("disk");
        request.mediaId = mediaId;
        return lan::init(connection, request);
    }

    // The upload folder's disk fills up: the piece that does not fit is refused as a chunk
    // error and not acknowledged, later pieces too, and the program keeps serving; once the
    // surveyor frees space, the same piece goes through.
    void piecesOnAFullDisk() {
        std::printf("\npieces while the upload folder's disk fills up\n");
        // Six whole pieces and a rest of 777 bytes, so the last piece is a short one.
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
        // Leaves about 24 MiB free. The upload has to be larger than that, or no piece is refused
        // and the check below reports that the disk never filled up.
        writeSeeded(filler, freeBytes(_paths.home) - 24 * 1024 * 1024, 1);
        qint64 acknowledged = -1;
        int refused = 0;
        QString firstRefusal;
        // Goes on from the last acknowledged piece, so a refused one is sent again. If piece 4
        // does not fit, it is tried three times and the loop ends with 3 as the last acknowledged.
        for (qint64 piece = 0; piece < pieceCount(size) && refused < 3; piece = acknowledged + 1) {
            try {
                lan::putPiece(connection, uploadId, piece, {fd, piece * kPieceSize, pieceLength(size, piece)});
                acknowledged = piece;
            } catch (const UnexpectedAnswer &e) {
                ++refused;
                if (firstRefusal.isEmpty())
                    firstRefusal = QStringLiteral("piece %1: HTTP %2 %3").arg(piece).arg(e.status).arg(QString::fromUtf8(e.body));
                // The only refusal that is accepted here is status 500 with this start of the
                // body; another one is recorded as a violation, but the loop goes on.
                if (e.status != 500 || !e.body.startsWith("Chunk error: "))
                    fail(QStringLiteral("piece %1 refused with %2").arg(piece).arg(answerKind(e)));
                // Asked over the same connection, which therefore has to survive the refusal. The
                // program must report exactly the pieces it acknowledged and not the one it
                // refused.
                const qint64 last = lan::status(connection, uploadId);
                if (last != acknowledged)
                    fail(QStringLiteral("lastChunk %1 after a refused piece; %2 acknowledged").arg(last).arg(acknowledged));
            }
        }
        // Pieces are numbered from 0, so the count is one more than the last index: 3 means four
        // pieces.
        std::printf("  %lld pieces acknowledged, then refused %d times: %s\n", acknowledged + 1, refused,
                    qPrintable(firstRefusal));
        if (refused == 0)
            fail(QStringLiteral("the disk never filled up"));
        std::printf("  /ping on a full disk: %s\n", pingAnswers() ? "answered" : "NO ANSWER");
        if (!pingAnswers())
            fail(QStringLiteral("/ping unanswered on a full disk"));
        // The surveyor frees space: the phone sends the refused piece again, and the rest.
        QFile::remove(filler);
        try {
            // Goes on with the same session and connection and sends only what is missing; the
            // earlier pieces must still be there for the complete to succeed.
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
            // The same media id and survey as in the init above.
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
        // Three whole pieces and a rest of 12345 bytes.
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
            // All pieces have to be accepted before the filler is written, so that the complete is
            // the only step that meets the full disk.
            for (qint64 piece = 0; piece < pieceCount(size); ++piece)
                lan::putPiece(connection, uploadId, piece, {fd, piece * kPieceSize, pieceLength(size, piece)});
            // Someone else's file takes the media root's space before the phone completes.
            writeSeeded(filler, freeBytes(_paths.mediaRoot) - size / 2, 2);
            // Only the refusal is caught here. A lost connection is another kind of exception and
            // goes to the outer handler, which records it as a violation.
            try {
                // The filler left room for half the file, so a copy into the media root cannot fit
                // and success would be wrong.
                lan::complete(connection, uploadId);
                fail(QStringLiteral("complete succeeded on a full media root"));
            } catch (const UnexpectedAnswer &e) {
                const QString refusal = QStringLiteral("HTTP %1 %2").arg(e.status).arg(QString::fromUtf8(e.body));
                std::printf("  complete on a full media root: %s\n", qPrintable(refusal));
                if (e.status != 500 || !e.body.startsWith("Complete failed: "))
                    fail(QStringLiteral("complete refused with %1").arg(refusal));
                // The last index, pieceCount - 1, shows that the session still holds every piece
                // after the refusal.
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
            HttpConnection connection("127.0.0.1", kProgramPort, std::chrono::seconds(60));
            // Only the complete is sent again, over a new connection; no piece is repeated, so it
            // depends on what the refused attempt kept.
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
        // Would find the unfinished copy of the refused complete if it had not been cleaned up.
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

    // Sends many uploads over 4 connections while one thread pings the program and another samples
    // its memory and descriptors. Each upload is compared with its source and then deleted, so the
    // files do not add up over the run. The two helper threads stop through one flag and are
    // joined before their results are read.
    int run() {
        const int count = _options.small + _options.large;
        std::printf("bench_lan_faults soak: %d small uploads and %d of %lld MiB over 4 connections, /ping every 50 ms\n",
                    _options.small, _options.large, _options.largeMiB);
        _program = std::make_unique<ProgramUnderBench>(_options.kelvaro, _work + QStringLiteral("/home"), kUid,
                                                       _work + QStringLiteral("/kelvaro.log"));
        if (!_program->start())
            return 1;
        _program->signIn();
        // No media root is passed to the program here, so its files are looked for in this folder
        // under its home.
        const QString mediaRoot = _work + QStringLiteral("/home/Documents/survys");
        QDir().mkpath(_work + QStringLiteral("/sources"));

        // The large ones spread out over the run.
        std::vector<qint64> items;
        for (int i = 0; i < count; ++i)
            items.push_back(i);
        const int spacing = count / std::max(1, _options.large);
        // Picks one item from the middle of each stretch. With 1000 small and 10 large uploads the
        // spacing is 101, so the large ones are 50, 151 and so on up to 959.
        const auto isLarge = [&](qint64 item) { return item % spacing == spacing / 2 && item / spacing < _options.large; };

        std::atomic<bool> stop{false};
        std::vector<double> pingMs;
        std::atomic<int> pingFailures{0};
        // Only this thread writes pingMs, and it is read after the join, so it needs no lock.
        std::thread probe([&] {
            HttpConnection connection("127.0.0.1", kProgramPort, std::chrono::seconds(10));
            while (!stop) {
                const auto started = Clock::now();
                try {
                    lan::ping(connection);
                    pingMs.push_back(secondsSince(started) * 1000);
                } catch (const std::exception &) {
                    // A failed ping is not timed, but a single one makes the whole soak fail.
                    ++pingFailures;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
        // A value of -1 stands for a figure that could not be read.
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
                // Samples when the count enters a new group of 50: from 49 to 51 the quotient goes
                // from 0 to 1. The test for a negative value is needed for the first sample,
                // because -1 / 50 is 0 as well.
                if (now / 50 != last / 50 || last < 0) {
                    std::lock_guard lock(sampleLock);
                    samples.push_back({now, _program->privateKiB().value_or(-1), _program->openDescriptors().value_or(-1)});
                    last = now;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });

        const auto started = Clock::now();
        // Counters are atomic because the work is spread over several connections, and the sampler
        // reads done in the meantime.
        std::atomic<qint64> bytes{0};
        std::atomic<int> mismatches{0};
        std::atomic<int> undeleted{0};
        try {
            runOnConnections({"127.0.0.1", kProgramPort, std::chrono::seconds(120)}, 4, items,
                             [&](HttpConnection &connection, int, qint64 item) {
                                 const bool large = isLarge(item);
                                 // Sizes follow from the item number, so each run sends the same
                                 // ones: item 1 has 20480 + 7919 = 28399 bytes, and a large one
                                 // has largeMiB plus item bytes.
                                 const qint64 size = large ? _options.largeMiB * 1024 * 1024 + item
                                                           : 20 * 1024 + (item * 7919) % (1024 * 1024);
                                 const QString name = QStringLiteral("soak-%1.bin").arg(item, 4, 10, QLatin1Char('0'));
                                 const QString source = _work + QStringLiteral("/sources/") + name;
                                 writeSeeded(source, size, quint64(item) + 11);
                                 const int fd = ::open(QFile::encodeName(source).constData(), O_RDONLY | O_CLOEXEC);
                                 // Closes and deletes the source after each upload, also when a
                                 // request throws, so the sources do not fill the disk.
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
                                 // The range from 0 to size covers the whole file, so this is the
                                 // checksum of the file and not of a piece.
                                 lan::complete(connection, uploadId, sha256Hex({fd, 0, size}));
                                 const QString finalPath = mediaRoot + u'/' + *init.surveyId + u'/' + name;
                                 // Compared before the delete request, which removes the stored
                                 // file.
                                 if (sha256Of(finalPath) != sha256Of(source))
                                     ++mismatches;
                                 DeleteRequest remove;
                                 remove.account.uid = kUid;
                                 remove.fileName = name;
                                 remove.surveyId = init.surveyId;
                                 if (!lan::deleteMedia(connection, remove))
                                     ++undeleted;
                                 bytes += size;
                                 // Counted last, after the delete, so done stands for uploads that
                                 // are over completely.
                                 ++done;
                             });
        } catch (const std::exception &e) {
            std::printf("  upload failed: %s\n", e.what());
            // Both threads have to be joined before the return, because destroying a std::thread
            // that is still joinable ends the process.
            stop = true;
            probe.join();
            sampler.join();
            return 1;
        }
        const double seconds = secondsSince(started);
        // A short rest before the last sample, which must be taken while the program still runs.
        // The sampler is active until stop is set, hence the lock.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        {
            std::lock_guard lock(sampleLock);
            samples.push_back({done.load(), _program->privateKiB().value_or(-1), _program->openDescriptors().value_or(-1)});
        }
        stop = true;
        // The probe ends before the program is stopped; otherwise the shutdown would show up as
        // failed pings.
        probe.join();
        sampler.join();
        _program->stop();

        std::printf("  %d uploads, %.1f MiB in %.0f s; %d files differed, %d deletes found nothing\n", done.load(),
                    double(bytes) / (1024 * 1024), seconds, mismatches.load(), undeleted.load());
        std::sort(pingMs.begin(), pingMs.end());
        // Needs the sorted list and takes the lower neighbour: for 200 answers p99 is index 197,
        // from 0.99 * 199 = 197.01.
        const auto percentile = [&](double q) { return pingMs.empty() ? 0.0 : pingMs[size_t(q * double(pingMs.size() - 1))]; };
        std::printf("  /ping: %zu answered, %d failed; p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", pingMs.size(),
                    pingFailures.load(), percentile(0.5), percentile(0.99), pingMs.empty() ? 0.0 : pingMs.back());
        std::printf("  %8s %14s %12s\n", "uploads", "private KiB", "descriptors");
        for (const Sample &sample : samples) {
            // Prints about every second sample: one at 102 uploads is shown and one at 51 is not.
            // The last sample is printed in any case.
            if (sample.done % 100 < 50 || &sample == &samples.back())
                std::printf("  %8d %14lld %12d\n", sample.done, sample.privateKiB, sample.descriptors);
        }
        // Flat after the warm-up: the first sample past 100 uploads against the last one.
        const auto warm = std::find_if(samples.begin(), samples.end(), [](const Sample &s) { return s.done >= 100; });
        bool flat = false;
        // With fewer than 100 uploads no sample qualifies, flat stays false and the run ends with
        // status 1, so small and large together have to reach 100.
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
            // Allows less than 4096 KiB of growth and at most two more descriptors between the
            // warm sample and the last. From 50000 to 54000 KiB passes, to 54096 does not. The
            // highest values in between are only printed.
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

} // namespace

int main(int argc, char *argv[]) {
    // Writing to a connection whose other end was killed raises SIGPIPE, which would end this
    // process; ignored, the write fails with an error instead.
    std::signal(SIGPIPE, SIG_IGN);
    QCoreApplication application(argc, argv);
    const Options options = parseOptions(QCoreApplication::arguments().mid(1));
    QTemporaryDir work(QDir(options.dir).filePath(QStringLiteral("kelvaro-lan-faults-XXXXXX")));
    if (!work.isValid()) {
        std::fprintf(stderr, "bench_lan_faults: cannot create a folder in %s\n", qPrintable(options.dir));
        return 1;
    }
    work.setAutoRemove(!options.keep);
    // Each run object is a temporary and is destroyed at the end of its statement. That stops the
    // program if it is still running, before the work folder with its home and log is removed.
    int status = 1;
    if (options.mode == QLatin1String("crash"))
        status = CrashRun(options, work.path()).run();
    else if (options.mode == QLatin1String("full-disk"))
        status = FullDiskRun(options, work.path()).run();
    else
        status = SoakRun(options, work.path()).run();
    std::fflush(stdout);
    return status;
}
