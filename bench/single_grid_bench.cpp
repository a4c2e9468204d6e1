// Speed of the single-grid Fast and Mid models: builds one model (a sample model in its tunnel,
// or an empty N³ tunnel) and steps it in the solver's batches, cut during the start-up ramp as
// the solver's advance cuts them. Prints the build time, the cell updates a second after a
// warm-up batch, the force coefficients and the drag, and one summary line.
#include <chrono>
#include <cmath>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "amr/single_grid_model.hpp"
#include "gpu/gpu.hpp"
#include "gpu/software_driver.hpp"
#include "lbm/d3q19_model.hpp"
#include "lbm/d3q19_model_step.hpp"
#include "lbm/pop_f32.hpp"
#include "support/bench_options.hpp"
#include "support/bench_gpu.hpp"
#include "support/memory_bandwidth.hpp"
#include "support/plain_d3q19.hpp"
#include "support/single_grid_timing.hpp"
#include "support/tunnel_run.hpp"
#include "shared/fixture_paths.hpp"

namespace {

using namespace kestrum;
using Clock = std::chrono::steady_clock;

// The defaults are the case run without arguments. The optional fields stay empty unless their
// option is given, and the code tests for that instead of for a special value.
struct Options {
    std::string model = kestrum::test::assets_dir() + "/car.stl";
    SolverMode mode = SolverMode::Fast;
    double cells_across = 24.0;  // cells along the model's length
    std::optional<double> cell_mm;
    double speed_kmh = 216.0;
    bool floor = true;
    std::uint32_t steps = 500;
    std::uint32_t batch = 32;
    std::optional<std::uint32_t> empty;  // N: an empty N³ tunnel
    std::string up = "+z";
    std::string front = "-y";
    bool f16 = true;
    std::optional<std::string> wgsl_out;  // write the model's WGSL for the device and stop
    bool compare_plain = false;           // alternate with the plain kernel, three rounds each
};

constexpr const char* kUsage = R"(bench_single_grid_bench: time the single-grid Fast/Mid batch step.

Options (defaults fit the software driver's 128 MiB largest storage binding: at most
8,388,608 cells with 16-bit populations, about 4.79 million with 32-bit ones):
  --model PATH      STL model (default assets/car.stl)
  --mode fast|mid   solver mode (default fast)
  --cells N         cells along the model's length (default 24)
  --cell-mm X       cell size in millimetres instead of --cells
  --speed KMH       wind speed in km/h (default 216)
  --floor on|off    floor (default on: a floor at rest under the model)
  --steps N         steps to run (default 500)
  --batch N         steps the solver asks for at a time (default 32)
  --empty N         an empty N x N x N tunnel instead of a model
  --up AXIS         model up axis (default +z)
  --front AXIS      model front axis (default -y)
  --f16 on|off      16-bit populations where the device has them (default on)
  --wgsl PATH       write the model's WGSL as this device compiles it to PATH and stop
                    (kestrum-wgsl PATH then shows the GLSL of every entry point)
  --compare-plain   time the plain D3Q19 kernel (bench_plain_d3q19) on a box of about the
                    same cell count and the case alternately, three rounds each; the last
                    line gives both and ratio=R (case / plain)
  --help            this text
)";

