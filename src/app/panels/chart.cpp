/*
 * Draws the forces panel: status lines, an interactive history chart of Cd and Cl, and a table of
 * results with CSV export. The functions that compute texts, ranges and layouts are kept apart
 * from those that draw. In each frame the chart handles its gestures first, using the window,
 * value range and plot width that the previous layout left in the state, and then lays out and
 * draws with the changed values. A user's value range is stored per key, made of the display mode
 * and the visible curves, and takes precedence over the automatic range remembered under the same
 * key.
 */
#include "app/panels/chart.hpp"

#include <fmt/format.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "app/panels/forces_csv.hpp"
#include "app/panels/number_text.hpp"
#include "app/panels/panels.hpp"
#include "app/sim/run_setup.hpp"
#include "app/sim/solver_args.hpp"
#include "app/view/overlay.hpp"

namespace kestrum {
namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// The chart's strip and the plot inside it.
constexpr float kChartHeight = 130.0f;
// The margins around the plot hold the value labels on the left, the legend above, and the
// overview bar and time text below.
constexpr float kPlotLeft = 34.0f;
constexpr float kPlotRight = 6.0f;
constexpr float kPlotTop = 14.0f;
constexpr float kPlotBottom = 18.0f;
constexpr int kChartTextSize = 10;

constexpr ImU32 kChartFill = IM_COL32(15, 26, 46, 255);
constexpr ImU32 kChartBorder = IM_COL32(42, 58, 85, 255);
constexpr ImU32 kCdColour = IM_COL32(62, 198, 255, 255);
constexpr ImU32 kClColour = IM_COL32(255, 159, 67, 255);

// The chart's translucent colours, given premultiplied as the panels store them.
ImU32 chart_text_colour() { return straight_colour(138, 142, 148, 153); }
ImU32 grid_line_colour() { return straight_colour(28, 29, 30, 31); }
ImU32 zero_line_colour() { return straight_colour(80, 83, 86, 89); }
ImU32 settling_fill_colour() { return straight_colour(16, 17, 17, 18); }
ImU32 settling_line_colour() { return straight_colour(104, 107, 111, 115); }
ImU32 average_line_colour() { return straight_colour(69, 72, 75, 77); }
ImU32 empty_average_colour() { return straight_colour(150, 154, 161, 166); }
ImU32 overview_track_colour() { return straight_colour(28, 29, 30, 31); }
ImU32 overview_window_colour() { return straight_colour(126, 130, 136, 140); }
ImU32 hidden_cd_colour() { return straight_colour(19, 60, 77, 77); }
ImU32 hidden_cl_colour() { return straight_colour(77, 48, 20, 77); }

// The legend's click zones, in points right of the chart's left edge, and their height.
constexpr float kLegendCdFrom = 34.0f;
// Where the Cd zone ends and the Cl zone begins; the tests in chart_gestures are half open, so a
// click at exactly 58 counts for Cl. The labels are drawn at 38 and 60 points, each inside its
// zone.
constexpr float kLegendClFrom = 58.0f;
constexpr float kLegendClTo = 82.0f;
constexpr float kLegendHeight = 18.0f;

// A wheel event's delta in points: the toolkit reports lines.
constexpr double kPointsPerWheelLine = 100.0;
// A drag pans only once the pointer has moved more than this many points across.
constexpr float kPanThreshold = 3.0f;

// Counted from the first frame that meets the notice, not from the moment it was set.
constexpr double kNoticeSeconds = 8.0;

// A value held within lo..hi, a NaN taking lo.
double clamp_or_low(double v, double lo, double hi) {
    // A NaN would pass through the max and min below unchanged, because every comparison with it
    // is false.
    if (std::isnan(v)) return lo;
    // If hi is below lo the result is hi; std::clamp would be undefined for such bounds.
    return std::min(std::max(v, lo), hi);
}

// Vertical space of `points` before the next row.
void add_space(float points) { ImGui::SetCursorPosY(ImGui::GetCursorPosY() + points); }

// A vertical dashed line (dash 2, gap 3), 1 point wide.
void dashed_vertical(ImDrawList& list, float x, float top, float bottom, ImU32 colour) {
    const std::array<ImVec2, 2> line{ImVec2(x, top), ImVec2(x, bottom)};
    for (const auto& [a, b] : dashed_segments(line, 2.0f, 3.0f)) list.AddLine(a, b, colour, 1.0f);
}

// Calls `visit` for the chosen coefficients of one sample, Cd before Cl, leaving out values that
// are not finite so they cannot disturb a sort or a range.
template <typename Visit>
void for_each_value(const ForceSample& s, RangeFields fields, Visit&& visit) {
    if (fields.cd && std::isfinite(s.cd)) visit(s.cd);
    if (fields.cl && std::isfinite(s.cl)) visit(s.cl);
}

std::string speed_line(const RunStats& run, double speed_kmh) {
    const char* lead =
        run.phase == RunPhase::SettlingAfterSpeedChange ? "Settling after speed change to" : "Startup ramp · accelerating to";
    return fmt::format("{} {} km/h", lead, plain_decimal(speed_kmh));
}

std::string instantaneous_line(const RunStats& run) {
    return fmt::format("Cd {} · Cl {} (instantaneous)", fixed_decimals(run.cd, 3), fixed_decimals(run.cl, 3));
}

// The phases in which forces_status_rows reports a countdown; any other phase without averaging is
// shown there as the initial transient.
bool settling(const RunStats& run) {
    return run.phase == RunPhase::WarmingUp || run.phase == RunPhase::SettlingAfterUpdate ||
           run.phase == RunPhase::SettlingAfterSpeedChange;
}

}  // namespace

