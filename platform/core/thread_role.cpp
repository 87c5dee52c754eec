/*
 * Tells which role the calling thread plays, from a per-thread mark that ThreadRoleScope sets and
 * restores, and aborts through assertThreadRole when code runs on the wrong one.
 */
#include "kelvaro/platform/thread_role.h"

#include <QCoreApplication>
#include <QThread>

namespace kelvaro::platform {

namespace {
constexpr int kUnassigned = -1;
thread_local int assigned = kUnassigned;
} // namespace

ThreadRole currentThreadRole() {
    if (assigned != kUnassigned)
        return ThreadRole(assigned);
    // Without a mark, the application object's thread counts as Home; before that object exists,
    // even the main thread is Other.
    const QCoreApplication *application = QCoreApplication::instance();
    return application && QThread::currentThread() == application->thread() ? ThreadRole::Home : ThreadRole::Other;
}

const char *threadRoleName(ThreadRole role) {
    switch (role) {
    case ThreadRole::Home:
        return "home";
    case ThreadRole::Engine:
        return "HTTP engine";
    case ThreadRole::DiskWorker:
        return "disk worker";
    case ThreadRole::Other:
        break;
    }
    return "other";
}

// Saving the earlier mark lets scopes nest; each must end on the thread that began it, innermost
// first.
ThreadRoleScope::ThreadRoleScope(ThreadRole role) : _previous(assigned) { assigned = int(role); }

ThreadRoleScope::~ThreadRoleScope() { assigned = _previous; }

void assertThreadRole(ThreadRole role, const char *where) {
    const ThreadRole actual = currentThreadRole();
    if (actual != role)
        qFatal("%s runs on the %s thread; it belongs on the %s thread", where, threadRoleName(actual), threadRoleName(role));
}

} // namespace kelvaro::platform
