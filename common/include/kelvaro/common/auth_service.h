#pragma once

#include "kelvaro/platform/cloud.h"

#include <optional>

namespace kelvaro::common {

// The surveyor's cloud account, as the program sees it.
class AuthService {
public:
    static AuthService &instance();

    std::optional<platform::CloudUser> currentUser() const;

private:
    AuthService() = default;
    static AuthService *_instance;
};

} // namespace kelvaro::common