// The first callback takes the one option without a value, the second those that come with one. An
// empty result makes main return 2.
std::optional<Options> parse_options(int argc, char** argv) {
    Options o;
    const bool read = bench::read_bench_options(
        argc, argv, kUsage, [&](std::string_view arg) {
            if (arg != "--compare-plain") return false;
            o.compare_plain = true;
            return true;
        },
        [&](std::string_view arg, const std::string& value) {
            // The tests on the value are part of the conditions, so "--mode slow" or "--floor yes"
            // matches no branch and ends as Unknown. A batch of 0 is raised to 1.
            if (arg == "--model") o.model = value;
            else if (arg == "--mode" && (value == "fast" || value == "mid"))
                o.mode = value == "fast" ? SolverMode::Fast : SolverMode::Mid;
            else if (arg == "--cells") o.cells_across = std::stod(value);
            else if (arg == "--cell-mm") o.cell_mm = std::stod(value);
            else if (arg == "--speed") o.speed_kmh = std::stod(value);
            else if (arg == "--floor" && (value == "on" || value == "off")) o.floor = value == "on";
            else if (arg == "--steps") o.steps = static_cast<std::uint32_t>(std::stoul(value));
            else if (arg == "--batch") o.batch = std::max(1u, static_cast<std::uint32_t>(std::stoul(value)));
            else if (arg == "--empty") o.empty = static_cast<std::uint32_t>(std::stoul(value));
            else if (arg == "--up") o.up = value;
            else if (arg == "--front") o.front = value;
            else if (arg == "--wgsl") o.wgsl_out = value;
            else if (arg == "--f16" && (value == "on" || value == "off")) o.f16 = value == "on";
            else return bench::OptionUse::Unknown;
            return bench::OptionUse::Taken;
        });
    if (!read) return std::nullopt;
    return o;
}

// What the model builder needs. The prepared levels are set only for an empty tunnel; otherwise
// the optional goes to the builder empty.
struct Run {
    RunSettings settings;
    PhysicalSetup setup;
    std::optional<std::vector<LevelGeometry>> prepared;
};

