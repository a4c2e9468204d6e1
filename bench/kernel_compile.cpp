// Compile time of the solver's kernel families as the device sees them: the module's text to
// SPIR-V through our compiler (all entry points, on worker threads), then per entry point, one
// after the other, the driver's pipeline creation and a first dispatch of one workgroup over
// zeroed buffers (the software driver makes machine code only when a pipeline first runs) and a
// second one (as fast as a warm dispatch unless the driver recompiles at every dispatch), with
// no SPIR-V, pipeline or driver disk cache. Prints one line per entry point or override variant
// (creation and the two dispatches apart) and one per family. With --driver-cache FOLDER the
// driver keeps its disk cache in FOLDER: a second run then shows what that cache leaves of the
// compile. A family with level blocks (Precise) is dispatched once more per block: a dispatch that
// takes milliseconds there means the driver compiled the kernel again for the new uniform values.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "amr/amr_transfer.hpp"
#include "gpu/gpu.hpp"
#include "gpu/readback.hpp"
#include "gpu/software_driver.hpp"
#include "lbm/d3q19_model_gpu.hpp"
#include "lbm/pop_f32.hpp"
#include "lbm/sa_distance_wgsl.hpp"
#include "lbm/sa_transport_wgsl.hpp"
#include "platform/environment.hpp"
#include "precise/patch_precise_shader.hpp"
#include "precise/precise_ab_wgsl.hpp"
#include "precise/precise_base_text.hpp"
#include "precise/precise_params.hpp"
#include "precise/precise_pipeline_specs.hpp"
#include "precise/precise_reduce2_wgsl.hpp"
#include "precise/precise_sa3d.hpp"
#include "precise/precise_sa3d_wgsl.hpp"
#include "precise/precise_level_step.hpp"
#include "precise/precise_passes.hpp"
#include "precise/precise_run_build.hpp"
#include "precise/precise_run_steps.hpp"
#include "refine/plan/local_refine.hpp"
#include "support/tunnel_run.hpp"
#include "precise/shader_switches.hpp"
#include "wgsl/wgsl.hpp"
#include "shared/fixture_paths.hpp"

namespace {

using namespace kestrum;
using Clock = std::chrono::steady_clock;

// Uniform contents of binding 0 for the later dispatches, by configuration.
using LevelBlocks = std::vector<std::pair<std::string, std::vector<std::uint32_t>>>;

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
    LevelBlocks blocks = {};
};

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

struct ZeroedGroups {
    std::vector<std::pair<std::uint32_t, gpu::BindGroup>> groups;
    std::optional<gpu::Buffer> uniform0;  // binding 0 of group 0 when it is a uniform block
};

// Zeroed buffers for every binding the entry point reaches, one bind group per group.
ZeroedGroups zeroed_groups(const gpu::Device& device, const gpu::ComputePipeline& pipeline, const wgsl::EntryPoint& entry) {
    ZeroedGroups zeroed;
    auto& groups = zeroed.groups;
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
        const std::uint32_t usage = uniform ? gpu::BufferUsage::UNIFORM | gpu::BufferUsage::COPY_DST : gpu::BufferUsage::STORAGE;
        gpu::Buffer buffer = device.create_buffer({b.name, size, usage});
        if (uniform && b.group == 0 && b.binding == 0) zeroed.uniform0 = buffer;
        entries.push_back(gpu::buffer_entry(b.binding, buffer));
        if (k + 1 == entry.bindings.size() || entry.bindings[k + 1].group != b.group) flush(b.group);
    }
    return zeroed;
}

void dispatch_once(const gpu::Device& device, const gpu::ComputePipeline& pipeline,
                   const std::vector<std::pair<std::uint32_t, gpu::BindGroup>>& groups) {
    gpu::CommandEncoder encoder = device.create_command_encoder({"first dispatch"});
    gpu::ComputePassEncoder pass = encoder.begin_compute_pass({});
    pass.set_pipeline(pipeline);
    for (const auto& [index, group] : groups) pass.set_bind_group(index, group);
    pass.dispatch_workgroups(1, 1, 1);
    pass.end();
    const gpu::SubmissionIndex index = device.queue().submit(encoder.finish());
    (void)device.poll(gpu::Maintain::wait_for(index));
}

