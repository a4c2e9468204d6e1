// Start-up cost of the Precise pipeline table on the stand-in text of the table tests (every
// override and entry point, empty bodies): the 63 pipelines of a two-level fused run made in one
// side-by-side call (a thread per pipeline) or in batches of the processor count, with wall time
// and the process's peak memory; then a reused build and a first and second dispatch apart.
// Run once per mode, each in a fresh process, so no compiler cache carries over:
//   bench_precise_pipeline_table all
//   bench_precise_pipeline_table batches
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "gpu/gpu.hpp"
#include "platform/environment.hpp"
#include "precise/precise_pipeline_specs.hpp"
#include "precise/precise_pipeline_table.hpp"
#include "precise/shader_switches.hpp"
#include "shared/precise_pipeline_fixture.hpp"
#include "support/bench_gpu.hpp"

namespace {

using namespace kestrum;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

// The process's peak resident memory so far (VmHWM), in MiB.
double peak_mib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0.0;
}

std::vector<gpu::ComputePipelineDescriptor> descriptors(const gpu::Device& device, const gpu::ShaderModule& module,
                                                        const gpu::PipelineLayout& layout,
                                                        const std::vector<PipelineSpec>& specs) {
    std::vector<gpu::ComputePipelineDescriptor> all;
    for (const PipelineSpec& spec : specs) all.push_back(precise_pipeline_descriptor(device, module, layout, spec));
    return all;
}

void time_dispatch(const bench::BenchGpu& gpu, const gpu::ComputePipeline& pipeline, const gpu::BindGroup& group,
                   std::string_view what) {
    for (const char* round : {"first", "second"}) {
        const auto start = Clock::now();
        auto encoder = gpu.device.create_command_encoder();
        auto pass = encoder.begin_compute_pass();
        pass.set_pipeline(pipeline);
        pass.set_bind_group(0, group);
        pass.dispatch_workgroups(1);
        pass.end();
        gpu.queue.submit(encoder.finish());
        (void)gpu.device.poll(gpu::Maintain::wait());
        fmt::print("{} dispatch of {}: {:.1f} ms\n", round, what, ms_since(start));
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "all";
    if (mode != "all" && mode != "batches") {
        fmt::print(stderr, "usage: bench_precise_pipeline_table all|batches\n");
        return 2;
    }
    auto gpu = bench::open_bench_gpu("precise pipeline table", bench::kTimedFeatures);
    if (!gpu) return 1;
    (void)platform::set_env("KESTRUM_LR_FUSE", "1");
    const auto text = append_band_step(std::string(test::kPrecisePipelineFixtureText));
    if (!text) return 1;
    const gpu::BindGroupLayout layout = gpu->device.create_bind_group_layout(
        {"Precise base layout", {gpu::buffer_entry(0, gpu::ShaderStage::COMPUTE, gpu::BufferBindingType::Storage)}});
    const gpu::PipelineLayout pipeline_layout = gpu->device.create_pipeline_layout({"Precise base pipeline layout", {layout}});
    const std::vector<PipelineSpec> specs = precise_pipeline_specs({false, 1.0, 2});

    const double peak_before = peak_mib();
    auto start = Clock::now();
    const gpu::ShaderModule module = precise_base_module(gpu->device, *text);
    const std::vector<gpu::ComputePipelineDescriptor> all = descriptors(gpu->device, module, pipeline_layout, specs);
    std::vector<gpu::ComputePipeline> made;
    const std::size_t batch = mode == "all" ? all.size() : std::max(1u, std::thread::hardware_concurrency());
    for (std::size_t first = 0; first < all.size(); first += batch) {
        const std::size_t count = std::min(batch, all.size() - first);
        auto part = gpu->device.create_compute_pipelines(std::span(all).subspan(first, count));
        made.insert(made.end(), part.begin(), part.end());
    }
    fmt::print("{} pipelines in batches of {}: {:.1f} ms, peak memory {:.1f} -> {:.1f} MiB\n", made.size(), batch,
               ms_since(start), peak_before, peak_mib());

    // The table as a run builds it: cold (fresh key), then reused.
    start = Clock::now();
    auto cold = precise_pipeline_table(gpu->device, {*text, false, {false, 1.0, 2}, pipeline_layout, layout});
    fmt::print("cold table build: {:.1f} ms\n", ms_since(start));
    start = Clock::now();
    auto reused = precise_pipeline_table(gpu->device, {*text, false, {false, 1.0, 2}, pipeline_layout, layout});
    fmt::print("reused table build: {:.3f} ms\n", ms_since(start));
    if (!cold || !reused) return 1;

    const gpu::Buffer mom = gpu->device.create_buffer({"mom", 256, gpu::BufferUsage::STORAGE});
    const gpu::BindGroup group = gpu->device.create_bind_group({"mom", layout, {gpu::buffer_entry(0, mom)}});
    time_dispatch(*gpu, cold->table.at("bulkE"), group, "bulkE");
    time_dispatch(*gpu, cold->table.at("fz9"), group, "fz9");
    return 0;
}
