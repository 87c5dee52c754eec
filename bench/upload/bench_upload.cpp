// Ingest rate of the LAN upload routes, on 1 and 4 connections, with and without a checksum on
// every piece, beside nginx receiving the same bytes as 5 MiB PUTs and beside dd writing them,
// all to the same disk in one run; the same with the program's window shown against none; the
// program's private memory, the latency of complete and of GET /ping while pieces stream in.
// Every figure ends in one table beside its reference and its goal.
//   bench_upload [--size-mib N] [--runs N] [--dir DIR] [--parts kelvaro,nginx,dd,window]
//                [--kelvaro PATH] [--nginx PATH] [--env NAME=VALUE]... [--sign-in yes|no] [--keep]
//   scripts/test-services build/bin/bench_upload    with the demo cloud the sign-in uses
// The program under test is the real `kelvaro`, headless, under a temporary home in DIR; it
// listens on port 3511, so nothing else may hold that port. Traffic stays on 127.0.0.1.
// The part "window" uploads over 4 connections into a program started afresh for each upload,
// in turn with no window and with its window shown on the Transfers tab of a private X desktop
// (Xvfb, a tray host, the accessibility bus the tab is chosen through), then once more with Qt
// Quick's frame timing log on to count the frames drawn. The sign-in needs the demo cloud
// (cloud/start); with --sign-in no the program stays paired (the tab shows the same) but is not
// signed in to the cloud.
#include "lan_api.h"
#include "pairing.h"

#include "bench_common.h"
#include "bench_program.h"
#include "desktop_session.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <thread>
#include <vector>

using namespace kelvaro::phone;
using namespace kelvaro::bench;
using kelvaro::test::DesktopSession;
using Clock = std::chrono::steady_clock;

namespace {

const QString kBenchUid = QStringLiteral("bench-uid");
constexpr double kMiB = 1024.0 * 1024.0;

struct Options : RunOptions {
    // Looked up with contains, so the order and repeats of the names do not matter. The order in
    // which the parts run is fixed in Bench::run.
    QStringList parts{QStringLiteral("kelvaro"), QStringLiteral("nginx"), QStringLiteral("dd"), QStringLiteral("window")};
    QString kelvaro;
    QString nginx;
    // NAME=VALUE strings handed to each program under test, in the main rounds and the window
    // rounds alike; nginx and dd do not get them.
    QStringList env;
    bool signIn = true;
};

[[noreturn]] void usageError(const QString &message) {
    std::fprintf(stderr,
                 "bench_upload: %s\nusage: bench_upload [--size-mib N] [--runs N] [--dir DIR] [--parts kelvaro,nginx,dd,window] "
                 "[--kelvaro PATH] [--nginx PATH] [--env NAME=VALUE]... [--sign-in yes|no] [--keep]\n",
                 qPrintable(message));
    std::exit(2);
}

Options parseOptions(const QStringList &arguments) {
    Options options;
    // The default is the program beside this binary. applicationDirPath needs the application
    // object, so main makes that before it parses.
    options.kelvaro = QCoreApplication::applicationDirPath() + QStringLiteral("/kelvaro");
    const std::optional<QString> wrong = parseRunOptions(arguments, options, [&](const QString &name, const QString &value) {
        if (name == QLatin1String("--parts")) {
            // Empty names are dropped: "nginx,,dd" gives two parts, and "," gives none, which
            // leaves a run without measurements.
            options.parts = value.split(QLatin1Char(','), Qt::SkipEmptyParts);
            for (const QString &part : options.parts) {
                if (!QStringList{"kelvaro", "nginx", "dd", "window"}.contains(part))
                    usageError(QStringLiteral("unknown part %1").arg(part));
            }
        } else if (name == QLatin1String("--kelvaro")) {
            options.kelvaro = value;
        } else if (name == QLatin1String("--nginx")) {
            options.nginx = value;
        } else if (name == QLatin1String("--sign-in")) {
            if (value != QLatin1String("yes") && value != QLatin1String("no"))
                usageError(QStringLiteral("--sign-in takes yes or no"));
            options.signIn = value == QLatin1String("yes");
        } else if (name == QLatin1String("--env")) {
            if (!value.contains(QLatin1Char('=')))
                usageError(QStringLiteral("--env takes NAME=VALUE"));
            options.env << value;
        } else {
            // False tells parseRunOptions that the name is not one of the options known here.
            return false;
        }
        return true;
    });
    if (wrong)
        usageError(*wrong);
    return options;
}

double secondsSince(Clock::time_point start) {
    // Taken from the steady clock, so a change of the system time during a run does not alter a
    // duration.
    return std::chrono::duration<double>(Clock::now() - start).count();
}

QString fileSystemOf(const QString &path) {
    struct statfs info {};
    if (::statfs(QFile::encodeName(path).constData(), &info) != 0)
        return QStringLiteral("unknown");
    static const std::map<long, const char *> names{{0xEF53, "ext4"},          {0x58465342, "xfs"},
                                                     {0x9123683E, "btrfs"},     {0x01021994, "tmpfs"},
                                                     {0x794c7630, "overlayfs"}, {0x6969, "nfs"}};
    // A type that is not in the table is shown as its number in hex, so the report still tells two
    // file systems apart.
    const auto found = names.find(long(info.f_type));
    return found != names.end() ? QString::fromLatin1(found->second) : QStringLiteral("0x%1").arg(long(info.f_type), 0, 16);
}

// Whether file `a` holds exactly the first `length` bytes of file `b`.
bool sameContents(const QString &a, const QString &b, qint64 length) {
    // The sizes are compared first: `a` must be exactly `length` long, while `b` may be longer.
    // That lets the small warm-up file be checked against the start of the full source.
    QFile first(a), second(b);
    if (!first.open(QIODevice::ReadOnly) || !second.open(QIODevice::ReadOnly) || first.size() != length ||
        second.size() < length)
        return false;
    for (qint64 left = length; left > 0;) {
        // Blocks of at most 8 MiB keep the memory small whatever the file size: a length of 20 MiB
        // is read as 8, 8 and 4 MiB.
        const qint64 block = std::min<qint64>(left, 8 << 20);
        if (first.read(block) != second.read(block))
            return false;
        left -= block;
    }
    return true;
}

// The highest private (anonymous) memory of a process while it lives: what the server
// itself holds, without the shared library pages that VmHWM also counts.
class AnonymousMemorySampler {
public:
    explicit AnonymousMemorySampler(qint64 pid)
        : _thread([this, pid] {
              // The peak is the highest of samples taken about 20 ms apart, so a shorter spike can
              // fall between two of them. A reading that is missing counts as -1 and leaves the
              // peak as it was. Just this thread writes the peak, so reading it and storing the
              // maximum in two steps loses nothing.
              while (!_stop) {
                  _peakKiB = std::max<qint64>(_peakKiB, procStatusKiB(pid, "RssAnon:").value_or(-1));
                  std::this_thread::sleep_for(std::chrono::milliseconds(20));
              }
          }) {}
    ~AnonymousMemorySampler() { finish(); }
    // Joining before the read makes the returned peak final. A second call, such as the
    // destructor's after an explicit finish, finds no thread to join and returns the same value.
    qint64 finish() {
        _stop = true;
        if (_thread.joinable())
            _thread.join();
        return _peakKiB;
    }

private:
    std::atomic<bool> _stop{false};
    std::atomic<qint64> _peakKiB{-1};
    // Declared last, so that both atomics exist before the thread starts to use them.
    std::thread _thread;
};

quint16 freeLoopbackPort() {
    // The port in the address stays 0, which asks the kernel to pick a free one; getsockname then
    // reads back which it was. The socket is closed before returning so that nginx can bind the
    // port itself.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

void stopProcess(QProcess &process) {
    // Returning early lets callers use this on a process that has already ended or never started,
    // as startNginx, writeWithDd and the end of run do. A running one gets 5 s to end by itself
    // before it is killed, and 5 s more to be collected.
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished(5000);
    }
}


// With no values at all the figures stay 0, and count tells that case from real zeros.
struct Percentiles {
    size_t count = 0;
    double p50 = 0, p99 = 0, max = 0;
};

Percentiles percentiles(std::vector<double> values) {
    Percentiles result;
    result.count = values.size();
    if (values.empty())
        return result;
    std::sort(values.begin(), values.end());
    // Nearest rank: the smallest value with at least the share q of the values at or below it. For
    // 150 values p99 is rank ceil(148.5) = 149, index 148; for one value both ranks give index 0.
    // It needs a filled, sorted list and a q above 0.
    const auto at = [&](double q) { return values[size_t(std::ceil(q * double(values.size()))) - 1]; };
    result.p50 = at(0.50);
    result.p99 = at(0.99);
    result.max = values.back();
    return result;
}

// Asks GET /ping on its own kept-alive connection every 10 ms until stopped, timing each.
class PingProbe {
public:
    explicit PingProbe(quint16 port)
        : _thread([this, port] {
              HttpConnection connection("127.0.0.1", port, std::chrono::seconds(10));
              // The pause comes after the answer, so requests never overlap and a slow answer
              // spaces them further apart. The pauses alone of 100,000 rounds last 1000 s, which
              // bounds a probe that nobody stops.
              for (int i = 0; i < 100'000 && !_stop; ++i) {
                  const auto started = Clock::now();
                  try {
                      // An answer other than 200 counts as a failure and leaves no latency, so the
                      // percentiles describe the successful requests alone.
                      if (connection.request("GET", "/ping").status == 200)
                          _latenciesMs.push_back(secondsSince(started) * 1000);
                      else
                          ++_failures;
                  } catch (const std::exception &) {
                      ++_failures;
                  }
                  std::this_thread::sleep_for(std::chrono::milliseconds(10));
              }
          }) {}

