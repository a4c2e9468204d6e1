#include "app/panels/control_bar.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <imgui.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "app/panels/number_text.hpp"
#include "app/panels/panel_style.hpp"
#include "app/panels/panels.hpp"
#include "app/panels/status_bar.hpp"
#include "app/sim/run_setup.hpp"

namespace kestrum {
namespace {

constexpr float kRowMargins = 44.0f;
constexpr float kWarningWidth = 300.0f;
constexpr ImU32 kWarningColour = IM_COL32(255, 122, 122, 255);  // as the model panel's warnings

// A button that asks for the next frame when clicked.
bool request_button(const char* label) {
    const bool clicked = ImGui::Button(label);
    if (clicked) request_panel_frame();
    return clicked;
}

void strong_label(const std::string& text) {
    ImGui::PushFont(panel_font(panel_text_size(), true));
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(text.c_str());
    ImGui::PopFont();
}

// The first warning beside the step read-out, shortened to its cell; hovering shows them all.
void start_warning_cell(const std::string& warnings) {
    const std::string first = warnings.substr(0, warnings.find('\n'));
    const auto measure = [](std::string_view text) { return ImGui::CalcTextSize(text.data(), text.data() + text.size()).x; };
    const std::string shown = elided_text(first, kWarningWidth, measure);
    ImGui::AlignTextToFramePadding();
    ImGui::PushStyleColor(ImGuiCol_Text, kWarningColour);
    ImGui::TextUnformatted(shown.c_str());
    ImGui::PopStyleColor();
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", warnings.c_str());
}

}  // namespace

bool run_buttons(AppState& state) {
    const std::string label(main_button_label(state.run_wanted, state.run_info.has_value(), state.grid_report.has_value()));
    const bool enabled = state.scene_source.has_value() && !state.opened_recording && !state.recording_progress;
    ImGui::BeginDisabled(!enabled);
    // The fill stays under the pointer too: it tells the primary action, not the hover.
    ImGui::PushStyleColor(ImGuiCol_Button, kAccentFill);
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, kAccentFill);
    // One id for the three labels, so the button stays the same item when it flips.
    const std::string id = label + "###run";
    if (request_button(id.c_str())) state.run_wanted = !state.run_wanted;
    ImGui::PopStyleColor(2);
    ImGui::EndDisabled();
    // Taken after the click, so that pausing shows "Reset" at once.
    if (!reset_shown(label, state.run_wanted)) return false;
    ImGui::SameLine();
    if (request_button("Reset")) state.stop_request = true;
    return true;
}

float control_row_width(float left, float right) { return round_to_32nd(right) - round_to_32nd(left) - kRowMargins; }

std::string_view main_button_label(bool run_wanted, bool has_run_info, bool has_grid_report) {
    if (run_wanted) return "Pause";
    if (!has_run_info && !has_grid_report) return "Start";
    return "Continue";
}

bool reset_shown(std::string_view main_label, bool run_wanted) { return main_label != "Start" && !run_wanted; }

std::string step_readout(const std::optional<RunStats>& run, bool run_wanted) {
    const std::uint64_t steps = run ? run->steps : 0;
    const std::string rate = run && !run_wanted
                                 ? std::string("Paused")
                                 : fmt::format("{} steps/s", fixed_decimals(run ? run->steps_per_second : 0.0, 1));
    return fmt::format("{} steps \u00b7 {}", format_thousands(steps), rate);
}

void control_bar(AppState& state, float right) {
    run_buttons(state);
    if (state.changes_pending) {
        ImGui::SameLine();
        if (request_button("Apply")) state.apply_request = true;
        ImGui::SameLine();
        if (request_button("Discard changes")) state.discard_request = true;
    }
    ImGui::SameLine();
    strong_label(step_readout(state.run_info, state.run_wanted));
    if (const auto warnings = start_warnings(state)) {
        ImGui::SameLine();
        start_warning_cell(*warnings);
    }
    if (state.last_error) {
        ImGui::SameLine();
        if (request_button("Send report\u2026")) state.report_request = true;
        if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", kSendReportHover);
    }
    ImGui::SameLine();
    status_bar(state, right);
}

std::optional<std::string> start_warnings(const AppState& state) {
    if (state.run_wanted || state.run_info || state.grid_report || !state.setup_summary) return std::nullopt;
    // A plan that cannot be made (a model in the wrong unit often gives one) refuses Start.
    if (!*state.setup_summary) {
        // Such a plan carries no warnings, so the unit's hint comes from the placed model itself.
        const std::string refused = fmt::format("\u26a0 {}", state.setup_summary->error());
        if (!state.model_summary) return refused;
        const std::array<double, 3>& extents = state.model_summary->extents;
        const auto unit = model_size_warning(*std::max_element(extents.begin(), extents.end()));
        return unit ? *unit + "\n" + refused : refused;
    }
    const std::vector<std::string>& warnings = (**state.setup_summary).warnings;
    if (warnings.empty()) return std::nullopt;
    return fmt::format("{}", fmt::join(warnings, "\n"));
}

void control_bar_row(AppState& state) {
    const ImVec2 screen = ImGui::GetIO().DisplaySize;
    const float width = control_row_width(0.0f, screen.x);
    const float left = ImGui::GetCursorScreenPos().x;
    ImGui::BeginGroup();
    control_bar(state, left + width);
    ImGui::EndGroup();
}

}  // namespace kestrum
