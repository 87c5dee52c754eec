#pragma once

#include "kelvaro_platform_export.h"

#include <QtGlobal>

#if defined(__SANITIZE_THREAD__)
#define KELVARO_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KELVARO_TSAN 1
#endif
#endif
#ifdef KELVARO_TSAN
#include <sanitizer/tsan_interface.h>
#endif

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

// Qt hands queued work and results to another thread under locks of its own, which the thread
// sanitizer cannot see (Qt is not built with it). A HandOff shows it the order Qt keeps: give()
// on the sending thread after its last write, take() on the receiving one before its first
// read, on the same HandOff. Nothing at all in other builds.
class HandOff {
public:
    void give() const {
#ifdef KELVARO_TSAN
        __tsan_release(const_cast<HandOff *>(this));
#endif
    }
    void take() const {
#ifdef KELVARO_TSAN
        __tsan_acquire(const_cast<HandOff *>(this));
#endif
    }
};

} // namespace kelvaro::platform

// Says which thread runs a function that others reach across a thread boundary:
// KELVARO_ASSERT_ON(Engine). Checked where Q_ASSERT is (debug and test builds), gone in release.
#ifdef QT_NO_DEBUG
#define KELVARO_ASSERT_ON(role) static_cast<void>(0)
#else
#define KELVARO_ASSERT_ON(role) ::kelvaro::platform::assertThreadRole(::kelvaro::platform::ThreadRole::role, Q_FUNC_INFO)
#endif
