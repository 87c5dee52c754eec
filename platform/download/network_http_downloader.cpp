#include "download/network_http_downloader.h"

#include "kelvaro/platform/log.h"
#include "kelvaro/platform/sha256.h"

#include <QDir>
#include <QRegularExpression>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRandomGenerator>
#include <QScopeGuard>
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
#include <map>
#include <memory>
#include <optional>
#include <utility>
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

QByteArray sha256Of(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw Error(QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));
    Sha256 hash;
    QByteArray block(1024 * 1024, Qt::Uninitialized);
    for (;;) {
        const qint64 got = file.read(block.data(), block.size());
        if (got < 0)
            throw Error(QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));
        if (got == 0)
            return hash.result();
        hash.addData(QByteArrayView(block.constData(), got));
    }
}

// A download address may carry its signature in the query: never in an error text.
QString describe(const QUrl &url) {
    return url.toDisplayString(QUrl::RemoveQuery | QUrl::RemoveUserInfo | QUrl::RemoveFragment);
}

// What a download cut short kept for the next download of the same target.
struct Partial {
    QString path;
    QByteArray validator; // the ETag or Last-Modified date of the body it is the start of
    qint64 size = 0;
    qint64 total = 0;     // the whole body's length, as its first answer announced it
    QByteArray sha256;    // the whole body's SHA-256, when the server gave one
};

// A partial answer that does not continue the kept start of the file: the start goes, and the
// download begins again with the whole body.
class StartOver : public Error {
public:
    using Error::Error;
};

// The SHA-256 of the whole body that a server states: "Repr-Digest: sha-256=:<base64>:",
// "Digest: SHA-256=<base64>" or "x-amz-checksum-sha256: <base64>". Empty when none is given
// (or it is not 32 bytes).
QByteArray statedSha256(const QNetworkReply *reply) {
    QByteArray digest;
    const QByteArray repr = reply->rawHeader("Repr-Digest");
    for (const QByteArray &item : repr.split(',')) {
        const QByteArray entry = item.trimmed();
        if (entry.toLower().startsWith("sha-256=:") && entry.endsWith(':') && entry.size() > 10)
            digest = QByteArray::fromBase64(entry.mid(9, entry.size() - 10));
    }
    if (digest.isEmpty()) {
        for (const QByteArray &item : reply->rawHeader("Digest").split(',')) {
            const QByteArray entry = item.trimmed();
            if (entry.toLower().startsWith("sha-256="))
                digest = QByteArray::fromBase64(entry.mid(8));
        }
    }
    if (digest.isEmpty())
        digest = QByteArray::fromBase64(reply->rawHeader("x-amz-checksum-sha256").trimmed());
    return digest.size() == 32 ? digest : QByteArray();
}
using Partials = std::map<QString, Partial>; // by target path

// The version a body names, as If-Range takes it: a strong ETag, else the Last-Modified date.
QByteArray validatorOf(const QNetworkReply *reply) {
    const QByteArray etag = reply->rawHeader("ETag").trimmed();
    if (!etag.isEmpty() && !etag.startsWith("W/"))
        return etag;
    return reply->rawHeader("Last-Modified").trimmed();
}

// "bytes first-last/total" of a 206 answer; total -1 for "*".
struct ContentRange {
    qint64 first = -1;
    qint64 last = -1;
    qint64 total = -1;
};
std::optional<ContentRange> contentRangeOf(const QNetworkReply *reply) {
    static const QRegularExpression pattern(QStringLiteral(R"(^bytes\s+(\d+)-(\d+)/(\d+|\*)$)"));
    const QRegularExpressionMatch match = pattern.match(QString::fromLatin1(reply->rawHeader("Content-Range").trimmed()));
    if (!match.hasMatch())
        return std::nullopt;
    ContentRange range{match.captured(1).toLongLong(), match.captured(2).toLongLong(),
                       match.captured(3) == QLatin1String("*") ? -1 : match.captured(3).toLongLong()};
    if (range.last < range.first || (range.total >= 0 && range.last >= range.total))
        return std::nullopt;
    return range;
}

