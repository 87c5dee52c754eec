/*
 * Implements sign-in listening that starts with the current state, and the error type that carries
 * a failed function call's name, status and message.
 */
#include "kelvaro/platform/cloud.h"

namespace kelvaro::platform {

QMetaObject::Connection AccountService::listenSignInState(QObject *context, StateListener listener) {
    // Must run before the connect below, which moves the listener away.
    listener(currentUser());
    return connect(this, &AccountService::signInStateChanged, context,
                   [listener = std::move(listener)](const std::optional<CloudUser> &user) { listener(user); });
}

CloudFunctionError::CloudFunctionError(const QString &function, const QString &status, const QString &message)
    : Error(QStringLiteral("Cloud function %1 failed (%2): %3").arg(function, status, message)),
      _function(function), _status(status), _detail(message) {}

} // namespace kelvaro::platform
