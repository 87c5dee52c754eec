/*
 * Hands out one process-wide object, made on first use, which asks the registered account service
 * for the user on every call and keeps no copy.
 */
#include "kelvaro/common/auth_service.h"

namespace kelvaro::common {

AuthService *AuthService::_instance = nullptr;

AuthService &AuthService::instance() {
    if (!_instance)
        _instance = new AuthService();
    return *_instance;
}

std::optional<platform::CloudUser> AuthService::currentUser() const {
    return platform::Platform::service<platform::AccountService>().currentUser();
}

} // namespace kelvaro::common
