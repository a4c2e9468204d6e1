#pragma once
// What stands between the settings and a running solver: whether the settings can run, the
// run's settings in solver terms, the run summary with its warnings, the memory check, the
// level boxes for the view, the tunnel fitted to a new model, the wheels of a moving floor
// and the allowed range of a wind-speed change.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "amr/run_settings.hpp"
#include "app/shell/settings.hpp"
#include "app/view/view_domain.hpp"
#include "core/solver_mode.hpp"
#include "geometry/mesh/mesh.hpp"
#include "moving/vehicle_wheel.hpp"
#include "refine/plan/physical_setup.hpp"

namespace kestrum {

// A run's settings in solver terms; every solver command carries it.
struct RunDescription {
    bool anchored = false;
    double anchor_x = 0.0;
    double anchor_y = 0.0;
    double anchor_z = 0.0;
    double anchor_clearance = 0.0;
    std::vector<TunnelWheel> wheels;  // only with a moving floor
    std::string solver_mode;
    std::string cell_levels;
    std::string up;
    std::string front;
    std::string floor;  // "off", "no-slip", "moving" or "stationary"
    double speed_kmh = 0.0;
    double length = 0.0;      // m
    double cell_min = 0.0;    // mm
    double unit_scale = 0.0;  // metres per model unit
    double dom_front = 0.0;   // reference lengths
    double dom_back = 0.0;
    double dom_side = 0.0;
    double dom_top = 0.0;
    double clearance = 0.0;  // m
    double shift_x = 0.0;
    double shift_y = 0.0;
    double shift_z = 0.0;
    double ref_margin = 1.0;
    double ref_len = 1.0;
    bool symmetry = false;
};

// The floor-and-levels configuration that the planner and the model builders read: the
// planner's tunnel record, plus the experimental floor contact of the Fast and Mid models,
// which an in-process run never uses.
struct RunConfig {
    TunnelSpec tunnel;
    bool floor_contact = false;
};

struct SetupSummary {
    std::vector<std::string> warnings;
    std::string summary;
    std::uint64_t total_cells = 0;  // all levels
    double finest_cell_mm = 0.0;
    std::uint64_t gpu_bytes = 0;  // with the window's share
    double tunnel_length = 0.0;   // m
    double tunnel_height = 0.0;
    double tunnel_width = 0.0;
    double frontal_area = 0.0;      // m²
    double flow_through_s = 0.0;    // seconds per flow-through
    double updates_per_step = 0.0;  // cell updates per coarse step
    std::uint64_t refinement_levels = 0;  // levels below the coarse one
};

// The solver named by a settings text ("fast", "mid", "precise"); none for anything else.
std::optional<SolverMode> solver_mode_of(std::string_view text);

// Metres per model unit from the unit text; 0.001 when the text is not a number.
double unit_metres(std::string_view unit_text);

// The wind speed in km/h from a value in "mph", "ms" or (anything else) km/h.
double speed_kmh_of(double speed, std::string_view speed_unit);

// A whole text as an unsigned 32-bit decimal with at most one leading "+".
std::expected<std::uint32_t, std::string> parse_u32_text(std::string_view text);
// The same for an unsigned 64-bit number.
std::expected<std::uint64_t, std::string> parse_u64_text(std::string_view text);

// Why a run of this solver text and wind speed cannot start; none when it can.
std::optional<std::string> start_refusal(std::string_view solver_mode, double speed_kmh);

// The two hard conditions of a run (a solver chosen, wind 30–330 km/h), then the run's
// description; `scale` multiplies the unit (the loaded model's import scale, else 1).
std::expected<RunDescription, std::string> check_start(const Settings& settings, double scale);

// The planner's configuration of a description for a model of the given placed extents (m).
std::expected<RunConfig, std::string> run_floor_levels_config(const RunDescription& description,
                                                              const std::array<double, 3>& extents);

// GPU bytes of a Fast or Mid run with these cells per level (coarse first) on a coarse grid
// of `coarse_nx` × `coarse_ny` cells, without the window's share.
std::uint64_t fast_mid_gpu_bytes(SolverMode mode, std::span<const std::uint64_t> level_cells,
                                 std::uint32_t coarse_nx, std::uint32_t coarse_ny, unsigned population_bytes);

// "{:.1} GB" from 1 GB up, else "{} MB".
std::string gpu_memory_text(std::uint64_t bytes);

// "{} s" below 90 s, "{:.1} min" below 600 s, "{:.0} min" from there.
std::string flow_through_text(double seconds);

// The numbers the setup warnings are judged on.
struct WarningInputs {
    double largest_extent_m = 0.0;
    double blockage_percent = 0.0;
    double dom_back = 0.0;
    double clearance_cells = 0.0;
    bool floor_on = false;
    double available_gb = 0.0;
    std::uint64_t gpu_bytes = 0;
};

// The warnings in the order the summary lists them.
std::vector<std::string> setup_warning_texts(const WarningInputs& inputs);

// The warning of a model whose size suggests the wrong file unit, if its largest extent does.
std::optional<std::string> model_size_warning(double largest_extent_m);

// The run summary for the settings and model, or the text that explains why there is none.
std::expected<SetupSummary, std::string> setup_warnings(const Settings& settings, const TriangleMesh& mesh,
                                                        double scale);

// Refuses a run whose estimate does not fit the GPU memory.
std::expected<void, std::string> check_gpu_memory(const Settings& settings, const TriangleMesh& mesh,
                                                  double scale);

// The refinement level boxes the current settings would give, for the view.
std::expected<ViewDomain, std::string> plan_level_boxes(const Settings& settings, const TriangleMesh& mesh,
                                                        double scale);

// Fits the reference length and the tunnel distances to a newly placed model.
void auto_size_domain(Settings& settings, const TriangleMesh& mesh, double scale);

// The enabled model wheels whose axle lies within 60° of the lateral axis, in the tunnel
// frame in metres; none unless the floor moves and the model places.
std::vector<TunnelWheel> wheels_in_tunnel_frame(const TriangleMesh& mesh, const Settings& settings, double scale,
                                                std::span<const std::pair<VehicleWheel, bool>> model_wheels);

// The inflow speed in lattice units of a solver named as the settings name it.
double lattice_inflow_speed_of(std::string_view solver_mode);

// The lowest and highest wind (km/h) a run started at `v` km/h takes without a restart.
std::pair<double, double> live_speed_range_of(double v, bool precise);

// The speed factor after a requested wind-speed change during a run: at most half the run's
// speed down, at most 1.5× (and the lattice's limit) up, always within 30–330 km/h.
double clamp_speed_change(double current_factor, bool change_requested, double new_kmh, double base_kmh,
                          std::string_view solver_mode);

}  // namespace kestrum
