#include "services/mdns_service.h"

#include "kelvaro/platform/dnssd.h"
#include "kelvaro/platform/log.h"

namespace kelvaro::app {

MdnsService *MdnsService::_instance = nullptr;

MdnsService &MdnsService::instance() {
    if (!_instance)
        _instance = new MdnsService();
    return *_instance;
}

void MdnsService::reset() {
    delete _instance;
    _instance = nullptr;
}

QCoro::Task<> MdnsService::start(QString token) {
    Q_UNUSED(token);
    try {
        platform::Platform::service<platform::DnsSdAdvertiser>();
    } catch (const std::exception &e) {
        qCWarning(lcDnsSd).noquote() << QStringLiteral("MdnsService start error: ") + errorText(e);
    }
    co_return;
}

} // namespace kelvaro::app
