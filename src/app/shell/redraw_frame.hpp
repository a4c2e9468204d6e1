#pragma once
// One frame of the window: the GUI pass, the frame's work and the presentation.
#include "app/shell/app_state.hpp"

namespace kestrum {

// Draws the frame: a GUI frame (empty while the panels are missing), the surface
// cleared, the GUI drawn over it and presented. A surface that is not configured, or
// that is lost or outdated, is configured again and the frame ends without drawing.
void redraw_frame(AppState& state);

}  // namespace kestrum
