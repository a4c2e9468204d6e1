/*
 * Takes a run's settings through check, plan and geometry build, stopping at the first error and
 * returning it as text. build_model_config runs the whole chain, while build_plan_geometry enters
 * at the last step for a caller that already has a plan. Both end in the same helper, so wheels,
 * crease threshold and floor are handled alike.
 */
#include "amr/model_config.hpp"

#include "amr/d3q19_model_amr_gpu.hpp"
#include "core/refinement_factors.hpp"

namespace kestrum {

namespace {

std::expected<RefinementPlan, std::string> plan_of_run(const RunSettings& settings, SolverMode mode,
                                                       bool floor_contact, const RefinementOptions& options) {
    if (settings.tunnel.levels != 0) {
        auto amr = build_amr_config(settings, mode, floor_contact, options);
        if (!amr) return std::unexpected(amr.error());
        // Only the plan is kept; the rest of the configuration ends with this scope.
        return std::move(amr->plan);
    }
    // The caller's options are not used without refinement levels. The single-grid builder plans
    // with these same process-wide factors and refuses prepared geometry whose cell count differs
    // from its grid.
    RefinementOptions process_wide = process_refinement_options();
    auto plan = plan_refinement(settings.tunnel, process_wide, mode);
    if (!plan) return std::unexpected(message(plan.error()));
    return std::move(*plan);
}

std::expected<std::vector<LevelGeometry>, std::string> plan_geometry(const RunSettings& settings,
                                                                     const RefinementPlan& plan, bool floor_contact,
                                                                     const GeometryBuildServices& services) {
    // The mesh pointer may be null and is dereferenced just below.
    if (!settings.mesh) return std::unexpected("Fast/Mid model: the run has no model");
    auto geometry = build_refinement_geometry(*settings.mesh, plan, settings.axes, settings.tunnel.symmetry,
                                              settings.tunnel.floor, run_contact_wheels(settings, floor_contact),
                                              kFastMidSharpCosine, services);
    if (!geometry) return std::unexpected(message(geometry.error()));
    return std::move(*geometry);
}

}  // namespace

RefinementOptions process_refinement_options() {
    return RefinementOptions{refinement_margin_factor(), refinement_downstream_factor(), false};
}

WheelSet run_contact_wheels(const RunSettings& settings, bool floor_contact) {
    WheelSet set;
    // The flag needs both contact and a moving floor; with contact on another floor kind the
    // wheels are still listed but plinth stays 0.
    set.plinth = floor_contact && settings.tunnel.floor == FloorKind::moving ? 1 : 0;
    if (!floor_contact) return set;
    for (const RunWheel& wheel : settings.wheels) {
        // Half widths of 0.1, 0 and 0.12 give two entries in the wheels' order; a NaN width fails
        // the test too.
        if (wheel.width > 0.0) {
            set.entries.push_back(
                WheelPlinth{wheel.centre[0], wheel.centre[1], wheel.centre[2], wheel.radius, wheel.width});
        }
    }
    return set;
}

std::expected<std::vector<LevelGeometry>, std::string> build_model_config(const RunSettings& settings,
                                                                          SolverMode mode, bool floor_contact,
                                                                          RefinementOptions options,
                                                                          const GeometryBuildServices& services) {
    // Only the error of the check matters here; the setup it yields is dropped and the plan is
    // made separately.
    if (auto valid = validate_fast_mid_run(settings, mode, floor_contact, options); !valid) {
        return std::unexpected(valid.error());
    }
    auto plan = plan_of_run(settings, mode, floor_contact, options);
    if (!plan) return std::unexpected(plan.error());
    return plan_geometry(settings, *plan, floor_contact, services);
}

std::expected<std::vector<LevelGeometry>, std::string> build_plan_geometry(const RunSettings& settings,
                                                                           const RefinementPlan& plan,
                                                                           bool floor_contact) {
    // The plan is taken as given, without the run check, so it must belong to these settings.
    return plan_geometry(settings, plan, floor_contact, {});
}

std::expected<std::vector<LevelGeometry>, std::string> build_model_geometry(const RunSettings& settings,
                                                                            SolverMode mode, bool floor_contact,
                                                                            RefinementOptions options) {
    return build_model_config(settings, mode, floor_contact, options);
}

}  // namespace kestrum
