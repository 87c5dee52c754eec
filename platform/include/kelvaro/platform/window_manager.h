#pragma once

#include "kelvaro/platform/platform.h"

#include <QColor>
#include <QSize>
#include <QString>
#include <qcoro/qcorotask.h>

#include <functional>

namespace kelvaro::platform {

struct WindowOptions {
    QSize size;
    QSize minimumSize;
    bool center = true;
    QColor backgroundColor = Qt::white;
    bool skipTaskbar = false;
    QString title;
};

// Told of a close request while prevent-close mode is on.
class WindowListener {
public:
    virtual ~WindowListener() = default;
    virtual void onWindowClose() = 0;
};

// The main window, as App may use it.
class WindowManager : public Service {
public:
    static constexpr const char *serviceName = "window manager";

    virtual QCoro::Task<> ensureInitialized() = 0;
    // Waits until the window can be shown, leaves full screen, maximised and minimised
    // states, applies the options, then runs the callback.
    virtual QCoro::Task<> waitUntilReadyToShow(WindowOptions options, std::function<QCoro::Task<>()> callback) = 0;
    virtual void show() = 0;
    virtual void focus() = 0;
    virtual void hide() = 0;
    // Closes the window for good; the process ends with it.
    virtual void destroy() = 0;
    virtual bool isVisible() const = 0;
    virtual void setPreventClose(bool prevent) = 0;
    virtual bool isPreventClose() const = 0;
    virtual void addListener(WindowListener *listener) = 0;
    virtual void removeListener(WindowListener *listener) = 0;
};

} // namespace kelvaro::platform
