// Speed of the Precise step: an empty one-level tunnel built from the stored A/B text with the
// default tuning, a warm-up batch, then timed batches of 32 coarse steps. Also the start-up from
// the run build to the end of the first batch, split into its stages, and a one-workgroup dispatch
// of every pipeline three times over. With --compare-plain the Precise batches alternate, three
// rounds each, with the single-grid Fast model on an empty tunnel of the same size and with the
// plain D3Q27 kernel on a periodic box of it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/bench_gpu.hpp"
#include "support/bench_options.hpp"
#include "support/kernel_ladder.hpp"
#include "support/plain_d3q27.hpp"
#include "support/single_grid_timing.hpp"
#include "core/grid_dims.hpp"
#include "core/precise_tuning.hpp"
#include "gpu/software_driver.hpp"
#include "lbm/pop_f32.hpp"
#include "precise/patch_precise_shader.hpp"
#include "precise/precise_base.hpp"
#include "precise/precise_level_step.hpp"
#include "precise/precise_passes.hpp"
#include "precise/precise_pipeline_specs.hpp"
#include "precise/precise_pipeline_table.hpp"
#include "precise/precise_run_steps.hpp"
#include "wgsl/wgsl.hpp"

namespace kestrum {
namespace {

constexpr const char* kUsage =
    "bench_precise_step [--size N] [--batches B] [--compare-plain] [--ladder] [--driver-cache FOLDER]\n"
    "                   [--wgsl PATH]\n"
    "  an empty N^3 tunnel (default 128), B timed batches of 32 coarse steps (default 3)\n"
    "  --compare-plain      alternate with the Fast model and the plain D3Q27 kernel, three rounds\n"
    "                       each; the last line gives all three and ratio=fast/precise,\n"
    "                       plain_ratio=precise/plain27\n"
    "  --ladder             time the plain D3Q19 and D3Q27 kernels and the bulk pass's forms one\n"
    "                       dispatch at a time (after the comparison when both are asked for)\n"
    "  --wgsl PATH          write the run's shader text as this device compiles it to PATH and stop\n"
    "                       (kestrum-wgsl PATH then shows the GLSL of every entry point)\n"
    "  --driver-cache DIR   keep the driver's shader cache in DIR (default: no driver cache, the\n"
    "                       start-up of a first run)\n";
constexpr std::uint32_t kBatchSteps = 32;

struct Options {
    std::uint32_t n = 128;
    std::uint32_t batches = 3;
    bool compare_plain = false;
    bool ladder = false;
    std::optional<std::string> driver_cache;
    std::optional<std::string> wgsl_out;  // write the run's final shader text and stop
};

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double processor_seconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

// Wall and processor seconds of one timed piece of work.
struct Spent {
    double wall = 0.0;
    double cpu = 0.0;
};

template <class Work>
auto spent_on(Work&& work, Spent& spent) {
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = processor_seconds();
    auto result = work();
    spent.wall = seconds_since(start);
    spent.cpu = processor_seconds() - cpu_start;
    return result;
}

// One workgroup of the pipeline, submitted alone and waited for.
double one_group_ms(PreciseBase& base, const std::string& label, const gpu::ComputePipeline& pipeline) {
    const PreciseLevel& level = base.levels[0];
    const auto start = std::chrono::steady_clock::now();
    precise_encode_pass(base, label, pipeline, level.bind_groups.at(level.parity), 1, 1);
    precise_submit(base);
    (void)base.device.poll(gpu::Maintain::wait());
    return seconds_since(start) * 1e3;
}

// A pipeline whose one-workgroup dispatch stays slow at its second and third run is being
// compiled again at every dispatch by the software driver.
void report_dispatch_times(PreciseBase& base) {
    constexpr double kRecompiledMs = 5.0;
    std::string recompiled;
    for (const auto& [label, pipeline] : base.pipelines) {
        const double first = one_group_ms(base, label, pipeline);
        const double second = one_group_ms(base, label, pipeline);
        const double third = one_group_ms(base, label, pipeline);
        std::printf("one workgroup %-14s %9.2f %9.2f %9.2f ms\n", label.c_str(), first, second, third);
        if (std::min(second, third) >= kRecompiledMs) recompiled += " " + label;
    }
    if (base.sa) {
        const PreciseSa& sa = *base.sa;
        const auto sa_ms = [&] {
            const auto start = std::chrono::steady_clock::now();
            precise_encode_pass(base, "SA3D main2", sa.pipeline, sa.groups[0][0], 1, 1);
            precise_submit(base);
            (void)base.device.poll(gpu::Maintain::wait());
            return seconds_since(start) * 1e3;
        };
        const double first = sa_ms(), second = sa_ms(), third = sa_ms();
        std::printf("one workgroup %-14s %9.2f %9.2f %9.2f ms\n", "SA3D main2", first, second, third);
        if (std::min(second, third) >= kRecompiledMs) recompiled += " SA3D main2";
    }
    std::printf("recompiled at every dispatch:%s\n", recompiled.empty() ? " none" : recompiled.c_str());
}

// The empty tunnel's one level: all fluid, no wall normals.
struct EmptyLevel {
    LevelGeometry geometry;
    PreciseLevelInput input;
    PreciseRunDescription description;
};

void fill_empty_level(EmptyLevel& level, std::uint32_t n) {
    const GridDims dims{n, n, n};
    level.geometry.mask.assign(dims.cells(), 0);
    level.geometry.cell_normal.assign(dims.cells(), {0u, 0u});
    level.input.dims = dims;
    level.input.geometry = &level.geometry;
    level.description.tau = 0.52;
    level.description.lattice_inflow = 0.05;
    level.description.coarse_cells_per_length = static_cast<float>(n) / 4.0f;
    level.description.finest_cell_mm = 10.0;
    // As a run build does: the SA transport follows the `preciseSa` tuning, on by default.
    level.description.sa_on = precise_tuning().precise_sa.load() != 0;
    level.description.finest_cell_reynolds = 2000.0;
}

// The shader text step of the run build: the stored text patched for the level's mixing zone.
std::expected<PatchedPreciseShader, std::string> run_shader_text(bool f16, const EmptyLevel& level) {
    return patch_precise_shader(f16, {level.description.finest_cell_mm, level.description.finest_cell_reynolds,
                                      level.geometry.mask, level.input.dims.nx});
}

// The run build and the first batch, split into the shader text step, the text's SPIR-V, the
// pipelines (the build less the text step, its SPIR-V then being in the compiler's cache) and the
// first batch's dispatches, where the driver makes the machine code.
std::optional<PreciseBase> started_base(const bench::BenchGpu& gpu, const EmptyLevel& level, bool cached) {
    const bool f16 = population_bytes_for_device(gpu.device) == 2;
    const auto text_start = std::chrono::steady_clock::now();
    const auto patched = run_shader_text(f16, level);
    const double text_s = seconds_since(text_start);
    if (!patched) {
        std::fprintf(stderr, "shader text: %s\n", patched.error().c_str());
        return std::nullopt;
    }
    const auto spirv_start = std::chrono::steady_clock::now();
    const std::string text = population_shader_text(patched->text, population_codec(gpu.device));
    if (auto spirv = wgsl::compile_module_spirv(text); !spirv) {
        std::fprintf(stderr, "SPIR-V: %s\n", spirv.error().text().c_str());
        return std::nullopt;
    }
    const double spirv_s = seconds_since(spirv_start);
    const auto build_start = std::chrono::steady_clock::now();
    auto base = precise_base_new(gpu.device, gpu.queue, level.description, std::span(&level.input, 1));
    const double build_s = seconds_since(build_start);
    if (!base) {
        std::fprintf(stderr, "build: %s\n", base.error().c_str());
        return std::nullopt;
    }
    const auto first_start = std::chrono::steady_clock::now();
    if (auto warm = precise_run_steps(*base, kBatchSteps); !warm) {
        std::fprintf(stderr, "warm-up: %s\n", warm.error().c_str());
        return std::nullopt;
    }
    const double first_s = seconds_since(first_start);
    std::printf("start-up (%s, adapter %s): text %.2f s, SPIR-V %.2f s, pipelines %.2f s, first batch %.2f s, "
                "total %.2f s\n",
                cached ? "driver cache kept" : "no driver cache", gpu.adapter_name.c_str(), text_s, spirv_s,
                std::max(0.0, build_s - text_s), first_s, text_s + spirv_s + build_s + first_s);
    return std::move(*base);
}

// The shader text a run of the level builds its pipelines from, as this device compiles it.
int write_run_text(const bench::BenchGpu& gpu, const EmptyLevel& level, const std::string& path) {
    const bool f16 = population_bytes_for_device(gpu.device) == 2;
    const auto patched = run_shader_text(f16, level);
    if (!patched) {
        std::fprintf(stderr, "shader text: %s\n", patched.error().c_str());
        return 1;
    }
    const std::string text = population_shader_text(patched->text, population_codec(gpu.device));
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return 1;
    }
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    return std::fclose(file) == 0 && written ? 0 : 1;
}

// `batches` batches of 32 coarse steps, each printed; none when a batch fails.
std::optional<Spent> time_precise(PreciseBase& base, std::uint32_t cells, std::uint32_t batches) {
    const double updates = static_cast<double>(cells) * kBatchSteps;
    Spent total;
    for (std::uint32_t b = 0; b < batches; ++b) {
        Spent spent;
        const auto reduced = spent_on([&] { return precise_run_steps(base, kBatchSteps); }, spent);
        if (!reduced) {
            std::fprintf(stderr, "batch: %s\n", reduced.error().c_str());
            return std::nullopt;
        }
        total.wall += spent.wall;
        total.cpu += spent.cpu;
        std::printf("batch %u: %.1f ms, %.2f MLUPS, %.2f ns wall and %.2f ns processor a cell update, "
                    "largest speed %.4f\n",
                    b, spent.wall * 1e3, updates / spent.wall * 1e-6, spent.wall / updates * 1e9,
                    spent.cpu / updates * 1e9, (*reduced)[4]);
    }
    return total;
}

// Wall and processor nanoseconds a cell update.
void print_per_update(const char* name, const Spent& spent, double updates) {
    std::printf("  %-8s %8.2f MLUPS, %7.2f ns wall, %7.2f ns processor a cell update\n", name,
                updates / spent.wall * 1e-6, spent.wall / updates * 1e9, spent.cpu / updates * 1e9);
}

// The three kernels, three rounds each in turn, every one over the same steps.
int compare_plain(const bench::BenchGpu& gpu, PreciseBase& base, std::uint32_t n, std::uint32_t batches) {
    auto fast = bench::ladder_case_model(gpu, {.car = false, .empty = n, .mode = SolverMode::Fast});
    if (!fast) {
        std::fprintf(stderr, "Fast model: %s\n", fast.error().c_str());
        return 1;
    }
    auto plain = bench::make_plain_d3q27(gpu.device, gpu.queue, {n, n, n});
    if (!plain) {
        std::fprintf(stderr, "plain D3Q27: %s\n", plain.error().c_str());
        return 1;
    }
    // Both past their first dispatches (and the Fast model past its ramp's first slices).
    if (!bench::advance_model(**fast, kBatchSteps) || !bench::time_plain_d3q19(*plain, kBatchSteps, kBatchSteps))
        return 1;
    const std::uint32_t steps = batches * kBatchSteps;
    const double cells = static_cast<double>(n) * n * n;
    const double updates = cells * steps;
    Spent precise_sum, fast_sum, plain_sum;
    for (int round = 1; round <= 3; ++round) {
        Spent precise_spent, fast_spent, plain_spent;
        if (!spent_on([&] { return time_precise(base, static_cast<std::uint32_t>(cells), batches); }, precise_spent))
            return 1;
        if (!spent_on([&] { return bench::time_model(**fast, steps, kBatchSteps); }, fast_spent)) return 1;
        const auto plain_mlups = spent_on([&] { return bench::time_plain_d3q19(*plain, steps, kBatchSteps); },
                                          plain_spent);
        if (!plain_mlups) {
            std::fprintf(stderr, "plain D3Q27: %s\n", plain_mlups.error().c_str());
            return 1;
        }
        std::printf("round %d (Fast model %llu cells):\n", round, static_cast<unsigned long long>((*fast)->cells));
        print_per_update("Precise", precise_spent, updates);
        print_per_update("Fast", fast_spent, static_cast<double>((*fast)->cells) * steps);
        print_per_update("plain27", plain_spent, updates);
        for (auto [sum, one] : {std::pair{&precise_sum, precise_spent}, {&fast_sum, fast_spent}, {&plain_sum, plain_spent}}) {
            sum->wall += one.wall;
            sum->cpu += one.cpu;
        }
    }
    const double all = updates * 3;
    const double fast_all = static_cast<double>((*fast)->cells) * steps * 3;
    std::printf("all rounds:\n");
    print_per_update("Precise", precise_sum, all);
    print_per_update("Fast", fast_sum, fast_all);
    print_per_update("plain27", plain_sum, all);
    std::printf("load average %s\n", bench::load_average().c_str());
    report_dispatch_times(base);
    const double precise_mlups = all / precise_sum.wall * 1e-6;
    const double fast_mlups = fast_all / fast_sum.wall * 1e-6;
    const double plain_mlups = all / plain_sum.wall * 1e-6;
    std::printf("cells=%.0f steps=%u precise_mlups=%.3f fast_mlups=%.3f plain27_mlups=%.3f ratio=%.3f "
                "plain_ratio=%.3f\n",
                cells, steps * 3, precise_mlups, fast_mlups, plain_mlups, fast_mlups / precise_mlups,
                precise_mlups / plain_mlups);
    return 0;
}

// Mean wall milliseconds of one pass of `label` over the level's bulk cells, `repeat` of them in
// one submission.
double bulk_pass_ms(PreciseBase& base, std::string_view label, std::uint32_t repeat) {
    const std::uint64_t bulk = precise_bulk_count(base.levels[0]);
    const auto start = std::chrono::steady_clock::now();
    for (std::uint32_t r = 0; r < repeat; ++r) precise_dispatch_named(base, label, 0, bulk);
    precise_submit(base);
    (void)base.device.poll(gpu::Maintain::wait());
    return seconds_since(start) * 1e3 / repeat;
}

// The bulk pass's timing forms beside the run's own pipelines, made from the run's text with its
// bind group layout: without the population store, without the field output (the same as the
// whole pass under HRR, which always writes it) and with the cumulant collision.
bool add_bulk_forms(PreciseBase& base, const EmptyLevel& level) {
    const bool f16 = population_bytes_for_device(base.device) == 2;
    const auto patched = run_shader_text(f16, level);
    if (!patched) return false;
    const gpu::ShaderModule module = precise_base_module(base.device, patched->text);
    const gpu::PipelineLayout layout = base.device.create_pipeline_layout(
        {"bulk ladder", {base.pipelines.at("bulkE").get_bind_group_layout(0)}});
    // The empty tunnel has no locally refined level: its forms drop those paths as the run's own do.
    const auto specs =
        precise_pipeline_specs({.moving = false, .finest_cell_mm = 10.0, .levels = 2, .local_levels = false});
    for (PipelineSpec spec : specs) {
        if (spec.label == "bulkE") {
            spec.label = "bulkCumulant";
            std::erase_if(spec.overrides, [](const auto& entry) { return entry.first == "COLL"; });
            spec.overrides.emplace_back("COLL", 0.0);
        } else if (spec.label != "bulkDR" && spec.label != "bulkEN") {
            continue;
        }
        base.pipelines.insert_or_assign(std::string(spec.label), base.device.create_compute_pipeline(
                                                                     precise_pipeline_descriptor(base.device, module, layout, spec)));
    }
    return true;
}

// From the plain kernels to the bulk pass as the step runs it, each rung timed three times (the
// least counts): what the 27 directions cost over 19, then the bulk kernel without its stores,
// without its field output, whole, and with the cumulant collision. Run last: the bulk passes step one parity over and over.
int run_ladder(const bench::BenchGpu& gpu, PreciseBase& base, const EmptyLevel& level) {
    const std::uint32_t n = level.input.dims.nx;
    if (!add_bulk_forms(base, level)) return 1;
    constexpr std::uint32_t kRepeat = 4;
    const double cells = static_cast<double>(n) * n * n;
    struct Rung {
        const char* name;
        std::function<double()> time;
    };
    auto plain19 = bench::make_plain_d3q19(gpu.device, gpu.queue, n);
    auto plain27 = bench::make_plain_d3q27(gpu.device, gpu.queue, {n, n, n});
    if (!plain19 || !plain27) {
        std::fprintf(stderr, "plain kernels: %s\n", (!plain19 ? plain19.error() : plain27.error()).c_str());
        return 1;
    }
    const auto plain_ms = [&](bench::PlainD3q19& plain) {
        return bench::dispatch_ms(gpu.device, gpu.queue, plain.step, plain.forward, plain.cells, kRepeat);
    };
    const std::vector<Rung> rungs{
        {"plain D3Q19 BGK, 16-bit", [&] { return plain_ms(*plain19); }},
        {"plain D3Q27 BGK, 16-bit", [&] { return plain_ms(*plain27); }},
        {"bulk, no population store (bulkDR)", [&] { return bulk_pass_ms(base, "bulkDR", kRepeat); }},
        {"bulk, no field output (bulkEN)", [&] { return bulk_pass_ms(base, "bulkEN", kRepeat); }},
        {"bulk as stepped (bulkE)", [&] { return bulk_pass_ms(base, "bulkE", kRepeat); }},
        {"bulk, cumulant collision", [&] { return bulk_pass_ms(base, "bulkCumulant", kRepeat); }},
    };
    // Per cell of the box: the bulk pass's items also cover its brick padding.
    std::printf("ladder on %u^3 (bulk pass over %llu items), least of three rounds of %u dispatches, load %s:\n", n,
                static_cast<unsigned long long>(precise_bulk_count(base.levels[0])), kRepeat,
                bench::load_average().c_str());
    for (std::size_t r = 0; r < rungs.size(); ++r) {
        (void)rungs[r].time();  // the first dispatch makes the machine code
        std::vector<double> rounds;
        for (int round = 0; round < 3; ++round) rounds.push_back(rungs[r].time());
        const double ms = bench::least(rounds);
        std::printf("  %-40s %9.2f ms  %7.2f ns a cell  %7.2f MLUPS\n", rungs[r].name, ms, ms * 1e6 / cells,
                    cells / ms * 1e-3);
    }
    return 0;
}

int run(const Options& options) {
    gpu::set_software_driver_threads();
    if (options.driver_cache) {
        if (auto kept = gpu::keep_driver_shader_cache_in(*options.driver_cache); !kept) {
            std::fprintf(stderr, "driver cache: %s\n", kept.error().c_str());
            return 1;
        }
    } else {
        // What a first run pays: no shader cache of the driver.
        setenv("MESA_SHADER_CACHE_DISABLE", "true", 0);
    }
    const auto gpu = bench::open_bench_gpu("bench_precise_step", bench::kTimedFeatures);
    if (!gpu) {
        std::fprintf(stderr, "no GPU device\n");
        return 1;
    }
    EmptyLevel level;
    fill_empty_level(level, options.n);
    if (options.wgsl_out) return write_run_text(*gpu, level, *options.wgsl_out);
    auto base = started_base(*gpu, level, options.driver_cache.has_value());
    if (!base) return 1;
    const auto cells = static_cast<std::uint32_t>(level.input.dims.cells());
    if (options.compare_plain) {
        if (const int failed = compare_plain(*gpu, *base, options.n, options.batches)) return failed;
        return options.ladder ? run_ladder(*gpu, *base, level) : 0;
    }
    if (options.ladder) return run_ladder(*gpu, *base, level);

    const auto spent = time_precise(*base, cells, options.batches);
    if (!spent) return 1;
    report_dispatch_times(*base);
    const double updates = static_cast<double>(cells) * kBatchSteps * options.batches;
    std::printf("cells=%u steps=%u precise_mlups=%.3f precise_ns_wall=%.2f precise_ns_cpu=%.2f\n", cells,
                options.batches * kBatchSteps, updates / spent->wall * 1e-6, spent->wall / updates * 1e9,
                spent->cpu / updates * 1e9);
    return 0;
}

}  // namespace
}  // namespace kestrum

int main(int argc, char** argv) {
    // A run takes minutes: each line as it is made, also into a file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    kestrum::Options options;
    const bool read = kestrum::bench::read_bench_options(
        argc, argv, kestrum::kUsage,
        [&](std::string_view flag) {
            if (flag == "--compare-plain") options.compare_plain = true;
            else if (flag == "--ladder") options.ladder = true;
            else return false;
            return true;
        },
        [&](std::string_view name, const std::string& value) {
            if (name == "--size") options.n = static_cast<std::uint32_t>(std::stoul(value));
            else if (name == "--batches") options.batches = static_cast<std::uint32_t>(std::stoul(value));
            else if (name == "--driver-cache") options.driver_cache = value;
            else if (name == "--wgsl") options.wgsl_out = value;
            else return kestrum::bench::OptionUse::Unknown;
            return kestrum::bench::OptionUse::Taken;
        });
    if (!read) return 2;
    if (options.n < 4 || options.batches == 0) {
        std::fprintf(stderr, "--size needs at least 4 and --batches at least 1\n");
        return 2;
    }
    return kestrum::run(options);
}
