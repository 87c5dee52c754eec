/*
 * Runs Xvfb and, if asked, trayer as child processes, so that tests get an X display of their own.
 * start() launches Xvfb, waits on a pipe for the display number, then launches the tray host on
 * that display; stop(), which the destructor also calls, ends the two in reverse order. The
 * process ids are the shared state: 0 means nothing to end, so stop() may run twice or after a
 * start that failed halfway.
 */
#include "x_display.h"

#include <QThread>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/prctl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kelvaro::test {

namespace {

// fork + exec with stdout and stderr to /dev/null; `keepFd` stays open in the child.
pid_t launch(const char *const argv[], const char *display, int keepFd = -1) {
    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    // A suite that crashes must not leave its X server and tray host behind.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    const int null = open("/dev/null", O_RDWR);
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    // Drops what the fork inherited, such as sockets and the pipe's read end.
    for (int fd = 3; fd < 1024; ++fd)
        if (fd != keepFd)
            close(fd);
    if (display)
        setenv("DISPLAY", display, 1);
    execvp(argv[0], const_cast<char *const *>(argv));
    // _exit() skips the parent's exit handlers and stdio buffers, which the fork copied.
    _exit(127);
}

void end(pid_t &pid) {
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    // 50 polls of 20 ms give the process about a second before SIGKILL.
    for (int i = 0; i < 50 && waitpid(pid, nullptr, WNOHANG) == 0; ++i)
        QThread::msleep(20);
    if (waitpid(pid, nullptr, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    pid = 0;
}

} // namespace

QString XDisplayWithTray::start(bool withTray, const QString &screen) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) {
        _error = QStringLiteral("pipe: %1").arg(QString::fromLocal8Bit(strerror(errno)));
        return {};
    }
    // Xvfb picks a free display and writes its number to the pipe once it accepts clients.
    const QByteArray fd = QByteArray::number(pipeFds[1]);
    const QByteArray geometry = screen.toLatin1() + "x24";
    const char *xvfb[] = {"Xvfb", "-displayfd", fd.constData(), "-screen", "0", geometry.constData(), "-nolisten", "tcp",
                          nullptr};
    _xvfb = launch(xvfb, nullptr, pipeFds[1]);
    // While the parent held this end open, read() would see no end of file if Xvfb died, and a
    // failed start would last the whole 10 s.
    close(pipeFds[1]);
    QByteArray number;
    pollfd waitFor{pipeFds[0], POLLIN, 0};
    char buffer[16];
    while (poll(&waitFor, 1, 10'000) > 0) {
        const ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        number.append(buffer, n);
        if (number.endsWith('\n'))
            break;
    }
    close(pipeFds[0]);
    if (number.trimmed().isEmpty()) {
        _error = QStringLiteral("Xvfb did not start (is the package xvfb installed?)");
        stop();
        return {};
    }
    _display = QStringLiteral(":") + QString::fromLatin1(number.trimmed());
    if (withTray) {
        const QByteArray display = _display.toLocal8Bit();
        const char *trayer[] = {"trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                                "--height", "32", "--SetDockType", "true", nullptr};
        _trayer = launch(trayer, display.constData());
        QThread::msleep(300);
        // A non-zero result means that trayer is gone and already reaped, so its id is cleared
        // before stop() could signal it.
        if (waitpid(_trayer, nullptr, WNOHANG) != 0) {
            _trayer = 0;
            _error = QStringLiteral("trayer did not start (is the package trayer installed?)");
            stop();
            return {};
        }
    }
    return _display;
}

void XDisplayWithTray::stop() {
    end(_trayer);
    end(_xvfb);
    _display.clear();
}

} // namespace kelvaro::test
