#pragma once

#include "cloud/project/default_cloud_app.h"
#include "kelvaro/platform/cloud.h"

#include <chrono>
#include <memory>

namespace kelvaro::platform {

// Callable functions over HTTPS: POST {"data": …} with the caller's ID token, {"result": …}
// or {"error": {"status", "message"}} back.
class KELVARO_PLATFORM_EXPORT HttpsCloudFunctions final : public CloudFunctions {
public:
    static constexpr const char *kRegion = "us-central1";
    static constexpr std::chrono::milliseconds kDefaultTimeout{60000};

    HttpsCloudFunctions(std::shared_ptr<DefaultCloudApp> app, std::shared_ptr<AccountService> account,
                        std::chrono::milliseconds timeout = kDefaultTimeout);

    QCoro::Task<QJsonValue> call(QString name, QJsonValue data) override;

private:
    std::shared_ptr<DefaultCloudApp> _app;
    std::shared_ptr<AccountService> _account;
    std::chrono::milliseconds _timeout;
};

} // namespace kelvaro::platform
