#pragma once

#include "kelvaro/platform/platform.h"

namespace kelvaro::platform {

// The system tray icon and its menu. Its operations are added with the tray itself.
class TrayIcon : public Service {
public:
    static constexpr const char *serviceName = "tray icon and menu";
};

} // namespace kelvaro::platform
