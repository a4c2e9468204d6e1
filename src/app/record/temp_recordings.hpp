#pragma once
// The folder that takes recordings made while the scene has no project folder, and the
// clean-up at start-up that removes the ones left there for more than seven days.
#include <cstdint>
#include <filesystem>
#include <optional>

namespace kestrum {

// <LOCALAPPDATA>/kestrum/recordings-temp, else <TEMP>/kestrum/recordings-temp, else the same
// under the user's data folder ($XDG_DATA_HOME or ~/.local/share); empty variables count as
// unset. None when nothing resolves. Not created here.
std::optional<std::filesystem::path> temp_recordings_folder();

// Seven days: a recording folder last written longer ago than this is removed at start-up.
inline constexpr std::int64_t kTempRecordingKeepSeconds = 604'800;

struct TempCleanup {
    std::uint64_t removed = 0;
    std::uint64_t kept = 0;
};

// Removes every real subfolder of `folder` last written more than seven days before `now_ns`
// (nanoseconds since 1970, UTC). Files and links are neither removed nor counted; a folder
// whose removal fails counts as kept. Nothing when the folder cannot be listed.
TempCleanup clean_temp_recordings_in(const std::filesystem::path& folder, std::int64_t now_ns);

// The clean-up of the temporary recordings folder as a thread body: prints
// "Temporary recordings: {} older than 7 days removed, {} kept ({})" when it found any folder.
void clean_temp_recordings_thread();

}  // namespace kestrum
