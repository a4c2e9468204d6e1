#pragma once
// The folder lock of the program's writers as the user meets it: where the file system
// cannot lock folders, the console says that a folder is written without its lock.
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/file_write.hpp"

namespace kestrum {

// The folder's lock, waiting at most platform::kFolderLockWait for another program's save;
// a lock that holds nothing is said on the console.
std::expected<platform::FolderLock, std::string> lock_folder_for_writing(const std::filesystem::path& folder,
                                                                         const platform::FileSteps& steps = {});

// The folder's lock for a writer on the window thread, tried once without waiting: none while
// another program holds it and less than platform::kFolderLockWait has passed since the writer
// first tried (`since`), so that the writer tries again in a later frame; after that
// platform::folder_busy_text. A lock that holds nothing is said on the console.
std::expected<std::optional<platform::FolderLock>, std::string> try_lock_folder_for_writing(
    const std::filesystem::path& folder, std::chrono::steady_clock::time_point since,
    std::chrono::steady_clock::time_point now, const platform::FileSteps& steps = {});

// Says on standard error that the folder is written without its lock, when the lock holds
// nothing; nothing otherwise.
void report_unheld_lock(const std::filesystem::path& folder, const platform::FolderLock& lock);

}  // namespace kestrum
