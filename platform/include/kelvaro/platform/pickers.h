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

    // The chosen folder, or nothing when the user cancelled.
    virtual QCoro::Task<std::optional<QString>> pickFolder(QString title, QString startFolder) = 0;
    // The chosen files (empty when cancelled). Filters are name patterns such as "*.jpg".
    virtual QCoro::Task<QStringList> pickFiles(QString title, QStringList nameFilters) = 0;
};

} // namespace kelvaro::platform
