/*
 * Builds a complete Precise run from physical settings, stopping at the first error with a message
 * for the user. Control goes from cheap checks to the refinement plan, the voxel geometry, the
 * optional GPU window for moving parts, the solver, and finally the flow taken over from a
 * previous run. The window does not travel as an argument: it waits in a locked process-wide slot
 * until a caller with the same finest grid size takes it. Level inputs hold pointers into the
 * geometry, which therefore has to live until the solver is built and the old flow is continued.
 */
#include "precise/precise_run_build.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <mutex>
#include <utility>

#include "amr/d3q19_model_amr_gpu_moving.hpp"
#include "amr/gpu_pose_preparation.hpp"
#include "amr/model_config.hpp"
#include "amr/wheel_gpu_records.hpp"
#include "core/console_output.hpp"
#include "core/floor_kind.hpp"
#include "core/precise_tuning.hpp"
#include "core/shared_state.hpp"
#include "lbm/d3q19_model_gpu.hpp"
#include "lbm/soft_start.hpp"
#include "moving/gpu_voxel_window.hpp"
#include "precise/precise_env.hpp"
#include "precise/precise_flow_handover.hpp"
#include "precise/precise_moving_walls.hpp"
#include "refine/levels/refinement_geometry_build.hpp"
#include "refine/plan/local_refine.hpp"

