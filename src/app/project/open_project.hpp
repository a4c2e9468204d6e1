#pragma once
// Opening a project (a project folder, the project.wtproj in one, or an older single-file
// project): everything that can fail is read and checked first, with nothing changed; only
// then is the project applied to the window, in a fixed order that cannot fail.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

#include "app/project/project_reader.hpp"
#include "app/shell/app_state.hpp"
#include "geometry/mesh/mesh.hpp"

namespace kestrum {

// A project read completely, its model parsed, ready to apply.
struct ProjectToOpen {
    LoadedProject project;
    TriangleMesh mesh;
    bool single_file = false;  // an older project file without a folder
};

// Steps of reading a project at `path`; nothing of the window changes. The error is the
// text the status line and the notice show.
std::expected<ProjectToOpen, std::string> read_project_to_open(const std::filesystem::path& path,
                                                               const std::filesystem::path& unpack_base);

// Makes the read project the current scene: settings, model, name and folder, saved
// results, wheel candidates, the saved view of the window, and the saved marks. With
// `remember` the project goes to the top of the recent list.
void apply_opened_project(AppState& app, ProjectToOpen opened, const std::filesystem::path& path, bool remember);

// Reads and applies the project at `path`; a failure only reports why (status line and
// notice) and changes nothing else. True when the project was opened.
bool open_project(AppState& app, const std::filesystem::path& path, bool remember);

// `--project` of the command line or of a queue job: the project opens as from the File
// menu, without joining the recent list, and "Check project: {status}" is printed; with
// `--start` and a model the run is wanted. The error, naming the project, when it cannot be
// opened.
std::expected<void, std::string> open_command_line_project(AppState& app);

// The File menu's open: the project, remembered in the recent list; with a model and the
// Freeze loop kept with the project, its newest recording follows.
void open_project_with_recording(AppState& app, const std::filesystem::path& path);

}  // namespace kestrum
