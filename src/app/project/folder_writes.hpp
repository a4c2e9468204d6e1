#pragma once
// The window thread's waits for folders that another program may be saving into. While the
// folder's lock is held elsewhere a writer tries again in every later frame, the window drawing
// meanwhile; platform::kFolderLockWait after its first try, however far apart its frames came,
// it gives up and says why. It never writes without the lock it waited for; where the file
// system cannot lock folders at all it writes without a lock and says that instead.
//
// Two kinds of writer wait so: the writes queued here (the settings, the recent-project list,
// a project's preview), which are carried out from the queue, and the project saves, which
// their callers try again frame by frame and which keep their waits here, one for each kind
// of save.
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "platform/file_write.hpp"

namespace kestrum {

// A writer's wait for a folder: which one, and when the writer first tried it.
struct FolderWait {
    std::filesystem::path folder;
    std::chrono::steady_clock::time_point since{};
};

struct FolderWrite {
    FolderWait wait;
    // Writes the files while the folder's lock is held.
    std::function<void()> write;
    // Says on standard error that nothing was written, and why.
    std::function<void(const std::string& reason)> fail;
};

// Who saves a project from the window. Each waits for its folder on its own, so that two saves
// waiting at once never restart each other's wait.
enum class ProjectSaver : std::uint8_t { Save, SaveAs, SaveAnswer, RecCheck, SaveAt };

struct FolderWrites {
    std::deque<FolderWrite> waiting;  // oldest first
    std::map<ProjectSaver, FolderWait> saves;  // the project saves that wait for their folders
    platform::FileSteps steps;  // the system's, unless a test stands in for its lock
    // The time the waits are measured by: the system's steady clock, unless a test stands in.
    std::function<std::chrono::steady_clock::time_point()> clock = [] { return std::chrono::steady_clock::now(); };
};

// Writes now unless another program holds the folder's lock, or an earlier write into the
// same folder still waits (a folder's writes keep their order); else `write` waits in `writes`.
// Its wait begins now, whatever `write.wait.since` held.
void write_in_folder(FolderWrites& writes, FolderWrite write);

// The frame's try of every waiting write, oldest first: those whose folder is free are
// written, those that waited platform::kFolderLockWait, or whose folder cannot be opened,
// fail; a later write into a folder whose earlier write still waits is not tried.
void carry_on_folder_writes(FolderWrites& writes);

// For the exit, where no frame follows: waits until every write is written or has failed.
void finish_folder_writes(FolderWrites& writes);

// A project save's try of its folder's lock, without waiting. The wait of `saver` begins at
// its first try, or when it turns to another folder, and ends here when the lock is taken or
// the try fails. While another program holds the lock: none, until platform::kFolderLockWait
// has passed since the wait began; then platform::folder_busy_text.
std::expected<std::optional<platform::FolderLock>, std::string> try_project_save_lock(
    FolderWrites& writes, ProjectSaver saver, const std::filesystem::path& folder);

// The wait of the save of `saver`, when it waits for its folder; none otherwise.
const FolderWait* project_save_wait(const FolderWrites& writes, ProjectSaver saver);

// A save that is not tried again (done without the lock, turned into another request, or its
// job ended) gives up its wait: its next save begins a new one.
void forget_project_save(FolderWrites& writes, ProjectSaver saver);

}  // namespace kestrum
