#include "platform/thread_priority.hpp"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace kestrum::platform {
namespace {

// On Linux every thread has its own nice value, addressed by its thread id.
id_t calling_thread_id() { return static_cast<id_t>(::syscall(SYS_gettid)); }

// The nice value of the process's main thread when first asked, so that raising the same
// thread twice, or a thread that inherited a raised value, never climbs further.
int normal_nice() {
    static const int base = [] {
        errno = 0;
        const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::getpid()));
        return errno == 0 ? nice : 0;
    }();
    return base;
}

}  // namespace

bool raise_calling_thread_priority() {
    const int above_normal = std::max(normal_nice() - 1, -20);
    return ::setpriority(PRIO_PROCESS, calling_thread_id(), above_normal) == 0;
}

}  // namespace kestrum::platform