// One running GET. Lives in the download coroutine's frame; the reply's signals reach it
// directly, on the event loop, while the coroutine waits for the reply to finish.
class FileDownload {
public:
    FileDownload(QNetworkReply *reply, QUrl url, QString targetPath, DownloadProgress progress,
                 std::optional<Partial> resume, std::chrono::milliseconds idleLimit)
        : _reply(reply), _url(std::move(url)), _targetPath(std::move(targetPath)), _progress(std::move(progress)),
          _resume(std::move(resume)), _idleLimit(idleLimit), _block(std::size_t(kBlockBytes)) {
        _progressDelay.setSingleShot(true);
        _progressDelay.setInterval(kProgressDelayMs);
        QObject::connect(&_progressDelay, &QTimer::timeout, [this] {
            try {
                reportProgress(true);
            } catch (...) {
                fail(std::current_exception(), false);
            }
        });
        // A server that stops sending without closing would otherwise hold the download for ever.
        // The clock runs from the moment the request goes out: one that waits in the client's
        // queue for a connection is not idle.
        _idle.setSingleShot(true);
        _idle.setInterval(_idleLimit);
        QObject::connect(&_idle, &QTimer::timeout, [this] {
            fail(std::make_exception_ptr(Error(QStringLiteral("GET %1: no data for %2 s")
                                                   .arg(describe(_url))
                                                   .arg(double(_idleLimit.count()) / 1000))),
                 true);
        });
    }

    ~FileDownload() { discard(); }

    // The request went out, or headers came: the download is alive.
    void onActivity() {
        if (!_error)
            _idle.start();
    }

    void onReadyRead() {
        if (_error)
            return;
        _idle.start();
        try {
            if (!_file) {
                checkStatus();
                open();
            }
            drain();
            reportProgress(_reported < 0 || _received == _total);
        } catch (...) {
            fail(std::current_exception(), false);
        }
    }

    // After the reply has finished: the whole body is in the temporary file, or this throws.
    void finish() {
        _idle.stop();
        if (!_error) {
            try {
                const QNetworkReply::NetworkError error = _reply->error();
                const int status = statusCode();
                if (status != 0 && (status < 200 || status > 299))
                    checkStatus();
                if (error != QNetworkReply::NoError) {
                    _transport = true;
                    throw Error(QStringLiteral("GET %1: %2").arg(describe(_url), _reply->errorString()));
                }
                if (!_file)
                    open(); // an empty body still makes a file
                drain();
                _progressDelay.stop();
                if (_received != _reported)
                    reportProgress(true);
                if (_total >= 0 && _received != _total) {
                    _transport = true;
                    throw Error(QStringLiteral("GET %1: the body ended after %2 of %3 bytes")
                                    .arg(describe(_url))
                                    .arg(_received)
                                    .arg(_total));
                }
                close();
            } catch (...) {
                _error = std::current_exception();
            }
        }
        if (_error) {
            keepOrDiscard();
            std::rethrow_exception(_error);
        }
    }

    // What the next download of the target may go on from, after this one failed: what it
    // wrote when the connection broke, or the partial file it was offered and did not use.
    std::optional<Partial> leftForNextTime() { return std::exchange(_kept, std::nullopt); }

private:
    int statusCode() const { return _reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(); }

    void checkStatus() {
        const int status = statusCode();
        if (status >= 200 && status <= 299)
            return;
        if (status == 0) {
            _transport = true;
            throw Error(QStringLiteral("GET %1: no HTTP answer").arg(describe(_url)));
        }
        // The partial file is not the start of what the server has any more.
        if (status == 416 && _resume) {
            QFile::remove(_resume->path);
            _resume.reset();
        }
        throw HttpStatusError(status, _reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString(),
                              _reply->peek(kErrorBodyBytes));
    }