// ---- the status rows ----

RunKind run_kind(const std::optional<RunStats>& run) {
    if (!run) return RunKind::None;
    return run->averaging ? RunKind::Averaged : RunKind::Converging;
}

// The speed reported for the run takes precedence; the settings count only while there is none,
// since they may already have been edited for a later run.
double panel_speed_kmh(const AppState& state) {
    if (state.run_speed_kmh) return *state.run_speed_kmh;
    return speed_kmh_of(state.settings.speed, state.settings.speed_unit.value());
}

// Splits at line feeds and drops a carriage return only directly before one. "a\r\nb\n" gives "a"
// and "b": a final line feed adds no empty line, whereas an empty line in the middle is kept.
std::vector<std::string> playback_lines(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        const std::size_t feed = text.find('\n');
        std::string_view line = text.substr(0, feed);
        if (feed != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.emplace_back(line);
        // Without a line feed the rest is consumed whole, which ends the loop; otherwise the feed
        // is skipped along with its line.
        text.remove_prefix(feed == std::string_view::npos ? text.size() : feed + 1);
    }
    return lines;
}

StatusRows forces_status_rows(const AppState& state, double speed_kmh) {
    // A recording's read-out stands for every other line while it plays.
    if (state.opened_recording) return {playback_lines(state.playback_label), false};
    switch (run_kind(state.run_info)) {
        case RunKind::None:
            return {{state.saved_result_text.value_or("Forces available after start.")}, false};
        case RunKind::Averaged: {
            // Safe to dereference because run_kind answers Averaged only when there is a run.
            const RunStats& run = *state.run_info;
            // The sign of the lift is put into words and the number shown without it: an average
            // of −12.34 N reads "Downforce 12.3 N".
            return {{fmt::format("Cd {} · Cl {}", fixed_decimals(run.avg_cd, 3), fixed_decimals(run.avg_cl, 3)),
                     fmt::format("Drag {} N · {} {} N", fixed_decimals(run.avg_drag_n, 1),
                                 run.avg_lift_n < 0.0 ? "Downforce" : "Lift",
                                 fixed_decimals(std::abs(run.avg_lift_n), 1)),
                     fmt::format("Averaged over the last {} D/U", fixed_decimals(run.avg_duration_du, 1))},
                    false};
        }
        case RunKind::Converging: break;
    }
    const RunStats& run = *state.run_info;
    if (!settling(run)) {
        return {{fmt::format("Initial transient · {} %", run.first_flow_through_percent), instantaneous_line(run),
                 "Averaging starts after one flow-through of the tunnel."},
                false};
    }
    // The second member marks the rows as settling, which makes forces_chart_panel draw them in
    // the warning colour.
    StatusRows rows{{instantaneous_line(run)}, true};
    if (run.phase == RunPhase::SettlingAfterUpdate) {
        rows.lines.emplace_back("Settling after model update");
        rows.lines.emplace_back(run.model_update_read_back
                                    ? "Flow read back: short pause (not enough free GPU memory for a seamless update)"
                                    : "Seamless update (flow copied on the GPU)");
    } else {
        rows.lines.push_back(speed_line(run, speed_kmh));
    }
    rows.lines.push_back(fmt::format("Valid again in {} D/U", fixed_decimals(run.settle_left_du, 1)));
    return rows;
}

// ---- the chart: rules ----

ChartWindow chart_time_window(double t_first, double t_last, double span, std::optional<double> end) {
    ChartWindow w;
    // The window is never longer than the history. The floor of 1e-6 keeps its length above zero
    // when all samples share one time.
    w.span = std::min(span, std::max(t_last - t_first, 1e-6));
    // A chosen end is held so that the whole window lies on the history; without one the window
    // follows the newest sample. For a history of 0 to 100 and a span of 30, an end of 50 shows 20
    // to 50 and an end of 10 is moved to 30.
    w.end = end ? clamp_or_low(*end, t_first + w.span, t_last) : t_last;
    w.start = w.end - w.span;
    return w;
}

