#pragma once

// Writes in the order they were made, kept on disk until the store acknowledges them.

#include "grpc_connection.h"
#include "local_view.h"

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <exception>
#include <map>
#include <set>
#include <variant>

namespace kelvaro::platform::documents {

class WriteQueue : public QObject {
    Q_OBJECT
public:
    // A write that fails this often for a reason other than the network is set aside.
    static constexpr int maxAttempts = 5;

    WriteQueue(std::shared_ptr<Connection> connection, LocalView &view, QObject *parent);

    // Queues the write durably under `account` (empty: the signed-in account), applies it to
    // the local view and completes as `wait` says. Throws only when the store refuses the
    // write for good (or it cannot be queued at all). While the store cannot be reached, or no
    // token of the write's account can be had, the write waits quietly.
    // While the cache cannot keep its file, a write is not queued durably: its caller waits
    // for the store, whatever `wait` says, and when the store cannot take it the write is
    // withdrawn and the caller gets DocumentStoreError Unavailable. Nothing goes out later
    // that its caller was told had not.
    QCoro::Task<WriteOutcome> submit(QString path, v1::Write write, WriteWait wait, QString account = {});
    // Sends what is queued now, e.g. after the store answered again.
    void flush();
    // A sign-in or sign-out: writes refused for want of one may go now.
    void signInChanged();
    int size();

private:
    using Result = std::variant<WriteOutcome, std::exception_ptr>;
    // Where one send leaves the drain: on to the next write, done for now, waiting for the
    // retry timer, or gone with the queue (a settled caller closed the store).
    enum class Step { Next, Done, Wait, Gone };

    // Sends the queued writes one by one until none may go now.
    QCoro::Task<> _drain();
    // One write: the next that may go with the token at hand, sent and settled.
    QCoro::Task<Step> _sendNext(QPointer<WriteQueue> self, std::shared_ptr<Connection> connection);
    void _dropAcknowledged();
    Step _dropUnreadable(const LocalCache::QueuedWrite &head);
    Step _applied(const LocalCache::QueuedWrite &head);
    // The store did not apply it (or no token could be had): waits, set aside or refused.
    Step _notApplied(const std::optional<LocalCache::QueuedWrite> &head, const AccessToken &credentials,
                     const DocumentStoreError &failure);
    Step _setAside(const LocalCache::QueuedWrite &head, const DocumentStoreError &failure);
    Step _cacheFailed(const std::exception &e);
    // The next write that may go with `account`'s token: writes of other accounts wait, and
    // so does every later write to a document whose earlier write waits or was set aside.
    std::optional<LocalCache::QueuedWrite> _next(const QString &account);
    void _settle(qint64 id, Result result);
    void _settleAll(WriteOutcome outcome);
    void _retryLater();
    void _acknowledged(qint64 id, const QString &path);
    // Withdraws the writes that are only in memory and not on their way to the store.
    void _withdrawUnkept(std::optional<qint64> sending);

    std::shared_ptr<Connection> _connection;
    LocalView &_view;
    std::map<qint64, Deferred<Result>> _waiting;
    std::map<qint64, int> _attempts;
    std::set<qint64> _parked; // set aside for this run; sent again at the next start
    std::set<qint64> _sent;   // acknowledged, but not yet removed from the cache
    std::set<qint64> _unsigned; // refused for want of a sign-in: they wait for the next one
    std::map<qint64, QString> _unkept; // made while the cache had no file, by id: their documents
    bool _draining = false;
    bool _drainAgain = false;
    QTimer _retryTimer;
    int _backoffMs = 0;
    bool _inOutage = false;
    bool _cacheTrouble = false;
};

} // namespace kelvaro::platform::documents
