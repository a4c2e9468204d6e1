/*
 * Builds a complete AmrModel from run settings: plan, geometry, initial flow, kernels, GPU
 * buffers, readback and force scales. build_amr_model runs the steps in order; each takes what
 * earlier ones left in the model or in BuildState, the scratch record that lives for one build.
 * Level geometry is checked and stored as level_records first, and flows, buffers and turbulence
 * are then derived from those records by level index. Moving parts go to the GPU voxeliser or,
 * failing that, may get fixed slot layouts. The first failing step ends the build with its
 * message, and no partial model is returned.
 */
#include "amr/d3q19_model_amr_gpu_build.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <variant>

#include <fmt/format.h>

#include "amr/d3q19_model_amr_gpu_moving.hpp"
#include "amr/geometry_slot_layout.hpp"
#include "amr/model_config.hpp"
#include "amr/wheel_gpu_records.hpp"
#include "core/diagnostic_logs.hpp"
#include "core/fatal_error.hpp"
#include "lbm/d3q19_model_gpu.hpp"
#include "moving/gpu_voxel_window.hpp"
#include "moving/wall_velocity.hpp"

namespace kestrum {

namespace {

using Clock = std::chrono::steady_clock;

// Bits of a level's flag word, put together in amr_level_flags. Bits 2 and 3 (values 4 and 8) are
// missing here because floor_code fills them, so a new flag must stay clear of both. kFastLean and
// kMidBase overlap in 0x2080 and kMidBase adds 0x1000; a level gets one or the other.
constexpr std::uint32_t kMid = 1;
constexpr std::uint32_t kSymmetry = 2;
constexpr std::uint32_t kClosedTunnel = 16;
constexpr std::uint32_t kFilterScale = 32;
constexpr std::uint32_t kFinestSa = 64;
constexpr std::uint32_t kFastLean = 0x2080;
constexpr std::uint32_t kMidBase = 0x3080;
constexpr std::uint32_t kFineLevel = 0x200;
constexpr std::uint32_t kMidBaseSa = 0x400;

// Builds of the process whose finest mask was dumped.
std::atomic<std::uint64_t> mask_dumps{0};

// The GPU voxel windows belong to one construction: whatever it stored is gone when it ends,
// successfully or not.
struct GpuVoxelWindowsCleared {
    GpuVoxelWindowsCleared() = default;
    GpuVoxelWindowsCleared(const GpuVoxelWindowsCleared&) = delete;
    GpuVoxelWindowsCleared& operator=(const GpuVoxelWindowsCleared&) = delete;
    // Passing an empty set drops the windows that prepare_gpu_voxels published. Copying is deleted
    // so that a temporary copy cannot clear them halfway through a build.
    ~GpuVoxelWindowsCleared() { set_model_voxel_windows({}); }
};

// The cumulative "SWAP TIMING" lines of one build, measured from its start.
class SwapTiming {
public:
    // The environment is looked up once per object, so one build prints either all its timing
    // lines or none.
    SwapTiming() : on_(env_var_present("KESTRUM_SWAP_TIMING")), start_(Clock::now()) {}
    // Times run from construction, not from the previous line: stages ending 200 ms and 500 ms
    // after the start print 200 and 500, and the second stage took 300.
    void line(std::string_view stage) const {
        if (!on_) return;
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start_).count();
        fmt::print("SWAP TIMING {} {:.0f} ms\n", stage, ms);
    }

private:
    bool on_;
    Clock::time_point start_;
};

// Gives the floor's two bits of the flag word. A stationary floor sets both (12 = 4 + 8), no-slip
// only 4 and moving only 8, so a reader must compare the pair and not test a single bit. No floor
// gives 0.
std::uint32_t floor_code(FloorKind kind) {
    switch (kind) {
        case FloorKind::no_slip: return 4;
        case FloorKind::stationary: return 12;
        case FloorKind::moving: return 8;
        case FloorKind::none: break;
    }
    return 0;
}

// Copies 4 bytes per table entry and converts nothing, so each word holds the entry's bit pattern.
// An empty table gives an empty vector.
std::vector<std::uint32_t> table_words(const WallVelocityTable& table) {
    std::vector<std::uint32_t> words(table.size());
    std::memcpy(words.data(), table.data(), 4 * words.size());
    return words;
}

// Merges marks over the shorter of the two lengths. level_covered_marks compares the mask size
// with the layout only at its end, so tables of different length can reach this loop and must not
// run past either one.
void or_into(std::vector<std::uint32_t>& covered, std::span<const std::uint32_t> table) {
    const std::size_t n = std::min(covered.size(), table.size());
    for (std::size_t i = 0; i < n; ++i) covered[i] |= table[i];
}

// Runs `make` inside an error scope; a captured error becomes "{prefix}: {error}".
template <typename Make>
std::optional<std::string> in_error_scope(const gpu::Device& device, std::string_view prefix, Make&& make) {
    // The scope must be popped before anything else returns, so make() has to come back normally.
    // The result reads the other way round from std::expected: a value means failure, nullopt
    // means success.
    device.push_error_scope(gpu::ErrorFilter::Validation);
    make();
    if (const auto error = device.pop_error_scope()) return fmt::format("{}: {}", prefix, error->message);
    return std::nullopt;
}

// What the construction carries between its steps besides the model itself.
struct BuildState {
    // Held by reference, so the caller's settings must outlive the build.
    const RunSettings& settings;
    AmrPlan config;
    // True only for a Mid run with a turbulence model selected; it decides the flags, the eddy
    // buffer and the turbulence step alike.
    bool sa = false;
    // One snapshot serves the whole build. The kernel key, the kernels and the wall velocity
    // tables all depend on whether it is empty and must agree.
    std::vector<MovingPart> parts;
    // One entry per plan level, index equal to level, also when there are no moving parts.
    std::vector<WallVelocityTable> tables;
    SwapTiming timing;
    std::optional<GpuPoseState> pose;  // the finest level's, when its moving parts go to the GPU
};

// Fills wheel records and wall velocity tables in plan order, because create_levels later looks
// both up by level number. It must run before the reuse check in build_amr_model, which needs to
// know whether there are moving parts.
std::expected<void, std::string> add_wheels_and_moving_parts(AmrModel& m, BuildState& b) {
    for (const RefinementLevel& level : b.config.plan.levels) {
        auto wheels = wheel_gpu_records(b.settings, m.physical, level.origin, level.scale);
        if (!wheels) return std::unexpected(wheels.error());
        m.wheel_records.push_back(std::move(*wheels));
    }
    b.parts = moving_parts_snapshot();
    if (!b.parts.empty() && !b.settings.mesh) return std::unexpected("Fast/Mid model: the run has no model");
    for (const RefinementLevel& level : b.config.plan.levels) {
        if (b.parts.empty()) {
            // An empty table keeps the index equal to the level; create_levels skips the tables
            // when there are no parts.
            b.tables.push_back(WallVelocityTable{});
            continue;
        }
        auto table = build_wall_velocity_table(run_wall_velocity_model(b.settings), run_wall_velocity_setup(m.physical),
                                               level.origin, level.scale, b.parts);
        if (!table) return std::unexpected(table.error());
        b.tables.push_back(*table);
    }
    if (!b.parts.empty()) fmt::print("Moving parts: {} with wall velocity\n", b.parts.size());
    return {};
}

// Geometry prepared ahead is taken over as it is, otherwise it is built here. Either way the count
// must match the plan, since later steps index plan levels and geometry with the same number.
std::expected<std::vector<LevelGeometry>, std::string> level_geometry(
    const AmrModel& m, const BuildState& b, bool floor_contact, std::optional<std::vector<LevelGeometry>> ahead) {
    std::vector<LevelGeometry> levels;
    if (ahead) {
        levels = std::move(*ahead);
    } else {
        auto built = build_plan_geometry(b.settings, b.config.plan, floor_contact);
        if (!built) return std::unexpected(built.error());
        levels = std::move(*built);
    }
    if (levels.size() != b.config.plan.levels.size())
        return std::unexpected(fmt::format("{} geometry level count differs from the plan", m.name));
    return levels;
}

// Gathers what one level needs for its buffers. Level 0 takes its settings from the run, while a
// finer level takes its face flags from the layout that joins it to its parent, layouts[level -
// 1].
LevelBuildRecord level_record(const AmrModel& m, const BuildState& b, std::size_t level, LevelGeometry geometry,
                              std::vector<std::uint32_t> covered) {
    LevelBuildRecord record;
    const bool fine = level > 0;
    const FloorKind run_floor = b.settings.tunnel.floor;
    record.physical = m.physical;
    // Everything physical is shared between the levels except tau, which the plan sets per level.
    record.physical.tau = b.config.plan.levels[level].tau;
    record.sponge_width = fine ? 2.0f : static_cast<float>(m.physical.coarse_cells);
    record.closed_tunnel = fine ? 0 : b.settings.closed_tunnel;
    // Level 0 has the run's floor. A finer level has it only if its box reaches the floor face
    // (face_flags[1] is 1); a box hanging above the floor gets none, which also clears the floor
    // bits of its flags.
    record.floor_kind = !fine || m.layouts[level - 1].face_flags[1] == 1 ? run_floor : FloorKind::none;
    // The condition is the one that sets kFilterScale in amr_level_flags, so the two have to
    // change together.
    record.filter_scale = m.is_mid && fine ? 1 : 2;
    if (m.is_mid && fine)
        record.box_faces = {static_cast<std::uint8_t>(has_floor(record.floor_kind) ? 1 : 0),
                            m.layouts[level - 1].face_flags[2]};
    const bool symmetry = fine ? m.layouts[level - 1].face_flags[2] != 0 : geometry.symmetry != 0;
    record.flags = amr_level_flags({.mid = m.is_mid,
                                    .sa = b.sa,
                                    .verify = m.verify,
                                    .symmetry = symmetry,
                                    .floor_kind = record.floor_kind,
                                    .closed_tunnel = record.closed_tunnel != 0,
                                    .level = level,
                                    .finest = m.finest});
    record.geometry = std::move(geometry);
    record.covered = std::move(covered);
    return record;
}

std::expected<void, std::string> check_and_record_levels(AmrModel& m, const BuildState& b,
                                                         std::vector<LevelGeometry> geometry, bool floor_contact) {
    for (std::size_t level = 0; level < geometry.size(); ++level) {
        // The marks are computed while geometry[level] is still whole; the next statement moves it
        // into the record.
        auto covered = level_covered_marks(m.name, m.layouts, level, geometry[level]);
        if (!covered) return std::unexpected(covered.error());
        m.level_records.push_back(level_record(m, b, level, std::move(geometry[level]), std::move(*covered)));
    }
    // Contact matters only when there is a floor and contact was not asked for. The scan waits for
    // the records because it needs each level's covered marks: solid cells in covered places do
    // not count.
    if (!has_floor(b.settings.tunnel.floor) || floor_contact) return {};
    for (std::size_t level = 0; level < m.level_records.size(); ++level) {
        const auto dims = level_dims(m.layouts, level);
        const LevelBuildRecord& record = m.level_records[level];
        if (has_uncovered_floor_contact(record.geometry.solid, record.covered, dims[0], dims[1]))
            return std::unexpected(
                fmt::format("{} floor-contact geometry requires --experimental-floor-contact or more clearance", m.name));
    }
    return {};
}

// The floor-contact wheels stand on the finest level only when it reaches the floor and the
// moving floor carries them.
bool finest_plinths_on(const AmrModel& m, const BuildState& b, bool floor_contact) {
    // Reads the last record, so check_and_record_levels must have filled level_records.
    return floor_contact && b.settings.tunnel.floor == FloorKind::moving && m.level_records.back().geometry.floor != 0;
}

// One line per coarser level: the cells under the window that no finer level covers.
void print_window_coverage(const AmrModel& m, const PoseWindowCells& window) {
    const LevelOrigin& finest = m.level_origins[m.finest];
    for (std::size_t level = 0; level < m.finest; ++level) {
        const GridDims d = level_dims(m.layouts, level);
        const std::array<std::uint32_t, 3> dims{d.nx, d.ny, d.nz};
        const auto a = map_window_lo(finest, m.level_origins[level], window.lo, dims);
        const auto b = map_window_hi(finest, m.level_origins[level], window.hi, dims);
        fmt::print("GPU voxels: level {} cells {}..{} over the window, {} not covered by finer levels\n", level,
                   window_cell_text(a), window_cell_text(b),
                   uncovered_cells_in_box(a, b, m.level_records[level].covered, dims));
    }
}

// Moving parts of a production run are re-voxelised on the GPU at every pose when their
// pose can be prepared on the finest level; its window is published for the level buffers.
void prepare_gpu_voxels(AmrModel& m, BuildState& b, bool floor_contact) {
    // A verify run and a run without moving parts keep the CPU geometry; b.pose then stays empty,
    // and that is what later steps test.
    if (m.verify || b.parts.empty()) return;
    LevelBuildRecord& finest = m.level_records.back();
    const GridDims d = level_dims(m.layouts, m.finest);
    const std::array<std::uint32_t, 3> dims{d.nx, d.ny, d.nz};
    const bool plinths_on = finest_plinths_on(m, b, floor_contact);
    const WheelSet wheels = plinths_on ? run_contact_wheels(b.settings, floor_contact) : WheelSet{};
    // On the finest level no finer box adds marks, so these are just its ghost layer cells.
    const std::vector<std::uint32_t> forbidden = finest.covered;
    const GridPlacement placement =
        level_grid_placement(b.config.plan.setup, b.config.plan.levels[m.finest], b.settings.axes);
    auto prepared = prepare_model_gpu_voxels(
        b.settings, b.parts, ModelPoseLevel{placement, dims, finest.geometry, forbidden, wheels.entries, plinths_on});
    // Failing to prepare the pose is not an error: the build goes on without b.pose, which leaves
    // add_slot_layouts free to provide fixed slots instead.
    if (!prepared) return;
    const PoseWindowCells window = pose_window_cells(prepared->pose.window);
    fmt::print("GPU voxels: window {}..{} on level {} ({} cells, {} slots from {}), prepared in {:.0f} ms\n",
               window_cell_text(window.lo), window_cell_text(window.hi), m.finest, window.cells, window.cells,
               prepared->pose.window.slot_base, prepared->ms);
    print_window_coverage(m, window);
    // The window must be published before create_grid_buffers runs, and it is withdrawn when
    // build_amr_model returns.
    set_model_voxel_windows({model_voxel_window(window, dims)});
    b.pose = std::move(prepared->pose);
}

// The fixed slots of every level for Mid production runs patched in place (without a GPU
// pose). One level whose sweep box cannot be placed drops them all.
std::expected<void, std::string> add_slot_layouts(AmrModel& m, const BuildState& b,
                                                  const std::optional<SweepBox>& sweep_box) {
    if (!m.is_mid || m.verify || b.pose || !sweep_box) return {};
    if (!b.settings.mesh) return std::unexpected("Fast/Mid model: the run has no model");
    // Two passes: all layouts are placed first, and only then is build_slot_layout run on the
    // geometries. If level 2 cannot be placed, levels 0 and 1 have not been through it either, and
    // slot_layouts stays empty for all levels.
    std::vector<SlotLayout> layouts;
    for (std::size_t level = 0; level < m.level_records.size(); ++level) {
        const GridPlacement placement =
            level_grid_placement(b.config.plan.setup, b.config.plan.levels[level], b.settings.axes);
        const GridDims dims = level_dims(m.layouts, level);
        auto layout = slot_layout_sweep_box(*b.settings.mesh, placement, {dims.nx, dims.ny, dims.nz}, *sweep_box,
                                            m.level_records[level].geometry.mask);
        if (!layout) return std::unexpected(layout.error());
        if (!*layout) return {};
        layouts.push_back(std::move(**layout));
    }
    for (std::size_t level = 0; level < layouts.size(); ++level)
        if (auto built = build_slot_layout(layouts[level], m.level_records[level].geometry); !built)
            return std::unexpected(built.error());
    m.slot_layouts = std::move(layouts);
    return {};
}

void dump_finest_mask(const AmrModel& m) {
    const char* prefix = std::getenv("KESTRUM_DUMP_MASK");
    if (prefix == nullptr) return;
    // The counter moves only when a dump is asked for and is shared by all builds of the process,
    // so successive builds write to prefix-build000.bin, prefix-build001.bin and so on instead of
    // overwriting one file.
    const std::uint64_t n = mask_dumps.fetch_add(1);
    write_mask_dump(fmt::format("{}-build{:03}.bin", prefix, n), m.level_records.back().geometry.mask);
}

FastLevelState as_level_state(LevelFlowState rest) {
    FastLevelState state;
    state.populations = std::move(rest.population_codes);
    state.fields = std::move(rest.fields);
    state.mask = std::move(rest.mask_words);
    state.dims = GridDims{rest.dimensions[0], rest.dimensions[1], rest.dimensions[2]};
    return state;
}

// The initial flow of every level: a continued flow, the rest state of a model that took
// over running kernels (the hand-over overwrites it), or the free stream at the start speed.
std::expected<void, std::string> initial_flows(AmrModel& m, const FlowSnapshot* continue_from, bool offer_used) {
    // A fresh flow starts at a thousandth of the lattice speed, for example 0.00005 for 0.05; the
    // ramp set at the end of build_amr_model governs the inflow from there.
    const float start_speed = static_cast<float>(0.001 * m.physical.lattice_speed);
    const VelocityDensity* flow = continue_from ? std::get_if<VelocityDensity>(continue_from) : nullptr;
    const std::size_t count = m.level_records.size();
    // Refuses a snapshot that holds another kind of flow or a different number of levels; the
    // check also makes the per-level indexing below valid.
    if (continue_from && (!flow || flow->fields.size() != count || flow->solid.size() != count))
        return std::unexpected(std::string(kFlowDoesNotFit));
    m.initial_flow.reserve(count);
    for (std::size_t level = 0; level < count; ++level) {
        const auto dims = level_dims(m.layouts, level);
        // The first factor is widened so the whole product is 64-bit: 2048 x 2048 x 1024 is 2^32
        // and would wrap to 0 in 32 bits.
        const std::uint64_t n = std::uint64_t{dims[0]} * dims[1] * dims[2];
        const LevelGeometry& geometry = m.level_records[level].geometry;
        std::optional<std::vector<FlowRecord>> continued;
        if (flow) {
            if (flow->fields[level].size() != n || flow->solid[level].size() != n || geometry.solid.size() != n)
                return std::unexpected(std::string(kFlowDoesNotFit));
            // The fill value uses the inflow speed of the flow being continued, not this run's
            // target speed, so filled cells match the state the ramp resumes from.
            const FlowRecord fill{static_cast<float>(flow->inflow_speed), 0.0f, 0.0f, 1.0f};
            continued = continue_flow_field({dims[0], dims[1], dims[2]}, flow->fields[level], flow->solid[level],
                                            geometry.solid, fill);
        }
        FastLevelState state;
        // A continued flow wins over the rest state even when running kernels are taken over.
        if (offer_used && !flow) {
            state = as_level_state(flow_state_at_rest(dims[0], dims[1], dims[2]));
        } else {
            auto built = fast_refinement_build_step(
                dims, geometry.solid, start_speed,
                continued ? std::optional<std::span<const std::array<float, 4>>>(*continued) : std::nullopt);
            if (!built) return std::unexpected(std::string(message(built.error())));
            state = std::move(*built);
        }
        // Whichever way the state was made, its mask is replaced by the level's geometry mask, so
        // the two cannot differ.
        state.mask = geometry.mask;
        m.initial_flow.push_back(std::move(state));
    }
    return {};
}

// Runs the kernel build in a validation scope, so a shader error comes back as a message with the
// model's name. The caller has already reset an offer whose key does not fit.
std::expected<AmrKernelSet, std::string> kernel_set(AmrModel& m, const BuildState& b,
                                                    std::optional<ReusableKernels> reuse) {
    AmrKernelSet set;
    const std::string prefix = fmt::format("{} model shaders", m.name);
    if (auto error = in_error_scope(m.device, prefix, [&] {
            set = build_kernel_set(m.device, m.is_mid, m.verify, !b.parts.empty(), std::move(reuse));
        }))
        return std::unexpected(*error);
    m.kernels = set.kernels;
    // Stored with its key so that a later build can be offered these kernels. The key arguments
    // must stay the same as in the offer_used test of build_amr_model, or kernels would be matched
    // to the wrong kind of run.
    m.reusable_kernels = {set.kernels, set.model_module, amr_kernel_key(m.is_mid, m.verify, !b.parts.empty())};
    return set;
}

// The level buffers inside an out-of-memory scope, whatever happens to them.
std::expected<void, std::string> create_levels(AmrModel& m, const BuildState& b) {
    m.levels.reserve(m.level_records.size());
    // A separate loop prints the moving wall lines of all levels before any buffer is created, so
    // they appear even if creation fails.
    for (std::size_t level = 0; level < m.level_records.size(); ++level) {
        const LevelBuildRecord& record = m.level_records[level];
        if (!b.parts.empty()) {
            const auto dims = level_dims(m.layouts, level);
            fmt::print("{}", moving_wall_cells_line(static_cast<std::uint32_t>(level), b.tables[level],
                                                    record.geometry.mask, {dims[0], dims[1], dims[2]}));
        }
    }
    for (std::size_t level = 0; level < m.level_records.size(); ++level) {
        const LevelBuildRecord& record = m.level_records[level];
        const std::vector<std::uint32_t> words = b.parts.empty() ? std::vector<std::uint32_t>{}
                                                                 : table_words(b.tables[level]);
        AmrLevelInputs inputs{.flow = m.initial_flow[level], .record = record};
        inputs.wheel_count = static_cast<std::uint32_t>(m.wheel_records[level].size());
        inputs.model_name = m.name;
        // Only the finest level of a turbulence run gets the real eddy buffer; the others bind the
        // no_eddy stand-by. Both must exist before this loop runs.
        inputs.eddy = b.sa && level == m.finest ? m.finest_eddy : m.no_eddy;
        inputs.level = static_cast<std::uint32_t>(level);
        inputs.moving_part_words = words;
        // slot_layouts is either empty or has one entry per level, so this is null for all levels
        // or for none.
        inputs.slot_layout = level < m.slot_layouts.size() ? &m.slot_layouts[level] : nullptr;
        auto built = create_amr_level_buffers(m.device, m.queue, m.kernels, inputs);
        if (!built) return std::unexpected(built.error());
        m.levels.push_back(std::move(*built));
    }
    return {};
}

// The scope is popped before either error is returned, which keeps push and pop paired. An error
// from create_levels takes precedence; otherwise the captured message and the estimated size go to
// grid_memory_error, which decides whether the build fails.
std::expected<void, std::string> create_grid_buffers(AmrModel& m, const BuildState& b) {
    m.device.push_error_scope(gpu::ErrorFilter::OutOfMemory);
    auto made = create_levels(m, b);
    if (made) m.gpu_bytes = estimate_grid_bytes(m.device, m.levels, m.kernels);
    const auto out_of_memory = m.device.pop_error_scope();
    if (!made) return std::unexpected(made.error());
    const auto captured = out_of_memory ? std::optional<std::string>(out_of_memory->message) : std::nullopt;
    if (auto error = grid_memory_error(m.name, captured, m.gpu_bytes)) return std::unexpected(*error);
    return {};
}

// The finest level's GPU voxeliser over its buffers, for the pose prepared at the start.
std::expected<void, std::string> add_gpu_voxelizer(AmrModel& m, const BuildState& b) {
    // No pose means the parts, if any, are not voxelised on the GPU; that is a normal outcome and
    // leaves m.gpu_voxels unset.
    if (!b.pose) return {};
    const AmrLevel& finest = m.levels.at(m.finest);
    ModelVoxelTargets targets{finest.mask, finest.links, finest.normals, finest.impulse, finest.moving_parts,
                              finest.mid_base_bulk_rest, finest.window_wall_list, finest.window_split};
    auto voxelizer = build_model_gpu_voxelizer(m.device, b.settings, m.physical, m.level_origins[m.finest], *b.pose,
                                               targets);
    if (!voxelizer) return std::unexpected(voxelizer.error());
    m.gpu_voxels = std::move(*voxelizer);
    m.gpu_pose = *b.pose;
    return {};
}

std::expected<void, std::string> add_mid_turbulence(AmrModel& m, const BuildState& b) {
    if (!b.sa) return {};
    const std::vector<std::uint32_t>& mask = m.level_records.back().geometry.mask;
    auto sa = create_mid_turbulence(m, b.settings.turbulence, mask);
    if (!sa) return std::unexpected(sa.error());
    m.sa = std::move(*sa);
    // With a GPU voxeliser the wall distances have to be attached to it as well, so
    // add_gpu_voxelizer must have run before this step.
    if (!m.gpu_voxels) return {};
    return attach_gpu_wall_distance(m.device, *m.gpu_voxels, mask, m.level_records.back().geometry.symmetry != 0,
                                    m.sa->distances);
}

void release_initial_flow(AmrModel& m) {
    for (FastLevelState& state : m.initial_flow) {
        state.populations = {};
        state.fields = {};
        state.mask = {};
    }
}

std::optional<std::string> create_pairs_and_readback(AmrModel& m, const AmrKernelSet& set) {
    return in_error_scope(m.device, fmt::format("{} model dispatch", m.name), [&] {
        // Pair k joins level k to level k + 1, so there is one level more than there are layouts:
        // two layouts need levels 0, 1 and 2.
        for (std::size_t k = 0; k < m.layouts.size(); ++k)
            m.pairs.push_back(build_level_pair(m.device, m.queue, m.kernels, m.layouts[k], m.levels[k],
                                               m.levels[k + 1], m.floor_kind));
        AmrReadback readback = build_readback(m.device, m.levels, m.verify);
        m.readback = std::move(readback.segments);
        m.readback_level_offsets = std::move(readback.layout.level_offsets);
        m.readback_ends = std::move(readback.layout.ends);
        m.readback_field_ranges = std::move(readback.layout.field_ranges);
        m.verify_readback = std::move(readback.verify);
        if (!m.verify)
            m.batch_check = build_batch_check_kit(m.device, m.queue, set.model_module, m.levels, m.level_records,
                                                  m.slot_layouts);
    });
}

// Sets the factors that turn lattice impulses into coefficients and forces. coefficient_scale is
// the dynamic pressure times the area in cells: speed 0.1, area 2 and dx 0.01 give 0.5 x 0.01 x 2
// / 0.0001 = 100. force_scale is density x dx^4 / dt^2: density 1.2, dx 0.01 and dt 0.0001 give
// 1.2.
std::expected<void, std::string> set_force_normalisation(AmrModel& m, const RunSettings& settings) {
    if (!settings.mesh) return std::unexpected("Fast/Mid model: the run has no model");
    auto area = run_frontal_area(settings);
    if (!area) return std::unexpected(std::string(message(area.error())));
    m.frontal_area = *area;
    const double length = settings.tunnel.reference_length;
    // An area of zero would make the coefficient scale zero, so the squared reference length takes
    // its place. m.frontal_area still keeps the measured value.
    const double reference_area = *area > 0.0 ? *area : length * length;
    const PhysicalSetup& p = m.physical;
    m.coefficient_scale = 0.5 * p.lattice_speed * p.lattice_speed * reference_area / (p.dx * p.dx);
    m.force_scale = p.density * p.dx * p.dx * p.dx * p.dx / (p.dt * p.dt);
    return {};
}

AmrModel model_record(const gpu::Device& device, const gpu::Queue& queue, const RunSettings& settings,
                      SolverMode mode, const AmrPlan& config) {
    AmrModel m;
    m.device = device;
    m.queue = queue;
    m.name = amr_run_name(mode);
    m.is_mid = mode == SolverMode::Mid;
    m.mode = m.is_mid ? 1 : 0;
    m.verify = settings.verify;
    m.floor_kind = settings.tunnel.floor;
    m.layouts = config.layouts;
    m.physical = config.setup;
    // The index of the finest level, not the number of levels: two pairs give 2, with levels 0 to
    // 2.
    m.finest = config.layouts.size();
    m.retarget_steps = config.setup.nx;
    for (const RefinementLevel& level : config.plan.levels) m.level_origins.push_back({level.origin, level.scale});
    m.level_steps.assign(config.plan.levels.size(), 0);
    return m;
}

}  // namespace

