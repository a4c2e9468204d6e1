#pragma once
// The window-level layer of the main window's GUI. Once per frame it lets Escape close the
// topmost open piece, keeps the two project windows from showing together, and lays out the
// menu bar with its drop-down menus, the side panels and bars, the windows and the modal
// questions over the 3D view. Clicks only leave requests in the state; the frame carries
// them out after the GUI pass.
#include <imgui.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "app/panels/panels.hpp"
#include "app/shell/app_state.hpp"

namespace kestrum {

// The two looks of the floating frames. Both have a 1-point outline in white at alpha 23,
// a margin of 10 on every side and corner radius 10.
inline constexpr ImU32 kFrameOutline = IM_COL32(255, 255, 255, 23);
inline constexpr float kFrameMargin = 10.0f;
inline constexpr float kFrameRadius = 10.0f;
// The drop-down menus and the Settings panel: opaque navy.
inline constexpr ImU32 kMenuFill = kThemeWindowFill;
// The side panels and bars: the same navy, slightly see-through.
inline constexpr ImU32 kPanelFill = kThemePanelFill;

// ---- Escape ----

// The piece one Escape press closes.
enum class EscapeClose : std::uint8_t { Nothing, ProjectName, OpenProject, SaveAnimation, About, Settings };

struct EscapeChainInput {
    int escape_presses = 0;
    bool unsaved_question = false;   // the unsaved-work question is pending
    bool recording_question = false;  // the finished-recording question is pending
    bool project_name = false;        // the "Project name" window
    bool open_project = false;        // the "Open project" window
    std::optional<std::string_view> save_animation_title{};  // present: the Save-animation dialog
    bool export_running = false;      // an export runs in the Save-animation dialog
    bool export_waiting = false;      // its export request waits for the frame
    bool about = false;
    bool settings = false;
};

// The first open piece of the chain, in the order "Project name", "Open project", the
// Save-animation dialog (not while it records video, exports or its request waits), About,
// Settings. Nothing without a press or while a question is pending: Escape then belongs to
// the question.
EscapeClose escape_chain_choice(const EscapeChainInput& input);

// A Save-animation dialog recording video: its title begins with "Recording video".
bool is_recording_video_title(std::string_view title);

// The chain's input as the state has it.
EscapeChainInput escape_chain_input(const AppState& state, int escape_presses);

// Closes the chosen piece: the typed project name is dropped with the status "Save
// cancelled.", the Settings panel is asked to cancel.
void close_by_escape(AppState& state, EscapeClose piece);

// ---- the project windows ----

struct ProjectWindowsInput {
    bool question_pending = false;  // the unsaved-work question
    bool new_requested = false;
    bool save_waiting = false;      // a Save or Save As request
    bool open_project = false;      // the "Open project" window is open
    bool project_name = false;      // the "Project name" window is open
};
struct ProjectWindows {
    bool open_project = false;
    bool project_name = false;
};

// The two project windows never show together, and both give way to the question, a New
// request and a waiting save (which keeps the typed name).
ProjectWindows consistent_project_windows(const ProjectWindowsInput& input);

void keep_project_windows_consistent(AppState& state);

// ---- the menu close rule ----

struct MenuCloseInput {
    bool menu_open = false;
    bool escape_pressed = false;
    std::optional<ImVec2> first_primary_press{};  // present when pressed with the pointer known
    ImVec2 bar_min{};                              // the top bar: the row and the open menu
    ImVec2 bar_max{};
};

// Both menus close on Escape, or when the frame's first primary press lies outside the top bar.
bool menus_close(const MenuCloseInput& input);

// ---- modal windows ----

// Whether the frame's first primary press, with the pointer known, lies outside the current
// window: a click on a modal's backdrop.
bool pressed_outside_current_window();

// ---- answers ----

// A question holds an answer, or the Save-animation dialog is shown: the frame that handles
// it follows at once.
bool wants_another_frame(const AppState& state);

// ---- the layer ----

// Lays out the frame's window-level GUI inside the current GUI frame. `escape_presses`
// counts the frame's Escape key presses (repeats included).
void top_bar(AppState& state, int escape_presses);

}  // namespace kestrum
