#include "write_queue.h"

#include "kelvaro/platform/log.h"
#include "kelvaro/platform/tasks.h"

#include <QPointer>

namespace kelvaro::platform::documents {

namespace {
constexpr int firstBackoffMs = 250;
constexpr int maxBackoffMs = 10'000;

QString target(const DatabaseName &database, const v1::Write &write) {
    const QString name = QString::fromStdString(write.has_update() ? write.update().name() : write.delete_());
    return database.pathOf(name).value_or(name);
}
} // namespace

WriteQueue::WriteQueue(std::shared_ptr<Connection> connection, LocalCache &cache, QObject *parent)
    : QObject(parent), _connection(std::move(connection)), _cache(cache) {
    _retryTimer.setSingleShot(true);
    connect(&_retryTimer, &QTimer::timeout, this, &WriteQueue::flush);
}

int WriteQueue::size() { return _cache.queuedWriteCount(); }

QCoro::Task<> WriteQueue::submit(v1::Write write) {
    // An address that can never work is the caller's to hear about; nothing is queued for it.
    _connection->requireUsableAddress();
    const qint64 id = _cache.appendWrite(write.SerializeAsString());
    Deferred<std::exception_ptr> acknowledged;
    _waiting.emplace(id, acknowledged);
    flush();
    if (const std::exception_ptr error = co_await acknowledged)
        std::rethrow_exception(error);
}

void WriteQueue::flush() {
    _retryTimer.stop();
    if (_draining) {
        _drainAgain = true;
        return;
    }
    runDetached(_drain(), QStringLiteral("DocumentStore write queue error: "), lcCloud());
}

void WriteQueue::_settle(qint64 id, std::exception_ptr error) {
    const auto it = _waiting.find(id);
    if (it == _waiting.end())
        return;
    const Deferred<std::exception_ptr> waiter = it->second;
    _waiting.erase(it);
    waiter.resolve(error);
}

QCoro::Task<> WriteQueue::_drain() {
    _draining = true;
    QPointer<WriteQueue> self(this);
    const std::shared_ptr<Connection> connection = _connection;
    while (true) {
        _drainAgain = false;
        std::optional<LocalCache::QueuedWrite> head = _cache.firstWrite();
        if (!head)
            break;
        v1::Write write;
        if (!write.ParseFromString(head->write)) {
            qCWarning(lcCloud) << "DocumentStore write queue dropped an unreadable queued write" << head->id;
            _cache.removeWrite(head->id);
            _settle(head->id, std::make_exception_ptr(Error(QStringLiteral("the queued write could not be read back"))));
            if (!self)
                co_return;
            continue;
        }
        std::optional<DocumentStoreError> failure;
        try {
            co_await connection->commit(write);
        } catch (const DocumentStoreError &e) {
            failure = e;
        }
        if (!self)
            co_return;
        if (!failure) {
            _cache.removeWrite(head->id);
            _backoffMs = 0;
            if (_inOutage) {
                _inOutage = false;
                qCInfo(lcCloud).noquote() << QStringLiteral("DocumentStore write queue: the store answers again");
            }
            _settle(head->id, nullptr);
            if (!self) // the caller may have closed the store
                co_return;
            continue;
        }
        if (!isTransient(failure->code())) {
            _cache.removeWrite(head->id);
            qCWarning(lcCloud).noquote()
                << QStringLiteral("DocumentStore write to %1 refused: %2").arg(target(connection->database(), write), failure->message());
            _settle(head->id, std::make_exception_ptr(*failure));
            if (!self)
                co_return;
            continue;
        }
        if (!_inOutage) {
            _inOutage = true;
            qCWarning(lcCloud).noquote() << QStringLiteral("DocumentStore write queue waits (%1 queued): %2")
                                                .arg(_cache.queuedWriteCount())
                                                .arg(failure->message());
        }
        // Offline is normal and callers simply wait. Anything else blocks every queued write,
        // so all their callers hear about it; the writes stay queued for the next attempt.
        if (!isUnreachable(failure->code())) {
            const auto error = std::make_exception_ptr(*failure);
            for (const auto &[id, waiter] : std::exchange(_waiting, {}))
                waiter.resolve(error);
            if (!self)
                co_return;
        }
        if (_drainAgain)
            continue; // a newer write arrived meanwhile: try again at once
        _backoffMs = _backoffMs == 0 ? firstBackoffMs : std::min(_backoffMs * 2, maxBackoffMs);
        _retryTimer.start(_backoffMs);
        break;
    }
    _draining = false;
}

} // namespace kelvaro::platform::documents
