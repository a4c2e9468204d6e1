// Speed of the Precise step: an empty one-level tunnel built from the stored A/B text with the
// default tuning, a warm-up batch, then timed batches of 32 coarse steps. Also the start-up from
// the run build to the end of the first batch, and a one-workgroup dispatch of every pipeline
// three times over.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

#include "support/bench_gpu.hpp"
#include "support/bench_options.hpp"
#include "core/grid_dims.hpp"
#include "core/precise_tuning.hpp"
#include "precise/precise_base.hpp"
#include "precise/precise_passes.hpp"
#include "precise/precise_run_steps.hpp"

namespace kestrum {
namespace {

constexpr const char* kUsage =
    "bench_precise_step [--size N] [--batches B]\n"
    "  an empty N^3 tunnel (default 128), B timed batches of 32 coarse steps (default 3)\n";
constexpr std::uint32_t kBatchSteps = 32;

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double processor_seconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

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

int run(std::uint32_t n, std::uint32_t batches) {
    const auto gpu = bench::open_bench_gpu("bench_precise_step", bench::kTimedFeatures);
    if (!gpu) {
        std::fprintf(stderr, "no GPU device\n");
        return 1;
    }
    const GridDims dims{n, n, n};
    LevelGeometry geometry;
    geometry.mask.assign(dims.cells(), 0);
    geometry.cell_normal.assign(dims.cells(), {0u, 0u});
    PreciseLevelInput level;
    level.dims = dims;
    level.geometry = &geometry;
    PreciseRunDescription description;
    description.tau = 0.52;
    description.lattice_inflow = 0.05;
    description.coarse_cells_per_length = static_cast<float>(n) / 4.0f;
    description.finest_cell_mm = 10.0;
    // As a run build does: the SA transport follows the `preciseSa` tuning, on by default.
    description.sa_on = precise_tuning().precise_sa.load() != 0;
    description.finest_cell_reynolds = 2000.0;

    const auto build_start = std::chrono::steady_clock::now();
    auto base = precise_base_new(gpu->device, gpu->queue, description, std::span(&level, 1));
    if (!base) {
        std::fprintf(stderr, "build: %s\n", base.error().c_str());
        return 1;
    }
    const double build_s = seconds_since(build_start);
    const auto first_start = std::chrono::steady_clock::now();
    if (auto warm = precise_run_steps(*base, kBatchSteps); !warm) {
        std::fprintf(stderr, "warm-up: %s\n", warm.error().c_str());
        return 1;
    }
    const double first_s = seconds_since(first_start);
    std::printf("start-up: build %.2f s, first batch %.2f s (adapter %s)\n", build_s, first_s,
                gpu->adapter_name.c_str());

    const double updates = static_cast<double>(dims.cells()) * kBatchSteps;
    double wall_total = 0.0;
    double cpu_total = 0.0;
    for (std::uint32_t b = 0; b < batches; ++b) {
        const auto start = std::chrono::steady_clock::now();
        const double cpu_start = processor_seconds();
        const auto reduced = precise_run_steps(*base, kBatchSteps);
        const double wall = seconds_since(start);
        const double cpu = processor_seconds() - cpu_start;
        if (!reduced) {
            std::fprintf(stderr, "batch: %s\n", reduced.error().c_str());
            return 1;
        }
        wall_total += wall;
        cpu_total += cpu;
        std::printf("batch %u: %.1f ms, %.2f MLUPS, %.2f ns wall and %.2f ns processor a cell update, "
                    "largest speed %.4f\n",
                    b, wall * 1e3, updates / wall * 1e-6, wall / updates * 1e9, cpu / updates * 1e9, (*reduced)[4]);
    }
    report_dispatch_times(*base);
    const double steps = static_cast<double>(batches) * kBatchSteps;
    std::printf("cells=%llu steps=%.0f precise_mlups=%.3f precise_ns_wall=%.2f precise_ns_cpu=%.2f\n",
                static_cast<unsigned long long>(dims.cells()), steps, updates * batches / wall_total * 1e-6,
                wall_total / (updates * batches) * 1e9, cpu_total / (updates * batches) * 1e9);
    return 0;
}

}  // namespace
}  // namespace kestrum

int main(int argc, char** argv) {
    std::uint32_t n = 128;
    std::uint32_t batches = 3;
    const bool read = kestrum::bench::read_bench_options(
        argc, argv, kestrum::kUsage, [](std::string_view) { return false; },
        [&](std::string_view name, const std::string& value) {
            if (name == "--size") n = static_cast<std::uint32_t>(std::stoul(value));
            else if (name == "--batches") batches = static_cast<std::uint32_t>(std::stoul(value));
            else return kestrum::bench::OptionUse::Unknown;
            return kestrum::bench::OptionUse::Taken;
        });
    if (!read) return 2;
    if (n < 4 || batches == 0) {
        std::fprintf(stderr, "--size needs at least 4 and --batches at least 1\n");
        return 2;
    }
    return kestrum::run(n, batches);
}
