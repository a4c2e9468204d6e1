#pragma once
// Key and pointer input that the GUI left, acting on the 3D view: the view presets of the
// keypad, the shortcuts (view modes, panels, New, Open, Save), the keys and clicks of the
// move and scale tool, the camera's orbit, pan and zoom under the chosen navigation preset,
// and the double-click whose position the frame takes.
#include <functional>
#include <string_view>

#include "app/shell/app_state.hpp"
#include "platform/window.hpp"

namespace kestrum {

enum class NavButton : std::uint8_t { Left, Middle, Right, Other };
enum class NavAction : std::uint8_t { None, Orbit, Pan, Zoom };

// The camera drag a button starts under a navigation preset ("default", "blender", "rhino",
// "fusion", "solidworks", "maya"; any other text acts as "default").
NavAction nav_drag_action(std::string_view preset, NavButton button, bool shift, bool control, bool alt);

// A key press that reached the view.
void handle_view_key(AppState& state, const platform::KeyInput& key);

// What the pointer step asks of the GUI: whether it wants pointer input, and whether one of its
// layers lies under a window position.
struct PointerGui {
    bool wants_pointer = false;
    std::function<bool(double x, double y)> layer_at{};
};

// The pointer step for an event the GUI did not consume; `now` dates a left press for the
// double-click.
void view_pointer_step(AppState& state, const platform::WindowEvent& event, const PointerGui& gui,
                       platform::Instant now);

// The pointer step as the window's handler runs it: an event the GUI consumed only ends a
// camera drag when it is a button release.
void pointer_step(AppState& state, const platform::WindowEvent& event, bool consumed, platform::Instant now);

}  // namespace kestrum
