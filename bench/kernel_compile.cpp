// Compile time of the solver's kernel families as the device sees them: the module's text to
// SPIR-V through our compiler (all entry points, on worker threads), then per entry point, one
// after the other, the driver's pipeline creation and a first dispatch of one workgroup over
// zeroed buffers (the software driver makes machine code only when a pipeline first runs) and a
// second one (as fast as a warm dispatch unless the driver recompiles at every dispatch), with
// no SPIR-V, pipeline or driver disk cache. Prints one line per entry point or override variant
// (creation and the two dispatches apart) and one per family. With --driver-cache FOLDER the driver keeps its
// disk cache in FOLDER: a second run then shows what that cache leaves of the compile.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "amr/amr_transfer.hpp"
#include "gpu/gpu.hpp"
#include "gpu/software_driver.hpp"
#include "lbm/d3q19_model_gpu.hpp"
#include "lbm/pop_f32.hpp"
#include "lbm/sa_distance_wgsl.hpp"
#include "lbm/sa_transport_wgsl.hpp"
#include "precise/patch_precise_shader.hpp"
#include "precise/shader_switches.hpp"
#include "wgsl/wgsl.hpp"

namespace {

using namespace kestrum;
using Clock = std::chrono::steady_clock;

// An entry point with override constants, timed under its own label.
struct Variant {
    std::string label;
    std::string entry;
    std::vector<gpu::ConstantEntry> constants;
};

struct Family {
    std::string name;
    std::string text;
    std::vector<std::string> entries;
    std::vector<Variant> variants = {};
};

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

// Zeroed buffers for every binding the entry point reaches, one bind group per group.
std::vector<std::pair<std::uint32_t, gpu::BindGroup>> zeroed_groups(const gpu::Device& device,
                                                                    const gpu::ComputePipeline& pipeline,
                                                                    const wgsl::EntryPoint& entry) {
    std::vector<std::pair<std::uint32_t, gpu::BindGroup>> groups;
    std::vector<gpu::BindGroupEntry> entries;
    const auto flush = [&](std::uint32_t group) {
        if (entries.empty()) return;
        groups.emplace_back(group, device.create_bind_group({"zeroed", pipeline.get_bind_group_layout(group), entries}));
        entries.clear();
    };
    for (std::size_t k = 0; k < entry.bindings.size(); ++k) {
        const wgsl::Binding& b = entry.bindings[k];
        const bool uniform = b.kind == wgsl::BindingKind::UniformBuffer;
        const std::uint64_t size = (std::max<std::uint64_t>(b.min_binding_size, 1024) + 255) / 256 * 256;
        entries.push_back(gpu::buffer_entry(
            b.binding, device.create_buffer({b.name, size, uniform ? gpu::BufferUsage::UNIFORM : gpu::BufferUsage::STORAGE})));
        if (k + 1 == entry.bindings.size() || entry.bindings[k + 1].group != b.group) flush(b.group);
    }
    return groups;
}

void dispatch_once(const gpu::Device& device, const gpu::ComputePipeline& pipeline, const wgsl::EntryPoint& entry) {
    const auto groups = zeroed_groups(device, pipeline, entry);
    gpu::CommandEncoder encoder = device.create_command_encoder({"first dispatch"});
    gpu::ComputePassEncoder pass = encoder.begin_compute_pass({});
    pass.set_pipeline(pipeline);
    for (const auto& [index, group] : groups) pass.set_bind_group(index, group);
    pass.dispatch_workgroups(1, 1, 1);
    pass.end();
    const gpu::SubmissionIndex index = device.queue().submit(encoder.finish());
    (void)device.poll(gpu::Maintain::wait_for(index));
}

// The Precise A/B text as a run without switches patches it, timed with the tuning's collision
// (HRR) for both shared-gradient settings and the two outer workgroup sizes. A text whose wall
// step does not compile yet is timed without it.
Family precise_family(bool f16) {
    const auto patched = patch_precise_shader(f16, MixingZoneInputs{});
    std::string text = population_shader_text(patched ? patched->text : std::string(), f16);
    if (!wgsl::compile_module_spirv(text)) text = without_entry_point(std::move(text), "fn step(@builtin");
    Family family{"Precise", std::move(text), {}, {}};
    for (const double wgb : {64.0, 256.0}) {
        for (const double shared : {0.0, 1.0}) {
            family.variants.push_back({fmt::format("bulk wgb {} shared {}", wgb, shared), "bulk",
                                       {{"COLL", 1.0}, {"WGB", wgb}, {"HRR_SHARED", shared}}});
        }
    }
    family.variants.push_back({"bulk cumulant", "bulk", {{"COLL", 0.0}}});
    family.variants.push_back({"faceK", "faceK", {{"COLL", 1.0}, {"SPALDING", 1.0}}});
    family.variants.push_back({"reduceB", "reduceB", {}});
    return family;
}

std::vector<Family> families(bool f16) {
    const std::string model = population_shader_text(assemble_model_wgsl(), f16);
    return {
        {"Fast lean", model, {"ghost_init", "lean_bulk", "lean_rest", "lean_snap"}},
        {"Mid base", model, {"mid_base_bulk", "mid_base_rest", "mid_base_wall", "mid_base_border", "mid_base_snap",
                             "mid_base_prev"}},
        {"standard", model, {"model_fast_collide", "model_mid_collide", "model_fast_boundary", "model_mid_boundary",
                             "model_fast_scatter", "batch_check", "impulse_gather"}},
        {"SA", population_shader_text(kSaTransportText, f16), {"main_mid"}},
        {"SA distance", std::string(kSaDistanceText), {"init", "relax_ab", "relax_ba", "write"}},
        {"transfer", population_shader_text(amr_transfer_text(), f16),
         {"amr_save", "amr_explode", "amr_collect", "amr_collect_q", "amr_gather", "amr_restrict"}},
        precise_family(f16),
    };
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string_view(argv[1]) == "--help") {
        std::puts("bench_kernel_compile [--driver-cache FOLDER] [family ...]: compile time of the solver's\n"
                  "kernel families (Fast lean, Mid base, standard, SA, SA distance, transfer, Precise; default\n"
                  "all).");
        return 0;
    }
    gpu::set_software_driver_threads();
    std::vector<std::string> only(argv + 1, argv + argc);
    if (only.size() >= 2 && only[0] == "--driver-cache") {
        if (auto kept = gpu::keep_driver_shader_cache_in(only[1]); !kept) {
            fmt::print(stderr, "driver cache: {}\n", kept.error());
            return 1;
        }
        only.erase(only.begin(), only.begin() + 2);
    } else {
        // Time what a first run pays: no shader cache of the driver.
        setenv("MESA_SHADER_CACHE_DISABLE", "true", 0);
    }
    auto instance = gpu::Instance::create();
    if (!instance) return 1;
    auto adapter = instance->request_adapter();
    if (!adapter) return 1;
    gpu::Features wanted;
    if (adapter->features().contains(gpu::Feature::ShaderF16)) wanted.insert(gpu::Feature::ShaderF16);
    auto device = adapter->request_device({"kernel compile bench", wanted});
    if (!device) {
        fmt::print(stderr, "no device: {}\n", device.error());
        return 1;
    }
    const bool f16 = device->features().contains(gpu::Feature::ShaderF16);
    fmt::print("device: {}\n", adapter->info().name);
    for (const Family& family : families(f16)) {
        if (!only.empty() && std::find(only.begin(), only.end(), family.name) == only.end()) continue;
        const auto front = Clock::now();
        if (auto done = wgsl::compile_module_spirv(family.text); !done) {
            fmt::print(stderr, "{}: {}\n", family.name, done.error().text());
            return 1;
        }
        const double spirv_ms = ms_since(front);
        gpu::ShaderModule module = device->create_shader_module({family.name, family.text});
        const auto reflected = wgsl::compile_module_cached(family.text);
        if (!reflected) return 1;
        std::vector<Variant> variants;
        for (const std::string& entry : family.entries) variants.push_back({entry, entry, {}});
        variants.insert(variants.end(), family.variants.begin(), family.variants.end());
        double driver_ms = 0.0;
        for (const Variant& variant : variants) {
            gpu::ComputePipelineDescriptor descriptor;
            descriptor.label = variant.label;
            descriptor.module = module;
            descriptor.entry_point = variant.entry;
            descriptor.constants = variant.constants;
            device->push_error_scope(gpu::ErrorFilter::Validation);
            const auto start = Clock::now();
            const gpu::ComputePipeline pipeline = device->create_compute_pipeline(descriptor);
            const double create_ms = ms_since(start);
            double second_ms = 0.0;
            for (const wgsl::EntryPoint& e : reflected->entry_points) {
                if (e.name != variant.entry) continue;
                dispatch_once(*device, pipeline, e);
                const auto again = Clock::now();
                dispatch_once(*device, pipeline, e);
                second_ms = ms_since(again);
            }
            const double ms = ms_since(start) - second_ms;
            if (const auto error = device->pop_error_scope()) {
                fmt::print(stderr, "{}: {}\n", variant.label, error->message);
                return 1;
            }
            driver_ms += ms;
            fmt::print("  {:<26} {:9.0f} ms (creation {:.0f} ms, first dispatch {:.0f} ms, second dispatch {:.1f} ms)\n",
                       variant.label, ms, create_ms, ms - create_ms, second_ms);
        }
        fmt::print("{}: to SPIR-V {:.0f} ms (module), driver {:.0f} ms\n", family.name, spirv_ms, driver_ms);
        std::fflush(stdout);
    }
    return 0;
}
