#include "services/tray_service.h"

#include "kelvaro/platform/tray_icon.h"

namespace kelvaro::app {

TrayService *TrayService::_instance = nullptr;

TrayService &TrayService::instance() {
    if (!_instance)
        _instance = new TrayService();
    return *_instance;
}

void TrayService::reset() {
    delete _instance;
    _instance = nullptr;
}

QCoro::Task<> TrayService::initialize() {
    platform::Platform::service<platform::TrayIcon>();
    co_return;
}

} // namespace kelvaro::app
