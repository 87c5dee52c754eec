/*
 * Answers gRPC calls on a loopback port with scripted bytes, without decoding the requests. The
 * generic service takes a call to whatever method, counts it, picks the next scripted answer under
 * its mutex and hands a copy to a new Exchange. That reactor reads once, writes the messages one
 * after another and finishes with the scripted status. The test's thread sets scripts and reads
 * counts under the same mutex, since calls arrive on gRPC's threads.
 */
#include "fake_store_server.h"

#include <grpcpp/generic/async_generic_service.h>

namespace kelvaro::test {

namespace {

const std::string methodPrefix = "/google.firestore.v1.Firestore/";

// One call: reads the request, writes the scripted answer, then finishes.
class Exchange final : public grpc::ServerGenericBidiReactor {
public:
    explicit Exchange(FakeStoreServer::Answer answer) : _answer(std::move(answer)) { StartRead(&_request); }

    void OnReadDone(bool ok) override {
        if (_started)
            return;
        _started = true;
        if (!ok && _answer.messages.empty()) {
            Finish(_answer.status);
            return;
        }
        writeNext();
    }
    void OnWriteDone(bool ok) override {
        if (!ok) {
            finishOnce(grpc::Status::CANCELLED);
            return;
        }
        writeNext();
    }
    void OnCancel() override { finishOnce(grpc::Status::CANCELLED); }
    // gRPC calls OnDone last, and nothing else owns the reactor, so it frees itself here.
    void OnDone() override { delete this; }

private:
    // Each finished write calls this again. With two messages, the first two calls send them and
    // the third finds _next at 2 and finishes, or with keepOpen does nothing and leaves the stream
    // to OnCancel.
    void writeNext() {
        std::lock_guard lock(_mutex);
        if (_next < _answer.messages.size()) {
            grpc::Slice slice(_answer.messages[_next++]);
            // The buffer is a member because gRPC needs it alive until OnWriteDone.
            _buffer = grpc::ByteBuffer(&slice, 1);
            StartWrite(&_buffer);
        } else if (!_answer.keepOpen && !_finished) {
            _finished = true;
            Finish(_answer.status);
        }
    }
    // A failed write and a cancellation can both arrive here; the flag, checked under the lock,
    // lets only the first of them call Finish.
    void finishOnce(const grpc::Status &status) {
        std::lock_guard lock(_mutex);
        if (!_finished) {
            _finished = true;
            Finish(status);
        }
    }

    FakeStoreServer::Answer _answer;
    grpc::ByteBuffer _request;
    grpc::ByteBuffer _buffer;
    size_t _next = 0;
    bool _started = false;
    bool _finished = false;
    std::mutex _mutex;
};

} // namespace

class FakeStoreServer::Service final : public grpc::CallbackGenericService {
public:
    grpc::ServerGenericBidiReactor *CreateReactor(grpc::GenericCallbackServerContext *context) override {
        std::string method = context->method();
        if (method.rfind(methodPrefix, 0) == 0)
            method = method.substr(methodPrefix.size());
        std::lock_guard lock(mutex);
        // Counted before the lookup, so calls without a script show up in calls() too.
        ++callCount[method];
        const auto it = answers.find(method);
        if (it == answers.end() || it->second.empty())
            return new Exchange({{}, grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "no scripted answer"), false});
        Answer next = it->second.front();
        // The last answer is never popped: a script of A, B gives A, B, B and so on.
        if (it->second.size() > 1)
            it->second.pop_front();
        return new Exchange(std::move(next));
    }

    mutable std::mutex mutex;
    std::map<std::string, std::deque<Answer>> answers;
    std::map<std::string, int> callCount;
};

FakeStoreServer::FakeStoreServer() : _service(std::make_unique<Service>()) {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &_port);
    builder.RegisterCallbackGenericService(_service.get());
    _server = builder.BuildAndStart();
}

FakeStoreServer::~FakeStoreServer() {
    // Calls still open after two seconds are cancelled, which ends the keepOpen streams so that
    // Wait() can return.
    _server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
    _server->Wait();
}

QString FakeStoreServer::host() const { return QStringLiteral("127.0.0.1:%1").arg(_port); }

void FakeStoreServer::answer(const std::string &method, Answer answer) {
    answerInTurn(method, {std::move(answer)});
}

void FakeStoreServer::answerInTurn(const std::string &method, std::vector<Answer> answers) {
    std::lock_guard lock(_service->mutex);
    _service->answers[method] = std::deque<Answer>(answers.begin(), answers.end());
}

int FakeStoreServer::calls(const std::string &method) const {
    std::lock_guard lock(_service->mutex);
    const auto it = _service->callCount.find(method);
    return it == _service->callCount.end() ? 0 : it->second;
}

} // namespace kelvaro::test
