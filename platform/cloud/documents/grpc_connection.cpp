/*
 * Carries requests to the document store over gRPC and brings the answers back to coroutines on
 * the Qt thread. A call first gets its credentials, then its headers and deadline, and goes out as
 * raw bytes through a generic stub. gRPC's callbacks touch only the call's own objects; they pass
 * the result to the poster, which resolves a Deferred on the Qt thread and so resumes the waiting
 * coroutine. Failures of any layer end as a DocumentStoreError, whose code tells callers whether
 * to retry or to answer from the cache.
 */
#include "grpc_connection.h"

#include "kelvaro/platform/log.h"

#include <QUrl>

#include <map>

namespace kelvaro::platform::documents {

namespace v1 = google::firestore::v1;

// --- QtPoster ---

void QtPoster::post(std::function<void()> work) {
    // Held while queuing too, so close() waits for a post in progress and the target cannot be
    // cleared between the test and the call.
    std::lock_guard lock(_mutex);
    if (_target)
        QMetaObject::invokeMethod(_target, std::move(work), Qt::QueuedConnection);
}

// Must run before the target is destroyed: the pointer is raw and nothing else clears it.
void QtPoster::close() {
    std::lock_guard lock(_mutex);
    _target = nullptr;
}

const std::string listenMethod = "/google.firestore.v1.Firestore/Listen";

grpc::ByteBuffer toBuffer(const google::protobuf::Message &message) {
    grpc::Slice slice(message.SerializeAsString());
    return grpc::ByteBuffer(&slice, 1);
}

// Joins the slices first, because one message may arrive split over several. False means the
// buffer could not be read or the bytes are not a valid message; the message may then be partly
// filled.
bool fromBuffer(const grpc::ByteBuffer &buffer, google::protobuf::Message *message) {
    std::vector<grpc::Slice> slices;
    if (!buffer.Dump(&slices).ok())
        return false;
    std::string bytes;
    bytes.reserve(buffer.Length());
    for (const grpc::Slice &slice : slices)
        bytes.append(reinterpret_cast<const char *>(slice.begin()), slice.size());
    return message->ParseFromString(bytes);
}

// --- errors ---

DocumentStoreError malformedAnswer(const QString &what) {
    return {DocumentStoreError::Code::DataLoss, QStringLiteral("malformed answer from the store: ") + what};
}

// Relies on the store's error codes having the same numbers as gRPC's: 7 stays 7, while a number
// outside 1 to 16, such as 99, becomes Unknown. Expects a failed status, since 0 (OK) would also
// come out as Unknown.
DocumentStoreError errorFromStatus(const grpc::Status &status, const QString &address) {
    const int code = int(status.error_code());
    const auto ours = code >= 1 && code <= 16 ? DocumentStoreError::Code(code) : DocumentStoreError::Code::Unknown;
    // The emulator's texts span lines; a log line must not.
    QString message = QString::fromStdString(status.error_message()).simplified();
    // Also the way a CollectingReader's own DATA_LOSS comes through, so its short reason gets the
    // same prefix as other malformed answers.
    if (ours == DocumentStoreError::Code::DataLoss)
        return malformedAnswer(message);
    // Both values go into one arg() call, so a "%1" or "%2" inside the server's text is not taken
    // for a placeholder.
    if (ours == DocumentStoreError::Code::Unavailable)
        message = QStringLiteral("the document store at %1 cannot be reached (%2)").arg(address, message);
    return {ours, message.isEmpty() ? QStringLiteral("the call failed") : message};
}

// Codes not listed, such as InvalidArgument, give false: repeating the same request would meet the
// same refusal. Unauthenticated counts as transient because failure() makes the next call ask for
// a fresh token.
bool isTransient(DocumentStoreError::Code code) {
    using Code = DocumentStoreError::Code;
    switch (code) {
    case Code::Cancelled:
    case Code::Unknown:
    case Code::DeadlineExceeded:
    case Code::ResourceExhausted:
    case Code::Aborted:
    case Code::Internal:
    case Code::Unavailable:
    case Code::DataLoss:
    case Code::Unauthenticated:
        return true;
    default:
        return false;
    }
}

// Narrower than isTransient(): an Aborted or Internal error comes from a call that may have
// reached the store, so it does not justify an answer from the cache.
bool isUnreachable(DocumentStoreError::Code code) {
    return code == DocumentStoreError::Code::Unavailable || code == DocumentStoreError::Code::DeadlineExceeded;
}

// --- Connection ---

namespace {

// Returns the reason an address is unusable, or nothing when it passes. The last colon splits host
// from port: "localhost" has none and ":8080" has it at 0, so both give "no port". "::1:8080"
// splits into "::1" and 8080 and is refused for its missing brackets.
std::optional<QString> addressProblem(const QString &address) {
    const qsizetype colon = address.lastIndexOf(QLatin1Char(':'));
    if (colon <= 0)
        return QStringLiteral("no port");
    bool numeric = false;
    const int port = address.mid(colon + 1).toInt(&numeric);
    if (!numeric || port < 1 || port > 65535)
        return QStringLiteral("the port is not a number from 1 to 65535");
    QString host = address.left(colon);
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
        host = host.mid(1, host.size() - 2);
    else if (host.contains(QLatin1Char(':')))
        return QStringLiteral("an IPv6 host must be in brackets");
    if (host.isEmpty() || QUrl::fromAce(host.toLatin1()).isEmpty() || host.contains(QLatin1Char(' ')) ||
        host.contains(QLatin1Char('/')))
        return QStringLiteral("no valid host");
    return std::nullopt;
}

// One server-streaming call: sends the request, decodes every answer, and hands them all to
// the Qt thread at the end. An undecodable answer ends the call as a malformed one.
template<typename Response>
class CollectingReader final : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
public:
    using Finished = std::function<void(grpc::Status, std::vector<Response>)>;
    // Owns itself once start() has run: OnDone deletes it. Before that the creator must delete it.
    CollectingReader(grpc::ByteBuffer request, Finished finished)
        : _request(std::move(request)), _finished(std::move(finished)) {}

