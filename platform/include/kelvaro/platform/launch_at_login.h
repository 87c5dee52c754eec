/*
 * Lets the program turn its own start at login on or off and query the current state.
 */
#pragma once

#include "kelvaro/platform/platform.h"

#include <QString>
#include <QStringList>

namespace kelvaro::platform {

class LaunchAtLogin : public Service {
public:
    static constexpr const char *serviceName = "launch at login";

    // Called through this interface, omitted `arguments` arrive as an empty list, whatever default
    // an override declares.
    virtual void setup(const QString &appName, const QString &appPath, const QStringList &arguments = {}) = 0;
    virtual void enable() = 0;
    virtual void disable() = 0;
    virtual bool isEnabled() const = 0;
};

} // namespace kelvaro::platform
