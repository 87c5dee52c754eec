// Cloud download rate of the program's streaming HTTP client beside curl fetching the same
// object from the same local object server in one run, plus this program's peak RSS while
// its client downloads (the file must never be held in memory).
//   bench_download [--size-mib N] [--runs N] [--dir DIR] [--node PATH] [--keep]
// The object server is the demo cloud's (cloud/object-server.js) on a free loopback port,
// serving a signed address made here with a secret of this run. Traffic stays on 127.0.0.1.
#include "download/network_http_downloader.h"
#include "services/transfer_manager.h"

#include "bench_common.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QMessageAuthenticationCode>
#include <QProcess>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QUrl>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <vector>

using namespace kelvaro;
using namespace kelvaro::bench;

namespace {

constexpr double kMiB = 1024.0 * 1024.0;

// Adds the one option of this benchmark to the shared ones; parseRunOptions fills the base part
// and hands --node to the callback in parseOptions.
struct Options : RunOptions {
    QString node = QStringLiteral("node");
};

// Exits with 2, so a wrong call can be told from a failed measurement, which ends main with 1.
[[noreturn]] void usageError(const QString &message) {
    std::fprintf(stderr, "bench_download: %s\nusage: bench_download [--size-mib N] [--runs N] [--dir DIR] [--node PATH] [--keep]\n",
                 qPrintable(message));
    std::exit(2);
}

Options parseOptions(const QStringList &arguments) {
    Options options;
    const std::optional<QString> wrong = parseRunOptions(arguments, options, [&](const QString &name, const QString &value) {
        // Returning false makes parseRunOptions report the name as an unknown option.
        if (name != QLatin1String("--node"))
            return false;
        options.node = value;
        return true;
    });
    if (wrong)
        usageError(*wrong);
    return options;
}

QByteArray sha256(const QString &path) {
    QFile file(path);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // The fallback text is not hexadecimal, so a download that left no file can never match the
    // digest of a source that was read.
    return file.open(QIODevice::ReadOnly) && hash.addData(&file) ? hash.result().toHex() : QByteArray("<missing>");
}

quint16 freeLoopbackPort() {
    QTcpServer server;
    // Port 0 lets the system choose a free port. The listener closes when this function returns,
    // which lets the object server bind the same number.
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

bool waitForPort(quint16 port, int timeoutMs) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < timeoutMs) {
        // A new socket for each try, up to 300 ms to connect and 100 ms of rest, until the server
        // listens or the time is up.
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port);
        if (socket.waitForConnected(300))
            return true;
        QThread::msleep(100);
    }
    return false;
}

// The address the demo cloud's function would hand out (see cloud/functions/signing.js).
QUrl signedUrl(quint16 port, const QString &key, const QByteArray &secret) {
    // One address serves all the runs, so its hour has to cover every download by both clients.
    const qint64 expires = QDateTime::currentSecsSinceEpoch() + 3600;
    // The signed text is the unescaped key, a newline and the expiry time in decimal; the expiry
    // time in the address must be the same number.
    const QByteArray signature = QMessageAuthenticationCode::hash(key.toUtf8() + '\n' + QByteArray::number(expires), secret,
                                                                  QCryptographicHash::Sha256)
                                     .toHex();
    QStringList segments;
    // Escaped one segment at a time, because encoding the whole key would turn its slashes into
    // %2F as well.
    for (const QString &segment : key.split(QLatin1Char('/')))
        segments << QString::fromLatin1(QUrl::toPercentEncoding(segment));
    return QUrl(QStringLiteral("http://127.0.0.1:%1/o/%2?expires=%3&signature=%4")
                    .arg(port)
                    .arg(segments.join(QLatin1Char('/')))
                    .arg(expires)
                    .arg(QString::fromLatin1(signature)));
}

