#include "quick_window_manager.h"

#include "kelvaro/platform/log.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QScreen>
#include <qcoro/qcorotimer.h>

#include <algorithm>

namespace kelvaro::platform {

// A null window is accepted here; the first operation that needs it throws.
QuickWindowManager::QuickWindowManager(QQuickWindow *window, std::function<void()> quit)
    : _window(window), _quit(quit ? std::move(quit) : [] { QCoreApplication::quit(); }) {
    if (_window)
        _window->installEventFilter(this);
}

QQuickWindow &QuickWindowManager::window() const {
    if (!_window)
        throw Error(QStringLiteral("the main window is gone"));
    return *_window;
}

QCoro::Task<> QuickWindowManager::ensureInitialized() {
    // Creating the native window here makes a missing display fail now, not at show().
    window().create();
    if (!window().handle())
        throw Error(QStringLiteral("the native window could not be created"));
    co_return;
}

// The options are taken by value because the coroutine suspends before using them, and a reference
// could dangle by then. If the window is deleted during that wait, applyOptions throws and the
// callback does not run.
QCoro::Task<> QuickWindowManager::waitUntilReadyToShow(WindowOptions options,
                                                      std::function<QCoro::Task<>()> callback) {
    // Let the event loop settle the native window before it is resized and placed.
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    applyOptions(options);
    if (callback)
        co_await callback();
}

void QuickWindowManager::applyOptions(const WindowOptions &options) {
    QQuickWindow &w = window();
    w.setWindowStates(Qt::WindowNoState);
    Qt::WindowFlags flags = Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                            Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint;
    if (options.skipTaskbar)
        flags |= Qt::Tool;
    w.setFlags(flags);
    // Sizes are logical pixels: at a large scale factor a small screen has fewer of them than
    // the window asks for. Neither the window nor its minimum may then exceed the screen's
    // free area, or its header would open above the top edge.
    QScreen *screen = w.screen() ? w.screen() : QGuiApplication::primaryScreen();
    const QRect area = screen ? screen->availableGeometry() : QRect();
    const auto fitted = [&area](QSize size) { return area.isValid() ? size.boundedTo(area.size()) : size; };
    if (options.minimumSize.isValid())
        w.setMinimumSize(fitted(options.minimumSize));
    const QSize size = fitted(options.size.isValid() ? options.size : w.size());
    w.resize(size);
    w.setColor(options.backgroundColor);
    w.setTitle(options.title);
    if (area.isValid()) {
        // Centred when asked; inside the free area in any case.
        QPoint at = options.center ? QPoint(area.x() + (area.width() - size.width()) / 2,
                                            area.y() + (area.height() - size.height()) / 2)
                                   : w.position();
        at.setX(std::clamp(at.x(), area.left(), area.left() + area.width() - size.width()));
        at.setY(std::clamp(at.y(), area.top(), area.top() + area.height() - size.height()));
        w.setPosition(at);
    }
}

void QuickWindowManager::show() {
    window().show();
}

void QuickWindowManager::focus() {
    // Raising changes the stacking order; keyboard focus is a separate request, which the window
    // system may refuse.
    window().raise();
    window().requestActivate();
}

void QuickWindowManager::hide() { window().hide(); }

void QuickWindowManager::destroy() {
    // Without this the event filter would hold back the close below.
    _preventClose = false;
    window().close();
    // The window is the program's only one; with it gone the process ends.
    _quit();
}

bool QuickWindowManager::isVisible() const { return _window && _window->isVisible(); }

void QuickWindowManager::setPreventClose(bool prevent) { _preventClose = prevent; }

bool QuickWindowManager::isPreventClose() const { return _preventClose; }

void QuickWindowManager::addListener(WindowListener *listener) {
    // Adding a listener twice has no effect, so it is told once per close request.
    if (std::find(_listeners.begin(), _listeners.end(), listener) == _listeners.end())
        _listeners.push_back(listener);
}

void QuickWindowManager::removeListener(WindowListener *listener) {
    _listeners.erase(std::remove(_listeners.begin(), _listeners.end(), listener), _listeners.end());
}

bool QuickWindowManager::eventFilter(QObject *watched, QEvent *event) {
    if (watched == _window && event->type() == QEvent::Close && _preventClose) {
        // Ignoring the event marks the close as refused, and returning true keeps it from the
        // window. The copied list also means that a listener removed by another during the walk is
        // still called, so it must outlive the walk.
        event->ignore();
        // A listener may remove itself while being told; walk a copy.
        const auto listeners = _listeners;
        for (WindowListener *listener : listeners)
            listener->onWindowClose();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

} // namespace kelvaro::platform
