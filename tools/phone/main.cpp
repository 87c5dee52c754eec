// A command-line stand-in for the surveyor's phone on the LAN: see `kelvaro-phone help`.
#include "commands.h"

#include <QCoreApplication>

#include <csignal>

int main(int argc, char *argv[]) {
    // A server that hangs up mid-piece must end in an error message, not a silent signal.
    std::signal(SIGPIPE, SIG_IGN);
    QCoreApplication application(argc, argv);
    return kelvaro::phone::runCommandLine(QCoreApplication::arguments().mid(1));
}
