#pragma once
// The main window's options as the command line asks for them.
#include "app/shell/app_state.hpp"
#include "platform/window.hpp"

namespace kestrum {

// The product's name for a title (as Help › About names it), 1600 × 950, hidden and
// borderless fullscreen as asked.
platform::WindowOptions main_window_options(const AppState& state);

}  // namespace kestrum
