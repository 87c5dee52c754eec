#pragma once

#include "command_line.h"

#include <QString>
#include <QStringList>

#include <functional>

namespace kelvaro::phone {

// How the program ends; scripts and tests rely on these numbers.
enum ExitCode : int {
    Success = 0,
    UnexpectedAnswerExit = 1,  // the server answered other than the protocol's success answer
    UsageExit = 2,             // the command line is wrong
    NetworkExit = 3,           // no connection, or it broke or stalled
    FileExit = 4,              // the local file cannot be read
    StoppedExit = 5,           // --stop-after: the pieces were sent, complete was not
};

// One sub-command: its name, what it takes and what it does. New commands are one more
// entry in commands().
struct Command {
    QString name;
    QStringList positionalNames;  // required, in order
    QStringList options;          // without dashes
    QString synopsis;             // the arguments, for the usage text
    QString summary;
    std::function<int(const Arguments &arguments)> run;
};

const QList<Command> &commands();

// Runs the command line (without the program name) and returns the exit code. Writes one
// JSON object per line on stdout for each step, and a readable line on stderr on failure.
int runCommandLine(const QStringList &arguments);

} // namespace kelvaro::phone