// A time-weighted mean from `from` onwards, one output sample per counted input. With `from` = 10,
// Cd 0.3 at time 12 and 0.6 at 13 weigh 2 and 1, so the second output is (0.6 + 0.6) / 3 = 0.4.
std::vector<ForceSample> running_average(std::span<const ForceSample> history, double from) {
    std::vector<ForceSample> series;
    double previous = from;
    double weight = 0.0, cd = 0.0, cl = 0.0;
    for (const ForceSample& s : history) {
        const double w = std::max(s.time_du - std::max(previous, from), 0.0);
        // Also updated for samples that are then skipped, so the next weight covers only the time
        // since its direct predecessor.
        previous = s.time_du;
        // Samples up to `from`, repeated times and backward steps have no weight. The negated test
        // also drops a NaN, which would spoil all later sums, and it keeps the division below from
        // meeting a zero weight.
        if (!(w > 0.0)) continue;
        weight += w;
        cd += w * s.cd;
        cl += w * s.cl;
        // Only the coefficients are averaged; drag, lift and wind are those of the sample itself.
        series.push_back({s.time_du, cd / weight, cl / weight, s.drag_n, s.lift_n, s.wind_kmh});
    }
    return series;
}

// Gives keys such as "average:cd,cl" or "current:cl". Each combination has its own remembered and
// user-set range, so zooming one does not rescale another.
std::string chart_range_key(bool average, bool show_cd, bool show_cl) {
    std::string key = average ? "average:" : "current:";
    if (show_cd) key += "cd";
    if (show_cd && show_cl) key += ",";
    if (show_cl) key += "cl";
    return key;
}

RangeFields range_fields(bool show_cd, bool show_cl) {
    // With both curves hidden the scale is still taken from Cd, so the grid keeps sensible values.
    if (!show_cd && !show_cl) return {true, false};
    return {show_cd, show_cl};
}

std::pair<double, double> automatic_value_range(std::span<const ForceSample> visible, RangeFields fields,
                                                bool both_curves) {
    std::vector<double> values;
    for (const ForceSample& s : visible) for_each_value(s, fields, [&](double v) { values.push_back(v); });
    double lo = 0.0, hi = 1.0;
    if (!values.empty()) {
        std::sort(values.begin(), values.end());
        const double last = static_cast<double>(values.size() - 1);
        // Indices at 2 % and 98 % of the sorted values, rounded outwards. For 52 values they are 1
        // and 50, which leaves out one value at each end; with few values the true extremes are
        // taken, so short histories are not cut.
        lo = values[static_cast<std::size_t>(std::floor(0.02 * last))];
        hi = values[static_cast<std::size_t>(std::ceil(0.98 * last))];
    }
    // Cd and Cl share one axis, so zero is kept in view as their common reference.
    if (both_curves) lo = std::min(lo, 0.0);
    // The minimum width of 0.05 keeps a nearly constant curve from being blown up into noise, and
    // the range from having no height.
    const double r = std::max(hi - lo, 0.05);
    // More room is left above than below: values from 0.3 to 0.4 give 0.292 to 0.412.
    return {lo - 0.08 * r, hi + 0.12 * r};
}

// The remembered array holds the low end, the high end and the time of the last sample it took
// into account. The result is never narrower than either range, which keeps the axis from
// shrinking and growing from frame to frame.
std::pair<double, double> widen_by_remembered(std::pair<double, double> range, const std::array<double, 3>& remembered,
                                              std::span<const ForceSample> series, RangeFields fields) {
    const auto [lo_s, hi_s, t_s] = remembered;
    auto [lo, hi] = range;
    lo = std::min(lo, lo_s);
    hi = std::max(hi, hi_s);
    // Room beyond a new extreme, so that a slowly rising curve does not move the axis with every
    // sample. With 0.2 to 0.4 remembered the margin is 0.008: a value of 0.41 raises the top to
    // 0.418, and 0.415 after it changes nothing.
    const double margin = 0.04 * std::max(hi_s - lo_s, 0.05);
    for (const ForceSample& s : series) {
        // Older samples were already weighed when the range was stored. Testing them again would
        // bring back the outliers that the percentiles left out.
        if (!(s.time_du > t_s)) continue;
        for_each_value(s, fields, [&](double v) {
            if (v < lo) lo = v - margin;
            if (v > hi) hi = v + margin;
        });
    }
    return {lo, hi};
}

double grid_step(double lo, double hi) {
    const double s0 = (hi - lo) / 4.0;
    const double m = std::pow(10.0, std::floor(std::log10(s0)));
    const double q = s0 / m;
    return m * (q < 1.5 ? 1.0 : q < 3.5 ? 2.0 : q < 7.5 ? 5.0 : 10.0);
}

std::vector<double> grid_values(double lo, double hi) {
    std::vector<double> values;
    const double step = grid_step(lo, hi);
    // An empty range gives a step of 0, and bounds that are not finite can give one that is not
    // finite; neither can be stepped through.
    if (!std::isfinite(step) || !(step > 0.0)) return values;
    // Where adding the step no longer moves the value, the count of steps that fit ends it.
    const double lines = std::ceil((hi - lo) / step) + 1.0;
    if (!std::isfinite(lines)) return values;
    // The first multiple of the step that is not below `lo`: for 0.292 and a step of 0.02 it is 15
    // · 0.02 = 0.30.
    double v = std::ceil(lo / step) * step;
    for (double n = 0.0; v <= hi && n < lines; n += 1.0, v += step) values.push_back(v);
    return values;
}

