#pragma once
// Saving the current scene as a project folder (File > Save, Save As…, the Save answer of
// the unsaved-work question, and the folder the command line names).
#include <filesystem>
#include <string>

#include "app/project/project_file.hpp"
#include "app/shell/app_state.hpp"

namespace kestrum {

// The name the "Project name" window starts with for a model file: the file name without its
// last extension, keeping only letters, digits, spaces, "-" and "_", trimmed.
std::string project_name_from_model_path(const std::filesystem::path& path);

// Without a model nothing happens. A plain Save of a project with a folder and a name writes
// there at once, as `saver`; otherwise the "Project name" window opens with the project's
// name, or one made from the model's file name. A save that waits for its folder's lock
// leaves the wait of `saver` in `folder_writes`, as save_project does.
void start_project_save(AppState& app, bool save_as, ProjectSaver saver);

// The results summary of the window's run: none without statistics, with the average once
// averaging runs; the step time in D/U from the run's views (0 without them).
ProjectResults project_results(const AppState& app);

// Writes the scene into `folder` as the project `name`. On success the project counts as
// saved, heads the recent list, gets a preview from the next frame, and the status line says
// where it went; a writer error shows in the status line. False when nothing was saved
// (no model, or the writer failed), or not yet: while another program saves into the folder
// the save waits, the wait of `saver` is in `folder_writes` (project_save_wait) and the status
// line says so, and the caller asks again in a later frame; platform::kFolderLockWait after
// its first try, however far apart the tries came, the save fails.
bool save_project(AppState& app, const std::filesystem::path& folder, const std::string& name, ProjectSaver saver);

}  // namespace kestrum
