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

WriteQueue::WriteQueue(std::shared_ptr<Connection> connection, LocalView &view, QObject *parent)
    : QObject(parent), _connection(std::move(connection)), _view(view) {
    _retryTimer.setSingleShot(true);
    connect(&_retryTimer, &QTimer::timeout, this, &WriteQueue::flush);
}

int WriteQueue::size() { return _view.cache().queuedWriteCount(); }

QCoro::Task<WriteOutcome> WriteQueue::submit(QString path, v1::Write write, WriteWait wait, QString account) {
    // An address that can never work is the caller's to hear about; nothing is queued for it.
    _connection->requireUsableAddress();
    QPointer<WriteQueue> self(this);
    const std::shared_ptr<Connection> connection = _connection;
    // Before the kept sign-in is known nobody seems signed in: wait for it, so the write
    // goes out as the account that made it.
    if (account.isEmpty())
        account = co_await connection->account();
    if (!self)
        throw DocumentStoreError(DocumentStoreError::Code::Cancelled, QStringLiteral("the document store was closed"));
    const qint64 id = _view.cache().appendWrite(write.SerializeAsString(), account, path);
    const bool kept = !_view.cache().fileLost();
    try {
        _view.applyLocal(path, write);
    } catch (const std::exception &e) {
        qCWarning(lcCloud).noquote() << QStringLiteral("DocumentStore cache error: ") + QString::fromUtf8(e.what());
    }
    if (wait == WriteWait::Queued && kept) {
        flush();
        co_return WriteOutcome::Queued;
    }
    Deferred<Result> done;
    _waiting.emplace(id, done);
    if (!kept)
        _unkept.emplace(id, path);
    flush();
    const Result result = co_await done;
    if (const std::exception_ptr *error = std::get_if<std::exception_ptr>(&result))
        std::rethrow_exception(*error);
    co_return std::get<WriteOutcome>(result);
}

void WriteQueue::flush() {
    _retryTimer.stop();
    if (_draining) {
        _drainAgain = true;
        return;
    }
    runDetached(_drain(), QStringLiteral("DocumentStore write queue error: "), lcCloud());
}

void WriteQueue::signInChanged() {
    _unsigned.clear();
    flush();
}

void WriteQueue::_settle(qint64 id, Result result) {
    _unkept.erase(id);
    const auto it = _waiting.find(id);
    if (it == _waiting.end())
        return;
    const Deferred<Result> waiter = it->second;
    _waiting.erase(it);
    waiter.resolve(std::move(result));
}

void WriteQueue::_settleAll(WriteOutcome outcome) {
    _withdrawUnkept(std::nullopt);
    for (const auto &[id, waiter] : std::exchange(_waiting, {}))
        waiter.resolve(outcome);
}

void WriteQueue::_withdrawUnkept(std::optional<qint64> sending) {
    for (const auto &[id, path] : std::map<qint64, QString>(_unkept)) {
        if (id == sending)
            continue;
        try {
            _view.dropWrite(id, path);
            // What the local view shows included it.
            _view.forget(path);
        } catch (const std::exception &e) {
            qCWarning(lcCloud).noquote() << QStringLiteral("DocumentStore cache error: ") + QString::fromUtf8(e.what());
        }
        qCWarning(lcCloud).noquote() << QStringLiteral("DocumentStore write to %1 not sent: the cache cannot keep it on disk "
                                                       "and the store cannot take it now")
                                            .arg(path);
        _settle(id, std::make_exception_ptr(DocumentStoreError(
                        DocumentStoreError::Code::Unavailable,
                        QStringLiteral("the write could not be kept on disk while the store is out of reach; it was not sent"))));
    }
}

void WriteQueue::_retryLater() {
    _backoffMs = _backoffMs == 0 ? firstBackoffMs : std::min(_backoffMs * 2, maxBackoffMs);
    _retryTimer.start(_backoffMs);
}

void WriteQueue::_acknowledged(qint64 id, const QString &path) {
    _attempts.erase(id);
    _sent.insert(id);
    _view.dropWrite(id, path);
    _sent.erase(id);
}

