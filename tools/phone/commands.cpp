/*
 * Implements the sub-commands of a command-line client that uploads files to a computer, pairs
 * with it and looks for it on the LAN. runCommandLine looks up the first argument in the table
 * from commands(), parses the rest into Arguments and calls that entry's run function, whose
 * return value becomes the exit code. Each network step runs inside inStep, which turns an
 * exception into a StepFailed carrying the step's name, and reportFailure later maps that to
 * output and an exit code. runUpload and runResume differ in how they get an upload id and a first
 * piece, then share sendAndComplete. Output goes through printLine and printError under
 * outputLock, which also guards the byte count of a running upload.
 */
#include "commands.h"

#include "json_line.h"
#include "lan_api.h"
#include "pairing.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QSet>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvaro::phone {

namespace {

using Clock = std::chrono::steady_clock;

// Lines from parallel connections must not interleave.
std::mutex outputLock;

// The JSON text is built before the lock is taken, so parallel connections wait for each other
// only while writing. The caller must not hold outputLock, because std::mutex is not recursive and
// the thread would block itself.
void printLine(const JsonLine &line) {
    const QByteArray text = line.toJson() + '\n';
    std::lock_guard lock(outputLock);
    std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
    // Without the flush, stdout on a pipe is buffered in blocks, and a program reading the lines
    // would see a step long after it happened.
    std::fflush(stdout);
}

// Takes the same lock as printLine, so that error text and JSON lines stay whole when both streams
// end up on one terminal.
void printError(const QString &text) {
    std::lock_guard lock(outputLock);
    std::fprintf(stderr, "kelvaro-phone: %s\n", text.toLocal8Bit().constData());
    std::fflush(stderr);
}

// Uses the steady clock, so a change of the system time cannot make a duration negative. Fractions
// are cut off: 1.9 ms gives 1.
qint64 millisecondsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A failure inside one step of a command, with the step's name for the output.
struct StepFailed {
    QString step;
    // Set for a failure in sending one piece; reportFailure then adds the index to the JSON line
    // and to the error text.
    std::optional<qint64> piece;
    // Holds the original exception with its type. reportFailure rethrows it to choose the exit
    // code, so a plain message text would not be enough here.
    std::exception_ptr error;
};

// Runs `work` and passes its result through, including void. Whatever it throws is stored in a
// StepFailed together with the step name. Exceptions thrown outside inStep keep their own type and
// are handled by the other catch clauses of runCommandLine.
template<typename Work>
auto inStep(const QString &step, Work work, std::optional<qint64> piece = std::nullopt) {
    try {
        return work();
    } catch (const StepFailed &) {
        // A failure that already has a step name keeps it, so with nested steps the innermost name
        // is reported.
        throw;
    } catch (...) {
        throw StepFailed{step, piece, std::current_exception()};
    }
}

// The options endpointOf reads. Commands that call it put this list into their table entry, so a
// new option needs a place here as well as in kEndpointSynopsis.
const QStringList kEndpointOptions{QStringLiteral("host"), QStringLiteral("port"), QStringLiteral("timeout")};

// Building the Endpoint opens no connection. A missing or out-of-range option is therefore a usage
// error, found before anything is sent.
Endpoint endpointOf(const Arguments &arguments) {
    Endpoint endpoint;
    endpoint.host = arguments.required(QStringLiteral("host")).toUtf8();
    // The range 1 to 65535 is checked before the cast, so the port cannot be cut to 16 bits: 65536
    // is refused rather than becoming 0.
    endpoint.port = quint16(arguments.integer(QStringLiteral("port"), 1, 65535).value_or(kDefaultPort));
    // At most 3600 seconds, which is 3,600,000 milliseconds and fits the int that poll takes in
    // HttpConnection.
    endpoint.timeout = std::chrono::seconds(arguments.integer(QStringLiteral("timeout"), 1, 3600).value_or(60));
    return endpoint;
}

// Options that were not given stay unset instead of becoming empty strings, so the request code
// can tell the two apart.
Account accountOf(const Arguments &arguments) {
    return {arguments.value(QStringLiteral("uid")), arguments.value(QStringLiteral("user-id-header"))};
}

// The file to upload, open for reading; pieces are sent from it at their offsets.
class SourceFile {
public:
    // The size is read once, at opening. Piece count, offsets and lengths are computed from it, so
    // the file must not shrink while it is being sent.
    explicit SourceFile(const QString &path) {
        _fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
        if (_fd < 0)
            throw FileError(QStringLiteral("cannot open %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno))).toStdString());
        // open also succeeds on directories and devices, so the type is checked afterwards on the
        // descriptor. The upload needs a known size and reads at arbitrary offsets, which a pipe,
        // for example, cannot give.
        struct stat info {};
        if (::fstat(_fd, &info) != 0 || !S_ISREG(info.st_mode)) {
            ::close(_fd);
            // The descriptor is closed by hand before this throw, because the destructor does not
            // run for an object whose constructor failed.
            throw FileError(QStringLiteral("%1 is not a regular file").arg(path).toStdString());
        }
        _size = info.st_size;
    }
    // The object owns the descriptor, which is why copying is deleted: a second owner would close
    // the same number twice. FileRange values carry the bare descriptor and must not outlive this
    // object.
    ~SourceFile() { ::close(_fd); }
    SourceFile(const SourceFile &) = delete;
    SourceFile &operator=(const SourceFile &) = delete;

    // Parallel connections share this descriptor. That works because sending reads at explicit
    // offsets and does not move a common file position.
    int fd() const { return _fd; }
    qint64 size() const { return _size; }

private:
    int _fd = -1;
    qint64 _size = 0;
};

// Piece order, parallel connections, the stop point and the checksums, shared by upload and resume.
struct PiecePlan {
    PieceOrder order = PieceOrder::Sequential;
    quint32 seed = 0;
    int parallel = 1;
    // Unset means send everything and complete. Zero is a valid value and differs from unset: no
    // piece is sent and complete is skipped.
    std::optional<qint64> stopAfter;
    bool checksums = true;
};

const QStringList kPieceOptions{QStringLiteral("parallel"), QStringLiteral("order"), QStringLiteral("seed"),
                                QStringLiteral("stop-after"), QStringLiteral("integrity")};

// Turns the piece options into a plan. `choice` refuses unknown words, so the comparisons below
// can treat whatever is neither "reverse" nor "shuffled" as sequential.
PiecePlan piecePlanOf(const Arguments &arguments) {
    PiecePlan plan;
    const QString order = arguments.choice(QStringLiteral("order"),
                                           {QStringLiteral("sequential"), QStringLiteral("reverse"), QStringLiteral("shuffled")},
                                           QStringLiteral("sequential"));
    plan.order = order == QLatin1String("reverse")    ? PieceOrder::Reverse
                 : order == QLatin1String("shuffled") ? PieceOrder::Shuffled
                                                      : PieceOrder::Sequential;
    // The upper limit is the largest quint32, so the cast keeps the value. Without --seed a random
    // one is drawn for each run; giving the same seed is the way to ask for the same shuffle
    // again.
    plan.seed = quint32(arguments.integer(QStringLiteral("seed"), 0, 0xffffffff).value_or(std::random_device{}()));
    plan.parallel = int(arguments.integer(QStringLiteral("parallel"), 1, 16).value_or(1));
    plan.stopAfter = arguments.integer(QStringLiteral("stop-after"), 0, 1'000'000);
    plan.checksums = arguments.choice(QStringLiteral("integrity"), {QStringLiteral("on"), QStringLiteral("off")},
                                      QStringLiteral("on")) == QLatin1String("on");
    return plan;
}

// Sends the pieces from `first` on, then completes the upload unless told to stop first.
int sendAndComplete(const Endpoint &endpoint, const QString &uploadId, const SourceFile &file, qint64 first,
                    const PiecePlan &plan) {
    // `total` counts the pieces of the whole file, not those left to send. On a resume,
    // orderPieces gets both ends and builds the list from `first`.
    const qint64 total = pieceCount(file.size());
    std::vector<qint64> pieces = orderPieces(first, total, plan.order, plan.seed);
    // The list is cut after ordering, so the limit applies to the chosen order: with --order
    // reverse and --stop-after 2, the two pieces at the front of the reversed list are sent. A
    // limit above the number of pieces cuts nothing.
    if (plan.stopAfter && qint64(pieces.size()) > *plan.stopAfter)
        pieces.resize(size_t(*plan.stopAfter));

    const auto started = Clock::now();
    qint64 bytes = 0;
    // The callback captures local variables by reference and can run for several connections at a
    // time. It must therefore change shared values only under a lock, and the code after this call
    // relies on the callbacks having ended.
    const int connections = runOnConnections(
        endpoint, plan.parallel, pieces, [&](HttpConnection &connection, int connectionIndex, qint64 index) {
            // The piece index alone fixes the place in the file, whatever the sending order. With
            // pieces of 5 MiB, index 2 starts at byte 10,485,760. pieceLength supplies the length,
            // as the last piece may be shorter.
            const FileRange range{file.fd(), index * kPieceSize, pieceLength(file.size(), index)};
            // Taken before the checksum is computed, so the "ms" of a piece covers reading and
            // hashing it as well as the transfer.
            const auto pieceStarted = Clock::now();
            const std::optional<QByteArray> sha256 = plan.checksums ? std::optional(sha256Hex(range)) : std::nullopt;
            inStep(QStringLiteral("chunk"), [&] { lan::putPiece(connection, uploadId, index, range, sha256); }, index);
            {
                // The inner block releases outputLock before printLine takes it again. Without the
                // block the thread would wait for itself.
                std::lock_guard lock(outputLock);
                bytes += range.length;
            }
            printLine(JsonLine()
                          .add(QStringLiteral("step"), QStringLiteral("chunk"))
                          .add(QStringLiteral("index"), index)
                          .add(QStringLiteral("offset"), range.offset)
                          .add(QStringLiteral("bytes"), range.length)
                          .add(QStringLiteral("connection"), connectionIndex)
                          .add(QStringLiteral("ms"), millisecondsSince(pieceStarted)));
        });

    // Tests whether the option was given, not whether pieces were left out. A file of 3 pieces
    // with --stop-after 10 sends all 3 and still ends here with StoppedExit, without completing
    // the upload.
    if (plan.stopAfter) {
        printLine(JsonLine()
                      .add(QStringLiteral("step"), QStringLiteral("stopped"))
                      .add(QStringLiteral("uploadId"), uploadId)
                      .add(QStringLiteral("sent"), qint64(pieces.size()))
                      .add(QStringLiteral("totalChunks"), total));
        return StoppedExit;
    }

    // Covers the whole file from byte 0, also on a resume that sent only its last pieces. This
    // means one more full read of the file after the transfer.
    const std::optional<QByteArray> fileSha256 =
        plan.checksums ? std::optional(sha256Hex({file.fd(), 0, file.size()})) : std::nullopt;
    // The piece callbacks got their connections from runOnConnections, so completing uses one of
    // its own. It connects when the request is made, inside the step, which is why a refused
    // connection is reported as a failure of "complete".
    HttpConnection connection(endpoint.host, endpoint.port, endpoint.timeout);
    const auto completeStarted = Clock::now();
    inStep(QStringLiteral("complete"), [&] { lan::complete(connection, uploadId, fileSha256); });
    printLine(JsonLine()
                  .add(QStringLiteral("step"), QStringLiteral("complete"))
                  .add(QStringLiteral("uploadId"), uploadId)
                  .add(QStringLiteral("ms"), millisecondsSince(completeStarted)));

    // The time runs from before the first piece to after complete, including the checksum of the
    // whole file. The rate is thus that of the whole run: 100 MiB in 8 seconds gives 12.5.
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    printLine(JsonLine()
                  .add(QStringLiteral("step"), QStringLiteral("done"))
                  .add(QStringLiteral("uploadId"), uploadId)
                  .add(QStringLiteral("pieces"), qint64(pieces.size()))
                  .add(QStringLiteral("bytes"), bytes)
                  .add(QStringLiteral("connections"), connections)
                  .add(QStringLiteral("seconds"), seconds)
                  .add(QStringLiteral("mibPerSecond"), seconds > 0 ? double(bytes) / (1024 * 1024) / seconds : 0.0));
    return Success;
}

// Copies every field of the server's answer into the output line after "step", so new fields show
// up without a change here.
int runPing(const Arguments &arguments) {
    const Endpoint endpoint = endpointOf(arguments);
    HttpConnection connection(endpoint.host, endpoint.port, endpoint.timeout);
    const QJsonObject answer = inStep(QStringLiteral("ping"), [&] { return lan::ping(connection); });
    JsonLine line;
    line.add(QStringLiteral("step"), QStringLiteral("ping"));
    for (auto it = answer.begin(); it != answer.end(); ++it)
        line.add(it.key(), it.value());
    printLine(line);
    return Success;
}

// Options are parsed and the file is opened before the init request, so a wrong option or an
// unreadable file does not leave a started upload on the computer.
int runUpload(const Arguments &arguments) {
    const Endpoint endpoint = endpointOf(arguments);
    const PiecePlan plan = piecePlanOf(arguments);
    InitRequest request;
    request.account = accountOf(arguments);
    request.mediaId = arguments.value(QStringLiteral("media-id"));
    request.surveyId = arguments.value(QStringLiteral("survey-id"));
    // The value is checked only when the option is present; otherwise mediaType stays unset. The
    // empty fallback passed to `choice` is therefore not used.
    if (arguments.value(QStringLiteral("media-type")))
        request.mediaType = arguments.choice(QStringLiteral("media-type"), {QStringLiteral("photo"), QStringLiteral("video")}, {});
    request.gpsLocation = arguments.value(QStringLiteral("gps"));
    request.vehicleNumber = arguments.value(QStringLiteral("vehicle"));
    request.ownerName = arguments.value(QStringLiteral("owner"));

    const QString path = arguments.positional(0);
    const SourceFile file(path);
    // The default drops the directories: /tmp/a/clip.mp4 is announced as clip.mp4. --file-name
    // changes the announced name, not the file that is read.
    request.fileName = arguments.value(QStringLiteral("file-name")).value_or(QFileInfo(path).fileName());
    request.totalBytes = file.size();
    request.totalChunks = pieceCount(file.size());

    HttpConnection connection(endpoint.host, endpoint.port, endpoint.timeout);
    const QString uploadId = inStep(QStringLiteral("init"), [&] { return lan::init(connection, request); });
    // The pieces go over other connections, so this one would just sit idle during the whole
    // transfer.
    connection.close();
    printLine(JsonLine()
                  .add(QStringLiteral("step"), QStringLiteral("init"))
                  .add(QStringLiteral("uploadId"), uploadId)
                  .add(QStringLiteral("fileName"), request.fileName)
                  .add(QStringLiteral("totalChunks"), request.totalChunks)
                  .add(QStringLiteral("totalBytes"), request.totalBytes));
    return sendAndComplete(endpoint, uploadId, file, 0, plan);
}

// Used by both status and resume, so that a script can read lastChunk in the same form from
// either.
JsonLine statusLine(const QString &uploadId, qint64 lastChunk) {
    return JsonLine()
        .add(QStringLiteral("step"), QStringLiteral("status"))
        .add(QStringLiteral("uploadId"), uploadId)
        .add(QStringLiteral("lastChunk"), lastChunk);
}

// The local file is not compared with the one the upload was started with: the caller has to name
// the same file, since piece numbers and offsets are computed from its size.
int runResume(const Arguments &arguments) {
    const Endpoint endpoint = endpointOf(arguments);
    const PiecePlan plan = piecePlanOf(arguments);
    const QString uploadId = arguments.positional(0);
    const SourceFile file(arguments.positional(1));

    HttpConnection connection(endpoint.host, endpoint.port, endpoint.timeout);
    const qint64 lastChunk = inStep(QStringLiteral("status"), [&] { return lan::status(connection, uploadId); });
    connection.close();
    printLine(statusLine(uploadId, lastChunk));
    // Sending starts right after the piece the server named: a lastChunk of 4 makes piece 5 the
    // first. Earlier pieces are not sent again.
    return sendAndComplete(endpoint, uploadId, file, lastChunk + 1, plan);
}

int runStatus(const Arguments &arguments) {
    const Endpoint endpoint = endpointOf(arguments);
    const QString uploadId = arguments.positional(0);
    HttpConnection connection(endpoint.host, endpoint.port, endpoint.timeout);
    const qint64 lastChunk = inStep(QStringLiteral("status"), [&] { return lan::status(connection, uploadId); });
    printLine(statusLine(uploadId, lastChunk));
    return Success;
}

// Completes an upload whose pieces were sent earlier, for instance after --stop-after. No local
// file is given, so no checksum is passed along.
int runComplete(const Arguments &arguments) {
    const Endpoint endpoint = endpointOf(arguments);
    const QString uploadId = arguments.positional(0);
    HttpConnection connection(endpoint.host, endpoint.port, endpoint.timeout);
    const auto started = Clock::now();
    inStep(QStringLiteral("complete"), [&] { lan::complete(connection, uploadId); });
    printLine(JsonLine()
                  .add(QStringLiteral("step"), QStringLiteral("complete"))
                  .add(QStringLiteral("uploadId"), uploadId)
                  .add(QStringLiteral("ms"), millisecondsSince(started)));
    return Success;
}

// `required` throws a UsageError when --file-name is missing, before any connection is made. The
// "deleted" field repeats the answer of the server, and the exit code is Success for false too.
int runDelete(const Arguments &arguments) {
    const Endpoint endpoint = endpointOf(arguments);
    DeleteRequest request;
    request.account = accountOf(arguments);
    request.fileName = arguments.required(QStringLiteral("file-name"));
    request.mediaId = arguments.value(QStringLiteral("media-id"));
    request.surveyId = arguments.value(QStringLiteral("survey-id"));
    request.folderName = arguments.value(QStringLiteral("folder-name"));
    HttpConnection connection(endpoint.host, endpoint.port, endpoint.timeout);
    const bool deleted = inStep(QStringLiteral("delete"), [&] { return lan::deleteMedia(connection, request); });
    printLine(JsonLine().add(QStringLiteral("step"), QStringLiteral("delete")).add(QStringLiteral("deleted"), deleted));
    return Success;
}

// Finds the pairing session (given, from the QR text, or the newest one waiting), accepts it
// the way the phone does, and waits until the computer has taken it.
int runPair(const Arguments &arguments) {
    // The same period is used for the requests and, anew, for each of the two waits. With 60
    // seconds the command may wait up to about 60 for a session and about another 60 for the
    // computer to take it.
    const auto timeout = std::chrono::seconds(arguments.integer(QStringLiteral("timeout"), 1, 3600).value_or(60));
    // The option wins over the environment variable, which wins over the built-in local address.
    const QString documentsHost = arguments.value(QStringLiteral("documents"))
                                      .value_or(qEnvironmentVariable("FIRESTORE_EMULATOR_HOST", QStringLiteral("127.0.0.1:8080")));
    const QString via = arguments.choice(QStringLiteral("via"), {QStringLiteral("session"), QStringLiteral("lan")},
                                         QStringLiteral("session"));
    const QString uid = arguments.value(QStringLiteral("uid")).value_or(QStringLiteral("demo-surveyor"));
    const QString email = arguments.value(QStringLiteral("email")).value_or(QString());
    const QString token = arguments.value(QStringLiteral("token")).value_or(demoCustomToken(uid));
    SessionDocuments documents(documentsHost, arguments.value(QStringLiteral("project")).value_or(QStringLiteral("demo-kelvaro")),
                               timeout);

    PairingSession session;
    // --session is looked at first, then --qr, then the search, so a lower one is ignored when a
    // higher one is given. With --session just the id is filled in, and an address for --via lan
    // has to come from --host.
    if (const auto id = arguments.value(QStringLiteral("session"))) {
        session.sessionId = *id;
    } else if (const auto qr = arguments.value(QStringLiteral("qr"))) {
        QFile file(*qr);
        if (!file.open(QIODevice::ReadOnly))
            throw FileError(QStringLiteral("cannot read %1: %2").arg(*qr, file.errorString()).toStdString());
        session = inStep(QStringLiteral("qr"), [&] { return parseQrPayload(file.readAll()); });
    } else {
        // The computer may still be starting: wait for its screen to offer a session. With
        // "--sessions new", sessions that were already waiting (left by another run) do not count.
        QSet<QString> earlier;
        if (arguments.choice(QStringLiteral("sessions"), {QStringLiteral("any"), QStringLiteral("new")},
                             QStringLiteral("any")) == QLatin1String("new")) {
            // This list is taken once, before the search begins. A session counts as new when its
            // id is not in it, whatever its age.
            for (const PairingSession &old : inStep(QStringLiteral("session"), [&] { return documents.pending(); }))
                earlier.insert(old.sessionId);
        }
        const auto looking = Clock::now();
        std::optional<PairingSession> latest;
        while (!latest) {
            // The first candidate not seen earlier wins, so the choice of the newest session rests
            // on the order in which pending() lists them. An exception from pending() ends the
            // command; an empty list leads to another try.
            for (const PairingSession &candidate : inStep(QStringLiteral("session"), [&] { return documents.pending(); })) {
                if (!earlier.contains(candidate.sessionId)) {
                    latest = candidate;
                    break;
                }
            }
            if (latest)
                break;
            // Checked after a search without result, so there is at least one search however short
            // the timeout is. The pause between two searches is 200,000 microseconds, or 0.2
            // seconds.
            if (Clock::now() - looking > timeout)
                throw StepFailed{QStringLiteral("session"), std::nullopt,
                                 std::make_exception_ptr(TransportError("no pairing session is waiting: is the pairing screen open?"))};
            ::usleep(200'000);
        }
        session = *latest;
    }
    // Given options replace what the session or the QR text said, for example when the computer is
    // reached through another address. They are applied before the session line is printed, so
    // that line shows the address that will be used.
    if (const auto host = arguments.value(QStringLiteral("host")))
        session.ip = *host;
    if (const auto port = arguments.integer(QStringLiteral("port"), 1, 65535))
        session.port = quint16(*port);
    printLine(JsonLine()
                  .add(QStringLiteral("step"), QStringLiteral("session"))
                  .add(QStringLiteral("sessionId"), session.sessionId)
                  .add(QStringLiteral("ip"), session.ip)
                  .add(QStringLiteral("port"), session.port));

    if (via == QLatin1String("lan")) {
        // Thrown outside inStep on purpose of type: as a bare UsageError it reaches the clause
        // that prints the command's synopsis and returns UsageExit.
        if (session.ip.isEmpty())
            throw UsageError(QStringLiteral("the computer has no LAN address in its code: give --host"));
        // A port of 0 stands for "not known" and is replaced by the default port.
        HttpConnection connection(session.ip.toUtf8(), session.port ? session.port : kDefaultPort, timeout);
        const QString pairedUid = inStep(QStringLiteral("token"), [&] { return lan::handOverToken(connection, token, email); });
        // Prints the uid the computer answered with, whereas the other branch prints the one this
        // command was given.
        printLine(JsonLine().add(QStringLiteral("step"), QStringLiteral("token")).add(QStringLiteral("uid"), pairedUid));
    } else {
        inStep(QStringLiteral("accept"), [&] { documents.accept(session.sessionId, token, uid, email); });
        printLine(JsonLine().add(QStringLiteral("step"), QStringLiteral("accept")).add(QStringLiteral("uid"), uid));
    }

    // The computer deletes the session once it has paired.
    const auto started = Clock::now();
    // The document is read again every 0.2 seconds until it is gone. Its absence is the signal for
    // success in both ways of pairing, so the LAN way also needs access to the session documents.
    while (inStep(QStringLiteral("paired"), [&] { return documents.get(session.sessionId).has_value(); })) {
        if (Clock::now() - started > timeout)
            throw StepFailed{QStringLiteral("paired"), std::nullopt,
                             std::make_exception_ptr(TransportError("the computer did not take the session in time"))};
        ::usleep(200'000);
    }
    printLine(JsonLine()
                  .add(QStringLiteral("step"), QStringLiteral("paired"))
                  .add(QStringLiteral("sessionId"), session.sessionId)
                  .add(QStringLiteral("ms"), millisecondsSince(started)));
    return Success;
}

int runFind(const Arguments &arguments) {
    // The limit of 3600 seconds gives 3,600,000 milliseconds, which fits an int.
    const int timeoutMs = int(arguments.integer(QStringLiteral("timeout"), 1, 3600).value_or(15)) * 1000;
    const QList<FoundComputer> found = inStep(QStringLiteral("find"), [&] { return findComputers(timeoutMs); });
    for (const FoundComputer &computer : found) {
        printLine(JsonLine()
                      .add(QStringLiteral("step"), QStringLiteral("found"))
                      .add(QStringLiteral("name"), computer.name)
                      .add(QStringLiteral("address"), computer.address)
                      .add(QStringLiteral("port"), computer.port)
                      .add(QStringLiteral("token"), computer.token));
    }
    // Finding nothing is not an exception: no line is printed and just the exit code tells a
    // script about it.
    return found.isEmpty() ? UnexpectedAnswerExit : Success;
}

const QString kEndpointSynopsis = QStringLiteral("--host HOST [--port PORT] [--timeout SECONDS]");
const QString kPieceSynopsis = QStringLiteral(
    "[--parallel N] [--order sequential|reverse|shuffled] [--seed N] [--stop-after K] [--integrity on|off]");

// Builds the command list from the same table that runCommandLine searches, so a new entry appears
// in the help by itself.
QString usage() {
    QString text = QStringLiteral("usage: kelvaro-phone COMMAND [ARGUMENTS]\n\n"
                                  "Speaks the computer's LAN upload protocol as the phone does.\n\ncommands:\n");
    for (const Command &command : commands())
        text += QStringLiteral("  %1 %2\n      %3\n").arg(command.name, command.synopsis, command.summary);
    text += QStringLiteral("\nOutput: one JSON object per line on stdout for each step.\n"
                           "Exit codes: 0 done, 1 unexpected answer (its status and body are printed), "
                           "2 usage error,\n3 network failure, 4 file cannot be read, "
                           "5 stopped after --stop-after pieces (before complete).\n");
    return text;
}

// Writes the failure of a step and returns its exit code.
int reportFailure(const StepFailed &failure) {
    JsonLine line;
    line.add(QStringLiteral("step"), failure.step);
    QString where = failure.step;
    if (failure.piece) {
        line.add(QStringLiteral("index"), *failure.piece);
        where += QStringLiteral(" %1").arg(*failure.piece);
    }
    // Rethrowing lets the catch clauses sort the failure by type. The specific types must stay
    // above std::exception, which would otherwise take them and return NetworkExit.
    try {
        std::rethrow_exception(failure.error);
    } catch (const UnexpectedAnswer &e) {
        const QString body = QString::fromUtf8(e.body);
        line.add(QStringLiteral("error"), QString::fromStdString(e.what()))
            .add(QStringLiteral("httpStatus"), e.status)
            .add(QStringLiteral("body"), body);
        printLine(line);
        // The body is filled in last, so a "%1" inside the server's text is not taken for a
        // placeholder.
        printError(QStringLiteral("%1 failed: %2: HTTP %3: %4").arg(where, QString::fromStdString(e.what())).arg(e.status).arg(body));
        return UnexpectedAnswerExit;
    } catch (const FileError &e) {
        line.add(QStringLiteral("error"), QString::fromStdString(e.what()));
        printLine(line);
        printError(QStringLiteral("%1 failed: %2").arg(where, QString::fromStdString(e.what())));
        return FileExit;
    } catch (const std::exception &e) {
        // Whatever is neither an unexpected answer nor a file error ends as a network failure,
        // including the time-outs that runPair creates itself.
        line.add(QStringLiteral("error"), QString::fromStdString(e.what()));
        printLine(line);
        printError(QStringLiteral("%1 failed: %2").arg(where, QString::fromStdString(e.what())));
        return NetworkExit;
    }
}

} // namespace

// The table is built on the first call and lives until the program ends, so runCommandLine can
// keep a pointer to an entry. The values follow the field order of Command. Further lines of a
// summary start with six spaces to line up with the indentation that usage() gives the first one.
const QList<Command> &commands() {
    static const QList<Command> table{
        {QStringLiteral("ping"), {}, kEndpointOptions, kEndpointSynopsis,
         QStringLiteral("GET /ping and print the answer."), runPing},
        {QStringLiteral("upload"), {QStringLiteral("FILE")},
         kEndpointOptions + kPieceOptions +
             QStringList{QStringLiteral("uid"), QStringLiteral("user-id-header"), QStringLiteral("file-name"),
                         QStringLiteral("survey-id"), QStringLiteral("vehicle"), QStringLiteral("owner"),
                         QStringLiteral("media-id"), QStringLiteral("media-type"), QStringLiteral("gps")},
         QStringLiteral("FILE ") + kEndpointSynopsis +
             QStringLiteral(" [--uid U] [--user-id-header U] [--file-name NAME] [--survey-id S] [--vehicle V]"
                            " [--owner O] [--media-id M] [--media-type photo|video] [--gps G] ") +
             kPieceSynopsis,
         QStringLiteral("init, send the file in 5 MiB pieces, then complete. The file name defaults to FILE's.\n"
                        "      Each piece, and complete, carry the SHA-256 of their bytes unless --integrity off."),
         runUpload},
        {QStringLiteral("resume"), {QStringLiteral("UPLOAD_ID"), QStringLiteral("FILE")}, kEndpointOptions + kPieceOptions,
         QStringLiteral("UPLOAD_ID FILE ") + kEndpointSynopsis + QLatin1Char(' ') + kPieceSynopsis,
         QStringLiteral("ask the upload's status, send the pieces after lastChunk, then complete."), runResume},
        {QStringLiteral("status"), {QStringLiteral("UPLOAD_ID")}, kEndpointOptions,
         QStringLiteral("UPLOAD_ID ") + kEndpointSynopsis, QStringLiteral("print the upload's lastChunk."), runStatus},
        {QStringLiteral("complete"), {QStringLiteral("UPLOAD_ID")}, kEndpointOptions,
         QStringLiteral("UPLOAD_ID ") + kEndpointSynopsis, QStringLiteral("complete the upload."), runComplete},
        {QStringLiteral("delete"), {},
         kEndpointOptions + QStringList{QStringLiteral("file-name"), QStringLiteral("media-id"), QStringLiteral("survey-id"),
                                        QStringLiteral("folder-name"), QStringLiteral("uid"), QStringLiteral("user-id-header")},
         QStringLiteral("--file-name F [--media-id M] [--survey-id S] [--folder-name D] [--uid U] [--user-id-header U] ") +
             kEndpointSynopsis,
         QStringLiteral("ask the computer to delete a media file."), runDelete},
        {QStringLiteral("pair"), {},
         QStringList{QStringLiteral("session"), QStringLiteral("qr"), QStringLiteral("via"), QStringLiteral("uid"),
                     QStringLiteral("email"), QStringLiteral("token"), QStringLiteral("host"), QStringLiteral("port"),
                     QStringLiteral("documents"), QStringLiteral("project"), QStringLiteral("timeout"), QStringLiteral("sessions")},
         QStringLiteral("[--session ID | --qr FILE | --sessions any|new] [--via session|lan] [--uid U] [--email E] [--token T] [--host HOST]"
                        " [--port PORT] [--documents HOST:PORT] [--project P] [--timeout SECONDS]"),
         QStringLiteral("accept the computer's pairing session (the newest waiting one unless given) in the session\n"
                        "      document or by handing the token over on the LAN, then wait until the computer took it.\n"
                        "      --sessions new waits for a session that appears after the command started.\n"
                        "      Without --token, a demo-cloud token for --uid (default demo-surveyor) is made."),
         runPair},
        {QStringLiteral("find"), {}, QStringList{QStringLiteral("timeout")}, QStringLiteral("[--timeout SECONDS]"),
         QStringLiteral("list the computers advertised on the LAN by DNS-SD (exit 1 when none)."), runFind},
    };
    return table;
}

int runCommandLine(const QStringList &arguments) {
    // value(0) gives an empty string for an empty list, so a call without arguments needs no
    // separate check.
    const QString name = arguments.value(0);
    if (name.isEmpty() || name == QLatin1String("help") || name == QLatin1String("--help") || name == QLatin1String("-h")) {
        // Help that was asked for is normal output and succeeds. A missing command prints the same
        // text on stderr and returns UsageExit, so a script does not take it for a result.
        std::fputs(usage().toLocal8Bit().constData(), name.isEmpty() ? stderr : stdout);
        return name.isEmpty() ? UsageExit : Success;
    }
    const Command *command = nullptr;
    for (const Command &candidate : commands()) {
        if (candidate.name == name)
            command = &candidate;
    }
    if (!command) {
        printError(QStringLiteral("unknown command \"%1\"\n\n%2").arg(name, usage()));
        return UsageExit;
    }
    try {
        // Parsing happens inside the try block, so unknown options and missing arguments are
        // reported with the synopsis of this command, just like a UsageError thrown while it runs.
        const Arguments parsed(arguments.mid(1), command->options, command->positionalNames);
        return command->run(parsed);
    } catch (const UsageError &e) {
        printError(QStringLiteral("%1: %2\nusage: kelvaro-phone %1 %3")
                       .arg(command->name, QString::fromStdString(e.what()), command->synopsis));
        return UsageExit;
    } catch (const StepFailed &failure) {
        return reportFailure(failure);
    } catch (const FileError &e) {
        // Reached by file errors raised outside a step, such as a SourceFile that cannot be
        // opened. They have no step name of their own, so the output line uses "file".
        printLine(JsonLine().add(QStringLiteral("step"), QStringLiteral("file")).add(QStringLiteral("error"), QString::fromStdString(e.what())));
        printError(QString::fromStdString(e.what()));
        return FileExit;
    }
}

} // namespace kelvaro::phone
