#pragma once

#include "x_display.h"

#include <QJsonArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRect>
#include <QString>

#include <memory>

namespace kelvaro::test {

// A desktop of the test's own for the real program: a private X display (with a tray host
// when asked), a session bus and the accessibility bus on it. Tests read and drive the
// program's window through the accessibility tree, as a screen reader does. Every process
// is the test's own and ends with it.
class DesktopSession {
public:
    DesktopSession() = default;
    ~DesktopSession() { stop(); }
    DesktopSession(const DesktopSession &) = delete;
    DesktopSession &operator=(const DesktopSession &) = delete;

    // False, with the reason in error(), when a piece is missing or does not start. `screen`
    // is the display's size, "WIDTHxHEIGHT".
    bool start(bool withTray, const QString &screen = QStringLiteral("1024x768"));
    void stop();
    QString error() const { return _error; }

    // What a program started on this desktop needs in its environment.
    QProcessEnvironment environment() const;

    // The application's accessibility tree: objects with path, role, name, description,
    // showing, enabled, checked, selected, focused, actions, and the text of an editable one.
    // Empty when it is not (yet) there.
    QJsonArray tree(const QString &application) const;
    // "role: name" of every showing node with a name.
    QStringList shownNames(const QString &application) const;
    // Performs an action (the first when none is named) on the first showing node with
    // this role and name; false when there is none.
    bool act(const QString &application, const QString &role, const QString &name, const QString &action = {}) const;
    bool type(const QString &application, const QString &role, const QString &name, const QString &text) const;
    // Clicks the tray icon of the process with `button` (1 left, 3 right) through the X server.
    bool clickTrayIcon(qint64 pid, int button);
    // Presses keys (xdotool's names) on the focused window.
    bool keys(const QStringList &names) const;
    // Gives the keyboard focus to the window of process `pid` titled `title`.
    bool focusWindow(qint64 pid, const QString &title) const;
    // Where that window is on the screen, in the screen's pixels; empty when it is not shown.
    QRect windowGeometry(qint64 pid, const QString &title) const;

private:
    QByteArray runTool(const QStringList &arguments, int *exitCode = nullptr) const;
    QByteArray xdotool(const QStringList &arguments, int *exitCode = nullptr) const;

    XDisplayWithTray _display;
    std::unique_ptr<QProcess> _sessionBus;
    std::unique_ptr<QProcess> _accessibilityBus;
    QString _busAddress;
    QString _error;
};

} // namespace kelvaro::test
