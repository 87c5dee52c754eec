#pragma once

#include "kelvaro/platform/http_download.h"

#include <chrono>

namespace kelvaro::platform {

// Downloads over QNetworkAccessManager: one manager per client, so a client's downloads share
// its connections and its limit of six connections per host.
class KELVARO_PLATFORM_EXPORT NetworkHttpDownloader final : public HttpDownloader {
public:
    // What the network layer may hold for one reply before it stops reading the socket; the
    // server then waits until the file has taken what is already here.
    static constexpr qint64 kReadBufferBytes = 4 * 1024 * 1024;
    // A download that no byte reaches for this long has stalled.
    static constexpr std::chrono::milliseconds kIdleLimit{60'000};

    explicit NetworkHttpDownloader(std::chrono::milliseconds idleLimit = kIdleLimit) : _idleLimit(idleLimit) {}

    std::unique_ptr<HttpClient> createClient() override;
    bool isLeftover(const QString &fileName) const override;

private:
    std::chrono::milliseconds _idleLimit;
};

} // namespace kelvaro::platform
