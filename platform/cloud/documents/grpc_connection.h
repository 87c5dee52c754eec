#pragma once

// The channel to the store and the bridge from gRPC's threads to the Qt thread.

#include "cloud/documents/grpc_document_store.h"
#include "kelvaro/platform/documents.h"
#include "proto_values.h"

#include <google/firestore/v1/firestore.pb.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <QObject>
#include <QPointer>

#include <chrono>
#include <coroutine>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace kelvaro::platform::documents {


// Hands work from gRPC's threads to the Qt thread. Once closed, later work is dropped, and
// work already queued goes with the target object.
class QtPoster {
public:
    explicit QtPoster(QObject *target) : _target(target) {}
    void post(std::function<void()> work);
    void close();

private:
    std::mutex _mutex;
    QObject *_target;
};

// A value handed over once, on the Qt thread, to the coroutine that awaits it.
template<typename T>
class Deferred {
public:
    void resolve(T value) const {
        _state->value = std::move(value);
        if (auto waiter = std::exchange(_state->waiter, {}))
            waiter.resume();
    }
    bool await_ready() const noexcept { return _state->value.has_value(); }
    void await_suspend(std::coroutine_handle<> waiter) const noexcept { _state->waiter = waiter; }
    T await_resume() const { return std::move(*_state->value); }

private:
    struct State {
        std::optional<T> value;
        std::coroutine_handle<> waiter;
    };
    std::shared_ptr<State> _state = std::make_shared<State>();
};

struct StoreEndpoint {
    QString address;  // host:port
    bool emulator = false; // plain text, and the emulator's administrator token when none is given
    QString projectId;
    QString databaseId;
};

DocumentStoreError errorFromStatus(const grpc::Status &status, const QString &address);
DocumentStoreError malformedAnswer(const QString &what);

// Messages travel as raw bytes that we decode ourselves: gRPC's own decoding silently ends a
// stream at an undecodable message, which would turn a malformed answer into a short one.
grpc::ByteBuffer toBuffer(const google::protobuf::Message &message);
bool fromBuffer(const grpc::ByteBuffer &buffer, google::protobuf::Message *message);

// Method paths of the store's service; they must outlive every call.
extern const std::string listenMethod;
// Failures worth trying again later: the store may answer then.
bool isTransient(DocumentStoreError::Code code);
// The store could not be reached at all, so the local cache may answer instead.
bool isUnreachable(DocumentStoreError::Code code);

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(StoreEndpoint endpoint, StoreAccount account, QObject *qtThreadObject);
    ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    const DatabaseName &database() const { return _database; }
    const QString &address() const { return _endpoint.address; }
    // Throws the address error when the configured address cannot be used.
    void requireUsableAddress() const;
    void setAccount(StoreAccount account) { _account = std::move(account); }

    // The signed-in account, once the kept sign-in is known; "" for nobody.
    QCoro::Task<QString> account();
    // The account and its ID token for the next call. Throws DocumentStoreError: Unavailable
    // when the token service cannot be reached, Unauthenticated when it gives no token.
    QCoro::Task<AccessToken> credentials();
    // Sets the headers (credentials, routing) and the deadline.
    void prepare(grpc::ClientContext &context, std::optional<std::chrono::milliseconds> deadline,
                 const AccessToken &credentials);
    // Both of the above; throws like credentials().
    QCoro::Task<> prepare(grpc::ClientContext &context, std::optional<std::chrono::milliseconds> deadline);
    // The error of a failed call. A refused token makes the next call ask for a fresh one.
    DocumentStoreError failure(const grpc::Status &status);
    void refreshTokenNextTime() { _forceRefresh = true; }

    grpc::GenericStub &stub() { return *_stub; }
    const std::shared_ptr<QtPoster> &poster() const { return _poster; }

    // Each throws DocumentStoreError for a failed call or a malformed answer.
    QCoro::Task<> commit(v1::Write write, AccessToken credentials);
    QCoro::Task<std::vector<v1::BatchGetDocumentsResponse>> batchGet(QString path);
    QCoro::Task<std::vector<v1::RunQueryResponse>> runQuery(Query query);

private:
    template<typename Response>
    QCoro::Task<std::vector<Response>> _serverStream(const std::string &method, grpc::ByteBuffer request);

    StoreEndpoint _endpoint;
    DatabaseName _database;
    StoreAccount _account;
    bool _forceRefresh = false;
    std::optional<DocumentStoreError> _addressError;
    std::shared_ptr<grpc::Channel> _channel;
    std::unique_ptr<grpc::GenericStub> _stub;
    std::shared_ptr<QtPoster> _poster;
};

} // namespace kelvaro::platform::documents
