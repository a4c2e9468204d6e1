/*
 * Steps a built model, single grid or multi-level, and reports its forces, level views, step count
 * and size. An advance picks the model kind and wraps its state in an AdvanceSubject; from there
 * both kinds share one path: open a GPU error scope, retarget the ramp, step in slices, then turn
 * the force into newtons and coefficients. The subject refers to the model's own ramp, counter and
 * force, so the result is read from what the batch steps wrote.
 */
#include "amr/model_advance.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "amr/amr_flow_state.hpp"
#include "amr/d3q19_model_amr_gpu_batch.hpp"
#include "core/fatal_error.hpp"
#include "lbm/d3q19_model_step.hpp"

namespace kestrum {
namespace {

ModelLevelView level_view(const AmrLevel& level, const LevelOrigin& place) {
    ModelLevelView view;
    view.fields = level.fields;
    view.field_bytes = {level.fields[0].size(), level.fields[1].size()};
    view.mask = level.mask;
    view.mask_bytes = level.mask.size();
    view.dims = GridDims{level.dims[0], level.dims[1], level.dims[2]};
    view.origin = place.origin;
    view.scale = place.scale;
    return view;
}

ModelViews multi_level_views(const AmrModel& m) {
    ModelViews views;
    // Levels and origins pair up by index, so the shorter list sets the count: 4 levels with 3
    // origins give 3 views.
    const std::size_t count = std::min(m.levels.size(), m.level_origins.size());
    for (std::size_t k = 0; k < count; ++k) views.levels.push_back(level_view(m.levels[k], m.level_origins[k]));
    views.center = m.physical.model_position;
    views.cells_per_reference_length = static_cast<double>(m.physical.coarse_cells);
    views.cell_size = m.physical.dx;
    views.lattice_inflow_velocity = m.physical.lattice_speed;
    views.coarse_dims = m.levels.front().dims;
    views.symmetry = m.layouts.front().face_flags[2] != 0;
    return views;
}

StepStats multi_level_stats(const AmrModel& m) {
    std::uint64_t cells = 0;
    for (const AmrLevel& level : m.levels) cells += level.cells;
    // Each level halves the cell, so finest 2 on a 0.04 m coarse cell gives 0.04 / 4 = 0.01 m,
    // reported as 10 mm. The modulo keeps the shift within 0 to 63, as shifting a 64-bit value
    // further is undefined.
    const double finest_dx = m.physical.dx / static_cast<double>(std::uint64_t{1} << (m.finest % 64));
    return StepStats{finest_dx * 1000.0, cells, m.gpu_bytes};
}

}  // namespace

std::expected<void, std::string> advance_in_slices(const SoftStart& ramp, std::uint32_t steps,
                                                   const BatchStepper& step_batch) {
    std::uint32_t remaining = steps;
    while (remaining > 0) {
        std::uint32_t chunk = remaining;
        // The slice is asked for on every pass because the batch step refreshes the ramp. With
        // slices of 32, 100 steps run as 32, 32, 32 and 4; without a slice the whole remainder
        // runs at once. A slice must be at least 1, or remaining would not shrink.
        if (const auto slice = soft_start_slice_steps(ramp)) {
            chunk = static_cast<std::uint32_t>(std::min<std::uint64_t>(remaining, *slice));
        }
        if (auto stepped = step_batch(chunk); !stepped) return std::unexpected(stepped.error());
        remaining -= chunk;
    }
    return {};
}

AdvanceResult advance_result(const std::array<double, 3>& force, const ForceNormalisation& norm, double speed_ratio,
                             std::uint64_t step) {
    const double m = norm.symmetry ? 2.0 : 1.0;
    // The scale belongs to the run's wind and dynamic pressure grows with speed squared, so the
    // ratio enters squared. With force 3, symmetry, force_scale 0.5, coefficient_scale 10 and
    // ratio 2, drag is 0.5 * 2 * 3 = 3 N and cd is 6 / 40 = 0.15.
    const double coefficient = speed_ratio * speed_ratio * norm.coefficient_scale;
    return AdvanceResult{.drag_n = norm.force_scale * m * force[0],
                         .lift_n = norm.force_scale * m * force[1],
                         .step = step,
                         .cd = m * force[0] / coefficient,
                         .cl = m * force[1] / coefficient};
}

std::expected<AdvanceResult, std::string> advance_subject(AdvanceSubject& subject, const ForceNormalisation& norm,
                                                          double speed_ratio, std::uint32_t steps) {
    // The ramp needs its new target before slicing and stepping use it: u_lat 0.05 at ratio 1.2
    // asks for 0.06.
    retarget_soft_start(subject.ramp, subject.step, speed_ratio * subject.u_lat, subject.speed_change_ramp);
    if (auto stepped = advance_in_slices(subject.ramp, steps, subject.step_batch); !stepped)
        return std::unexpected(stepped.error());
    // Force and step are read only after the batches; with steps 0 no batch runs and the previous
    // read-back is reported.
    return advance_result(subject.force, norm, speed_ratio, subject.step);
}

namespace {

// The advance inside a validation error scope; after a failed step the scope's error is not
// waited for, and a captured GPU error becomes "{prefix} dispatch: {text}".
std::expected<AdvanceResult, std::string> advance_in_error_scope(const gpu::Device& device, std::string_view prefix,
                                                                 AdvanceSubject& subject,
                                                                 const ForceNormalisation& norm, double speed_ratio,
                                                                 std::uint32_t steps) {
    device.push_error_scope(gpu::ErrorFilter::Validation);
    auto advanced = advance_subject(subject, norm, speed_ratio, steps);
    // The scope is closed before either outcome is looked at, so push and pop stay paired when
    // stepping fails. A step error takes precedence over a captured one.
    const auto gpu_error = device.pop_error_scope();
    if (!advanced) return advanced;
    if (gpu_error) return std::unexpected(fmt::format("{} dispatch: {}", prefix, gpu_error->message));
    return advanced;
}

std::expected<AdvanceResult, std::string> advance_single_grid(D3q19Model& m, std::uint64_t speed_change_ramp,
                                                              double speed_ratio, std::uint32_t steps) {
    AdvanceSubject subject{m.soft_start, m.step, m.force, m.u_lat, speed_change_ramp,
                           [&m](std::uint32_t chunk) { return step_uniform_model(m, chunk); }};
    // pressure_area is built as 0.5·u_lat²·area in cells, which is the coefficient scale the
    // normalisation expects.
    return advance_in_error_scope(m.device, "D3Q19 model", subject, {m.force_scale, m.pressure_area, m.symmetry},
                                  speed_ratio, steps);
}

std::expected<AdvanceResult, std::string> advance_multi_level(AmrModel& m, std::uint64_t speed_change_ramp,
                                                              double speed_ratio, std::uint32_t steps) {
    // layouts.front() is read below and needs an entry; an empty list throws instead of returning
    // an error text.
    if (m.layouts.empty()) throw FatalError(fmt::format("{}: a multi-level model without a level pair", m.name));
    m.retarget_steps = speed_change_ramp;
    AdvanceSubject subject{m.ramp, m.steps, m.impulse_total, m.physical.lattice_speed, speed_change_ramp,
                           [&m](std::uint32_t chunk) { return amr_step_batch(m, chunk); }};
    // Symmetry comes from the same face flag as in multi_level_views, so forces and views agree on
    // whether this is a half model.
    const ForceNormalisation norm{m.force_scale, m.coefficient_scale, m.layouts.front().face_flags[2] != 0};
    return advance_in_error_scope(m.device, fmt::format("{} model", m.name), subject, norm, speed_ratio, steps);
}

}  // namespace

std::expected<AdvanceResult, std::string> advance_steps_with_ramp(FastMidModel& model, double speed_ratio,
                                                                  std::uint32_t steps) {
    if (AmrModel* amr = model.multi_level())
        return advance_multi_level(*amr, model.speed_change_ramp, speed_ratio, steps);
    return advance_single_grid(*model.single_grid(), model.speed_change_ramp, speed_ratio, steps);
}

ModelViews model_level_views(const FastMidModel& model) {
    if (const AmrModel* amr = model.multi_level()) return multi_level_views(*amr);
    const D3q19Model& m = *model.single_grid();
    // sponge_width is filled from the setup's coarse_cells, the same quantity a multi-level model
    // reports as its cells per reference length.
    return ModelViews{.levels = model_level_views(m),
                      .center = m.center,
                      .cells_per_reference_length = static_cast<double>(m.sponge_width),
                      .cell_size = m.dx,
                      .lattice_inflow_velocity = m.u_lat,
                      .coarse_dims = {m.dims.nx, m.dims.ny, m.dims.nz},
                      .symmetry = m.symmetry};
}

std::uint64_t model_step_count(const FastMidModel& model) {
    if (const AmrModel* amr = model.multi_level()) return amr->steps;
    const D3q19Model* single = model.single_grid();
    // A default-constructed FastMidModel holds a null single grid and counts as 0 steps.
    return single ? single->step : 0;
}

StepStats model_step_stats(const FastMidModel& model) {
    if (const AmrModel* amr = model.multi_level()) return multi_level_stats(*amr);
    const D3q19Model& m = *model.single_grid();
    return StepStats{m.dx * 1000.0, m.cells, m.memory_estimate};
}

std::optional<ReusableKernels> amr_update_snapshot(const FastMidModel& model) {
    const AmrModel* amr = model.multi_level();
    if (!amr) return std::nullopt;
    return amr->reusable_kernels;
}

}  // namespace kestrum
