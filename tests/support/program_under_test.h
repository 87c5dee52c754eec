#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>

namespace kelvaro::test {

// The file's SHA-256 in hex, or "<missing>".
QByteArray fileSha256(const QString &path);
// Writes `size` bytes of a fixed pattern to `path`, a photo big enough to be cut mid-piece;
// false when it cannot.
bool writePatternFile(const QString &path, qsizetype size);

// The real program, started offscreen under the test's temporary home.

class ProgramUnderTest {
public:
    ~ProgramUnderTest() { stop(); }

    // Writes the program's preferences: `lines` ("key=value\n" each), launch at login off and
    // the media root. A sign-in kept by an earlier run is forgotten: the program starts as set.
    static bool writeSettings(const QByteArray &lines, const QString &mediaRoot);
    static QString settingsPath();
    // Where the program keeps the sign-in when no keychain answers.
    static QString keptSignInPath();

    // Starts the program and waits until its LAN server listens; false (with the output so
    // far in output()) when it does not within 15 s. Offscreen, unless an environment (a
    // desktop session's) was given.
    bool start(const QString &binary);
    void setEnvironment(const QProcessEnvironment &environment) { _environment = environment; }
    QProcess &process() { return _process; }
    void stop();
    QByteArray output();

private:
    QProcess _process;
    QProcessEnvironment _environment;
    QByteArray _output;
};

} // namespace kelvaro::test
