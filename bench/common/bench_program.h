#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

// The real `kelvaro`, headless, under a home folder of its own, paired with an account; the
// benchmarks and fault runs drive it over its LAN port 3511 on 127.0.0.1.
namespace kelvaro::bench {

inline constexpr quint16 kProgramPort = 3511;

class ProgramUnderBench {
public:
    // `home` is created; "paired_uid" is `uid`; `mediaRoot`, when given, is the media root;
    // `env` holds extra NAME=VALUE pairs. Its output goes to `logPath`.
    ProgramUnderBench(QString binary, QString home, QString uid, QString logPath, QStringList env = {},
                      QString mediaRoot = {});
    ~ProgramUnderBench();

    // Starts it and waits until GET /ping answers; prints why on stdout when it does not.
    bool start();
    // Signs it in as the phone does (demo cloud), so complete can write its cloud record.
    bool signIn();
    // SIGKILL, and wait for it to be gone.
    void kill();
    // SIGTERM, then SIGKILL if it lingers.
    void stop();
    bool isRunning() const;
    qint64 pid() const;

    // Private (anonymous + private file) memory in KiB, from /proc/<pid>/smaps_rollup.
    std::optional<qint64> privateKiB() const;
    // Open file descriptors.
    std::optional<int> openDescriptors() const;

    const QString &home() const { return _home; }
    const QString &logPath() const { return _logPath; }
    QString lastLogLines(int count) const;

private:
    QString _binary;
    QString _home;
    QString _uid;
    QString _logPath;
    QStringList _env;
    QString _mediaRoot;
    std::unique_ptr<QProcess> _process;
};

// Whether something accepts connections on 127.0.0.1:`port`.
bool portAnswers(quint16 port);

} // namespace kelvaro::bench
