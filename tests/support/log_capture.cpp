/*
 * Hooks Qt's message handler and stores each message twice, with its category and bare. That store
 * is shared by the whole process, as is the previous handler, so only one LogCapture may exist at
 * a time. The mutex lets threads log while a test reads.
 */
#include "log_capture.h"

#include <QMutex>
#include <QtGlobal>

namespace kelvaro::test {

namespace {
QMutex mutex;
QStringList captured;
QStringList messages;
QtMessageHandler previous = nullptr;

void handler(QtMsgType type, const QMessageLogContext &context, const QString &message) {
    {
        // Released before the previous handler runs: the mutex is not recursive, so logging from
        // there would deadlock.
        QMutexLocker lock(&mutex);
        captured << QStringLiteral("%1: %2").arg(QLatin1String(context.category ? context.category : "default"), message);
        messages << message;
    }
    if (previous)
        previous(type, context, message);
}
} // namespace

LogCapture::LogCapture() {
    clear();
    previous = qInstallMessageHandler(handler);
}

LogCapture::~LogCapture() { qInstallMessageHandler(previous); }

QStringList LogCapture::lines() const {
    QMutexLocker lock(&mutex);
    return captured;
}

QStringList LogCapture::linesStartingWith(const QString &prefix) const {
    QMutexLocker lock(&mutex);
    QStringList out;
    for (const QString &message : messages) {
        if (message.startsWith(prefix))
            out << message;
    }
    return out;
}

// The lists grow together, so this index also fits lines().
int LogCapture::indexOf(const QString &prefix) const {
    QMutexLocker lock(&mutex);
    for (int i = 0; i < messages.size(); ++i) {
        if (messages[i].startsWith(prefix))
            return i;
    }
    return -1;
}

void LogCapture::clear() {
    QMutexLocker lock(&mutex);
    captured.clear();
    messages.clear();
}

} // namespace kelvaro::test
