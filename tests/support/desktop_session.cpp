/*
 * Runs a private X display with its own session and accessibility buses, and drives a program on
 * it from outside. Named controls are reached through a Python script on the accessibility bus;
 * the pointer, keys and window positions go through xdotool. Both run as short-lived processes
 * that block the caller, with the variables from environment(), so start() has to succeed first
 * because it supplies the display and bus address. A failed start() leaves what it had already
 * launched to stop(), which shuts things down in reverse order.
 */
#include "desktop_session.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>

namespace kelvaro::test {

namespace {
// Debian's system Python carries the accessibility bindings.
const QString python = QStringLiteral("/usr/bin/python3");
const QString launcher = QStringLiteral("/usr/libexec/at-spi-bus-launcher");
} // namespace

// The order is fixed: the accessibility launcher gets the display and the session bus address
// through environment(), so both must exist before it starts. Each failure sets _error and returns
// false.
bool DesktopSession::start(bool withTray, const QString &screen) {
    if (_display.start(withTray, screen).isEmpty()) {
        _error = _display.error();
        return false;
    }
    _sessionBus = std::make_unique<QProcess>();
    // --nofork keeps the daemon as the direct child, so that stop() can terminate it.
    // --print-address=1 writes the bus address to standard output, from where it is read below.
    _sessionBus->start(QStringLiteral("dbus-daemon"), {"--session", "--nofork", "--print-address=1"});
    if (!_sessionBus->waitForStarted(5000) || !_sessionBus->waitForReadyRead(5000)) {
        _error = QStringLiteral("dbus-daemon did not start");
        return false;
    }
    // The line ends with a newline, which would otherwise become part of the address handed to the
    // other processes.
    _busAddress = QString::fromUtf8(_sessionBus->readLine()).trimmed();
    if (!QFile::exists(launcher) || !QFile::exists(python)) {
        _error = QStringLiteral("the accessibility bus or its Python bindings are missing (packages at-spi2-core, python3-pyatspi)");
        return false;
    }
    _accessibilityBus = std::make_unique<QProcess>();
    _accessibilityBus->setProcessEnvironment(environment());
    _accessibilityBus->start(launcher, {"--launch-immediately"});
    if (!_accessibilityBus->waitForStarted(5000)) {
        _error = QStringLiteral("at-spi-bus-launcher did not start");
        return false;
    }
    // waitForStarted() tells only that the process runs, not that it is ready to serve, so it gets
    // a moment to set itself up.
    QThread::msleep(300);
    return true;
}

// Works after a partial start and when called twice, because missing or finished processes are
// skipped. The accessibility bus goes first since it depends on the session bus, and the display
// goes last.
void DesktopSession::stop() {
    for (auto *process : {_accessibilityBus.get(), _sessionBus.get()}) {
        if (process && process->state() != QProcess::NotRunning) {
            process->terminate();
            if (!process->waitForFinished(3000))
                process->kill();
            // Reaps the process after a kill; if it had already ended, this returns at once.
            process->waitForFinished(3000);
        }
    }
    _accessibilityBus.reset();
    _sessionBus.reset();
    _display.stop();
}

QProcessEnvironment DesktopSession::environment() const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), _display.display());
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), _busAddress);
    // Forcing xcb and removing WAYLAND_DISPLAY keeps the program on the private X display even
    // when the tests are started from a Wayland desktop.
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    // Qt normally publishes its accessibility tree only when an assistive tool asks for it; these
    // variables switch it on without one.
    env.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
    env.insert(QStringLiteral("QT_ACCESSIBILITY"), QStringLiteral("1"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    return env;
}

QByteArray DesktopSession::runTool(const QStringList &arguments, int *exitCode) const {
    QProcess tool;
    tool.setProcessEnvironment(environment());
    // The source directory is a string literal joined at compile time, so the script is found from
    // any working directory.
    tool.start(python, QStringList{QStringLiteral(KELVARO_SOURCE_DIR "/tests/support/a11y/atspi.py")} + arguments);
    tool.waitForFinished(30000);
    // A crash is reported as -1, so callers that test for 0 see it as a failure. The pointer may
    // be null when only the output matters.
    if (exitCode)
        *exitCode = tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -1;
    return tool.readAllStandardOutput();
}

QJsonArray DesktopSession::tree(const QString &application) const {
    // Output that is not valid JSON gives an empty array, so a failed script looks the same as an
    // application without nodes.
    return QJsonDocument::fromJson(runTool({QStringLiteral("dump"), application})).array();
}

QStringList DesktopSession::shownNames(const QString &application) const {
    QStringList names;
    for (const QJsonValue &value : tree(application)) {
        const QJsonObject node = value.toObject();
        // Hidden and unnamed nodes are left out; a visible button "Save" with the role "push
        // button" is listed as "push button: Save".
        if (node.value("showing").toBool() && !node.value("name").toString().isEmpty())
            names << node.value("role").toString() + QStringLiteral(": ") + node.value("name").toString();
    }
    return names;
}

bool DesktopSession::act(const QString &application, const QString &role, const QString &name, const QString &action) const {
    int exitCode = -1;
    QStringList arguments{QStringLiteral("act"), application, role, name};
    // An empty action is left out entirely, so the script receives one argument fewer and not an
    // empty one.
    if (!action.isEmpty())
        arguments << action;
    runTool(arguments, &exitCode);
    return exitCode == 0;
}

bool DesktopSession::type(const QString &application, const QString &role, const QString &name, const QString &text) const {
    int exitCode = -1;
    runTool({QStringLiteral("type"), application, role, name, text}, &exitCode);
    return exitCode == 0;
}

QByteArray DesktopSession::xdotool(const QStringList &arguments, int *exitCode) const {
    QProcess tool;
    tool.setProcessEnvironment(environment());
    tool.start(QStringLiteral("xdotool"), arguments);
    tool.waitForFinished(10000);
    if (exitCode)
        *exitCode = tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -1;
    return tool.readAllStandardOutput();
}

bool DesktopSession::clickTrayIcon(qint64 pid, int button) {
    // The program's windows are its main window and the icon the tray host embedded; the icon
    // is the small one.
    for (const QByteArray &id : xdotool({QStringLiteral("search"), QStringLiteral("--pid"), QString::number(pid)}).split('\n')) {
        // The output ends with a newline, so the split leaves an empty last entry.
        if (id.trimmed().isEmpty())
            continue;
        const QByteArray geometry = xdotool({QStringLiteral("getwindowgeometry"), QString::fromLatin1(id.trimmed())});
        const qsizetype at = geometry.indexOf("Geometry: ");
        // The label is 10 characters long, so "Geometry: 22x22" leaves "22x22" and a width of 22.
        // A missing label gives 0, and the window is skipped.
        const int width = at < 0 ? 0 : geometry.mid(at + 10).split('x').value(0).toInt();
        if (width <= 0 || width > 64)
            continue;
        int exitCode = -1;
        // Moving and clicking are chained in one xdotool call. The position 4,4 is relative to the
        // window, so it hits the icon wherever the tray has placed it.
        xdotool({QStringLiteral("mousemove"), QStringLiteral("--window"), QString::fromLatin1(id.trimmed()), QStringLiteral("4"),
                 QStringLiteral("4"), QStringLiteral("click"), QString::number(button)},
                &exitCode);
        // The comma expression stores the message and yields false, and it is evaluated only when
        // the click failed.
        return exitCode == 0 || (_error = QStringLiteral("xdotool could not click the tray icon"), false);
    }
    _error = QStringLiteral("no tray icon window of process %1").arg(pid);
    return false;
}

bool DesktopSession::keys(const QStringList &names) const {
    int exitCode = -1;
    xdotool(QStringList{QStringLiteral("key"), QStringLiteral("--delay"), QStringLiteral("100")} + names, &exitCode);
    return exitCode == 0;
}

QRect DesktopSession::windowGeometry(qint64 pid, const QString &title) const {
    // --all demands that process and title match together. xdotool treats the name as a regular
    // expression, so the anchors exclude longer titles, and special characters in a title act as a
    // pattern.
    const QByteArray ids = xdotool({QStringLiteral("search"), QStringLiteral("--all"), QStringLiteral("--onlyvisible"),
                                    QStringLiteral("--pid"), QString::number(pid), QStringLiteral("--name"),
                                    QStringLiteral("^%1$").arg(title)});
    const QByteArray id = ids.split('\n').value(0).trimmed();
    if (id.isEmpty())
        return {};
    // "Position: X,Y (screen: 0)" and "Geometry: WxH".
    const QByteArray text = xdotool({QStringLiteral("getwindowgeometry"), QString::fromLatin1(id)});
    const qsizetype at = text.indexOf("Position: ");
    const qsizetype size = text.indexOf("Geometry: ");
    if (at < 0 || size < 0)
        return {};
    // "Position: 10,20 (screen: 0)" is cut at the first space to "10,20", and "Geometry: 800x600"
    // gives the size. If either label is missing, the null rectangle has already been returned.
    const QList<QByteArray> xy = text.mid(at + 10).split(' ').value(0).split(',');
    const QList<QByteArray> wh = text.mid(size + 10).split('\n').value(0).trimmed().split('x');
    return QRect(xy.value(0).toInt(), xy.value(1).toInt(), wh.value(0).toInt(), wh.value(1).toInt());
}

bool DesktopSession::focusWindow(qint64 pid, const QString &title) const {
    // No window manager runs here: the X server's own input focus is set directly.
    const QByteArray ids = xdotool({QStringLiteral("search"), QStringLiteral("--all"), QStringLiteral("--onlyvisible"),
                                    QStringLiteral("--pid"), QString::number(pid), QStringLiteral("--name"),
                                    QStringLiteral("^%1$").arg(title)});
    for (const QByteArray &id : ids.split('\n')) {
        if (id.trimmed().isEmpty())
            continue;
        xdotool({QStringLiteral("windowfocus"), QString::fromLatin1(id.trimmed())});
        // The focus may change only after xdotool has returned, so it is polled up to 20 times
        // with 100 ms between attempts before the next matching window is tried.
        for (int attempt = 0; attempt < 20; ++attempt) {
            if (xdotool({QStringLiteral("getwindowfocus")}).trimmed() == id.trimmed())
                return true;
            QThread::msleep(100);
        }
    }
    return false;
}

} // namespace kelvaro::test
