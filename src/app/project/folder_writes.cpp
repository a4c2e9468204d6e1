/*
 * Gets writes done in folders whose lock may be held elsewhere. A queued write is tried at once
 * and again on each call of carry_on_folder_writes, until its `write` or its `fail` has run. A
 * project save leaves just its folder and starting time here and calls again by itself.
 */
#include "app/project/folder_writes.hpp"

#include <algorithm>
#include <thread>
#include <utility>
#include <vector>

#include "app/project/folder_lock.hpp"

namespace kestrum {
namespace {

// The one rule of every wait: the folder's lock, tried once, and the wait given up
// platform::kFolderLockWait after its first try by the writes' clock.
std::expected<std::optional<platform::FolderLock>, std::string> try_wait(const FolderWrites& writes,
                                                                         const FolderWait& wait) {
    return try_lock_folder_for_writing(wait.folder, wait.since, writes.clock(), writes.steps);
}

}  // namespace

void write_in_folder(FolderWrites& writes, FolderWrite write) {
    write.wait.since = writes.clock();
    writes.waiting.push_back(std::move(write));
    carry_on_folder_writes(writes);
}

void carry_on_folder_writes(FolderWrites& writes) {
    // Folders found locked in this pass. Without the list, a lock released halfway through would
    // let a later write overtake an earlier one.
    std::vector<std::filesystem::path> busy;
    for (auto it = writes.waiting.begin(); it != writes.waiting.end();) {
        if (std::ranges::find(busy, it->wait.folder) != busy.end()) {
            ++it;
            continue;
        }
        // Held in a local so that the lock lives while write() runs. Neither callback may add to
        // `writes.waiting`, since that would invalidate `it`.
        const auto lock = try_wait(writes, it->wait);
        if (lock && !*lock) {
            busy.push_back(it->wait.folder);
            ++it;
            continue;
        }
        if (lock) {
            it->write();
        } else {
            it->fail(lock.error());
        }
        it = writes.waiting.erase(it);
    }
}

void finish_folder_writes(FolderWrites& writes) {
    // As often as platform::lock_folder tries.
    constexpr std::chrono::milliseconds kRetry{5};
    carry_on_folder_writes(writes);
    while (!writes.waiting.empty()) {
        std::this_thread::sleep_for(kRetry);
        carry_on_folder_writes(writes);
    }
}

std::expected<std::optional<platform::FolderLock>, std::string> try_project_save_lock(
    FolderWrites& writes, ProjectSaver saver, const std::filesystem::path& folder) {
    const auto [at, fresh] = writes.saves.try_emplace(saver, FolderWait{folder, writes.clock()});
    // The same folder keeps its first time; starting afresh on every try would put off the limit
    // forever.
    if (!fresh && at->second.folder != folder) at->second = FolderWait{folder, writes.clock()};
    auto lock = try_wait(writes, at->second);
    // An empty optional is the one result that keeps the wait.
    if (!lock || *lock) writes.saves.erase(at);
    return lock;
}

const FolderWait* project_save_wait(const FolderWrites& writes, ProjectSaver saver) {
    const auto at = writes.saves.find(saver);
    return at == writes.saves.end() ? nullptr : &at->second;
}

void forget_project_save(FolderWrites& writes, ProjectSaver saver) { writes.saves.erase(saver); }

}  // namespace kestrum