// Each layout holds a parent and a fine grid, so level 0 comes from the first parent and level L
// from the fine side of layouts[L - 1]. The level must not exceed the number of layouts; only an
// empty list is caught.
GridDims level_dims(std::span<const LevelPairLayout> layouts, std::size_t level) {
    if (layouts.empty()) throw FatalError("level dimensions of a model without level pairs");
    return level == 0 ? layouts[0].parent_dims : layouts[level - 1].fine_dims;
}

// Looks for a solid cell in the two lowest y rows that no mark covers. Cells run along x first,
// then y, then z: with nx = 4 and ny = 3, cell 17 gives 17 / 4 = 4 and 4 % 3 = 1, so it lies in
// row 1 and counts. Cells beyond the end of the marks count as uncovered.
bool has_uncovered_floor_contact(std::span<const std::uint8_t> solid, std::span<const std::uint32_t> covered,
                                 std::uint32_t nx, std::uint32_t ny) {
    if (nx == 0 || ny == 0) return false;
    for (std::size_t i = 0; i < solid.size(); ++i) {
        if (solid[i] != 1 || (i < covered.size() && covered[i] != 0)) continue;
        if ((i / nx) % ny < 2) return true;
    }
    return false;
}

// Writes one byte per cell and clamps larger values to 2, so 0, 1 and 2 survive and 7 becomes 2.
// Without the clamp, 256 would be cut to 0 and look like an unmarked cell.
std::vector<std::uint8_t> mask_dump_bytes(std::span<const std::uint32_t> mask) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(mask.size());
    for (std::uint32_t v : mask) bytes.push_back(static_cast<std::uint8_t>(std::min<std::uint32_t>(v, 2)));
    return bytes;
}

