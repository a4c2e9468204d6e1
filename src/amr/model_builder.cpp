/*
 * Checks a Fast or Mid run and turns it into one GPU model wrapped in a FastMidModel. The
 * refinement level count picks the route: zero builds a single grid from the checked setup,
 * anything else goes through the multi-level builder. Geometry and sweep box are moved into
 * whichever builder runs, and a failure on either route comes back as its error text.
 */
#include "amr/model_builder.hpp"

#include <utility>

#include "amr/d3q19_model_amr_gpu.hpp"
#include "amr/d3q19_model_amr_gpu_build.hpp"
#include "amr/single_grid_model.hpp"
#include "core/diagnostic_logs.hpp"
#include "core/shared_state.hpp"

namespace kestrum {

namespace {

// The running model's kernels are offered as a copy of their shared handles.
std::expected<FastMidModel, std::string> build_multi_level(std::optional<std::vector<LevelGeometry>> prepared_geometry,
                                                           AmrUpdateSnapshotHandle update_snapshot,
                                                           RefinementOptions factors, const gpu::Device& device,
                                                           const gpu::Queue& queue, const RunSettings& settings,
                                                           const FlowSnapshot* continued, bool floor_contact,
                                                           SolverMode mode, std::optional<SweepBox> sweep_box) {
    std::optional<ReusableKernels> reuse;
    if (update_snapshot) reuse = *update_snapshot;
    // The handle is let go before the build starts; the copy in reuse carries the kernels on, and
    // a null handle leaves reuse empty.
    update_snapshot.reset();
    auto model = build_amr_model(settings, mode, floor_contact, factors, device, queue, std::move(prepared_geometry),
                                 std::move(reuse), std::move(sweep_box), continued);
    if (!model) return std::unexpected(model.error());
    return FastMidModel{std::make_shared<AmrModel>(std::move(*model))};
}

}  // namespace

std::expected<FastMidModel, std::string> build_model(std::optional<std::vector<LevelGeometry>> prepared_geometry,
                                                     AmrUpdateSnapshotHandle update_snapshot,
                                                     RefinementOptions factors, const gpu::Device& device,
                                                     const gpu::Queue& queue, const RunSettings& settings,
                                                     const FlowSnapshot* continued, bool floor_contact,
                                                     SolverMode mode) {
    auto setup = validate_fast_mid_run(settings, mode, floor_contact, factors);
    if (!setup) return std::unexpected(setup.error());
    // Only the presence of the switch counts, not its value.
    std::optional<SweepBox> sweep_box;
    // Without a sweep box the single-grid builder lays out no fixed slots for moving parts.
    if (env_var_present("KESTRUM_CPU_PATCH")) sweep_box = animation_sweep_box();
    // This route uses the setup only as a pass or fail check, and it returns here, so the moved
    // arguments are not touched again below.
    if (settings.tunnel.levels != 0) return build_multi_level(std::move(prepared_geometry), std::move(update_snapshot),
                                                              factors, device, queue, settings, continued,
                                                              floor_contact, mode, std::move(sweep_box));
    // The factors are not passed on, because this builder makes its plan with the process-wide
    // ones itself.
    auto model = build_d3q19_model(std::move(sweep_box), std::move(prepared_geometry), device, queue, settings,
                                   *setup, continued, floor_contact, mode);
    // The snapshot of a running multi-level model has no use on a single grid.
    update_snapshot.reset();
    if (!model) return std::unexpected(model.error());
    // The unique pointer selects the variant's first alternative, which kind() reports as
    // SingleGrid.
    return FastMidModel{std::move(*model)};
}

}  // namespace kestrum
