#pragma once
// The two small windows of the project workflow: "Open project" chooses between a project
// folder and an older single-file project; "Project name" asks for the name a project is
// saved under. Both only leave requests for the frame.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/shell/app_state.hpp"

namespace kestrum {

// The longest project name, in characters (code points, not bytes).
inline constexpr std::size_t kProjectNameLimit = 100;

// UTF-8 text cut after its first `limit` code points.
std::string first_code_points(std::string_view text, std::size_t limit);

// "Location: {}" with the projects folder, or "not set (asked on Save)".
std::string location_hint(const std::optional<std::filesystem::path>& folder);

// Save: a name that is only white space does nothing; any other name is handed on exactly as
// typed and the window closes (`keep` cleared). True when it was taken.
bool confirm_project_name(const std::string& name, std::optional<std::string>& confirmed, bool& keep);

// "Open project": the explanation, "Open saved project…", "Open older .wtproj file…" and
// "Cancel"; each closes the window.
void open_project_dialog(AppState& state);

// "Project name": the name field (keyboard focus while it is not being edited, at most 100
// characters, Enter confirms), the location with "Change…", then "Cancel" and "Save".
// Cancel and a confirmed name clear `keep`.
void project_name_dialog(std::string& name, bool& keep, AppState& state);

}  // namespace kestrum
