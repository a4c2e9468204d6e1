/*
 * Finds the folder for recordings made without a project and clears old recording folders out of
 * it. The thread body resolves the folder, reads the system clock once and hands both to the
 * cleaner, which compares each subfolder's write time with that one instant. A folder that cannot
 * be resolved or listed ends the clean-up quietly.
 */
#include "app/record/temp_recordings.hpp"

#include <chrono>
#include <cstdio>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "app/project/settings_file.hpp"
#include "platform/environment.hpp"
#include "platform/private_files.hpp"

namespace kestrum {
namespace {

namespace fs = std::filesystem;

std::optional<fs::path> non_empty_variable(const char* name) {
    const std::optional<std::string> value = platform::env_value(name);
    if (!value || value->empty()) return std::nullopt;
    return fs::path(*value);
}

}  // namespace

std::optional<fs::path> temp_recordings_folder() {
    std::optional<fs::path> base = non_empty_variable("LOCALAPPDATA");
    if (base) {
        *base /= "kestrum";
    } else if (auto temp = non_empty_variable("TEMP")) {
        base = *temp / "kestrum";
    } else {
        base = local_data_dir();  // already ends in kestrum
    }
    if (!base) return std::nullopt;
    return *base / "recordings-temp";
}

TempCleanup clean_temp_recordings_in(const fs::path& folder, std::int64_t now_ns) {
    TempCleanup counts;
    std::error_code error;
    fs::directory_iterator it(folder, error);
    if (error) return counts;
    constexpr std::int64_t kKeepNs = kTempRecordingKeepSeconds * 1'000'000'000;
    // On failure the increment turns the iterator into the end iterator, so a listing that breaks
    // off ends the loop with the counts reached so far.
    for (; it != fs::directory_iterator(); it.increment(error)) {
        const fs::path entry = it->path();
        const std::optional<platform::EntryFacts> facts = platform::entry_facts(entry);
        if (!facts || facts->is_link || !facts->is_folder) continue;
        // A write time in the future is never old.
        const bool old = now_ns > facts->written_ns && now_ns - facts->written_ns > kKeepNs;
        if (old) {
            // The result of the removal is not used: the entry is looked up again, and a folder
            // that is still there falls through to the kept count.
            platform::remove_tree_no_follow(entry);
            if (!platform::entry_facts(entry)) {
                ++counts.removed;
                continue;
            }
        }
        ++counts.kept;
    }
    return counts;
}

void clean_temp_recordings_thread() {
    const std::optional<fs::path> folder = temp_recordings_folder();
    if (!folder) return;
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const TempCleanup counts =
        clean_temp_recordings_in(*folder, std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
    if (counts.removed + counts.kept == 0) return;
    fmt::print("Temporary recordings: {} older than 7 days removed, {} kept ({})\n", counts.removed, counts.kept,
               folder->string());
    // Flushed at once, because stdout may hold the line back when it is not a terminal.
    std::fflush(stdout);
}

}  // namespace kestrum
