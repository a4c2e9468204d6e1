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

void report_unheld_lock(const std::filesystem::path& folder, const platform::FolderLock& lock) {
    if (lock.held()) return;
    fmt::print(stderr, "kestrum: {} not locked ({}); written without the folder's lock\n", folder.string(),
               lock.not_held_reason());
    std::fflush(stderr);
}

}  // namespace kestrum