// The tunnel is worked out from the model options even when --empty is given, so a failure there
// stops that case too. The setup has to be in place before the empty level is made from it.
std::optional<Run> run_of(const Options& o) {
    auto tunnel_run = bench::default_tunnel_run({.model = o.model,
                                                 .up = o.up,
                                                 .front = o.front,
                                                 .speed_kmh = o.speed_kmh,
                                                 .cell_mm = o.cell_mm,
                                                 .cells_across = o.cells_across,
                                                 .floor = o.floor,
                                                 .mode = o.mode});
    if (!tunnel_run) {
        fmt::print(stderr, "{}\n", tunnel_run.error());
        return std::nullopt;
    }
    Run run;
    run.settings = std::move(tunnel_run->settings);
    run.setup = tunnel_run->setup;
    if (o.empty) run.prepared = bench::empty_tunnel_level(run.setup, *o.empty);
    return run;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Processor time of the whole process (every driver thread) since `start`: on a shared machine it
// follows the work done far more closely than the wall clock, whose share of the cores changes
// with the other jobs' load.
double cpu_seconds_since(std::clock_t start) { return static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC; }

// The MLUPS as a fraction of the roofline this machine's memory sets for the model's population
// size, measured after the timing so that it does not disturb it.
void print_roofline_fraction(const D3q19Model& model, const char* what, double mlups) {
    // Runs its own memory load, so call this function only after the timings have been taken.
    const bench::MemoryBandwidth bw = bench::measure_memory_bandwidth(std::size_t{128} << 20, 5);
    // 19 populations a cell, each of the size this device uses, so a run with 16-bit populations
    // is held against a different limit from one with 32-bit ones.
    const double bytes = bench::cell_update_bytes(19, population_bytes_for_device(model.device));
    const double roofline = bench::roofline_mlups(bw.triad_gb_s, bytes);
    fmt::print("roofline: triad {:.1f} GB/s, {:.0f} bytes a cell update, {:.0f} MLUPS; {} at {:.3f} of it\n",
               bw.triad_gb_s, bytes, roofline, what, mlups / roofline);
}

// The plain kernel on a cube of about the case's cell count and the case, alternately.
int compare_with_plain(const bench::BenchGpu& gpu, D3q19Model& model, std::uint32_t steps, std::uint32_t batch) {
    // The nearest whole edge, so the two cell counts differ a little: 500,000 cells have a cube
    // root of 79.37, giving an edge of 79 and 493,039 cells. Both speeds are rates per cell, so
    // they can still be compared.
    const auto edge = static_cast<std::uint32_t>(std::lround(std::cbrt(static_cast<double>(model.cells))));
    auto plain = bench::make_plain_d3q19(gpu.device, gpu.queue, edge);
    if (!plain) {
        fmt::print(stderr, "plain kernel: {}\n", plain.error());
        return 1;
    }
    // One batch whose speed is thrown away, to warm up the plain kernel. The case has had its own
    // warm-up in main before this function is called.
    if (!bench::time_plain_d3q19(*plain, batch, batch)) return 1;
    double plain_sum = 0.0;
    double case_sum = 0.0;
    double plain_cpu_ns = 0.0;  // processor time per cell update, summed over the rounds
    double case_cpu_ns = 0.0;
    // Each side uses its own cell count. The product is formed in double, as large grids with many
    // steps can pass the 32-bit range: 8,388,608 cells times 512 steps is already 2 to the power
    // of 32.
    const double plain_updates = static_cast<double>(plain->cells) * steps;
    const double case_updates = static_cast<double>(model.cells) * steps;
    // Taking turns spreads a slow change in the machine's load over both sides, where timing one
    // after the other would charge it to one of them. The averages below divide by 3, so change
    // them along with the number of rounds.
    for (int round = 1; round <= 3; ++round) {
        const std::clock_t plain_start = std::clock();
        const auto plain_mlups = bench::time_plain_d3q19(*plain, steps, batch);
        if (!plain_mlups) {
            fmt::print(stderr, "plain kernel: {}\n", plain_mlups.error());
            return 1;
        }
        // Seconds times 1e9 over cell updates gives nanoseconds an update: 2 s for 100 million
        // updates is 20 ns.
        const double plain_cpu = cpu_seconds_since(plain_start) * 1e9 / plain_updates;
        const std::clock_t case_start = std::clock();
        const auto case_mlups = bench::time_model(model, steps, batch);
        if (!case_mlups) return 1;
        const double case_cpu = cpu_seconds_since(case_start) * 1e9 / case_updates;
        // The speed ratio is case over plain, but the time ratio is plain over case, as less time
        // is better. In both a value above 1 means that the case did better.
        fmt::print("round {}: plain {}^3 {:.1f} MLUPS, case {:.1f} MLUPS, ratio {:.3f}; processor time plain {:.1f} ns, "
                   "case {:.1f} ns a cell update, ratio {:.3f}\n",
                   round, edge, *plain_mlups, *case_mlups, *case_mlups / *plain_mlups, plain_cpu, case_cpu,
                   plain_cpu / case_cpu);
        plain_sum += *plain_mlups;
        case_sum += *case_mlups;
        plain_cpu_ns += plain_cpu;
        case_cpu_ns += case_cpu;
    }
    // The printed times are averages over the rounds. The ratio divides the sums directly, as the
    // common 3 would cancel.
    fmt::print("processor time a cell update: plain {:.1f} ns, case {:.1f} ns, ratio {:.3f}\n", plain_cpu_ns / 3,
               case_cpu_ns / 3, plain_cpu_ns / case_cpu_ns);
    // With symmetry on, the force is doubled to stand for both halves. An area of zero gives a
    // coefficient of 0 instead of a division by zero.
    const double m = model.symmetry ? 2.0 : 1.0;
    const double cd = model.pressure_area > 0 ? m * model.force[0] / model.pressure_area : 0.0;
    // The step count covers the warm-up and all three rounds. With the default 500 steps and batch
    // of 32 the case is asked for 32 + 3 × 468 = 1436 steps, so this Cd belongs to a later moment
    // than that of a plain run.
    fmt::print("Cd {:.4f} after {} steps\n", cd, model.step);
    print_roofline_fraction(model, "case", case_sum / 3);
    fmt::print("plain_mlups={:.1f} case_mlups={:.1f} ratio={:.3f}\n", plain_sum / 3, case_sum / 3, case_sum / plain_sum);
    return 0;
}

}  // namespace