std::vector<std::uint32_t> block_words(const PreciseParams& params) {
    const auto bytes = precise_params_bytes(params);
    std::vector<std::uint32_t> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), bytes.size());
    return words;
}

// A 12 x 10 x 10 coarse level in the boundary configurations of the wall step.
LevelBlocks precise_blocks() {
    PreciseParams base{};
    base.dims = {12, 10, 10, 0};
    base.fluid = {0.04f, 0.52f, 0.0f, 6.0f};
    base.body = {5.0f, 2.0f, 1.0f, 3.0f};
    base.model = {1.0f, 0.0f, 0.05f, 3.0f};
    base.wall = {1.0f, 0.5f, 0.0f, 0.0f};
    struct Config {
        const char* name;
        PreciseVec4 test;
        std::uint32_t face_mode;
    };
    const Config configs[] = {
        {"slip floor 3, symmetry", {1, 3, 1, 0}, 0}, {"no floor", {0, 0, 0, 0}, 0}, {"no-slip floor", {0, 1, 0, 0}, 0},
        {"slip floor 2", {0, 2, 0, 0.04f}, 0},  {"slip floor 3", {0, 3, 0, 0}, 0},
        {"symmetry", {1, 0, 0, 0}, 0},          {"walls 1", {0, 0, 1, 0}, 0},
        {"walls 2", {0, 0, 2, 0}, 0},           {"refined, slip floor", {0, 3, 0, 0}, 3},
        {"no floor again", {0, 0, 0, 0}, 0},
    };
    LevelBlocks blocks;
    for (const Config& c : configs) {
        PreciseParams p = base;
        p.test = c.test;
        p.dims[3] = c.face_mode;
        blocks.emplace_back(c.name, block_words(p));
    }
    // Two nested levels: the coarse one with a child box (4, 3, 3)-(5, 4, 4), and that child.
    PreciseParams parent = base;
    parent.clo = {4, 3, 3, 1};
    parent.chi = {5, 4, 4, 0};
    parent.off = {0, 392, 0, 0};
    parent.off2[0] = 456;
    blocks.emplace_back("parent of a child box", block_words(parent));
    PreciseParams child = base;
    child.dims = {6, 6, 6, 3};
    child.plo = {4, 3, 3, 1};
    child.phi = {5, 4, 4, 0};
    child.off = {0, 0, 0, 392};
    child.off2[1] = 456;
    blocks.emplace_back("child level", block_words(child));
    return blocks;
}

// The "fz" rows of a two-level table with the band step on.
std::vector<PipelineSpec> band_pipeline_specs() {
    const char* before = std::getenv("KESTRUM_LR_FUSE");
    const std::optional<std::string> kept = before ? std::optional<std::string>(before) : std::nullopt;
    setenv("KESTRUM_LR_FUSE", "1", 1);
    std::vector<PipelineSpec> specs = precise_pipeline_specs({.moving = false, .finest_cell_mm = 10.0, .levels = 2});
    if (kept) setenv("KESTRUM_LR_FUSE", kept->c_str(), 1);
    else unsetenv("KESTRUM_LR_FUSE");
    std::erase_if(specs, [](const PipelineSpec& spec) { return spec.entry_point != "bandStep"; });
    return specs;
}

