#pragma once

#include "kelvaro/platform/package_info.h"

namespace kelvaro::platform {

// Name, version and build number as the build recorded them.
class KELVARO_PLATFORM_EXPORT BuildPackageInfo : public PackageInfo {
public:
    QString appName() const override;
    QString version() const override;
    QString buildNumber() const override;
};

} // namespace kelvaro::platform
