#pragma once

#include <qcoro/qcorotask.h>

#include <chrono>

namespace kelvaro::app {

// How long leaving waits for disk work already under way (a piece being flushed, a finished
// upload being moved into its survey folder) before it ends the process regardless.
inline constexpr std::chrono::milliseconds kExitDiskWorkWait{5000};

// Ends the program with `status`: the LAN server stops taking requests first, then the disk work
// in flight gets up to `wait` to finish, so an answer the phone has received stays true.
QCoro::Task<> exitProgram(int status, std::chrono::milliseconds wait = kExitDiskWorkWait);

} // namespace kelvaro::app
