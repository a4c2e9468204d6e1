#pragma once
// Runs a piece of work in a forked child process whose address space is limited, so
// that tests can watch how code behaves when memory cannot be obtained without
// putting the test process itself at risk.
#include <cstdint>
#include <functional>

namespace kestrum::test {

struct ChildEnd {
    bool exited = false;  // ended through exit with `code`; otherwise killed by `signal`
    int code = 0;
    int signal = 0;
};

// The address space the calling process has mapped now, in bytes.
std::uint64_t mapped_bytes();

// Forks; the child limits its address space to what it has mapped plus `extra_bytes`,
// runs `body` and exits with its result. The child must not use the test framework.
// Fork before the process runs threads of its own (the shared device starts the driver's)
// when the body starts threads: under the thread sanitizer a child of a threaded process
// may not start any. Returns the child's process id, or -1 when no child could be started.
int start_limited_child(std::uint64_t extra_bytes, const std::function<int()>& body);

// Waits for a child of start_limited_child to end.
ChildEnd wait_for_child(int child);

}  // namespace kestrum::test