// Wheeling up shortens the span exponentially, so equal turns scale by equal factors: z = 100
// takes 60 to about 51.6. The result stays between 1 and the history's length, itself taken as at
// least 1.
double wheel_zoomed_span(double z, double shown_span, double span, double history_length) {
    // Starts from the span actually shown, which a short history may have cut below the requested
    // one; otherwise the first turns would appear to do nothing.
    const double s = shown_span > 0.0 ? shown_span : span;
    return std::min(std::max(history_length, 1.0), std::max(std::exp(-0.0015 * z) * s, 1.0));
}

// Scales about the middle, so the centre value stays in place: z = 100 takes 0.2 to 0.6 to about
// 0.228 to 0.572.
std::pair<double, double> wheel_zoomed_range(double z, std::pair<double, double> range) {
    const auto [lo, hi] = range;
    // The lower bound keeps the range from closing to zero height, by which PlotMap::y divides.
    const double half = std::clamp(std::exp(-0.0015 * z) * (hi - lo) / 2.0, 0.0005, 1e6);
    const double c = (lo + hi) / 2.0;
    return {c - half, c + half};
}

std::optional<double> panned_end(double drag_end, double dx, double plot_width, double shown_span,
                                 double history_start, double history_end) {
    // Dragging right moves the window back in time. With a plot 200 points wide showing 40 units,
    // 50 points from an end of 100 give 90.
    const double e = drag_end - dx / std::max(plot_width, 1.0) * shown_span;
    // Reaching the newest sample gives no end at all, which returns the chart to following live
    // data instead of pinning it there.
    if (!(e < history_end - 1e-6)) return std::nullopt;
    return std::max(e, history_start + shown_span);
}

// Needs a history with at least one sample, as front and back are read at once;
// force_history_chart calls it from two samples on. It writes to the state as well as returning
// the layout.
ChartLayout chart_layout(AppState& state, float plot_width) {
    const std::vector<ForceSample>& history = state.force_history;
    ChartLayout out;
    out.t_first = history.front().time_du;
    out.t_last = history.back().time_du;
    out.window = chart_time_window(out.t_first, out.t_last, state.chart_span, state.chart_end);
    // These five values are what chart_gestures works with in the next frame: a drag or a wheel
    // turn has to refer to what the user sees.
    state.chart_shown_span = out.window.span;
    state.chart_shown_end = out.window.end;
    state.chart_history_start = out.t_first;
    state.chart_history_end = out.t_last;
    state.chart_plot_width = plot_width;

    const RunKind kind = run_kind(state.run_info);
    if (kind == RunKind::Averaged) {
        // Kept in the state so the average line and the averaged curve survive when the run that
        // supplied the start is gone.
        state.chart_average_start = state.run_info->avg_start_du;
        out.average_start = *state.chart_average_start;
    } else {
        // Without a remembered start, a history without a run is averaged from its first sample. A
        // run still converging gets infinity, which leaves every sample without weight and so
        // leads to the empty-average message.
        out.average_start = state.chart_average_start.value_or(kind == RunKind::None ? out.t_first : kInfinity);
    }

    const std::vector<ForceSample> series =
        state.chart_average ? running_average(history, out.average_start) : history;
    out.empty_average = state.chart_average && series.empty();
    for (const ForceSample& s : series) {
        // The tolerance keeps samples at the window's edges that the subtraction of the span might
        // round just outside.
        if (s.time_du >= out.window.start - 1e-9 && s.time_du <= out.window.end + 1e-9) out.visible.push_back(s);
    }

    const RangeFields fields = range_fields(state.chart_show_cd, state.chart_show_cl);
    const std::string key = chart_range_key(state.chart_average, state.chart_show_cd, state.chart_show_cl);
    auto range = automatic_value_range(out.visible, fields, state.chart_show_cd && state.chart_show_cl);
    const auto remembered = state.chart_auto_ranges.find(key);
    // The remembered range counts only for a run whose history has reached 0.6 of a flow-through,
    // so the large swings of the start do not fix the scale for later. The test on `kind` must
    // precede the access to run_info.
    if (remembered != state.chart_auto_ranges.end() && kind != RunKind::None &&
        out.t_last >= 0.6 * state.run_info->flow_through_du)
        range = widen_by_remembered(range, remembered->second, series, fields);
    // Stored before a user's range is looked up, so the remembered one stays purely automatic and
    // is there when the override is removed. A visible sample implies that the series has a last
    // one.
    if (!out.visible.empty()) state.chart_auto_ranges[key] = {range.first, range.second, series.back().time_du};
    if (const auto user = state.chart_range_overrides.find(key); user != state.chart_range_overrides.end())
        range = user->second;
    state.chart_value_range = range;
    state.chart_range_key = key;
    out.range = range;
    return out;
}

// ---- the chart: gestures and drawing ----

