/*
 * Turns launch at login on and off by writing or deleting one small file that the login session
 * reads: a desktop entry on Linux, a property list on macOS. That file is the only record of the
 * setting, so isEnabled looks at the disk on each call. setup merely stores what to start, and
 * must have run with a non-empty program path before enable, which throws otherwise. disable and
 * isEnabled work without it, as the file's path does not depend on it.
 */
#include "autostart.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

namespace kelvaro::platform {

namespace {

// QSaveFile writes under a temporary name and renames it over the target in commit, so a login
// never reads half an entry and a failed write leaves the old one in place. The folder is made
// first, since a fresh account may have none.
void writeAtomically(const QString &path, const QByteArray &content) {
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        throw Error(QStringLiteral("could not create the folder of %1").arg(path));
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size() || !file.commit())
        throw Error(QStringLiteral("could not write %1: %2").arg(path, file.errorString()));
}

// An absent file counts as success, so disabling twice does no harm.
void removeIfPresent(const QString &path) {
    QFile file(path);
    if (file.exists() && !file.remove())
        throw Error(QStringLiteral("could not remove %1: %2").arg(path, file.errorString()));
}

// Escapes for a desktop entry string value: these sequences are undone before Exec is split.
QString escapeDesktopValue(const QString &value) {
    // Built in one pass over the input, so a backslash added here is not escaped a second time.
    QString out;
    for (QChar c : value) {
        if (c == u'\\')
            out += QLatin1String("\\\\");
        else if (c == u'\n')
            out += QLatin1String("\\n");
        else if (c == u'\t')
            out += QLatin1String("\\t");
        else if (c == u'\r')
            out += QLatin1String("\\r");
        else
            out += c;
    }
    return out;
}

// Replaces angle brackets, ampersands and double quotes, which would otherwise be read as markup
// in the property list.
QString xmlEscaped(const QString &text) { return text.toHtmlEscaped(); }

} // namespace

// Writes nothing: an entry already on disk keeps its old command until enable runs again.
void XdgAutostart::setup(const QString &appName, const QString &appPath, const QStringList &arguments) {
    _appName = appName;
    _appPath = appPath;
    _arguments = arguments;
}

void XdgAutostart::requireSetup() const {
    if (_appPath.isEmpty())
        throw Error(QStringLiteral("launch at login is not set up"));
}

QString XdgAutostart::entryPath() const {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/autostart/kelvaro.desktop");
}

// The empty argument becomes a pair of quotes, as it would otherwise vanish from the command line.
// An argument like 50% becomes 50%% without quotes, because the percent sign is not among the
// reserved characters.
QString XdgAutostart::quoteExecArgument(const QString &argument) {
    static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
    QString escaped = argument;
    escaped.replace(u'%', QLatin1String("%%")); // field codes start with %
    bool needsQuotes = escaped.isEmpty();
    for (QChar c : escaped)
        needsQuotes = needsQuotes || reserved.contains(c);
    if (!needsQuotes)
        return escaped;
    QString quoted;
    for (QChar c : escaped) {
        // Only these four keep a special meaning inside double quotes; the other reserved
        // characters are covered by the quotes alone.
        if (c == u'"' || c == u'`' || c == u'$' || c == u'\\')
            quoted += u'\\';
        quoted += c;
    }
    return u'"' + quoted + u'"';
}

