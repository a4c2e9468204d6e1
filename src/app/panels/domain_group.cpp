/*
 * Draws the controls for the tunnel, the box of cost estimates and the setup summary. The texts
 * are worked out by functions that take plain values and draw nothing, such as estimates_of and
 * setup_summary_lines; the drawing functions then place the results. The controls write straight
 * into the settings, while the estimates and the summary only read the state. Nothing is kept here
 * between calls, so a changed setting, plan or solver report shows at the next draw.
 */
#include "app/panels/domain_group.hpp"

#include <fmt/format.h>

#include <string_view>

#include "app/panels/panels.hpp"
#include "app/panels/wheels_group.hpp"
#include "app/record/freeze_loop.hpp"
#include "app/shell/app_state.hpp"
#include "app/shell/vram.hpp"
#include "core/decimal_text.hpp"
#include "refine/plan/physical_setup.hpp"

namespace kestrum {
namespace {

constexpr ImU32 kWarningColour = IM_COL32(255, 122, 122, 255);
constexpr ImU32 kOverBudgetColour = IM_COL32(255, 92, 92, 255);
constexpr ImU32 kPlanErrorColour = IM_COL32(255, 181, 71, 255);
constexpr int kEstimateSize = 12;

// The GPU keeps about this much for the window beside a run.
constexpr double kWindowShareBytes = 500'000'000.0;

// Bytes per cell of the time-averaged flow that "Flow 2" smoke or mean-flow vortices keep.
constexpr double kMeanFlowBytesPerCell = 20.0;

// The figures that a solver report and a run plan have in common, so that estimates_of can treat
// both sources alike.
struct GridInputs {
    double smallest_cell_mm = 0.0;
    std::uint64_t cells = 0;
    std::uint64_t gpu_bytes = 0;
};

// The solver's own report wins over the plan's forecast. The plan has two layers: the outer
// optional is empty when there is no plan, and the inner expected holds an error when the plan was
// refused. Both cases give no figures, and the outer layer must be tested first.
std::optional<GridInputs> grid_inputs(const std::optional<GridReport>& grid, const RunPlan& plan) {
    if (grid) return GridInputs{grid->finest_cell_mm, grid->cells, grid->gpu_bytes};
    if (plan && plan->has_value()) {
        const SetupSummary& summary = **plan;
        return GridInputs{summary.finest_cell_mm, summary.total_cells, summary.gpu_bytes};
    }
    return std::nullopt;
}

// The text goes through "%s" because it can hold a per cent sign, as the symmetry warning does,
// which ImGui would otherwise read as a format.
void coloured_text(ImU32 colour, const std::string& text) {
    ImGui::PushStyleColor(ImGuiCol_Text, colour);
    ImGui::TextWrapped("%s", text.c_str());
    ImGui::PopStyleColor();
}

// One estimate: the label as a hint on the left, the value in strong 12-point text at the
// right end of the box; returns with the value as the last item.
void estimate_row(const char* label, const std::string& value, float inner_width, std::optional<ImU32> colour) {
    // Taken before the label moves the cursor, since the value is placed from the row's start:
    // with an inner width of 200, a value 60 wide starts 140 to the right of it.
    const float left = ImGui::GetCursorPosX();
    hint_text(label);
    ImGui::SameLine();
    ImGui::PushFont(panel_font(kEstimateSize, true));
    // Measured only after the font is pushed, because CalcTextSize uses the current font; with the
    // label's font the right edge would not line up.
    const float width = ImGui::CalcTextSize(value.c_str()).x;
    ImGui::SetCursorPosX(left + inner_width - width);
    if (colour) ImGui::PushStyleColor(ImGuiCol_Text, *colour);
    ImGui::TextUnformatted(value.c_str());
    if (colour) ImGui::PopStyleColor();
    ImGui::PopFont();
}

}  // namespace

double lateral_distance_minimum() { return side_limit_zero() ? 0.0 : 0.5; }

std::string gpu_warning_text(double budget_gb) {
    return fmt::format(
        "More than the {} GB GPU memory (with about 0.5 GB for the window): use a larger smallest cell or "
        "fewer levels.",
        fixed_decimals(budget_gb, 1));
}

Estimates estimates_of(const std::optional<GridReport>& grid, const RunPlan& plan, const Settings& settings,
                       double gpu_budget_gb, double ram_budget_gb) {
    Estimates estimates;
    // A refusal does not end the function: if the solver has reported a grid, the figures are
    // still filled in and appear together with the error mark.
    if (plan && !plan->has_value()) estimates.plan_error = plan->error();
    const std::optional<GridInputs> inputs = grid_inputs(grid, plan);
    // Leaves the three figures at their default dashes, with the plan error if there was one.
    if (!inputs) return estimates;
    estimates.smallest_cell = fmt::format("{} mm", fixed_decimals(inputs->smallest_cell_mm, 2));
    estimates.gpu_memory = gpu_memory_text(inputs->gpu_bytes);
    const FreezeEstimate freeze = freeze_clip_estimate(settings, inputs->cells, inputs->gpu_bytes, gpu_budget_gb, ram_budget_gb);
    const bool mean_flow = settings.particle_flow == "early" || settings.vortex_flow == "avg";
    // System memory is the Freeze loop's frames plus, when a display needs the averaged flow, 20
    // bytes a cell: 10 million cells add 200 MB.
    const double ram = freeze.capacity * freeze.frame_bytes +
                       (mean_flow ? kMeanFlowBytesPerCell * static_cast<double>(inputs->cells) : 0.0);
    estimates.system_memory = gpu_memory_text(static_cast<std::uint64_t>(ram));
    // The budget counts in decimal gigabytes and the test is strict. With 8 GB, a run of exactly
    // 7.5 billion bytes passes and one byte more sets the warning.
    if (static_cast<double>(inputs->gpu_bytes) + kWindowShareBytes > gpu_budget_gb * 1e9)
        estimates.gpu_warning = gpu_warning_text(gpu_budget_gb);
    return estimates;
}

std::optional<std::string> symmetry_warning(const ModelSummary& model, std::string_view sym) {
    // Written as a negated comparison so that an asymmetry that is not a number gives no warning
    // either. Exactly 0.1 is still within the tolerance.
    if (!model.symmetry_tested || sym != "1" || !(model.asymmetry > 0.1)) return std::nullopt;
    // The asymmetry is a fraction, so 0.25 is shown as 25 %.
    return fmt::format("\u26a0 Model exceeds 10% symmetry tolerance ({} % asymmetric)",
                       fixed_decimals(100.0 * model.asymmetry, 0));
}

std::vector<SummaryLine> setup_summary_lines(const RunPlan& plan, const std::optional<ModelSummary>& model,
                                             std::string_view sym) {
    std::vector<SummaryLine> lines;
    // Later code relies on this: a list that is not empty proves that the plan holds a value.
    // setup_summary_block reads the plan's details on that ground.
    if (!plan || !plan->has_value() || !model) return lines;
    const SetupSummary& summary = **plan;
    lines.push_back({fmt::format("Tunnel {} \u00d7 {} \u00d7 {} m", fixed_decimals(summary.tunnel_length, 1),
                                 fixed_decimals(summary.tunnel_height, 1), fixed_decimals(summary.tunnel_width, 1)),
                     false});
    for (const std::string& warning : summary.warnings) lines.push_back({warning, true});
    if (model->warning) lines.push_back({*model->warning, true});
    if (auto warning = symmetry_warning(*model, sym)) lines.push_back({std::move(*warning), true});
    return lines;
}

void domain_grid(Settings& settings) {
    // end_panel_grid is called only after begin_panel_grid has returned true, so this early return
    // must stay ahead of every cell.
    if (!begin_panel_grid("domainGrid")) return;
    if (settings.domain_preset == "custom") {
        struct Distance {
            const char* label;
            double& value;
            double min;
            double max;
        };
        // Each entry refers to the setting itself, so its row edits the setting in place. The
        // table is rebuilt at every call, which also lets the lateral minimum be read afresh.
        const Distance distances[] = {
            {"Upstream (D)", settings.dom_front, 1.0, 20.0},
            {"Downstream (D)", settings.dom_back, 2.0, 40.0},
            {"Lateral, each side (D)", settings.dom_side, lateral_distance_minimum(), 20.0},
            {"Above (D)", settings.dom_top, 0.5, 20.0},
        };
        for (const Distance& distance : distances) {
            ImGui::TableNextColumn();
            settings_row(distance.label, distance.value, distance.min, distance.max, 0.5);
        }
    }
    ImGui::TableNextColumn();
    // The combo works on a copy, and the setting is written through set only when combo_row
    // returns true.
    std::string ground(settings.floor.value());
    if (combo_row("floor", "Ground", ground, kGroundOptions, false, [](std::string_view) { return true; }))
        settings.floor.set(ground);
    ImGui::TableNextColumn();
    // Tested after the ground row, so choosing or removing the ground greys or frees the clearance
    // in the same frame. EndDisabled is needed in both cases, since BeginDisabled opens a scope
    // even when its condition is false.
    ImGui::BeginDisabled(settings.floor == "0");
    settings_row("Ground clearance (m)", settings.clearance, 0.0, 10.0, 0.01);
    ImGui::EndDisabled();
    end_panel_grid();
}

void domain_group(AppState& state) {
    Settings& settings = state.settings;
    combo_row("domainPreset", "Domain", settings.domain_preset);
    domain_grid(settings);
    // Comes after domain_grid, so the wheels follow a ground chosen in this very frame.
    if (state.model_summary && settings.floor == "2") wheels_header(state, wheel_unit_factor(settings.unit.value()));
    combo_row("sym", "Symmetry", settings.sym);
}

void estimates_box(const AppState& state) {
    const Settings& settings = state.settings;
    const Estimates estimates = estimates_of(state.grid_report, state.setup_summary, settings,
                                             gpu_memory_budget(settings.gpu_mem), ram_budget(settings.ram_mem));
    outlined_box([&](float inner_width) {
        const float left = ImGui::GetCursorPosX();
        estimate_row("Actual smallest cell", estimates.smallest_cell, inner_width, std::nullopt);
        if (estimates.plan_error) {
            // The mark stands just left of the value.
            const float value_left = ImGui::GetItemRectMin().x - ImGui::GetWindowPos().x + ImGui::GetScrollX();
            ImGui::SameLine();
            // The mark must be measured and drawn in the same font, so the push comes before
            // CalcTextSize.
            ImGui::PushFont(panel_font(kEstimateSize, true));
            const float mark_width = ImGui::CalcTextSize("(!)").x;
            // The item rectangle is in screen coordinates and the cursor in window coordinates,
            // hence the window position and scroll in value_left. With the value at 300, a mark 20
            // wide and a spacing of 8, the mark starts at 272.
            ImGui::SetCursorPosX(value_left - mark_width - ImGui::GetStyle().ItemSpacing.x);
            ImGui::PushStyleColor(ImGuiCol_Text, kPlanErrorColour);
            ImGui::TextUnformatted("(!)");
            ImGui::PopStyleColor();
            ImGui::PopFont();
            // Refers to the last item drawn, which is the mark, so it has to stay ahead of the
            // next row.
            if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", estimates.plan_error->c_str());
        }
        // Returns to the x at which the first row began, because estimate_row measures its right
        // end from the cursor.
        ImGui::SetCursorPosX(left);
        const auto gpu_colour = estimates.gpu_warning ? std::optional(kOverBudgetColour) : std::nullopt;
        estimate_row("Estimated VRAM", estimates.gpu_memory, inner_width, gpu_colour);
        // estimate_row leaves the value as the last item, so the tooltip belongs to the figure and
        // not to its label.
        if (estimates.gpu_warning && ImGui::IsItemHovered()) ImGui::SetTooltip("%s", estimates.gpu_warning->c_str());
        ImGui::SetCursorPosX(left);
        estimate_row("Estimated RAM", estimates.system_memory, inner_width, std::nullopt);
    });
}

void setup_summary_block(const AppState& state) {
    const std::vector<SummaryLine> lines = setup_summary_lines(state.setup_summary, state.model_summary,
                                                               state.settings.sym.value());
    if (lines.empty()) return;
    for (const SummaryLine& line : lines) {
        if (line.warning)
            coloured_text(kWarningColour, line.text);
        else
            hint_text(line.text);
    }
    // Both dereferences rest on the return above: there are lines only when the plan exists and
    // was not refused.
    if (ImGui::CollapsingHeader("Details")) ImGui::TextWrapped("%s", (*state.setup_summary)->summary.c_str());
}

}  // namespace kestrum
