#pragma once

// Writes in the order they were made, kept on disk until the store acknowledges them.

#include "grpc_connection.h"
#include "local_cache.h"

#include <QObject>
#include <QTimer>

#include <exception>
#include <map>

namespace kelvaro::platform::documents {

class WriteQueue : public QObject {
    Q_OBJECT
public:
    WriteQueue(std::shared_ptr<Connection> connection, LocalCache &cache, QObject *parent);

    // Queues the write durably and completes once the store has acknowledged it. While the
    // store cannot be reached the caller waits. A write the store refuses is dropped and
    // throws. Any other failure (no token, a malformed answer) makes every waiting caller
    // throw, while the writes stay queued for the next attempt.
    QCoro::Task<> submit(v1::Write write);
    // Sends what is queued now, e.g. after the store answered again.
    void flush();
    int size();

private:
    QCoro::Task<> _drain();
    void _settle(qint64 id, std::exception_ptr error);

    std::shared_ptr<Connection> _connection;
    LocalCache &_cache;
    std::map<qint64, Deferred<std::exception_ptr>> _waiting;
    bool _draining = false;
    bool _drainAgain = false;
    QTimer _retryTimer;
    int _backoffMs = 0;
    bool _inOutage = false;
};

} // namespace kelvaro::platform::documents
