#include "app/project/folder_writes.hpp"

#include <algorithm>
#include <thread>
#include <utility>
#include <vector>

#include "app/project/folder_lock.hpp"

namespace kestrum {

void write_in_folder(FolderWrites& writes, FolderWrite write, std::chrono::steady_clock::time_point now) {
    write.since = now;
    writes.waiting.push_back(std::move(write));
    carry_on_folder_writes(writes, now);
}

void carry_on_folder_writes(FolderWrites& writes, std::chrono::steady_clock::time_point now) {
    std::vector<std::filesystem::path> busy;
    for (auto it = writes.waiting.begin(); it != writes.waiting.end();) {
        if (std::ranges::find(busy, it->folder) != busy.end()) {
            ++it;
            continue;
        }
        const auto lock = try_lock_folder_for_writing(it->folder, it->since, now, writes.steps);
        if (lock && !*lock) {
            busy.push_back(it->folder);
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

}  // namespace kestrum
