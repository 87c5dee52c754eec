#pragma once

#include "kelvaro/platform/http_download.h"

namespace kelvaro::platform {

// Downloads over QNetworkAccessManager: one manager per client, so a client's downloads share
// its connections and its limit of six connections per host.
class KELVARO_PLATFORM_EXPORT NetworkHttpDownloader final : public HttpDownloader {
public:
    // What the network layer may hold for one reply before it stops reading the socket; the
    // server then waits until the file has taken what is already here.
    static constexpr qint64 kReadBufferBytes = 4 * 1024 * 1024;

    std::unique_ptr<HttpClient> createClient() override;
    void removeLeftovers(QString folder, std::chrono::hours age) override;
};

} // namespace kelvaro::platform