    grpc::ClientContext context;

    // The write and the first read are registered before StartCall(), which sets them going.
    // StartWriteLast also closes the sending side, as one request is all the call sends. The
    // request is a member because it must live until the write is done.
    void start(grpc::GenericStub &stub, const std::string &method) {
        stub.PrepareBidiStreamingCall(&context, method, grpc::StubOptions(), this);
        StartWriteLast(&_request, grpc::WriteOptions());
        StartRead(&_buffer);
        StartCall();
    }
    void OnWriteDone(bool) override {}
    void OnReadDone(bool ok) override {
        // The stream has ended, well or badly; OnDone brings the status, so nothing is decided
        // here.
        if (!ok)
            return;
        Response response;
        if (!fromBuffer(_buffer, &response)) {
            // Set before cancelling, because OnDone would otherwise report the cancellation and
            // not its cause. No new read is started, which lets the call finish.
            _problem = "an undecodable message";
            context.TryCancel();
            return;
        }
        _responses.push_back(std::move(response));
        // Checked after the append, so 100,000 answers pass and the next one ends the call. Bounds
        // the memory one call can take.
        if (_responses.size() > maxResponses) {
            _problem = "more answers than any request asks for";
            context.TryCancel();
            return;
        }
        // One read at a time, since the next one overwrites the buffer decoded above.
        StartRead(&_buffer);
    }
    // gRPC's last callback for the call, so the object can go. A problem found here wins over the
    // status from the wire, and the answers collected so far are handed on with it.
    void OnDone(const grpc::Status &status) override {
        _finished(_problem ? grpc::Status(grpc::StatusCode::DATA_LOSS, _problem) : status, std::move(_responses));
        delete this;
    }

private:
    static constexpr size_t maxResponses = 100'000;
    grpc::ByteBuffer _request;
    grpc::ByteBuffer _buffer;
    Finished _finished;
    std::vector<Response> _responses;
    const char *_problem = nullptr;
};

// One channel per address for the life of the process. A channel owns the queue its
// callbacks run from, so it must outlive every call, and its last reference must never drop on
// one of gRPC's own threads; kept here, neither can happen, and a store made anew (a restart
// of the client) reuses the connection.
std::shared_ptr<grpc::Channel> sharedChannel(const std::string &address,
                                             const std::shared_ptr<grpc::ChannelCredentials> &credentials,
                                             const grpc::ChannelArguments &arguments, bool plaintext) {
    static std::mutex mutex;
    // Never deleted, so no channel is torn down by static destruction when the process exits.
    static auto *channels = new std::map<std::pair<std::string, bool>, std::shared_ptr<grpc::Channel>>();
    std::lock_guard lock(mutex);
    // Plain text is part of the key, so an emulator and a TLS connection to the same address do
    // not share a channel. Credentials and arguments are not part of it: those of the first caller
    // stay in force.
    std::shared_ptr<grpc::Channel> &channel = (*channels)[{address, plaintext}];
    if (!channel)
        channel = grpc::CreateCustomChannel(address, credentials, arguments);
    return channel;
}

// Bundles both results, because a Deferred hands over a single value.
template<typename Response>
struct StreamResult {
    grpc::Status status;
    std::vector<Response> responses;
};

const std::string commitMethod = "/google.firestore.v1.Firestore/Commit";
const std::string batchGetMethod = "/google.firestore.v1.Firestore/BatchGetDocuments";
const std::string runQueryMethod = "/google.firestore.v1.Firestore/RunQuery";

// Covers the whole stream up to its last answer, not each answer separately.
constexpr std::chrono::seconds readDeadline{20};
constexpr std::chrono::seconds commitDeadline{30};

} // namespace

