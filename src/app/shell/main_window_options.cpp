/*
 * Turns the state's hidden and fullscreen choices into window options, with a fixed title and
 * starting size.
 */
#include "app/shell/main_window_options.hpp"

namespace kestrum {

platform::WindowOptions main_window_options(const AppState& state) {
    platform::WindowOptions options;
    options.title = "Kestrum CFD";
    options.width = 1600;
    options.height = 950;
    options.visible = !state.hidden;
    options.borderless_fullscreen = state.fullscreen;
    return options;
}

}  // namespace kestrum