// The Precise A/B text as a run without switches patches it: every single-level entry point, the
// transfer kernels of nested levels, the bulk kernel with the tuning's collision (HRR) for both shared-gradient settings and the two outer
// workgroup sizes, and the cumulant form.
Family precise_family(PopulationCodec codec) {
    const auto patched = patch_precise_shader(stores_f16(codec), MixingZoneInputs{});
    Family family{"Precise", population_shader_text(patched ? patched->text : std::string(), codec),
                  {"init", "init_flow", "snapWall", "snapFloorQ", "step"}};
    for (const double wgb : {64.0, 256.0}) {
        for (const double shared : {0.0, 1.0}) {
            family.variants.push_back({fmt::format("bulk wgb {} shared {}", wgb, shared), "bulk",
                                       {{"COLL", 1.0}, {"WGB", wgb}, {"HRR_SHARED", shared}}});
        }
    }
    family.variants.push_back({"bulk cumulant", "bulk", {{"COLL", 0.0}}});
    family.variants.push_back({"faceK", "faceK", {{"COLL", 1.0}, {"SPALDING", 1.0}}});
    family.variants.push_back({"reduceB", "reduceB", {}});
    // The transfers of nested levels, one variant per pipeline of the two-level table.
    family.variants.push_back({"saveEE", "saveE", {{"ODD", 0.0}}});
    family.variants.push_back({"saveEO", "saveE", {{"ODD", 1.0}}});
    family.variants.push_back({"explodeQ1", "explodeQ", {{"ODD", 0.0}, {"PASS2", 0.0}}});
    family.variants.push_back({"explodeQ2", "explodeQ", {{"ODD", 1.0}, {"PASS2", 1.0}}});
    family.variants.push_back({"explodeF1", "explodeF", {{"ODD", 0.0}, {"PASS2", 0.0}}});
    family.variants.push_back({"collectQA", "collectQ", {{"ODD", 1.0}, {"SLOT", 2.0}}});
    family.variants.push_back({"collectQB", "collectQ", {{"ODD", 0.0}, {"SLOT", 1.0}}});
    family.variants.push_back({"gather", "gather", {}});
    family.variants.push_back({"restrictLE", "restrictL", {{"ODD", 0.0}}});
    family.variants.push_back({"restrictQE", "restrictQ", {{"ODD", 0.0}}});
    family.variants.push_back({"restrictQO", "restrictQ", {{"ODD", 1.0}}});
    // The once-only plan passes and the fill of a locally refined child.
    family.variants.push_back({"lrPlanC", "lrPlanC", {}});
    family.variants.push_back({"lrPlanE", "lrPlanE", {}});
    family.variants.push_back({"lrFill", "lrFill", {}});
    // The brick-planned transfers of a locally refined pair and the explode timing probes.
    family.variants.push_back({"explodeB1", "explodeB", {{"ODD", 0.0}, {"PASS2", 0.0}}});
    family.variants.push_back({"explodeB2", "explodeB", {{"ODD", 1.0}, {"PASS2", 1.0}}});
    for (int d = 1; d <= 8; ++d) {
        family.variants.push_back({fmt::format("exD{}", d), "explodeD", {{"ODD", 0.0}, {"EXD", double(d)}}});
    }
    family.variants.push_back({"restrictG", "restrictG", {}});
    family.variants.push_back({"restrictWE", "restrictW", {{"ODD", 0.0}}});
    family.variants.push_back({"restrictWO", "restrictW", {{"ODD", 1.0}}});
    family.variants.push_back({"gatherB", "gatherB", {}});
    family.variants.push_back({"lrFillB", "lrFillB", {}});
    family.blocks = precise_blocks();
    return family;
}

// The Precise text with the band kernel appended, as a run with local refinement and the band
// step has it, and the twelve band pipelines (the bodies of `bulk` and `step` in one kernel) with a
// two-level run's override constants at this process's tuning: a family of its own, so that the
// other Precise figures keep their text.
Family precise_band_family(PopulationCodec codec) {
    Family family = precise_family(codec);
    const auto patched = patch_precise_shader(stores_f16(codec), MixingZoneInputs{});
    const auto banded = append_band_step(patched ? patched->text : std::string());
    family.name = "Precise band";
    family.text = population_shader_text(banded ? *banded : std::string(), codec);
    family.entries.clear();
    family.variants.clear();
    for (PipelineSpec& spec : band_pipeline_specs()) {
        Variant variant{std::string(spec.label), std::string(spec.entry_point), {}};
        for (const auto& [key, value] : spec.overrides) variant.constants.push_back({key, value});
        family.variants.push_back(std::move(variant));
    }
    return family;
}

