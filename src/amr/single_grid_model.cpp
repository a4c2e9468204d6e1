#include "amr/single_grid_model.hpp"

#include <cstring>
#include <variant>

#include <fmt/format.h>

#include "amr/d3q19_model_amr_gpu_levels.hpp"
#include "amr/d3q19_model_amr_gpu_moving.hpp"
#include "amr/geometry_slot_layout.hpp"
#include "amr/model_config.hpp"
#include "amr/single_grid_model_checks.hpp"
#include "amr/wheel_gpu_records.hpp"
#include "core/diagnostic_logs.hpp"
#include "core/grid_dims.hpp"
#include "geometry/mesh/placement.hpp"
#include "geometry/voxel/voxel_error.hpp"
#include "lbm/d3q19_model_kernels.hpp"
#include "lbm/model_initial_flow.hpp"
#include "lbm/pop_f32.hpp"
#include "moving/gpu_voxel_window.hpp"
#include "moving/wall_velocity.hpp"
#include "refine/plan/refinement_plan.hpp"

namespace kestrum {

namespace {

constexpr std::string_view kModelName = "Fast/Mid model";
constexpr std::uint32_t kSaRans = 0;
constexpr std::string_view kNoModel = "Fast/Mid model: the run has no model";

// The model voxel windows belong to one construction: whatever it stored is gone when it
// ends, successfully or not.
struct VoxelWindowsCleared {
    VoxelWindowsCleared() = default;
    VoxelWindowsCleared(const VoxelWindowsCleared&) = delete;
    VoxelWindowsCleared& operator=(const VoxelWindowsCleared&) = delete;
    ~VoxelWindowsCleared() { set_model_voxel_windows({}); }
};

std::expected<std::uint64_t, std::string> grid_cells(GridDims dims) {
    if (dims.nx == 0 || dims.ny == 0 || dims.nz == 0) {
        return std::unexpected(std::string(message(GridError::ZeroDimension)));
    }
    const auto cells = checked_cell_count(dims);
    if (!cells) return std::unexpected(std::string(message(GridError::CellCountOverflow)));
    return *cells;
}

std::expected<void, std::string> check_grid_buffer_limits(const gpu::Device& device, std::uint64_t cells) {
    const gpu::Limits limits = device.limits();
    const std::vector<BufferNeed> needs = grid_buffer_needs(cells, population_bytes_for_device(device) == 2);
    return check_buffer_limits(limits.max_storage_buffer_binding_size, limits.max_buffer_size, needs);
}

// The wall-velocity table of the run's moving parts, as its 32-bit words.
std::expected<std::vector<std::uint32_t>, std::string> wall_velocity_words(const RunSettings& settings,
                                                                           const PhysicalSetup& setup,
                                                                           std::span<const MovingPart> parts) {
    auto table = build_wall_velocity_table(run_wall_velocity_model(settings), run_wall_velocity_setup(setup),
                                           {0.0, 0.0, 0.0}, 1, parts);
    if (!table) return std::unexpected(table.error());
    std::vector<std::uint32_t> words(table->size());
    std::memcpy(words.data(), table->data(), 4 * words.size());
    return words;
}

// The plan of the single grid, made with the process-wide factors.
std::expected<RefinementPlan, std::string> grid_plan(const RunSettings& settings, SolverMode mode) {
    RefinementOptions factors = process_refinement_options();
    auto plan = plan_refinement(settings.tunnel, factors, mode);
    if (!plan) return std::unexpected(message(plan.error()));
    return std::move(*plan);
}

// The grid's geometry: the prepared levels or a fresh build of the plan; the last level is
// the grid's.
std::expected<LevelGeometry, std::string> grid_geometry(std::optional<std::vector<LevelGeometry>> prepared,
                                                        const RefinementPlan& plan, const RunSettings& settings,
                                                        bool floor_contact, std::uint64_t cells) {
    std::vector<LevelGeometry> levels;
    if (prepared) {
        levels = std::move(*prepared);
    } else {
        auto built = build_plan_geometry(settings, plan, floor_contact);
        if (!built) return std::unexpected(built.error());
        levels = std::move(*built);
    }
    // A level of another grid (prepared for a different run) counts as missing.
    if (levels.empty()) return std::unexpected("Missing model geometry");
    const LevelGeometry& last = levels.back();
    if (last.mask.size() != cells || last.solid.size() != cells || last.cell_normal.size() != cells) {
        return std::unexpected("Missing model geometry");
    }
    return std::move(levels.back());
}

// The per-cell state of a continued flow on the new grid.
std::expected<std::vector<FlowRecord>, std::string> continued_states(const FlowSnapshot& snapshot, GridDims dims,
                                                                     std::span<const std::uint8_t> solid) {
    const auto* flow = std::get_if<VelocityDensity>(&snapshot);
    if (!flow) return std::unexpected(std::string(kFlowDoesNotFit));
    return continue_level_flow(dims, *flow, solid);
}

// Runs `make` inside an error scope of `filter`; a captured error becomes "{prefix}: {error}".
template <typename Make>
std::optional<std::string> in_error_scope(const gpu::Device& device, gpu::ErrorFilter filter, std::string_view prefix,
                                          Make&& make) {
    device.push_error_scope(filter);
    make();
    if (const auto error = device.pop_error_scope()) return fmt::format("{}: {}", prefix, error->message);
    return std::nullopt;
}

// The run values of the record: mode flags and lattice units.
std::unique_ptr<D3q19Model> model_record(const gpu::Device& device, const gpu::Queue& queue,
                                         const RunSettings& settings, const PhysicalSetup& setup,
                                         bool floor_contact, SolverMode mode) {
    auto model = std::make_unique<D3q19Model>();
    D3q19Model& m = *model;
    m.device = device;
    m.queue = queue;
    m.dims = GridDims{setup.nx, setup.ny, setup.nz};
    m.mid = mode == SolverMode::Mid;
    m.verification = settings.verify;
    m.floor_kind = settings.tunnel.floor;
    m.closed_tunnel = settings.closed_tunnel != 0;
    m.floor_contact = floor_contact;
    m.tau = setup.tau;
    m.u_lat = setup.lattice_speed;
    m.dx = setup.dx;
    m.dt = setup.dt;
    m.air_density = setup.density;
    // The outlet sponge spans one reference length.
    m.sponge_width = setup.coarse_cells;
    m.center = setup.model_position;
    m.physical = setup;
    return model;
}

std::expected<void, std::string> add_wheels_and_moving_parts(D3q19Model& m, const RunSettings& settings,
                                                             const PhysicalSetup& setup) {
    auto wheels = wheel_gpu_records(settings, setup, {0.0, 0.0, 0.0}, 1);
    if (!wheels) return std::unexpected(wheels.error());
    m.wheels = std::move(*wheels);
    const std::vector<MovingPart> parts = moving_parts_snapshot();
    m.moving_parts = !parts.empty();
    if (!m.moving_parts) return {};
    if (!settings.mesh) return std::unexpected(std::string(kNoModel));
    auto words = wall_velocity_words(settings, setup, parts);
    if (!words) return std::unexpected(words.error());
    m.wall_velocity_words = std::move(*words);
    fmt::print("Moving parts: {} with wall velocity (single grid)\n", parts.size());
    return {};
}

// Moving parts of a production run are re-voxelised on the GPU at every pose when their pose
// can be prepared; the grid's records are laid out anew for the window, which is published
// for the wall lists and becomes the model window.
void add_gpu_voxel_pose(D3q19Model& m, const RunSettings& settings, const RefinementPlan& plan,
                        LevelGeometry& level) {
    if (m.verification || !m.moving_parts) return;
    const WheelSet wheels = run_contact_wheels(settings, m.floor_contact);
    const std::array<std::uint32_t, 3> dims{m.dims.nx, m.dims.ny, m.dims.nz};
    const GridPlacement placement = level_grid_placement(plan.setup, plan.levels.back(), settings.axes);
    auto prepared = prepare_model_gpu_voxels(settings, moving_parts_snapshot(),
                                             ModelPoseLevel{placement, dims, level, {}, wheels.entries, wheels.plinth != 0});
    if (!prepared) return;
    const PoseWindowCells window = pose_window_cells(prepared->pose.window);
    fmt::print("GPU voxels (single grid): window {}..{} ({} cells, slots from {}), prepared in {:.0f} ms\n",
               window_cell_text(window.lo), window_cell_text(window.hi), window.cells, prepared->pose.window.slot_base,
               prepared->ms);
    set_model_voxel_windows({model_voxel_window(window, dims)});
    m.gpu_voxel_pose = std::move(prepared->pose);
    m.window = find_gpu_voxel_window(m.dims);
}

// The fixed slots of the cells the moving parts can reach, for Mid production runs patched
// in place; the level is renumbered onto them and the slot box becomes the model window.
std::expected<void, std::string> add_slot_layout(D3q19Model& m, const std::optional<SweepBox>& sweep_box,
                                                 const RunSettings& settings, const RefinementPlan& plan,
                                                 LevelGeometry& level) {
    if (!m.mid || m.verification || m.gpu_voxel_pose || !sweep_box) return {};
    if (!settings.mesh) return std::unexpected(std::string(kNoModel));
    const GridPlacement placement = level_grid_placement(plan.setup, plan.levels.back(), settings.axes);
    auto layout = slot_layout_sweep_box(*settings.mesh, placement, {m.dims.nx, m.dims.ny, m.dims.nz}, *sweep_box,
                                        level.mask);
    if (!layout) return std::unexpected(layout.error());
    if (!*layout) return {};
    if (auto built = build_slot_layout(**layout, level); !built) return std::unexpected(built.error());
    const SlotLayout& slots = **layout;
    m.window = CellBox{slots.box_lo, {slots.box_end[0] - 1, slots.box_end[1] - 1, slots.box_end[2] - 1}};
    m.slot_layout = std::move(**layout);
    return {};
}

std::expected<InitialFlow, std::string> initial_flow_of(const D3q19Model& m, const LevelGeometry& level,
                                                        const FlowSnapshot* continued) {
    std::optional<std::vector<FlowRecord>> states;
    if (continued) {
        auto carried = continued_states(*continued, m.dims, level.solid);
        if (!carried) return std::unexpected(carried.error());
        states = std::move(*carried);
    }
    auto flow = model_initial_flow(m.dims, level.solid,
                                   states ? std::optional<std::span<const FlowRecord>>(*states) : std::nullopt,
                                   m.u_lat, m.verification);
    if (!flow) return std::unexpected(std::string(message(flow.error())));
    return std::move(*flow);
}

// The grid buffers inside an out-of-memory scope; a captured error carries the estimate.
std::expected<void, std::string> create_grid_buffers(D3q19Model& m, const LevelGeometry& level,
                                                     const InitialFlow& flow) {
    std::vector<std::uint32_t> first_normal_words(m.cells);
    for (std::uint64_t c = 0; c < m.cells; ++c) first_normal_words[c] = level.cell_normal[c].first;
    ModelBufferInputs inputs;
    inputs.dims = m.dims;
    inputs.mask = level.mask;
    inputs.link_words = level.links;
    inputs.first_normal_words = first_normal_words;
    inputs.boundary_records = level.boundary_count;
    inputs.population_codes = flow.codes;
    inputs.fields = flow.fields;
    inputs.wheel_count = static_cast<std::uint32_t>(m.wheels.size());
    inputs.mid = m.mid;
    inputs.verification = m.verification;
    // Patches write the mask word by word, so a patchable model keeps the 32-bit form.
    inputs.mask32 = read_use_mask32(m.verification, m.gpu_voxel_pose.has_value() || m.slot_layout.has_value());
    inputs.one_field = read_one_field_mode(m.verification, m.mid, m.dims);
    m.device.push_error_scope(gpu::ErrorFilter::OutOfMemory);
    auto buffers = create_model_buffers(m.device, m.queue, inputs);
    const auto out_of_memory = m.device.pop_error_scope();
    if (!buffers) return std::unexpected(buffers.error());
    m.buffers = std::move(*buffers);
    m.one_field = m.buffers.one_field;
    m.memory_estimate = m.buffers.memory_estimate;
    const auto captured = out_of_memory ? std::optional<std::string>(out_of_memory->message) : std::nullopt;
    if (auto error = grid_memory_error(kModelName, captured, m.memory_estimate)) return std::unexpected(*error);
    fmt::print("GPU memory for the grid buffers: about {:.2f} GB\n", static_cast<double>(m.memory_estimate) / 1e9);
    return {};
}

// The SA state of Mid runs with a turbulence choice other than none (choice 0 asks for RANS
// and still runs DDES), then the eddy input the Mid kernels bind.
std::expected<void, std::string> add_eddy_input(D3q19Model& m, const RunSettings& settings,
                                                const PhysicalSetup& setup, std::span<const std::uint32_t> mask) {
    if (m.mid && settings.turbulence != kNoTurbulenceModel) {
        if (settings.turbulence == kSaRans) fmt::print("Mid SA: DDES (C_DES 0.7) runs also for sarans.\n");
        SaGpuInputs inputs;
        inputs.device = m.device;
        inputs.queue = m.queue;
        inputs.dims = m.dims;
        inputs.scale = 1;
        inputs.tau = setup.tau;
        inputs.reference_cells = setup.coarse_cells;
        inputs.mask = mask;
        inputs.mask_buffer = m.buffers.mask;
        // In one-field mode the next-fields buffer is the fields buffer itself.
        inputs.field_buffers = {m.buffers.fields, m.buffers.next_fields};
        inputs.symmetry = m.symmetry;
        inputs.half_precision = !m.verification && !env_text_present("KESTRUM_SA32");
        auto sa = create_sa_gpu_state(inputs);
        if (!sa) return std::unexpected(sa.error());
        m.sa = std::move(*sa);
    }
    m.no_eddy = create_no_eddy_buffer(m.device, m.queue);
    m.eddy = m.sa ? m.sa->eddy : m.no_eddy;
    m.eddy_mode_bit = m.sa ? ModelMode::eddy : 0;
    return {};
}

// Bind groups of the standard family (verification runs), the ghost layer, the mode's list
// family and the batch-end check; the ghost populations join the buffer set before anything binds them.
std::expected<void, std::string> create_kernels(D3q19Model& m, const LevelGeometry& level,
                                                std::optional<StandardPipelines> standard) {
    m.ghost = create_ghost_populations(m.device, m.dims);
    FamilyInputs family;
    family.dims = m.dims;
    family.mask = level.mask;
    family.boundary_records = level.boundary_count;
    family.window = m.window;
    // A slot box keeps its cells' records at fixed slots, so the batch end gathers its walls;
    // the window of a GPU voxel pose stays out of the gather.
    family.gather_window = m.slot_layout.has_value() && !m.gpu_voxel_pose.has_value();
    family.symmetry = m.symmetry;
    family.floor = has_floor(m.floor_kind);
    family.closed_tunnel = m.closed_tunnel;
    family.moving_parts = m.moving_parts;
    family.wall_velocity_words = m.wall_velocity_words;
    family.one_field = m.one_field;
    auto kernels = create_model_kernel_set(m.device, m.queue, m.module, std::move(standard), family,
                                           model_buffer_set(m.buffers, m.eddy, m.ghost), m.mid, m.verification,
                                           env_var_present("KESTRUM_GV_NOSORT"));
    if (!kernels) return std::unexpected(kernels.error());
    m.kernels = std::move(*kernels);
    return {};
}

// The voxeliser of the prepared pose over the grid's buffers, and the SA wall distance it
// refreshes at every pose. A model without a wall-velocity pass goes on without GPU voxels.
std::expected<void, std::string> add_gpu_voxelizer(D3q19Model& m, const RunSettings& settings,
                                                   const LevelGeometry& level) {
    if (!m.gpu_voxel_pose) return {};
    const gpu::Buffer* moving = family_moving_parts(m.kernels);
    if (!moving) {
        fmt::print("GPU voxels off for this run: no wall-velocity pass (two-pass route)\n");
        m.gpu_voxel_pose.reset();
        return {};
    }
    ModelVoxelTargets targets{m.buffers.mask, m.buffers.links, m.buffers.normals, m.buffers.force, *moving,
                              std::nullopt, std::nullopt, 0};
    if (m.kernels.base) {
        targets.fluid_bits = m.kernels.base->bulk_rest;
        if (m.kernels.base->window_start != 0) targets.cell_list = m.kernels.base->wall_list;
        targets.cell_list_offset = m.kernels.base->window_start;
    }
    auto voxelizer = build_model_gpu_voxelizer(m.device, settings, m.physical, LevelOrigin{}, *m.gpu_voxel_pose, targets);
    if (!voxelizer) return std::unexpected(voxelizer.error());
    m.voxelizer = std::move(*voxelizer);
    if (!m.sa) return {};
    return attach_gpu_wall_distance(m.device, *m.voxelizer, level.mask, m.symmetry, m.sa->distances);
}

// The frontal area, or the reference length squared without one, as the lattice
// dynamic-pressure area; and newtons per lattice force unit.
std::expected<void, std::string> set_force_normalisation(D3q19Model& m, const RunSettings& settings) {
    if (!settings.mesh) return std::unexpected(std::string(kNoModel));
    auto area = run_frontal_area(settings);
    if (!area) return std::unexpected(std::string(message(area.error())));
    m.frontal_area_m2 = *area;
    const double length = settings.tunnel.reference_length;
    const double reference_area = *area > 0.0 ? *area : length * length;
    m.pressure_area = 0.5 * m.u_lat * m.u_lat * reference_area / (m.dx * m.dx);
    m.force_scale = m.air_density * m.dx * m.dx * m.dx * m.dx / (m.dt * m.dt);
    return {};
}

}  // namespace

std::expected<std::unique_ptr<D3q19Model>, std::string> build_d3q19_model(
    std::optional<SweepBox> sweep_box, std::optional<std::vector<LevelGeometry>> prepared_geometry,
    const gpu::Device& device, const gpu::Queue& queue, const RunSettings& settings, const PhysicalSetup& setup,
    const FlowSnapshot* continued, bool floor_contact, SolverMode mode) {
    const VoxelWindowsCleared windows_cleared;
    std::unique_ptr<D3q19Model> model = model_record(device, queue, settings, setup, floor_contact, mode);
    D3q19Model& m = *model;

    // Grid and the device's single-buffer limits, before anything large is made.
    auto cells = grid_cells(m.dims);
    if (!cells) return std::unexpected(cells.error());
    m.cells = *cells;
    m.stride = population_stride(m.cells);
    if (auto fits = check_grid_buffer_limits(device, m.cells); !fits) return std::unexpected(fits.error());

    auto plan = grid_plan(settings, mode);
    if (!plan) return std::unexpected(plan.error());
    if (auto added = add_wheels_and_moving_parts(m, settings, setup); !added) return std::unexpected(added.error());
    auto level = grid_geometry(std::move(prepared_geometry), *plan, settings, floor_contact, m.cells);
    if (!level) return std::unexpected(level.error());
    m.symmetry = level->symmetry != 0;
    add_gpu_voxel_pose(m, settings, *plan, *level);
    if (auto slots = add_slot_layout(m, sweep_box, settings, *plan, *level); !slots)
        return std::unexpected(slots.error());
    if (auto clear = check_floor_contact(m.dims, level->solid, m.floor_kind, floor_contact); !clear) {
        return std::unexpected(clear.error());
    }
    auto flow = initial_flow_of(m, *level, continued);
    if (!flow) return std::unexpected(flow.error());

    // Only a verification run steps with the standard family; the others never compile it.
    std::optional<StandardPipelines> standard;
    if (auto error = in_error_scope(device, gpu::ErrorFilter::Validation, "D3Q19 model shaders", [&] {
            m.module = create_model_shader_module(device);
            if (m.verification) standard = create_standard_pipelines(device, m.module, m.mid);
        }))
        return std::unexpected(*error);
    if (auto made = create_grid_buffers(m, *level, *flow); !made) return std::unexpected(made.error());
    log_startup_step("solver: buffers and initial flow on the GPU");
    if (auto eddy = add_eddy_input(m, settings, setup, level->mask); !eddy) return std::unexpected(eddy.error());
    if (auto made = create_kernels(m, *level, std::move(standard)); !made) return std::unexpected(made.error());
    log_startup_step("solver: shaders compiled");
    if (auto voxels = add_gpu_voxelizer(m, settings, *level); !voxels) return std::unexpected(voxels.error());
    if (auto force = set_force_normalisation(m, settings); !force) return std::unexpected(force.error());

    // Soft start: a continued flow keeps its speed, a start from rest ramps up.
    if (continued) {
        m.continues_flow = true;
        m.soft_start = soft_start_continued(std::get<VelocityDensity>(*continued).inflow_speed);
    } else {
        m.soft_start = soft_start_from_rest(m.u_lat, soft_start_ramp_steps(0));
    }

    // A production model keeps its geometry for the in-place update of a new pose.
    if (!m.verification) {
        m.solid = level->solid;
        m.geometry = std::move(*level);
    } else {
        m.solid = std::move(level->solid);
    }
    if (m.verification) {
        m.initial_populations = std::move(flow->decoded);
        m.initial_fields = std::move(flow->fields);
        m.check_geometry = ModelCheckGeometry{std::move(level->mask), std::move(level->link_fractions),
                                              std::move(level->cell_normal)};
    }
    m.built_at = std::chrono::steady_clock::now();
    return model;
}

}  // namespace kestrum
