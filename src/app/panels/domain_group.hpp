#pragma once
// The tunnel around the model and what a run of it costs, as the "Model & tunnel" panel
// shows them: the domain preset with the distances and the ground, the symmetry plane, the
// estimates box (smallest cell, GPU and system memory) with its GPU-memory warning, and the
// summary lines of the current setup.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <imgui.h>

#include "app/project/scene_source.hpp"
#include "app/shell/settings.hpp"
#include "app/sim/run_setup.hpp"
#include "app/sim/run_stats.hpp"

namespace kestrum {

struct AppState;

using RunPlan = std::optional<std::expected<SetupSummary, std::string>>;

// The ground choices of the panel; a stored "1" (no-slip) is not offered.
inline constexpr SettingOption kGroundOptions[] = {
    {"0", "None \u00b7 free-flight"},
    {"2", "Moving ground (rolling road)"},
    {"3", "Stationary ground \u00b7 wall model (log law)"},
};

// The least lateral distance in reference lengths: 0 when KESTRUM_SIDE0 is exactly "1",
// else 0.5; read anew at each call.
double lateral_distance_minimum();

// What the estimates box shows.
struct Estimates {
    std::string smallest_cell = "\u2014";
    std::string gpu_memory = "\u2014";
    std::string system_memory = "\u2014";
    std::optional<std::string> plan_error{};     // the "(!)" mark's hover text
    std::optional<std::string> gpu_warning{};    // present: the GPU figure is drawn in red
};

// The estimates for the run's reported grid, else the run plan, else none of them, with
// the budgets (GB) that the GPU warning and the Freeze loop's share are judged against.
Estimates estimates_of(const std::optional<GridReport>& grid, const RunPlan& plan, const Settings& settings,
                       double gpu_budget_gb, double ram_budget_gb);

// The hover text of an estimate above the GPU budget of `budget_gb`.
std::string gpu_warning_text(double budget_gb);

// One line of the setup summary.
struct SummaryLine {
    std::string text;
    bool warning = false;  // red; else a hint line
};

// The lines under the domain header: the tunnel size, the plan's warnings, the model's note
// and the symmetry warning; none without a plan or a model.
std::vector<SummaryLine> setup_summary_lines(const RunPlan& plan, const std::optional<ModelSummary>& model,
                                             std::string_view sym);

// "⚠ Model exceeds 10% symmetry tolerance ({:.0} % asymmetric)" when the model was found more
// than 10 % asymmetric and the symmetry plane is on.
std::optional<std::string> symmetry_warning(const ModelSummary& model, std::string_view sym);

// The domain preset, the distance and ground grid, the wheels of a moving ground (only with
// a model loaded) and the symmetry row.
void domain_group(AppState& state);

// The four distances (only for "custom") and the ground row with the clearance, which is
// greyed without a ground.
void domain_grid(Settings& settings);

// The three estimates with their marks.
void estimates_box(const AppState& state);

// The summary lines and the "Details" header with the plan's details text.
void setup_summary_block(const AppState& state);

}  // namespace kestrum
