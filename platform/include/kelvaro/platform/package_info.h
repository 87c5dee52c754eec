/*
 * Supplies the application's name, version and build number as text; compared as plain strings,
 * "10" sorts before "9".
 */
#pragma once

#include "kelvaro/platform/platform.h"

#include <QString>

namespace kelvaro::platform {

class PackageInfo : public Service {
public:
    static constexpr const char *serviceName = "application package information";

    virtual QString appName() const = 0;
    virtual QString version() const = 0;
    virtual QString buildNumber() const = 0;
};

} // namespace kelvaro::platform
