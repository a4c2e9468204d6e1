/*
 * Turns one level's buffers and counts into the ordered passes of its step, one list per step
 * parity. Planning comes first and needs no device: a family picks its binding tables, pass order
 * and item counts, and gets plain entries. Building then checks that the kernel set has enough
 * pipelines and makes a bind group for each plan, keeping the order, so the vector order is the
 * order in which a replay runs the kernels. Mid base also gets a separate ghost layer pass outside
 * the two lists.
 */
#include "amr/d3q19_model_amr_gpu_passes.hpp"

#include <algorithm>

#include "core/fatal_error.hpp"

namespace kestrum {

namespace {

// Keeps a pass over an empty list at one item, so 0 gives 1 and 7 stays 7; the pass therefore
// stays in the list whatever the geometry.
std::uint32_t at_least_one(std::uint32_t n) { return std::max<std::uint32_t>(n, 1); }

// The set a step of parity p binds: its own flow uniform at 4.
ModelBufferSet parity_set(const LevelPassBuffers& buffers, std::uint32_t parity) {
    // Works on a copy, because the same buffers are planned for both parities and the caller's set
    // must keep its own entry at flow.
    ModelBufferSet set = buffers.set;
    set.by_binding[ModelBinding::flow] = buffers.configs[parity];
    return set;
}

// Fast and Mid differ here in their collide and boundary binding tables; the scatter table is
// shared, and it binds the fields as written.
std::vector<PassPlan> three_kernel_passes(bool mid, const ModelBufferSet& set, std::uint32_t p,
                                          const LevelPassCounts& counts) {
    const std::span<const std::uint32_t> collide =
        mid ? std::span<const std::uint32_t>(kMidCollideBindings) : kFastCollideBindings;
    const std::span<const std::uint32_t> boundary =
        mid ? std::span<const std::uint32_t>(kMidBoundaryBindings) : kFastBoundaryBindings;
    // Boundary and scatter take the same item count, so both cover the whole boundary list.
    const std::uint32_t listed = at_least_one(counts.boundary);
    return {
        {AmrPass::collide, model_pass_entries(collide, set, p), static_cast<std::uint32_t>(counts.cells)},
        {AmrPass::boundary, model_pass_entries(boundary, set, p), listed},
        {AmrPass::scatter, model_pass_entries(kFastScatterBindings, set, p, FieldsAt3::Written), listed},
    };
}

// Snap and rest handle the listed cells before bulk runs over the full cell count. The lean_rest
// pipeline can run twice, the second time on the border list.
std::vector<PassPlan> fast_lean_passes(const LevelPassBuffers& buffers, const ModelBufferSet& set, std::uint32_t p,
                                       const LevelPassCounts& counts) {
    const std::uint32_t rest = at_least_one(counts.rest);
    std::vector<PassPlan> passes{
        {AmrPass::lean_snap, model_pass_entries(kLeanSnapBindings, set, p), rest},
        {AmrPass::lean_rest, model_pass_entries(kLeanRestBindings, set, p), rest},
    };
    // Unlike the rest list, an empty border list drops its pass, so the plan has three entries or
    // four. Code that replays the list must not assume a fixed position for bulk.
    if (counts.border_rest != 0) {
        ModelBufferSet border = set;
        border.by_binding[ModelBinding::lean_rest_list] = buffers.border_rest_list;
        passes.push_back({AmrPass::lean_rest, model_pass_entries(kLeanRestBindings, border, p), counts.border_rest});
    }
    passes.push_back(
        {AmrPass::lean_bulk, model_pass_entries(kLeanBulkBindings, set, p), static_cast<std::uint32_t>(counts.cells)});
    return passes;
}

std::vector<PassPlan> mid_base_passes(const ModelBufferSet& set, std::uint32_t p, const LevelPassCounts& counts) {
    // The snap pass covers the inlet face rows and then the wall list, in 32-bit arithmetic.
    const auto snap = static_cast<std::uint32_t>(counts.nx_nz + counts.walls);
    return {
        {AmrPass::mid_base_snap, model_pass_entries(kMidBaseBindings, set, p), snap},
        {AmrPass::mid_base_rest, model_pass_entries(kMidBaseBindings, set, p), at_least_one(counts.faces)},
        {AmrPass::mid_base_bulk, model_pass_entries(kMidBaseBindings, set, p), static_cast<std::uint32_t>(counts.cells)},
        {AmrPass::mid_base_wall, model_pass_entries(kMidBaseWallBindings, set, p), at_least_one(counts.walls)},
    };
}

// Least number of pass pipelines a family's kernel set must hold; Fast and Mid share the default
// of 3. Keep it in step with the pipelines the plans name, since they are used as indices.
std::size_t required_pipelines(AmrKernelFamily family) {
    switch (family) {
        case AmrKernelFamily::FastLean: return 6;
        case AmrKernelFamily::MidBase: return 9;
        default: return 3;
    }
}

}  // namespace

LevelPassPlans plan_level_passes(AmrKernelFamily family, const LevelPassBuffers& buffers,
                                 const LevelPassCounts& counts) {
    LevelPassPlans plans;
    for (std::uint32_t p = 0; p < 2; ++p) {
        const ModelBufferSet set = parity_set(buffers, p);
        switch (family) {
            case AmrKernelFamily::Fast: plans.passes[p] = three_kernel_passes(false, set, p, counts); break;
            case AmrKernelFamily::Mid: plans.passes[p] = three_kernel_passes(true, set, p, counts); break;
            case AmrKernelFamily::FastLean: plans.passes[p] = fast_lean_passes(buffers, set, p, counts); break;
            case AmrKernelFamily::MidBase: plans.passes[p] = mid_base_passes(set, p, counts); break;
        }
    }
    // The ghost pass uses the parity 0 flow uniform and has one bind group for both parities.
    if (family == AmrKernelFamily::MidBase) {
        plans.ghost_init = model_pass_entries(kGhostInitBindings, parity_set(buffers, 0), 0);
        plans.ghost_cells = static_cast<std::uint32_t>(counts.ghost_cells);
    }
    return plans;
}

LevelPassLists build_level_pass_lists(const gpu::Device& device, const AmrTransferPipelines& kernels,
                                      const LevelPassBuffers& buffers, const LevelPassCounts& counts) {
    const AmrKernelFamily family = kernel_set_family(kernels);
    // Must come before the loop below, which indexes the pipelines by plan without a check of its
    // own.
    if (kernels.passes.size() < required_pipelines(family)) throw FatalError("AMR pass pipelines of the family");
    const LevelPassPlans plans = plan_level_passes(family, buffers, counts);
    LevelPassLists lists;
    for (std::size_t p = 0; p < 2; ++p)
        for (const PassPlan& plan : plans.passes[p])
            lists.passes[p].push_back(
                {create_model_bind_group(device, kernels.passes[plan.pipeline], plan.entries), plan.pipeline,
                 plan.invocations});
    if (plans.ghost_init) {
        lists.ghost_init = create_model_bind_group(device, kernels.passes[AmrPass::ghost_init], *plans.ghost_init);
        lists.ghost_cells = plans.ghost_cells;
    }
    return lists;
}

}  // namespace kestrum
