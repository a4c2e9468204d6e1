#include "platform/file_write.hpp"

#include <fcntl.h>
#include <signal.h>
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

#include "platform/private_files.hpp"
#include "platform/process_id.hpp"

namespace kestrum::platform {
namespace {

std::string os_error_text(int error) { return fmt::format("{} (os error {})", std::strerror(error), error); }

// The process id in a name made by temporary_path_for ("<target>.<pid>-<serial>-<8 hex>.tmp"),
// or none for any other name.
std::optional<long> temporary_name_owner(const std::string& name) {
    constexpr std::string_view kSuffix = ".tmp";
    if (name.size() <= kSuffix.size() || !name.ends_with(kSuffix)) return std::nullopt;
    const std::string stem = name.substr(0, name.size() - kSuffix.size());
    const std::size_t dot = stem.rfind('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    const std::string tail = stem.substr(dot + 1);
    const std::size_t first = tail.find('-');
    const std::size_t second = first == std::string::npos ? std::string::npos : tail.find('-', first + 1);
    if (second == std::string::npos || tail.size() - second - 1 != 8) return std::nullopt;
    const auto digits = [](std::string_view text, bool hex) {
        return !text.empty() && text.find_first_not_of(hex ? "0123456789abcdef" : "0123456789") == std::string_view::npos;
    };
    const std::string_view view = tail;
    if (!digits(view.substr(0, first), false) || !digits(view.substr(first + 1, second - first - 1), false) ||
        !digits(view.substr(second + 1), true) || first > 9)
        return std::nullopt;
    return std::stol(tail.substr(0, first));
}

bool process_is_gone(long pid) { return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

// A writer killed between writing its temporary file and renaming it leaves the file behind
// under its unique name; whoever next holds the folder's lock clears those of ended processes.
void remove_stale_temporaries(const std::filesystem::path& folder) {
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const auto owner = temporary_name_owner(it->path().filename().string());
        if (owner && process_is_gone(*owner)) remove_if_present(it->path());
    }
}

}  // namespace

std::span<const std::uint8_t> text_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::expected<void, std::string> write_whole_file(const std::filesystem::path& path,
                                                  std::span<const std::uint8_t> bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(os_error_text(errno));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            ::close(fd);
            return std::unexpected(os_error_text(error));
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) return std::unexpected(os_error_text(errno));
    return {};
}

std::expected<void, std::string> write_whole_file_synced(const std::filesystem::path& path,
                                                         std::span<const std::uint8_t> bytes) {
    // A link planted at the temporary name must not send the bytes elsewhere, and another
    // writer's temporary file must not be written into.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(os_error_text(errno));
    return write_sync_and_close(fd, bytes);
}

std::expected<void, std::string> rename_replacing(const std::filesystem::path& from,
                                                  const std::filesystem::path& to) {
    if (std::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(os_error_text(errno));
    return {};
}

std::expected<bool, std::string> exchange_files(const std::filesystem::path& a, const std::filesystem::path& b) {
    if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return true;
    const int error = errno;
    if (error == EINVAL || error == ENOSYS || error == EOPNOTSUPP) return false;
    return std::unexpected(os_error_text(error));
}

std::filesystem::path temporary_path_for(const std::filesystem::path& path) {
    static std::atomic<std::uint64_t> serial{0};
    static thread_local std::random_device entropy;
    std::filesystem::path tmp = path;
    tmp += fmt::format(".{}-{}-{:08x}.tmp", current_process_id(), serial++, entropy());
    return tmp;
}

void remove_if_present(const std::filesystem::path& path) {
    std::error_code ignored;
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
    if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the lock
}

int try_lock_open_folder(int fd) {
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

std::expected<std::optional<FolderLock>, std::string> try_lock_folder(const std::filesystem::path& folder,
                                                                      const FileSteps& steps) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(os_error_text(errno));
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
    remove_stale_temporaries(folder);
    return FolderLock(fd);
}

std::expected<FolderLock, std::string> lock_folder(const std::filesystem::path& folder,
                                                   std::chrono::milliseconds wait, const FileSteps& steps) {
    constexpr std::chrono::milliseconds kRetry{5};
    const auto until = std::chrono::steady_clock::now() + wait;
    while (true) {
        auto taken = try_lock_folder(folder, steps);
        if (!taken) return std::unexpected(taken.error());
        if (*taken) return std::move(**taken);
        if (std::chrono::steady_clock::now() >= until) return std::unexpected(folder_busy_text(folder));
        std::this_thread::sleep_for(kRetry);
    }
}

std::string folder_busy_text(const std::filesystem::path& folder) {
    return fmt::format("another program is still saving into {}; nothing was written", folder.string());
}

}  // namespace kestrum::platform
