#pragma once

#include "kelvaro/platform/platform.h"

#include <QString>
#include <optional>

namespace kelvaro::platform {

// The key-value preferences store. A value of another type than asked for, or one that
// could not be parsed, reads as missing: a damaged file never stops the program.
class Preferences : public Service {
public:
    static constexpr const char *serviceName = "key-value preferences";

    virtual bool containsKey(const QString &key) const = 0;
    virtual std::optional<QString> getString(const QString &key) const = 0;
    virtual std::optional<bool> getBool(const QString &key) const = 0;
    // Writes reach the disk before they return; a failed write throws.
    virtual void setString(const QString &key, const QString &value) = 0;
    virtual void setBool(const QString &key, bool value) = 0;
    virtual void remove(const QString &key) = 0;
};

} // namespace kelvaro::platform