// Exit code 2 means that the options were not accepted or gave nothing to run; 1 means that a
// later stage failed.
int main(int argc, char** argv) {
    gpu::set_software_driver_threads();
    const auto options = parse_options(argc, argv);
    if (!options) return 2;
    // The only place where --f16 acts. It picks the features asked of the device, and the later
    // code reads the population size from the device, so the printed width, the shader text and
    // the roofline follow from this choice.
    auto gpu = options->f16 ? bench::open_bench_gpu("single-grid bench", bench::kTimedFeatures)
                            : bench::open_bench_gpu("single-grid bench", bench::kTimestampFeatures);
    if (!gpu) {
        fmt::print(stderr, "no GPU device\n");
        return 1;
    }
    fmt::print("device: {} ({}-bit populations)\n", gpu->adapter_name, 8 * population_bytes_for_device(gpu->device));
    // Comes before the tunnel is worked out, so writing the shader needs a device but no readable
    // model. The binary mode keeps line ends as they are in the text.
    if (options->wgsl_out) {
        const std::string text = population_shader_text(assemble_model_wgsl(), population_codec(gpu->device));
        std::FILE* file = std::fopen(options->wgsl_out->c_str(), "wb");
        if (!file) return 1;
        std::fwrite(text.data(), 1, text.size(), file);
        std::fclose(file);
        return 0;
    }
    auto run = run_of(*options);
    if (!run) return 1;

    const auto build_start = Clock::now();
    // The prepared levels are moved into the builder, so run->prepared must not be used after this
    // call.
    auto built = build_d3q19_model(std::nullopt, std::move(run->prepared), gpu->device, gpu->queue, run->settings,
                                   run->setup, nullptr, options->floor, options->mode);
    if (!built) {
        fmt::print(stderr, "build: {}\n", built.error());
        return 1;
    }
    // The first star unwraps the result, the second reaches the model it holds. The reference is
    // good only as long as built lives, which is to the end of main.
    D3q19Model& model = **built;
    fmt::print("build: {:.2f} s, grid {} x {} x {} = {} cells, {}\n", seconds_since(build_start), model.dims.nx,
               model.dims.ny, model.dims.nz, model.cells, options->mode == SolverMode::Fast ? "Fast" : "Mid");

    // The lean lists are optional, and the line is left out when the model has none.
    if (model.kernels.lean)
        fmt::print("lean rest lists: {} cells with links, {} plain cells, {} border cells\n",
                   model.kernels.lean->rest_count, model.kernels.lean->plain_rest_count,
                   model.kernels.lean->border_rest_count);
    // The warm-up counts towards --steps: 500 steps in batches of 32 leave 468 to time. The
    // minimum also protects the unsigned subtraction below, as 20 steps less a batch of 32 would
    // wrap round to more than four billion.
    const std::uint32_t warm_up = std::min(options->batch, options->steps);
    if (!bench::advance_model(model, warm_up)) return 1;
    const std::uint32_t timed = options->steps - warm_up;
    // The comparison takes over here with its own timing and summary, so nothing below runs with
    // --compare-plain.
    if (options->compare_plain) return compare_with_plain(*gpu, model, timed, options->batch);
    const auto start = Clock::now();
    const auto timed_mlups = bench::time_model(model, timed, options->batch);
    if (!timed_mlups) return 1;
    // Wall time of the whole timing call, for the printed line only; the speed is the figure
    // time_model returns.
    const double seconds = seconds_since(start);
    const double mlups = *timed_mlups;

    // The same doubling and zero guard as in the comparison. Component 0 of the force gives the
    // drag and component 1 the lift.
    const double m = model.symmetry ? 2.0 : 1.0;
    const double cd = model.pressure_area > 0 ? m * model.force[0] / model.pressure_area : 0.0;
    const double cl = model.pressure_area > 0 ? m * model.force[1] / model.pressure_area : 0.0;
    // Uses the scale instead of the area, so unlike the coefficients it needs no guard against
    // zero.
    const double drag = model.force_scale * m * model.force[0];
    fmt::print("timed: {} steps in {:.2f} s after a warm-up of {}: {:.1f} MLUPS\n", timed, seconds, warm_up, mlups);
    fmt::print("Cd {:.4f}, Cl {:.4f}, drag {:.2f} N\n", cd, cl, drag);
    print_roofline_fraction(model, "the case", mlups);
    // The steps shown here include the warm-up, while the speed covers only the timed part:
    // steps=500 goes with a speed measured over 468 by default.
    fmt::print("cells={} steps={} mlups={:.1f} cd={:.4f} cl={:.4f}\n", model.cells, options->steps, mlups, cd, cl);
    return 0;
}