namespace {

// The gestures of one frame, on what the last frame drew.
void chart_gestures(AppState& state, const ImRect& r, ImGuiID id) {
    const ImGuiIO& io = ImGui::GetIO();
    const bool hovered = ImGui::IsItemHovered();
    const bool primary_click = hovered && io.MouseClicked[ImGuiMouseButton_Left];
    const bool secondary_click = hovered && io.MouseClicked[ImGuiMouseButton_Right];
    const bool activated = ImGui::IsItemActivated();
    const bool pointer_known = ImGui::IsMousePosValid();
    const ImVec2 pointer = io.MousePos;

    // The chart's keyboard focus, kept in the toolkit's memory under the chart's id: a click
    // on the chart takes it, a click anywhere else gives it up.
    ImGuiStorage& memory = *ImGui::GetStateStorage();
    // False until the chart is first clicked. Focus matters only for the End key at the bottom of
    // this function.
    bool focused = memory.GetBool(id, false);
    if (primary_click || secondary_click || activated) {
        focused = true;
    } else if (ImGui::IsMouseClicked(ImGuiMouseButton_Left) || ImGui::IsMouseClicked(ImGuiMouseButton_Right)) {
        focused = false;
    }
    memory.SetBool(id, focused);
    if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);

    const bool dragging = ImGui::IsItemActive() && io.MouseDown[ImGuiMouseButton_Left];
    // On the press, the window's end and the pointer's place are kept as the anchor for the whole
    // drag. The drag states are 0 pressed but not yet moved enough, 1 panning and 2 no drag.
    if (activated && dragging && pointer_known) {
        state.chart_drag_end = state.chart_shown_end;
        state.chart_drag_x = pointer.x;
        state.chart_drag_state = 0;
    }
    if (dragging && state.chart_drag_state != 2 && pointer_known) {
        const float dx = pointer.x - state.chart_drag_x;
        // Once panning has begun, the state stays 1 even when the pointer comes back within the
        // threshold, so the chart does not stick near its starting point.
        if (std::fabs(dx) > kPanThreshold) state.chart_drag_state = 1;
        if (state.chart_drag_state == 1) {
            // Always worked out from the anchor rather than from the last frame, so no error adds
            // up and returning the pointer restores the window.
            state.chart_end = panned_end(state.chart_drag_end, dx, state.chart_plot_width, state.chart_shown_span,
                                         state.chart_history_start, state.chart_history_end);
        }
    }
    if (ImGui::IsItemDeactivated()) state.chart_drag_state = 2;

    if (primary_click && pointer.y - r.Min.y <= kLegendHeight) {
        const float x = pointer.x - r.Min.x;
        // The zones do not overlap, so one click switches at most one curve.
        if (x >= kLegendCdFrom && x < kLegendClFrom) state.chart_show_cd = !state.chart_show_cd;
        if (x >= kLegendClFrom && x < kLegendClTo) state.chart_show_cl = !state.chart_show_cl;
    }

    if (hovered) {
        // The sideways wheel counts only when the vertical one is still.
        const double lines = io.MouseWheel != 0.0f ? io.MouseWheel : io.MouseWheelH;
        const double z = lines * kPointsPerWheelLine;
        // The plain wheel zooms time, the wheel with Shift zooms values. The value zoom needs a
        // range from an earlier layout to start from.
        if (z != 0.0 && !io.KeyShift) {
            state.chart_span = wheel_zoomed_span(z, state.chart_shown_span, state.chart_span,
                                                 state.chart_history_end - state.chart_history_start);
        } else if (z != 0.0 && state.chart_value_range) {
            // Stored as the user's range for the curves last drawn; chart_layout uses it in place
            // of the automatic one until a right click erases it.
            state.chart_range_overrides[state.chart_range_key] = wheel_zoomed_range(z, *state.chart_value_range);
        }
    }

    if (hovered && io.MouseClickedCount[ImGuiMouseButton_Left] == 2) state.chart_average = !state.chart_average;
    if (secondary_click) state.chart_range_overrides.erase(state.chart_range_key);
    // Dropping the chosen end makes the window follow the newest sample again.
    if (focused && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_End))) state.chart_end.reset();
}

// The plot's mapping from flow time and value to points.
struct PlotMap {
    ImRect plot;
    double start, end, lo, hi;
    float x(double t) const {
        // Not held to the plot: callers pass times inside the window or limit them first. The
        // floor avoids dividing by zero for a window without length.
        return plot.Min.x + static_cast<float>((t - start) / std::max(end - start, 1e-9)) * plot.GetWidth();
    }
    float y(double v) const {
        // Values beyond the range run along the plot's edge instead of over the labels, and a NaN
        // is put at the bottom.
        const double held = std::isnan(v) ? lo : std::clamp(v, lo, hi);
        // Screen y grows downwards, so `hi` maps to the top edge. The range must have hi above lo.
        return plot.Min.y + static_cast<float>((hi - held) / (hi - lo)) * plot.GetHeight();
    }
};