// The database name is built from the endpoint member, not from the moved parameter, so the
// endpoint must stay declared before it.
Connection::Connection(StoreEndpoint endpoint, StoreAccount account, QObject *qtThreadObject)
    : _endpoint(std::move(endpoint)), _database(_endpoint.projectId, _endpoint.databaseId), _account(std::move(account)),
      _poster(std::make_shared<QtPoster>(qtThreadObject)) {
    // A bad address does not throw here. It is kept and thrown by requireUsableAddress() when a
    // call is made, and address() gives the placeholder from then on.
    if (const auto problem = addressProblem(_endpoint.address)) {
        _addressError = DocumentStoreError(DocumentStoreError::Code::InvalidArgument,
                                           QStringLiteral("the document store address \"%1\" is not host:port: %2")
                                               .arg(_endpoint.address, *problem));
        _endpoint.address = QStringLiteral("invalid.invalid:1"); // a channel that never connects
    }
    grpc::ChannelArguments arguments;
    // Reconnect soon after the store comes back rather than after gRPC's default minutes.
    // (The minimum backoff is also the connect timeout, so it keeps its default.)
    arguments.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 250);
    arguments.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 3000);
    // Raises gRPC's default limit of 4 MB for one received message.
    arguments.SetMaxReceiveMessageSize(32 * 1024 * 1024);
    std::shared_ptr<grpc::ChannelCredentials> credentials;
    if (_endpoint.emulator) {
        credentials = grpc::InsecureChannelCredentials();
    } else {
        credentials = grpc::SslCredentials(grpc::SslCredentialsOptions());
        // Finds a silently dropped connection (sleep, network change) under an open listener.
        arguments.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 60'000);
        arguments.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 20'000);
    }
    _channel = sharedChannel(_endpoint.address.toStdString(), credentials, arguments, _endpoint.emulator);
    _stub = std::make_unique<grpc::GenericStub>(_channel);
}

// Results that arrive after this are dropped, as callbacks hold the poster by shared pointer and
// may outlive the connection.
Connection::~Connection() { _poster->close(); }

void Connection::requireUsableAddress() const {
    if (_addressError)
        throw *_addressError;
}

QCoro::Task<QString> Connection::account() {
    // A copy: the provider may be replaced while it is on the way.
    const StoreAccount source = _account;
    if (!source.account)
        co_return QString();
    co_return co_await source.account();
}

QCoro::Task<AccessToken> Connection::credentials() {
    // The copy also keeps the function object alive during the wait: a lambda coroutine reads its
    // captures from it, and setAccount() could destroy the member meanwhile.
    const StoreAccount source = _account;
    if (!source.accessToken) // the emulator's administrator: rules do not apply
        co_return AccessToken{QString(), _endpoint.emulator ? QStringLiteral("owner") : QString()};
    // Cleared before the wait, so a refusal that arrives during it sets the flag again for the
    // following call.
    const bool force = std::exchange(_forceRefresh, false);
    try {
        co_return co_await source.accessToken(force);
    } catch (const CloudUnreachable &e) {
        // Offline, like the store itself: the cache answers and writes wait.
        throw DocumentStoreError(DocumentStoreError::Code::Unavailable,
                                 QStringLiteral("the token service cannot be reached: ") + e.message());
    } catch (const std::exception &e) {
        // Unlike the case above, this code does not count as unreachable, so reads report it and
        // do not fall back to the cache.
        throw DocumentStoreError(DocumentStoreError::Code::Unauthenticated,
                                 QStringLiteral("no ID token for the document store: ") + QString::fromUtf8(e.what()));
    }
}

void Connection::prepare(grpc::ClientContext &context, std::optional<std::chrono::milliseconds> deadline,
                         const AccessToken &credentials) {
    if (!credentials.idToken.isEmpty())
        context.AddMetadata("authorization", "Bearer " + credentials.idToken.toStdString());
    const std::string database = _database.database().toStdString();
    context.AddMetadata("google-cloud-resource-prefix", database);
    // Percent-encoded because the value is read like a URL query: a slash in the name becomes %2F.
    context.AddMetadata("x-goog-request-params",
                        "database=" + QString::fromLatin1(QUrl::toPercentEncoding(_database.database())).toStdString());
    // An absolute time taken now. Callers get the token first, so waiting for it does not use up
    // the deadline.
    if (deadline)
        context.set_deadline(std::chrono::system_clock::now() + *deadline);
}

