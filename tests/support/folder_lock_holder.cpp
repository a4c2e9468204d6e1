/*
 * Holds a folder's flock in a child process, steered by two pipes: the child sends one byte on
 * `ready` once it has the lock, then sleeps in poll until the parent closes `hold` or the limit
 * passes. The constructor returns only after that byte or the child's end.
 */
#include "support/folder_lock_holder.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "support/limited_child.hpp"

namespace kestrum::test {
namespace {

constexpr std::uint64_t kChildExtraBytes = 64ull << 20;

// The child: takes the lock, says so on `ready` and keeps it until `hold` closes or the
// limit has passed.
int hold_lock(const std::filesystem::path& folder, int ready, int hold, std::chrono::milliseconds limit) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) return 1;
    const char byte = 1;
    if (::write(ready, &byte, 1) != 1) return 1;
    pollfd wait{hold, POLLIN, 0};
    while (::poll(&wait, 1, static_cast<int>(limit.count())) < 0 && errno == EINTR) {
    }
    // The lock goes with the process, whose exit closes the descriptor.
    return 0;
}

}  // namespace

FolderLockHolder::FolderLockHolder(const std::filesystem::path& folder, std::chrono::milliseconds limit) {
    int ready[2];
    int hold[2];
    if (::pipe(ready) != 0) return;
    if (::pipe(hold) != 0) {
        ::close(ready[0]);
        ::close(ready[1]);
        return;
    }
    // Each side closes the ends it does not use: a child keeping hold[1] would never see the
    // hang-up, and a parent keeping ready[1] would wait forever on a child that failed.
    child_ = start_limited_child(kChildExtraBytes, [&] {
        ::close(ready[0]);
        ::close(hold[1]);
        return hold_lock(folder, ready[1], hold[0], limit);
    });
    ::close(ready[1]);
    ::close(hold[0]);
    hold_ = hold[1];
    char byte = 0;
    ssize_t n = 0;
    while ((n = ::read(ready[0], &byte, 1)) < 0 && errno == EINTR) {
    }
    // A read of 0 bytes means the child ended without the lock.
    holding_ = child_ > 0 && n == 1;
    ::close(ready[0]);
}

void FolderLockHolder::let_go() {
    // Closing comes before the wait, since it is what wakes the child.
    if (hold_ >= 0) ::close(hold_);
    hold_ = -1;
    if (child_ > 0) wait_for_child(child_);
    child_ = -1;
    holding_ = false;
}

}  // namespace kestrum::test