void draw_value_grid(ImDrawList& list, const PlotMap& map) {
    const double step = grid_step(map.lo, map.hi);
    for (const double v : grid_values(map.lo, map.hi)) {
        const float y = map.y(v);
        list.AddLine(ImVec2(map.plot.Min.x, y), ImVec2(map.plot.Max.x, y), grid_line_colour(), 1.0f);
        // Adding steps up from a negative value can end a hair off zero, which would otherwise be
        // printed as "-0.0".
        const double shown = std::fabs(v) < 1e-9 ? 0.0 : v;
        // Fine steps need the second decimal: at a step of 0.05, one decimal would give
        // neighbouring lines the same label.
        anchored_text(list, kChartTextSize, ImVec2(map.plot.Min.x - 4.0f, y), ImVec2(1.0f, 0.5f), chart_text_colour(),
                      fixed_decimals(shown, step < 0.1 ? 2 : 1));
    }
    if (map.hi > 0.0 && map.lo < 0.0) {
        const float y = map.y(0.0);
        list.AddLine(ImVec2(map.plot.Min.x, y), ImVec2(map.plot.Max.x, y), zero_line_colour(), 1.0f);
    }
}

void draw_settling_periods(ImDrawList& list, const PlotMap& map, std::span<const std::pair<double, double>> periods) {
    for (const auto& [s, e] : periods) {
        // Skips periods that lie wholly outside the window or only touch it.
        if (!(map.end > s) || !(e > map.start)) continue;
        const float x0 = map.x(std::max(s, map.start));
        // A period narrower than a point is widened to one, so it stays visible when zoomed far
        // out.
        const float x1 = std::max(map.x(std::min(e, map.end)), x0 + 1.0f);
        list.AddRectFilled(ImVec2(x0, map.plot.Min.y), ImVec2(x1, map.plot.Max.y), settling_fill_colour());
        // The dashed line marks where the period began, so it is left out when only the later part
        // is in view.
        if (s >= map.start) dashed_vertical(list, map.x(s), map.plot.Min.y, map.plot.Max.y, settling_line_colour());
    }
}

void draw_curve(ImDrawList& list, const PlotMap& map, std::span<const ForceSample> visible, bool cd, ImU32 colour) {
    if (visible.size() < 2) return;
    std::vector<ImVec2> points;
    points.reserve(visible.size());
    for (const ForceSample& s : visible) points.emplace_back(map.x(s.time_du), map.y(cd ? s.cd : s.cl));
    // Reduces the samples to at most two points per pixel column before they reach the draw list.
    const std::vector<ImVec2> drawn = column_extremes(points, map.plot.Min.x, map.plot.GetWidth());
    if (drawn.size() < 2) return;
    list.AddPolyline(drawn.data(), static_cast<int>(drawn.size()), colour, ImDrawFlags_None, 1.4f);
}

void draw_chart(ImDrawList& list, const ImRect& r, const ImRect& plot, const AppState& state,
                const ChartLayout& layout) {
    const ChartWindow& w = layout.window;
    const PlotMap map{plot, w.start, w.end, layout.range.first, layout.range.second};
    // Later calls paint over earlier ones: the grid lies at the back, then the settling periods
    // and the average line, and Cd comes after Cl so it stays on top where they cross.
    draw_value_grid(list, map);
    draw_settling_periods(list, map, state.settling_intervals);
    const double a = layout.average_start;
    // An infinite start, meaning that no average is known yet, fails this test and draws nothing.
    if (w.start < a && a < w.end) dashed_vertical(list, map.x(a), plot.Min.y, plot.Max.y, average_line_colour());
    if (state.chart_show_cl) draw_curve(list, map, layout.visible, false, kClColour);
    if (state.chart_show_cd) draw_curve(list, map, layout.visible, true, kCdColour);
    if (layout.empty_average) {
        anchored_text(list, kChartTextSize, plot.GetCenter(), ImVec2(0.5f, 0.5f), empty_average_colour(),
                      "Average available after one flow-through · live");
    }

    // The overview bar: the whole history and the window on it.
    const float track_top = r.Max.y - 5.0f, track_bottom = r.Max.y - 2.0f;
    list.AddRectFilled(ImVec2(plot.Min.x, track_top), ImVec2(plot.Max.x, track_bottom), overview_track_colour());
    const double length = std::max(layout.t_last - layout.t_first, 1e-9);
    const float x0 = plot.Min.x + static_cast<float>((w.start - layout.t_first) / length) * plot.GetWidth();
    const float x1 = plot.Min.x + static_cast<float>((w.end - layout.t_first) / length) * plot.GetWidth();
    // At least 2 points wide, so a short window on a long history can still be found on the bar.
    list.AddRectFilled(ImVec2(x0, track_top), ImVec2(x0 + std::max(x1 - x0, 2.0f), track_bottom),
                       overview_window_colour());

    anchored_text(list, kChartTextSize, ImVec2(r.Max.x - 6.0f, r.Max.y - 6.0f), ImVec2(1.0f, 1.0f),
                  chart_text_colour(),
                  fmt::format("{}–{} D/U · {}{}", fixed_decimals(w.start, 1), fixed_decimals(w.end, 1),
                              state.chart_average ? "average" : "current",
                              state.chart_end ? "" : " · live"));
    anchored_text(list, kChartTextSize, ImVec2(plot.Min.x + 4.0f, r.Min.y + 2.0f), ImVec2(0.0f, 0.0f),
                  state.chart_show_cd ? kCdColour : hidden_cd_colour(), "Cd");
    anchored_text(list, kChartTextSize, ImVec2(plot.Min.x + 26.0f, r.Min.y + 2.0f), ImVec2(0.0f, 0.0f),
                  state.chart_show_cl ? kClColour : hidden_cl_colour(), "Cl");
}

}  // namespace

