#pragma once

#include "kelvaro_platform_export.h"

#include <QtGlobal>

namespace kelvaro::platform {

// The program's threads by what they may touch. Home: the Qt event loop, where every decision
// and all state live. Engine: the HTTP engine's socket thread. DiskWorker: a worker that writes,
// hashes or flushes what it was handed.
enum class ThreadRole { Home, Engine, DiskWorker, Other };

// The calling thread's role: the one it was given, else Home on the application's main thread,
// else Other.
KELVARO_PLATFORM_EXPORT ThreadRole currentThreadRole();
KELVARO_PLATFORM_EXPORT const char *threadRoleName(ThreadRole role);

// Gives the calling thread a role for as long as the scope lives (a pool's thread serves many
// owners, so the role it had before comes back).
class KELVARO_PLATFORM_EXPORT ThreadRoleScope {
public:
    explicit ThreadRoleScope(ThreadRole role);
    ~ThreadRoleScope();
    ThreadRoleScope(const ThreadRoleScope &) = delete;
    ThreadRoleScope &operator=(const ThreadRoleScope &) = delete;

private:
    int _previous;
};

// Ends the program, naming `where`, when the calling thread does not have `role`.
KELVARO_PLATFORM_EXPORT void assertThreadRole(ThreadRole role, const char *where);

} // namespace kelvaro::platform

// Says which thread runs a function that others reach across a thread boundary:
// KELVARO_ASSERT_ON(Engine). Checked where Q_ASSERT is (debug and test builds), gone in release.
#ifdef QT_NO_DEBUG
#define KELVARO_ASSERT_ON(role) static_cast<void>(0)
#else
#define KELVARO_ASSERT_ON(role) ::kelvaro::platform::assertThreadRole(::kelvaro::platform::ThreadRole::role, Q_FUNC_INFO)
#endif
