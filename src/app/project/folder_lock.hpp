#pragma once
// The folder lock of the program's writers as the user meets it: where the file system
// cannot lock folders, the console says that a folder is written without its lock.
#include <expected>
#include <filesystem>
#include <string>

#include "platform/file_write.hpp"

namespace kestrum {

// The folder's lock, waiting at most platform::kFolderLockWait for another program's save;
// a lock that holds nothing is said on the console.
std::expected<platform::FolderLock, std::string> lock_folder_for_writing(const std::filesystem::path& folder,
                                                                         const platform::FileSteps& steps = {});

// Says on standard error that the folder is written without its lock, when the lock holds
// nothing; nothing otherwise.
void report_unheld_lock(const std::filesystem::path& folder, const platform::FolderLock& lock);

}  // namespace kestrum
