#pragma once
// The recording toolbar: the row at the bottom centre of the window from which the user
// records video and flow data, records a loaded Blender animation, takes, plays and leaves
// the Freeze loop, closes an opened recording, saves the loop as an animation and sets the
// playback speed, with the latest recording notice above it. It reflects the state every
// frame and only leaves requests; "Save animation" opens its dialog.
#include <imgui.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/app_state.hpp"

namespace kestrum {

// The fills of a running and of an armed recording.
inline constexpr ImU32 kRecordingFill = IM_COL32(180, 50, 50, 255);
inline constexpr ImU32 kArmedFill = IM_COL32(150, 90, 30, 255);

// The play_speed slider's range: about 30 to 2000 finest steps per second.
inline constexpr double kPlaySpeedMin = 1.4771;
inline constexpr double kPlaySpeedMax = 3.3011;

// What a toolbar button asks for.
enum class ToolbarAction : std::uint8_t {
    Rec,
    RecordAnimation,
    DropAnimation,
    Freeze,        // the Freeze button: stop taking frames, play the loop, or take frames
    Resume,
    RecordFreeze,  // back to the live run and a new Freeze recording
    CloseRecording,
    SaveAnimation,
};

struct ToolbarButton {
    ToolbarAction action = ToolbarAction::Rec;
    std::string label;
    std::string hover;
    std::optional<ImU32> fill{};
    float min_width = 0.0f;
    bool enabled = true;
    bool operator==(const ToolbarButton&) const = default;
};

// The row as the state asks for it, left to right: the Rec button and the loaded
// animation's two buttons, the Freeze group, "Save animation", then "Playback" with its
// slider and the speed box.
struct RecordToolbar {
    std::vector<ToolbarButton> leading;
    std::vector<ToolbarButton> freeze_group;
    ToolbarButton save;
    bool playback_enabled = false;  // only while the loop plays and no recording is shown
    std::string speed_text;
};
RecordToolbar record_toolbar_plan(const AppState& state);

// An opened recording is shown in place of the simulation.
bool opened_recording_shown(const AppState& state);

// The speed box's text: the redraw's line when it has one, else "{:.0} finest steps/s" of
// 10 raised to `play_speed`.
std::string playback_speed_text_for(std::string_view prepared, double play_speed);

// The toolbar's least width for a screen `screen_width` points wide: min(0.52 W, 976).
float record_toolbar_min_width(float screen_width);

// The name an animation is saved under before the user changes it: the project's name when
// a project is open (even an empty one), else "animation" without a model, else the model's
// name without its trailing ".stl" and then ".STL" endings.
std::string animation_base_name(const std::optional<std::string>& project_name,
                                const std::optional<std::string>& model_name);
// "{base}_{stamp}".
std::string default_animation_name(const AppState& state, std::string_view stamp);

// Opens the Save animation dialog afresh: the default name with `stamp`, video, 5 s, no
// status and no request.
void open_save_animation_dialog(AppState& state, std::string_view stamp);

// Carries out a click: sets the request (or opens the dialog, with the local time stamp).
void apply_toolbar_action(AppState& state, ToolbarAction action);

// The speed text in the hint colour, inside a box of 260 × 22 points.
void playback_speed_label(std::string_view text);

// The row of buttons in the current window.
void record_toolbar(AppState& state);

// The toolbar area's contents: the notice (hovering shows it whole) over the row, at least
// record_toolbar_min_width wide.
void record_toolbar_area(AppState& state);

}  // namespace kestrum
