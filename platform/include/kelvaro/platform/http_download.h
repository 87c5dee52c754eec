#pragma once

#include "kelvaro/platform/platform.h"
#include "kelvaro_platform_export.h"

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>

namespace kelvaro::platform {

// The server answered with a status outside 200-299; nothing was written.
class KELVARO_PLATFORM_EXPORT HttpStatusError : public Error {
public:
    HttpStatusError(int statusCode, const QString &reasonPhrase, QByteArray body);
    int statusCode() const { return _statusCode; }
    QString reasonPhrase() const { return _reasonPhrase; }
    // The start of the answer's body, as far as it had arrived (at most a few KiB).
    QByteArray body() const { return _body; }

private:
    int _statusCode;
    QString _reasonPhrase;
    QByteArray _body;
};

// Bytes received so far and the size of the whole body, or -1 when the server did not
// announce it or sent it compressed (the announced size is then not the size on disk).
using DownloadProgress = std::function<void(qint64 received, qint64 total)>;

// One HTTP client: its connections are shared by all downloads it runs, and it limits how
// many run against one host at a time (the rest wait without holding a file).
class HttpClient {
public:
    virtual ~HttpClient() = default;

    // GETs `url` into `targetPath`. The body goes into a temporary file beside the target,
    // created with its folders only once a 2xx answer starts, each block written before the
    // next is read; the temporary file replaces the target only when the whole body has
    // arrived, and the download completes only once the file and then its folder are on the
    // disk itself. A failure leaves an existing target as it was.
    // A download that no byte reaches for the client's idle limit ends with an error. When the
    // connection drops, or goes idle, in the middle of a body that names its version (an ETag
    // or a Last-Modified date), what arrived is kept for the next download of the same target
    // in this client: that one asks for the rest only (a Range request bound to that version),
    // goes on when the server answers 206, and starts over when it answers 200. Any other
    // failure removes the temporary file.
    // Throws HttpStatusError for a status outside 200-299, Error for anything else.
    virtual QCoro::Task<> download(QUrl url, QString targetPath, DownloadProgress progress) = 0;
};

class HttpDownloader : public Service {
public:
    static constexpr const char *serviceName = "HTTP download client";

    // A new client with default settings: no base address or headers; no time limit on a
    // download as long as bytes keep coming.
    virtual std::unique_ptr<HttpClient> createClient() = 0;
    // Whether a file of this name is one of the temporary files that downloads write beside
    // their targets: those a program that ended under them left behind may be swept.
    virtual bool isLeftover(const QString &fileName) const = 0;
};

} // namespace kelvaro::platform
