#pragma once
// The right-hand rest of the run control row: "Panels (H)" and, right to left, what the run
// is doing (ramp, settling or convergence), the main status line, the time of one
// flow-through and how many frames the Freeze playback can hold. It only reads the state,
// apart from the panel toggle.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/shell/app_state.hpp"
#include "app/sim/run_stats.hpp"

namespace kestrum {

// ---- the widths ----

inline constexpr float kStatusCellHeight = 18.0f;

// The widths of the cells for the width left after "Panels (H)": factor f =
// clamp(available / 840, 0.2, 1), cells of 210 f, 230 f and 230 f, and the capacity label's
// area of min(170 f, the width still free after the cells and their spacings).
struct StatusBarWidths {
    float factor = 1.0f;
    float progress = 0.0f;
    float status = 0.0f;
    float flow_through = 0.0f;
    float capacity = 0.0f;
};
StatusBarWidths status_bar_widths(float available, float spacing);

// `text` cut short with "…" so that it measures at most `width`; whole when it fits.
std::string elided_text(std::string_view text, float width, const std::function<float(std::string_view)>& measure);

// ---- the texts ----

// The run as the cells read it.
struct StatusBarInput {
    std::optional<RunStats> run{};
    std::string_view status{};
    bool run_wanted = false;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> opened_recording{};  // (frames, loaded)
    bool freeze_playing = false;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> freeze_stored{};  // (stored, capacity)
    std::optional<double> planned_flow_through_s{};  // the run summary's estimate
    bool rate_measured = false;  // the current solver mode has a measured rate
    std::optional<double> capacity{};  // Freeze playback capacity in frames
};

// Ramp or settling "{phase} · {p} %" (p at most 99), else the convergence state.
std::string progress_text(const StatusBarInput& input);
// An opened recording, the Freeze playback, the status line, else "Solving 3D flow" or
// "Paused" once the run has reported.
std::string status_cell_text(const StatusBarInput& input);
// The measured seconds per flow-through, else the run summary's estimate, else "≈ — / flow-through".
std::string flow_through_text(const StatusBarInput& input);
// "Playback: {:.0} frames", or with "—" without a capacity.
std::string playback_capacity_text(std::optional<double> capacity);

// Seconds with no decimal from 10 on and one below.
std::string seconds_text(double seconds);

// The input as the state has it; the capacity is the Freeze loop's, else the estimate for
// the running grid, else for the run summary.
StatusBarInput status_bar_input(const AppState& state);

// ---- the GUI ----

// One cell: an area `width` wide and 18 high, centred on the row, with the text at size 12
// in the hint colour at its right end, cut with "…" when too long (the whole text shows on
// hover). The cell keeps its width when the text is empty. `right` is the cell's right edge.
void status_cell(std::string_view text, float width, float right);

// Draws the status bar into the rest of the current row, which ends at `right`.
void status_bar(AppState& state, float right);

}  // namespace kestrum