void write_mask_dump(const std::string& path, std::span<const std::uint32_t> mask) {
    const std::vector<std::uint8_t> bytes = mask_dump_bytes(mask);
    // A dump that cannot be written is left out; the run goes on.
    if (std::FILE* file = std::fopen(path.c_str(), "wb")) {
        std::fwrite(bytes.data(), 1, bytes.size(), file);
        std::fclose(file);
    }
}

// Marks the cells a level does not answer for itself: its own ghost layer and the region under the
// next finer box. On the way it checks that the geometry and the layouts describe the same grid.
// It needs at least one layout.
std::expected<std::vector<std::uint32_t>, std::string> level_covered_marks(std::string_view model_name,
                                                                           std::span<const LevelPairLayout> layouts,
                                                                           std::size_t level,
                                                                           const LevelGeometry& geometry) {
    const std::size_t n = geometry.mask.size();
    std::vector<std::uint32_t> covered(n, 0);
    const std::string touch_differs = fmt::format("{} geometry touch flags differ from the refinement layout", model_name);
    if (level > 0) {
        const LevelPairLayout& own = layouts[level - 1];
        const std::vector<std::uint32_t> edge = fast_refinement_halo_table(own);
        or_into(covered, edge);
        // The ghost layer is tied to the parent level, so no model cell may lie in it; one nonzero
        // mask value there ends the build.
        for (std::size_t i = 0; i < std::min(n, edge.size()); ++i) {
            if (edge[i] != 0 && geometry.mask[i] != 0)
                return std::unexpected(fmt::format(
                    "{}: the model reaches the level-{} ghost layer; enlarge the refinement margin", model_name, level));
        }
        // The geometry found its own contact with the floor and symmetry faces, and the layout
        // recorded the same facts separately. They must agree, because level_record takes the
        // flags of finer levels from the layout.
        if (geometry.symmetry != own.face_flags[2] || geometry.floor != own.face_flags[1])
            return std::unexpected(touch_differs);
    } else if (geometry.symmetry != layouts.front().face_flags[2]) {
        return std::unexpected(touch_differs);
    }
    // The finest level has no layout of its own as parent, so it keeps only the ghost marks.
    if (level < layouts.size()) or_into(covered, fast_refinement_covered_table(layouts[level]));
    const auto dims = level_dims(layouts, level);
    if (n != std::uint64_t{dims[0]} * dims[1] * dims[2])
        return std::unexpected(fmt::format("{} geometry sizes differ from the layout", model_name));
    return covered;
}

