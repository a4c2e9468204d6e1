// Speed of the multi-level Fast and Mid models: builds one model of a sample model in free
// flight (the sample tunnel: one model length ahead, two behind, half a length beside and
// above) with the given smallest cell and refinement levels, and steps it through the
// solver's advance in batches of 32 coarse steps. Prints the build time, the cell updates a
// second counting every level (level L updates each of its cells 2^L times a coarse step),
// the force coefficients and the drag, and one summary line. With --levels 0 the same tunnel
// runs on one grid, for comparison.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "amr/amr_model.hpp"
#include "amr/model_advance.hpp"
#include "amr/model_builder.hpp"
#include "gpu/gpu.hpp"
#include "support/bench_options.hpp"
#include "support/bench_gpu.hpp"
#include "support/tunnel_run.hpp"
#include "gpu/software_driver.hpp"
#include "lbm/d3q19_model.hpp"
#include "lbm/pop_f32.hpp"
#include "shared/fixture_paths.hpp"

namespace {

using namespace kestrum;
using Clock = std::chrono::steady_clock;

// Settings of one run. The initial values are the defaults for options left out on the command
// line, and kUsage repeats them as text, so a default has to change in both places.
struct Options {
    std::string model = kestrum::test::assets_dir() + "/sphere.stl";
    SolverMode mode = SolverMode::Fast;
    double cell_mm = 25.0;
    std::uint32_t levels = 1;
    double speed_kmh = 100.0;
    std::uint32_t steps = 128;  // coarse steps
    // Also the length of the warm-up, so a larger batch makes the untimed part longer as well.
    std::uint32_t batch = 32;
    std::string up = "+z";
    std::string front = "-y";
};

constexpr const char* kUsage = R"(bench_amr_bench: time the multi-level Fast/Mid batch step.

Options:
  --model PATH      STL model (default assets/sphere.stl, unit 1 m)
  --mode fast|mid   solver mode (default fast)
  --cell-mm X       smallest cell in millimetres (default 25)
  --levels N        refinement levels (default 1; 0 runs one grid)
  --speed KMH       wind speed in km/h (default 100)
  --steps N         coarse steps to run after a warm-up batch (default 128)
  --batch N         coarse steps the solver asks for at a time (default 32)
  --up AXIS         model up axis (default +z)
  --front AXIS      model front axis (default -y)
  --help            this text
)";

// Fills the options from the command line. An empty result makes main exit with code 2, while
// later failures exit with 1.
std::optional<Options> parse_options(int argc, char** argv) {
    Options o;
    const bool read = bench::read_bench_options(
        argc, argv, kUsage, nullptr,
        [&](std::string_view arg, const std::string& value) {
            if (arg == "--model") o.model = value;
            else if (arg == "--mode" && (value == "fast" || value == "mid"))
                o.mode = value == "fast" ? SolverMode::Fast : SolverMode::Mid;
            else if (arg == "--cell-mm") o.cell_mm = std::stod(value);
            else if (arg == "--levels") o.levels = static_cast<std::uint32_t>(std::stoul(value));
            else if (arg == "--speed") o.speed_kmh = std::stod(value);
            else if (arg == "--steps") o.steps = static_cast<std::uint32_t>(std::stoul(value));
            else if (arg == "--batch") o.batch = std::max(1u, static_cast<std::uint32_t>(std::stoul(value)));
            else if (arg == "--up") o.up = value;
            else if (arg == "--front") o.front = value;
            else return bench::OptionUse::Unknown;
            return bench::OptionUse::Taken;
        });
    if (!read) return std::nullopt;
    return o;
}

