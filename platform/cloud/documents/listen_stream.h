#pragma once

// One live listener: its own Listen stream with one target, kept open across outages.

#include "grpc_connection.h"
#include "local_view.h"

#include <QObject>
#include <QTimer>

#include <map>
#include <set>

namespace kelvaro::platform::documents {

class ListenCall;

class Listener : public QObject {
    Q_OBJECT
public:
    // The documents of the target at a consistent point in time (unordered), and whether they
    // come from the local cache because the store could not be reached.
    using DocumentsHandler = std::function<void(const std::vector<ReceivedDocument> &documents, bool fromCache)>;

    // Either `documentPath` or `query` names the target.
    // Without an answer from the store by then, the cached state is delivered meanwhile.
    static constexpr int cacheDeliveryMs = 2000;

    Listener(std::shared_ptr<Connection> connection, LocalView &view, QString documentPath, std::optional<Query> query,
             DocumentsHandler onDocuments, ListenErrorHandler onError, QObject *parent);
    ~Listener() override;

    void start();
    // Called when the stream is up again after an outage: the store can be reached.
    void setReachableHandler(std::function<void()> onReachable) { _onReachable = std::move(onReachable); }
    // Ends the listener at once; nothing is delivered afterwards.
    void cancel();
    QString description() const;

private:
    struct Entry {
        ReceivedDocument document;
        std::string wire;
    };

    QCoro::Task<> _open();
    void _onMessage(int generation, const v1::ListenResponse &response);
    void _onClosed(int generation, const grpc::Status &status);
    void _handleTargetChange(const v1::TargetChange &change);
    void _failed(const DocumentStoreError &error);
    void _restartWithoutResume();
    void _scheduleReconnect();
    void _emitIfChanged(bool fromCache, std::vector<ReceivedDocument> documents);
    void _emitFromCache();
    void _emitCurrent();
    void _deliverError(const DocumentStoreError &error);
    void _stopStream();

    std::shared_ptr<Connection> _connection;
    LocalView &_view;
    QString _documentPath;
    std::optional<Query> _query;
    DocumentsHandler _onDocuments;
    ListenErrorHandler _onError;
    std::function<void()> _onReachable;

    std::map<QString, Entry> _documents; // the store's view of the target
    std::set<QString> _removed;          // gone from the target since the last snapshot
    std::set<QString> _changed;          // received since the last snapshot, for the cache
    std::string _resumeToken;
    bool _current = false;
    bool _ended = false;

    bool _delivered = false;
    bool _deliveredFromCache = false;
    std::vector<std::pair<QString, std::optional<Timestamp>>> _deliveredKey;

    int _generation = 0;
    std::shared_ptr<grpc::ClientContext> _context;
    QTimer _reconnectTimer;
    QTimer _cacheDelivery;
    int _backoffMs = 0;
    bool _inOutage = false;
};

} // namespace kelvaro::platform::documents
