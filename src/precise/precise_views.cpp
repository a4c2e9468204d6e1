/*
 * Describes a running solver to its viewers and totals its size. The views walk the solver's
 * levels beside the plan's and take buffers from the first and placement from the second. The
 * totals take cell counts from the plan but bytes from the solver's own buffers, so the two
 * figures rest on different level lists.
 */
#include "precise/precise_views.hpp"

#include "core/fatal_error.hpp"

namespace kestrum {
namespace {

ModelLevelView level_view(const PreciseLevel& level, const RefinementLevel& plan_level) {
    // The mask is dereferenced below, so a level without one stops here with an error.
    if (!level.display_mask) throw FatalError("display mask");
    ModelLevelView view;
    view.fields = {level.field, level.previous_field};
    view.field_bytes = {level.field.size(), level.previous_field.size()};
    view.mask = *level.display_mask;
    view.mask_bytes = level.display_mask->size();
    view.dims = level.dims;
    view.origin = plan_level.origin;
    view.scale = plan_level.scale;
    return view;
}

std::uint64_t level_bytes(const PreciseLevel& level) {
    std::uint64_t bytes = 0;
    for (const gpu::Buffer& buffer : level.buffers) bytes += buffer.size();
    for (const gpu::Buffer* buffer : {&level.field, &level.previous_field, &level.mask, &level.wlm}) {
        bytes += buffer->size();
    }
    return bytes;
}

}  // namespace

ModelViews precise_display_mask(const PreciseRun& run) {
    ModelViews views;
    std::size_t paired = 0;
    for (const PreciseLevel& level : run.solver.levels) {
        if (level.sparse) continue;
        // The plan index advances only for dense levels: dense, sparse, dense uses plan entries 0
        // and 1. Levels beyond the plan get no view.
        if (paired >= run.plan.levels.size()) break;
        views.levels.push_back(level_view(level, run.plan.levels[paired++]));
    }
    views.center = run.setup.model_position;
    views.cells_per_reference_length = static_cast<double>(run.setup.coarse_cells);
    views.cell_size = run.setup.dx;
    views.lattice_inflow_velocity = run.setup.lattice_speed;
    views.coarse_dims = {run.setup.nx, run.setup.ny, run.setup.nz};
    views.symmetry = run.symmetry;
    return views;
}

StepStats precise_gpu_bytes(const PreciseRun& run) {
    StepStats stats;
    // The plan must hold at least one level, since back() on an empty list is undefined.
    stats.finest_cell_mm = run.plan.levels.back().dx * 1000.0;
    for (const RefinementLevel& level : run.plan.levels) {
        stats.cells += checked_cell_count(level.nx, level.ny, level.nz).value_or(0);
    }
    // Sparse levels count here, although they get no view.
    for (const PreciseLevel& level : run.solver.levels) stats.gpu_bytes += level_bytes(level);
    for (const PreciseLevelUniform& uniform : run.solver.uniforms) stats.gpu_bytes += uniform.buffer.size();
    // The SA buffers are added only when that part of the solver exists.
    if (const auto& sa = run.solver.sa) {
        stats.gpu_bytes += sa->state.size() + sa->uniform_a.size() + sa->uniform_b.size();
    }
    stats.gpu_bytes += run.solver.mom.size();
    return stats;
}

}  // namespace kestrum
