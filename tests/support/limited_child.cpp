/*
 * Runs a function in a forked copy of the process under an address-space cap, then splits that
 * copy's wait status into an exit code or a signal.
 */
#include "support/limited_child.hpp"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>

namespace kestrum::test {

std::uint64_t mapped_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t pages = 0;
    statm >> pages;
    return pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

int start_limited_child(std::uint64_t extra_bytes, const std::function<int()>& body) {
    // Output still buffered at the fork would exist in both processes and could be written twice.
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child != 0) return child;
    const rlim_t limit = mapped_bytes() + extra_bytes;
    const rlimit bound{limit, limit};
    // A limit that could not be set ends the child with 125, so a body should not return 125
    // itself.
    if (setrlimit(RLIMIT_AS, &bound) != 0) _exit(125);
    _exit(body());
}

ChildEnd wait_for_child(int child) {
    if (child < 0) return {};
    int status = 0;
    // A signal handled by the parent can interrupt the wait, which is then simply repeated.
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return {};
    }
    ChildEnd end;
    end.exited = WIFEXITED(status);
    end.code = end.exited ? WEXITSTATUS(status) : 0;
    end.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return end;
}

}  // namespace kestrum::test