// Keeps the smallest and largest y of each column in sample order. Samples with y 10, 3 and 7 in
// one column come out as 10 and 3. A plot 300 points wide therefore gets at most 600 vertices,
// whatever the history's length.
std::vector<ImVec2> column_extremes(std::span<const ImVec2> points, float left, float width) {
    // One polyline vertex per sample overflows the toolkit's 16-bit indices on long or
    // backwards-stepping histories; a pixel column cannot show more than its extremes anyway.
    const int columns = std::max(static_cast<int>(std::ceil(width)), 1);
    // Indices and values of the two extremes of one column; `low` is the smaller screen y, which
    // is the higher value on the chart.
    struct Column {
        std::size_t low_at = 0, high_at = 0;
        float low = 0.0f, high = 0.0f;
        bool used = false;
    };
    std::vector<Column> cols(static_cast<std::size_t>(columns));
    for (std::size_t i = 0; i < points.size(); ++i) {
        const ImVec2 p = points[i];
        if (!std::isfinite(p.x) || !std::isfinite(p.y)) continue;
        // Points outside the plot are gathered in the first or last column, so the index is valid
        // for every finite x.
        const float at = std::clamp(std::floor(p.x - left), 0.0f, static_cast<float>(columns - 1));
        Column& c = cols[static_cast<std::size_t>(at)];
        // The strict comparisons keep the first of equal values, so a flat column has one index
        // for both extremes and yields one vertex.
        if (!c.used || p.y < c.low) c.low = p.y, c.low_at = i;
        if (!c.used || p.y > c.high) c.high = p.y, c.high_at = i;
        c.used = true;
    }
    std::vector<ImVec2> out;
    for (const Column& c : cols) {
        if (!c.used) continue;
        const ImVec2 low = points[c.low_at], high = points[c.high_at];
        // Emitting the extremes in the order they occurred keeps the line running the way the
        // samples do between neighbouring columns.
        const bool low_first = c.low_at <= c.high_at;
        out.push_back(low_first ? low : high);
        if (c.low_at != c.high_at) out.push_back(low_first ? high : low);
    }
    return out;
}

