/*
 * Picks, builds or takes over the GPU pipelines of a multi-level model. The mid and verify flags
 * select one of four families, the family selects an ordered table of entry points, and the pass
 * pipelines are created in that same order beside the transfer pipelines. AmrPass numbers the
 * passes by position, so the tables and those constants must change together. Kernels offered by
 * an earlier model are taken whole when their key matches; otherwise a new set is built.
 */
#include "amr/d3q19_model_amr_gpu_kernels.hpp"

#include <cstdio>
#include <string>

#include "gpu/pipeline_cache_store.hpp"
#include "lbm/d3q19_model_families.hpp"
#include "lbm/d3q19_model_gpu.hpp"
#include "lbm/pop_f32.hpp"

namespace kestrum {

namespace {

constexpr std::array<std::string_view, 3> kFastPasses{"model_fast_collide", "model_fast_scatter",
                                                      "model_fast_boundary"};
// Positions 3 to 5 match AmrPass::lean_rest, lean_bulk and lean_snap. The Mid base table holds
// other passes there, so an index means something only together with its family.
constexpr std::array<std::string_view, 6> kFastLeanPasses{"model_fast_collide", "model_fast_scatter",
                                                          "model_fast_boundary", "lean_rest",
                                                          "lean_bulk",          "lean_snap"};
constexpr std::array<std::string_view, 3> kMidPasses{"model_mid_collide", "model_fast_scatter", "model_mid_boundary"};
constexpr std::array<std::string_view, 9> kMidBasePasses{
    "model_mid_collide", "model_fast_scatter", "model_mid_boundary", "mid_base_snap", "mid_base_bulk",
    "mid_base_wall",     "mid_base_border",    "ghost_init",         "mid_base_rest"};

constexpr std::string_view kLesScaleDump = "model_les_scale_dump";

AmrTransferPipelines compile_kernels(const gpu::Device& device, AmrKernelFamily family, bool moving_parts,
                                     const gpu::ShaderModule& model, const gpu::ShaderModule& transfer) {
    AmrTransferPipelines set;
    set.passes = create_pass_pipelines(amr_pass_pipeline_names(family), moving_parts, device, model);
    // kernel_set_family reads the presence of this pipeline as Mid, so a Fast set must not receive
    // it.
    if (family == AmrKernelFamily::Mid || family == AmrKernelFamily::MidBase)
        set.les_scale_dump = gpu::create_compute_pipeline_cached(device, model, kLesScaleDump);
    set.save = gpu::create_compute_pipeline_cached(device, transfer, AmrKernel::save);
    set.explode = gpu::create_compute_pipeline_cached(device, transfer, AmrKernel::explode);
    set.collect = gpu::create_compute_pipeline_cached(device, transfer, AmrKernel::collect);
    // The other families leave the optional empty, so it has to be tested before use.
    if (family_has_collect_q(family))
        set.collect_q = gpu::create_compute_pipeline_cached(device, transfer, AmrKernel::collect_q);
    set.gather = gpu::create_compute_pipeline_cached(device, transfer, AmrKernel::gather);
    set.restrict = gpu::create_compute_pipeline_cached(device, transfer, AmrKernel::restrict);
    return set;
}

}  // namespace

AmrKernelFamily amr_kernel_family(bool mid, bool verify) {
    if (mid) return verify ? AmrKernelFamily::Mid : AmrKernelFamily::MidBase;
    return verify ? AmrKernelFamily::Fast : AmrKernelFamily::FastLean;
}

std::span<const std::string_view> amr_pass_pipeline_names(AmrKernelFamily family) {
    switch (family) {
        case AmrKernelFamily::Fast: return kFastPasses;
        case AmrKernelFamily::FastLean: return kFastLeanPasses;
        case AmrKernelFamily::Mid: return kMidPasses;
        case AmrKernelFamily::MidBase: return kMidBasePasses;
    }
    return kFastPasses;
}

// Three passes with a dump give Mid, six without give Fast lean, nine with give Mid base. A plain
// table grown to four passes would be taken for a list-driven one.
AmrKernelFamily kernel_set_family(const AmrTransferPipelines& kernels) {
    const bool mid = kernels.les_scale_dump.has_value();
    return amr_kernel_family(mid, kernels.passes.size() < 4);
}

// Mid production with moving parts gives {1, 0, 1, 1, 0}. The flags must cover whatever changes
// the compiled set, since an equal key lets build_kernel_set skip compiling.
AmrKernelKey amr_kernel_key(bool mid, bool verify, bool moving_parts) {
    const auto byte = [](bool b) { return static_cast<std::uint8_t>(b ? 1 : 0); };
    return {byte(mid), byte(!mid && !verify), byte(mid && !verify), byte(moving_parts), byte(verify)};
}

bool takes_lean_moving(std::string_view pass_name, bool moving_parts) {
    return moving_parts && (pass_name == "lean_rest" || pass_name == "mid_base_wall");
}

std::vector<gpu::ComputePipeline> create_pass_pipelines(std::span<const std::string_view> names, bool moving_parts,
                                                        const gpu::Device& device, const gpu::ShaderModule& module) {
    std::vector<gpu::ComputePipeline> pipelines;
    pipelines.reserve(names.size());
    for (std::string_view name : names)
        pipelines.push_back(create_lean_pipeline(device, module, name, takes_lean_moving(name, moving_parts)));
    return pipelines;
}

AmrKernelSet build_kernel_set(const gpu::Device& device, bool mid, bool verify, bool moving_parts,
                              std::optional<ReusableKernels> reuse) {
    // The offer is moved from here, and the transfer module stays empty because the transfer
    // pipelines come ready-made with it.
    if (reuse && reuse->key == amr_kernel_key(mid, verify, moving_parts)) {
        std::fputs("Model update: pipelines of the running session reused\n", stdout);
        std::fflush(stdout);
        return {std::move(reuse->kernels), std::move(reuse->model_module), std::nullopt};
    }
    // Lets go of an offer that does not match before the new pipelines are compiled.
    reuse.reset();
    AmrKernelSet set;
    set.model_module = create_population_shader_module(device, {std::string(kAmrModelLabel), assemble_model_wgsl()});
    set.transfer_module = create_amr_transfer_module(device);
    set.kernels =
        compile_kernels(device, amr_kernel_family(mid, verify), moving_parts, set.model_module, *set.transfer_module);
    return set;
}

}  // namespace kestrum
