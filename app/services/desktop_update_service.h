#pragma once

#include "kelvaro/platform/error.h"
#include "kelvaro/platform/http_download.h"

#include <QString>
#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

class TestDesktopUpdate;

namespace kelvaro::app {

// The result of one update check.
struct DesktopUpdateInfo {
    QString latestVersion;
    QString downloadUrl;
    bool hasUpdate = false;
    // The installer's published SHA-256 (hex), when the configuration names one.
    QString sha256;
};

// Why an update did not install, by the step that failed. After a failed hand-over the
// downloaded installer stays where `path` says, so the user can open it.
class UpdateInstallError : public Error {
public:
    enum class Step { Download, Checksum, HandOver };

    UpdateInstallError(Step step, const QString &reason, QString path = {})
        : Error(reason), step(step), path(std::move(path)) {}

    Step step;
    QString path;
};

// What an update downloads and how it is handed to the system, per operating system: the
// disk image opened by the system on macOS, the package handed to the software installer
// on Linux.
struct UpdateTarget {
    enum class System { MacOS, Linux };

    System system;
    QString urlField;     // the configuration field with the download address
    QString checksumField;
    QString defaultPath;  // appended to the configured endpoint when that field is absent
    QString defaultName;

    static UpdateTarget forSystem(System system);
    static UpdateTarget current();
    // The installer's file name for a download address: the fixed disk image name on
    // macOS; the address's own last path component on Linux (the default name when that is
    // not a usable file name).
    QString fileNameFor(const QString &url) const;
};

// Tells whether a newer version of the program is published, downloads its installer with
// progress and hands it to the system, after which the program ends.
class DesktopUpdateService {
public:
    static DesktopUpdateService &instance();
    static void reset();

    // Nothing when there is no configuration document or the check failed (logged).
    QCoro::Task<std::optional<DesktopUpdateInfo>> checkForUpdate();

    // Downloads `url` and hands the installer to the system; on success the process ends
    // (through `exitProcess`). Throws UpdateInstallError otherwise; no partial file remains.
    QCoro::Task<> downloadAndInstall(QString url, std::function<void(qint64, qint64)> onProgress,
                                     QString expectedSha256 = {});

    // Where installers are saved: a folder of this user's own.
    static QString downloadDirectory();
    // The download address when the configuration names none.
    static QString defaultEndpoint();

    UpdateTarget target = UpdateTarget::current();
    std::function<QCoro::Task<>(int)> exitProcess;

private:
    friend class ::TestDesktopUpdate;

    DesktopUpdateService();
    static bool _isVersionNewer(const QString &candidate, const QString &running);
    QCoro::Task<> _handToSystem(QString path);

    static DesktopUpdateService *_instance;
    std::unique_ptr<platform::HttpClient> _httpClient;
};

} // namespace kelvaro::app
