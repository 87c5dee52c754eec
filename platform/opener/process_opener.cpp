#include "process_opener.h"

#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <qcoro/qcoroprocess.h>

#include <chrono>
#include <memory>

namespace kelvaro::platform {

QString ProcessOpener::command() {
    const QString configured = qEnvironmentVariable("KELVARO_OPENER");
    if (!configured.isEmpty())
        return configured;
#ifdef Q_OS_MACOS
    return QStringLiteral("open");
#else
    return QStringLiteral("xdg-open");
#endif
}

QCoro::Task<> ProcessOpener::open(QString path) {
    if (!QFileInfo::exists(path))
        throw Error(QStringLiteral("cannot open %1: it does not exist").arg(path));
    // QProcess only reports a missing program after its start time-out; look first.
    const QString program = QStandardPaths::findExecutable(command());
    if (program.isEmpty())
        throw Error(QStringLiteral("cannot open %1: %2 was not found").arg(path, command()));
    auto process = std::make_unique<QProcess>();
    // The path is one argument, never shell text.
    process->setProgram(program);
    process->setArguments({path});
    process->setProcessChannelMode(QProcess::ForwardedChannels);
    if (!co_await qCoro(*process).start(QIODevice::ReadOnly, std::chrono::seconds(5)))
        throw Error(QStringLiteral("cannot open %1: %2 did not start").arg(path, command()));
    // The desktop's opener hands over and exits; one that lingers is taken to have opened
    // the path and is left to finish on its own (deleting a QProcess would kill it).
    if (!co_await qCoro(*process).waitForFinished(std::chrono::seconds(10))) {
        QProcess *lingering = process.release();
        QObject::connect(lingering, &QProcess::finished, lingering, &QObject::deleteLater);
        co_return;
    }
    if (process->exitStatus() != QProcess::NormalExit || process->exitCode() != 0)
        throw Error(QStringLiteral("cannot open %1: %2 failed with exit code %3")
                        .arg(path, command())
                        .arg(process->exitCode()));
}

} // namespace kelvaro::platform
