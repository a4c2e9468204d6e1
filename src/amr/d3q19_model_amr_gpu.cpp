/*
 * Turns run settings into a checked multi-level plan and rejects runs the Fast and Mid solvers
 * cannot take. The run check validates the physical setup first, then either builds the whole
 * level plan and discards it, or makes the few checks a single grid needs, and ends with the
 * soft-start schedule. Building the plan derives each child's layout from its box in the parent
 * and compares it with the grid the planner chose. Errors travel as text, and the first one found
 * ends the check.
 */
#include "amr/d3q19_model_amr_gpu.hpp"

#include <fmt/format.h>

#include "amr/wheel_gpu_records.hpp"
#include "lbm/soft_start.hpp"

namespace kestrum {

namespace {

std::string corner_text(const std::array<std::int64_t, 3>& c) { return fmt::format("[{}, {}, {}]", c[0], c[1], c[2]); }

const char* const kFloorContactWithoutFloor = "--experimental-floor-contact requires an enabled floor";

bool refuses_floor_contact(const RunSettings& settings, bool floor_contact) {
    return floor_contact && !has_floor(settings.tunnel.floor);
}

}  // namespace

std::string amr_run_name(SolverMode mode) { return mode == SolverMode::Mid ? "Mid AMR" : "Fast AMR"; }

std::expected<LevelPairLayout, FastRefinementError> level_pair_layout(const RefinementLevel& parent,
                                                                       const ParentBox& box) {
    LevelPairLayout layout;
    layout.parent_dims = {parent.nx, parent.ny, parent.nz};
    // Flags are in axis order: x has none, y carries floor contact and z symmetry contact.
    layout.face_flags = {0, static_cast<std::uint8_t>(box.on_floor ? 1 : 0),
                         static_cast<std::uint8_t>(box.on_symmetry ? 1 : 0)};
    for (int a = 0; a < 3; ++a) {
        // Must precede the casts below: a negative bound would turn into a huge unsigned one.
        if (box.lo[a] < 0 || box.hi[a] < 0) return std::unexpected(FastRefinementError::Layout);
        const auto lo = static_cast<std::uint32_t>(box.lo[a]);
        const auto hi = static_cast<std::uint32_t>(box.hi[a]);
        layout.box_lo[a] = lo;
        // Both bounds are inclusive. A box from 10 to 19 is 19 - 10 + 1 = 10 parent cells wide.
        layout.box_size[a] = hi - lo + 1;
        // For the same box the fine grid has 2 * 9 + 4 = 22 cells, or 21 when that side touches
        // the floor or the symmetry plane.
        layout.fine_dims[a] = 2 * (hi - lo) + 4 - layout.face_flags[a];
    }
    if (auto valid = validate_fast_refinement_layout(layout); !valid) return std::unexpected(valid.error());
    return layout;
}

std::expected<AmrPlan, std::string> build_amr_config(const RunSettings& settings, SolverMode mode,
                                                     bool floor_contact, RefinementOptions options) {
    if (mode != SolverMode::Fast && mode != SolverMode::Mid) return std::unexpected("D3Q19 AMR requires Fast or Mid");
    const std::string name = amr_run_name(mode);
    auto plan = plan_refinement(settings.tunnel, options, mode);
    if (!plan) return std::unexpected(message(plan.error()));
    // The planner reports a box that does not fit as part of a successful plan, so it has to be
    // tested apart from the error above.
    if (const auto& unfit = plan->unfit_level) {
        return std::unexpected(fmt::format("{}: the level-{} refinement box {}..{} does not fit the tunnel", name,
                                           unfit->level, corner_text(unfit->lo), corner_text(unfit->hi)));
    }
    // Level 0 is the coarse grid, so at least two levels are needed for one parent and child pair.
    // It also means the pair loop below runs at least once.
    if (plan->levels.size() < 2) return std::unexpected(fmt::format("{} requires at least one child level", name));
    if (refuses_floor_contact(settings, floor_contact)) return std::unexpected(kFloorContactWithoutFloor);
    // The records are dropped: this only proves the wheels valid in every level's units.
    for (const RefinementLevel& level : plan->levels) {
        if (auto wheels = wheel_gpu_records(settings, plan->setup, level.origin, level.scale); !wheels) {
            return std::unexpected(wheels.error());
        }
    }
    AmrPlan amr;
    for (std::size_t k = 0; k + 1 < plan->levels.size(); ++k) {
        const RefinementLevel& parent = plan->levels[k];
        const RefinementLevel& child = plan->levels[k + 1];
        if (!child.parent_box) return std::unexpected(fmt::format("{} child without parent box", name));
        auto layout = level_pair_layout(parent, *child.parent_box);
        if (!layout) return std::unexpected(std::string(message(layout.error())));
        // The child's size is derived twice, from the box here and by the planner. A mismatch
        // would give the transfers between levels a grid other than the one they run on.
        if (layout->fine_dims != GridDims{child.nx, child.ny, child.nz}) {
            return std::unexpected(fmt::format("{} child grid differs from the refinement plan", name));
        }
        amr.layouts.push_back(*layout);
    }
    // Copied before the next line moves the plan away.
    amr.setup = plan->setup;
    amr.plan = std::move(*plan);
    return amr;
}

std::expected<PhysicalSetup, std::string> validate_fast_mid_run(const RunSettings& settings, SolverMode mode,
                                                                bool floor_contact, RefinementOptions options) {
    auto setup = validate_physical_setup(settings.tunnel, mode);
    if (!setup) return std::unexpected(message(setup.error()));
    if (mode == SolverMode::Precise) return std::unexpected("Fast/Mid model execution does not run Precise");
    if (mode == SolverMode::Fast && settings.turbulence != kNoTurbulenceModel) {
        return std::unexpected("Fast has no SA turbulence model; use Mid or Precise");
    }
    const std::uint32_t levels = settings.tunnel.levels;
    if (levels > 0) {
        // The plan itself is dropped; the call is made for its checks, which include the floor
        // contact and the wheels.
        if (auto amr = build_amr_config(settings, mode, floor_contact, options); !amr) {
            return std::unexpected(amr.error());
        }
    } else {
        // A single grid never reaches the plan builder, so the floor contact is refused here as
        // well. The wheels are then checked at origin zero and scale 1, the grid's own units.
        if (refuses_floor_contact(settings, floor_contact)) return std::unexpected(kFloorContactWithoutFloor);
        if (auto wheels = wheel_gpu_records(settings, *setup, {0.0, 0.0, 0.0}, 1); !wheels) {
            return std::unexpected(wheels.error());
        }
    }
    // The ramp length depends on the level count, and the schedule has to be possible with the
    // run's own batch sizes, so it is checked last, from the validated lattice speed.
    const std::uint64_t ramp = soft_start_ramp_steps(static_cast<std::int32_t>(levels));
    if (auto schedule = soft_start_schedule(setup->lattice_speed, settings.batch_sizes, ramp); !schedule) {
        return std::unexpected(std::string(message(schedule.error())));
    }
    return *setup;
}

}  // namespace kestrum