    // An upload that fails midway leaves through here.
    ~PingProbe() { stop(); }

    // Stops and hands over the latencies in milliseconds.
    std::vector<double> finish() {
        // The vector has no lock. The probe's thread is its one writer, so the join in stop has to
        // come before the copy.
        stop();
        return _latenciesMs;
    }
    int failures() const { return _failures; }

private:
    void stop() {
        // The flag is looked at once per round, so the join can last as long as the request in
        // flight plus the 10 ms pause. Calling this again does nothing more, which lets the
        // destructor follow finish.
        _stop = true;
        if (_thread.joinable())
            _thread.join();
    }

    std::atomic<bool> _stop{false};
    std::vector<double> _latenciesMs;
    std::atomic<int> _failures{0};
    std::thread _thread;  // last: starts once the fields above exist
};

// The repetitions of one measurement, reported by their median.
struct Series {
    QString name;
    std::vector<double> seconds;

    // For an even number of runs this is the upper of the two middle values: 2, 3, 5 and 9 give 5.
    // It sorts a copy, so the runs keep the order in which they were measured.
    double median() const {
        std::vector<double> sorted = seconds;
        std::sort(sorted.begin(), sorted.end());
        return sorted.empty() ? 0 : sorted[sorted.size() / 2];
    }
};

// This text ends the series names, "1 connection" or "4 connections", and the report finds its
// series by those names. A change here must reach the names written out in reportFigures and
// reportWindowDetails too.
QString connectionsText(int connections) {
    return QStringLiteral("%1 connection%2").arg(connections).arg(connections > 1 ? "s" : "");
}

class Bench {
public:
    // The work folder belongs to the caller and has to outlive the bench: the source file, both
    // homes, the logs and nginx's files lie under it.
    Bench(Options options, QString work) : _options(std::move(options)), _work(std::move(work)) {}

    int run() {
        // The size fixes everything that follows: the number of pieces, the hashes, the byte
        // counts that are checked and the rates. It does not change after this.
        _size = _options.sizeMiB * 1024 * 1024;
        _pieces = pieceCount(_size);
        _source = _work + QStringLiteral("/source.bin");
        std::printf("bench_upload: %lld MiB in %lld pieces of 5 MiB, %d rounds; files in %s (%s)\n", _options.sizeMiB,
                    _pieces, _options.runs, qPrintable(_work), qPrintable(fileSystemOf(_work)));
        if (fileSystemOf(_work) == QLatin1String("tmpfs"))
            std::printf("  note: %s is in memory, not on a disk; use --dir to measure a disk\n", qPrintable(_work));
        if (!writeSourceFile(_source, _size)) {
            std::printf("cannot write the source file %s\n", qPrintable(_source));
            return 1;
        }
        // One descriptor serves all connections. Each piece carries its own offset into the file,
        // and the descriptor stays open until the report is done.
        _sourceFd = ::open(QFile::encodeName(_source).constData(), O_RDONLY | O_CLOEXEC);
        // The phone hashes its pieces on its own processor: worked out here before any timing.
        for (qint64 index = 0; index < _pieces; ++index)
            _pieceHashes.push_back(sha256Hex(piece(index)));

        const bool wantProgram = _options.parts.contains(QLatin1String("kelvaro"));
        const bool wantNginx = _options.parts.contains(QLatin1String("nginx"));
        bool ddWorks = _options.parts.contains(QLatin1String("dd"));
        // A part that was not asked for is not started, and it does not count as a failure.
        bool programUp = wantProgram && startProgram();
        bool nginxUp = wantNginx && startNginx();
        // A wanted server that did not come up makes the exit status 1 but does not end the run.
        // If nginx is missing, the program and dd are still measured and the nginx columns show
        // "-".
        bool ok = programUp == wantProgram && nginxUp == wantNginx;

        // Rounds interleave the servers and dd, and each round changes who goes first, so a
        // slow spell of the machine or the write-back of the run before hits them alike.
        QStringList ddVariants{QString(), QStringLiteral("conv=fdatasync"), QStringLiteral("oflag=dsync")};
        for (int round = 1; round <= _options.runs; ++round) {
            std::printf("\nround %d\n", round);
            for (const int connections : {1, 4}) {
                // The two values are the turns in order. Round 1 gives true, false, so the program
                // goes first; round 2 gives false, true, so nginx does.
                for (const bool programTurn : {round % 2 == 1, round % 2 == 0}) {
                    // The assignment inside the condition takes a failed server out of the
                    // remaining rounds, and the others go on. It is reached just while the server
                    // is up, so a failure is reported once.
                    if (programTurn && programUp && !(programUp = uploadToProgram(connections)))
                        ok = false;
                    // The same upload with a checksum on each piece, right after the plain one in
                    // the same turn, if that one succeeded.
                    if (programTurn && programUp && !(programUp = uploadToProgram(connections, QStringLiteral("kelvaro"), true)))
                        ok = false;
                    if (!programTurn && nginxUp && !(nginxUp = putToNginx(connections)))
                        ok = false;
                }
            }
            for (const QString &variant : ddVariants) {
                if (ddWorks && !(ddWorks = writeWithDd(variant)))
                    ok = false;
            }
            // Moves the first variant to the end: round 1 runs plain, fdatasync, dsync, and round
            // 2 runs fdatasync, dsync, plain.
            ddVariants.move(0, ddVariants.size() - 1);
        }

        if (_program)
            _program->stop();
        // The window runs start programs of their own on the same port.
        if (_options.parts.contains(QLatin1String("window")) && !compareWithWindow())
            ok = false;
        if (_nginx) {
            // Read before nginx is stopped, because the kernel's figures for a process go away
            // with it. If nginx has already ended, -1 remains and the report leaves its memory
            // out.
            _nginxPeakKiB = procStatusKiB(_nginx->processId(), "VmHWM:").value_or(-1);
            stopProcess(*_nginx);
        }
        // The report comes last because it joins the figures of the main rounds, the window runs
        // and nginx's memory.
        report();
        ::close(_sourceFd);
        return ok ? 0 : 1;
    }

private:
    void record(const QString &name, double seconds, const QString &more = {}) {
        // A series is made the first time its name is recorded, so the table lists the series in
        // the order in which they were first measured.
        auto found = std::find_if(_series.begin(), _series.end(), [&](const Series &s) { return s.name == name; });
        if (found == _series.end())
            found = _series.insert(_series.end(), Series{name, {}});
        found->seconds.push_back(seconds);
        // This is the rate of the one run just done; the tables work with the median of the series
        // instead.
        std::printf("  %-40s %7.0f MiB/s%s\n", qPrintable(name), double(_size) / kMiB / seconds, qPrintable(more));
        std::fflush(stdout);
    }

