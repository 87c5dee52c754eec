#pragma once

class QQuickWindow;

namespace kelvaro::host {

// Registers the platform's real implementations, in the order App expects to find them.
void registerPlatformServices(QQuickWindow &mainWindow);

} // namespace kelvaro::host