// One download through the client, reported to the transfer tracker as the sync service does.
std::optional<double> downloadWithClient(platform::HttpClient &client, const QUrl &url, const QString &target,
                                         QString *error) {
    QEventLoop loop;
    bool done = false;
    const QString transferId = QStringLiteral("bench");
    app::TransferManager::instance().startTransfer(QStringLiteral("big.bin"), transferId, QStringLiteral("cloud"),
                                                   std::nullopt, 0);
    QElapsedTimer clock;
    clock.start();
    // The lambda captures nothing and takes all it needs as parameters, which the coroutine frame
    // keeps. Captures would live in the temporary lambda object, which is gone once the call
    // expression ends, while the coroutine may still be suspended. The references stay valid
    // because this function does not return before done is set.
    [](platform::HttpClient &c, QUrl u, QString t, QString transfer, bool &d, QString *e, QEventLoop &l) -> QCoro::Task<> {
        const platform::DownloadProgress progress = [transfer](qint64 received, qint64 total) {
            // Without a known total there is no proportion to report, so such calls are left out.
            if (total > 0)
                app::TransferManager::instance().setTransferredBytes(transfer, total, received);
        };
        try {
            co_await c.download(u, t, progress);
            app::TransferManager::instance().completeTransfer(transfer, t);
        } catch (const std::exception &ex) {
            *e = QString::fromUtf8(ex.what());
            app::TransferManager::instance().failTransfer(transfer, *e);
        }
        d = true;
        l.quit();
    }(client, url, target, transferId, done, error, loop);
    // The coroutine may finish before its first suspension. Its quit() then came before exec() and
    // has no effect, so entering the loop would wait for ever.
    if (!done)
        loop.exec();
    const double seconds = double(clock.nsecsElapsed()) / 1e9;
    // An empty text means success, so the caller has to pass in an empty string.
    if (!error->isEmpty())
        return std::nullopt;
    return seconds;
}