// Every pipeline a one-level Precise run builds, each with the run's own override constants, at
// the tuning of this process's environment. The stored text has no entry points yet for the
// pipelines a refined run adds (level transfers, fused bands).
Family precise_run_family(PopulationCodec codec) {
    Family family = precise_family(codec);
    family.name = "Precise run";
    family.entries.clear();
    family.variants.clear();
    for (const PipelineSpec& spec : precise_pipeline_specs({.moving = false, .finest_cell_mm = 10.0, .levels = 1})) {
        Variant variant{std::string(spec.label), std::string(spec.entry_point), {}};
        for (const auto& [key, value] : spec.overrides) variant.constants.push_back({key, value});
        family.variants.push_back(std::move(variant));
    }
    return family;
}

// Every pipeline of a one-level Precise run from the base text (16-bit float populations streamed
// in place), as KESTRUM_AB "0" with KESTRUM_IMEM_VEL "0" builds it: the text those switches
// patch, completed with what it shares with the A/B text.
Family precise_base_family(PopulationCodec codec) {
    Family family = precise_run_family(codec);
    family.name = "Precise base";
    // The environment as the caller set it comes back after the text step.
    const std::optional<std::string> ab = platform::env_value("KESTRUM_AB");
    const std::optional<std::string> vel = platform::env_value("KESTRUM_IMEM_VEL");
    (void)platform::set_env("KESTRUM_AB", "0");
    (void)platform::set_env("KESTRUM_IMEM_VEL", "0");
    const auto patched = patch_precise_shader(stores_f16(codec), MixingZoneInputs{});
    for (const auto& [name, value] : {std::pair{"KESTRUM_AB", ab}, std::pair{"KESTRUM_IMEM_VEL", vel}}) {
        if (value) (void)platform::set_env(name, *value);
        else (void)platform::remove_env(name);
    }
    const std::string text = patched ? precise_base_compile_text(patched->text, kPreciseAbText) : std::string();
    family.text = population_shader_text(text, codec);
    return family;
}

// The Precise SA transport, dispatched on a level small enough for the zeroed buffers: its
// uniform keeps the kernel from being folded to nothing.
Family precise_sa3d_family() {
    const auto uniforms = sa_uniforms({{8, 4, 4}, false, 1.0, 0.02, 0.65, false, 64, 0, 0.0f});
    std::vector<std::uint32_t> words(16);
    std::memcpy(words.data(), &uniforms[0], sizeof(PreciseSaUniform));
    Family family{"Precise SA3D", std::string(kPreciseSa3dText), {}};
    family.variants.push_back({"SA3D main2", "main2", {{"SA16", 1.0}}});
    family.blocks = {{"8x4x4 DDES", words}};
    return family;
}

std::vector<Family> families(PopulationCodec codec) {
    const std::string model = population_shader_text(assemble_model_wgsl(), codec);
    return {
        {"Fast lean", model, {"ghost_init", "lean_bulk", "lean_rest", "lean_snap"}},
        {"Mid base", model, {"mid_base_bulk", "mid_base_rest", "mid_base_wall", "mid_base_border", "mid_base_snap",
                             "mid_base_prev"}},
        {"standard", model, {"model_fast_collide", "model_mid_collide", "model_fast_boundary", "model_mid_boundary",
                             "model_fast_scatter", "batch_check", "impulse_gather"}},
        {"SA", population_shader_text(kSaTransportText, codec), {"main_mid"}},
        {"SA distance", std::string(kSaDistanceText), {"init", "relax_ab", "relax_ba", "write"}},
        {"transfer", population_shader_text(amr_transfer_text(), codec),
         {"amr_save", "amr_explode", "amr_collect", "amr_collect_q", "amr_gather", "amr_restrict"}},
        precise_family(codec),
        precise_run_family(codec),
        precise_base_family(codec),
        precise_band_family(codec),
        {"Precise REDUCE2", std::string(kPreciseReduce2Text), {"main"}},
        precise_sa3d_family(),
    };
}

// The locally refined level of the sample cube: one band step against the bulk pass and the wall
// pass it replaces, each from the same state (the state is put back after every repetition),
// timed from submission to completion.
constexpr int kBandRepeats = 10;

