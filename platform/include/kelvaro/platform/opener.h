#pragma once

#include "kelvaro/platform/platform.h"

#include <QString>
#include <qcoro/qcorotask.h>

namespace kelvaro::platform {

// Opens a file or folder with the desktop's handler. Fails when the handler reports failure.
class Opener : public Service {
public:
    static constexpr const char *serviceName = "file and folder opener";

    virtual QCoro::Task<> open(QString path) = 0;
};

} // namespace kelvaro::platform
