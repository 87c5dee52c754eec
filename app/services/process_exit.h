#pragma once

#include <QString>
#include <qcoro/qcorotask.h>

#include <chrono>

class QCoreApplication;

namespace kelvaro::app {

// How long leaving waits for disk work already under way (a piece being flushed, a finished
// upload being moved into its survey folder) before it ends the process regardless.
inline constexpr std::chrono::milliseconds kExitDiskWorkWait{5000};
// Ends the program with `status`: the LAN server stops taking requests first, then the disk work
// in flight gets up to `wait` to finish, so an answer the phone has received stays true.
// Only the first call acts.
QCoro::Task<> exitProgram(int status, std::chrono::milliseconds wait = kExitDiskWorkWait);
// True once the program has started leaving.
bool isLeaving();

// The road of "Exit Kelvaro" for a request from outside (a signal, the desktop session's
// quit): the tray icon goes (a failure there does not stop the exit), then exitProgram(0).
void requestExit(const QString &reason);
// Puts every quit request of the application (the desktop session's logout or shutdown, the
// system's quit on macOS) on that road instead of ending the event loop wherever it is.
void takeQuitRequests(QCoreApplication &application);

} // namespace kelvaro::app
