// The program's processor use while it sits idle with the dashboard open: signed in, its
// listeners attached, the presence heartbeat, reachability probe and transfer repaints armed.
// Needs the demo cloud (cloud/start). Usage:
//   bench_idle [--seconds N] [--display :N] [--kelvaro PATH] [--dir DIR]
// With --display it draws on that X server (e.g. an Xvfb); otherwise offscreen.
#include "bench_common.h"
#include "bench_program.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <cstdio>
#include <optional>

using kelvaro::bench::ProgramUnderBench;

int main(int argc, char *argv[]) {
    QCoreApplication application(argc, argv);
    int seconds = 60;
    QString display;
    QString binary = QCoreApplication::applicationDirPath() + QStringLiteral("/kelvaro");
    QString dir = QDir::tempPath();
    const QStringList arguments = QCoreApplication::arguments().mid(1);
    for (int i = 0; i + 1 < arguments.size(); i += 2) {
        if (arguments[i] == QLatin1String("--seconds"))
            seconds = qMax(5, arguments[i + 1].toInt());
        else if (arguments[i] == QLatin1String("--display"))
            display = arguments[i + 1];
        else if (arguments[i] == QLatin1String("--kelvaro"))
            binary = arguments[i + 1];
        else if (arguments[i] == QLatin1String("--dir"))
            dir = arguments[i + 1];
    }
    QTemporaryDir work(QDir(dir).filePath(QStringLiteral("kelvaro-bench-idle-XXXXXX")));
    if (!work.isValid())
        return 1;
    const QString uid = QStringLiteral("idle-") + QString::number(QDateTime::currentMSecsSinceEpoch());
    QStringList env;
    if (!display.isEmpty())
        env = QStringList{QStringLiteral("QT_QPA_PLATFORM=xcb"), QStringLiteral("DISPLAY=") + display};
    ProgramUnderBench program(binary, work.path() + QStringLiteral("/home"), uid, work.path() + QStringLiteral("/kelvaro.log"), env);
    if (!program.start() || !program.signIn())
        return 1;
    // Let the dashboard open and its first queries and writes settle.
    QThread::sleep(10);
    const std::optional<double> before = kelvaro::bench::processorSeconds(program.pid());
    QElapsedTimer clock;
    clock.start();
    QThread::sleep(unsigned(seconds));
    const std::optional<double> after = kelvaro::bench::processorSeconds(program.pid());
    const double wall = clock.elapsed() / 1000.0;
    if (!before || !after || !program.isRunning()) {
        std::printf("kelvaro stopped during the run; last lines of its log:\n%s\n", qPrintable(program.lastLogLines(15)));
        return 1;
    }
    const double busy = *after - *before;
    std::printf("idle with the dashboard open (%s): %.2f s of processor in %.1f s = %.2f %% of one core (goal < 0.5 %%)\n",
                display.isEmpty() ? "offscreen" : qPrintable(display), busy, wall, 100.0 * busy / wall);
    const std::optional<qint64> memory = program.privateKiB();
    if (memory)
        std::printf("private memory at the end: %.1f MiB\n", *memory / 1024.0);
    program.stop();
    return 0;
}
