/*
 * Turns the user's settings and a loaded mesh into a checked run description, a refinement plan
 * and the texts shown before a start. Data flows from Settings through check_start to a
 * RunDescription, then through place_model and run_floor_levels_config to plan_refinement;
 * plan_run ties these steps together for both setup_warnings and plan_level_boxes. setup_warnings
 * derives memory, blockage and time figures from the plan, and check_gpu_memory compares its
 * memory figure with the budgets. auto_size_domain works the other way and writes fitted distances
 * and a reference length back into the settings. Failures travel as texts in std::expected rather
 * than as exceptions.
 */
#include "app/sim/run_setup.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "app/project/json.hpp"
#include "app/shell/gpu_setup.hpp"
#include "app/shell/vram.hpp"
#include "app/sim/solver_rates.hpp"
#include "core/decimal_text.hpp"
#include "core/grid_dims.hpp"
#include "core/refinement_factors.hpp"
#include "core/saturating_cast.hpp"
#include "geometry/mesh/placement.hpp"
#include "geometry/voxel/voxel_error.hpp"
#include "precise/precise_base_gpu.hpp"
#include "refine/plan/refinement_plan.hpp"
#include "platform/environment.hpp"

namespace kestrum {
namespace {

// Added to the solver's own estimate in setup_warnings, so the summary, the memory warning and the
// refusal in check_gpu_memory all count it.
constexpr std::uint64_t kWindowGpuBytes = 110'000'000;

std::string mesh_text(MeshError error) { return std::string(message(error)); }

// Float to unsigned 64-bit: NaN and negatives to 0, too large to the maximum.
std::string floor_text(std::string_view floor) {
    // These words must stay the same as the ones floor_kind_of compares with, because the
    // description carries the floor as text between the two. A number not listed here, "0"
    // included, becomes "off".
    if (floor == "1") return "no-slip";
    if (floor == "2") return "moving";
    if (floor == "3") return "stationary";
    return "off";
}

// Reads back the words of floor_text; "off" and unknown words both end as no floor.
FloorKind floor_kind_of(std::string_view floor) {
    if (floor == "moving") return FloorKind::moving;
    if (floor == "stationary") return FloorKind::stationary;
    if (floor == "no-slip") return FloorKind::no_slip;
    return FloorKind::none;
}

// One positive coordinate is enough. All zero or negative means that no anchor is set, so an
// anchor at the exact origin cannot be expressed.
bool is_anchored(double x, double y, double z) { return x > 0.0 || y > 0.0 || z > 0.0; }

// The settings placed and planned as a run of `mode` would be.
struct PlannedRun {
    RunDescription description;
    // The parsed axes are kept beside the placement because frontal_area needs them again after
    // planning.
    SignedAxis up;
    SignedAxis front;
    Placement placement;
    RefinementPlan plan;
};

// Works on a copy of the settings, so the caller's stay as they are. Each step needs the one
// before: the description gives unit scale and axes, the placement gives the extents, and both go
// into the tunnel that is planned. The first failure ends the chain with its text.
std::expected<PlannedRun, std::string> plan_run(const Settings& settings, const TriangleMesh& mesh, double scale,
                                                SolverMode mode, bool check_as_fast) {
    Settings checked = settings;
    checked.stop_when.set("never");
    // Changes the mode text that check_start sees and stores in the description; the plan below is
    // still made for `mode`.
    if (check_as_fast) checked.solver_mode.set("fast");
    auto description = check_start(checked, scale);
    if (!description) return std::unexpected(description.error());

    const auto up = parse_axis(description->up);
    const auto front = parse_axis(description->front);
    if (!up) return std::unexpected(mesh_text(up.error()));
    if (!front) return std::unexpected(mesh_text(front.error()));
    const auto placement = place_model(mesh.min, mesh.max, description->unit_scale, *up, *front);
    if (!placement) return std::unexpected(mesh_text(placement.error()));

    const auto config = run_floor_levels_config(*description, placement->extents);
    if (!config) return std::unexpected(config.error());
    RefinementOptions options{.margin_factor = refinement_margin_factor(),
                              .downstream_factor = refinement_downstream_factor()};
    auto plan = plan_refinement(config->tunnel, options, mode);
    if (!plan) return std::unexpected(message(plan.error()));
    // A plan can come back successfully and still name a level that found no room, so this needs
    // its own test before the plan is used.
    if (plan->unfit_level) {
        return std::unexpected(fmt::format("Refinement level {} does not fit the tunnel.", plan->unfit_level->level));
    }
    return PlannedRun{std::move(*description), *up, *front, *placement, std::move(*plan)};
}

// Result is in plan order, coarsest level first, which setup_warnings relies on when it weights
// level l by 2^l. A zero dimension is reported apart from an overflowing product, so the user sees
// which of the two happened.
std::expected<std::vector<std::uint64_t>, std::string> cells_per_level(const RefinementPlan& plan) {
    std::vector<std::uint64_t> cells;
    for (const RefinementLevel& level : plan.levels) {
        if (level.nx == 0 || level.ny == 0 || level.nz == 0) {
            return std::unexpected(std::string(message(GridError::ZeroDimension)));
        }
        const auto count = checked_cell_count(level.nx, level.ny, level.nz);
        if (!count) return std::unexpected(std::string(message(GridError::CellCountOverflow)));
        cells.push_back(*count);
    }
    return cells;
}

std::expected<std::uint64_t, std::string> precise_bytes(const RefinementPlan& plan) {
    std::vector<PreciseLevelShape> shapes;
    for (const RefinementLevel& level : plan.levels) {
        PreciseLevelShape shape;
        shape.dims = {level.nx, level.ny, level.nz};
        // A level without a parent box keeps an empty optional in its shape.
        if (level.parent_box) shape.parent_box = PreciseParentBox{level.parent_box->lo, level.parent_box->hi};
        shapes.push_back(shape);
    }
    return precise_memory_estimate(shapes, population_value_bytes());
}

std::string plain_number(double value) {
    std::string text;
    write_json_number(value, text);
    return text;
}

std::string refinement_text(const RefinementPlan& plan, std::span<const std::uint64_t> cells,
                            std::uint64_t total) {
    // Counts the levels under the coarse one. The plan must hold at least one level, or the
    // subtraction wraps; setup_warnings calls this with two or more.
    const std::size_t below = plan.levels.size() - 1;
    std::string per_level;
    for (const std::uint64_t count : cells) {
        if (!per_level.empty()) per_level += " / ";
        per_level += fmt::format("{} M", fixed_decimals(static_cast<double>(count) / 1e6, 2));
    }
    return fmt::format(
        " · {} refinement level{} down to {} mm · cells per level {} (total {} M) · coupling B · "
        "conservative coupling (Rohde, volumetric)",
        below, below == 1 ? "" : "s", fixed_decimals(plan.levels.back().dx * 1000.0, 1), per_level,
        fixed_decimals(static_cast<double>(total) / 1e6, 2));
}

// The lateral and upper distance (in D) that gives the target blockage, found by bisection.
double fitted_distance(const Settings& settings, const Placement& placement, double area) {
    // All lengths below are in units of D, so `needed` is the tunnel section in D² at which the
    // model fills the target share. With an area of 1 m², D = 1 m and a target of 0.05 it is 20.
    const double d = settings.length;
    const double target = settings.domain_preset == "small" ? 0.09 : 0.05;
    const double needed = area / (d * d) / target;
    const bool floor_on = settings.floor != "0";
    // With a floor the model stands `lift` above it, and that gap belongs to the tunnel height; a
    // negative gap counts as 0.
    const double lift = floor_on ? std::max((settings.clearance - settings.shift_y) / d, 0.0) : 0.0;
    const double top = lift + placement.extents[1] / d;
    const double width = placement.extents[2] / d;
    double lo = 0.0;
    double hi = 20.0;
    // The section grows with h, so halving works: `hi` keeps a distance that is large enough, and
    // 48 halvings of 20 leave a gap far below the rounding at the end. If even 20 D is too small,
    // `hi` stays 20.
    for (int step = 0; step < 48; ++step) {
        const double h = 0.5 * (lo + hi);
        // With a floor, h is added once to the height, since the tunnel ends at the ground;
        // without one it is added above and below. Both cases add it on the two sides.
        const double section = floor_on ? (top + h) * (2.0 * h + width) : (2.0 * h + top) * (width + 2.0 * h);
        if (needed > section) {
            lo = h;
        } else {
            hi = h;
        }
    }
    // The "auto" preset does not go below 2.5 D. For a 1 × 1 D model without a floor and `needed`
    // = 20, (2h + 1)² = 20 gives h ≈ 1.736, which "auto" raises to 2.5. With "small" `needed` is
    // 11.11 and h ≈ 1.1667 is kept.
    const double t = settings.domain_preset == "auto" ? std::max(hi, 2.5) : std::max(hi, 0.05);
    return std::round(t * 10000.0) / 10000.0;
}

// The distances in front of and behind the model are fixed; just the side and top follow the
// fitted value. All are in units of D.
void set_distances(Settings& settings, double lateral) {
    settings.dom_front = 2.5;
    settings.dom_back = 6.5;
    settings.dom_side = lateral;
    settings.dom_top = lateral;
}

}  // namespace

// Matches the exact lower-case words. Callers decide what an unknown word means: a refusal in
// start_refusal, Fast in lattice_inflow_speed_of.
std::optional<SolverMode> solver_mode_of(std::string_view text) {
    if (text == "fast") return SolverMode::Fast;
    if (text == "mid") return SolverMode::Mid;
    if (text == "precise") return SolverMode::Precise;
    return std::nullopt;
}

// Metres per file unit; text that does not parse counts as millimetres.
double unit_metres(std::string_view unit_text) { return parse_f64_text(unit_text).value_or(0.001); }

// A unit other than "mph" or "ms" is taken as km/h already. 10 with "ms" gives 36.
double speed_kmh_of(double speed, std::string_view speed_unit) {
    if (speed_unit == "mph") return speed * 1.609344;
    if (speed_unit == "ms") return speed * 3.6;
    return speed;
}

// Accepts one leading plus sign and digits, nothing else: no spaces, no minus. Leading zeros are
// fine.
std::expected<std::uint64_t, std::string> parse_u64_text(std::string_view text) {
    if (text.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
    if (text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::unexpected(std::string("invalid digit found in string"));
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
        // Both steps can overflow on their own. For "18446744073709551616" the multiplication
        // still fits and adding the final 6 goes over the limit.
        if (__builtin_mul_overflow(value, std::uint64_t{10}, &value) ||
            __builtin_add_overflow(value, static_cast<std::uint64_t>(c - '0'), &value)) {
            return std::unexpected(std::string("number too large to fit in target type"));
        }
    }
    return value;
}

std::expected<std::uint32_t, std::string> parse_u32_text(std::string_view text) {
    const auto value = parse_u64_text(text);
    if (!value) return std::unexpected(value.error());
    if (*value > std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(std::string("number too large to fit in target type"));
    }
    return static_cast<std::uint32_t>(*value);
}

std::optional<std::string> start_refusal(std::string_view solver_mode, double speed_kmh) {
    if (!solver_mode_of(solver_mode)) return "Select Fast, Mid or Precise to start.";
    // Written as a negated range so that a NaN speed, for which both comparisons are false, is
    // refused too. 30 and 330 themselves pass.
    if (!(speed_kmh >= 30.0 && speed_kmh <= 330.0)) {
        return "Wind speed must be 30–330 km/h (8.3–91.7 m/s, 18.6–205.1 mph).";
    }
    return std::nullopt;
}

// The gate before a run: nothing is copied until mode and speed are accepted. `scale` is an extra
// factor on the file unit, so unit_scale takes raw mesh coordinates to metres.
std::expected<RunDescription, std::string> check_start(const Settings& settings, double scale) {
    const double speed_kmh = speed_kmh_of(settings.speed, settings.speed_unit.value());
    if (auto refusal = start_refusal(settings.solver_mode.value(), speed_kmh)) return std::unexpected(*refusal);
    RunDescription d;
    d.anchored = is_anchored(settings.anchor_x, settings.anchor_y, settings.anchor_z);
    d.anchor_x = settings.anchor_x;
    d.anchor_y = settings.anchor_y;
    d.anchor_z = settings.anchor_z;
    d.anchor_clearance = settings.anchor_clearance;
    // Wheels enter the description with the moving floor alone; with other floors the list keeps
    // its default.
    if (settings.floor == "2") d.wheels = settings.wheels;
    d.solver_mode = settings.solver_mode.value();
    d.cell_levels = settings.cell_levels.value();
    d.up = settings.up.value();
    d.front = settings.front.value();
    d.floor = floor_text(settings.floor.value());
    d.speed_kmh = speed_kmh;
    d.length = settings.length;
    d.cell_min = settings.cell_min;
    d.unit_scale = scale * unit_metres(settings.unit.value());
    d.dom_front = settings.dom_front;
    d.dom_back = settings.dom_back;
    d.dom_side = settings.dom_side;
    d.dom_top = settings.dom_top;
    d.clearance = settings.clearance;
    d.shift_x = settings.shift_x;
    d.shift_y = settings.shift_y;
    d.shift_z = settings.shift_z;
    d.ref_margin = settings.ref_margin;
    d.ref_len = settings.ref_len;
    d.symmetry = settings.sym == "1";
    return d;
}

// Maps the description to the tunnel the planner takes; `extents` are the placed model's, in
// tunnel axes. The level count is still text here, so it is parsed first and can fail.
std::expected<RunConfig, std::string> run_floor_levels_config(const RunDescription& d,
                                                              const std::array<double, 3>& extents) {
    const auto levels = parse_u32_text(d.cell_levels);
    if (!levels) return std::unexpected(levels.error());
    RunConfig config;
    TunnelSpec& t = config.tunnel;
    // The optional anchor stays empty unless one is set, so its presence alone tells the planner
    // which kind of domain it gets.
    if (d.anchored) {
        t.domain_anchor = DomainAnchor{.x = d.anchor_x, .y = d.anchor_y, .z = d.anchor_z,
                                       .clearance = d.anchor_clearance};
    }
    t.domain_front = d.dom_front;
    t.domain_back = d.dom_back;
    t.domain_side = d.dom_side;
    t.domain_top = d.dom_top;
    t.clearance_m = d.clearance;
    t.model_shift = {d.shift_x, d.shift_y, d.shift_z};
    t.ref_margin = d.ref_margin;
    t.ref_len = d.ref_len;
    t.symmetry = d.symmetry;
    t.floor = floor_kind_of(d.floor);
    t.reference_length = d.length;
    t.model_extents = extents;
    t.speed_kmh = d.speed_kmh;
    t.smallest_cell_mm = d.cell_min;
    t.levels = *levels;
    config.floor_contact = false;
    return config;
}

// Estimates solver memory from cell counts. `population_bytes` is the size of one stored
// population value, and 19 of them belong to a cell. The arithmetic saturates, so a huge grid
// gives a huge figure instead of wrapping to a small one that would pass the memory check.
std::uint64_t fast_mid_gpu_bytes(SolverMode mode, std::span<const std::uint64_t> level_cells,
                                 std::uint32_t coarse_nx, std::uint32_t coarse_ny, unsigned population_bytes) {
    const std::uint64_t populations = 19 * std::uint64_t{population_bytes};
    // An unrefined grid has its own cost per cell. In Fast mode with 4-byte populations it is 13 +
    // 19 × 4 = 89 bytes, so a million cells take 89 MB.
    if (level_cells.size() == 1) {
        const std::uint64_t base = mode == SolverMode::Fast ? 13 : (coarse_ny > coarse_nx ? 29 : 21);
        return saturating_mul(level_cells[0], base + populations);
    }
    std::uint64_t sum = 0;
    std::uint64_t cells = 0;
    for (const std::uint64_t c : level_cells) {
        // Populations are counted for an even number of cells, so an odd level pays for one more;
        // the 44 bytes per cell use the true count.
        const std::uint64_t even = saturating_add(c, c % 2);
        sum = saturating_add(sum, saturating_add(saturating_mul(44, c), saturating_mul(even, populations)));
        cells = saturating_add(cells, c);
    }
    // Two levels of 1000 cells with 4-byte populations sum to 2 × (44,000 + 76,000) = 240,000
    // bytes. Mid makes about 321,600 of it; Fast makes about 292,800 and then takes off 8 bytes
    // per cell, leaving about 276,800.
    if (mode == SolverMode::Mid) return truncate_to_u64(static_cast<double>(sum) * 1.34);
    const std::uint64_t scaled = truncate_to_u64(static_cast<double>(sum) * 1.22);
    const std::uint64_t lattice = saturating_mul(8, cells);
    // The values are unsigned, so the comparison keeps the difference from wrapping below 0.
    return scaled > lattice ? scaled - lattice : 0;
}

std::string gpu_memory_text(std::uint64_t bytes) {
    const double value = static_cast<double>(bytes);
    // Units are decimal. The switch happens before rounding, so 999,600,000 bytes reads "1000 MB".
    if (value >= 1e9) return fmt::format("{} GB", fixed_decimals(value / 1e9, 1));
    return fmt::format("{} MB", static_cast<std::uint64_t>(std::round(value / 1e6)));
}

// Precision drops as the time grows: 45 gives "45 s", 90 gives "1.5 min" and 600 gives "10 min".
std::string flow_through_text(double seconds) {
    if (seconds < 90.0) return fmt::format("{} s", static_cast<std::int64_t>(std::round(seconds)));
    if (seconds < 600.0) return fmt::format("{} min", fixed_decimals(seconds / 60.0, 1));
    return fmt::format("{} min", fixed_decimals(seconds / 60.0, 0));
}

// Catches a wrong file unit by size. Lengths from 0.02 to 50 m pass, and a length of 0 gives no
// warning.
std::optional<std::string> model_size_warning(double length) {
    if (length > 50.0) {
        return fmt::format("⚠ The model is {} m long: is the file unit right (millimetre instead of metre)?",
                           plain_number(length));
    }
    if (length > 0.0 && length < 0.02) {
        return fmt::format("⚠ The model is only {} mm long: is the file unit right (metre instead of millimetre)?",
                           fixed_decimals(length * 1000.0, 1));
    }
    return std::nullopt;
}

// Works on plain numbers so that it needs no mesh or plan. The warnings are independent of each
// other and keep this order.
std::vector<std::string> setup_warning_texts(const WarningInputs& in) {
    std::vector<std::string> warnings;
    if (auto size = model_size_warning(in.largest_extent_m)) warnings.push_back(std::move(*size));
    if (in.blockage_percent > 5.0) {
        warnings.push_back(fmt::format("⚠ Blockage {} %: increase the lateral/upper distance.",
                                       fixed_decimals(in.blockage_percent, 1)));
    }
    if (in.dom_back < 4.0) warnings.emplace_back("⚠ Downstream distance below 4 D: the wake may be cut off.");
    // A clearance of 0 is left out on purpose of the test: the warning concerns a small gap, not a
    // model without one.
    if (in.clearance_cells > 0.0 && in.clearance_cells < 3.0 && in.floor_on) {
        warnings.push_back(fmt::format("⚠ Ground clearance only {} cells: lift unreliable (use at least 3 cells).",
                                       fixed_decimals(in.clearance_cells, 1)));
    }
    const double bytes = static_cast<double>(in.gpu_bytes);
    // Warns before the memory is really full: the need plus 0.5 GB must fit into 80 % of what is
    // available. With 8 GB the limit is 6.4 GB, so an estimate above 5.9 GB warns. The text shows
    // the need with the 0.5 GB included.
    if (in.available_gb * 0.8 * 1e9 < bytes + 5e8) {
        warnings.push_back(fmt::format(
            "⚠ Needs about {} GB of {} GB GPU memory (with the window): it may not fit or run very slowly. "
            "Use a larger smallest cell or fewer levels.",
            fixed_decimals(bytes / 1e9 + 0.5, 1), fixed_decimals(in.available_gb, 1)));
    }
    return warnings;
}

// Plans the run as a start would, without starting it, and fills the summary from that plan. An
// error here means that the settings cannot be planned or measured; mere doubts go into the
// summary's warnings.
std::expected<SetupSummary, std::string> setup_warnings(const Settings& settings, const TriangleMesh& mesh,
                                                        double scale) {
    const auto mode = solver_mode_of(settings.solver_mode.value());
    if (!mode) return std::unexpected(std::string("--solver requires fast, mid or precise"));
    auto run = plan_run(settings, mesh, scale, *mode, false);
    if (!run) return std::unexpected(run.error());
    const RefinementPlan& plan = run->plan;
    const RefinementLevel& coarse = plan.levels.front();

    const auto cells = cells_per_level(plan);
    if (!cells) return std::unexpected(cells.error());
    std::uint64_t gpu_bytes = 0;
    if (*mode == SolverMode::Precise) {
        const auto estimate = precise_bytes(plan);
        if (!estimate) return std::unexpected(estimate.error());
        gpu_bytes = *estimate;
    } else {
        gpu_bytes = fast_mid_gpu_bytes(*mode, *cells, coarse.nx, coarse.ny, population_value_bytes());
    }
    gpu_bytes = saturating_add(gpu_bytes, kWindowGpuBytes);

    const auto area = frontal_area(mesh, run->description.unit_scale, run->up, run->front);
    if (!area) return std::unexpected(mesh_text(area.error()));

    const double dx = coarse.dx;
    const auto& extents = run->placement.extents;
    // With symmetry the grid covers half the tunnel while frontal_area measures the whole mesh, so
    // the section is doubled to compare like with like. For 100 × 80 cells of 0.05 m it is 20 m²,
    // and a 2 m² model blocks 10 %.
    const double section = static_cast<double>(coarse.ny) * coarse.nz * (run->description.symmetry ? 2.0 : 1.0);
    const bool first_level_on_floor =
        plan.levels.size() >= 2 && plan.levels[1].parent_box && plan.levels[1].parent_box->on_floor;
    // If the first refined level reaches the floor, the gap under the model is counted in the
    // finest cells, otherwise in coarse ones.
    const double clearance_cell = first_level_on_floor ? plan.levels.back().dx : dx;

    SetupSummary summary;
    summary.warnings = setup_warning_texts(WarningInputs{
        .largest_extent_m = std::max({extents[0], extents[1], extents[2]}),
        .blockage_percent = *area * 100.0 / (section * dx * dx),
        .dom_back = run->description.dom_back,
        .clearance_cells = run->description.clearance / clearance_cell,
        .floor_on = settings.floor != "0",
        .available_gb = gpu_memory_budget(settings.gpu_mem),
        .gpu_bytes = gpu_bytes,
    });

    const double lattice_speed = lattice_inflow_speed(*mode);
    // Indexes both rate tables, so their entries must follow the numeric order of SolverMode. A
    // measured rate of 0 means none exists yet; the default then stands in and the text calls the
    // time rough.
    const std::size_t mode_index = static_cast<std::size_t>(*mode);
    const double measured = solver_rates()[mode_index];
    constexpr std::array<double, 3> default_rates{1.5e9, 1.0e9, 6.0e8};
    const double rate = measured > 0.0 ? measured : default_rates[mode_index];
    double updates = 0.0;
    std::uint64_t total = 0;
    for (std::size_t l = 0; l < cells->size(); ++l) {
        // Level l takes 2^l steps for each coarse step. Levels of 1 and 2 million cells give 1 + 2
        // × 2 = 5 million updates per coarse step.
        updates += static_cast<double>((*cells)[l]) * std::ldexp(1.0, static_cast<int>(l));
        total = saturating_add(total, (*cells)[l]);
    }

    summary.total_cells = total;
    summary.finest_cell_mm = plan.levels.back().dx * 1000.0;
    summary.gpu_bytes = gpu_bytes;
    summary.tunnel_length = coarse.nx * dx;
    summary.tunnel_height = coarse.ny * dx;
    summary.tunnel_width = coarse.nz * dx;
    summary.frontal_area = *area;
    summary.updates_per_step = updates;
    // The flow needs nx / speed coarse steps to cross the tunnel. With 400 cells, a speed of 0.05
    // and 5 million updates per step at 1e9 updates per second, that is 8000 steps and 40 s.
    summary.flow_through_s = coarse.nx * updates / lattice_speed / rate;
    summary.refinement_levels = plan.levels.size() - 1;

    summary.summary = fmt::format(
        "Tunnel {} × {} × {} m (L × H × W) · {} × {} × {} = {} million cells{} · largest cell {} mm",
        fixed_decimals(summary.tunnel_length, 2), fixed_decimals(summary.tunnel_height, 2),
        fixed_decimals(summary.tunnel_width, 2), coarse.nx, coarse.ny, coarse.nz,
        fixed_decimals(static_cast<double>(cells->front()) / 1e6, 2), run->description.symmetry ? " (half model)" : "",
        fixed_decimals(dx * 1000.0, 1));
    if (plan.levels.size() > 1) summary.summary += refinement_text(plan, *cells, total);
    summary.summary += fmt::format(" · approx. {} GPU memory · ≈{} per flow-through{} · frontal area {} m²",
                                   gpu_memory_text(gpu_bytes), flow_through_text(summary.flow_through_s),
                                   measured > 0.0 ? "" : " (rough, before the first run)", fixed_decimals(*area, 3));
    return summary;
}

std::expected<void, std::string> check_gpu_memory(const Settings& settings, const TriangleMesh& mesh,
                                                  double scale) {
    // Repeats the whole planning, so a grid that cannot be built is refused here as well, before
    // memory is compared.
    const auto summary = setup_warnings(settings, mesh, scale);
    if (!summary) return std::unexpected(fmt::format("Could not build the grid: {}", summary.error()));
    const double needs = static_cast<double>(summary->gpu_bytes) / 1e9;
    const double available = gpu_memory_budget(settings.gpu_mem);
    if (needs > available) {
        return std::unexpected(fmt::format(
            "Not enough GPU memory: needs {} GB, {} GB available. Use a larger smallest cell or fewer levels.",
            fixed_decimals(needs, 1), fixed_decimals(available, 1)));
    }
    // Second, stricter look at what the system grants at this moment. When the query gives
    // nothing, the configured budget above decides alone.
    if (const auto live = query_gpu_memory()) {
        const double budget = static_cast<double>(live->budget) / 1e9;
        if (needs > budget) {
            return std::unexpected(fmt::format(
                "Not enough free GPU memory: needs {} GB, Windows allows about {} GB right now (other "
                "programs use the rest). Close other GPU programs, or use a larger smallest cell or fewer levels.",
                fixed_decimals(needs, 1), fixed_decimals(budget, 1)));
        }
    }
    return {};
}

// Gives the view the boxes of the same plan a run of the selected mode would get, so settings that
// could not start yield an error text instead of boxes.
std::expected<ViewDomain, std::string> plan_level_boxes(const Settings& settings, const TriangleMesh& mesh,
                                                        double scale) {
    const auto mode = solver_mode_of(settings.solver_mode.value());
    if (!mode) return std::unexpected(std::string("--solver requires fast, mid or precise"));
    const auto run = plan_run(settings, mesh, scale, *mode, true);
    if (!run) return std::unexpected(run.error());
    return level_boxes_from_plan(run->plan, run->description.symmetry);
}

// Order matters: the reference length is written first, because fitted_distance measures in that
// length. Bad axes or a failed placement are no error; the steps that need them are skipped or use
// 2.5 D.
void auto_size_domain(Settings& settings, const TriangleMesh& mesh, double scale) {
    const double unit_scale = scale * unit_metres(settings.unit.value());
    const auto up = parse_axis(settings.up.value());
    const auto front = parse_axis(settings.front.value());
    const bool anchored = is_anchored(settings.anchor_x, settings.anchor_y, settings.anchor_z);
    std::optional<Placement> placement;
    if (up && front) {
        if (auto placed = place_model(mesh.min, mesh.max, unit_scale, *up, *front)) placement = *placed;
    }

    std::optional<double> reference;
    if (anchored) {
        // The reference is the larger of height and width, not the length along the flow. It is
        // limited to 0.001–10 m and rounded to millimetres, so 1.23456 becomes 1.235.
        reference = std::max(settings.anchor_y, settings.anchor_z);
    } else if (placement) {
        reference = std::max(placement->extents[1], placement->extents[2]);
    }
    if (reference) settings.length = std::round(std::clamp(*reference, 0.001, 10.0) * 1000.0) / 1000.0;

    const std::optional<std::string> noslip_env = platform::env_value("KESTRUM_FLOOR_NOSLIP");
    const char* noslip = noslip_env ? noslip_env->c_str() : nullptr;
    // No-slip becomes stationary unless KESTRUM_FLOOR_NOSLIP is exactly "1".
    if (settings.floor == "1" && !(noslip && std::string_view(noslip) == "1")) settings.floor.set("3");

    // An anchored domain and the "custom" preset keep the distances they have.
    if (!anchored && settings.domain_preset != "custom") {
        if (!up || !front) {
            set_distances(settings, 2.5);
        } else {
            double lateral = 2.5;
            if (placement) {
                const auto area = frontal_area(mesh, unit_scale, *up, *front);
                if (area && settings.length > 0.0 && *area > 0.0) {
                    lateral = fitted_distance(settings, *placement, *area);
                }
            }
            set_distances(settings, lateral);
        }
    }
    settings.cell_preset.set("custom");
}

// Moves the enabled wheels from file coordinates into the tunnel frame: relative to the centre of
// the mesh's bounding box, turned by the placement's axes, then scaled to metres. Without a moving
// floor, valid axes or a placement the list is empty.
std::vector<TunnelWheel> wheels_in_tunnel_frame(const TriangleMesh& mesh, const Settings& settings, double scale,
                                                std::span<const std::pair<VehicleWheel, bool>> model_wheels) {
    std::vector<TunnelWheel> wheels;
    const auto up = parse_axis(settings.up.value());
    const auto front = parse_axis(settings.front.value());
    if (settings.floor != "2" || !up || !front) return wheels;
    const double s = scale * unit_metres(settings.unit.value());
    const auto placement = place_model(mesh.min, mesh.max, s, *up, *front);
    if (!placement) return wheels;

    std::array<double, 3> centre{};
    for (int k = 0; k < 3; ++k) centre[k] = 0.5 * (static_cast<double>(mesh.min[k]) + mesh.max[k]);
    const auto rotate = [&](const std::array<double, 3>& v) {
        std::array<double, 3> out{};
        for (int r = 0; r < 3; ++r) {
            for (int k = 0; k < 3; ++k) out[r] += placement->axes[r][k] * v[k];
        }
        return out;
    };

    for (const auto& [wheel, enabled] : model_wheels) {
        if (!enabled) continue;
        std::array<double, 3> axis = rotate(wheel.axis);
        const double length = std::sqrt(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2]);
        // Normalising comes before the direction test, which needs a unit vector. A zero axis is
        // left alone and fails that test.
        if (length > 0.0) {
            for (double& a : axis) a /= length;
        }
        // Keeps wheels whose axis lies within 60° of the tunnel's z axis; the negated form also
        // drops NaN. An axis (0, 3, 4) becomes (0, 0.6, 0.8) and passes.
        if (!(std::abs(axis[2]) >= 0.5)) continue;
        // Turns the axis so that z is positive, which gives left and right wheels the same sense
        // of direction.
        if (axis[2] < 0.0) {
            for (double& a : axis) a = -a;
        }
        const auto offset = rotate({wheel.center[0] - centre[0], wheel.center[1] - centre[1],
                                    wheel.center[2] - centre[2]});
        wheels.push_back(TunnelWheel{
            .centre = {offset[0] * s, offset[1] * s, offset[2] * s},
            .radius = wheel.radius * s,
            .axis = axis,
            .width = wheel.width * 0.5 * s,
        });
    }
    return wheels;
}

double lattice_inflow_speed_of(std::string_view solver_mode) {
    return lattice_inflow_speed(solver_mode_of(solver_mode).value_or(SolverMode::Fast));
}

std::pair<double, double> live_speed_range_of(double v, bool precise) {
    const double u0 = lattice_inflow_speed(precise ? SolverMode::Precise : SolverMode::Fast);
    return {std::max(0.5 * v, 30.0), std::min(std::min(0.08 / u0, 1.5) * v, 330.0)};
}

// Returns a factor on the base speed, not a speed. Without a request, or with a new speed that is
// not finite, the current factor stays. With a base of 100, a request for 30 is raised to 50 and
// gives 0.5.
double clamp_speed_change(double current_factor, bool change_requested, double new_kmh, double base_kmh,
                          std::string_view solver_mode) {
    if (!change_requested || !std::isfinite(new_kmh)) return current_factor;
    const auto [lo, hi] = live_speed_range_of(base_kmh, solver_mode == "precise");
    return std::min(std::max(new_kmh, lo), hi) / base_kmh;
}

}  // namespace kestrum
