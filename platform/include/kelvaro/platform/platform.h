#pragma once

#include "kelvaro/platform/error.h"
#include "kelvaro_platform_export.h"

#include <QString>
#include <QStringList>

#include <map>
#include <memory>
#include <typeindex>

namespace kelvaro::platform {

// Base of every platform interface. Each interface names itself in `serviceName`.
class Service {
public:
    virtual ~Service() = default;
};

class ServiceUnavailable : public Error {
public:
    explicit ServiceUnavailable(const QString &name)
        : Error(QStringLiteral("%1 is not available: no implementation is registered").arg(name)) {}
};

// The registry through which App reaches the platform. The host registers the real
// implementations at start; tests register fakes. Asking for an interface that nobody
// registered throws ServiceUnavailable, which the caller's guard logs.
class KELVARO_PLATFORM_EXPORT Platform {
public:
    template<typename Interface>
    static void registerService(std::shared_ptr<Interface> implementation) {
        add(typeid(Interface), QString::fromLatin1(Interface::serviceName), std::move(implementation));
    }

    template<typename Interface>
    static Interface &service() {
        return *static_cast<Interface *>(find(typeid(Interface), QString::fromLatin1(Interface::serviceName)));
    }

    template<typename Interface>
    static bool has() { return contains(typeid(Interface)); }

    // Names in the order they were registered.
    static QStringList registeredNames();
    static void reset();

private:
    static void add(std::type_index type, const QString &name, std::shared_ptr<Service> implementation);
    static Service *find(std::type_index type, const QString &name);
    static bool contains(std::type_index type);
};

} // namespace kelvaro::platform
