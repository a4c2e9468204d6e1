/*
 * Forks, points the child's standard output at a pipe and executes the running program again with
 * a filter for one test, so that process-wide state starts anew. The parent collects the output,
 * then the exit status.
 */
#include "support/fresh_process.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace kestrum::test {

FreshProcessOutput run_test_in_fresh_process(std::string_view test,
                                             const std::vector<std::pair<const char*, const char*>>& env) {
    int fds[2];
    if (::pipe(fds) != 0) return {"pipe failed", false};
    const std::string filter = "--gtest_filter=" + std::string(test);
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        ::dup2(fds[1], STDOUT_FILENO);
        // Set after the fork, so the parent's environment stays as it was.
        for (const auto& [name, value] : env) {
            if (value) {
                ::setenv(name, value, 1);
            } else {
                ::unsetenv(name);
            }
        }
        ::execl("/proc/self/exe", "kestrum_test", filter.c_str(), "--gtest_also_run_disabled_tests", nullptr);
        ::_exit(127);
    }
    ::close(fds[1]);
    FreshProcessOutput result;
    char buffer[4096];
    // Reads to end of file before waitpid: a child blocked on a full pipe would never exit.
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) {
        result.out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Death by a signal and the 127 of a failed exec both count as not passed.
    result.passed = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return result;
}

}  // namespace kestrum::test