void force_history_chart(AppState& state) {
    add_space(6.0f);
    // ImGui does not accept an invisible button of zero width, which a collapsed panel could
    // otherwise ask for.
    const ImVec2 size(std::max(ImGui::GetContentRegionAvail().x, 1.0f), kChartHeight);
    // The button draws nothing; it makes the chart an item that can be hovered, pressed and
    // dragged with either mouse button.
    ImGui::InvisibleButton("##force history chart", size,
                           ImGuiButtonFlags_MouseButtonLeft | ImGuiButtonFlags_MouseButtonRight);
    // Claims the wheel for the chart, so zooming does not scroll the panel as well.
    ImGui::SetItemUsingMouseWheel();
    const ImGuiID id = ImGui::GetItemID();
    const ImRect r(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
    // Must directly follow the button, because it asks about the last item, and must precede the
    // layout so that a gesture shows in the same frame.
    chart_gestures(state, r, id);

    ImDrawList& list = *ImGui::GetWindowDrawList();
    list.PushClipRect(r.Min, r.Max, true);
    list.AddRectFilled(r.Min, r.Max, kChartFill, 5.0f);
    list.AddRect(r.Min, r.Max, kChartBorder, 5.0f, ImDrawFlags_None, 1.0f);
    const ImRect plot(r.Min.x + kPlotLeft, r.Min.y + kPlotTop, r.Max.x - kPlotRight, r.Max.y - kPlotBottom);
    // A curve needs two samples. Below that no layout is made, and the values kept for the
    // gestures stay as they are.
    if (state.force_history.size() < 2) {
        anchored_text(list, kChartTextSize, ImVec2(plot.Min.x, plot.GetCenter().y), ImVec2(0.0f, 0.5f),
                      chart_text_colour(), "Start the simulation to plot Cd and Cl");
    } else {
        const ChartLayout layout = chart_layout(state, plot.GetWidth());
        draw_chart(list, r, plot, state, layout);
    }
    list.PopClipRect();
    add_space(2.0f);
}

// ---- results ----

ResultsRows results_rows(const AppState& state, double speed_kmh) {
    // Dividing by 3.6 turns km/h into m/s, which is then squared: 72 km/h is 20 m/s and gives 245
    // Pa.
    const double q = 0.6125 * (speed_kmh / 3.6) * (speed_kmh / 3.6);
    ResultsRows out;
    out.rows.emplace_back("Dynamic pressure q",
                          fmt::format("{} Pa at {} km/h (reference for Cd/Cl)", fixed_decimals(q, 0),
                                      fixed_decimals(speed_kmh, 0)));
    const bool plan = state.setup_summary && state.setup_summary->has_value();
    // The first row stands at all times. The others need averaged coefficients and the frontal
    // area, and `available` stays false without them.
    if (!plan || run_kind(state.run_info) != RunKind::Averaged) return out;
    const double area = (*state.setup_summary)->frontal_area;
    const RunStats& run = *state.run_info;
    out.available = true;
    out.rows.emplace_back("Drag area CdA", fmt::format("{} m²", fixed_decimals(run.avg_cd * area, 4)));
    out.rows.emplace_back("Frontal area A", fmt::format("{} m² (reference for Cd/Cl)", fixed_decimals(area, 4)));
    // Newtons times metres per second are watts, hence the further division by 1000: 300 N at 108
    // km/h is 300 · 30 = 9000 W, shown as 9.00 kW.
    out.rows.emplace_back("Drag power", fmt::format("{} kW at {} km/h",
                                                    fixed_decimals(run.avg_drag_n * speed_kmh / 3.6 / 1000.0, 2),
                                                    fixed_decimals(speed_kmh, 0)));
    return out;
}

CsvNoticeStep csv_notice_step(const AppState& state, double now) {
    if (!state.csv_notice) return CsvNoticeStep::None;
    // A negative time means that the notice has not been drawn yet. Code that sets a notice must
    // set this too, since a time left from an earlier one would make the new one drop at once.
    if (state.csv_notice_time < 0.0) return CsvNoticeStep::Start;
    return now - state.csv_notice_time < kNoticeSeconds ? CsvNoticeStep::Show : CsvNoticeStep::Drop;
}

namespace {

void results_grid(const ResultsRows& results) {
    const float column = grid_column_width();
    ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(5.0f, 2.0f));
    if (ImGui::BeginTable("##results", 2, ImGuiTableFlags_SizingFixedFit)) {
        ImGui::TableSetupColumn("name", ImGuiTableColumnFlags_WidthFixed, column);
        ImGui::TableSetupColumn("value", ImGuiTableColumnFlags_WidthFixed, column);
        for (const auto& [name, value] : results.rows) {
            ImGui::TableNextRow();
            ImGui::TableNextColumn();
            hint_text(name);
            ImGui::TableNextColumn();
            ImGui::PushTextWrapPos(0.0f);
            ImGui::TextUnformatted(value.c_str());
            ImGui::PopTextWrapPos();
        }
        ImGui::EndTable();
    }
    ImGui::PopStyleVar();
}

void csv_notice_line(AppState& state) {
    switch (csv_notice_step(state, ImGui::GetTime())) {
        case CsvNoticeStep::None: return;
        case CsvNoticeStep::Start:
            // This frame only starts the clock and asks for another one; the text appears from the
            // next frame on.
            state.csv_notice_time = ImGui::GetTime();
            request_panel_frame();
            return;
        case CsvNoticeStep::Show:
            ImGui::PushStyleColor(ImGuiCol_Text, kHintColour);
            ImGui::PushTextWrapPos(0.0f);
            ImGui::TextUnformatted(state.csv_notice->c_str());
            ImGui::PopTextWrapPos();
            ImGui::PopStyleColor();
            // The notice goes on time without input: the next frame follows at once, well
            // within half a second.
            request_panel_frame();
            return;
        // Clearing the notice ends the chain of requested frames, so the panel can come to rest
        // again.
        case CsvNoticeStep::Drop: state.csv_notice.reset(); return;
    }
}

}  // namespace

void results_area(AppState& state, double speed_kmh) {
    const ResultsRows results = results_rows(state, speed_kmh);
    results_grid(results);
    if (!results.available) hint_text("Available after the averaging has started.");

    const bool enabled = state.run_info && !state.force_history.empty();
    ImGui::BeginDisabled(!enabled);
    if (ImGui::Button("Export CSV")) state.csv_export_request = export_forces_csv(state);
    ImGui::EndDisabled();
    // A disabled button does not normally count as hovered; the flag lets the tooltip explain it
    // in that state too.
    if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
        ImGui::SetTooltip("Download the force history and averaged results as a CSV file (Excel)");
    csv_notice_line(state);
}

void forces_chart_panel(AppState& state) {
    ImGui::PushFont(panel_font(panel_text_size(), true));
    ImGui::TextUnformatted("Aerodynamic forces");
    ImGui::PopFont();
    const double speed_kmh = panel_speed_kmh(state);
    const StatusRows status = forces_status_rows(state, speed_kmh);
    // The colour is popped under the same condition below. `status` does not change in between, so
    // the style stack stays balanced.
    if (status.settling) ImGui::PushStyleColor(ImGuiCol_Text, kSettlingColour);
    // A saved project's result is one long line: it wraps within the panel.
    ImGui::PushTextWrapPos(0.0f);
    for (const std::string& line : status.lines) ImGui::TextUnformatted(line.c_str());
    ImGui::PopTextWrapPos();
    if (status.settling) ImGui::PopStyleColor();
    force_history_chart(state);
    if (ImGui::CollapsingHeader("More results")) results_area(state, speed_kmh);
}

}  // namespace kestrum
