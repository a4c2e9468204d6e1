/*
 * Takes a folder's lock through the platform layer, either waiting for it or trying once, and
 * reports on standard error when the lock that came back holds nothing. Such a lock still counts
 * as success, so the caller goes on to write.
 */
#include "app/project/folder_lock.hpp"

#include <cstdio>

#include <fmt/format.h>

namespace kestrum {

std::expected<platform::FolderLock, std::string> lock_folder_for_writing(const std::filesystem::path& folder,
                                                                         const platform::FileSteps& steps) {
    auto lock = platform::lock_folder(folder, platform::kFolderLockWait, steps);
    if (lock) report_unheld_lock(folder, *lock);
    return lock;
}

std::expected<std::optional<platform::FolderLock>, std::string> try_lock_folder_for_writing(
    const std::filesystem::path& folder, std::chrono::steady_clock::time_point since,
    std::chrono::steady_clock::time_point now, const platform::FileSteps& steps) {
    auto taken = platform::try_lock_folder(folder, steps);
    if (!taken) return std::unexpected(taken.error());
    if (*taken) {
        report_unheld_lock(folder, **taken);
        return taken;
    }
    // Reached only while the lock is held elsewhere. Trying before looking at the time means that
    // a folder which comes free late is still taken, even past the limit.
    if (now - since >= platform::kFolderLockWait) return std::unexpected(platform::folder_busy_text(folder));
    return std::nullopt;
}

void report_unheld_lock(const std::filesystem::path& folder, const platform::FolderLock& lock) {
    if (lock.held()) return;
    fmt::print(stderr, "kestrum: {} not locked ({}); written without the folder's lock\n", folder.string(),
               lock.not_held_reason());
    std::fflush(stderr);
}

}  // namespace kestrum
