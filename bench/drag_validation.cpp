// How close the solver's drag comes to the wind tunnel: the bundled cube (assets/cube.stl,
// face-on) in free flight in the program's default tunnel, on a single grid at several
// resolutions, Fast, Mid and Precise, stepped in batches of 32 steps until
// the drag coefficient of the last fifth of the batches holds within ±2 % (or the flow-time
// limit is reached). Prints per case the cells across the cube, the grid, the steps, the flow
// time in D/U, the mean Cd of the last fifth with its spread, the reference (1.05, a cube
// face-on) and the error; the last line is "case=<name> cd=<mean> ref=1.05 err=<percent>" for
// the finest case.
//
// --sphere-free runs the bundled sample sphere the same way instead: 100 mm across at 54 km/h
// (Re ≈ 1e5), a half model at the symmetry plane with room enough that it blocks under 2 % of
// the tunnel's section, against the wind tunnel's 0.47; each case also prints where the flow
// along the wall turns back (the separation angle from the front stagnation point) and, on Mid,
// the eddy viscosity at the wall and along that line. --mid-wall steps Mid's wall cells with one
// part of their treatment left out, to see what each part does to the drag.
//
// --mode precise (part of the default table) runs the cube with the Precise solver as the program
// runs it (its wall model, turbulence model and collision, each switchable by the solver's own
// environment switches for a ladder), on the same tunnel, ramp and averaging; each Precise case
// also gives its time per cell update against Fast's on the same number of cells across.
// --precise-levels adds the cube with one refinement level around it (the finest cell as in the
// finest single-grid case) and prints how far its Cd lies from that single grid.
//
// --sphere runs the other comparison instead: the sample sphere on one grid against one
// refinement level at the same smallest cell, over the same physical time, in a tunnel with
// room at the sides.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "amr/amr_model.hpp"
#include "core/precise_tuning.hpp"
#include "amr/model_advance.hpp"
#include "amr/amr_flow_state.hpp"
#include "amr/model_builder.hpp"
#include "app/shell/app_state.hpp"
#include "app/shell/command_line.hpp"
#include "app/sim/precise_run_loop.hpp"
#include "core/binary16.hpp"
#include "gpu/gpu.hpp"
#include "gpu/software_driver.hpp"
#include "lbm/d3q19_model.hpp"
#include "lbm/d3q19_model_gpu.hpp"
#include "lbm/flow_handover.hpp"
#include "lbm/pop_f32.hpp"
#include "precise/precise_run_build.hpp"
#include "precise/precise_run_steps.hpp"
#include "support/bench_options.hpp"
#include "support/bench_gpu.hpp"
#include "support/kernel_ladder.hpp"
#include "support/sphere_wall.hpp"
#include "support/tunnel_run.hpp"
#include "shared/fixture_paths.hpp"