struct LevelState {
    std::vector<const gpu::Buffer*> buffers;
    std::vector<std::vector<std::byte>> bytes;
};

std::vector<std::byte> buffer_bytes(const gpu::Device& device, const gpu::Buffer& source) {
    gpu::Buffer readback = device.create_buffer({"band bench read", source.size(), gpu::BufferUsage::MAP_READ | gpu::BufferUsage::COPY_DST});
    gpu::CommandEncoder encoder = device.create_command_encoder({"band bench copy"});
    encoder.copy_buffer_to_buffer(source, 0, readback, 0, source.size());
    device.queue().submit(encoder.finish());
    auto bytes = gpu::read_buffer_blocking(device, {readback});
    return bytes ? std::move(*bytes) : std::vector<std::byte>{};
}

LevelState level_state(const PreciseBase& base, std::size_t k) {
    const PreciseLevel& level = base.levels[k];
    LevelState state{{&base.mom, &level.field, &level.previous_field, &level.wlm}, {}};
    for (const gpu::Buffer& b : level.buffers) state.buffers.push_back(&b);
    for (const gpu::Buffer* b : state.buffers) state.bytes.push_back(buffer_bytes(base.device, *b));
    return state;
}

void put_back(const PreciseBase& base, const LevelState& state) {
    for (std::size_t i = 0; i < state.buffers.size(); ++i) base.queue.write_buffer(*state.buffers[i], 0, state.bytes[i]);
    (void)base.device.poll(gpu::Maintain::wait());
}

