#include "app/project/recent_projects.hpp"

#include <algorithm>
#include <string>
#include <system_error>

#include "app/project/json.hpp"
#include "app/project/settings_file.hpp"
#include "platform/file_write.hpp"

namespace kestrum {

namespace {

constexpr std::string_view kFileName = "recent-wtproj.txt";
constexpr std::string_view kProjectSuffix = ".wtproj";

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool ends_with_project_suffix(std::string_view line) {
    if (line.size() < kProjectSuffix.size()) return false;
    const std::string_view tail = line.substr(line.size() - kProjectSuffix.size());
    for (std::size_t i = 0; i < tail.size(); ++i) {
        if (ascii_lower(tail[i]) != kProjectSuffix[i]) return false;
    }
    return true;
}

// The components that decide path equality: the root, then the named parts; a leading "."
// stays because "./a" and "a" are different texts to the file system.
std::vector<std::string_view> path_components(std::string_view path) {
    std::vector<std::string_view> parts;
    if (path.starts_with('/')) parts.push_back("/");
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string_view part = path.substr(start, end - start);
        const bool leading_dot = part == "." && start == 0;
        if (!part.empty() && (part != "." || leading_dot)) parts.push_back(part);
        start = end + 1;
    }
    return parts;
}

// The list as the file in `folder` holds it.
std::vector<std::filesystem::path> load_recent_projects_in(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> list;
    const auto text = read_whole_file(folder / kFileName);
    if (!text) {
        report_unread_user_file(folder / kFileName, text.error(), "the recent-project list starts empty");
        return list;
    }
    std::string_view rest = *text;
    while (!rest.empty() && list.size() < kRecentProjectLimit) {
        const std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        const bool has_line_feed = end != std::string_view::npos;
        rest.remove_prefix(has_line_feed ? end + 1 : rest.size());
        if (has_line_feed && line.ends_with('\r')) line.remove_suffix(1);
        // A line that is not UTF-8 goes alone: the others are still the user's projects.
        if (!line.empty() && ends_with_project_suffix(line) && !utf8_error(line)) list.emplace_back(line);
    }
    return list;
}

// `list` with `project_file` in front and without another spelling of it, at most ten.
std::vector<std::filesystem::path> with_project_first(std::vector<std::filesystem::path> list,
                                                      const std::filesystem::path& project_file) {
    std::erase_if(list, [&](const std::filesystem::path& entry) {
        return same_project_path(entry.native(), project_file.native());
    });
    list.insert(list.begin(), project_file);
    if (list.size() > kRecentProjectLimit) list.resize(kRecentProjectLimit);
    return list;
}

// The list in `folder` as it stands now, with `project_file` put first.
void rewrite_list(const std::filesystem::path& folder, const std::filesystem::path& project_file) {
    std::string text;
    for (const std::filesystem::path& entry : with_project_first(load_recent_projects_in(folder), project_file)) {
        text += utf8_lossy(entry.native());
        text += '\n';
    }
    replace_file_contents(folder / kFileName, text);
}

}  // namespace

bool same_project_path(std::string_view a, std::string_view b) { return path_components(a) == path_components(b); }

std::vector<std::filesystem::path> load_recent_projects() {
    const auto folder = settings_dir();
    if (!folder) return {};
    return load_recent_projects_in(*folder);
}

std::vector<std::filesystem::path> add_recent_project(FolderWrites& writes, const std::filesystem::path& project_file) {
    const auto folder = settings_dir();
    if (!folder) return {};
    std::error_code ignored;
    std::filesystem::create_directories(*folder, ignored);
    // Two programs adding at once must not both rewrite the list they read before the other's:
    // the list is read again under the folder's lock.
    const std::filesystem::path file = *folder / kFileName;
    write_in_folder(writes, {{*folder}, [folder = *folder, project_file] { rewrite_list(folder, project_file); },
                             user_file_failure(file)});
    return with_project_first(load_recent_projects_in(*folder), project_file);
}

}  // namespace kestrum
