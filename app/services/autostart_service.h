#pragma once

#include <QObject>

namespace kelvaro::app {

// The one owner of whether the program starts at login. The tray's "Start on Login" tick and
// the Settings switch both show this state and both change it here, so neither can show a
// copy that has gone stale. The launch-at-login service holds the truth; this keeps what it
// last said, or on while it could not be read (as a first start leaves it).
class AutostartService : public QObject {
    Q_OBJECT
public:
    static AutostartService &instance();
    static void reset();

    bool isEnabled() const { return _enabled; }
    // Asks the launch-at-login service again. Throws when it cannot be read; the state stays.
    void refresh();
    // Turns launch at login on or off, then stores the choice as "autostart_enabled". The
    // state changes once the launch-at-login service did; throws when either step fails.
    void setEnabled(bool enabled);

signals:
    void changed();

private:
    AutostartService() = default;
    void apply(bool enabled);

    static AutostartService *_instance;
    bool _enabled = true;
};

} // namespace kelvaro::app
