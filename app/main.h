#pragma once

#include <qcoro/qcorotask.h>

class QQuickView;

namespace kelvaro::app {

class BrevantaDesktopApp;

// The start-up sequence. Each service step is guarded by itself: a failure is logged and
// the next step runs. Returns the root object once the user interface is running.
QCoro::Task<BrevantaDesktopApp *> main(QQuickView &view);

} // namespace kelvaro::app
