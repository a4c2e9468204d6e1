#pragma once
// The user's own preferences in settings.json, in the per-user settings folder. Both
// directions fail silently: a missing folder or file, bad text or a failed write leave
// the program with the values it has.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/shell/settings.hpp"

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

// Writes settings.json (21 keys, compact, one line) in place, creating the folder.
void save_settings(const Settings& settings, bool link_listen, double link_port);

// The whole file as bytes; none when it cannot be read.
std::optional<std::string> read_whole_file(const std::filesystem::path& file);

// Creates or truncates the file and writes the bytes; false when that fails.
bool replace_file_contents(const std::filesystem::path& file, std::string_view bytes);

}  // namespace kestrum
