#pragma once

#include "kelvaro/platform/preferences.h"

#include <QSettings>
#include <memory>

namespace kelvaro::platform {

// Preferences in the platform's native settings store (on Linux an INI file under
// ~/.config/Kelvaro/, on macOS the defaults database).
class KELVARO_PLATFORM_EXPORT SettingsPreferences : public Preferences {
public:
    SettingsPreferences();
    // For tests: a settings file of their own.
    explicit SettingsPreferences(const QString &iniPath);

    bool containsKey(const QString &key) const override;
    std::optional<QString> getString(const QString &key) const override;
    std::optional<bool> getBool(const QString &key) const override;
    void setString(const QString &key, const QString &value) override;
    void setBool(const QString &key, bool value) override;
    void remove(const QString &key) override;

private:
    void commit();
    std::unique_ptr<QSettings> _settings;
};

} // namespace kelvaro::platform