    // The pointer leads into _series and would dangle if record added another series. It is used
    // while reporting, when no more are added. Callers have to expect null for a measurement that
    // did not run.
    const Series *series(const QString &name) const {
        for (const Series &s : _series) {
            if (s.name == name && !s.seconds.empty())
                return &s;
        }
        return nullptr;
    }

    // Needs a series with at least one time: the median of an empty one is 0, and the rate would
    // divide by it. series() hands out none without times.
    double mibPerSecond(const Series &s) const { return double(_size) / kMiB / s.median(); }

    // Sends every piece of the source over `connections`, calling `put` for each; returns the
    // seconds from the first piece to the last answer.
    double sendPieces(quint16 port, int connections, const std::function<void(HttpConnection &, qint64)> &put) {
        const std::vector<qint64> order = orderPieces(0, _pieces, PieceOrder::Sequential, 0);
        // The clock covers the whole call, so what runOnConnections does to set up its connections
        // counts as well. An exception thrown by `put` is left for the caller to catch, and then
        // no time is recorded.
        const auto started = Clock::now();
        runOnConnections({"127.0.0.1", port, std::chrono::seconds(60)}, connections, order,
                         [&](HttpConnection &connection, int, qint64 index) { put(connection, index); });
        return secondsSince(started);
    }

    FileRange piece(qint64 index) const {
        // Of 12 MiB in pieces of 5 MiB, index 2 starts at 10 MiB and has 2 MiB left, which is why
        // the length is worked out from the whole size and the index.
        return {_sourceFd, index * kPieceSize, pieceLength(_size, index)};
    }

    bool startProgram() {
        std::printf("\nkelvaro: %s\n", qPrintable(_options.kelvaro));
        // The object is kept even if the start fails, so its log can still be reached; run goes by
        // the returned value, not by the pointer.
        _program = std::make_unique<ProgramUnderBench>(_options.kelvaro, _work + QStringLiteral("/home"), kBenchUid,
                                                       _work + QStringLiteral("/kelvaro.log"), _options.env);
        const auto started = Clock::now();
        if (!_program->start())
            return false;
        std::printf("  up after %.1f s\n", secondsSince(started));
        // Signed in as the phone would sign it in, the program may write the cloud record of
        // complete (the demo cloud's account emulator takes the unsigned token).
        if (_options.signIn && _program->signIn())
            std::printf("  signed in as \"%s\" by a token hand-over\n", qPrintable(kBenchUid));
        // A failed sign-in does not end the main part, unlike the window part: the uploads go on
        // without the line that says so.
        warmUp();
        // The order matters: the peak read here covers start-up and the warm-up upload, then the
        // mark is reset, so that later readings of VmHWM tell what receiving the large files took.
        _programStartupPeakKiB = procStatusKiB(_program->pid(), "VmHWM:").value_or(-1);
        resetPeakRss(_program->pid());
        return true;
    }

    // The piece count has to fit the byte count, as the caller sends just that many pieces. The
    // file name is also what checkDelivered searches for afterwards, so it must be told apart from
    // other uploads by name.
    static InitRequest initRequest(const QString &name, qint64 pieces, qint64 bytes) {
        InitRequest init;
        init.account.uid = kBenchUid;
        init.fileName = name;
        init.totalChunks = pieces;
        init.totalBytes = bytes;
        init.surveyId = QStringLiteral("bench-survey");
        init.mediaType = QStringLiteral("video");
        init.vehicleNumber = QStringLiteral("BENCH 1");
        init.ownerName = QStringLiteral("Bench");
        return init;
    }

    // The first cloud record after the demo cloud starts takes its emulator a second or two
    // to serve, which would swamp the first complete: a small upload goes first, and its
    // complete is shown on its own.
    void warmUp() {
        const QString name = QStringLiteral("bench-warm-up.bin");
        // One piece of 64 KiB. The minimum keeps it within the source file, from whose start it is
        // read.
        const InitRequest init = initRequest(name, 1, std::min<qint64>(_size, 64 * 1024));
        try {
            HttpConnection connection("127.0.0.1", kProgramPort, std::chrono::seconds(60));
            const QString uploadId = lan::init(connection, init);
            lan::putPiece(connection, uploadId, 0, {_sourceFd, 0, init.totalBytes});
            const auto started = Clock::now();
            lan::complete(connection, uploadId);
            std::printf("  first complete after start (a 64 KiB file; the cloud's first record): %.1f ms\n",
                        secondsSince(started) * 1000);
            // Besides comparing the bytes this removes the file, so the warm-up leaves nothing
            // behind on the disk.
            checkDelivered(name, init.totalBytes);
        } catch (const std::exception &e) {
            // Only printed: the measured upload that follows meets the same trouble if it lasts,
            // and reports it as a failure.
            std::printf("  warm-up upload failed: %s\n", e.what());
        }
    }

    void programFailed(const QString &what) {
        // The log's last lines are printed before the program is stopped, so they show its state
        // at the failure rather than its shutdown.
        std::printf("  kelvaro: %s\n  last lines of its log (%s):\n%s\n", qPrintable(what), qPrintable(_program->logPath()),
                    qPrintable(_program->lastLogLines(15)));
        _program->stop();
    }

