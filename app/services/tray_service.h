#pragma once

#include <qcoro/qcorotask.h>

namespace kelvaro::app {

// The tray icon and its menu.
class TrayService {
public:
    static TrayService &instance();
    static void reset();

    QCoro::Task<> initialize();

private:
    TrayService() = default;
    static TrayService *_instance;
};

} // namespace kelvaro::app
