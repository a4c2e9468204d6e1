#pragma once
// The user's own preferences in settings.json, in the per-user settings folder. A missing
// folder or file, bad text or a failed write leave the program with the values it has;
// only a file that is there and cannot be read (a folder, a device, a FIFO, too large),
// and a write that another program's save of the folder held back for too long, are told on
// standard error.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/project/folder_writes.hpp"
#include "app/shell/settings.hpp"
#include "platform/regular_file.hpp"

namespace kestrum {

// %APPDATA%/kestrum when APPDATA is set and not empty, else the XDG config folder
// ($XDG_CONFIG_HOME, or ~/.config) with kestrum; none when neither resolves. Not created.
std::optional<std::filesystem::path> settings_dir();

// %LOCALAPPDATA%/kestrum when LOCALAPPDATA is set and not empty, else the XDG data folder
// ($XDG_DATA_HOME, or ~/.local/share) with kestrum; none when neither resolves. Not created.
std::optional<std::filesystem::path> local_data_dir();

// Reads settings.json over the current values: the settings record and the application
// state's Blender link switch and port.
void load_settings(Settings& settings, bool& link_listen, double& link_port);

// Writes settings.json (21 keys, compact, one line) in place, creating the folder; while
// another program saves into the folder the write waits in `writes`.
void save_settings(FolderWrites& writes, const Settings& settings, bool link_listen, double link_port);

// Far above settings.json, the recent-project list and solver-rates.json as the program
// writes them.
inline constexpr std::uint64_t kUserFileLimitBytes = 1u << 20;

// The whole regular file as bytes, at most `max_bytes`; the reason when it cannot be read.
// A FIFO, a device or a folder is refused at once, never read.
std::expected<std::string, platform::FileReadFailure> read_whole_file(const std::filesystem::path& file,
                                                                      std::uint64_t max_bytes = kUserFileLimitBytes);

// The user's file `file` could not be read for `failure`: nothing for a missing file, else
// one line on standard error naming the file, the reason and what the program does instead.
void report_unread_user_file(const std::filesystem::path& file, const platform::FileReadFailure& failure,
                             std::string_view instead);
// The same line for a file that was read but holds no usable content, for `reason`.
void report_unread_user_file(const std::filesystem::path& file, std::string_view reason, std::string_view instead);

// What a write of the user's file `file` that was given up says: one line on standard error
// naming the file and the reason.
std::function<void(const std::string&)> user_file_failure(const std::filesystem::path& file);

// Replaces the file with the bytes in one step (a temporary file beside it, renamed over
// it); false when that fails, the old file then unchanged.
bool replace_file_contents(const std::filesystem::path& file, std::string_view bytes);

}  // namespace kestrum