std::optional<double> downloadWithCurl(const QUrl &url, const QString &target, QString *error) {
    QProcess curl;
    QElapsedTimer clock;
    clock.start();
    // -f turns an HTTP error into a non-zero exit code instead of saving the error page as the
    // file; -s drops the progress meter. The clock already runs, so curl's time includes the start
    // of its process.
    curl.start(QStringLiteral("curl"), {QStringLiteral("-s"), QStringLiteral("-f"), QStringLiteral("-o"), target, url.toString()});
    if (!curl.waitForStarted(10000) || !curl.waitForFinished(600000)) {
        *error = QStringLiteral("curl did not run: ") + curl.errorString();
        return std::nullopt;
    }
    const double seconds = double(clock.nsecsElapsed()) / 1e9;
    if (curl.exitStatus() != QProcess::NormalExit || curl.exitCode() != 0) {
        *error = QStringLiteral("curl exit %1: %2").arg(curl.exitCode()).arg(QString::fromLocal8Bit(curl.readAllStandardError()));
        return std::nullopt;
    }
    return seconds;
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication application(argc, argv);
    const Options options = parseOptions(application.arguments().mid(1));
    const qint64 size = options.sizeMiB * 1024 * 1024;

    QDir().mkpath(options.dir);
    QTemporaryDir work(options.dir + QStringLiteral("/bench_download-XXXXXX"));
    if (!work.isValid())
        usageError(QStringLiteral("cannot make a folder in %1").arg(options.dir));
    work.setAutoRemove(!options.keep);
    const QString objects = work.filePath(QStringLiteral("objects"));
    const QString key = QStringLiteral("bench-uid/survey-1/big.bin");
    QDir().mkpath(objects + QStringLiteral("/bench-uid/survey-1"));
    // The path below the objects folder equals the key, with its folders made just above.
    const QString source = objects + QLatin1Char('/') + key;
    std::printf("bench_download: writing a %lld MiB object into %s\n", options.sizeMiB, qPrintable(options.dir));
    std::fflush(stdout);
    if (!writeSourceFile(source, size)) {
        std::fprintf(stderr, "bench_download: cannot write %s\n", qPrintable(source));
        return 1;
    }
    // Taken once before the runs and compared with each file the client writes.
    const QByteArray sourceHash = sha256(source);

    const quint16 port = freeLoopbackPort();
    QByteArray secret(32, Qt::Uninitialized);
    // Fills the 32 bytes as eight 32-bit words. The hexadecimal form can travel in an environment
    // variable, and signedUrl signs with that same text, not with the raw bytes.
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(secret.data()), secret.size() / 4);
    secret = secret.toHex();
    QProcess server;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("KELVARO_DEMO_OBJECTS_DIR"), objects);
    environment.insert(QStringLiteral("KELVARO_DEMO_SIGNING_SECRET"), QString::fromLatin1(secret));
    environment.insert(QStringLiteral("KELVARO_DEMO_OBJECTS_PORT"), QString::number(port));
    server.setProcessEnvironment(environment);
    server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    server.setStandardOutputFile(QProcess::nullDevice());
    server.start(options.node, {QStringLiteral(KELVARO_SOURCE_DIR "/cloud/object-server.js")});
    // A started process does not listen yet, so the first download waits until the port accepts a
    // connection.
    if (!server.waitForStarted(10000) || !waitForPort(port, 20000)) {
        std::fprintf(stderr, "bench_download: the object server did not start (%s)\n", qPrintable(server.errorString()));
        return 1;
    }
    const QUrl url = signedUrl(port, key, secret);

    platform::NetworkHttpDownloader downloader;
    // One client serves all runs, so anything it keeps between downloads carries over from run to
    // run.
    const std::unique_ptr<platform::HttpClient> client = downloader.createClient();
    const QString target = work.filePath(QStringLiteral("media/Survey 1/big.bin"));
    const QString curlTarget = work.filePath(QStringLiteral("curl/big.bin"));
    QDir().mkpath(QFileInfo(curlTarget).absolutePath());

    std::vector<double> ours;
    std::vector<double> theirs;
    qint64 peakKiB = 0;
    int status = 0;
    for (int run = 1; run <= options.runs && status == 0; ++run) {
        QString error;
        // The old copy goes first, then its pending writes are flushed, and the peak is reset
        // last, so the download starts without leftovers of the previous round.
        QFile::remove(target);
        settle(work.path());
        resetPeakRss(QCoreApplication::applicationPid());
        const std::optional<double> ourSeconds = downloadWithClient(*client, url, target, &error);
        // Read before the file is hashed and before curl runs, so the peak covers the client's
        // download only. The largest value of all runs is kept.
        peakKiB = std::max(peakKiB, procStatusKiB(QCoreApplication::applicationPid(), "VmHWM:").value_or(-1));
        if (!ourSeconds || sha256(target) != sourceHash) {
            std::fprintf(stderr, "bench_download: the client's download failed: %s\n",
                         qPrintable(error.isEmpty() ? QStringLiteral("the file differs") : error));
            status = 1;
            break;
        }
        QFile::remove(curlTarget);
        settle(work.path());
        const std::optional<double> curlSeconds = downloadWithCurl(url, curlTarget, &error);
        // Only the size of curl's file is checked; the client's file above is compared by digest.
        if (!curlSeconds || QFileInfo(curlTarget).size() != size) {
            std::fprintf(stderr, "bench_download: %s\n", qPrintable(error.isEmpty() ? QStringLiteral("curl's file differs") : error));
            status = 1;
            break;
        }
        // 1024 MiB in 0.5 s give 2048 MiB/s. Both rates are stored only after both downloads
        // passed, so the two lists have equal length.
        ours.push_back(double(size) / kMiB / *ourSeconds);
        theirs.push_back(double(size) / kMiB / *curlSeconds);
        std::printf("run %d: client %.0f MiB/s, curl %.0f MiB/s\n", run, ours.back(), theirs.back());
        std::fflush(stdout);
    }
    // A failed run leaves the loop with break rather than return, so the object server is stopped
    // in that case too.
    server.terminate();
    if (!server.waitForFinished(5000))
        server.kill();
    if (status != 0)
        return status;

    // The median of the runs, so one disturbed run moves neither side.
    const auto median = [](std::vector<double> values) {
        // Sorts a copy. Three runs take index 1, the middle one; four runs take index 2, the
        // higher of the two in the middle.
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    };
    const double ourRate = median(ours);
    const double curlRate = median(theirs);
    const double ratio = ourRate / curlRate;
    const double peakMiB = double(peakKiB) / 1024.0;
    std::printf("\n%lld MiB object, %d runs, medians:\n", options.sizeMiB, options.runs);
    std::printf("  client (through the download service): %8.0f MiB/s\n", ourRate);
    std::printf("  curl                                 : %8.0f MiB/s\n", curlRate);
    // The targets are only printed: 900 against 1000 MiB/s is 0.90 and counts as met, but a missed
    // target still ends with status 0.
    std::printf("  ratio client/curl                    : %8.2f  (target >= 0.90) %s\n", ratio, ratio >= 0.9 ? "met" : "NOT MET");
    std::printf("  peak RSS while the client downloads  : %8.1f MiB (target < 64 MiB) %s\n", peakMiB,
                peakMiB < 64 ? "met" : "NOT MET");
    return 0;
}
