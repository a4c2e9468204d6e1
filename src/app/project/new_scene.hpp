#pragma once
// File > New: ends what the window does with the current scene and returns every per-scene
// part of the application state to its start value, the settings to the defaults with
// settings.json applied. The window, the GPU devices, the view's pipelines, the recent list
// and the Blender link service stay.
#include "app/shell/app_state.hpp"

namespace kestrum {

// Never fails. Stopping the solver waits for it (at most its stop limit).
void new_empty_scene(AppState& app);

}  // namespace kestrum
