/*
 * Lays out the status cells of the run control row and words what they say. status_bar draws the
 * panel toggle at the right end, gets the cell widths from status_bar_widths and a snapshot of the
 * state from status_bar_input, then places the cells from right to left. The text functions work
 * on that snapshot alone and draw nothing. boxed_text does the drawing for all cells, shortening a
 * text through elided_text where it does not fit.
 */
#include "app/panels/status_bar.hpp"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <cmath>

#include "app/panels/number_text.hpp"
#include "app/panels/panel_style.hpp"
#include "app/panels/panels.hpp"
#include "app/record/freeze_loop.hpp"
#include "app/sim/solver_handle.hpp"
#include "app/sim/solver_rates.hpp"

namespace kestrum {
namespace {

// The sum of the full cell widths, 210 + 230 + 230 + 170; from here on the cells stop growing.
constexpr float kFullWidth = 840.0f;
// Reached at 168 points, a fifth of 840. Below that the cells keep their size and the capacity
// label gives way.
constexpr float kSmallestFactor = 0.2f;
constexpr int kCellTextSize = 12;
constexpr const char* kPanelsButton = "Panels (H)";
constexpr const char* kCapacityHover = "Estimated Freeze playback capacity for the current mesh and recording settings";

bool positive_finite(double value) { return std::isfinite(value) && value > 0.0; }

// Needs input.run to be set and a phase that settling() accepts; progress_text checks both. The
// default case then stands for the warm-up phase, so a phase added to settling() needs its own
// name here.
std::string_view settling_name(const StatusBarInput& input) {
    switch (input.run->phase) {
    case RunPhase::SettlingAfterUpdate:
        return input.run->model_update_read_back ? "Settling after model update (flow read back)"
                                            : "Settling after model update (seamless)";
    case RunPhase::SettlingAfterSpeedChange: return "Settling after speed change";
    default: return "Startup ramp";
    }
}

bool settling(RunPhase phase) {
    return phase == RunPhase::WarmingUp || phase == RunPhase::SettlingAfterUpdate ||
           phase == RunPhase::SettlingAfterSpeedChange;
}

std::string convergence_text(const RunStats& run) {
    if (run.phase == RunPhase::None) return {};
    switch (run.convergence) {
    case ConvergenceState::WarmingUp: return fmt::format("Converging \u00b7 {} %", run.convergence_progress);
    case ConvergenceState::Measuring: return "Converging \u00b7 collecting data";
    case ConvergenceState::Converged: return "Converged \u2713";
    case ConvergenceState::NotConverged:
        // The change is a fraction: 0.034 shows as 3.4 %.
        return fmt::format("Converging \u00b7 Cd still changing {} %", fixed_decimals(100.0 * run.convergence_change, 1));
    }
    return {};
}

// The capacity of a loop for this many cells with the machine's budgets; none when it does not tell.
std::optional<double> estimated_capacity(const Settings& settings, std::uint64_t cells, std::uint64_t gpu_bytes) {
    const double capacity = freeze_clip_factor(settings, cells, gpu_bytes).capacity;
    return std::isfinite(capacity) ? std::optional(capacity) : std::nullopt;
}

// The next UTF-8 character boundary after `at`.
std::size_t next_boundary(std::string_view text, std::size_t at) {
    // Moves on by at least one byte, so the loop in elided_text always advances. Bytes of the form
    // 10xxxxxx continue a character and are skipped, because a cut there would leave broken UTF-8.
    // For an empty text the result is 1, past its end.
    ++at;
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
    return at;
}

float text_width(std::string_view text) {
    // Measures with the font current at the call, so boxed_text has to push the cell font before
    // it shortens or places a text. FLT_MAX means no width limit.
    return ImGui::GetFont()->CalcTextSizeA(static_cast<float>(kCellTextSize), FLT_MAX, 0.0f, text.data(),
                                           text.data() + text.size())
        .x;
}

// A hint-style text in the box [left, left + width] × [top, top + 18], at its right end or
// centred; hovering a shortened text shows all of it.
void boxed_text(std::string_view text, float left, float top, float width, bool centred) {
    ImGui::SetCursorScreenPos(ImVec2(left, top));
    // The dummy reserves the area before the early return, so an empty cell keeps its place.
    // Drawing through the draw list adds no item, so this stays the last item for the hover tests
    // here and in status_bar.
    ImGui::Dummy(ImVec2(width, kStatusCellHeight));
    if (text.empty() || width <= 0.0f) return;
    ImGui::PushFont(panel_font(kCellTextSize));
    const std::string shown = elided_text(text, width, text_width);
    const float shown_width = text_width(shown);
    // With left 100, width 200 and a text 120 wide, the text starts at 140 when centred and at 180
    // when right-aligned.
    const float x = centred ? left + 0.5f * (width - shown_width) : left + width - shown_width;
    const float y = top + 0.5f * (kStatusCellHeight - static_cast<float>(kCellTextSize));
    ImGui::GetWindowDrawList()->AddText(ImGui::GetFont(), static_cast<float>(kCellTextSize), ImVec2(x, y), kHintColour,
                                        shown.data(), shown.data() + shown.size());
    ImGui::PopFont();
    // The text goes in as an argument, not as the format, because cell texts contain percent
    // signs. The font is popped first, so the tooltip has the normal size.
    if (shown != text && ImGui::IsItemHovered()) ImGui::SetTooltip("%s", std::string(text).c_str());
}

// Reads the cursor, so it must stand at the top of the row when this is called.
float cell_top() { return ImGui::GetCursorScreenPos().y + 0.5f * (ImGui::GetFrameHeight() - kStatusCellHeight); }

}  // namespace

StatusBarWidths status_bar_widths(float available, float spacing) {
    StatusBarWidths widths;
    widths.factor = std::clamp(available / kFullWidth, kSmallestFactor, 1.0f);
    widths.progress = 210.0f * widths.factor;
    widths.status = 230.0f * widths.factor;
    widths.flow_through = 230.0f * widths.factor;
    // Can be negative on a narrow row, hence the floor of 0 below. With 420 available and a
    // spacing of 8 the factor is 0.5, the cells take 335, and 420 - 335 - 24 leaves 61 for the
    // capacity label instead of its 85.
    const float free = available - widths.progress - widths.status - widths.flow_through - 3.0f * spacing;
    widths.capacity = std::max(0.0f, std::min(170.0f * widths.factor, free));
    return widths;
}

std::string elided_text(std::string_view text, float width, const std::function<float(std::string_view)>& measure) {
    if (measure(text) <= width) return std::string(text);
    // This stays the result when not even one character fits beside the ellipsis.
    std::string best = "\u2026";
    for (std::size_t end = next_boundary(text, 0); end < text.size(); end = next_boundary(text, end)) {
        std::string candidate = std::string(text.substr(0, end)) + "\u2026";
        // Stops at the first prefix that is too wide, which relies on a longer prefix not
        // measuring less.
        if (measure(candidate) > width) break;
        best = std::move(candidate);
    }
    return best;
}

std::string progress_text(const StatusBarInput& input) {
    if (!input.run) return {};
    const RunStats& run = *input.run;
    if (!settling(run.phase)) return convergence_text(run);
    // 0.457 gives 46 %, and 0.996 rounds to 100 and is then held at 99.
    double percent = std::round(100.0 * run.settle_fraction);
    if (!(percent >= 0.0)) percent = 0.0;  // negative or not a number
    percent = std::min(percent, 99.0);  // the cell never reads 100 % while it settles
    return fmt::format("{} \u00b7 {} %", settling_name(input), static_cast<int>(percent));
}

std::string status_cell_text(const StatusBarInput& input) {
    // The order of the tests is the order of precedence: an opened recording hides the Freeze
    // playback, which hides the status line, which hides the plain run state.
    if (const auto& opened = input.opened_recording) {
        const auto [frames, loaded] = *opened;
        const std::string tail = loaded < frames ? fmt::format("loaded {}", loaded) : "all loaded";
        return fmt::format("Recording \u00b7 {} frames \u00b7 {}", frames, tail);
    }
    if (input.freeze_playing && input.freeze_stored) {
        return fmt::format("Freeze playback \u00b7 {} frames{}", input.freeze_stored->first,
                           input.run_wanted ? " \u00b7 solver keeps running" : "");
    }
    // A status line that starts with this prefix is passed over, so the cell shows the run state
    // instead. The prefix must match the text produced by status_line.
    if (!input.status.empty() && !input.status.starts_with("Animation: frame")) return std::string(input.status);
    if (!input.run) return {};
    return input.run_wanted ? "Solving 3D flow" : "Paused";
}

// 12.4 shows as 12 and 3.27 as 3.3.
std::string seconds_text(double seconds) { return fixed_decimals(seconds, seconds >= 10.0 ? 0 : 1); }

std::string flow_through_text(const StatusBarInput& input) {
    if (input.run && positive_finite(input.run->seconds_per_flow_through))
        return fmt::format("\u2248 {} s / flow-through", seconds_text(input.run->seconds_per_flow_through));
    // The wording tells how far to trust a planned time: "estimate" when the solver mode has a
    // measured rate, "rough estimate" otherwise.
    const std::string_view kind = input.rate_measured ? "estimate" : "rough estimate";
    if (input.planned_flow_through_s && positive_finite(*input.planned_flow_through_s)) {
        const double y = *input.planned_flow_through_s;
        // Planned times switch to minutes from 90 s on, so 200 s reads as 3 min. A measured time
        // above stays in seconds whatever its length.
        if (y < 90.0) return fmt::format("\u2248 {} s / flow-through ({})", seconds_text(y), kind);
        return fmt::format("\u2248 {} min / flow-through ({})", fixed_decimals(y / 60.0, 0), kind);
    }
    return "\u2248 \u2014 / flow-through";
}

std::string playback_capacity_text(std::optional<double> capacity) {
    if (!capacity) return "Playback: \u2014 frames";
    return fmt::format("Playback: {} frames", fixed_decimals(*capacity, 0));
}

StatusBarInput status_bar_input(const AppState& state) {
    StatusBarInput input;
    input.run = state.run_info;
    // The input holds only a view of this text, so the text must outlive the input.
    input.status = status_line(state);
    input.run_wanted = state.run_wanted;
    input.opened_recording = state.recording_progress;
    input.freeze_playing = state.freeze_playing;
    input.freeze_stored = state.freeze_stored;
    // The summary may be absent or present without a value; both give a null plan. The pointer
    // leads into the state and is used only within this call.
    const SetupSummary* plan =
        state.setup_summary && state.setup_summary->has_value() ? &state.setup_summary->value() : nullptr;
    if (plan) input.planned_flow_through_s = plan->flow_through_s;
    input.rate_measured = solver_rates()[solver_rate_index(state.settings.solver_mode.value())] > 0.0;
    if (state.freeze_stored) {
        input.capacity = static_cast<double>(state.freeze_stored->second);
    } else if (state.grid_report) {
        input.capacity = estimated_capacity(state.settings, state.grid_report->cells, state.grid_report->gpu_bytes);
    } else if (plan) {
        input.capacity = estimated_capacity(state.settings, plan->total_cells, plan->gpu_bytes);
    }
    return input;
}

// cell_top() takes the row from the cursor, so the caller has to set the cursor to the row's top
// first.
void status_cell(std::string_view text, float width, float right) {
    boxed_text(text, right - width, cell_top(), width, false);
}

void status_bar(AppState& state, float right) {
    const ImGuiStyle& style = ImGui::GetStyle();
    // Taken before anything moves the cursor; it fixes the row's top and the left limit of the
    // free width.
    const ImVec2 start = ImGui::GetCursorScreenPos();
    const float spacing = style.ItemSpacing.x;
    // 1: the toggle at the row's right end; the cells follow leftwards.
    const float button = ImGui::CalcTextSize(kPanelsButton).x + 2.0f * style.FramePadding.x;
    float edge = right - button;
    ImGui::SetCursorScreenPos(ImVec2(edge, start.y));
    if (ImGui::Button(kPanelsButton)) {
        state.show_panels = !state.show_panels;
        request_panel_frame();  // the top bar shows or hides the panels from the next frame on
    }
    // One spacing is taken off here for the gap beside the button. status_bar_widths takes off the
    // other three, which makes the four gaps stepped over below.
    const StatusBarWidths widths = status_bar_widths(edge - spacing - start.x, spacing);
    const StatusBarInput input = status_bar_input(state);
    const float top = start.y + 0.5f * (ImGui::GetFrameHeight() - kStatusCellHeight);
    // The first entry ends up furthest right, because the loop moves the edge leftwards.
    const std::pair<std::string, float> cells[] = {
        {progress_text(input), widths.progress},
        {status_cell_text(input), widths.status},
        {flow_through_text(input), widths.flow_through},
    };
    for (const auto& [text, width] : cells) {
        edge -= spacing;
        // The previous cell moved the cursor, so it is put back at the row's top for cell_top().
        ImGui::SetCursorScreenPos(ImVec2(edge, start.y));
        status_cell(text, width, edge);
        edge -= width;
    }
    edge -= spacing;
    boxed_text(playback_capacity_text(input.capacity), edge - widths.capacity, top, widths.capacity, true);
    // The hover test refers to the area boxed_text has just reserved. At zero width no label is
    // drawn, so no tooltip is offered either.
    if (widths.capacity > 0.0f && ImGui::IsItemHovered()) ImGui::SetTooltip("%s", kCapacityHover);
}

}  // namespace kestrum