    // Records the series "<label>[, piece checksums], <connections>"; the memory, ping and
    // complete figures of the report are those of the label "kelvaro" (the window runs keep
    // only their rates), /ping's of its runs on 4 connections.
    bool uploadToProgram(int connections, const QString &label = QStringLiteral("kelvaro"), bool checksums = false) {
        // The uploads, the nginx PUTs and the dd writes each call this before their clock starts,
        // so all three begin under the same conditions.
        settle(_work);
        // The whole label is compared, not its start: "kelvaro, no window" is a window run and
        // must not mix its memory and latencies into the main figures.
        const bool mainFigures = label == QLatin1String("kelvaro");
        // The plain upload and the one with checksums share this name. That works because
        // checkDelivered removes the file after each upload.
        const QString name = QStringLiteral("bench-%1.bin").arg(connections);
        const InitRequest init = initRequest(name, _pieces, _size);
        try {
            // This connection carries init and complete; the pieces travel over others made for
            // sendPieces. The timing of complete therefore contains no connection set-up.
            HttpConnection control("127.0.0.1", kProgramPort, std::chrono::seconds(30));
            const QString uploadId = lan::init(control, init);
            // The probe and the sampler start after init and are finished before complete, so they
            // cover the time in which pieces arrive, and no ping runs beside the timed complete.
            // If a piece fails, their destructors stop both threads on the way to the handlers.
            PingProbe probe(kProgramPort);
            AnonymousMemorySampler memory(_program->pid());
            const std::optional<double> processorBefore = processorSeconds(_program->pid());
            // Wall clock times beside the steady clock of sendPieces: the frame log and the
            // accessibility listener stamp their lines with the time of day, and these two moments
            // cut the upload out of them.
            _uploadStarted = QDateTime::currentDateTime();
            const double seconds = sendPieces(kProgramPort, connections, [&](HttpConnection &connection, qint64 index) {
                // The hashes were worked out before the rounds, so a run with checksums is not
                // slowed by this side's hashing. Without checksums the piece goes out with no hash
                // at all.
                lan::putPiece(connection, uploadId, index, piece(index),
                              checksums ? std::optional(_pieceHashes[size_t(index)]) : std::nullopt);
            });
            _uploadEnded = QDateTime::currentDateTime();
            // Read before the probe is joined, so that the wait for its last answer stays out. The
            // difference still holds the work for the pings: 12.5 s before and 14.0 s after give
            // 1.5 s.
            const std::optional<double> processorAfter = processorSeconds(_program->pid());
            const std::vector<double> pings = probe.finish();
            const qint64 anonymousPeakKiB = memory.finish();
            if (mainFigures) {
                _programAnonymousPeakKiB = std::max(_programAnonymousPeakKiB, anonymousPeakKiB);
                // Both kinds of upload over 4 connections come through here, so the ping figures
                // mix runs with and without checksums.
                if (connections == 4) {
                    _pingMs.insert(_pingMs.end(), pings.begin(), pings.end());
                    _pingFailures += probe.failures();
                }
            }

            const auto completeStarted = Clock::now();
            lan::complete(control, uploadId);
            const double completeMs = secondsSince(completeStarted) * 1000;
            if (mainFigures)
                _completeMs.push_back(completeMs);
            // Builds names such as "kelvaro, piece checksums, 4 connections". The part after the
            // last comma has to stay the connection count, because nginxFor cuts it off to find
            // the matching nginx series.
            const QString seriesName =
                label + (checksums ? QStringLiteral(", piece checksums, ") : QStringLiteral(", ")) + connectionsText(connections);
            QString more = QStringLiteral("   complete %1 ms").arg(completeMs, 0, 'f', 1);
            // Both readings are needed for a difference. Without them the upload is still
            // recorded, just with no processor time.
            if (processorBefore && processorAfter) {
                _processorSeconds[seriesName].push_back(*processorAfter - *processorBefore);
                more += QStringLiteral(", the program's processor %1 s").arg(*processorAfter - *processorBefore, 0, 'f', 2);
            }
            record(seriesName, seconds, more);
        } catch (const UnexpectedAnswer &e) {
            // This handler stands first so that the answer's body, cut to 300 bytes, gets into the
            // message beside the error text.
            programFailed(QStringLiteral("%1: %2").arg(QString::fromUtf8(e.what()), QString::fromUtf8(e.body.left(300))));
            return false;
        } catch (const std::exception &e) {
            programFailed(QString::fromUtf8(e.what()));
            return false;
        }
        // The mark has grown since the reset in startProgram, so this is the peak over the uploads
        // so far. A reading that is missing gives -1 and cannot lower it.
        if (mainFigures)
            _programPeakKiB = std::max(_programPeakKiB, procStatusKiB(_program->pid(), "VmHWM:").value_or(-1));
        // A missing or differing file is printed as a warning. The upload keeps its rate and still
        // counts as done.
        checkDelivered(name, _size);
        return true;
    }

    // The window part: rounds of a program with no window and one with its window on the
    // Transfers tab, each started afresh (they share port 3511), the order turning each
    // round; then one more windowed upload that counts the frames drawn.
    bool compareWithWindow() {
        std::printf("\nwindow: %lld MiB over 4 connections into a program with no window and into one showing the "
                    "Transfers tab\n",
                    _options.sizeMiB);
        // One desktop serves the whole part; the programs come and go on it. It ends when this
        // method returns.
        DesktopSession desktop;
        if (!desktop.start(true)) {
            std::printf("  no desktop: %s\n", qPrintable(desktop.error()));
            return false;
        }
        for (int round = 1; round <= _options.runs; ++round) {
            std::printf("\nwindow round %d\n", round);
            // Round 1 goes without the window first and round 2 with it first, so neither kind
            // gains from its place in the round.
            for (const bool window : {round % 2 == 0, round % 2 == 1}) {
                // A failure here ends the whole window part. Rates recorded before it stay in
                // their series and still reach the report.
                if (!uploadWithFreshProgram(desktop, window ? WindowMode::Shown : WindowMode::None))
                    return false;
            }
        }
        std::printf("\nframe count\n");
        // Counted in a run of its own, under its own series name, so that the cost of writing a
        // log line per frame stays out of the comparison between window and no window.
        return uploadWithFreshProgram(desktop, WindowMode::ShownCountingFrames);
    }

    enum class WindowMode { None, Shown, ShownCountingFrames };

