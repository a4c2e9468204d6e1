/*
 * Builds its writers from small descriptor steps that pass an error number along, so that write,
 * sync and close run in order, the first failure is kept and the descriptor is closed in any case.
 * On these stand the plain write, the exclusive synced write and the overwrite in place;
 * replace_whole_file joins a synced write with a rename. A FolderLock lets cooperating writers
 * take turns, and taking it clears leftover temporary files. replace_whole_file takes no lock
 * itself, so a caller that needs the turn must hold one around it.
 */
#include "platform/file_write.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>

#include <fmt/format.h>

#include "platform/process_id.hpp"
#include "platform/stale_temporaries.hpp"

namespace kestrum::platform {
namespace {

// is_disk_full_error recognises an error by this ending, so it must stay last in the text. The
// opening bracket matters: "(os error 28)" does not match the end of "(os error 128)".
std::string os_error_number(int error) { return fmt::format("(os error {})", error); }

std::string os_error_text(int error) { return fmt::format("{} {}", std::strerror(error), os_error_number(error)); }

// Writes all bytes from the descriptor's offset: 0, or the error number.
int write_all(int fd, std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        // write may take fewer bytes than offered: if 4096 of 10000 go through, the next call
        // offers the remaining 5904.
        if (n >= 0) done += static_cast<std::size_t>(n);
        else if (errno != EINTR) return errno;
    }
    return 0;
}

// Forces the file to the disk unless a step before failed: 0, or the first error number.
int sync_after(int fd, int error) {
    if (error == 0 && ::fsync(fd) != 0) return errno;
    return error;
}

// Closes the descriptor in any case; the first error of the steps before and of the close.
std::expected<void, std::string> close_after(int fd, int error) {
    // close stands first in the condition, so it runs even after a failed step; its own error
    // counts only when there was none before.
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error != 0) return std::unexpected(os_error_text(error));
    return {};
}

}  // namespace

std::span<const std::uint8_t> text_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::expected<void, std::string> write_whole_file(const std::filesystem::path& path,
                                                  std::span<const std::uint8_t> bytes) {
    // O_TRUNC empties an existing file at once, so a failure after this leaves it short.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(os_error_text(errno));
    return close_after(fd, write_all(fd, bytes));
}

std::expected<void, std::string> write_sync_and_close(int fd, std::span<const std::uint8_t> bytes) {
    return close_after(fd, sync_after(fd, write_all(fd, bytes)));
}

std::expected<void, std::string> write_whole_file_synced(const std::filesystem::path& path,
                                                         std::span<const std::uint8_t> bytes) {
    // A link planted at the temporary name must not send the bytes elsewhere, and another
    // writer's temporary file must not be written into.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(os_error_text(errno));
    return write_sync_and_close(fd, bytes);
}

std::expected<void, std::string> overwrite_whole_file(const std::filesystem::path& path,
                                                      std::span<const std::uint8_t> bytes) {
    // No O_TRUNC: the file keeps its blocks until the new bytes lie in them.
    const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(os_error_text(errno));
    int error = write_all(fd, bytes);
    // The cut waits for a complete write: 100 new bytes over a file of 250 first leave 250, then
    // 100. After a failed write the length is not cut.
    if (error == 0 && ::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0) error = errno;
    return close_after(fd, sync_after(fd, error));
}

bool is_disk_full_error(std::string_view error) {
    return error.ends_with(os_error_number(ENOSPC)) || error.ends_with(os_error_number(EDQUOT));
}

