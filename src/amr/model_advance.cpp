#include "amr/model_advance.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/fatal_error.hpp"
#include "amr/amr_flow_state.hpp"
#include "lbm/d3q19_model_step.hpp"

namespace kestrum {
namespace {

// No multi-level model can be built yet (its builder refuses), so none can be running.
const D3q19Model& running_single_grid(const FastMidModel& model) {
    const D3q19Model* single = model.single_grid();
    if (!single) throw FatalError(std::string(kMultiLevelNotBuilt));
    return *single;
}

}  // namespace

std::expected<void, std::string> advance_in_slices(const SoftStart& ramp, std::uint32_t steps,
                                                   const BatchStepper& step_batch) {
    std::uint32_t remaining = steps;
    while (remaining > 0) {
        std::uint32_t chunk = remaining;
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
    const double coefficient = speed_ratio * speed_ratio * norm.coefficient_scale;
    return AdvanceResult{.drag_n = norm.force_scale * m * force[0],
                         .lift_n = norm.force_scale * m * force[1],
                         .step = step,
                         .cd = m * force[0] / coefficient,
                         .cl = m * force[1] / coefficient};
}

std::expected<AdvanceResult, std::string> advance_steps_with_ramp(FastMidModel& model, double speed_ratio,
                                                                  std::uint32_t steps) {
    D3q19Model* single = model.single_grid();
    if (!single) return std::unexpected(std::string(kMultiLevelNotBuilt));
    D3q19Model& m = *single;
    m.device.push_error_scope(gpu::ErrorFilter::Validation);
    retarget_soft_start(m.soft_start, m.step, speed_ratio * m.u_lat, model.speed_change_ramp);
    auto stepped = advance_in_slices(m.soft_start, steps,
                                     [&m](std::uint32_t chunk) { return step_uniform_model(m, chunk); });
    // The scope is closed either way; after a failed step its error is not waited for.
    const auto gpu_error = m.device.pop_error_scope();
    if (!stepped) return std::unexpected(stepped.error());
    if (gpu_error) return std::unexpected(fmt::format("D3Q19 model dispatch: {}", gpu_error->message));
    return advance_result(m.force, {m.force_scale, m.pressure_area, m.symmetry}, speed_ratio, m.step);
}

ModelViews model_level_views(const FastMidModel& model) {
    const D3q19Model& m = running_single_grid(model);
    return ModelViews{.levels = model_level_views(m),
                      .center = m.center,
                      .cells_per_reference_length = static_cast<double>(m.sponge_width),
                      .cell_size = m.dx,
                      .lattice_inflow_velocity = m.u_lat,
                      .coarse_dims = {m.dims.nx, m.dims.ny, m.dims.nz},
                      .symmetry = m.symmetry};
}

StepStats model_step_stats(const FastMidModel& model) {
    const D3q19Model& m = running_single_grid(model);
    return StepStats{m.dx * 1000.0, m.cells, m.memory_estimate};
}

}  // namespace kestrum
