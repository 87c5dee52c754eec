#pragma once

#include "kelvaro/platform/cloud.h"

#include <qcoro/qcorotask.h>

#include <chrono>

namespace kelvaro::common {

// Waits for a write (started with WriteWait::Applied) until the store has applied it, at most
// `limit`. Past the limit it counts as queued: it stays in the durable queue and is applied
// once the store answers, while the caller goes on. A refusal still throws.
QCoro::Task<platform::WriteOutcome> applyWithin(QCoro::Task<platform::WriteOutcome> write,
                                               std::chrono::milliseconds limit);

} // namespace kelvaro::common