QCoro::Task<> Connection::prepare(grpc::ClientContext &context, std::optional<std::chrono::milliseconds> deadline) {
    const AccessToken given = co_await credentials();
    prepare(context, deadline, given);
}

DocumentStoreError Connection::failure(const grpc::Status &status) {
    DocumentStoreError error = errorFromStatus(status, _endpoint.address);
    if (error.code() == DocumentStoreError::Code::Unauthenticated)
        refreshTokenNextTime();
    return error;
}

// Takes the credentials from its caller, so the write goes out under exactly the account the
// caller chose, even if the connection's account changes.
QCoro::Task<> Connection::commit(v1::Write write, AccessToken credentials) {
    requireUsableAddress();
    struct Call {
        grpc::ClientContext context;
        grpc::ByteBuffer request;
        grpc::ByteBuffer response;
    };
    // gRPC uses the context and both buffers until the callback runs. The callback shares
    // ownership, so they last that long even if the coroutine is gone.
    auto call = std::make_shared<Call>();
    v1::CommitRequest request;
    request.set_database(_database.database().toStdString());
    *request.add_writes() = std::move(write);
    call->request = toBuffer(request);
    // Keeps the connection alive across the wait; failure() and the members are used after it.
    const std::shared_ptr<Connection> self = shared_from_this();
    prepare(call->context, commitDeadline, credentials);
    Deferred<grpc::Status> done;
    _stub->UnaryCall(&call->context, commitMethod, grpc::StubOptions(), &call->request, &call->response,
                     [call, done, poster = _poster](grpc::Status status) {
                         // Deferred has no lock, so it may only be resolved on the Qt thread,
                         // where the coroutine waits.
                         poster->post([done, status] { done.resolve(status); });
                     });
    const grpc::Status status = co_await done;
    if (!status.ok())
        throw failure(status);
    v1::CommitResponse response;
    if (!fromBuffer(call->response, &response))
        throw malformedAnswer(QStringLiteral("an undecodable commit answer"));
    // The request holds one write, so 0 or 2 results mean the answer cannot be matched to it,
    // although the call itself succeeded.
    if (response.write_results_size() != 1)
        throw malformedAnswer(QStringLiteral("%1 results for one write").arg(response.write_results_size()));
}

// Common path of both reads. The method name is kept by reference across the waits, so callers
// pass the constants above and not a temporary.
template<typename Response>
QCoro::Task<std::vector<Response>> Connection::_serverStream(const std::string &method, grpc::ByteBuffer request) {
    requireUsableAddress();
    const std::shared_ptr<Connection> self = shared_from_this();
    Deferred<StreamResult<Response>> done;
    auto *reader = new CollectingReader<Response>(std::move(request), [done, poster = _poster](grpc::Status status, auto responses) {
        poster->post([done, status, responses = std::move(responses)]() mutable { done.resolve({status, std::move(responses)}); });
    });
    try {
        co_await prepare(reader->context, readDeadline);
    } catch (...) {
        // The call has not started, so OnDone will never come to delete the reader.
        delete reader;
        throw;
    }
    reader->start(*_stub, method);
    auto result = co_await done;
    if (!result.status.ok())
        throw failure(result.status);
    co_return std::move(result.responses);
}

// Not a coroutine itself: the request is built and serialized at once, and the returned task is
// that of the stream. The answers are not checked against the path here; the caller does that.
QCoro::Task<std::vector<v1::BatchGetDocumentsResponse>> Connection::batchGet(QString path) {
    v1::BatchGetDocumentsRequest request;
    request.set_database(_database.database().toStdString());
    request.add_documents(_database.documentName(path).toStdString());
    return _serverStream<v1::BatchGetDocumentsResponse>(batchGetMethod, toBuffer(request));
}

QCoro::Task<std::vector<v1::RunQueryResponse>> Connection::runQuery(Query query) {
    v1::RunQueryRequest request;
    // The parent is what the collection hangs from; the collection itself is named in the
    // structured query.
    request.set_parent(_database.queryParent(query.collectionPath()).toStdString());
    *request.mutable_structured_query() = makeStructuredQuery(query);
    return _serverStream<v1::RunQueryResponse>(runQueryMethod, toBuffer(request));
}

} // namespace kelvaro::platform::documents