namespace {

using namespace kestrum;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kBatchSteps = 32;

// A body of the drag comparison and the wind tunnel's Cd of it.
struct Body {
    std::string_view name;
    std::string_view file;
    double reference_cd = 0.0;
    double unit_scale = 1.0;  // metres per model unit
    bool symmetry = false;    // a half model at the symmetry plane
};
// A cube face-on to the flow, as the literature gives it.
constexpr Body kCube{"cube", "cube.stl", 1.05, 1.0, false};
// A smooth sphere at Re ≈ 1e5, subcritical: laminar separation ahead of the equator.
constexpr Body kSphere{"sphere", "sphere.stl", 0.47, 0.1, true};

// How Mid's wall cells are stepped: as the program steps them, or with one part of their
// treatment left out.
enum class MidWall { AsRun, NoSlip, NoCorrection };

struct Options {
    std::vector<double> cells_across{10.0, 16.0};
    std::vector<SolverMode> modes{SolverMode::Fast, SolverMode::Mid, SolverMode::Precise};
    double speed_kmh = 216.0;
    double side = 2.5;             // tunnel room beside and above the cube, cube lengths
    double min_flow_time = 15.0;   // D/U
    double max_flow_time = 40.0;   // D/U
    double band = 0.02;            // the last fifth must hold within ±band of its mean
    bool f16 = true;
    bool mid_sa = true;            // Mid with its Spalart-Allmaras model, as the program runs it
    MidWall mid_wall = MidWall::AsRun;
    bool precise_sa = true;        // Precise with its SA transport, as the program runs it
    bool precise_levels = false;   // the Precise cube with one refinement level as well
    std::size_t progress = 20;     // counted batches between progress lines
    bool sphere_free = false;
    bool sphere = false;
    double sphere_cell_mm = 50.0;
    double sphere_side = 1.5;      // m beside and above the sphere
    std::uint32_t sphere_steps = 3200;  // steps of the smallest cell
};

constexpr const char* kUsage = R"(bench_drag_validation: the cube's drag against the wind tunnel.

Options:
  --cells LIST      cells across the cube, comma separated (default 10,16)
  --mode fast|mid|precise|both|all|none
                    solver modes of the single-grid cases; both is Fast and Mid, none only
                    the refined case of --precise-levels (default all)
  --speed KMH       wind speed in km/h (default 216)
  --side X          room beside and above the cube in cube lengths (default 2.5)
  --min-time T      least flow time in D/U before the drag may count as settled (default 15)
  --max-time T      flow time in D/U after which a case stops unsettled (default 40)
  --f16 on|off      16-bit populations where the device has them (default on)
  --mid-sa on|off   Mid with its Spalart-Allmaras model, as the program runs it (default on)
  --precise-sa on|off
                    Precise with its SA transport, as the program runs it (default on); its
                    wall model and eddy viscosity follow KESTRUM_IMEM and KESTRUM_WALE
  --precise-levels  also the Precise cube with one refinement level around it, the finest
                    cell as in the finest single-grid case
  --progress N      counted batches between progress lines (default 20)
  --precise-set NAME=VALUE
                    one Precise tuning value as the program's --set takes it (e.g.
                    preciseCollision=cumulant, sharpK=1), for a ladder; repeatable
  --mid-wall as-run|no-slip|no-correction
                    Mid's wall cells as the program steps them, with the wall velocity of a
                    plain no-slip wall, or without the wall-cell correction (default as-run)
  --sphere-free     the sample sphere (100 mm, 54 km/h, half model, blockage under 2 %)
                    instead of the cube; defaults then: --cells 10,20 --side 2.75 --speed 54
                    --min-time 10 --max-time 20
  --sphere          the sample sphere, one grid against one refinement level, instead
  --sphere-cell-mm X  its smallest cell (default 50)
  --sphere-side X   room beside and above the sphere in metres (default 1.5)
  --sphere-steps N  steps of the smallest cell (default 3200)
  --help            this text
)";

std::optional<std::vector<double>> number_list(const std::string& text) {
    std::vector<double> values;
    std::stringstream stream(text);
    std::string item;
    while (std::getline(stream, item, ',')) {
        const double value = std::stod(item);
        if (!(value > 0.0)) return std::nullopt;
        values.push_back(value);
    }
    if (values.empty()) return std::nullopt;
    return values;
}

// The sphere's own defaults, which the options given then change.
void set_sphere_defaults(Options& o) {
    o.cells_across = {10.0, 20.0};
    o.speed_kmh = 54.0;
    o.side = 2.75;  // section 6.5 D square: the sphere blocks 1.9 % of it
    o.min_flow_time = 10.0;
    o.max_flow_time = 20.0;
}

// A Precise tuning value through the program's own --set, so the names and their rules are the
// program's.
bool apply_precise_setting(const std::string& assignment) {
    AppState scratch = default_app_state();
    const std::vector<std::string> words{"--set", assignment};
    if (auto set = parse_command_line(scratch, words); !set) {
        fmt::print(stderr, "--precise-set {}: {}\n", assignment, set.error());
        return false;
    }
    return true;
}

