#pragma once
// The recent-project list in recent-wtproj.txt beside settings.json: the last project
// files opened or saved, newest first, one a line. Failures stay silent.
#include <cstddef>
#include <filesystem>
#include <string_view>
#include <vector>

namespace kestrum {

inline constexpr std::size_t kRecentProjectLimit = 10;

// The list as stored: non-empty lines ending in ".wtproj" (any letter case), at most ten;
// empty when the settings folder or the file is missing or the text is not UTF-8.
std::vector<std::filesystem::path> load_recent_projects();

// Puts `project_file` first, drops other spellings of the same path, keeps ten and
// rewrites the file.
void add_recent_project(const std::filesystem::path& project_file);

// Whether two path texts name the same path component by component: repeated separators,
// a trailing separator and "." components after the first do not count; case does.
bool same_project_path(std::string_view a, std::string_view b);

}  // namespace kestrum
