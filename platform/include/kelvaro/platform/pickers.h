#pragma once

#include "kelvaro/platform/platform.h"

#include <QString>
#include <QStringList>
#include <optional>
#include <qcoro/qcorotask.h>

namespace kelvaro::platform {

class Pickers : public Service {
public:
    static constexpr const char *serviceName = "file and directory chooser";

    // The chosen folder, or nothing when the user cancelled. Starts in `startFolder` (the
    // system's choice when empty); the confirm button reads `confirmText`.
    virtual QCoro::Task<std::optional<QString>> pickFolder(QString startFolder, QString confirmText) = 0;
    // Several files, offered by one group of extensions ("jpg", ...) shown under
    // `groupLabel`; empty when cancelled.
    virtual QCoro::Task<QStringList> pickFiles(QString groupLabel, QStringList extensions) = 0;
};

} // namespace kelvaro::platform
