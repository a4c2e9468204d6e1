#pragma once
// Starting a save of the current scene (File > Save, Save As…, and the Save answer of the
// unsaved-work question).
#include <filesystem>
#include <string>

#include "app/shell/app_state.hpp"

namespace kestrum {

// The name the "Project name" window starts with for a model file: the file name without its
// last extension, keeping only letters, digits, spaces, "-" and "_", trimmed.
std::string project_name_from_model_path(const std::filesystem::path& path);

// Without a model nothing happens. Otherwise the "Project name" window opens with the
// project's name, or one made from the model's file name.
void start_project_save(AppState& app, bool save_as);

}  // namespace kestrum