std::expected<void, std::string> rename_replacing(const std::filesystem::path& from,
                                                  const std::filesystem::path& to) {
    if (std::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(os_error_text(errno));
    return {};
}

std::expected<bool, std::string> exchange_files(const std::filesystem::path& a, const std::filesystem::path& b) {
    if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return true;
    const int error = errno;
    // These errors mean that the kernel or the file system does not offer the swap; others, such
    // as a missing file, are reported as failures.
    if (error == EINVAL || error == ENOSYS || error == EOPNOTSUPP) return false;
    return std::unexpected(os_error_text(error));
}

std::filesystem::path temporary_path_for(const std::filesystem::path& path) {
    static std::atomic<std::uint64_t> serial{0};
    // One generator per thread, because a random_device may not be called from several threads at
    // once.
    static thread_local std::random_device entropy;
    std::filesystem::path tmp = path;
    // Process 412 with serial 0 and random number 31 turns "a.csv" into
    // "a.csv.412-0-0000001f.tmp". The name stays in the target's folder, as rename cannot cross
    // file systems.
    tmp += fmt::format(".{}-{}-{:08x}.tmp", current_process_id(), serial++, entropy());
    return tmp;
}

void remove_if_present(const std::filesystem::path& path) {
    std::error_code ignored;
    // symlink_status looks at the link itself, so a link to a folder goes like a file. A real
    // folder needs the test below, since remove would take an empty one.
    const std::filesystem::file_type type = std::filesystem::symlink_status(path, ignored).type();
    if (type == std::filesystem::file_type::not_found || type == std::filesystem::file_type::directory) return;
    std::filesystem::remove(path, ignored);
}

std::expected<void, std::string> replace_whole_file(const std::filesystem::path& path,
                                                    std::span<const std::uint8_t> bytes, const FileSteps& steps) {
    const std::filesystem::path tmp = temporary_path_for(path);
    auto done = steps.write_synced(tmp, bytes);
    if (done) done = steps.rename(tmp, path);
    if (!done) remove_if_present(tmp);
    return done;
}

FolderLock::~FolderLock() {
    // A moved-from lock holds -1 and closes nothing.
    if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the lock
}

int try_lock_open_folder(int fd) {
    // With LOCK_NB a lock held elsewhere gives EWOULDBLOCK at once; only an interrupted call is
    // repeated.
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

std::expected<std::optional<FolderLock>, std::string> try_lock_folder(const std::filesystem::path& folder,
                                                                      const FileSteps& steps) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(os_error_text(errno));
    // Until a FolderLock takes `fd` over, it belongs to this function, so each early return below
    // closes it.
    const int error = steps.try_lock(fd);
    if (error == EWOULDBLOCK) {
        ::close(fd);
        return std::nullopt;
    }
    if (error != 0) {
        // No lock to take here (on network file systems among others). Without it the
        // temporary files stay: a live writer on another machine has a process id this one
        // cannot see.
        ::close(fd);
        return FolderLock::not_held(os_error_text(error));
    }
    // Done only under the lock, when no other writer that asks for it can be in the middle of a
    // save here.
    remove_stale_temporaries(folder);
    return FolderLock(fd);
}

std::expected<FolderLock, std::string> lock_folder(const std::filesystem::path& folder,
                                                   std::chrono::milliseconds wait, const FileSteps& steps) {
    // A steady clock measures the wait, so setting the system time does not change its length.
    constexpr std::chrono::milliseconds kRetry{5};
    const auto until = std::chrono::steady_clock::now() + wait;
    while (true) {
        auto taken = try_lock_folder(folder, steps);
        if (!taken) return std::unexpected(taken.error());
        // This also returns a FolderLock that holds nothing, where the file system gave no lock;
        // held() tells the difference.
        if (*taken) return std::move(**taken);
        // Tested after the attempt, so a wait of 0 still tries once. With 12 ms the tries come at
        // about 0, 5, 10 and 15 ms.
        if (std::chrono::steady_clock::now() >= until) return std::unexpected(folder_busy_text(folder));
        std::this_thread::sleep_for(kRetry);
    }
}

std::string folder_busy_text(const std::filesystem::path& folder) {
    return fmt::format("another program is still saving into {}; nothing was written", folder.string());
}

}  // namespace kestrum::platform
