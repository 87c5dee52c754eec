/*
 * Serves the application's identity from macros that must expand to string literals, so the values
 * are fixed at compile time.
 */
#include "build_package_info.h"

#include "kelvaro_build_info.h"

namespace kelvaro::platform {

QString BuildPackageInfo::appName() const { return QStringLiteral(KELVARO_APP_NAME); }
QString BuildPackageInfo::version() const { return QStringLiteral(KELVARO_VERSION); }
QString BuildPackageInfo::buildNumber() const { return QStringLiteral(KELVARO_BUILD_NUMBER); }

} // namespace kelvaro::platform