    // The file is made only now that an answer has started: downloads still queued in the
    // client hold no file, however many there are.
    void open() {
        const QByteArray encoding = _reply->rawHeader("Content-Encoding").trimmed().toLower();
        // A compressed body is unpacked on the way in: its lengths and ranges mean nothing here.
        const bool identity = encoding.isEmpty() || encoding == "identity";
        std::optional<Partial> resume = std::exchange(_resume, std::nullopt);
        if (statusCode() == 206) {
            if (!resume)
                throw Error(QStringLiteral("GET %1: a partial answer that was not asked for").arg(describe(_url)));
            // Only the rest of the very version the kept start belongs to, to its known end,
            // and of the length that version had, continues the file.
            const std::optional<ContentRange> range = contentRangeOf(_reply);
            const QVariant length = _reply->header(QNetworkRequest::ContentLengthHeader);
            QString wrong;
            if (!identity)
                wrong = QStringLiteral("an encoded body");
            else if (!range)
                wrong = QStringLiteral("no usable Content-Range");
            else if (range->first != resume->size)
                wrong = QStringLiteral("a range from byte %1, not %2").arg(range->first).arg(resume->size);
            else if (range->total < 0 || range->total != resume->total)
                wrong = QStringLiteral("a total of %1 bytes, not %2").arg(range->total < 0 ? QStringLiteral("unknown") : QString::number(range->total)).arg(resume->total);
            else if (range->last != range->total - 1)
                wrong = QStringLiteral("a range that stops before the end");
            else if (_reply->rawHeader("ETag").trimmed() != resume->validator &&
                     _reply->rawHeader("Last-Modified").trimmed() != resume->validator)
                wrong = QStringLiteral("another version of the file");
            else if (length.isValid() && length.toLongLong() != range->last - range->first + 1)
                wrong = QStringLiteral("a length that does not match its range");
            if (!wrong.isEmpty()) {
                QFile::remove(resume->path);
                throw StartOver(QStringLiteral("GET %1: the partial answer carries %2").arg(describe(_url), wrong));
            }
            _temporaryPath = resume->path;
            _file = std::make_unique<QFile>(_temporaryPath);
            if (!_file->open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered) || _file->size() != resume->size) {
                discard();
                throw Error(QStringLiteral("cannot go on writing %1").arg(_targetPath));
            }
            _received = resume->size;
            _total = range->total;
            _validator = resume->validator;
            _sha256 = resume->sha256;
            return;
        }
        // A whole body: what an earlier try kept is of no use any more (it goes once the new
        // file is made, so that the two are never taken for one another).
        const auto dropResume = qScopeGuard([&resume] {
            if (resume)
                QFile::remove(resume->path);
        });
        const QFileInfo target(_targetPath);
        const QString directory = target.absolutePath();
        if (!QDir().mkpath(directory))
            throw Error(QStringLiteral("cannot create the folder %1").arg(directory));
        // Hidden, and named apart from anything a phone could send, in the target's folder so
        // that the final rename stays on one file system.
        // (NetworkHttpDownloader::isLeftover knows this name.)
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
        const QVariant length = _reply->header(QNetworkRequest::ContentLengthHeader);
        _total = identity && length.isValid() ? length.toLongLong() : -1;
        _validator = identity ? validatorOf(_reply) : QByteArray();
        _sha256 = statedSha256(_reply);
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
            if (_total >= 0 && _received + count > _total)
                throw Error(QStringLiteral("GET %1: the body is longer than the %2 bytes announced").arg(describe(_url)).arg(_total));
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