namespace kestrum {
namespace {

// The ramp length used only to test whether the batch sizes allow a soft-start schedule.
constexpr std::uint64_t kBatchCheckRamp = 200;

// One slot for the whole process; value may be touched only while lock is held.
struct HandoverSlot {
    std::mutex lock;
    std::optional<PreciseVoxelHandover> value;
};

HandoverSlot& handover_slot() {
    static HandoverSlot slot;
    return slot;
}

std::string text_of(std::string_view text) { return std::string(text); }

// True as soon as one of these tuning values departs from zero, which rules out the GPU
// re-voxelisation.
bool test_knobs_on() {
    const PreciseTuning& t = precise_tuning();
    return t.knob_two.load() != 0 || t.knob_app.load() != 0 || t.knob_k_lead.load() != 0 ||
           t.sharp_shadow.load() != 0 || t.sharp_ramp.load() > 0.0;
}

// Steps 1 to 5: the checks that need no plan.
std::expected<PhysicalSetup, std::string> checked_setup(const PhysicalSettings& settings) {
    auto setup = validate_physical_setup(settings.run.tunnel, SolverMode::Precise);
    if (!setup) return std::unexpected(message(setup.error()));
    if (auto tau = check_molecular_tau(setup->tau); !tau) return std::unexpected(tau.error());
    // The schedule and the wheel records below are computed only for their errors and then
    // discarded; the real wheel records are made later, in run_description.
    auto schedule = soft_start_schedule(setup->lattice_speed, settings.run.batch_sizes, kBatchCheckRamp);
    if (!schedule) return std::unexpected(text_of(message(schedule.error())));
    auto wheels = wheel_gpu_records(settings.run, *setup, {0.0, 0.0, 0.0}, 1);
    if (!wheels) return std::unexpected(wheels.error());
    if (auto ddes = check_ddes_length(settings.ddes_length); !ddes) return std::unexpected(ddes.error());
    return *setup;
}

// Steps 6 to 8: the refinement plan with the optional local level, which must fit the tunnel.
std::expected<RefinementPlan, std::string> fitting_plan(const PhysicalSettings& settings) {
    RefinementOptions options = process_refinement_options();
    auto plan = plan_refinement(settings.run.tunnel, options, SolverMode::Precise);
    if (!plan) return std::unexpected(message(plan.error()));
    const ModelAxes& axes = settings.run.axes;
    // Works on the plan just made, so it has to follow plan_refinement. The fit test comes after
    // it, which means an error from either planner is reported before a level that does not fit.
    auto local = plan_local_refinement(*plan, *settings.run.mesh, axes.unit_scale, axes.front_axis,
                                       axes.front_sign, axes.up_axis, axes.up_sign,
                                       CoarseLevelTouch{has_floor(settings.run.tunnel.floor),
                                                        settings.run.tunnel.symmetry});
    if (!local) return std::unexpected(message(local.error()));
    if (plan->unfit_level) {
        return std::unexpected(fmt::format("Refinement level {} does not fit the tunnel.", plan->unfit_level->level));
    }
    return std::move(*plan);
}

// Gives 0 while sharp_lead_off is zero, even if the strict switch is set; otherwise 2 with the
// strict switch and 1 without.
std::uint32_t sharp_lead_mode() {
    const PreciseTuning& t = precise_tuning();
    if (t.sharp_lead_off.load() == 0) return 0;
    return t.sharp_lead_off_strict.load() != 0 ? 2 : 1;
}

// The window of the finest level prepared for the GPU re-voxelisation of the moving parts, with
// its transform, or the reason it cannot be.
std::expected<PreciseVoxelHandover, std::string> prepared_window(const PhysicalSettings& settings,
                                                                 const PhysicalSetup& setup, const RefinementPlan& plan,
                                                                 LevelGeometry& finest, double sharp_cosine,
                                                                 const std::vector<MovingPart>& parts) {
    // Has to come before the sweep box is dereferenced below, since a missing box is one of the
    // reasons it reports.
    if (auto reason = precise_gpu_voxel_reason(settings)) return std::unexpected(*reason);
    std::optional<SweepBox> sweep = animation_sweep_box();
    const RefinementLevel& level = plan.levels.back();
    // The finest level's geometry stands its wheels on a moving floor and bridges the floor
    // gaps under the model, with or without wheels; the window's passes must do the same.
    const bool floor_contact = finest.floor != 0 && settings.run.tunnel.floor == FloorKind::moving;
    // Uses the same wheel list as the geometry build, so the window and the finest level agree on
    // which wheels stand on the floor.
    const std::vector<WheelPlinth> wheels = floor_contact ? precise_wheel_list(settings) : std::vector<WheelPlinth>{};
    const std::vector<AnimationEntry> entries = animation_entries_snapshot();
    auto pose = prepare_gpu_pose(GpuPoseRequest{*settings.run.mesh, entries, parts,
                                                level_grid_placement(setup, level, settings.run.axes),
                                                {level.nx, level.ny, level.nz}, finest, {}, *sweep, sharp_cosine,
                                                sharp_lead_mode(), wheels, floor_contact});
    if (!pose) return std::unexpected(pose.error());
    const auto finest_index = static_cast<std::uint32_t>(plan.levels.size() - 1);
    // The window belongs to the last level of the plan, so its index is the level count less one:
    // 3 for a plan of four levels.
    return attach_window_transform(std::move(*pose), settings, setup, level.origin, finest_index);
}

// Step 13: moving parts get the GPU re-voxelisation window only when it can be prepared; the
// reason it cannot is printed and the run builds without it.
void prepare_gpu_voxels(const PhysicalSettings& settings, const PhysicalSetup& setup, const RefinementPlan& plan,
                        std::vector<LevelGeometry>& geometry, double sharp_cosine) {
    const std::vector<MovingPart> parts = moving_parts_snapshot();
    // These cases leave without a message, because no window was asked for or there is nothing to
    // prepare it from. Only a failed preparation is reported.
    if (parts.empty() || !gpu_voxel_enabled() || settings.no_gpu_voxels || geometry.empty()) return;
    const auto started = std::chrono::steady_clock::now();
    auto window = prepared_window(settings, setup, plan, geometry.back(), sharp_cosine, parts);
    if (!window) {
        print_text(fmt::format("GPU voxels off for this run: {}\n", window.error()));
        return;
    }
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    const PoseWindowCells cells = pose_window_cells(window->window.window);
    print_text(fmt::format("GPU voxels (Precise): window of {} cells on level {}, slots from {}, prepared in {:.0f} ms\n",
                           cells.cells, plan.levels.size() - 1, window->window.window.slot_base, ms));
    const RefinementLevel& level = plan.levels.back();
    // The key is built from the finest grid's dimensions, exactly as take_gpu_voxel_handover
    // rebuilds it; a change on one side alone would leave the window in the slot.
    window->key_xy = model_voxel_window_key_xy(level.nx, level.ny);
    window->key_z = level.nz;
    set_gpu_voxel_handover(std::move(*window));
}

std::vector<PreciseLevelInput> level_inputs(const RefinementPlan& plan, const std::vector<LevelGeometry>& geometry) {
    std::vector<PreciseLevelInput> inputs;
    // Pairs plan and geometry by index, coarsest index first, and stops at the shorter of the two
    // so neither is read past its end.
    const std::size_t count = std::min(plan.levels.size(), geometry.size());
    for (std::size_t k = 0; k < count; ++k) {
        const RefinementLevel& level = plan.levels[k];
        PreciseLevelInput input;
        if (level.parent_box) {
            input.has_parent_box = 1;
            input.parent_box = PreciseParentBox{level.parent_box->lo, level.parent_box->hi};
            // The two contacts are independent bits, so a box in the corner of floor and symmetry
            // plane carries both.
            input.box_flags = (level.parent_box->on_floor ? kBoxTouchesFloor : 0u) |
                              (level.parent_box->on_symmetry ? kBoxTouchesSymmetry : 0u);
        }
        // Points into the caller's vector: the geometry must not be resized or cleared while these
        // inputs are in use.
        input.geometry = &geometry[k];
        input.origin = level.origin;
        input.dims = GridDims{level.nx, level.ny, level.nz};
        inputs.push_back(input);
    }
    return inputs;
}

// The values 1 and 2 both turn the tunnel walls on, even when the settings ask for an open tunnel;
// other values leave the decision to the settings.
bool walls_from_environment() {
    const auto walls = precise_env("KESTRUM_WALLS");
    return walls && (*walls == "1" || *walls == "2");
}

// Steps 14 to 16.
std::expected<PreciseRunDescription, std::string> run_description(const PhysicalSettings& settings,
                                                                   const PhysicalSetup& setup,
                                                                   std::span<const PreciseLevelInput> inputs) {
    PreciseRunDescription run;
    run.tau = setup.tau;
    run.body_centre = setup.model_position;
    // The factor 0.001 turns millimetres into metres. With a speed of 30 m/s, a 2 mm cell and a
    // viscosity of 0.000015 m²/s this gives 30 * 0.002 / 0.000015 = 4000.
    run.finest_cell_reynolds = setup.speed * setup.finest_cell_mm * 0.001 / setup.viscosity;
    run.finest_cell_mm = setup.finest_cell_mm;
    run.lattice_inflow = static_cast<float>(setup.lattice_speed);
    run.coarse_cells_per_length = static_cast<float>(setup.coarse_cells);
    run.symmetry = settings.run.tunnel.symmetry;
    run.tunnel_walls = settings.run.closed_tunnel != 0 || walls_from_environment();
    run.sa_on = precise_tuning().precise_sa.load() != 0;
    run.shared_buffers = true;
    run.floor = settings.run.tunnel.floor;
    run.wheels = precise_wheel_records(settings, setup);
    std::vector<std::array<double, 3>> origins;
    // One origin per level in level order, so the wall velocity tables are made for the same
    // levels the solver receives.
    for (const PreciseLevelInput& input : inputs) origins.push_back(input.origin);
    auto tables = precise_moving_parts(settings, setup, origins);
    if (!tables) return std::unexpected(tables.error());
    run.moving_part_wall_velocities = std::move(*tables);
    return run;
}

// Step 18: the previous flow on the new grid, then its full state when one came with it.
std::expected<void, std::string> continue_previous_flow(PreciseBase& solver, const RefinementPlan& plan,
                                                        const std::vector<LevelGeometry>& geometry,
                                                        const VelocityDensity& flow, const FullFlowState* full) {
    // The old flow needs one field and one solid mask for each level of the new geometry, and
    // below each must have exactly that level's cell count. The solver is touched only after all
    // levels have passed, so a misfit leaves it as it was built.
    if (flow.fields.size() != geometry.size() || flow.solid.size() != geometry.size()) {
        return std::unexpected(text_of(kFlowDoesNotFit));
    }
    std::vector<std::vector<FlowRecord>> fields;
    // Starts from the previous flow's inflow speed, not the new run's, and is the same on every
    // level.
    const FlowRecord fill{static_cast<float>(flow.inflow_speed), 0.0f, 0.0f, 1.0f};
    for (std::size_t k = 0; k < std::min(plan.levels.size(), geometry.size()); ++k) {
        const GridDims dims{plan.levels[k].nx, plan.levels[k].ny, plan.levels[k].nz};
        if (flow.fields[k].size() != dims.cells() || flow.solid[k].size() != dims.cells()) {
            return std::unexpected(text_of(kFlowDoesNotFit));
        }
        fields.push_back(continue_flow_field(dims, flow.fields[k], flow.solid[k], geometry[k].solid, fill));
    }
    // Velocity and density go in before the full state is tried. That order makes the fallback
    // below possible: when the full state cannot be carried, the run already has a usable start.
    if (auto continued = precise_continue_flow(solver, fields, flow.inflow_speed); !continued) return continued;
    if (!full) return {};
    // A refused full state is not an error for the run; it is printed and the build goes on.
    if (auto carried = precise_carry_state(solver, *full); !carried) {
        print_text(fmt::format("{}; continuing from velocity and density only\n", carried.error()));
        return {};
    }
    std::uint64_t bytes = 0;
    for (const auto& chunk : full->buffer_images) bytes += chunk.size();
    // Megabytes here are decimal, so 250,000,000 bytes print as 250 MB.
    print_text(fmt::format("Model update: full flow state carried over via the CPU ({:.0f} MB: populations, fields, SA)\n",
                           static_cast<double>(bytes) / 1'000'000.0));
    return {};
}

}  // namespace

std::expected<void, std::string> check_molecular_tau(double tau) {
    // The negated comparison also rejects NaN, which fails every comparison. The cast to float
    // catches a value that is finite as a double but overflows in single precision.
    if (!(tau > kTauHalfMidpoint) || !std::isfinite(static_cast<float>(tau))) return std::unexpected(text_of(kTauNotAboveHalf));
    return {};
}

std::expected<void, std::string> check_ddes_length(std::optional<float> length) {
    // No length given is accepted. A given one must be finite and above zero, so 0, negative
    // values, infinity and NaN are refused.
    if (length && !(std::isfinite(*length) && *length > 0.0f)) return std::unexpected(text_of(kBadDdesLength));
    return {};
}

// Replaces whatever is waiting, and an empty optional clears the slot.
void set_gpu_voxel_handover(std::optional<PreciseVoxelHandover> handover) {
    HandoverSlot& slot = handover_slot();
    std::lock_guard guard(slot.lock);
    slot.value = std::move(handover);
}

std::optional<PreciseVoxelHandover> take_gpu_voxel_handover(GridDims finest) {
    HandoverSlot& slot = handover_slot();
    std::lock_guard guard(slot.lock);
    // A mismatch in any dimension leaves the window where it is, so asking with the wrong grid
    // does not consume it.
    if (!slot.value || slot.value->key_xy != model_voxel_window_key_xy(finest.nx, finest.ny) ||
        slot.value->key_z != finest.nz) {
        return std::nullopt;
    }
    // Emptying the slot in the same locked step hands the window out once; a second call with the
    // same grid gets nothing.
    return std::exchange(slot.value, std::nullopt);
}

// Gives the area in cell faces. A frontal area of 2.0 with dx = 0.01 gives 20000; when it is zero
// or negative the squared reference length stands in, so a length of 4 gives 16 / 0.0001 = 160000.
double precise_reference_area(double frontal_area, double reference_length, double dx) {
    const double area = frontal_area > 0.0 ? frontal_area : reference_length * reference_length;
    return area / (dx * dx);
}

// Empty unless the floor moves, and wheels without a positive width are left out. Both the
// geometry build and the GPU window take their wheels from here.
std::vector<WheelPlinth> precise_wheel_list(const PhysicalSettings& settings) {
    std::vector<WheelPlinth> list;
    if (settings.run.tunnel.floor != FloorKind::moving) return list;
    for (const RunWheel& wheel : settings.run.wheels) {
        if (wheel.width > 0.0) {
            list.push_back({wheel.centre[0], wheel.centre[1], wheel.centre[2], wheel.radius, wheel.width});
        }
    }
    return list;
}

std::optional<std::string> precise_gpu_voxel_reason(const PhysicalSettings&) {
    // The tuning values are tested before the sweep box, so their message wins when both reasons
    // apply.
    if (test_knobs_on()) return text_of(kPreciseTestKnobsOn);
    if (!animation_sweep_box()) return no_sweep_error();
    return std::nullopt;
}

std::expected<PreciseRun, std::string> precise_build_run(const gpu::Device& device, const gpu::Queue& queue,
                                                         const PhysicalSettings& settings,
                                                         const VelocityDensity* flow,
                                                         const FullFlowState* full_state) {
    // Must stay first, because the planning and geometry steps below dereference the mesh without
    // testing it.
    if (!settings.run.mesh) return std::unexpected(std::string("Precise run: the run has no model"));
    auto setup = checked_setup(settings);
    if (!setup) return std::unexpected(setup.error());
    auto plan = fitting_plan(settings);
    if (!plan) return std::unexpected(plan.error());

    // One cosine serves the geometry build, the GPU window and the stored value, so all three
    // judge sharp edges by the same angle.
    const double sharp_cosine = sharp_cosine_from_degrees(precise_tuning().sharp_deg.load());
    set_precise_sharp_cosine(sharp_cosine);
    const WheelSet wheels{precise_wheel_list(settings), std::uint8_t{settings.run.tunnel.floor == FloorKind::moving}};
    auto geometry = build_refinement_geometry(*settings.run.mesh, *plan, settings.run.axes,
                                              settings.run.tunnel.symmetry, settings.run.tunnel.floor, wheels,
                                              sharp_cosine);
    if (!geometry) return std::unexpected(message(geometry.error()));
    // Clears a window left over from an earlier build. Without this, a run that prepares none
    // could be given an old one whose grid size happens to match.
    set_gpu_voxel_handover(std::nullopt);
    prepare_gpu_voxels(settings, *setup, *plan, *geometry, sharp_cosine);

    // Taken after the window is prepared, since that step receives the finest geometry as a
    // mutable reference.
    const std::vector<PreciseLevelInput> inputs = level_inputs(*plan, *geometry);
    auto description = run_description(settings, *setup, inputs);
    if (!description) return std::unexpected(description.error());
    auto solver = precise_base_new(device, queue, *description, inputs);
    if (!solver) return std::unexpected(solver.error());
    // The full state is considered only together with a velocity and density flow; passed alone it
    // is ignored.
    if (flow) {
        if (auto continued = continue_previous_flow(*solver, *plan, *geometry, *flow, full_state); !continued) {
            return std::unexpected(continued.error());
        }
    }
    // Frees the host copy of the voxel geometry once the solver is built and the old flow is in
    // place. From here on the pointers held in inputs dangle and must not be read.
    geometry->clear();
    auto area = run_frontal_area(settings.run);
    if (!area) return std::unexpected(std::string(message(area.error())));

    // The plan and solver are moved out, so later lines may use only setup, which is copied.
    PreciseRun run{std::move(*plan), std::move(*solver), *setup};
    const double dx = setup->dx;
    const double length = settings.run.tunnel.reference_length;
    run.reference_area = precise_reference_area(*area, length, dx);
    // Converts a force in lattice units to physical units: density * dx^4 / dt^2. With density
    // 1.2, dx = 0.01 and dt = 0.0001 that is 1.2 * 1e-8 / 1e-8 = 1.2.
    run.force_scale = setup->density * dx * dx * dx * dx / (setup->dt * setup->dt);
    run.symmetry = settings.run.tunnel.symmetry;
    // With a symmetry plane only half of the flow is computed, hence the factor of two.
    run.symmetry_factor = run.symmetry ? 2.0 : 1.0;
    return run;
}

}  // namespace kestrum