void XdgAutostart::enable() {
    requireSetup();
    QStringList exec{quoteExecArgument(_appPath)};
    for (const QString &argument : _arguments)
        exec << quoteExecArgument(argument);
    // Works on a copy. Without it a line break would be escaped and come back as a break inside
    // the displayed name.
    const QString name = QString(_appName).replace(u'\n', u' ');
    // The two layers must be applied in this order. A path /opt/my app/$x is first quoted to
    // "/opt/my app/\$x", then value escaping doubles the backslash, and the reader undoes both in
    // reverse. Passing both values to one arg call keeps a %2 inside the name from being replaced.
    const QString content = QStringLiteral("[Desktop Entry]\n"
                                           "Type=Application\n"
                                           "Version=1.0\n"
                                           "Name=%1\n"
                                           "Comment=Starts %1 at login\n"
                                           "Exec=%2\n"
                                           "Terminal=false\n"
                                           "Hidden=false\n"
                                           "X-GNOME-Autostart-enabled=true\n")
                                .arg(escapeDesktopValue(name), escapeDesktopValue(exec.join(u' ')));
    writeAtomically(entryPath(), content.toUtf8());
}

void XdgAutostart::disable() { removeIfPresent(entryPath()); }

// A missing or unreadable file means off. A file that exists means on unless one of two keys says
// otherwise, since a desktop may switch an entry off by editing it instead of deleting it.
bool XdgAutostart::isEnabled() const {
    QFile file(entryPath());
    if (!file.open(QIODevice::ReadOnly))
        return false;
    bool inMainGroup = false;
    bool enabled = true;
    for (const QByteArray &raw : file.readAll().split('\n')) {
        const QString line = QString::fromUtf8(raw).trimmed();
        if (line.startsWith(u'[')) {
            // Keys of other groups say nothing about autostart, so they are skipped until the main
            // group starts.
            inMainGroup = line == QLatin1String("[Desktop Entry]");
            continue;
        }
        if (!inMainGroup)
            continue;
        const qsizetype eq = line.indexOf(u'=');
        if (eq < 0)
            continue;
        // Split at the first equals sign and trimmed: "Hidden = true" gives the key Hidden and the
        // value true.
        const QString key = line.left(eq).trimmed();
        const QString value = line.mid(eq + 1).trimmed();
        // Either key can only switch the result off; a later line with the opposite value does not
        // switch it on again.
        if (key == QLatin1String("Hidden") && value == QLatin1String("true"))
            enabled = false;
        if (key == QLatin1String("X-GNOME-Autostart-enabled") && value == QLatin1String("false"))
            enabled = false;
    }
    return enabled;
}

LaunchAgentAutostart::LaunchAgentAutostart(QString label) : _label(std::move(label)) {}

// The name is ignored because the property list has no field for it.
void LaunchAgentAutostart::setup(const QString &, const QString &appPath, const QStringList &arguments) {
    _appPath = appPath;
    _arguments = arguments;
}

QString LaunchAgentAutostart::plistPath() const {
    return QDir::homePath() + QStringLiteral("/Library/LaunchAgents/") + _label + QStringLiteral(".plist");
}

void LaunchAgentAutostart::enable() {
    if (_appPath.isEmpty())
        throw Error(QStringLiteral("launch at login is not set up"));
    // Each argument gets its own array element, the program path first, so spaces need no quoting
    // here, only XML escaping.
    QString programArguments = QStringLiteral("    <string>%1</string>\n").arg(xmlEscaped(_appPath));
    for (const QString &argument : _arguments)
        programArguments += QStringLiteral("    <string>%1</string>\n").arg(xmlEscaped(argument));
    const QString content =
        QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                       "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                       "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                       "<plist version=\"1.0\">\n<dict>\n"
                       "  <key>Label</key>\n  <string>%1</string>\n"
                       "  <key>ProgramArguments</key>\n  <array>\n%2  </array>\n"
                       "  <key>RunAtLoad</key>\n  <true/>\n"
                       "</dict>\n</plist>\n")
            .arg(xmlEscaped(_label), programArguments);
    writeAtomically(plistPath(), content.toUtf8());
}

void LaunchAgentAutostart::disable() { removeIfPresent(plistPath()); }

// The file's existence decides, as the list written here holds no key that turns it off.
bool LaunchAgentAutostart::isEnabled() const { return QFileInfo::exists(plistPath()); }

} // namespace kelvaro::platform