std::optional<LocalCache::QueuedWrite> WriteQueue::_next(const QString &account) {
    std::set<QString> waiting;
    for (LocalCache::QueuedWrite &queued : _view.cache().queuedWrites()) {
        if (_sent.count(queued.id))
            continue;
        if (queued.path.isEmpty()) { // queued by an older version
            v1::Write write;
            if (write.ParseFromString(queued.write))
                queued.path = target(_connection->database(), write);
        }
        const bool mayGo = !_parked.count(queued.id) && !_unsigned.count(queued.id) &&
                           (queued.account.isEmpty() || queued.account == account) && !waiting.count(queued.path);
        if (mayGo)
            return std::move(queued);
        waiting.insert(queued.path);
    }
    return std::nullopt;
}

QCoro::Task<> WriteQueue::_drain() {
    _draining = true;
    QPointer<WriteQueue> self(this);
    const std::shared_ptr<Connection> connection = _connection;
    Step step = Step::Next;
    while (step == Step::Next) {
        _drainAgain = false;
        try {
            step = co_await _sendNext(self, connection);
        } catch (const std::exception &e) {
            step = self ? _cacheFailed(e) : Step::Gone;
        }
        // The store (and this queue with it) may have gone while a write was settled.
        if (step == Step::Gone || !self)
            co_return;
        // A newer write arrived meanwhile: try again at once.
        if (step != Step::Next && _drainAgain)
            step = Step::Next;
    }
    if (step == Step::Wait)
        _retryLater();
    _draining = false;
    if (std::exchange(_drainAgain, false))
        flush(); // a write that came while we were leaving
}

QCoro::Task<WriteQueue::Step> WriteQueue::_sendNext(QPointer<WriteQueue> self, std::shared_ptr<Connection> connection) {
    _dropAcknowledged();
    if (!_next(QString()) && _view.cache().queuedWriteCount() == qsizetype(_parked.size()))
        co_return Step::Done; // nothing to send at all

    std::optional<DocumentStoreError> failure;
    AccessToken credentials;
    try {
        credentials = co_await connection->credentials();
    } catch (const DocumentStoreError &e) {
        failure = e;
    }
    if (!self)
        co_return Step::Gone;
    std::optional<LocalCache::QueuedWrite> head;
    if (!failure) {
        head = _next(credentials.account);
        if (!head) {
            // What is left waits for its account's sign-in; what lives only in memory cannot
            // wait for one that may come after this run.
            _withdrawUnkept(std::nullopt);
            co_return self ? Step::Done : Step::Gone;
        }
    }
    v1::Write write;
    if (head && !write.ParseFromString(head->write))
        co_return _dropUnreadable(*head);
    if (head) {
        try {
            co_await connection->commit(write, credentials);
        } catch (const DocumentStoreError &e) {
            failure = e;
        }
        if (!self)
            co_return Step::Gone;
    }
    if (!failure)
        co_return _applied(*head);
    co_return _notApplied(head, credentials, *failure);
}

void WriteQueue::_dropAcknowledged() {
    // Acknowledged writes the cache could not drop before go first.
    for (const qint64 id : std::set<qint64>(_sent)) {
        _view.cache().removeWrite(id);
        _sent.erase(id);
    }
}

WriteQueue::Step WriteQueue::_dropUnreadable(const LocalCache::QueuedWrite &head) {
    qCWarning(lcCloud) << "DocumentStore write queue dropped an unreadable queued write" << head.id;
    _view.cache().removeWrite(head.id);
    QPointer<WriteQueue> self(this);
    _settle(head.id, std::make_exception_ptr(Error(QStringLiteral("the queued write could not be read back"))));
    return self ? Step::Next : Step::Gone;
}

WriteQueue::Step WriteQueue::_applied(const LocalCache::QueuedWrite &head) {
    _backoffMs = 0;
    if (_inOutage) {
        _inOutage = false;
        qCInfo(lcCloud).noquote() << QStringLiteral("DocumentStore write queue: the store answers again");
    }
    QPointer<WriteQueue> self(this);
    _settle(head.id, WriteOutcome::Applied); // applied, whatever the cache says next
    if (!self) // the caller may have closed the store
        return Step::Gone;
    _acknowledged(head.id, head.path);
    _cacheTrouble = false;
    return Step::Next;
}

