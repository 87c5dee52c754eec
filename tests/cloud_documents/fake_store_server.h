#pragma once

#include <QString>

#include <grpcpp/grpcpp.h>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kelvaro::test {

// A gRPC server on loopback that answers the store's methods with scripted bytes, so a test
// can send what no real store sends: undecodable messages, values of no kind, cut streams.
class FakeStoreServer {
public:
    struct Answer {
        std::vector<std::string> messages; // serialized, or any bytes at all
        grpc::Status status = grpc::Status::OK;
        bool keepOpen = false; // a listen stream stays open until the client ends it
    };

    FakeStoreServer();
    ~FakeStoreServer();

    QString host() const;
    // `method` is the short name, e.g. "Commit"; later calls of it get this answer.
    void answer(const std::string &method, Answer answer);
    // Later calls get these answers in turn; the last one stays.
    void answerInTurn(const std::string &method, std::vector<Answer> answers);
    int calls(const std::string &method) const;

private:
    class Service;
    std::unique_ptr<Service> _service;
    std::unique_ptr<grpc::Server> _server;
    int _port = 0;
};

} // namespace kelvaro::test
