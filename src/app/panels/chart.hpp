#pragma once
// The "Aerodynamic forces" panel of the right-hand column: where the run's forces stand,
// the chart of Cd and Cl over flow time (zoom, pan, follow, running average and value
// ranges remembered per curve combination), and the results rows with "Export CSV".
// Everything it keeps between frames lives in the application state.
#include <imgui.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/shell/app_state.hpp"

namespace kestrum {

// ---- the status rows ----

// The settling lines' colour.
inline constexpr ImU32 kSettlingColour = IM_COL32(255, 120, 100, 255);

// What the run reports: 0 converging, 1 with time averages, 2 nothing (no run status).
enum class RunKind : std::uint8_t { Converging = 0, Averaged = 1, None = 2 };
RunKind run_kind(const std::optional<RunStats>& run);

// The wind (km/h) of the panel's texts: the one last applied to the run, else the `speed`
// setting in km/h.
double panel_speed_kmh(const AppState& state);

// A playback read-out's lines: split at line feeds, a carriage return before a line feed
// dropped, no empty line after a final line feed.
std::vector<std::string> playback_lines(std::string_view text);

struct StatusRows {
    std::vector<std::string> lines;
    bool settling = false;  // drawn in kSettlingColour
};

// The status lines by the first case that applies: a playing recording's read-out, no run
// status, time averages, settling, the initial transient.
StatusRows forces_status_rows(const AppState& state, double speed_kmh);

// ---- the chart: rules ----

// The time window of a history from t_first to t_last: the span at most the history's
// length (at least 1e-6); the end the newest time while following, else the fixed end held
// inside the history (a NaN end takes the lower bound).
struct ChartWindow {
    double start = 0.0;
    double end = 0.0;
    double span = 0.0;
};
ChartWindow chart_time_window(double t_first, double t_last, double span, std::optional<double> end);

// The running time-weighted mean of Cd and Cl from flow time `from`: each sample weighs the
// time since the previous one (or since `from`); samples of weight 0 are left out.
std::vector<ForceSample> running_average(std::span<const ForceSample> history, double from);

// "average:" or "current:" and the shown curves' names, "cd" before "cl", joined by ",".
std::string chart_range_key(bool average, bool show_cd, bool show_cl);

// The curves the value range covers: the shown ones, Cd when neither is shown.
struct RangeFields {
    bool cd = true;
    bool cl = true;
};
RangeFields range_fields(bool show_cd, bool show_cl);

// The automatic value range of the visible samples: the 2 % and 98 % points of the finite
// values (0 to 1 without any), down to 0 when both curves show, then 8 % of the height
// below and 12 % above (of at least 0.05).
std::pair<double, double> automatic_value_range(std::span<const ForceSample> visible, RangeFields fields,
                                                bool both_curves);

// A remembered range (lo, hi, time of the newest sample it saw) widens `range`; a value of
// a sample newer than that time beyond a bound moves the bound to it plus 4 % of the
// remembered height (of at least 0.05).
std::pair<double, double> widen_by_remembered(std::pair<double, double> range, const std::array<double, 3>& remembered,
                                              std::span<const ForceSample> series, RangeFields fields);

// The value grid: a step of 1, 2, 5 or 10 times a power of ten near a quarter of the
// range, and the multiples of it from lo to hi, at most ⌈(hi − lo) / step⌉ + 1 of them.
double grid_step(double lo, double hi);
std::vector<double> grid_values(double lo, double hi);

// The span after a wheel total `z` (points): exp(−0.0015 z) times the last shown span (the
// wanted one when none was shown), within 1 and the history's length (at least 1).
double wheel_zoomed_span(double z, double shown_span, double span, double history_length);

// The value range after a Shift wheel total `z`: narrowed about its middle by exp(−0.0015 z),
// the half height within 0.0005 … 1e6.
std::pair<double, double> wheel_zoomed_range(double z, std::pair<double, double> range);

// The fixed end after a pan of `dx` points from a drag that began at `drag_end`; none
// (follow) once it reaches the newest sample.
std::optional<double> panned_end(double drag_end, double dx, double plot_width, double shown_span,
                                 double history_start, double history_end);

// The vertices a curve of `points` is drawn through on a plot from `left`, `width` points
// wide: per pixel column (points beyond the plot count to its edge columns) the lowest and
// the highest point, in the order they came, so that any number of samples draws as at
// most two vertices a column, in the order of the columns. Non-finite points are left out.
std::vector<ImVec2> column_extremes(std::span<const ImVec2> points, float left, float width);

// What one frame of the chart draws, after the value range was settled.
struct ChartLayout {
    ChartWindow window;
    double t_first = 0.0;
    double t_last = 0.0;
    double average_start = 0.0;  // +∞ while the run still converges
    std::vector<ForceSample> visible;
    bool empty_average = false;  // averaging on, nothing averaged yet
    std::pair<double, double> range{0.0, 1.0};
};

// The window, the averaging start, the plotted samples and the value range of a history
// of at least two samples, as the chart draws them in this frame; records what the next
// frame's gestures act on (shown window, history ends, plot width, range and key) and
// remembers the automatic range of the key.
ChartLayout chart_layout(AppState& state, float plot_width);

// ---- the panel ----

// The chart: the frame, then the gestures on the last frame's geometry, then the drawing.
// Full width of the current window, 130 points high.
void force_history_chart(AppState& state);

// The results rows (name, value) for the reference wind `speed_kmh`; `available` false when
// the averaging has not started (then only the dynamic pressure).
struct ResultsRows {
    std::vector<std::pair<std::string, std::string>> rows;
    bool available = false;
};
ResultsRows results_rows(const AppState& state, double speed_kmh);

// What the CSV notice line does in a frame at GUI time `now`.
enum class CsvNoticeStep : std::uint8_t { None, Start, Show, Drop };
CsvNoticeStep csv_notice_step(const AppState& state, double now);

// The results grid, "Export CSV" and the notice line of the last CSV save.
void results_area(AppState& state, double speed_kmh);

// The whole panel: heading, status rows, the chart and "More results" (closed at first).
void forces_chart_panel(AppState& state);

}  // namespace kestrum