WriteQueue::Step WriteQueue::_notApplied(const std::optional<LocalCache::QueuedWrite> &head, const AccessToken &credentials,
                                         const DocumentStoreError &failure) {
    QPointer<WriteQueue> self(this);
    const auto settled = [&self] { return self ? Step::Next : Step::Gone; };
    const QString path = head ? head->path : QString();
    using Code = DocumentStoreError::Code;
    // Refused for want of a sign-in: no fault of the write. It waits, durably, for the next
    // sign-in; one that lives only in memory cannot wait for a sign-in that may come after
    // this run.
    const bool wantsSignIn = head && credentials.idToken.isEmpty() &&
                             (failure.code() == Code::Unauthenticated || failure.code() == Code::PermissionDenied);
    if (wantsSignIn && _unkept.count(head->id)) {
        _attempts.erase(head->id);
        _withdrawUnkept(std::nullopt);
        return settled();
    }
    if (wantsSignIn) {
        _attempts.erase(head->id);
        _unsigned.insert(head->id);
        qCWarning(lcCloud).noquote() << QStringLiteral("DocumentStore write to %1 waits for a sign-in: %2").arg(path, failure.message());
        _settle(head->id, WriteOutcome::Queued);
        return settled();
    }
    if (head && !isTransient(failure.code())) {
        _attempts.erase(head->id);
        _view.dropWrite(head->id, head->path);
        // What the cache shows included the refused write: the store will tell anew.
        _view.forget(path);
        qCWarning(lcCloud).noquote() << QStringLiteral("DocumentStore write to %1 refused: %2").arg(path, failure.message());
        _settle(head->id, std::make_exception_ptr(failure));
        return settled();
    }
    // No network, or no token to be had: not the write's fault, so it waits as long as it
    // takes. A token the store did not take is renewed before the next try; that is no reason
    // to set the write aside either.
    const bool offline = !head || isUnreachable(failure.code()) || failure.code() == Code::Unauthenticated;
    if (!offline && ++_attempts[head->id] >= maxAttempts)
        return _setAside(*head, failure);
    // Writes that live only in memory do not wait for the store behind their caller's back.
    _withdrawUnkept(std::nullopt);
    if (!self)
        return Step::Gone;
    if (!_inOutage) {
        _inOutage = true;
        qCWarning(lcCloud).noquote() << QStringLiteral("DocumentStore write queue waits (%1 queued): %2")
                                            .arg(_view.cache().queuedWriteCount())
                                            .arg(failure.message());
    }
    return Step::Wait;
}

WriteQueue::Step WriteQueue::_setAside(const LocalCache::QueuedWrite &head, const DocumentStoreError &failure) {
    // A store that keeps giving bad answers for this write must not hold up the rest; later
    // writes to the same document still wait behind it.
    QPointer<WriteQueue> self(this);
    _attempts.erase(head.id);
    _parked.insert(head.id);
    _withdrawUnkept(std::nullopt);
    if (!self)
        return Step::Gone;
    qCWarning(lcCloud).noquote() << QStringLiteral("DocumentStore write to %1 set aside after %2 tries, kept for the next start: %3")
                                        .arg(head.path)
                                        .arg(maxAttempts)
                                        .arg(failure.message());
    _settle(head.id, WriteOutcome::Queued);
    return self ? Step::Next : Step::Gone;
}

WriteQueue::Step WriteQueue::_cacheFailed(const std::exception &e) {
    // The cache failed under us (a locked or full disk): the writes are where they were;
    // nobody waits on us meanwhile, and the queue tries again later.
    if (!_cacheTrouble) {
        _cacheTrouble = true;
        qCWarning(lcCloud).noquote() << QStringLiteral("DocumentStore write queue: cache error, trying again: ") +
                                            QString::fromUtf8(e.what());
    }
    QPointer<WriteQueue> self(this);
    _settleAll(WriteOutcome::Queued);
    return self ? Step::Wait : Step::Gone;
}

} // namespace kelvaro::platform::documents
