#include "download/network_http_downloader.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QRegularExpression>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRandomGenerator>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>
#include <qcoro/qcoronetworkreply.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <vector>

namespace kelvaro::platform {

HttpStatusError::HttpStatusError(int statusCode, const QString &reasonPhrase, QByteArray body)
    : Error(reasonPhrase.isEmpty() ? QStringLiteral("HTTP %1").arg(statusCode)
                                   : QStringLiteral("HTTP %1 %2").arg(statusCode).arg(reasonPhrase)),
      _statusCode(statusCode), _reasonPhrase(reasonPhrase), _body(std::move(body)) {}

namespace {

constexpr qint64 kBlockBytes = 256 * 1024;
constexpr qint64 kErrorBodyBytes = 4 * 1024;
// Progress goes out for every megabyte, and the latest figure at most this long after a
// smaller step: a report per network read (tens of thousands per gigabyte) costs the
// transfer tracker more than the download itself.
constexpr qint64 kProgressStepBytes = 1024 * 1024;
constexpr int kProgressDelayMs = 100;

// Writes a file's (or a folder's) data through to the disk. On macOS fsync leaves it in the
// drive's cache, and only F_FULLFSYNC asks the drive to write it. Throws Error.
void flushToDisk(const QString &path, bool directory) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | (directory ? O_DIRECTORY : 0));
    if (fd < 0)
        throw Error(QStringLiteral("cannot open %1 to flush it: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno))));
    int result = -1;
#ifdef Q_OS_MACOS
    result = ::fcntl(fd, F_FULLFSYNC);
#endif
    if (result != 0)
        result = ::fsync(fd);
    const int error = errno;
    ::close(fd);
    if (result != 0)
        throw Error(QStringLiteral("cannot flush %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(error))));
}

// A download address may carry its signature in the query: never in an error text.
QString describe(const QUrl &url) {
    return url.toDisplayString(QUrl::RemoveQuery | QUrl::RemoveUserInfo | QUrl::RemoveFragment);
}

// One running GET. Lives in the download coroutine's frame; the reply's signals reach it
// directly, on the event loop, while the coroutine waits for the reply to finish.
class FileDownload {
public:
    FileDownload(QNetworkReply *reply, QUrl url, QString targetPath, DownloadProgress progress)
        : _reply(reply), _url(std::move(url)), _targetPath(std::move(targetPath)), _progress(std::move(progress)),
          _block(std::size_t(kBlockBytes)) {
        _progressDelay.setSingleShot(true);
        _progressDelay.setInterval(kProgressDelayMs);
        QObject::connect(&_progressDelay, &QTimer::timeout, [this] {
            try {
                reportProgress(true);
            } catch (...) {
                fail(std::current_exception());
            }
        });
    }

    ~FileDownload() { discard(); }

    void onReadyRead() {
        if (_error)
            return;
        try {
            if (!_file) {
                checkStatus();
                open();
            }
            drain();
            reportProgress(_reported < 0 || _received == _total);
        } catch (...) {
            fail(std::current_exception());
        }
    }

    // After the reply has finished: the whole body is in the temporary file, or this throws.
    void finish() {
        if (!_error) {
            try {
                const QNetworkReply::NetworkError error = _reply->error();
                const int status = statusCode();
                if (status != 0 && (status < 200 || status > 299))
                    checkStatus();
                if (error != QNetworkReply::NoError)
                    throw Error(QStringLiteral("GET %1: %2").arg(describe(_url), _reply->errorString()));
                if (!_file)
                    open(); // an empty body still makes a file
                drain();
                _progressDelay.stop();
                if (_received != _reported)
                    reportProgress(true);
                if (_total >= 0 && _received != _total)
                    throw Error(QStringLiteral("GET %1: the body ended after %2 of %3 bytes")
                                    .arg(describe(_url))
                                    .arg(_received)
                                    .arg(_total));
                close();
            } catch (...) {
                _error = std::current_exception();
            }
        }
        if (_error) {
            discard();
            std::rethrow_exception(_error);
        }
    }

private:
    int statusCode() const { return _reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(); }

    void checkStatus() {
        const int status = statusCode();
        if (status >= 200 && status <= 299)
            return;
        if (status == 0)
            throw Error(QStringLiteral("GET %1: no HTTP answer").arg(describe(_url)));
        throw HttpStatusError(status, _reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString(),
                              _reply->peek(kErrorBodyBytes));
    }

    // The file is made only now that an answer has started: downloads still queued in the
    // client hold no file, however many there are.
    void open() {
        const QFileInfo target(_targetPath);
        const QString directory = target.absolutePath();
        if (!QDir().mkpath(directory))
            throw Error(QStringLiteral("cannot create the folder %1").arg(directory));
        // Hidden, and named apart from anything a phone could send, in the target's folder so
        // that the final rename stays on one file system.
        // (NetworkHttpDownloader::removeLeftovers knows this name.)
        _temporaryPath = QStringLiteral("%1/.kelvaro-%2.part")
                             .arg(directory)
                             .arg(QRandomGenerator::global()->generate64(), 16, 16, QLatin1Char('0'));
        _file = std::make_unique<QFile>(_temporaryPath);
        if (!_file->open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered)) {
            const QString reason = _file->errorString();
            _file.reset();
            _temporaryPath.clear();
            throw Error(QStringLiteral("cannot create %1: %2").arg(_targetPath, reason));
        }
        const QByteArray encoding = _reply->rawHeader("Content-Encoding").trimmed().toLower();
        const QVariant length = _reply->header(QNetworkRequest::ContentLengthHeader);
        // A compressed body is unpacked on the way in, so its announced length means nothing here.
        _total = (encoding.isEmpty() || encoding == "identity") && length.isValid() ? length.toLongLong() : -1;
    }

    // `now`: the first report, the last one, or a delayed one; otherwise only whole steps go
    // out at once and the rest waits for the delay.
    void reportProgress(bool now) {
        if (!_progress || _error || _received == _reported)
            return;
        if (now || _received - std::max<qint64>(_reported, 0) >= kProgressStepBytes) {
            _progressDelay.stop();
            _reported = _received;
            _progress(_received, _total);
        } else if (!_progressDelay.isActive()) {
            _progressDelay.start();
        }
    }

    // Each block goes to the file before the next one is taken from the reply.
    void drain() {
        while (true) {
            const qint64 count = _reply->read(_block.data(), kBlockBytes);
            if (count <= 0)
                return;
            if (_file->write(_block.data(), count) != count)
                throw Error(QStringLiteral("cannot write %1: %2").arg(_targetPath, _file->errorString()));
            _received += count;
        }
    }

    void close() {
        _file->close();
        if (_file->error() != QFileDevice::NoError)
            throw Error(QStringLiteral("cannot write %1: %2").arg(_targetPath, _file->errorString()));
        _file.reset();
    }

public:
    // Puts the whole file in place, on the disk itself, before the caller may vouch for it:
    // the file's data first, then the rename, then the folder that now names it. The disk
    // waits happen off the event loop.
    QCoro::Task<> commit() {
        const QString temporaryPath = _temporaryPath;
        const QString targetPath = _targetPath;
        QFuture<QString> done = QtConcurrent::run([temporaryPath, targetPath]() -> QString {
            try {
                flushToDisk(temporaryPath, false);
                // rename() replaces an existing target in one step: readers see the old file or the new.
                if (std::rename(QFile::encodeName(temporaryPath).constData(), QFile::encodeName(targetPath).constData()) != 0)
                    throw Error(QStringLiteral("cannot move the download to %1: %2")
                                    .arg(targetPath, QString::fromLocal8Bit(std::strerror(errno))));
                flushToDisk(QFileInfo(targetPath).absolutePath(), true);
                return {};
            } catch (const std::exception &e) {
                return QString::fromUtf8(e.what());
            }
        });
        const QString failure = co_await done;
        if (!failure.isEmpty()) {
            if (QFileInfo::exists(temporaryPath))
                discard();
            else
                _temporaryPath.clear(); // renamed: the new file stays where it is
            throw Error(failure);
        }
        _temporaryPath.clear();
    }

private:

    void fail(std::exception_ptr error) {
        _error = std::move(error);
        discard();
        // Not from inside this signal: the waiting coroutine would resume, and end, under it.
        QMetaObject::invokeMethod(_reply, &QNetworkReply::abort, Qt::QueuedConnection);
    }

    void discard() {
        if (_file) {
            _file->close();
            _file.reset();
        }
        if (!_temporaryPath.isEmpty()) {
            QFile::remove(_temporaryPath);
            _temporaryPath.clear();
        }
    }

    QNetworkReply *_reply;
    QUrl _url;
    QString _targetPath;
    DownloadProgress _progress;
    std::vector<char> _block;
    std::unique_ptr<QFile> _file;
    QString _temporaryPath;
    qint64 _received = 0;
    qint64 _total = -1;
    qint64 _reported = -1; // bytes at the last progress report; -1 before the first
    QTimer _progressDelay;
    std::exception_ptr _error;
};

class QNetworkHttpClient final : public HttpClient {
public:
    QNetworkHttpClient()
        // Released later, not at once: the last download may end inside one of its replies' signals.
        : _network(new QNetworkAccessManager, [](QNetworkAccessManager *network) { network->deleteLater(); }) {}

    QCoro::Task<> download(QUrl url, QString targetPath, DownloadProgress progress) override {
        const QString scheme = url.scheme().toLower();
        if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
            throw Error(QStringLiteral("not an HTTP address: %1").arg(describe(url)));
        // Kept by every running download, so a client dropped early does not pull replies away.
        const std::shared_ptr<QNetworkAccessManager> network = _network;
        QNetworkRequest request(url);
        std::unique_ptr<QNetworkReply, void (*)(QNetworkReply *)> reply(network->get(request), [](QNetworkReply *r) {
            r->disconnect();
            r->deleteLater();
        });
        reply->setReadBufferSize(NetworkHttpDownloader::kReadBufferBytes);
        FileDownload download(reply.get(), url, std::move(targetPath), std::move(progress));
        QObject::connect(reply.get(), &QNetworkReply::readyRead, reply.get(), [&download] { download.onReadyRead(); });
        QNetworkReply *running = reply.get();
        co_await running;
        download.finish();
        co_await download.commit();
    }

private:
    std::shared_ptr<QNetworkAccessManager> _network;
};

} // namespace

std::unique_ptr<HttpClient> NetworkHttpDownloader::createClient() { return std::make_unique<QNetworkHttpClient>(); }

void NetworkHttpDownloader::removeLeftovers(QString folder, std::chrono::hours age) {
    static const QRegularExpression temporaryName(QStringLiteral("^\\.kelvaro-[0-9a-f]{16}\\.part$"));
    const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-qint64(age.count()) * 3600);
    // Links are not followed: they may lead outside the folder.
    QDirIterator files(folder, QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString path = files.next();
        if (temporaryName.match(files.fileName()).hasMatch() && files.fileInfo().lastModified().toUTC() < before)
            QFile::remove(path);
    }
}

} // namespace kelvaro::platform
