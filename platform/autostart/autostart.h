#pragma once

#include "kelvaro/platform/launch_at_login.h"

namespace kelvaro::platform {

// Linux: an XDG autostart entry, $XDG_CONFIG_HOME/autostart/kelvaro.desktop.
class KELVARO_PLATFORM_EXPORT XdgAutostart : public LaunchAtLogin {
public:
    void setup(const QString &appName, const QString &appPath, const QStringList &arguments = {}) override;
    void enable() override;
    void disable() override;
    bool isEnabled() const override;

    QString entryPath() const;
    // One Exec argument quoted as desktop entries require.
    static QString quoteExecArgument(const QString &argument);

private:
    void requireSetup() const;
    QString _appName;
    QString _appPath;
    QStringList _arguments;
};

// macOS: a LaunchAgent property list, ~/Library/LaunchAgents/<label>.plist, run at load.
class KELVARO_PLATFORM_EXPORT LaunchAgentAutostart : public LaunchAtLogin {
public:
    explicit LaunchAgentAutostart(QString label);

    void setup(const QString &appName, const QString &appPath, const QStringList &arguments = {}) override;
    void enable() override;
    void disable() override;
    bool isEnabled() const override;

    QString plistPath() const;

private:
    QString _label;
    QString _appPath;
    QStringList _arguments;
};

} // namespace kelvaro::platform
