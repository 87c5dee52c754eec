#pragma once

#include "kelvaro/platform/documents.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTest>
#include <QThread>

#include <functional>

namespace kelvaro::test {

// Collects what a listener delivers, notes any delivery off the Qt thread, and waits for a
// snapshot that passes a check.
template<typename Snapshot>
class Recorder {
public:
    QList<Snapshot> snapshots;
    QList<qint64> arrivals; // ms on the recorder's clock
    QStringList errors;
    bool offQtThread = false;

    Recorder() { _clock.start(); }

    std::function<void(const Snapshot &)> onSnapshot() {
        return [this](const Snapshot &snapshot) {
            offQtThread |= QThread::currentThread() != QCoreApplication::instance()->thread();
            snapshots.append(snapshot);
            arrivals.append(_clock.elapsed());
        };
    }
    platform::ListenErrorHandler onError() {
        return [this](const platform::DocumentStoreError &error) {
            offQtThread |= QThread::currentThread() != QCoreApplication::instance()->thread();
            errors.append(error.message());
        };
    }

    // The first snapshot from index `from` on that passes `check`, or nullptr after the timeout.
    const Snapshot *waitFor(const std::function<bool(const Snapshot &)> &check, int timeoutMs = 10000, int from = 0) {
        const Snapshot *found = nullptr;
        (void)QTest::qWaitFor(
            [&] {
                for (int i = from; i < snapshots.size(); ++i) {
                    if (check(snapshots[i])) {
                        found = &snapshots[i];
                        return true;
                    }
                }
                return false;
            },
            timeoutMs);
        return found;
    }
    qint64 now() const { return _clock.elapsed(); }

private:
    QElapsedTimer _clock;
};

using DocumentRecorder = Recorder<platform::DocumentSnapshot>;
using QueryRecorder = Recorder<platform::QuerySnapshot>;

} // namespace kelvaro::test
