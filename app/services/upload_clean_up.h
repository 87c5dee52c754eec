#pragma once

#include <QTimer>
#include <qcoro/qcorotask.h>

namespace kelvaro::app {

class LanServerState;
class UploadsAtWork;

// Removes what unfinished uploads leave behind: expired open sessions with their files, the
// leftovers of a copy that never finished, and temporary files that no session owns any more.
// An upload at work is left to the next round. Runs at start and then periodically.
class UploadCleanUp {
public:
    static constexpr int intervalMs = 60 * 60 * 1000;

    UploadCleanUp(LanServerState &server, const UploadsAtWork &atWork);

    // A round every interval from now on; a session abandoned now is removed within a day and
    // an interval, whenever the program was started.
    void startTimer() { _timer.start(); }
    void stopTimer() { _timer.stop(); }
    // One round; does nothing while one runs. Its failure is logged, once until a round works.
    QCoro::Task<> run();

private:
    LanServerState &_server;
    const UploadsAtWork &_atWork;
    QTimer _timer;
    bool _cleaning = false;
    bool _failing = false;
};

} // namespace kelvaro::app
