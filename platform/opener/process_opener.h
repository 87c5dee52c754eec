#pragma once

#include "kelvaro/platform/opener.h"

namespace kelvaro::platform {

// Opens paths with the desktop's command ("open" on macOS, "xdg-open" elsewhere). The
// environment variable KELVARO_OPENER names another command, so tests can record calls.
class KELVARO_PLATFORM_EXPORT ProcessOpener : public Opener {
public:
    QCoro::Task<> open(QString path) override;
    static QString command();
};

} // namespace kelvaro::platform