// Example: the finest level of a Mid production run with turbulence, a moving floor and no
// symmetry gets 8 + 1 + 32 + 64 = 0x69, then 0x3080, 0x400 and 0x200, in total 0x36E9. The same
// level in a verify run stops at 0x69.
std::uint32_t amr_level_flags(const LevelFlagInputs& in) {
    const bool fine = in.level > 0;
    std::uint32_t flags = floor_code(in.floor_kind);
    if (in.mid) flags |= kMid;
    if (in.symmetry) flags |= kSymmetry;
    if (!fine && in.closed_tunnel) flags |= kClosedTunnel;
    if (in.mid && fine) flags |= kFilterScale;
    if (in.sa && in.level == in.finest) flags |= kFinestSa;
    // Verify runs leave here, so the lean, base and fine-level bits below belong to production
    // runs only.
    if (in.verify) return flags;
    if (in.mid) {
        flags |= kMidBase;
        if (in.sa) flags |= kMidBaseSa;
    } else {
        flags |= kFastLean;
    }
    if (fine) flags |= kFineLevel;
    return flags;
}

std::expected<AmrModel, std::string> build_amr_model(const RunSettings& settings, SolverMode mode,
                                                     bool floor_contact, RefinementOptions options,
                                                     const gpu::Device& device, const gpu::Queue& queue,
                                                     std::optional<std::vector<LevelGeometry>> geometry_ahead,
                                                     std::optional<ReusableKernels> reuse,
                                                     std::optional<SweepBox> sweep_box,
                                                     const FlowSnapshot* continue_from) {
    // Declared ahead of the first possible return, so the windows are cleared on each way out,
    // errors included.
    const GpuVoxelWindowsCleared windows_cleared;
    auto config = build_amr_config(settings, mode, floor_contact, options);
    if (!config) return std::unexpected(config.error());
    // The model copies its layouts and setup from the plan here, before the next line moves the
    // plan into the build state.
    AmrModel m = model_record(device, queue, settings, mode, *config);
    BuildState b{settings, std::move(*config), m.is_mid && settings.turbulence != kNoTurbulenceModel, {}, {}, {}, {}};
    if (auto added = add_wheels_and_moving_parts(m, b); !added) return std::unexpected(added.error());
    // The offer is judged before it is reset, and the answer is kept because initial_flows needs
    // it after that. Kernels with another key are dropped and built anew.
    const bool offer_used = reuse && reuse->key == amr_kernel_key(m.is_mid, m.verify, !b.parts.empty());
    if (!offer_used) reuse.reset();

    // Restarts the clock, so the timing lines leave out the plan, the wheels and the wall velocity
    // tables.
    b.timing = SwapTiming();
    auto geometry = level_geometry(m, b, floor_contact, std::move(geometry_ahead));
    if (!geometry) return std::unexpected(geometry.error());
    if (auto checked = check_and_record_levels(m, b, std::move(*geometry), floor_contact); !checked)
        return std::unexpected(checked.error());
    b.timing.line("geometry");
    prepare_gpu_voxels(m, b, floor_contact);
    if (auto slots = add_slot_layouts(m, b, sweep_box); !slots) return std::unexpected(slots.error());
    log_startup_step("solver: voxels and geometry ready");
    dump_finest_mask(m);

    if (auto flows = initial_flows(m, continue_from, offer_used); !flows) return std::unexpected(flows.error());
    b.timing.line("cpu levels");
    log_startup_step("solver: grid levels ready (CPU)");
    m.references = create_refinement_references(m.layouts, m.floor_kind);

    auto set = kernel_set(m, b, std::move(reuse));
    if (!set) return std::unexpected(set.error());
    b.timing.line("shaders");
    log_startup_step("solver: shaders compiled");

    EddyBuffers eddy = create_eddy_buffers(device, queue, m.level_records.back().geometry.mask.size());
    m.no_eddy = std::move(eddy.no_eddy);
    m.finest_eddy = std::move(eddy.finest_eddy);
    if (auto made = create_grid_buffers(m, b); !made) return std::unexpected(made.error());
    // The CPU copy of the flow may go only after the level buffers have been created from it.
    // Verify runs keep it.
    if (!m.verify) release_initial_flow(m);
    if (auto voxels = add_gpu_voxelizer(m, b); !voxels) return std::unexpected(voxels.error());
    fmt::print("GPU memory for the grid buffers: about {:.2f} GB ({} levels)\n", static_cast<double>(m.gpu_bytes) / 1e9,
               m.levels.size());
    if (auto sa = add_mid_turbulence(m, b); !sa) return std::unexpected(sa.error());
    if (auto error = create_pairs_and_readback(m, *set)) return std::unexpected(*error);
    if (auto force = set_force_normalisation(m, settings); !force) return std::unexpected(force.error());

    log_startup_step("solver: buffers and initial flow on the GPU");
    // initial_flows has already refused a snapshot of another kind, so null here simply means
    // there is nothing to continue. A continued run resumes the ramp at the speed its flow had; a
    // new one ramps up from rest over a length chosen by the finest level.
    if (const auto* flow = continue_from ? std::get_if<VelocityDensity>(continue_from) : nullptr) {
        m.ramp = soft_start_continued(flow->inflow_speed);
    } else {
        m.ramp = soft_start_from_rest(m.physical.lattice_speed, soft_start_ramp_steps(static_cast<std::int32_t>(m.finest)));
    }
    m.created = Clock::now();
    return m;
}

}  // namespace kestrum
