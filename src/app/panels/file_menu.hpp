#pragma once
// The File drop-down: the project and recording actions, the recent projects and two hint
// lines. Entries only leave requests in the state and close the menu; the frame acts.
#include <filesystem>
#include <string>

#include "app/shell/app_state.hpp"

namespace kestrum {

inline constexpr float kFileMenuWidth = 220.0f;

// Which entries can be chosen: "New" with a model or an opened recording, "Save" and
// "Save As…" with a model; the others always.
struct FileMenuEnabled {
    bool new_scene = false;
    bool save = false;
};
FileMenuEnabled file_menu_enabled(const AppState& state);

// The label of a recent project: "{folder} / project.wtproj" for a file named exactly
// project.wtproj in a named folder, else the file name, else the whole path; text that is not
// UTF-8 shows U+FFFD in its place.
std::string recent_project_label(const std::filesystem::path& path);

// "Project: {}" with the project's name, or "not saved yet".
std::string project_hint(const AppState& state);

// The menu's contents, 220 points wide, in the current window.
void file_menu(AppState& state);

}  // namespace kestrum
