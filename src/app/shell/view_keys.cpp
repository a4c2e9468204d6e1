/*
 * Routes keys and pointer events to the camera, the shortcuts or the move tool, and records
 * requests in AppState for other code to act on. Keys go to the view presets first, then to the
 * tool if one is active, and otherwise to the shortcuts. Pointer events go to an active tool
 * before anything else; without one, a press chooses a drag, movement applies it and a release
 * ends it. The drag flags, the last cursor position and the automatic orthographic flag carry the
 * state from one event to the next.
 */
#include "app/shell/view_keys.hpp"

#include <GLFW/glfw3.h>
#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>

#include "app/shell/gui_window.hpp"
#include "app/shell/window_setup.hpp"

namespace kestrum {
namespace {

// The orbit's pitch stops this short of straight up or down.
constexpr float kPitchLimit = 1.553f;
// Radians of orbit per pixel of pointer movement.
constexpr float kOrbitPerPixel = 0.008f;
// Two left presses at most this many whole milliseconds apart make a double-click.
constexpr std::int64_t kDoubleClickMs = 349;

// The order is the key mapping: digit 1 takes index 0 and digit 5 index 4, so reordering the
// entries changes the shortcuts.
constexpr std::array<std::string_view, 5> kViewModesByDigit{"smoke", "lines", "slice", "pressure", "vortex"};

// A key waits in the queue until the GUI's frame has run, and frames may be slow: the
// modifiers held at the key's press are the ones recorded with it, not those of the frame.
bool held(const platform::KeyInput& key, std::uint32_t modifier) { return (key.mods & modifier) != 0; }
// Pointer presses use this one, with the modifiers kept in AppState; keys use the modifiers
// recorded in their own event.
bool held(const AppState& state, std::uint32_t modifier) { return (state.modifiers & modifier) != 0; }

void end_camera_drags(AppState& state) { state.drag_orbit = state.drag_pan = state.drag_zoom = false; }

// Keypad 1, 3 and 7 (the front, side and top views), Control for the opposite one, and keypad
// 5 for the projection. False for any other key, and for 1, 3 and 7 while the model view is
// not made yet: those then count by their characters.
bool view_preset_key(AppState& state, const platform::KeyInput& input) {
    const int key = input.key;
    if (key == GLFW_KEY_KP_5) {
        // Once the user has chosen the projection by hand, the next orbit must not switch it back,
        // so the automatic flag is cleared.
        state.auto_orthographic = false;
        state.settings.orthographic = !state.settings.orthographic;
        return true;
    }
    double yaw = 0.0, pitch = 0.0;
    if (key == GLFW_KEY_KP_1) {
        yaw = std::numbers::pi;
    } else if (key == GLFW_KEY_KP_3) {
        yaw = std::numbers::pi / 2.0;
    } else if (key == GLFW_KEY_KP_7) {
        yaw = -std::numbers::pi / 2.0;
        pitch = kPitchLimit;
    } else {
        return false;
    }
    if (!state.model_view) return false;
    if (held(input, platform::Modifier::CONTROL)) {
        // The view from the other side; the yaw is not wrapped.
        yaw += std::numbers::pi;
        pitch = -pitch;
    }
    state.camera.yaw = static_cast<float>(yaw);
    state.camera.pitch = static_cast<float>(pitch);
    // The automatic flag is set only when the preset itself turns the orthographic camera on. If
    // the user had it on already, the flag stays as it was and an orbit does not take their choice
    // away.
    if (!state.settings.orthographic) {
        state.settings.orthographic = true;
        state.auto_orthographic = true;
    }
    return true;
}

// The key's character lower-cased, when it stands for exactly one.
std::optional<char> single_character(const platform::KeyInput& key) {
    if (key.text.size() != 1) return std::nullopt;
    const char c = key.text[0];
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// A drag has to end when the tool starts: from then on pointer events go to tool_pointer_step,
// which does not clear drag flags on a release, so a flag left on would move the camera again
// after the tool is gone. A tool that cannot start leaves a running drag alone.
void start_tool(AppState& state, bool scale) {
    auto tool = start_move_tool(state.settings, state.domain_cache.has_value(), state.cursor_position, scale);
    if (!tool) return;
    end_camera_drags(state);
    state.move_tool = std::move(tool);
}

void shortcut_key(AppState& state, const platform::KeyInput& key) {
    if (key.key == GLFW_KEY_ESCAPE && state.section) {
        state.section = false;
        return;
    }
    const auto c = single_character(key);
    if (!c) return;
    // With Control held, the key stops here even if it matches nothing, so Control+S does not also
    // start scaling and Control+5 does not change the view mode.
    if (held(key, platform::Modifier::CONTROL)) {
        if (*c == 'n') state.new_request = true;
        if (*c == 'o') state.open_project_window = true;
        if (*c == 's') state.save_request = held(key, platform::Modifier::SHIFT) ? 1 : 0;
        return;
    }
    if (*c >= '1' && *c <= '5') {
        state.settings.view_mode.set(kViewModesByDigit[static_cast<std::size_t>(*c - '1')]);
    } else if (*c == 'h') {
        state.show_panels = !state.show_panels;
    } else if (*c == 'g' || *c == 's') {
        start_tool(state, *c == 's');
    }
}

void cancel_tool(AppState& state) {
    restore_move_tool_start(state.settings, *state.move_tool);
    state.move_tool.reset();
}

// Enter only drops the tool, which keeps the settings as the tool last left them, while Escape
// first restores those from its start. Callers must have an active tool, because it is
// dereferenced.
void tool_key(AppState& state, const platform::KeyInput& key) {
    if (key.key == GLFW_KEY_ENTER || key.key == GLFW_KEY_KP_ENTER) {
        state.move_tool.reset();
    } else if (key.key == GLFW_KEY_BACKSPACE) {
        erase_typed_character(*state.move_tool);
    } else if (key.key == GLFW_KEY_ESCAPE) {
        cancel_tool(state);
    } else if (const auto c = single_character(key)) {
        type_into_move_tool(*state.move_tool, *c);
    }
}

NavButton nav_button(int button) {
    switch (button) {
    case GLFW_MOUSE_BUTTON_LEFT: return NavButton::Left;
    case GLFW_MOUSE_BUTTON_MIDDLE: return NavButton::Middle;
    case GLFW_MOUSE_BUTTON_RIGHT: return NavButton::Right;
    default: return NavButton::Other;
    }
}

// Movement only records the position here; the settings follow it in the frame's move_tool_step. A
// right press cancels, any other press accepts, and releases do nothing.
void tool_pointer_step(AppState& state, const platform::WindowEvent& event) {
    if (const auto* moved = std::get_if<platform::PointerMoved>(&event)) {
        state.cursor_position = std::array{moved->x, moved->y};
    } else if (const auto* button = std::get_if<platform::PointerButton>(&event);
               button && button->action == GLFW_PRESS) {
        if (button->button == GLFW_MOUSE_BUTTON_RIGHT) {
            cancel_tool(state);
        } else {
            state.move_tool.reset();
        }
    }
}

void button_pressed(AppState& state, const platform::PointerButton& button, platform::Instant now) {
    const NavButton code = nav_button(button.button);
    if (code == NavButton::Left) {
        if (state.last_left_press) {
            // The cast drops the fraction, so 349.9 ms still counts as a double-click and 350 ms
            // does not. The press time is stored again after a match, so a third quick press makes
            // another double-click with the second.
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - *state.last_left_press).count();
            if (ms <= kDoubleClickMs) state.double_click_position = state.cursor_position;
        }
        state.last_left_press = now;
    }
    const NavAction action =
        nav_drag_action(state.settings.nav_preset.value(), code, held(state, platform::Modifier::SHIFT),
                        held(state, platform::Modifier::CONTROL), held(state, platform::Modifier::ALT));
    // All three flags are rewritten at each press, so at most one is on, and a press without a
    // drag of its own stops the one that was running.
    state.drag_orbit = action == NavAction::Orbit;
    state.drag_pan = action == NavAction::Pan;
    state.drag_zoom = action == NavAction::Zoom;
}

void pointer_moved(AppState& state, const platform::PointerMoved& moved, float view_height) {
    if (!state.cursor_position) {
        state.cursor_position = std::array{moved.x, moved.y};
        return;
    }
    const float dx = static_cast<float>(moved.x - (*state.cursor_position)[0]);
    const float dy = static_cast<float>(moved.y - (*state.cursor_position)[1]);
    Camera& camera = state.camera;
    if (state.drag_zoom) {
        // Twenty pixels of vertical movement zoom as much as one line of the wheel, since 20 *
        // 0.05 is 1.
        camera_zoom(camera, dy * -0.05f);
    } else if (state.drag_pan) {
        camera_pan(camera, dx, dy, view_height);
    } else if (state.drag_orbit) {
        camera.yaw += kOrbitPerPixel * dx;
        // A movement of 100 pixels turns the camera by 0.8 radians. Pitch is held inside the
        // limit, so 1.5 plus 0.8 ends at 1.553, while yaw grows without a bound.
        camera.pitch = std::clamp(camera.pitch + kOrbitPerPixel * dy, -kPitchLimit, kPitchLimit);
        // A view preset's orthographic camera lasts until the first orbit.
        if (state.auto_orthographic) state.settings.orthographic = false;
        state.auto_orthographic = false;
    }
    state.cursor_position = std::array{moved.x, moved.y};
}

}  // namespace

// When Shift and Control are both held, the order of the tests decides: Control wins under blender
// and rhino, Shift under solidworks. Under maya nothing drags without Alt, and the default preset
// looks at Shift alone.
NavAction nav_drag_action(std::string_view preset, NavButton button, bool shift, bool control, bool alt) {
    using enum NavAction;
    const bool left = button == NavButton::Left, middle = button == NavButton::Middle;
    const bool right = button == NavButton::Right;
    if (preset == "blender") return middle ? (control ? Zoom : shift ? Pan : Orbit) : None;
    if (preset == "rhino") return middle ? Pan : right ? (control ? Zoom : shift ? Pan : Orbit) : None;
    if (preset == "fusion") return middle ? (shift ? Orbit : Pan) : None;
    if (preset == "solidworks") return middle ? (shift ? Zoom : control ? Pan : Orbit) : None;
    if (preset == "maya") {
        if (!alt) return None;
        return left ? Orbit : middle ? Pan : right ? Zoom : None;
    }
    if (left) return shift ? Pan : Orbit;
    return middle || right ? Pan : None;
}

// The presets come before the tool's typing, so with a model view keypad 1 turns the camera even
// while a tool is active. Without a model view the same key falls through and can be typed as a
// digit.
void handle_view_key(AppState& state, const platform::KeyInput& key) {
    if (view_preset_key(state, key)) return;
    if (state.move_tool) {
        tool_key(state, key);
    } else {
        shortcut_key(state, key);
    }
}

void view_pointer_step(AppState& state, const platform::WindowEvent& event, const PointerGui& gui,
                       platform::Instant now) {
    if (state.move_tool) return tool_pointer_step(state, event);
    if (!state.model_view) return;
    // Only the wheel asks about GUI layers. A press looks at wants_pointer alone, and releases and
    // movement are handled in either case, so a drag can go on across a panel and still end there.
    const bool over_gui = gui.wants_pointer || (state.cursor_position && gui.layer_at &&
                                                gui.layer_at((*state.cursor_position)[0], (*state.cursor_position)[1]));
    const float view_height =
        state.graphics ? static_cast<float>(state.graphics->surface_config.height) : 1.0f;
    if (const auto* button = std::get_if<platform::PointerButton>(&event)) {
        if (button->action == GLFW_RELEASE) {
            end_camera_drags(state);
        } else if (!gui.wants_pointer) {
            button_pressed(state, *button, now);
        }
    } else if (const auto* wheel = std::get_if<platform::Wheel>(&event)) {
        // The wheel's delta comes in lines.
        if (!over_gui) camera_zoom(state.camera, static_cast<float>(wheel->dy));
    } else if (const auto* moved = std::get_if<platform::PointerMoved>(&event)) {
        pointer_moved(state, *moved, view_height);
    }
}

void pointer_step(AppState& state, const platform::WindowEvent& event, bool consumed, platform::Instant now) {
    if (!consumed) {
        PointerGui gui;
        if (state.gui) {
            // ImGui reads its input state from the current context, so the context must be set
            // before GetIO. Without a GUI the defaults stand: no pointer is wanted, and the empty
            // layer_at is tested before it is called.
            ImGui::SetCurrentContext(state.gui.get());
            gui.wants_pointer = ImGui::GetIO().WantCaptureMouse;
            gui.layer_at = [](double x, double y) { return gui_layer_at(static_cast<float>(x), static_cast<float>(y)); };
        }
        return view_pointer_step(state, event, gui, now);
    }
    const auto* button = std::get_if<platform::PointerButton>(&event);
    if (button && button->action == GLFW_RELEASE) end_camera_drags(state);
}

}  // namespace kestrum
