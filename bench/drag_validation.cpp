// How close the solver's drag comes to the wind tunnel: the bundled cube (assets/cube.stl,
// face-on) in free flight in the program's default tunnel, on a single grid at several
// resolutions, Fast and Mid, stepped through the solver's advance in batches of 32 steps until
// the drag coefficient of the last fifth of the batches holds within ±2 % (or the flow-time
// limit is reached). Prints per case the cells across the cube, the grid, the steps, the flow
// time in D/U, the mean Cd of the last fifth with its spread, the reference (1.05, a cube
// face-on) and the error; the last line is "case=<name> cd=<mean> ref=1.05 err=<percent>" for
// the finest case.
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
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "amr/amr_model.hpp"
#include "amr/model_advance.hpp"
#include "amr/model_builder.hpp"
#include "gpu/gpu.hpp"
#include "gpu/software_driver.hpp"
#include "lbm/d3q19_model.hpp"
#include "lbm/pop_f32.hpp"
#include "support/bench_options.hpp"
#include "support/bench_gpu.hpp"
#include "support/tunnel_run.hpp"

namespace {

using namespace kestrum;
using Clock = std::chrono::steady_clock;

// A cube face-on to the flow, as the literature gives it.
constexpr double kCubeReferenceCd = 1.05;
constexpr std::uint32_t kBatchSteps = 32;

struct Options {
    std::vector<double> cells_across{10.0, 16.0};
    std::vector<SolverMode> modes{SolverMode::Fast, SolverMode::Mid};
    double speed_kmh = 216.0;
    double side = 2.5;             // tunnel room beside and above the cube, cube lengths
    double min_flow_time = 15.0;   // D/U
    double max_flow_time = 40.0;   // D/U
    double band = 0.02;            // the last fifth must hold within ±band of its mean
    bool f16 = true;
    bool mid_sa = true;            // Mid with its Spalart-Allmaras model, as the program runs it
    bool sphere = false;
    double sphere_cell_mm = 50.0;
    double sphere_side = 1.5;      // m beside and above the sphere
    std::uint32_t sphere_steps = 3200;  // steps of the smallest cell
};

constexpr const char* kUsage = R"(bench_drag_validation: the cube's drag against the wind tunnel.

Options:
  --cells LIST      cells across the cube, comma separated (default 10,16)
  --mode fast|mid|both  solver modes (default both)
  --speed KMH       wind speed in km/h (default 216)
  --side X          room beside and above the cube in cube lengths (default 2.5)
  --min-time T      least flow time in D/U before the drag may count as settled (default 15)
  --max-time T      flow time in D/U after which a case stops unsettled (default 40)
  --f16 on|off      16-bit populations where the device has them (default on)
  --mid-sa on|off   Mid with its Spalart-Allmaras model, as the program runs it (default on)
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

std::optional<Options> parse_options(int argc, char** argv) {
    Options o;
    const bool read = bench::read_bench_options(
        argc, argv, kUsage, [&](std::string_view arg) {
            if (arg != "--sphere") return false;
            o.sphere = true;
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
            else if (arg == "--mode" && value == "both") o.modes = {SolverMode::Fast, SolverMode::Mid};
            else if (arg == "--speed") o.speed_kmh = std::stod(value);
            else if (arg == "--side") o.side = std::stod(value);
            else if (arg == "--min-time") o.min_flow_time = std::stod(value);
            else if (arg == "--max-time") o.max_flow_time = std::stod(value);
            else if (arg == "--f16" && (value == "on" || value == "off")) o.f16 = value == "on";
            else if (arg == "--mid-sa" && (value == "on" || value == "off")) o.mid_sa = value == "on";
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

std::string_view mode_name(SolverMode mode) { return mode == SolverMode::Mid ? "mid" : "fast"; }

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
};

std::optional<CaseResult> run_cube_case(const bench::BenchGpu& gpu, const Options& o, double cells_across,
                                        SolverMode mode) {
    auto tunnel_run = bench::default_tunnel_run({.model = std::string(KESTRUM_ASSETS) + "/cube.stl",
                                                 .up = "+z",
                                                 .front = "-y",
                                                 .speed_kmh = o.speed_kmh,
                                                 .cell_mm = std::nullopt,
                                                 .cells_across = cells_across,
                                                 .floor = false,
                                                 .mode = mode});
    if (!tunnel_run) {
        fmt::print(stderr, "{}\n", tunnel_run.error());
        return std::nullopt;
    }
    RunSettings settings = std::move(tunnel_run->settings);
    settings.tunnel.domain_side = o.side;
    settings.tunnel.domain_top = o.side;
    auto placed = bench::placed_model(std::string(KESTRUM_ASSETS) + "/cube.stl", "+z", "-y");
    if (!placed) {
        fmt::print(stderr, "{}\n", placed.error());
        return std::nullopt;
    }
    settings.placement = placed->placement;
    if (mode == SolverMode::Mid && o.mid_sa) settings.turbulence = 1;  // the variant the program gives Mid
    const auto start = Clock::now();
    auto built = build_model(std::nullopt, nullptr, RefinementOptions{}, gpu.device, gpu.queue, settings, nullptr,
                             false, mode);
    if (!built) {
        fmt::print(stderr, "build: {}\n", built.error());
        return std::nullopt;
    }
    FastMidModel& model = *built;
    model.speed_change_ramp = 1000;
    const D3q19Model& grid = *model.single_grid();

    CaseResult result;
    result.name = fmt::format("{}-{}", mode_name(mode), cells_across);
    result.cells_across = settings.tunnel.reference_length / grid.dx;
    result.grid = {grid.dims.nx, grid.dims.ny, grid.dims.nz};
    // Flow time of one step in reference lengths D over the wind U.
    const double flow_time_per_step = grid.u_lat / result.cells_across;
    std::vector<double> cds;
    for (;;) {
        auto advanced = advance_steps_with_ramp(model, 1.0, kBatchSteps);
        if (!advanced) {
            fmt::print(stderr, "{} step {}: {}\n", result.name, grid.step, advanced.error());
            return std::nullopt;
        }
        result.steps = advanced->step;
        result.flow_time = static_cast<double>(result.steps) * flow_time_per_step;
        // Batches inside the start-up ramp do not count.
        if (grid.soft_start.done) cds.push_back(advanced->cd);
        result.cd = last_fifth(cds);
        result.settled = result.flow_time >= o.min_flow_time && cds.size() >= 10 && result.cd.spread <= o.band;
        if (cds.size() % 20 == 1) {
            fmt::print("  {} step {} t {:.1f} D/U: Cd {:.4f}, last fifth {:.4f} ± {:.2f}%\n", result.name,
                       result.steps, result.flow_time, advanced->cd, result.cd.mean, 100.0 * result.cd.spread);
            std::fflush(stdout);
        }
        if (result.settled || result.flow_time >= o.max_flow_time) break;
    }
    result.seconds = seconds_since(start);
    return result;
}

double error_percent(double cd) { return 100.0 * (cd - kCubeReferenceCd) / kCubeReferenceCd; }

void print_cube_table(const std::vector<CaseResult>& results) {
    fmt::print("{:<10} {:>7} {:>16} {:>7} {:>8} {:>8} {:>8} {:>6} {:>8} {:>8} {:>8}\n", "case", "across", "grid",
               "steps", "t (D/U)", "Cd", "spread", "ref", "err %", "settled", "time s");
    for (const CaseResult& r : results)
        fmt::print("{:<10} {:>7.1f} {:>16} {:>7} {:>8.1f} {:>8.4f} {:>7.2f}% {:>6.2f} {:>+8.2f} {:>8} {:>8.0f}\n",
                   r.name, r.cells_across, fmt::format("{}x{}x{}", r.grid[0], r.grid[1], r.grid[2]), r.steps,
                   r.flow_time, r.cd.mean, 100.0 * r.cd.spread, kCubeReferenceCd, error_percent(r.cd.mean),
                   r.settled ? "yes" : "no", r.seconds);
}

int run_cube(const bench::BenchGpu& gpu, const Options& o) {
    std::vector<CaseResult> results;
    for (const SolverMode mode : o.modes)
        for (const double cells : o.cells_across) {
            auto result = run_cube_case(gpu, o, cells, mode);
            if (!result) return 1;
            results.push_back(*result);
            print_cube_table({*result});
            std::fflush(stdout);
        }
    fmt::print("\ncube face-on, free flight, {} km/h, {} cube lengths beside and above:\n", o.speed_kmh, o.side);
    print_cube_table(results);
    // The finest case of each mode; the last line is the finest of the last mode.
    const double finest = *std::max_element(o.cells_across.begin(), o.cells_across.end());
    for (const CaseResult& r : results)
        if (r.name.ends_with(fmt::format("-{}", finest)))
            fmt::print("case={} cd={:.4f} ref={:.2f} err={:+.2f}\n", r.name, r.cd.mean, kCubeReferenceCd,
                       error_percent(r.cd.mean));
    return 0;
}

// ---- the sample sphere, one grid against one refinement level ------------------------------

struct SphereRun {
    double drag_n = 0.0;  // mean over the second half
    double cd = 0.0;
    double seconds = 0.0;
};

std::optional<SphereRun> run_sphere_model(const bench::BenchGpu& gpu, const Options& o, std::uint32_t levels) {
    auto placed = bench::placed_model(std::string(KESTRUM_ASSETS) + "/sphere.stl", "+z", "-y");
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
    return options->sphere ? run_sphere(*gpu, *options) : run_cube(*gpu, *options);
}