    // After a failure: a body cut off by the network, with a version to bind the rest to, stays
    // for the next try; so does an offered partial file this try never came to use.
    void keepOrDiscard() {
        // Only a start whose whole length is known can be proven whole once the rest is in.
        if (_transport && _file && !_validator.isEmpty() && _received > 0 && _total > _received &&
            _file->error() == QFileDevice::NoError) {
            _file->close();
            _file.reset();
            _kept = Partial{std::exchange(_temporaryPath, QString()), _validator, _received, _total, _sha256};
            return;
        }
        discard();
        if (_resume && QFileInfo(_resume->path).size() == _resume->size)
            _kept = std::exchange(_resume, std::nullopt);
    }

public:
    // Puts the whole file in place, on the disk itself, before the caller may vouch for it:
    // the file's data first, then the rename, then the folder that now names it. The disk
    // waits happen off the event loop.
    QCoro::Task<> commit() {
        const QString temporaryPath = _temporaryPath;
        const QString targetPath = _targetPath;
        QFuture<QString> done = QtConcurrent::run([temporaryPath, targetPath, expected = _sha256]() -> QString {
            try {
                // The server vouched for the whole body: a file that differs never takes the
                // target's place.
                if (!expected.isEmpty()) {
                    const QByteArray actual = sha256Of(temporaryPath);
                    if (actual != expected)
                        throw Error(QStringLiteral("the download of %1 is damaged: SHA-256 %2 expected, %3 received")
                                        .arg(QFileInfo(targetPath).fileName(), QString::fromLatin1(expected.toHex()),
                                             QString::fromLatin1(actual.toHex())));
                }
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
    // `transport`: the connection broke or went silent, which may leave a partial body worth keeping.
    void fail(std::exception_ptr error, bool transport) {
        _error = std::move(error);
        _transport = transport;
        _idle.stop();
        if (!transport)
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
    std::optional<Partial> _resume; // offered to the server, not yet taken
    std::optional<Partial> _kept;
    std::chrono::milliseconds _idleLimit;
    std::vector<char> _block;
    std::unique_ptr<QFile> _file;
    QString _temporaryPath;
    QByteArray _validator;
    QByteArray _sha256;
    bool _transport = false;
    qint64 _received = 0;
    qint64 _total = -1;
    qint64 _reported = -1; // bytes at the last progress report; -1 before the first
    QTimer _progressDelay;
    QTimer _idle;
    std::exception_ptr _error;
};

class QNetworkHttpClient final : public HttpClient {
public:
    explicit QNetworkHttpClient(std::chrono::milliseconds idleLimit)
        // Released later, not at once: the last download may end inside one of its replies' signals.
        : _network(new QNetworkAccessManager, [](QNetworkAccessManager *network) { network->deleteLater(); }),
          _partials(std::make_shared<Partials>()), _idleLimit(idleLimit) {}

    QCoro::Task<> download(QUrl url, QString targetPath, DownloadProgress progress) override {
        const QString scheme = url.scheme().toLower();
        if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
            throw Error(QStringLiteral("not an HTTP address: %1").arg(describe(url)));
        // Kept by every running download, so a client dropped early does not pull replies away.
        const std::shared_ptr<QNetworkAccessManager> network = _network;
        const std::shared_ptr<Partials> partials = _partials;
        // Taken, so that a second download of the same target at the same time starts afresh.
        std::optional<Partial> resume;
        if (const auto kept = partials->find(targetPath); kept != partials->end()) {
            if (QFileInfo(kept->second.path).size() == kept->second.size)
                resume = kept->second;
            else
                QFile::remove(kept->second.path);
            partials->erase(kept);
        }
        bool startedOver = false;
        try {
            co_await fetch(network, partials, url, targetPath, progress, std::move(resume));
        } catch (const StartOver &e) {
            qCInfo(lcSync).noquote() << QStringLiteral("Download: %1; starting over").arg(e.message());
            startedOver = true;
        }
        if (startedOver)
            co_await fetch(network, partials, url, targetPath, progress, std::nullopt);
    }

private:
    QCoro::Task<> fetch(std::shared_ptr<QNetworkAccessManager> network, std::shared_ptr<Partials> partials, QUrl url,
                        QString targetPath, DownloadProgress progress, std::optional<Partial> resume) {
        QNetworkRequest request(url);
        if (resume) {
            request.setRawHeader("Range", "bytes=" + QByteArray::number(resume->size) + '-');
            request.setRawHeader("If-Range", resume->validator);
            request.setRawHeader("Accept-Encoding", "identity");
        }
        std::unique_ptr<QNetworkReply, void (*)(QNetworkReply *)> reply(network->get(request), [](QNetworkReply *r) {
            r->disconnect();
            r->deleteLater();
        });
        reply->setReadBufferSize(NetworkHttpDownloader::kReadBufferBytes);
        FileDownload download(reply.get(), url, targetPath, std::move(progress), std::move(resume), _idleLimit);
        for (const auto signal : {&QNetworkReply::socketStartedConnecting, &QNetworkReply::requestSent,
                                  &QNetworkReply::metaDataChanged})
            QObject::connect(reply.get(), signal, reply.get(), [&download] { download.onActivity(); });
        QObject::connect(reply.get(), &QNetworkReply::readyRead, reply.get(), [&download] { download.onReadyRead(); });
        QNetworkReply *running = reply.get();
        co_await running;
        try {
            download.finish();
        } catch (...) {
            if (std::optional<Partial> kept = download.leftForNextTime())
                (*partials)[targetPath] = std::move(*kept);
            throw;
        }
        co_await download.commit();
    }

private:
    std::shared_ptr<QNetworkAccessManager> _network;
    std::shared_ptr<Partials> _partials;
    std::chrono::milliseconds _idleLimit;
};

} // namespace

std::unique_ptr<HttpClient> NetworkHttpDownloader::createClient() {
    return std::make_unique<QNetworkHttpClient>(_idleLimit);
}

bool NetworkHttpDownloader::isLeftover(const QString &fileName) const {
    static const QRegularExpression temporaryName(QStringLiteral("^\\.kelvaro-[0-9a-f]{16}\\.part$"));
    return temporaryName.match(fileName).hasMatch();
}

} // namespace kelvaro::platform