// Milliseconds of the passes, the median of the repetitions.
template <typename Record>
double pass_ms(PreciseBase& base, const LevelState& state, Record record) {
    std::vector<double> ms;
    for (int r = 0; r < kBandRepeats; ++r) {
        put_back(base, state);
        const auto start = Clock::now();
        record();
        precise_submit(base);
        (void)base.device.poll(gpu::Maintain::wait());
        ms.push_back(ms_since(start));
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

int band_step_timing(const gpu::Device& device, double cells_across) {
    setenv("KESTRUM_LR", "abc", 0);
    setenv("KESTRUM_LR_FUSE", "1", 1);
    auto tunnel = bench::default_tunnel_run({.model = kestrum::test::assets_dir() + "/cube.stl",
                                             .cell_mm = std::nullopt,
                                             .cells_across = cells_across,
                                             .floor = false,
                                             .symmetry = true,
                                             .mode = SolverMode::Precise});
    if (!tunnel) {
        fmt::print(stderr, "{}\n", tunnel.error());
        return 1;
    }
    PhysicalSettings settings;
    settings.run = std::move(tunnel->settings);
    auto run = precise_build_run(device, device.queue(), settings);
    if (!run) {
        fmt::print(stderr, "build: {}\n", run.error());
        return 1;
    }
    PreciseBase& base = run->solver;
    const std::size_t k = base.levels.size() - 1;
    const PreciseLevel& level = base.levels[k];
    if (!level.local_layer || level.band_count == 0) {
        fmt::print(stderr, "the finest level has no band schedule\n");
        return 1;
    }
    // A few steps compile every pipeline the comparison runs and leave a developed state.
    if (auto stepped = precise_run_steps(base, 4); !stepped) {
        fmt::print(stderr, "steps: {}\n", stepped.error());
        return 1;
    }
    const LevelState state = level_state(base, k);
    const std::uint64_t walls = std::max<std::uint32_t>(level.wall_list_length, 1);
    const std::uint64_t bulk = precise_bulk_count(level);
    const std::uint64_t band = std::uint64_t{precise_wgb()} * level.band_count;
    const auto on_level = [&](std::string_view label, std::uint64_t count) {
        base.levels[k].parity = 0;
        precise_dispatch_named(base, label, k, count);
    };
    const double apart = pass_ms(base, state, [&] {
        on_level("bulkE", bulk);
        on_level("stepEWall", walls);
    });
    const double bulk_ms = pass_ms(base, state, [&] { on_level("bulkE", bulk); });
    const double wall_ms = pass_ms(base, state, [&] { on_level("stepEWall", walls); });
    const double fused = pass_ms(base, state, [&] { on_level("fz6", band); });
    put_back(base, state);
    fmt::print("band step, local level {} x {} x {}: {} bulk cells, {} wall cells, {} workgroups of {}\n",
               level.dims.nx, level.dims.ny, level.dims.nz, level.bulk_count, level.wall_list_length,
               level.band_count, precise_wgb());
    fmt::print("  bulkE + stepEWall {:9.2f} ms (bulkE {:.2f} ms, stepEWall {:.2f} ms)\n", apart, bulk_ms, wall_ms);
    fmt::print("  fz6               {:9.2f} ms ({:.2f} of the two passes)\n", fused, fused / apart);
    lock_local_refinement_mask().value() = std::nullopt;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string_view(argv[1]) == "--help") {
        std::puts("bench_kernel_compile [--driver-cache FOLDER] [family ...]: compile time of the solver's\n"
                  "kernel families (Fast lean, Mid base, standard, SA, SA distance, transfer, Precise, \"Precise\n"
                  "run\" (every pipeline of a Precise run), \"Precise base\" (the same from the base text),\n"
                  "\"Precise band\" (the fused band pipelines), \"Precise REDUCE2\", Precise SA3D; default all).\n"
                  "bench_kernel_compile [--driver-cache FOLDER] --band-step [CELLS]: the sample cube with CELLS\n"
                  "cells across (default 16) refined locally along its edges; one fused band step \"fz6\" of\n"
                  "the local level against its bulk pass plus wall pass from the same state.");
        return 0;
    }
    gpu::set_software_driver_threads();
    std::vector<std::string> only(argv + 1, argv + argc);
    const bool driver_cache = only.size() >= 2 && only[0] == "--driver-cache";
    if (driver_cache) {
        if (auto kept = gpu::keep_driver_shader_cache_in(only[1]); !kept) {
            fmt::print(stderr, "driver cache: {}\n", kept.error());
            return 1;
        }
        only.erase(only.begin(), only.begin() + 2);
    }
    std::optional<double> band_cells;
    if (!only.empty() && only[0] == "--band-step") {
        band_cells = only.size() >= 2 ? std::strtod(only[1].c_str(), nullptr) : 16.0;
        only.clear();
    } else if (!driver_cache) {
        // Time what a first run pays: no shader cache of the driver. A cache folder asked for
        // must stay in use, or its second run would compile everything again.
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
    const PopulationCodec codec = population_codec(*device);
    fmt::print("device: {}\n", adapter->info().name);
    if (band_cells) return band_step_timing(*device, *band_cells);
    for (const Family& family : families(codec)) {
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
            std::optional<ZeroedGroups> zeroed;
            for (const wgsl::EntryPoint& e : reflected->entry_points)
                if (e.name == variant.entry) zeroed = zeroed_groups(*device, pipeline, e);
            // A family with level blocks runs its dispatches on the first of them: all-zero
            // uniforms let the driver fold most of a kernel away and would time a smaller one.
            if (zeroed && zeroed->uniform0 && !family.blocks.empty()) {
                device->queue().write_buffer(*zeroed->uniform0, 0, std::as_bytes(std::span(family.blocks.front().second)));
            }
            double second_ms = 0.0;
            if (zeroed) {
                dispatch_once(*device, pipeline, zeroed->groups);
                const auto again = Clock::now();
                dispatch_once(*device, pipeline, zeroed->groups);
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
            if (!zeroed || !zeroed->uniform0) continue;
            for (const auto& [config, words] : family.blocks) {
                device->queue().write_buffer(*zeroed->uniform0, 0, std::as_bytes(std::span(words)));
                const auto next = Clock::now();
                dispatch_once(*device, pipeline, zeroed->groups);
                fmt::print("    {:<24} {:.1f} ms\n", config, ms_since(next));
            }
        }
        fmt::print("{}: to SPIR-V {:.0f} ms (module), driver {:.0f} ms\n", family.name, spirv_ms, driver_ms);
        std::fflush(stdout);
    }
    return 0;
}
