#pragma once
// The frame's stages that act on the view's input before the GUI pass, and the side-view
// override after the menu actions: the double-click waiting from the event handler (section
// view and slice orientation), one step of the move and scale tool, and the camera held by
// KESTRUM_CAMERA_SIDE.
#include <optional>

#include "app/shell/app_state.hpp"

namespace kestrum {

struct ViewsCopy;

// Takes the pending double-click and, with a model, a solver, the frame's published batch and
// the window's surface, switches the section view or turns the slice plane.
void double_click_step(AppState& state, const ViewsCopy* batch);

// Applies the active move and scale tool to the settings for the pointer's position, with the
// tunnel domain kept from the previous frame.
void move_tool_step(AppState& state);

// Holds the camera in the side view KESTRUM_CAMERA_SIDE asks for, every frame while it is set,
// on the frame's tunnel domain.
void camera_side_step(AppState& state, const std::optional<ViewDomain>& domain);

}  // namespace kestrum
