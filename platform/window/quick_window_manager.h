/*
 * Declares the controller of a window that is watched but not owned. Closing ties its state
 * together: the event filter consults the prevent-close flag and either lets the event pass or
 * tells the listeners, while destroy() closes the window and then calls the quit function.
 */
#pragma once

#include "kelvaro/platform/window_manager.h"

#include <QObject>
#include <QPointer>
#include <QQuickWindow>

#include <vector>

namespace kelvaro::platform {

// The window manager over the host's one Qt Quick window.
class KELVARO_PLATFORM_EXPORT QuickWindowManager : public QObject, public WindowManager {
    Q_OBJECT
public:
    // `quit` ends the process once the window is destroyed (QCoreApplication::quit by default).
    explicit QuickWindowManager(QQuickWindow *window, std::function<void()> quit = {});

    QCoro::Task<> ensureInitialized() override;
    QCoro::Task<> waitUntilReadyToShow(WindowOptions options, std::function<QCoro::Task<>()> callback) override;
    void show() override;
    void focus() override;
    void hide() override;
    void destroy() override;
    bool isVisible() const override;
    void setPreventClose(bool prevent) override;
    bool isPreventClose() const override;
    void addListener(WindowListener *listener) override;
    void removeListener(WindowListener *listener) override;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // Throws when the window is gone, so callers need no null check.
    QQuickWindow &window() const;
    void applyOptions(const WindowOptions &options);

    // Turns null by itself when the window is deleted elsewhere.
    QPointer<QQuickWindow> _window;
    std::function<void()> _quit;
    // Off at first, so a close request goes through until someone asks to prevent it.
    bool _preventClose = false;
    // Not owned: a listener must be removed before it is destroyed.
    std::vector<WindowListener *> _listeners;
};

} // namespace kelvaro::platform
