#pragma once
// Writes of the window thread into folders that another program may be saving into (the
// settings, the recent-project list, a project's preview): each is tried at once and, while
// the folder's lock is held elsewhere, again in every later frame, the window drawing
// meanwhile. Once platform::kFolderLockWait has passed the write is given up and says so on
// standard error; it never writes without the lock it waited for. Where the file system
// cannot lock folders at all it writes without a lock and says that instead.
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/file_write.hpp"

namespace kestrum {

struct FolderWrite {
    std::filesystem::path folder;
    // Writes the files while the folder's lock is held.
    std::function<void()> write;
    // Says on standard error that nothing was written, and why.
    std::function<void(const std::string& reason)> fail;
    // When the write was first tried.
    std::chrono::steady_clock::time_point since{};
};

// The writes that wait for their folders, oldest first.
struct FolderWrites {
    std::deque<FolderWrite> waiting;
    platform::FileSteps steps;  // the system's, unless a test stands in for its lock
};

// Writes now unless another program holds the folder's lock, or an earlier write into the
// same folder still waits (a folder's writes keep their order); else `write` waits in `writes`.
void write_in_folder(FolderWrites& writes, FolderWrite write,
                     std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// The frame's try of every waiting write, oldest first: those whose folder is free are
// written, those that waited platform::kFolderLockWait, or whose folder cannot be opened,
// fail; a later write into a folder whose earlier write still waits is not tried.
void carry_on_folder_writes(FolderWrites& writes,
                            std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// For the exit, where no frame follows: waits until every write is written or has failed.
void finish_folder_writes(FolderWrites& writes);

}  // namespace kestrum
