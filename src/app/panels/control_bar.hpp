#pragma once
// The one-line strip at the foot of the window that starts, pauses, resumes and resets the
// run, applies or drops setting changes made during it, reads its step count and rate and
// sends an error report; the status bar fills the rest of the row. Its buttons only leave
// requests in the state for the application tick.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/shell/app_state.hpp"
#include "app/sim/run_stats.hpp"

namespace kestrum {

// The control row's width in a window whose drawing area runs from `left` to `right`: both
// edges rounded to 1/32 point, then 44 points less (the bar's margins and offsets).
float control_row_width(float left, float right);

// "Pause" while the run is wanted, "Start" before a run has reported anything, else "Continue".
std::string_view main_button_label(bool run_wanted, bool has_run_info, bool has_grid_report);

// "Reset" shows beside a main button that does not read "Start" while the run is not wanted
// (taken after this frame's click).
bool reset_shown(std::string_view main_label, bool run_wanted);

// "{steps} steps · {rate}": the rate "Paused" while a reported run is not wanted, else
// "{:.1} steps/s"; 0 steps and 0.0 steps/s before the run has reported.
std::string step_readout(const std::optional<RunStats>& run, bool run_wanted);

// The main button, enabled with a model and no opened recording, and "Reset" after it when
// it shows; true when "Reset" was drawn.
bool run_buttons(AppState& state);

inline constexpr const char* kSendReportHover =
    "Write a report of this error (message, settings, GPU) and open its folder, to send to Kestrum support";

// The bar's widgets left to right in the current row, which ends at `right`: the main button
// (enabled with a model and no opened recording), "Reset", "Apply" and "Discard changes",
// the read-out, "Send report…", then the status bar.
void control_bar(AppState& state, float right);

// The run plan's warnings, one a line, or its refusal, while no run exists and none is
// wanted: beside Start the user sees them before the run begins. None without either.
std::optional<std::string> start_warnings(const AppState& state);

// The row the top bar places: the window's width less 44 points, one line high.
void control_bar_row(AppState& state);

}  // namespace kestrum
