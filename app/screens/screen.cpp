#include "screen.h"

namespace kelvaro::app {

ScreenState::ScreenState(Navigator &navigator, const QString &viewName, QString title)
    : _navigator(navigator), _source(viewUrl(viewName)), _title(std::move(title)) {}

QUrl ScreenState::viewUrl(const QString &viewName) {
    return QUrl(QStringLiteral("qrc:/Kelvaro/%1.qml").arg(viewName));
}

Navigator::~Navigator() {
    if (_current) {
        _current->_shown = false;
        _current->dispose();
        delete _current;
    }
}

void Navigator::show(const Route &route) {
    // Without the routes (a screen made on its own in a test) there is nowhere to go.
    if (!_maker) {
        qWarning("Navigator: no screens installed; staying on the current screen");
        return;
    }
    replace(_maker(*this, route));
}

void Navigator::replace(ScreenState *next) {
    ScreenState *previous = _current;
    if (previous) {
        previous->_shown = false;
        previous->dispose();
    }
    next->setParent(this);
    _current = next;
    next->_shown = true;
    emit currentChanged();
    // The old view may still be running a handler; let it finish before it is deleted.
    if (previous)
        previous->deleteLater();
    next->initState();
}

} // namespace kelvaro::app
