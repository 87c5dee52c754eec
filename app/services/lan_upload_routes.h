#pragma once

#include "kelvaro/platform/http_engine.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <qcoro/qcorotask.h>

#include <optional>

namespace kelvaro::app {

class LanServerState;
class UploadAdmission;
class UploadFiling;
class UploadsAtWork;

// The routes of an upload as the phone drives it: init announces it, each piece is PUT at its
// index, status tells how far it got, complete files it; and media delete, which takes a
// file and its sessions away again.
class UploadRoutes {
public:
    UploadRoutes(LanServerState &server, UploadsAtWork &atWork, UploadAdmission &admission, UploadFiling &filing)
        : _server(server), _atWork(atWork), _admission(admission), _filing(filing) {}

    QCoro::Task<platform::HttpResponse> init(const platform::HttpRequest &request);
    QCoro::Task<platform::HttpResponse> status(QString uploadId);
    QCoro::Task<platform::HttpStreamStart> openPiece(const platform::HttpRequest &request, QString uploadId,
                                                     QString chunk);
    QCoro::Task<platform::HttpResponse> complete(const platform::HttpRequest &request, QString uploadId);
    QCoro::Task<platform::HttpResponse> deleteMedia(const platform::HttpRequest &request);

private:
    // Throws Unauthorized unless the request names the paired account.
    void _requireAccount(const platform::HttpRequest &request, const QJsonObject &body) const;
    QCoro::Task<platform::HttpResponse> _completeUpload(QString uploadId, std::optional<QByteArray> expectedHash);

    LanServerState &_server;
    UploadsAtWork &_atWork;
    UploadAdmission &_admission;
    UploadFiling &_filing;
};

} // namespace kelvaro::app
