#pragma once
// The recent-project list in recent-wtproj.txt beside settings.json: the last project
// files opened or saved, newest first, one a line. A failed write stays silent; one that
// another program's save of the folder held back for too long says so on standard error.
#include <cstddef>
#include <filesystem>
#include <string_view>
#include <vector>

#include "app/project/folder_writes.hpp"

namespace kestrum {

inline constexpr std::size_t kRecentProjectLimit = 10;

// The list as stored: non-empty lines ending in ".wtproj" (any letter case), at most ten;
// empty when the settings folder or the file is missing or the text is not UTF-8.
std::vector<std::filesystem::path> load_recent_projects();

// Puts `project_file` first, drops other spellings of the same path, keeps ten and
// rewrites the file; while another program saves into the settings folder the write waits
// in `writes`. The list as it is once written.
std::vector<std::filesystem::path> add_recent_project(FolderWrites& writes, const std::filesystem::path& project_file);

// Whether two path texts name the same path component by component: repeated separators,
// a trailing separator and "." components after the first do not count; case does.
bool same_project_path(std::string_view a, std::string_view b);

}  // namespace kestrum