std::optional<Options> parse_options(int argc, char** argv) {
    Options o;
    for (int k = 1; k < argc; ++k)
        if (std::string_view(argv[k]) == "--sphere-free") set_sphere_defaults(o);
    const bool read = bench::read_bench_options(
        argc, argv, kUsage, [&](std::string_view arg) {
            if (arg == "--sphere") o.sphere = true;
            else if (arg == "--precise-levels") o.precise_levels = true;
            else if (arg == "--sphere-free") o.sphere_free = true;
            else return false;
            return true;
        },
        [&](std::string_view arg, const std::string& value) {
            if (arg == "--cells") {
                const auto list = number_list(value);
                if (!list) {
                    fmt::print(stderr, "--cells: not a list of positive numbers: {}\n", value);
                    return bench::OptionUse::Refused;
                }
                o.cells_across = *list;
            } else if (arg == "--mode" && value == "fast") o.modes = {SolverMode::Fast};
            else if (arg == "--mode" && value == "mid") o.modes = {SolverMode::Mid};
            else if (arg == "--mode" && value == "precise") o.modes = {SolverMode::Precise};
            else if (arg == "--mode" && value == "both") o.modes = {SolverMode::Fast, SolverMode::Mid};
            else if (arg == "--mode" && value == "all") o.modes = {SolverMode::Fast, SolverMode::Mid, SolverMode::Precise};
            else if (arg == "--mode" && value == "none") o.modes = {};
            else if (arg == "--speed") o.speed_kmh = std::stod(value);
            else if (arg == "--side") o.side = std::stod(value);
            else if (arg == "--min-time") o.min_flow_time = std::stod(value);
            else if (arg == "--max-time") o.max_flow_time = std::stod(value);
            else if (arg == "--f16" && (value == "on" || value == "off")) o.f16 = value == "on";
            else if (arg == "--mid-sa" && (value == "on" || value == "off")) o.mid_sa = value == "on";
            else if (arg == "--progress" && std::stoul(value) > 0) o.progress = std::stoul(value);
            else if (arg == "--precise-sa" && (value == "on" || value == "off")) o.precise_sa = value == "on";
            else if (arg == "--precise-set") {
                if (!apply_precise_setting(value)) return bench::OptionUse::Refused;
            }
            else if (arg == "--mid-wall" && value == "as-run") o.mid_wall = MidWall::AsRun;
            else if (arg == "--mid-wall" && value == "no-slip") o.mid_wall = MidWall::NoSlip;
            else if (arg == "--mid-wall" && value == "no-correction") o.mid_wall = MidWall::NoCorrection;
            else if (arg == "--sphere-cell-mm") o.sphere_cell_mm = std::stod(value);
            else if (arg == "--sphere-side") o.sphere_side = std::stod(value);
            else if (arg == "--sphere-steps") o.sphere_steps = static_cast<std::uint32_t>(std::stoul(value));
            else return bench::OptionUse::Unknown;
            return bench::OptionUse::Taken;
        });
    if (!read) return std::nullopt;
    return o;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string_view mode_name(SolverMode mode) {
    switch (mode) {
        case SolverMode::Fast: return "fast";
        case SolverMode::Mid: return "mid";
        case SolverMode::Precise: return "precise";
    }
    return "fast";
}

// Mean of the last fifth of the values (at least one) and its largest relative departure.
struct TailMean {
    double mean = 0.0;
    double spread = 0.0;  // max |v − mean| / |mean|
    std::size_t count = 0;
};

TailMean last_fifth(const std::vector<double>& values) {
    TailMean tail;
    if (values.empty()) return tail;
    tail.count = std::max<std::size_t>(1, values.size() / 5);
    const auto first = values.end() - static_cast<std::ptrdiff_t>(tail.count);
    for (auto it = first; it != values.end(); ++it) tail.mean += *it;
    tail.mean /= static_cast<double>(tail.count);
    for (auto it = first; it != values.end(); ++it)
        tail.spread = std::max(tail.spread, std::abs(*it - tail.mean) / std::abs(tail.mean));
    return tail;
}

struct CaseResult {
    std::string name;
    double cells_across = 0.0;
    std::array<std::uint32_t, 3> grid{};
    std::uint64_t steps = 0;
    double flow_time = 0.0;
    TailMean cd;
    bool settled = false;
    double seconds = 0.0;
    bench::SphereWallFlow wall;  // the sphere only
    double nu = 0.0;             // molecular viscosity, lattice units
    SolverMode mode = SolverMode::Fast;
    std::uint32_t levels = 0;         // refinement levels
    double step_seconds = 0.0;        // stepping only, without the build
    double cell_updates = 0.0;        // over all steps, every level at its own rate
};

// Seconds per cell update of the stepping.
double seconds_per_update(const CaseResult& r) { return r.cell_updates > 0.0 ? r.step_seconds / r.cell_updates : 0.0; }

// Mid's wall pass with part of the wall treatment left out: the edits of its kernel text.
std::vector<bench::TextEdit> mid_wall_edits(MidWall wall) {
    switch (wall) {
        case MidWall::AsRun: return {};
        case MidWall::NoSlip:
            return {{"    if (links != 0u && !wheels) { v_wall = mb_wall_velocity(c, i, record); }\n", ""}};
        case MidWall::NoCorrection:
            return {{"    if (links != 0u) { mb_wall_cell_correction(&f, links, model_normals[record], "
                     "unpack_field(fields[i])); }\n",
                     ""}};
    }
    return {};
}

std::string_view mid_wall_name(MidWall wall) {
    switch (wall) {
        case MidWall::AsRun: return "";
        case MidWall::NoSlip: return "-noslip";
        case MidWall::NoCorrection: return "-nocorr";
    }
    return "";
}

// Replaces the Mid wall pass (its cells and its floor columns) by the pipelines of the edited
// text, with bind groups of the bindings the edited entry point still reaches.
std::optional<std::string> edit_mid_wall_pass(D3q19Model& model, MidWall wall) {
    if (wall == MidWall::AsRun) return std::nullopt;
    if (!model.kernels.base) return std::string("the model has no Mid base family");
    MidBaseFamily& base = *model.kernels.base;
    const std::string built = population_shader_text(assemble_model_wgsl(), population_codec(model.device));
    const auto text = bench::edited_kernel_text(built, mid_wall_edits(wall), mid_wall_name(wall));
    if (!text) return text.error();
    const auto reached = bench::reached_bindings(*text, "mid_base_wall");
    if (!reached) return reached.error();
    std::vector<std::uint32_t> bindings;
    for (const std::uint32_t b : kMidBaseWallBindings)
        if (std::ranges::find(*reached, b) != reached->end()) bindings.push_back(b);
    model.device.push_error_scope(gpu::ErrorFilter::Validation);
    const gpu::ShaderModule module = model.device.create_shader_module({"drag validation mid wall", *text});
    base.wall = create_lean_pipeline(model.device, module, "mid_base_wall", model.moving_parts, {{"MB_WALL_PART", 1.0}});
    base.wall_columns = create_lean_pipeline(model.device, module, "mid_base_wall", false, {{"MB_WALL_PART", 2.0}});
    const ModelBufferSet set =
        mid_base_buffer_set(model_buffer_set(model.buffers, model.eddy, model.ghost), base);
    base.wall_groups = create_model_bind_group_pair(model.device, base.wall, bindings, set);
    if (const auto error = model.device.pop_error_scope()) return error->message;
    return std::nullopt;
}

// The eddy viscosity of every cell, as the flow kernels read it (lattice units); empty
// without the turbulence model.
std::expected<std::vector<float>, std::string> eddy_viscosity(const D3q19Model& model) {
    if (!model.sa) return std::vector<float>{};
    const auto bytes = resume_readback(model.device, model.queue, model.eddy, model.eddy.size());
    if (!bytes) return std::unexpected(bytes.error());
    std::vector<float> eddy(model.cells);
    for (std::uint64_t i = 0; i < model.cells && 2 * i + 1 < bytes->size(); ++i) {
        std::uint16_t half = 0;
        std::memcpy(&half, bytes->data() + 2 * i, 2);
        eddy[i] = half_bits_to_float(half);
    }
    return eddy;
}

// Where the flow leaves the sphere's wall and the eddy viscosity there, from the running flow.
std::expected<bench::SphereWallFlow, std::string> sphere_wall_now(const FastMidModel& fast_mid,
                                                                  const D3q19Model& model,
                                                                  std::span<const std::uint32_t> wall) {
    const auto flow = read_back_running_flow(fast_mid, model.device, model.queue);
    if (!flow) return std::unexpected(flow.error());
    const auto eddy = eddy_viscosity(model);
    if (!eddy) return std::unexpected(eddy.error());
    return bench::sphere_wall_flow(model.dims, wall, flow->fields.front(), *eddy, model.center);
}

std::string separation_text(const std::optional<double>& degrees) {
    return degrees ? fmt::format("{:.0f}°", *degrees) : std::string("none");
}

// Takes a batch's Cd (when the start-up ramp is over) at flow time `flow_time`: the mean of the
// last fifth, whether it has settled; true when the case ends with this batch.
bool note_batch(CaseResult& result, std::vector<double>& cds, double flow_time, bool counts, double cd,
                const Options& o) {
    result.flow_time = flow_time;
    if (counts) cds.push_back(cd);
    result.cd = last_fifth(cds);
    result.settled = result.flow_time >= o.min_flow_time && cds.size() >= 10 && result.cd.spread <= o.band;
    return result.settled || result.flow_time >= o.max_flow_time;
}

// The body face-on in the program's default tunnel for `mode`, `cells_across` cells along it and
// the bench's room beside and above it.
std::expected<RunSettings, std::string> body_tunnel(const Options& o, const Body& body, double cells_across,
                                                    SolverMode mode) {
    const std::string file = kestrum::test::assets_dir() + "/" + std::string(body.file);
    auto tunnel_run = bench::default_tunnel_run({.model = file,
                                                 .unit_scale = body.unit_scale,
                                                 .up = "+z",
                                                 .front = "-y",
                                                 .speed_kmh = o.speed_kmh,
                                                 .cell_mm = std::nullopt,
                                                 .cells_across = cells_across,
                                                 .floor = false,
                                                 .symmetry = body.symmetry,
                                                 .mode = mode});
    if (!tunnel_run) return std::unexpected(tunnel_run.error());
    auto placed = bench::placed_model(file, "+z", "-y", body.unit_scale);
    if (!placed) return std::unexpected(placed.error());
    RunSettings settings = std::move(tunnel_run->settings);
    settings.tunnel.domain_side = o.side;
    settings.tunnel.domain_top = o.side;
    settings.placement = placed->placement;
    return settings;
}

std::optional<CaseResult> run_body_case(const bench::BenchGpu& gpu, const Options& o, const Body& body,
                                        double cells_across, SolverMode mode) {
    auto tunnel = body_tunnel(o, body, cells_across, mode);
    if (!tunnel) {
        fmt::print(stderr, "{}\n", tunnel.error());
        return std::nullopt;
    }
    RunSettings settings = std::move(*tunnel);
    const TunnelSpec& t = settings.tunnel;
    const bool mid = mode == SolverMode::Mid;
    if (mid && o.mid_sa) settings.turbulence = 1;  // the variant the program gives Mid
    const auto start = Clock::now();
    auto built = build_model(std::nullopt, nullptr, RefinementOptions{}, gpu.device, gpu.queue, settings, nullptr,
                             false, mode);
    if (!built) {
        fmt::print(stderr, "build: {}\n", built.error());
        return std::nullopt;
    }
    FastMidModel& model = *built;
    model.speed_change_ramp = 1000;
    D3q19Model& grid = *model.single_grid();
    if (mid) {
        if (const auto error = edit_mid_wall_pass(grid, o.mid_wall)) {
            fmt::print(stderr, "Mid wall pass: {}\n", *error);
            return std::nullopt;
        }
    }

    CaseResult result;
    result.name = fmt::format("{}{}{}-{}", mode_name(mode), mid && !o.mid_sa ? "-nosa" : "",
                              mid ? mid_wall_name(o.mid_wall) : "", cells_across);
    result.cells_across = t.reference_length / grid.dx;
    result.grid = {grid.dims.nx, grid.dims.ny, grid.dims.nz};
    result.nu = (grid.tau - 0.5) / 3.0;
    const bool sphere = body.name == kSphere.name;
    const std::vector<std::uint32_t> wall =
        sphere ? bench::wall_cells(grid.dims, grid.solid, grid.symmetry) : std::vector<std::uint32_t>{};
    // Flow time of one step in reference lengths D over the wind U.
    const double flow_time_per_step = grid.u_lat / result.cells_across;
    result.mode = mode;
    std::vector<double> cds;
    for (;;) {
        const auto batch_start = Clock::now();
        auto advanced = advance_steps_with_ramp(model, 1.0, kBatchSteps);
        result.step_seconds += seconds_since(batch_start);
        if (!advanced) {
            fmt::print(stderr, "{} step {}: {}\n", result.name, grid.step, advanced.error());
            return std::nullopt;
        }
        result.steps = advanced->step;
        // Batches inside the start-up ramp do not count.
        const bool last = note_batch(result, cds, static_cast<double>(result.steps) * flow_time_per_step,
                                     grid.soft_start.done, advanced->cd, o);
        if (cds.size() % o.progress == 1 || o.progress == 1 || last) {
            std::string wall_text;
            if (sphere) {
                const auto now = sphere_wall_now(model, grid, wall);
                if (!now) {
                    fmt::print(stderr, "{}: {}\n", result.name, now.error());
                    return std::nullopt;
                }
                result.wall = *now;
                const auto& a = now->along_wall;
                wall_text = fmt::format(
                    ", separation {}, along the wall /U at 30..180°: {:.2f} {:.2f} {:.2f} {:.2f} {:.2f} {:.2f}; "
                    "eddy/nu at the wall ≤ {:.0f}, at {:.0f}° ≤ {:.0f} (mean {:.0f})",
                    separation_text(now->separation_deg), a[0] / grid.u_lat, a[1] / grid.u_lat, a[2] / grid.u_lat,
                    a[3] / grid.u_lat, a[4] / grid.u_lat, a[5] / grid.u_lat, now->eddy_wall_max / result.nu,
                    now->eddy_line_deg, now->eddy_line_max / result.nu, now->eddy_line_mean / result.nu);
            }
            fmt::print("  {} step {} t {:.1f} D/U: Cd {:.4f}, last fifth {:.4f} ± {:.2f}%{}\n", result.name,
                       result.steps, result.flow_time, advanced->cd, result.cd.mean, 100.0 * result.cd.spread,
                       wall_text);
            std::fflush(stdout);
        }
        if (last) break;
    }
    result.seconds = seconds_since(start);
    result.cell_updates = static_cast<double>(result.steps) * static_cast<double>(grid.dims.cells());
    return result;
}

// ---- the Precise solver ---------------------------------------------------------------------

// The cube in the same tunnel for the Precise solver, with `levels` refinement levels around it
// and its finest cell `cells_across` cells along the cube.
std::expected<PhysicalSettings, std::string> precise_settings(const Options& o, const Body& body,
                                                              double cells_across, std::uint32_t levels) {
    auto tunnel = body_tunnel(o, body, cells_across, SolverMode::Precise);
    if (!tunnel) return std::unexpected(tunnel.error());
    PhysicalSettings settings{.run = std::move(*tunnel), .ddes_length = std::nullopt, .no_gpu_voxels = true};
    RunSettings& run = settings.run;
    run.tunnel.levels = levels;
    run.tunnel.ref_len = run.tunnel.reference_length;
    // As the program hands a Precise run its model.
    run.turbulence = 2;
    run.batch_sizes = {kBatchSteps};
    return settings;
}

// The lattice speed the coefficients refer to: the ramp's target once it has one.
double precise_reference_speed(const PreciseBase& base) {
    return base.ramp.target_speed > 0.0 ? base.ramp.target_speed : base.inflow;
}

// Cell updates of one coarse step: level k steps 2^k times per coarse step.
double precise_updates_per_step(const PreciseBase& base) {
    double updates = 0.0;
    for (std::size_t k = 0; k < base.levels.size(); ++k)
        updates += std::ldexp(static_cast<double>(base.levels[k].dims.cells()), static_cast<int>(k));
    return updates;
}

std::optional<CaseResult> run_precise_case(const bench::BenchGpu& gpu, const Options& o, const Body& body,
                                           double cells_across, std::uint32_t levels) {
    auto settings = precise_settings(o, body, cells_across, levels);
    if (!settings) {
        fmt::print(stderr, "{}\n", settings.error());
        return std::nullopt;
    }
    precise_tuning().precise_sa.store(o.precise_sa ? 1 : 0);
    const auto start = Clock::now();
    auto built = precise_build_run(gpu.device, gpu.queue, *settings);
    if (!built) {
        fmt::print(stderr, "Precise build: {}\n", built.error());
        return std::nullopt;
    }
    PreciseRun& run = *built;
    PreciseBase& base = run.solver;
    const PreciseLevel& coarse = base.levels.front();
    const PreciseLevel& finest = base.levels.back();

    CaseResult result;
    result.mode = SolverMode::Precise;
    result.levels = levels;
    result.name = fmt::format("precise{}{}-{}", o.precise_sa ? "" : "-nosa", levels > 0 ? "-levels" : "", cells_across);
    const double length = settings->run.tunnel.reference_length;
    const double coarse_across = length / run.setup.dx;
    result.cells_across = coarse_across * std::ldexp(1.0, static_cast<int>(levels));
    result.grid = levels > 0 ? std::array{finest.dims.nx, finest.dims.ny, finest.dims.nz}
                             : std::array{coarse.dims.nx, coarse.dims.ny, coarse.dims.nz};
    const double tau = run.setup.tau;
    result.nu = (tau - 0.5) / 3.0;
    const double updates_per_step = precise_updates_per_step(base);
    if (levels > 0) {
        for (std::size_t k = 0; k < base.levels.size(); ++k)
            fmt::print("  level {}: {} x {} x {}\n", k, base.levels[k].dims.nx, base.levels[k].dims.ny,
                       base.levels[k].dims.nz);
    }
    std::vector<double> cds;
    for (;;) {
        const auto batch_start = Clock::now();
        const auto reduced = precise_run_steps(base, kBatchSteps);
        result.step_seconds += seconds_since(batch_start);
        if (!reduced) {
            fmt::print(stderr, "{} step {}: {}\n", result.name, base.step_counter, reduced.error());
            return std::nullopt;
        }
        if ((*reduced)[3] > 0.0) {
            fmt::print(stderr, "{} step {}: {:.0f} unhealthy cells\n", result.name, base.step_counter, (*reduced)[3]);
            return std::nullopt;
        }
        const PreciseBatchForces forces =
            precise_batch_forces((*reduced)[0], (*reduced)[1], precise_reference_speed(base), run.reference_area,
                                 run.symmetry_factor, run.force_scale);
        result.steps = base.step_counter;
        // One coarse step moves the flow u (coarse lattice speed) coarse cells on.
        const double flow_time = static_cast<double>(result.steps) * precise_reference_speed(base) / coarse_across;
        const bool last = note_batch(result, cds, flow_time, base.ramp.done, forces.cd, o);
        if (cds.size() % o.progress == 1 || o.progress == 1 || last) {
            fmt::print("  {} step {} t {:.1f} D/U: Cd {:.4f}, last fifth {:.4f} ± {:.2f}% ({:.1f} s stepping)\n",
                       result.name, result.steps, result.flow_time, forces.cd, result.cd.mean,
                       100.0 * result.cd.spread, result.step_seconds);
            std::fflush(stdout);
        }
        if (last) break;
    }
    result.seconds = seconds_since(start);
    result.cell_updates = static_cast<double>(result.steps) * updates_per_step;
    return result;
}

double error_percent(double cd, double reference) { return 100.0 * (cd - reference) / reference; }

// Time per cell update of a case over Fast's on the same number of cells across; none without
// that Fast case.
std::optional<double> update_time_over_fast(const CaseResult& r, const std::vector<CaseResult>& results) {
    for (const CaseResult& fast : results)
        if (fast.mode == SolverMode::Fast && fast.cells_across == r.cells_across && seconds_per_update(fast) > 0.0)
            return seconds_per_update(r) / seconds_per_update(fast);
    return std::nullopt;
}

void print_case_table(const std::vector<CaseResult>& results, const Body& body) {
    const bool sphere = body.name == kSphere.name;
    fmt::print("{:<22} {:>7} {:>16} {:>7} {:>8} {:>8} {:>8} {:>6} {:>8} {:>8} {:>8} {:>9} {:>7}", "case", "across",
               "grid", "steps", "t (D/U)", "Cd", "spread", "ref", "err %", "settled", "time s", "ns/update",
               "x Fast");
    if (sphere) fmt::print(" {:>10} {:>12} {:>16}", "separation", "eddy/nu wall", "eddy/nu line");
    fmt::print("\n");
    for (const CaseResult& r : results) {
        const std::optional<double> over_fast = update_time_over_fast(r, results);
        fmt::print("{:<22} {:>7.1f} {:>16} {:>7} {:>8.1f} {:>8.4f} {:>7.2f}% {:>6.2f} {:>+8.2f} {:>8} {:>8.0f} {:>9.1f} "
                   "{:>7}",
                   r.name, r.cells_across, fmt::format("{}x{}x{}", r.grid[0], r.grid[1], r.grid[2]), r.steps,
                   r.flow_time, r.cd.mean, 100.0 * r.cd.spread, body.reference_cd,
                   error_percent(r.cd.mean, body.reference_cd), r.settled ? "yes" : "no", r.seconds,
                   1e9 * seconds_per_update(r), over_fast ? fmt::format("{:.2f}", *over_fast) : std::string("-"));
        if (sphere)
            fmt::print(" {:>10} {:>12.0f} {:>16}", separation_text(r.wall.separation_deg), r.wall.eddy_wall_max / r.nu,
                       fmt::format("{:.0f} at {:.0f}°", r.wall.eddy_line_max / r.nu, r.wall.eddy_line_deg));
        fmt::print("\n");
    }
}

std::optional<CaseResult> run_mode_case(const bench::BenchGpu& gpu, const Options& o, const Body& body,
                                        double cells_across, SolverMode mode) {
    if (mode == SolverMode::Precise) return run_precise_case(gpu, o, body, cells_across, 0);
    return run_body_case(gpu, o, body, cells_across, mode);
}

int run_body(const bench::BenchGpu& gpu, const Options& o, const Body& body) {
    std::vector<CaseResult> results;
    const auto keep = [&](const CaseResult& r) {
        results.push_back(r);
        print_case_table({r}, body);
        std::fflush(stdout);
    };
    for (const SolverMode mode : o.modes)
        for (const double cells : o.cells_across) {
            auto result = run_mode_case(gpu, o, body, cells, mode);
            if (!result) return 1;
            keep(*result);
        }
    const double finest = *std::max_element(o.cells_across.begin(), o.cells_across.end());
    std::optional<CaseResult> multi;
    if (o.precise_levels) {
        multi = run_precise_case(gpu, o, body, finest, 1);
        if (!multi) return 1;
        keep(*multi);
    }
    fmt::print("\n{}{}, free flight, {} km/h, {} lengths beside and above:\n", body.name,
               body.symmetry ? " (half model)" : "", o.speed_kmh, o.side);
    print_case_table(results, body);
    const std::string prefix = body.name == kCube.name ? "" : "sphere-";
    const std::string precise_single = fmt::format("precise{}-{}", o.precise_sa ? "" : "-nosa", finest);
    if (multi) {
        for (const CaseResult& r : results)
            if (r.name == precise_single)
                fmt::print("case={}{} single={:.4f} multi={:.4f} diff={:+.2f}\n", prefix, multi->name, r.cd.mean,
                           multi->cd.mean, 100.0 * (multi->cd.mean / r.cd.mean - 1.0));
    }
    // The finest case of each mode; the last line is the finest of the last mode.
    for (const CaseResult& r : results)
        if (r.levels == 0 && r.name.ends_with(fmt::format("-{}", finest)))
            fmt::print("case={}{} cd={:.4f} ref={:.2f} err={:+.2f}\n", prefix, r.name, r.cd.mean, body.reference_cd,
                       error_percent(r.cd.mean, body.reference_cd));
    return 0;
}

// ---- the sample sphere, one grid against one refinement level ------------------------------

struct SphereRun {
    double drag_n = 0.0;  // mean over the second half
    double cd = 0.0;
    double seconds = 0.0;
};

std::optional<SphereRun> run_sphere_model(const bench::BenchGpu& gpu, const Options& o, std::uint32_t levels) {
    auto placed = bench::placed_model(kestrum::test::assets_dir() + "/sphere.stl", "+z", "-y");
    if (!placed) {
        fmt::print(stderr, "{}\n", placed.error());
        return std::nullopt;
    }
    RunSettings s = std::move(placed->settings);
    s.placement = placed->placement;
    TunnelSpec& t = s.tunnel;
    const double length = s.placement.extents[0];
    t.domain_front = 1.0 * length;
    t.domain_back = 2.0 * length;
    t.domain_side = o.sphere_side;
    t.domain_top = o.sphere_side;
    t.ref_margin = 1.0;
    t.ref_len = length;
    t.reference_length = length;
    t.model_extents = s.placement.extents;
    t.speed_kmh = 100.0;
    t.smallest_cell_mm = o.sphere_cell_mm;
    t.floor = FloorKind::none;
    t.levels = levels;
    const auto start = Clock::now();
    auto built = build_model(std::nullopt, nullptr, RefinementOptions{}, gpu.device, gpu.queue, s, nullptr, false,
                             SolverMode::Fast);
    if (!built) {
        fmt::print(stderr, "build: {}\n", built.error());
        return std::nullopt;
    }
    FastMidModel& model = *built;
    model.speed_change_ramp = 1000;
    if (const AmrModel* amr = model.multi_level()) {
        for (std::size_t level = 0; level < amr->levels.size(); ++level)
            fmt::print("  level {}: {} x {} x {}\n", level, amr->levels[level].dims[0], amr->levels[level].dims[1],
                       amr->levels[level].dims[2]);
    } else {
        const D3q19Model& grid = *model.single_grid();
        fmt::print("  one grid: {} x {} x {}\n", grid.dims.nx, grid.dims.ny, grid.dims.nz);
    }
    // Coarse steps: the steps of the smallest cell over 2^levels.
    const std::uint32_t coarse_steps = o.sphere_steps >> levels;
    const std::uint32_t batches = std::max(2u, coarse_steps / kBatchSteps);
    SphereRun run;
    std::uint32_t counted = 0;
    for (std::uint32_t b = 0; b < batches; ++b) {
        auto advanced = advance_steps_with_ramp(model, 1.0, kBatchSteps);
        if (!advanced) {
            fmt::print(stderr, "sphere, {} level(s): {}\n", levels, advanced.error());
            return std::nullopt;
        }
        if (b % 20 == 19) {
            fmt::print("  {} level(s), coarse step {}: drag {:.2f} N, Cd {:.4f}\n", levels, advanced->step,
                       advanced->drag_n, advanced->cd);
            std::fflush(stdout);
        }
        if (2 * b < batches) continue;
        run.drag_n += advanced->drag_n;
        run.cd += advanced->cd;
        ++counted;
    }
    run.drag_n /= counted;
    run.cd /= counted;
    run.seconds = seconds_since(start);
    return run;
}

int run_sphere(const bench::BenchGpu& gpu, const Options& o) {
    fmt::print("sample sphere, Fast, 100 km/h, smallest cell {} mm, {} m beside and above, {} steps of the smallest "
               "cell, means over the second half\n",
               o.sphere_cell_mm, o.sphere_side, o.sphere_steps);
    const auto single = run_sphere_model(gpu, o, 0);
    if (!single) return 1;
    fmt::print("one grid: drag {:.2f} N, Cd {:.4f} ({:.0f} s)\n", single->drag_n, single->cd, single->seconds);
    std::fflush(stdout);
    const auto multi = run_sphere_model(gpu, o, 1);
    if (!multi) return 1;
    fmt::print("one refinement level: drag {:.2f} N, Cd {:.4f} ({:.0f} s)\n", multi->drag_n, multi->cd,
               multi->seconds);
    fmt::print("case=sphere-levels single={:.4f} multi={:.4f} diff={:+.2f}\n", single->cd, multi->cd,
               100.0 * (multi->drag_n / single->drag_n - 1.0));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    gpu::set_software_driver_threads();
    const auto options = parse_options(argc, argv);
    if (!options) return 2;
    auto gpu = options->f16 ? bench::open_bench_gpu("drag validation", bench::kTimedFeatures)
                            : bench::open_bench_gpu("drag validation", bench::kTimestampFeatures);
    if (!gpu) {
        fmt::print(stderr, "no GPU device\n");
        return 1;
    }
    fmt::print("device: {} ({}-bit populations)\n", gpu->adapter_name, 8 * population_bytes_for_device(gpu->device));
    if (options->sphere) return run_sphere(*gpu, *options);
    return run_body(*gpu, *options, options->sphere_free ? kSphere : kCube);
}