    bool uploadWithFreshProgram(const DesktopSession &desktop, WindowMode mode) {
        // Starts from the user's variables, so both kinds of run have those in common and differ
        // by the desktop's.
        QStringList env = _options.env;
        if (mode != WindowMode::None) {
            const QProcessEnvironment desktopEnv = desktop.environment();
            // Just these are taken from the desktop's environment. One that it does not set is
            // passed on with an empty value.
            for (const char *name :
                 {"DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "QT_QPA_PLATFORM", "QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "QT_ACCESSIBILITY"})
                env << QString::fromLatin1(name) + u'=' + desktopEnv.value(QString::fromLatin1(name));
        }
        // Qt Quick then logs one line per frame drawn ("frame rendered in ...").
        if (mode == WindowMode::ShownCountingFrames)
            env << QStringLiteral("QSG_RENDER_TIMING=1");
        // countFrames later reads this file. Runs without a window write elsewhere, so their lines
        // do not mix with those of the windowed runs.
        const QString log = _work + (mode == WindowMode::None ? QStringLiteral("/kelvaro-no-window.log")
                                                              : QStringLiteral("/kelvaro-window.log"));
        // Replaces the program of the main part or of the run before. The window runs share one
        // home, apart from the home of the main rounds.
        _program = std::make_unique<ProgramUnderBench>(_options.kelvaro, _work + QStringLiteral("/home-window"), kBenchUid,
                                                       log, env);
        // Covers each way out below, so port 3511 is given up before the next program starts.
        // Afterwards _program is null, and the methods that use it, such as uploadToProgram and
        // checkDelivered, must not be called until another is made.
        const auto done = qScopeGuard([this] {
            _program->stop();
            _program.reset();
        });
        if (!_program->start())
            return false;
        if (_options.signIn && !_program->signIn())
            return false;
        // The warm-up goes before the tab is opened: showTransfersTab waits for the text shown
        // while nothing is being received.
        warmUp();
        if (mode != WindowMode::None && !showTransfersTab(desktop))
            return false;
        // The dashboard's first queries and writes settle alike in both kinds of run; with the
        // window, these seconds show the tab at rest.
        const QDateTime restFrom = QDateTime::currentDateTime();
        // The pause is also made without a window, so both kinds of upload start equally long
        // after the warm-up. The two times around it mark the span in which countFrames counts
        // frames at rest.
        QThread::sleep(3);
        const QDateTime restTo = QDateTime::currentDateTime();
        // The shown texts that change, as a screen reader hears them: one change of the active
        // card's percentage is one update of the list drawn.
        QProcess listener;
        if (mode == WindowMode::ShownCountingFrames) {
            listener.setProcessEnvironment(desktop.environment());
            listener.start(QStringLiteral("/usr/bin/python3"),
                           {QStringLiteral(KELVARO_SOURCE_DIR "/bench/upload/name_changes.py"), QStringLiteral("Kelvaro Computer")});
            // The first output is taken as the sign that it listens. Without this wait the upload
            // could begin before it does, and early changes would be missed. If nothing comes
            // within 10 s, the upload and the frame count still go ahead.
            if (!listener.waitForReadyRead(10'000))
                std::printf("  the accessibility listener did not start: %s\n", listener.readAllStandardError().constData());
        }
        // With the connection count added these become the series names that the report looks up,
        // so the wording has to agree with reportFigures and reportWindowDetails.
        const QString label = mode == WindowMode::None ? QStringLiteral("kelvaro, no window")
                              : mode == WindowMode::Shown ? QStringLiteral("kelvaro, window on Transfers tab")
                                                          : QStringLiteral("kelvaro, window, frame timing log on");
        if (!uploadToProgram(4, label))
            return false;
        if (mode == WindowMode::ShownCountingFrames) {
            // This must come before countListUpdates, which takes its number of one-second slots
            // from the list filled here.
            countFrames(log, restFrom, restTo);
            // Closing its input is how the listener is told to end. Its output is read after it
            // has finished, so the last changes are included; one that does not finish within 30 s
            // is stopped and its output is not used.
            listener.closeWriteChannel();
            if (listener.waitForFinished(30'000)) {
                const QByteArray changes = listener.readAllStandardOutput();
                // The raw lines are kept in the work folder, which outlives the run just with
                // --keep.
                QFile kept(_work + QStringLiteral("/name-changes.txt"));
                if (kept.open(QIODevice::WriteOnly))
                    kept.write(changes);
                countListUpdates(changes);
            }
            else
                stopProcess(listener);
        }
        return true;
    }

    // Chooses the tab "लाइव सिंक" as a screen reader does, and waits until it shows.
    bool showTransfersTab(const DesktopSession &desktop) {
        const QString app = QStringLiteral("Kelvaro Computer");
        const auto waitFor = [&](const QString &name) {
            // The first pass runs at once because the clock is not yet valid, and starts it. Later
            // passes follow a pause of 300 ms, until 30 s are over. The name is thus looked for at
            // least once, however slow the desktop answers.
            for (QElapsedTimer clock; !clock.isValid() || clock.elapsed() < 30'000; QThread::msleep(300)) {
                if (!clock.isValid())
                    clock.start();
                if (desktop.shownNames(app).contains(name))
                    return true;
            }
            return false;
        };
        // Three steps in order: the tab exists, it is chosen, and the text of the idle tab
        // appears. The last one proves that the choice took effect; without it the upload could
        // start with another tab on screen.
        if (!waitFor(QStringLiteral("page tab: लाइव सिंक")) || !desktop.act(app, QStringLiteral("page tab"), QStringLiteral("लाइव सिंक")) ||
            !waitFor(QStringLiteral("label: मीडिया की प्रतीक्षा में (फ़ाइलें प्राप्त करने के लिए तैयार)"))) {
            // The names shown at that moment go into the message, which tells a changed label from
            // a window that never appeared.
            programFailed(QStringLiteral("the Transfers tab did not show; it showed: ") +
                          desktop.shownNames(app).join(QStringLiteral(", ")));
            return false;
        }
        return true;
    }

    // Frames per second from the frame timing lines of the program's log: with the tab at
    // rest (from `restFrom` to `restTo`) and during the upload.
    void countFrames(const QString &log, const QDateTime &restFrom, const QDateTime &restTo) {
        QFile file(log);
        if (!file.open(QIODevice::ReadOnly))
            return;
        std::vector<QDateTime> frames;
        while (!file.atEnd()) {
            // The text before a line's first space is read as an ISO time with milliseconds, to be
            // compared with the wall clock times noted around the pause and the upload.
            const QByteArray line = file.readLine();
            // The threaded render loop of Qt 6.4 says "frame rendered in", others "Frame rendered with".
            if (line.contains("frame rendered in") || line.contains("Frame rendered with"))
                frames.push_back(QDateTime::fromString(QString::fromLatin1(line.left(line.indexOf(' '))), Qt::ISODateWithMs));
        }
        // One slot per second begun: an upload of 12,340 ms gets (12,340 + 999) / 1000 = 13 slots.
        // There is at least one, so the indexing below and the minimum and maximum in the report
        // have something to work on.
        std::vector<int> perSecond(size_t(std::max<qint64>(1, (_uploadStarted.msecsTo(_uploadEnded) + 999) / 1000)), 0);
        int atRest = 0, during = 0;
        // The longest the window went without a frame while the pieces came in.
        QDateTime previous = _uploadStarted;
        _largestFrameGapMs = 0;
        // As `previous` begins at the upload's start, the wait for the first frame counts as a gap
        // too. Frames at 40, 90 and 250 ms give gaps of 40, 50 and 160 ms, and the longest ends
        // 250 ms into the upload.
        for (const QDateTime &at : frames) {
            if (at >= restFrom && at < restTo)
                ++atRest;
            if (at >= _uploadStarted && at <= _uploadEnded) {
                ++during;
                // The slot is capped at the last one: an upload of exactly 12,000 ms has 12 slots,
                // and a frame at its very end would otherwise go to index 12.
                ++perSecond[std::min(perSecond.size() - 1, size_t(_uploadStarted.msecsTo(at) / 1000))];
                if (previous.msecsTo(at) > _largestFrameGapMs) {
                    _largestFrameGapMs = previous.msecsTo(at);
                    _largestFrameGapEndsAfterMs = _uploadStarted.msecsTo(at);
                }
                previous = at;
            }
        }
        // The stretch from the last frame to the end of the upload is a gap as well, which the
        // loop cannot see because no frame closes it.
        if (during > 0 && previous.msecsTo(_uploadEnded) > _largestFrameGapMs) {
            _largestFrameGapMs = previous.msecsTo(_uploadEnded);
            _largestFrameGapEndsAfterMs = _uploadStarted.msecsTo(_uploadEnded);
        }
        // Counts the frames of the whole log, also those outside both spans. That lets the report
        // tell a log without timing lines from an upload that drew nothing.
        _frameLines = int(frames.size());
        // Frames times 1000 over milliseconds: 180 frames in 3000 ms are 60 per second.
        _framesAtRestPerSecond = double(atRest) * 1000 / double(restFrom.msecsTo(restTo));
        _framesDuringUpload = during;
        _uploadSeconds = double(_uploadStarted.msecsTo(_uploadEnded)) / 1000;
        _framesPerSecond = perSecond;
    }

    // The completed file holds the source's bytes; then it goes, to keep the disk free.
    void checkDelivered(const QString &name, qint64 length) {
        // Searches the whole home, so the check does not depend on the folder the program chooses.
        // The first file of that name is the one checked.
        QDirIterator files(_program->home(), {name}, QDir::Files, QDirIterator::Subdirectories);
        if (!files.hasNext()) {
            std::printf("  warning: %s is nowhere under the program's home after complete\n", qPrintable(name));
            return;
        }
        const QString path = files.next();
        if (!sameContents(path, _source, length))
            std::printf("  warning: %s differs from the bytes sent\n", qPrintable(path));
        // The next upload with as many connections has the same name. A file left here could be
        // found in its place and hide a failed delivery.
        QFile::remove(path);
    }

    QString nginxBinary() const {
        if (!_options.nginx.isEmpty())
            return _options.nginx;
        // The system folders are tried first because an ordinary user's PATH often leaves them
        // out. A path given with --nginx is taken as it is, and a wrong one shows up when nginx is
        // started.
        const QString found = QStandardPaths::findExecutable(QStringLiteral("nginx"), {"/usr/sbin", "/usr/local/sbin"});
        return found.isEmpty() ? QStandardPaths::findExecutable(QStringLiteral("nginx")) : found;
    }

    bool startNginx() {
        const QString binary = nginxBinary();
        std::printf("nginx: %s\n", qPrintable(binary.isEmpty() ? QStringLiteral("not found") : binary));
        if (binary.isEmpty()) {
            std::printf("  install the Debian package nginx (its binary has the DAV module)\n");
            return false;
        }
        _nginxPrefix = _work + QStringLiteral("/nginx");
        // These folders have to exist before nginx starts: its configuration puts the error log,
        // the temporary bodies and the stored files in them.
        for (const char *sub : {"/root/bench", "/body", "/logs"})
            QDir().mkpath(_nginxPrefix + QLatin1String(sub));
        // In the configuration below, the body limit of 6m leaves room for a 5 MiB piece, and the
        // high keepalive_requests stops nginx from closing a connection midway through a long run.
        // create_full_put_path makes the folder "run", which putToNginx removes before each
        // upload.
        _nginxPort = freeLoopbackPort();
        // One process and one event loop, as the program has; bodies go to temporary files on
        // the same disk and are renamed into place.
        const QByteArray config = QStringLiteral(
                                      "daemon off;\n"
                                      "master_process off;\n"
                                      "worker_processes 1;\n"
                                      "pid %1/nginx.pid;\n"
                                      "error_log %1/logs/error.log warn;\n"
                                      "events { worker_connections 64; }\n"
                                      "http {\n"
                                      "  access_log off;\n"
                                      "  default_type application/octet-stream;\n"
                                      "  client_body_temp_path %1/body;\n"
                                      "  client_max_body_size 6m;\n"
                                      "  keepalive_requests 100000;\n"
                                      "  server {\n"
                                      "    listen 127.0.0.1:%2;\n"
                                      "    root %1/root;\n"
                                      "    location /bench/ { dav_methods PUT; create_full_put_path on; }\n"
                                      "  }\n"
                                      "}\n")
                                      .arg(_nginxPrefix)
                                      .arg(_nginxPort)
                                      .toUtf8();
        QFile configFile(_nginxPrefix + QStringLiteral("/nginx.conf"));
        if (!configFile.open(QIODevice::WriteOnly) || configFile.write(config) != config.size())
            return false;
        // Closing writes out what is still buffered, so nginx finds the whole configuration when
        // it starts.
        configFile.close();

        _nginx = std::make_unique<QProcess>();
        _nginx->setProcessChannelMode(QProcess::MergedChannels);
        _nginx->setStandardOutputFile(_nginxPrefix + QStringLiteral("/logs/output.log"));
        _nginx->start(binary, {QStringLiteral("-p"), _nginxPrefix, QStringLiteral("-c"), configFile.fileName(),
                               QStringLiteral("-e"), _nginxPrefix + QStringLiteral("/logs/error.log")});
        bool up = _nginx->waitForStarted(10000);
        // At most 100 tries with 50 ms between them, so about 5 s plus the time the tries take. A
        // started process does not mean that the port is open yet, hence the question to the port
        // itself.
        for (int i = 0; up && i < 100 && !portAnswers(_nginxPort); ++i) {
            up = _nginx->state() == QProcess::Running;
            QThread::msleep(50);
        }
        // Asked once more, because the loop also ends when its tries run out.
        if (!up || !portAnswers(_nginxPort)) {
            std::printf("  nginx did not start:\n%s\n",
                        qPrintable(lastLines(_nginxPrefix + QStringLiteral("/logs/error.log"), 10)));
            stopProcess(*_nginx);
            return false;
        }
        return true;
    }

    bool putToNginx(int connections) {
        const QString folder = _nginxPrefix + QStringLiteral("/root/bench/run");
        // Removed before the clock starts, so each piece is written as a new file and the byte
        // count at the end has no leftovers in it.
        QDir(folder).removeRecursively();
        settle(_work);
        try {
            const double seconds = sendPieces(_nginxPort, connections, [&](HttpConnection &connection, qint64 index) {
                const QByteArray target = "/bench/run/piece-" + QByteArray::number(index);
                const HttpAnswer answer =
                    connection.request("PUT", target, {{"Content-Type", "application/octet-stream"}}, piece(index));
                // WebDAV answers 201 for a file it creates and 204 for one it replaces. Another
                // status ends the upload, since its time would not stand for stored bytes.
                if (answer.status != 201 && answer.status != 204)
                    throw UnexpectedAnswer(QStringLiteral("nginx answered %1").arg(answer.status), answer.status, answer.body);
            });
            record(QStringLiteral("nginx DAV PUT, ") + connectionsText(connections), seconds);
        } catch (const std::exception &e) {
            std::printf("  nginx: %s\n", e.what());
            // The caller drops nginx for the remaining rounds; the rates it has earned so far stay
            // in the report.
            stopProcess(*_nginx);
            return false;
        }
        // Adds up the stored files outside the timed part. A difference is a warning and does not
        // take back the recorded rate.
        qint64 stored = 0;
        for (QDirIterator files(folder, QDir::Files); files.hasNext();)
            stored += QFileInfo(files.next()).size();
        if (stored != _size)
            std::printf("  warning: nginx stored %lld bytes, not %lld\n", stored, _size);
        return true;
    }

    bool writeWithDd(const QString &variant) {
        const QString target = _work + QStringLiteral("/dd.out");
        // Removed first, so dd writes a new file each time instead of overwriting the old one.
        QFile::remove(target);
        settle(_work);
        // The block is as large as a piece. With oflag=dsync that means one sync per 5 MiB, as in
        // the program, while conv=fdatasync syncs once at the end and the plain form not at all.
        QStringList arguments{QStringLiteral("if=") + _source, QStringLiteral("of=") + target, QStringLiteral("bs=5M"),
                              QStringLiteral("status=none")};
        if (!variant.isEmpty())
            arguments << variant;
        const QString name = (QStringLiteral("dd bs=5M ") + variant).trimmed();
        QProcess dd;
        dd.setProcessChannelMode(QProcess::MergedChannels);
        const auto started = Clock::now();
        dd.start(QStringLiteral("dd"), arguments);
        // waitForFinished is also false when dd could not be started, so that case ends here too.
        // The limit is 600 s.
        const bool ok = dd.waitForFinished(600'000) && dd.exitStatus() == QProcess::NormalExit && dd.exitCode() == 0;
        // Includes starting and ending the dd process.
        const double seconds = secondsSince(started);
        if (!ok) {
            std::printf("  %s failed: %s\n", qPrintable(name), dd.readAll().constData());
            stopProcess(dd);
            return false;
        }
        record(name, seconds);
        QFile::remove(target);
        return true;
    }

    void report() const {
        std::printf("\nmedians of %d rounds%-20s %9s %9s %9s %12s\n", _options.runs, "", "MiB/s", "x nginx", "x dd",
                    "x dd dsync");
        // Null when dd was not asked for or failed in its first run. The columns that depend on it
        // then show "-".
        const Series *dd = series(QStringLiteral("dd bs=5M"));
        const Series *dsync = series(QStringLiteral("dd bs=5M oflag=dsync"));
        const auto ratio = [this](const Series &s, const Series *reference) {
            return reference ? QString::number(mibPerSecond(s) / mibPerSecond(*reference), 'f', 2) : QStringLiteral("-");
        };
        for (const Series &s : _series) {
            QString nginx = QStringLiteral("-"), disk = QStringLiteral("-"), synced = QStringLiteral("-");
            // The window series start with this name as well and are compared too, with nginx on 4
            // connections. The rows of nginx and dd keep their dashes.
            if (s.name.startsWith(QLatin1String("kelvaro"))) {
                nginx = ratio(s, nginxFor(s.name));
                disk = ratio(s, dd);
                synced = ratio(s, dsync);  // the program syncs every piece too
            }
            std::printf("%-40s %9.0f %9s %9s %12s\n", qPrintable(s.name), mibPerSecond(s), qPrintable(nginx),
                        qPrintable(disk), qPrintable(synced));
        }
        // With 1024 MiB in 205 pieces, medians of 3.05 s and 1.00 s give 2050 ms over 205 syncs,
        // 10 ms each.
        if (dd && dsync && _pieces > 0)
            std::printf("a sync per 5 MiB piece costs %.1f ms (dd oflag=dsync against plain dd)\n",
                        (dsync->median() - dd->median()) * 1000 / double(_pieces));
        if (_nginxPeakKiB > 0)
            std::printf("nginx peak RSS: %.1f MiB\n", double(_nginxPeakKiB) / 1024);
        if (_programPeakKiB > 0)
            std::printf("kelvaro peak RSS while receiving: %.1f MiB (start-up peak %.1f MiB; the rest beside its private "
                        "memory is shared library pages)\n",
                        double(_programPeakKiB) / 1024, double(_programStartupPeakKiB) / 1024);
        reportWindowDetails();
        reportFigures();
        std::fflush(stdout);
    }

    // The nginx series a program series compares with: the same number of connections.
    const Series *nginxFor(const QString &name) const {
        // The section after the last comma keeps its leading space: from "kelvaro, piece
        // checksums, 4 connections" comes " 4 connections", which completes "nginx DAV PUT, 4
        // connections". The checksum runs thus share a reference with the plain ones.
        return series(QStringLiteral("nginx DAV PUT,") + name.section(QLatin1Char(','), -1));
    }

    // Every figure beside its reference and its goal, in one table.
    void reportFigures() const {
        // Finished texts for printing. The goal stands beside the figure for the reader; nothing
        // compares the two, and the exit status does not depend on them.
        struct Row {
            QString figure, measured, reference, ratio, goal;
        };
        std::vector<Row> rows;
        const auto mib = [](double value) { return QString::number(value, 'f', 0) + QStringLiteral(" MiB/s"); };
        for (const bool checksums : {false, true}) {
            for (const int connections : {1, 4}) {
                const QString name = (checksums ? QStringLiteral("kelvaro, piece checksums, ") : QStringLiteral("kelvaro, ")) +
                                     connectionsText(connections);
                const Series *program = series(name);
                const Series *nginx = nginxFor(name);
                // Combinations that were not measured have no row, so a run with a few parts still
                // gives a table of what it has.
                if (!program)
                    continue;
                const QString goal = checksums ? QStringLiteral(">= 0.80") : connections == 1 ? QStringLiteral(">= 0.90")
                                                                                            : QStringLiteral(">= 1.00");
                rows.push_back({QStringLiteral("ingest%1, %2").arg(checksums ? QStringLiteral(" with piece checksums") : QString(),
                                                                  connectionsText(connections)),
                                mib(mibPerSecond(*program)),
                                nginx ? QStringLiteral("nginx ") + mib(mibPerSecond(*nginx)) : QStringLiteral("-"),
                                nginx ? QString::number(mibPerSecond(*program) / mibPerSecond(*nginx), 'f', 2) : QStringLiteral("-"),
                                goal + QStringLiteral(" x nginx")});
            }
        }
        // These names join the labels of uploadWithFreshProgram with the connection count. The run
        // that counts frames has another name and stays out of this ratio.
        const Series *offscreen = series(QStringLiteral("kelvaro, no window, 4 connections"));
        const Series *window = series(QStringLiteral("kelvaro, window on Transfers tab, 4 connections"));
        if (offscreen && window)
            rows.push_back({QStringLiteral("ingest with the window on Transfers, 4 connections"), mib(mibPerSecond(*window)),
                            QStringLiteral("no window ") + mib(mibPerSecond(*offscreen)),
                            QString::number(mibPerSecond(*window) / mibPerSecond(*offscreen), 'f', 3), QStringLiteral(">= 0.95")});
        if (_largestFrameGapMs >= 0)
            rows.push_back({QStringLiteral("longest time without a frame during ingest"),
                            QStringLiteral("%1 ms").arg(_largestFrameGapMs),
                            QStringLiteral("%1 frames/s at rest; ends %2 ms into the upload")
                                .arg(_framesAtRestPerSecond, 0, 'f', 1)
                                .arg(_largestFrameGapEndsAfterMs),
                            QStringLiteral("-"),
                            QStringLiteral("<= 100 ms")});
        // Failures alone are enough for the row, so a server that answered no ping still shows how
        // many failed.
        if (!_pingMs.empty() || _pingFailures > 0) {
            const Percentiles ping = percentiles(_pingMs);
            rows.push_back({QStringLiteral("GET /ping p99 during 4-connection ingest"), QStringLiteral("%1 ms").arg(ping.p99, 0, 'f', 2),
                            QStringLiteral("p50 %1 ms, max %2 ms, %3 failed").arg(ping.p50, 0, 'f', 2).arg(ping.max, 0, 'f', 2).arg(_pingFailures),
                            QStringLiteral("-"), QStringLiteral("< 10 ms")});
        }
        if (_programAnonymousPeakKiB > 0)
            rows.push_back({QStringLiteral("private memory while receiving (RssAnon)"),
                            QStringLiteral("%1 MiB").arg(double(_programAnonymousPeakKiB) / 1024, 0, 'f', 1),
                            _nginxPeakKiB > 0 ? QStringLiteral("nginx RSS %1 MiB").arg(double(_nginxPeakKiB) / 1024, 0, 'f', 1)
                                              : QStringLiteral("-"),
                            QStringLiteral("-"), QStringLiteral("< 32 MiB")});
        if (!_completeMs.empty())
            rows.push_back({QStringLiteral("complete of the %1 MiB file (median)").arg(_options.sizeMiB),
                            QStringLiteral("%1 ms").arg(median(_completeMs), 0, 'f', 1), QStringLiteral("-"), QStringLiteral("-"),
                            QStringLiteral("< 100 ms")});
        if (rows.empty())
            return;
        std::printf("\n%-52s %-13s %-36s %-7s %s\n", "figure", "measured", "reference", "ratio", "goal");
        for (const Row &row : rows)
            std::printf("%-52s %-13s %-36s %-7s %s\n", qPrintable(row.figure), qPrintable(row.measured),
                        qPrintable(row.reference), qPrintable(row.ratio), qPrintable(row.goal));
    }

    static double median(std::vector<double> values) {
        std::sort(values.begin(), values.end());
        return values.empty() ? 0 : values[values.size() / 2];
    }

    void reportWindowDetails() const {
        const QString none = QStringLiteral("kelvaro, no window, 4 connections");
        const QString shown = QStringLiteral("kelvaro, window on Transfers tab, 4 connections");
        if (!series(none) || !series(shown))
            return;
        // -1 stands for a series whose processor time could not be read in any run.
        const auto processor = [this](const QString &name) {
            const auto found = _processorSeconds.find(name);
            return found == _processorSeconds.end() ? -1.0 : median(found->second);
        };
        std::printf("\nthe program's processor time during the upload (median): %.2f s with the window, %.2f s without\n",
                    processor(shown), processor(none));
        // Still -1 when the run that counts frames did not get as far as reading its log; there is
        // nothing to say about frames or list updates then.
        if (_frameLines < 0)
            return;
        if (_frameLines == 0) {
            std::printf("frames: no frame timing line in the log (QSG_RENDER_TIMING had no effect)\n");
        } else {
            QStringList perSecond;
            for (const int frames : _framesPerSecond)
                perSecond << QString::number(frames);
            // Both results can be read because countFrames makes at least one slot before it sets
            // the number of frame lines.
            const auto [least, most] = std::minmax_element(_framesPerSecond.begin(), _framesPerSecond.end());
            std::printf("frames drawn with the Transfers tab shown: %.1f per second at rest; during the upload %d in %.1f s "
                        "= %.1f per second (each second: min %d, max %d; %s)\n",
                        _framesAtRestPerSecond, _framesDuringUpload, _uploadSeconds,
                        _uploadSeconds > 0 ? _framesDuringUpload / _uploadSeconds : 0.0, *least, *most,
                        qPrintable(perSecond.join(QLatin1Char(' '))));
        }
        // -1 means that the listener gave no output to count, while 0 means that it did and no
        // text changed during the upload.
        if (_textChanges < 0)
            return;
        QStringList updates;
        int total = 0;
        for (const int count : _listUpdatesPerSecond) {
            updates << QString::number(count);
            total += count;
        }
        std::printf("list updates drawn during the upload (changes of the active card's percentage on the accessibility "
                    "bus): %d in %.1f s = %.1f per second (each second: %s); %d shown texts changed in all\n",
                    total, _uploadSeconds, _uploadSeconds > 0 ? total / _uploadSeconds : 0.0,
                    qPrintable(updates.join(QLatin1Char(' '))), _textChanges);
    }

    // The active card's percentage label ("[label | 37.5%]" as the listener names it) changes
    // with each update of the list that reaches the screen; counted per second of the upload.
    void countListUpdates(const QByteArray &output) {
        // Exactly one digit has to follow the point: "[label | 37.5%]" counts and "[label | 37%]"
        // does not. The program's way of writing the percentage therefore decides what is counted.
        static const QRegularExpression percentage(QStringLiteral("^\\[label \\| \\d+\\.\\d%\\]$"));
        // The listener stamps its lines in seconds since the epoch, with a fraction, so the
        // upload's start and end are brought to the same unit.
        const double from = double(_uploadStarted.toMSecsSinceEpoch()) / 1000;
        const double to = double(_uploadEnded.toMSecsSinceEpoch()) / 1000;
        // As many slots as the frame count has, so both lists in the report cover the same
        // seconds. If the log could not be read there are none, which the condition below allows
        // for.
        _listUpdatesPerSecond.assign(_framesPerSecond.size(), 0);
        _textChanges = 0;
        for (const QByteArray &line : output.split('\n')) {
            // A line is a time, a tab and the changed text. A time that cannot be read becomes 0,
            // lies before the upload and is skipped.
            const double at = line.left(line.indexOf('\t')).toDouble();
            if (line.isEmpty() || at < from || at > to)
                continue;
            // Each changed text counts here, before the test for a percentage. Of the percentages,
            // one that comes 2.7 s after the start goes to slot 2, and one at the very end to the
            // last slot.
            ++_textChanges;
            if (percentage.match(QString::fromUtf8(line.mid(line.indexOf('\t') + 1))).hasMatch() &&
                !_listUpdatesPerSecond.empty())
                ++_listUpdatesPerSecond[std::min(_listUpdatesPerSecond.size() - 1, size_t(at - from))];
        }
    }

    Options _options;
    QString _work;
    QString _source;
    QString _nginxPrefix;
    quint16 _nginxPort = 0;
    qint64 _size = 0;
    qint64 _pieces = 0;
    int _sourceFd = -1;
    // Null until a program is started and again after each window run; otherwise it may hold one
    // that has already been stopped.
    std::unique_ptr<ProgramUnderBench> _program;
    std::unique_ptr<QProcess> _nginx;
    std::vector<Series> _series;
    // The hash at an index belongs to the piece of that index, in the hex form that putPiece is
    // given.
    std::vector<QByteArray> _pieceHashes;
    std::vector<double> _completeMs;
    std::vector<double> _pingMs;
    int _pingFailures = 0;
    // The memory figures are in KiB, and -1 means not measured; the report tests for a value above
    // 0 before it prints one.
    qint64 _programStartupPeakKiB = -1;
    qint64 _programPeakKiB = -1;
    qint64 _programAnonymousPeakKiB = -1;
    qint64 _nginxPeakKiB = -1;
    // Keyed by the same names as _series. A series can be absent here when the times could not be
    // read.
    std::map<QString, std::vector<double>> _processorSeconds;
    // Overwritten by each upload, so the frame and list counts have to be taken before the next
    // upload begins.
    QDateTime _uploadStarted;
    QDateTime _uploadEnded;
    int _frameLines = -1;
    qint64 _largestFrameGapMs = -1;
    qint64 _largestFrameGapEndsAfterMs = 0;
    double _framesAtRestPerSecond = 0;
    int _framesDuringUpload = 0;
    double _uploadSeconds = 0;
    std::vector<int> _framesPerSecond;
    std::vector<int> _listUpdatesPerSecond;
    // These last fields are filled by the one run that counts frames, and the report reads them
    // afterwards.
    int _textChanges = -1;
};

} // namespace

int main(int argc, char *argv[]) {
    // Writing to a connection that the server has closed would otherwise end this process;
    // ignored, it becomes an error of that write, and the failure can be reported.
    std::signal(SIGPIPE, SIG_IGN);
    // Each figure shows as soon as it is measured, also in a file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    QCoreApplication application(argc, argv);
    // Parsed before the folder is made, so a usage error exits without leaving one behind.
    const Options options = parseOptions(QCoreApplication::arguments().mid(1));
    QTemporaryDir work(QDir(options.dir).filePath(QStringLiteral("kelvaro-bench-upload-XXXXXX")));
    if (!work.isValid()) {
        std::fprintf(stderr, "bench_upload: cannot create a folder in %s\n", qPrintable(options.dir));
        return 1;
    }
    work.setAutoRemove(!options.keep);
    // The bench is a temporary that ends with this statement, before the work folder does. Its
    // processes are thus gone by the time the folder they write to is removed.
    return Bench(options, work.path()).run();
}