// Turns the options into run settings: places the model by its up and front axes, then sizes the
// tunnel from the placed length. A failure is printed here, so main only has to exit.
std::optional<RunSettings> run_of(const Options& o) {
    auto model = bench::placed_model(o.model, o.up, o.front);
    if (!model) {
        fmt::print(stderr, "{}\n", model.error());
        return std::nullopt;
    }
    // The next line moves only the settings out of the model. The placement is a separate member,
    // so this pointer stays usable afterwards.
    const Placement* placed = &model->placement;
    RunSettings s = std::move(model->settings);
    s.placement = *placed;
    TunnelSpec& t = s.tunnel;
    // The room on each side scales with this extent: a length of 1 gives 1 ahead, 2 behind and 0.5
    // beside and above.
    const double length = placed->extents[0];
    t.domain_front = 1.0 * length;
    t.domain_back = 2.0 * length;
    t.domain_side = 0.5 * length;
    t.domain_top = 0.5 * length;
    t.ref_margin = 1.0;
    t.ref_len = length;
    t.reference_length = length;
    t.model_extents = placed->extents;
    t.speed_kmh = o.speed_kmh;
    // The size of the finest cell, not the coarsest, so it stays the same when --levels changes.
    t.smallest_cell_mm = o.cell_mm;
    t.floor = FloorKind::none;
    t.levels = o.levels;
    return s;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// What size_of counts for the printed sizes and the update rate.
struct ModelSize {
    std::uint64_t cells = 0;
    std::uint64_t updates_per_coarse_step = 0;
};

// Counts the cells of a model of either kind. A null multi_level() means the model is one grid,
// where each cell is updated once a step and both numbers are equal.
ModelSize size_of(const FastMidModel& model) {
    if (const AmrModel* amr = model.multi_level()) {
        ModelSize size;
        for (std::size_t level = 0; level < amr->levels.size(); ++level) {
            size.cells += amr->levels[level].cells;
            // The shift multiplies by 2^level: 1000 cells on level 0 and 3000 on level 1 make 1000
            // + 6000 = 7000 updates a coarse step.
            size.updates_per_coarse_step += amr->levels[level].cells << level;
        }
        return size;
    }
    const std::uint64_t cells = model.single_grid()->cells;
    return {cells, cells};
}

// Runs exactly the given number of coarse steps and leaves the result of the final batch in last.
// With 0 steps it returns true and last keeps its earlier value; on an error it prints the message
// and stops.
bool advance(FastMidModel& model, std::uint32_t steps, std::uint32_t batch, AdvanceResult& last) {
    for (std::uint32_t done = 0; done < steps;) {
        // The last request is cut to what remains: 100 steps in batches of 32 run as 32, 32, 32
        // and 4.
        const std::uint32_t request = std::min(batch, steps - done);
        auto result = advance_steps_with_ramp(model, 1.0, request);
        if (!result) {
            fmt::print(stderr, "advance: {}\n", result.error());
            return false;
        }
        last = *result;
        done += request;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    gpu::set_software_driver_threads();
    const auto options = parse_options(argc, argv);
    if (!options) return 2;
    auto gpu = bench::open_bench_gpu("multi-level bench", bench::kTimedFeatures);
    if (!gpu) {
        fmt::print(stderr, "no GPU device\n");
        return 1;
    }
    fmt::print("device: {} ({}-bit populations)\n", gpu->adapter_name, 8 * population_bytes_for_device(gpu->device));
    auto run = run_of(*options);
    if (!run) return 1;

    const auto build_start = Clock::now();
    auto built = build_model(std::nullopt, nullptr, RefinementOptions{}, gpu->device, gpu->queue, *run, nullptr, false,
                             options->mode);
    if (!built) {
        fmt::print(stderr, "build: {}\n", built.error());
        return 1;
    }
    FastMidModel& model = *built;
    model.speed_change_ramp = 1000;
    const ModelSize size = size_of(model);
    // The level count is the requested refinement levels plus the coarsest grid, so --levels 0
    // prints 1.
    fmt::print("build: {:.2f} s, {} grid level(s), {} cells, {} cell updates a coarse step, {}\n",
               seconds_since(build_start), options->levels + 1, size.cells, size.updates_per_coarse_step,
               options->mode == SolverMode::Fast ? "Fast" : "Mid");
    if (const AmrModel* amr = model.multi_level())
        for (std::size_t level = 0; level < amr->levels.size(); ++level)
            fmt::print("  level {}: {} x {} x {}\n", level, amr->levels[level].dims[0], amr->levels[level].dims[1],
                       amr->levels[level].dims[2]);

    AdvanceResult last;
    // One full batch before the clock starts keeps the one-time costs of the first steps out of
    // the rate.
    if (!advance(model, options->batch, options->batch, last)) return 1;
    const auto start = Clock::now();
    if (!advance(model, options->steps, options->batch, last)) return 1;
    const double seconds = seconds_since(start);
    // Only the timed steps count, not the warm-up: 7000 updates a coarse step over 128 steps are
    // 896000, and in 0.5 s that is 1.79 M updates/s.
    const double updates = static_cast<double>(size.updates_per_coarse_step) * options->steps;
    const double mlups = seconds > 0 ? updates / seconds / 1e6 : 0.0;
    fmt::print("timed: {} coarse steps in {:.2f} s after a warm-up of {}: {:.2f} M cell updates/s\n", options->steps,
               seconds, options->batch, mlups);
    // These figures come from the last batch alone, not from a mean over the run. With --steps 0
    // they are those of the warm-up.
    fmt::print("Cd {:.4f}, Cl {:.4f}, drag {:.3f} N at step {}\n", last.cd, last.cl, last.drag_n, last.step);
    fmt::print("cells={} updates_per_coarse_step={} steps={} mlups={:.2f} cd={:.4f}\n", size.cells,
               size.updates_per_coarse_step, options->steps, mlups, last.cd);
    return 0;
}
