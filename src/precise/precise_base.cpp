/*
 * Builds the complete GPU state of a Precise run and submits its first passes. precise_base_new
 * patches the shader text and hands it to precise_base_from_text, which lays out the local
 * refinement, compiles the pipelines and then makes the buffers and bind groups level by level.
 * The levels share one `mom` buffer, while fields, masks and populations belong to a level. The
 * finest level is special: it alone can be stored sparsely, take over the GPU voxeliser or carry
 * the SA state. Uniforms must be written before the initial passes, which read them.
 */
#include "precise/precise_base.hpp"

#include <algorithm>
#include <utility>

#include "amr/d3q19_model_amr_gpu_moving.hpp"
#include "core/console_output.hpp"
#include "core/diagnostic_logs.hpp"
#include "gpu/readback.hpp"
#include "lbm/gpu_sadist.hpp"
#include "lbm/pop_f32.hpp"
#include "precise/patch_precise_shader.hpp"
#include "precise/precise_ab_wgsl.hpp"
#include "precise/precise_base_text.hpp"
#include "precise/precise_env.hpp"
#include "precise/precise_diagnostics.hpp"
#include "precise/precise_lr_layout.hpp"
#include "precise/precise_options.hpp"
#include "precise/precise_passes.hpp"
#include "precise/precise_run_build.hpp"
#include "precise/precise_uniforms.hpp"
#include "precise/precise_wall_tables.hpp"
#include "precise/wall_model_switches.hpp"
#include "platform/environment.hpp"

namespace kestrum {
namespace {

using namespace gpu::BufferUsage;

constexpr std::uint32_t kStorageUsage = STORAGE | COPY_DST | COPY_SRC;
constexpr std::uint32_t kUniformUsage = UNIFORM | COPY_DST;
// WebGPU lets a MAP_READ buffer be combined with COPY_DST only, so results are first written to a
// storage buffer and then copied into one of these.
constexpr std::uint32_t kReadUsage = MAP_READ | COPY_DST;
// Size of the moving parts uniform. A level's wall velocity table is copied into a zeroed block of
// this size, so the table may be shorter but must not be longer.
constexpr std::uint64_t kMovingPartsBytes = 528;
constexpr std::uint64_t kReduceBytes = 32;
constexpr std::uint32_t kInitGroupSize = 128;

struct LayoutEntry {
    std::uint32_t binding;
    gpu::BufferBindingType type;
};

// These entries must agree with group_entries in binding number and buffer type, because WebGPU
// rejects a bind group that does not match its layout. The numbers have gaps (5 to 10, 22 and 23),
// so the position in this array is not the binding. A binding added here needs a buffer on every
// level, even where a level has no use for it.
constexpr std::array<LayoutEntry, 18> kLayoutEntries{{
    {0, gpu::BufferBindingType::Uniform},          {1, gpu::BufferBindingType::Storage},
    {2, gpu::BufferBindingType::Storage},          {3, gpu::BufferBindingType::Storage},
    {4, gpu::BufferBindingType::Storage},          {11, gpu::BufferBindingType::Storage},
    {12, gpu::BufferBindingType::Storage},         {13, gpu::BufferBindingType::Storage},
    {14, gpu::BufferBindingType::ReadOnlyStorage}, {15, gpu::BufferBindingType::ReadOnlyStorage},
    {16, gpu::BufferBindingType::Storage},         {17, gpu::BufferBindingType::Storage},
    {18, gpu::BufferBindingType::Storage},         {19, gpu::BufferBindingType::ReadOnlyStorage},
    {20, gpu::BufferBindingType::ReadOnlyStorage}, {21, gpu::BufferBindingType::Uniform},
    {24, gpu::BufferBindingType::Storage},         {25, gpu::BufferBindingType::Storage},
}};

gpu::BindGroupLayout base_layout(const gpu::Device& device) {
    gpu::BindGroupLayoutDescriptor descriptor{"Precise base layout", {}};
    for (const LayoutEntry& entry : kLayoutEntries) {
        descriptor.entries.push_back(gpu::buffer_entry(entry.binding, gpu::ShaderStage::COMPUTE, entry.type));
    }
    return device.create_bind_group_layout(descriptor);
}

std::uint64_t at_least_one(std::uint64_t n) { return std::max<std::uint64_t>(n, 1); }

// Brick cells of the level: 4 x 4 x 4 bricks over the grid with one ghost cell on every side.
std::uint64_t brick_cells(GridDims dims) {
    // Adds the two ghost cells and rounds up to whole bricks. An axis of 8 cells gives (8 + 2 + 3)
    // / 4 = 3 bricks, so an 8 x 8 x 8 grid takes 64 * 27 = 1728 brick cells. The sum is done in 64
    // bits.
    const auto bricks = [](std::uint32_t n) { return (std::uint64_t{n} + 2 + 3) / 4; };
    return 64 * bricks(dims.nx) * bricks(dims.ny) * bricks(dims.nz);
}

// Bytes per wall cell of the wall model's state: one region per variant switched on (velocity
// coupling, time filter, sharing, patches, boundary-layer profile), so that combined variants keep
// their state apart; 0 keeps the buffer at its 16-byte minimum.
std::uint64_t imem_filter_bytes_per_wall() {
    // Either patch switch asks for the same region, so setting both still adds six entries once.
    // With KESTRUM_IMEM_VEL and a patch switch on and the rest off there are 1 + 6 = 7 entries, or
    // 112 bytes per wall cell.
    const bool patches = switch_one("KESTRUM_IMEM_PATCH") || switch_one("KESTRUM_IMEM_PATCH_CAP");
    std::uint64_t entries = 0;
    if (switch_one("KESTRUM_IMEM_VEL")) entries += 1;
    if (imem_tf_setting() > 0.0f) entries += 1;
    if (switch_one("KESTRUM_IMEM_SHARE")) entries += 1;
    if (patches) entries += 6;
    if (imem_wm_setting() == 2) entries += 4;
    return 16 * entries;
}

// Level 0 has a floor layer whenever the run has a stationary or moving floor; a child level has
// one only if its box also touches the floor. The answer decides whether the boundary posts get
// room for floor columns.
bool has_floor_layer(const PreciseRunDescription& run, const PreciseLevelInput& level, std::size_t index) {
    const bool floor = run.floor == FloorKind::stationary || run.floor == FloorKind::moving;
    return floor && (index == 0 || (level.box_flags & kBoxTouchesFloor) != 0);
}

// Buffers are made at their padded size; uploads shorter than that leave the rest zero.
struct BufferMaker {
    // Both are references, so a maker must not outlive the device and queue it was given.
    const gpu::Device& device;
    const gpu::Queue& queue;

    gpu::Buffer empty(std::string_view label, std::uint64_t bytes, std::uint32_t usage) const {
        return device.create_buffer({std::string(label), gpu::padded_buffer_size(bytes), usage});
    }
    gpu::Buffer filled(std::string_view label, std::uint64_t bytes, std::uint32_t usage,
                       std::span<const std::byte> data) const {
        gpu::Buffer buffer = empty(label, bytes, usage);
        // An empty span skips the upload and leaves the buffer zeroed. The size is passed
        // separately from the data, so the data must fit the padded size.
        if (!data.empty()) queue.write_buffer(buffer, 0, data);
        return buffer;
    }
    gpu::Buffer words(std::string_view label, std::span<const std::uint32_t> data) const {
        return filled(label, data.size() * 4, kStorageUsage, std::as_bytes(data));
    }
};

// What build_level returns for one level. The level and its uniform are later appended to two
// parallel lists of PreciseBase, so the same index must keep naming the same level in both. The
// voxeliser and pose state are filled only for a finest level that took a handover.
struct LevelBuild {
    PreciseLevel level;
    PreciseLevelUniform uniform;
    std::optional<GpuVoxelizer> voxelizer;
    std::optional<GpuPoseState> pose_state;
};

// The window's cells on its level, as the wall tables lay them out.
PreciseWindowBox window_box(const GpuVoxelWindow& window) {
    const PoseWindowCells cells = pose_window_cells(window);
    return {cells.lo, cells.hi};
}

// One past the largest mask value the voxeliser writes: a wall cell of the window gets its
// slot + 2, the slots running from the first one over the window's cells.
std::uint64_t window_mask_end(const GpuVoxelWindow& window) {
    std::uint64_t cells = 1;
    // An axis whose hi does not exceed its lo counts as zero cells, and testing first keeps the
    // subtraction from going below zero. The hi bound is exclusive: lo 4 and hi 10 give 6 cells.
    for (std::size_t a = 0; a < 3; ++a) cells *= window.win_hi[a] > window.win_lo[a] ? window.win_hi[a] - window.win_lo[a] : 0;
    return std::uint64_t{window.slot_base} + cells + 1;
}

struct PopulationBuffers {
    std::array<gpu::Buffer, 4> buffers;
    std::vector<std::uint32_t> dead_words;  // A/B layout only
};

// `bricks`: the brick cells the level stores (its physical cells on a sparse level).
PopulationBuffers population_buffers(const BufferMaker& make, const PreciseLevelInput& input, std::uint64_t bricks,
                                     std::uint32_t walls, bool ab, std::uint32_t population_bytes) {
    if (!ab) {
        // The 27 populations of a cell are split 7 + 7 + 7 + 6 over the four population bindings,
        // each value taking population_bytes.
        return {{make.empty("Precise base populations", 7 * bricks * population_bytes, kStorageUsage),
                 make.empty("Precise base populations", 7 * bricks * population_bytes, kStorageUsage),
                 make.empty("Precise base populations", 7 * bricks * population_bytes, kStorageUsage),
                 make.empty("Precise base populations", 6 * bricks * population_bytes, kStorageUsage)},
                {}};
    }
    const std::vector<std::uint32_t> dead =
        precise_dead_neighbour_words(input.geometry->mask, input.dims, walls);
    // Words of basis cache per wall cell. The larger size belongs to the WCACHE text that the same
    // switch selects in patch_precise_shader.cpp; a size that disagrees with the text would
    // misplace the records.
    const std::uint64_t basis_words = switch_not_zero("KESTRUM_WALL_CACHE") ? 100 : 80;
    // Every word starts with all bits set rather than zero, so this buffer needs an upload. A
    // level without walls still gets one record.
    const std::vector<std::uint32_t> basis(basis_words * at_least_one(walls), 0xFFFFFFFFu);
    // In this layout the four bindings hold other things: two population buffers of 56 bytes (14
    // words) per brick cell, whatever population_bytes is, then the dead-neighbour words and the
    // basis cache. The dead-neighbour words are also returned, so that the level keeps a CPU copy.
    return {{make.empty("Precise base populations A", 56 * bricks, kStorageUsage),
             make.empty("Precise base populations B", 56 * bricks, kStorageUsage),
             make.words("Precise base dead-neighbour mask", dead),
             make.words("Precise base nc basis cache", basis)},
            dead};
}

// Binds one level for one parity. `own` is read by position, so the order in which build_level
// fills level.buffers is part of this function's contract; normals are at index 3 and posts at 4,
// although their bindings are 19 and 17. With parity 0 the kernels write previous_field and read
// field, with parity 1 the reverse.
std::vector<gpu::BindGroupEntry> group_entries(const PreciseLevel& level, const PreciseLevelUniform& uniform,
                                               const std::array<gpu::Buffer, 4>& populations,
                                               const gpu::Buffer& mom, const gpu::Buffer& moving,
                                               const gpu::Buffer& imem, std::uint32_t parity) {
    // Kernels write `field` (11) and read `previousField` (16); the parity swaps the pair.
    const gpu::Buffer& written = parity == 0 ? level.previous_field : level.field;
    const gpu::Buffer& read = parity == 0 ? level.field : level.previous_field;
    const std::vector<gpu::Buffer>& own = level.buffers;  // forces, summary, links, normals, posts, imem
    return {gpu::buffer_entry(0, uniform.buffer), gpu::buffer_entry(1, populations[0]),
            gpu::buffer_entry(2, populations[1]), gpu::buffer_entry(3, populations[2]),
            gpu::buffer_entry(4, populations[3]),  gpu::buffer_entry(11, written),
            gpu::buffer_entry(12, own[0]),         gpu::buffer_entry(13, own[1]),
            gpu::buffer_entry(14, level.mask),     gpu::buffer_entry(15, own[2]),
            gpu::buffer_entry(16, read),           gpu::buffer_entry(17, own[4]),
            gpu::buffer_entry(18, mom),            gpu::buffer_entry(19, own[3]),
            gpu::buffer_entry(20, level.wlm),      gpu::buffer_entry(21, moving),
            gpu::buffer_entry(24, level.wall_diag), gpu::buffer_entry(25, imem)};
}

// The finest level of a locally refined run in sparse storage: its cells in physical order.
struct SparseLayer {
    LrSlotCells cells;
    std::uint64_t physical = 0;  // nphys·64
};

// Empty when the run has no local refinement or refines with dense storage, and callers take that
// as the sign to address cells by grid position. Otherwise the physical count is the number of
// stored bricks times 64: 10 bricks give 640 cells, including cells of those bricks that the
// refinement does not use.
std::optional<SparseLayer> sparse_layer(const PreciseLrLayout& lr, const PreciseLevelInput& finest) {
    if (!lr.lr || !lr.lr->bricks) return std::nullopt;
    const LrBricks& bricks = *lr.lr->bricks;
    return SparseLayer{lr_slot_cells(bricks, lr.lr->classes.child, finest.geometry->mask),
                       bricks.slot_brick.size() * std::uint64_t{kLrBrickCells}};
}

// Everything build_level needs that is the same for all levels. It holds mostly references,
// `sparse` among them, so the objects behind it must stay in place and must not be moved from
// until build_levels has returned.
struct LevelContext {
    const gpu::Device& device;
    const gpu::Queue& queue;
    const PreciseRunDescription& run;
    const gpu::BindGroupLayout& layout;
    const gpu::ComputePipeline& reduce2;
    const gpu::Buffer& mom;
    const PreciseLrLayout& lr;
    std::span<const PreciseLevelInput> inputs;
    bool ab = true;
    std::uint32_t population_bytes = 2;
    std::size_t level_count = 1;
    const std::optional<SparseLayer>& sparse;
};

// Every buffer and bind group of one level, in the order of the buffer table.
std::expected<LevelBuild, std::string> build_level(const LevelContext& context, const PreciseLevelInput& input,
                                                   std::size_t index) {
    const bool finest = index + 1 == context.level_count;
    // Local refinement and sparse storage are separate conditions: a locally refined finest level
    // can still be stored densely. It then passes an empty local layer to the wall tables, while a
    // level without local refinement passes none at all.
    const bool local = finest && context.lr.lr.has_value();
    const SparseLayer* sparse = finest && context.sparse ? &*context.sparse : nullptr;
    std::optional<PreciseVoxelHandover> handover;
    if (finest) handover = take_gpu_voxel_handover(input.dims);
    if (handover && sparse != nullptr) {
        // The voxeliser addresses the level's cells densely.
        print_text("GPU voxels off for this run: the finest level is stored in bricks\n");
        handover.reset();
    }
    std::vector<std::uint8_t> window_map;
    // The map tells the wall tables which cells lie in the voxeliser's window, so that they enter
    // the wall list. With KESTRUM_GV_NOLIST set, or without a handover, it stays empty.
    if (handover && !platform::env_value("KESTRUM_GV_NOLIST")) {
        window_map = precise_window_map(window_box(handover->window.window), input.dims);
    }
    PreciseLocalLayer local_layer;
    if (sparse != nullptr) local_layer = {sparse->cells.phys, sparse->cells.mask};
    auto tables = build_precise_wall_tables(context.run, input, index, context.level_count,
                                            precise_layout_fields(context.lr, context.inputs, index), window_map,
                                            local ? &local_layer : nullptr);
    if (!tables) return std::unexpected(tables.error());
    const BufferMaker make{context.device, context.queue};
    const LevelGeometry& geometry = *input.geometry;
    // From here on the per-cell buffers are sized by stored cells: the physical cells of the
    // bricks when sparse, the plain grid otherwise. The mask must come from the same choice, since
    // it is indexed by the same cell number.
    const std::uint64_t cells = sparse != nullptr ? sparse->physical : input.dims.cells();
    const std::span<const std::uint32_t> cell_mask = sparse != nullptr ? std::span(sparse->cells.mask)
                                                                       : std::span(geometry.mask);
    // Per-wall-cell buffers hold every record, also the window's reserved slots, which the
    // wall list (with the window's other cells in it) need not count one for one.
    const auto walls = static_cast<std::uint32_t>(std::max<std::uint64_t>(tables->wall_count, geometry.boundary_count));

    LevelBuild build;
    PreciseLevel& level = build.level;
    const auto params = precise_params_bytes(tables->params);
    build.uniform = {make.filled("Precise base uniform", kPreciseParamsBytes, kUniformUsage, params), tables->params};
    // Physical cells already come in whole bricks, so a sparse level uses them directly; a dense
    // one is rounded up by brick_cells, which also adds the ghost layer.
    PopulationBuffers populations = population_buffers(make, input, sparse != nullptr ? cells : brick_cells(input.dims),
                                                       walls, context.ab, context.population_bytes);
    level.field = make.empty("Precise base field", 8 * cells, kStorageUsage);
    level.previous_field = make.empty("Precise base previous field", 8 * cells, kStorageUsage);
    const gpu::Buffer forces = make.empty("Precise base forces", 16 * at_least_one(walls), kStorageUsage);
    // One record of 32 bytes per group of 128 cells, rounded up: 1000 cells give 8 records, or 256
    // bytes. The REDUCE2 pass reads this buffer.
    const gpu::Buffer summary = make.empty("Precise base summary", 32 * ((cells + 127) / 128), kStorageUsage);
    // With a handover the packing is also told how high the voxeliser's mask values can run,
    // because those may be written later and need not occur in the mask uploaded here.
    level.mask = make.words("Precise base mask",
                            precise_compact_mask(cell_mask, handover ? window_mask_end(handover->window.window) : 0));
    const gpu::Buffer links = make.words("Precise base links", tables->links);
    const gpu::Buffer normals =
        make.words("Precise base wall normals", precise_wall_normal_words(geometry, precise_two_normal_words()));
    // A floor layer adds one post record for each x, z column, in the same buffer as the wall
    // records. The product is taken in 64 bits.
    const std::uint64_t floor_columns =
        has_floor_layer(context.run, input, index) ? std::uint64_t{input.dims.nx} * input.dims.nz : 0;
    const gpu::Buffer posts = make.empty("Precise base boundary posts", 108 * (walls + floor_columns), kStorageUsage);
    // Two bytes per cell, rounded up to whole words: 5 cells take 12 bytes. Without SA the buffer
    // is unused storage of 16 bytes, kept because binding 20 must be filled.
    level.wlm = make.empty("Precise base wlm", context.run.sa_on ? 4 * ((cells + 1) / 2) : 16, kStorageUsage);
    // Coarser levels get a 16-byte buffer even when the diagnostics are on, since the layout
    // demands binding 24 everywhere. The mappable copy exists only for the full-size one.
    const bool full_diag = finest && switch_non_empty("KESTRUM_WALLDIAG");
    const std::uint64_t diag_bytes = full_diag ? 112 * at_least_one(walls) : 16;
    level.wall_diag = make.empty("Precise wall diag", diag_bytes, kStorageUsage);
    if (full_diag) level.wall_diag_read = make.empty("Precise wall diag read", diag_bytes, kReadUsage);
    const gpu::Buffer imem =
        make.empty("Precise imem filter", imem_filter_bytes_per_wall() * at_least_one(walls), kStorageUsage);
    std::vector<std::byte> moving(kMovingPartsBytes, std::byte{0});
    // Levels beyond the end of the table list keep an all-zero block, so a run without moving
    // parts needs no special case in the bind group.
    if (index < context.run.moving_part_wall_velocities.size()) {
        const auto table = std::as_bytes(std::span(context.run.moving_part_wall_velocities[index]));
        std::copy(table.begin(), table.end(), moving.begin());
    }
    const gpu::Buffer moving_parts = make.filled("Precise moving parts", kMovingPartsBytes, kUniformUsage, moving);

    // Must be filled before the bind groups are made, because group_entries takes its buffers from
    // here. Forces, summary, links, normals, posts and imem occupy indices 0 to 5 and the four
    // population buffers follow at 6 to 9.
    level.buffers = {forces, summary, links, normals, posts, imem};
    level.buffers.insert(level.buffers.end(), populations.buffers.begin(), populations.buffers.end());
    // Both groups are made once, so a step swaps the field pair by choosing a group instead of
    // copying data.
    for (std::uint32_t parity = 0; parity < 2; ++parity) {
        level.bind_groups[parity] = context.device.create_bind_group(
            {"Precise base group", context.layout,
             group_entries(level, build.uniform, populations.buffers, context.mom, moving_parts, imem, parity)});
    }
    level.reduce_out = make.empty("Precise base reduce out", kReduceBytes, kStorageUsage);
    level.reduce_read = make.empty("Precise base reduce read", kReduceBytes, kReadUsage);
    // Uses the REDUCE2 pipeline's own layout, not the shared one: it reads the summary records and
    // writes reduce_out, which has the same size as the mappable reduce_read.
    level.reduce2_group = context.device.create_bind_group({"Precise base REDUCE2 group",
                                                            context.reduce2.get_bind_group_layout(0),
                                                            {gpu::buffer_entry(0, summary),
                                                             gpu::buffer_entry(1, level.reduce_out)}});
    if (context.run.shared_buffers) level.display_mask = level.mask;
    if (handover) {
        // The voxeliser writes one normal word per wall cell.
        if (precise_two_normal_words()) {
            print_text("GPU voxels off for this run: two normal words per wall cell\n");
        } else {
            // The voxeliser is given the very mask, link, normal, force and moving parts buffers
            // that the bind groups refer to, so a new pose needs no rebinding. The two offsets
            // locate the bulk bits and the window list as laid out by the wall tables.
            build.voxelizer = build_gpu_voxelizer(
                context.device, handover->window.window, level.mask, links, normals,
                GpuVoxelTargetPrecise{forces, tables->bulk_bits_offset, tables->window_list_offset}, moving_parts,
                handover->transform);
            // Moved only now, because the mask size and the voxeliser above still read the window
            // from the handover.
            build.pose_state = std::move(handover->window);
        }
    }
    level.dead_neighbour_words = std::move(populations.dead_words);

    // The child's box is recorded on the parent as well, in the parent's cells, so passes on this
    // level can find the refined region. The finest level leaves it unset.
    if (index + 1 < context.inputs.size()) {
        const PreciseLevelInput& child = context.inputs[index + 1];
        level.child_box = PreciseChildBox{child.parent_box.lo, child.parent_box.hi, child.box_flags};
    }
    level.dims = input.dims;
    level.cell_count = static_cast<std::uint32_t>(cells);
    level.sparse = sparse != nullptr;
    level.first_face_count = tables->first_face_count;
    level.face_count = tables->face_count;
    level.wall_list_length = tables->wall_count;
    return build;
}

// Buffers and bind groups of every level inside validation and out-of-memory scopes: a buffer
// the device refuses must end the construction, not leave a run built on invalid objects.
std::expected<std::vector<LevelBuild>, std::string> build_levels(const LevelContext& context,
                                                                 std::span<const PreciseLevelInput> inputs) {
    // Scopes form a stack, so the out-of-memory scope pushed last is popped first. The loop stops
    // at the first failed level without returning, so that both scopes are popped on every path
    // and the device's stack stays balanced. A level's own message wins over the device errors,
    // and out of memory wins over validation.
    context.device.push_error_scope(gpu::ErrorFilter::Validation);
    context.device.push_error_scope(gpu::ErrorFilter::OutOfMemory);
    std::vector<LevelBuild> built;
    std::optional<std::string> failed;
    for (std::size_t k = 0; k < inputs.size() && !failed; ++k) {
        auto level = build_level(context, inputs[k], k);
        if (level) built.push_back(std::move(*level));
        else failed = level.error();
    }
    const auto out_of_memory = context.device.pop_error_scope();
    const auto invalid = context.device.pop_error_scope();
    if (failed) return std::unexpected(*failed);
    if (out_of_memory) return std::unexpected(out_of_memory->message);
    if (invalid) return std::unexpected(invalid->message);
    return built;
}

// Level 0 is the root and needs no parent box; every later one does. Both public entry points call
// this before they use levels.back(), which is undefined on an empty span.
std::expected<void, std::string> check_levels(std::span<const PreciseLevelInput> levels) {
    if (levels.empty()) return std::unexpected(std::string("Precise base: a run needs at least one level"));
    for (std::size_t k = 1; k < levels.size(); ++k) {
        if (levels[k].has_parent_box == 0) return std::unexpected(std::string("Precise base: child level box"));
    }
    for (const PreciseLevelInput& level : levels) {
        if (auto checked = check_precise_level_geometry(level); !checked) return std::unexpected(checked.error());
    }
    return {};
}

// The plan the refinement planner published last; a store left poisoned holds none that
// can be trusted.
std::optional<LocalRefinementMask> published_local_refinement() {
    // The guard holds the lock until the function returns, so the result is made while no other
    // thread can change the plan.
    auto guard = lock_local_refinement_mask();
    if (guard.poisoned()) return std::nullopt;
    return guard.value();
}

// The counts the passes of a locally refined pair dispatch with.
void hand_local_counts(PreciseBase& base, const PreciseLrImage& image) {
    // Expects at least two levels in `base`, the last one being the locally refined one. The
    // parent receives the shell and covered cell counts, the local level the ghost count. Without
    // plans the remaining counts keep their defaults.
    const LrClassification& classes = image.classes;
    PreciseLevel& parent = base.levels[base.levels.size() - 2];
    PreciseLevel& local = base.levels.back();
    parent.parent_of_local_layer = true;
    parent.shell_cells = static_cast<std::uint32_t>(classes.list_s.size());
    parent.covered_cells = static_cast<std::uint32_t>(classes.list_i.size());
    local.local_layer = true;
    local.ghost_count = static_cast<std::uint32_t>(classes.list_g.size());
    if (!image.plans) return;
    parent.restrict_targets = image.plans->targets;
    local.fill_count = image.plans->fill_count();
    local.gather_count = image.plans->gather_count();
    local.bulk_count = static_cast<std::uint32_t>(image.plans->bulk.size());
    local.band_count = image.plans->fuse_groups();
}

// Both buffers of every level's field pair and both population copies from the first uniforms.
void record_initial_passes(PreciseBase& base) {
    for (std::size_t k = 0; k < base.levels.size(); ++k) {
        PreciseLevel& level = base.levels[k];
        // Runs the init kernel once with each bind group. One run alone would leave the other half
        // of the field pair without start values.
        for (std::uint64_t parity = 0; parity < 2; ++parity) {
            level.parity = parity;
            precise_dispatch_named(base, "init", k, level.cell_count);
        }
        // All levels leave with the same parity, so they enter the first step in phase.
        level.parity = 1;
    }
}

// The buffer a parity-0 step writes is bound as the first row (see `group_entries`).
std::expected<PreciseSa, std::string> finest_sa(const gpu::Device& device, const gpu::Queue& queue,
                                                const PreciseRunDescription& run,
                                                std::span<const PreciseLevelInput> inputs, const PreciseLevel& finest,
                                                const PreciseLrLayout& lr) {
    // Points into `lr`, so this must run before the bricks are moved into the PreciseBase. A dense
    // level passes null.
    const LrBricks* bricks = finest.sparse && lr.lr && lr.lr->bricks ? &*lr.lr->bricks : nullptr;
    const PreciseSaInputs sa{inputs.size(),         run.tau,        run.finest_cell_reynolds,
                             run.symmetry,          finest.dims,    finest.sparse,
                             inputs.back().geometry->mask,          &finest.previous_field,
                             &finest.field,         &finest.mask,   &finest.wlm,
                             bricks};
    return precise_sa_new(device, queue, sa);
}

}  // namespace

std::expected<PreciseBase, std::string> precise_base_from_text(const gpu::Device& device, const gpu::Queue& queue,
                                                               const PreciseRunDescription& run,
                                                               std::span<const PreciseLevelInput> levels,
                                                               std::string_view text, bool ab_variant) {
    if (auto checked = check_levels(levels); !checked) return std::unexpected(checked.error());
    precise_prepare_dump_directory();  // bricks.txt goes there too
    LrSwitches lr_switches = lr_switches_from_env();
    // The floor code comes from the run description; it is the one switch field set here rather
    // than read from the environment.
    lr_switches.floor_code = precise_floor_code(run.floor);
    // Made before pipelines and buffers, since it decides the size of `mom`, whether the pipelines
    // are specialised for local refinement and whether the finest level is sparse.
    auto lr = build_lr_layout(levels, ab_variant, published_local_refinement(), lr_switches);
    if (!lr) return std::unexpected(lr.error());
    if (auto wheels = check_lr_wheels(*lr, run.wheels.size()); !wheels) return std::unexpected(wheels.error());
    const std::optional<SparseLayer> sparse = sparse_layer(*lr, levels.back());
    const gpu::BindGroupLayout layout = base_layout(device);
    const gpu::PipelineLayout pipeline_layout =
        device.create_pipeline_layout({"Precise base pipeline layout", {layout}});
    device.push_error_scope(gpu::ErrorFilter::Validation);
    const PipelineSpecInputs specs{!run.moving_part_wall_velocities.empty(), run.finest_cell_mm,
                                   static_cast<std::uint32_t>(levels.size()), lr->lr.has_value()};
    const std::string compiled = ab_variant ? std::string(text) : precise_base_compile_text(text, kPreciseAbText);
    auto set = precise_pipeline_table(device, {compiled, ab_variant, specs, pipeline_layout, layout});
    // The device's error is reported only if the table itself claims success; if the table failed,
    // its own message is returned below. The scope is popped in either case.
    if (const auto error = device.pop_error_scope(); error && set) {
        return std::unexpected("Precise base shader: " + error->message);
    }
    if (!set) return std::unexpected(set.error());
    log_startup_step("solver: Precise pipeline table made");

    const BufferMaker make{device, queue};
    PreciseBase base;
    base.device = device;
    base.queue = queue;
    base.drain = PreciseWorkDrain(device);
    base.mom = make.empty("Precise base mom", lr->mom_bytes, kStorageUsage);
    // header_word counts 32-bit words while the queue takes bytes: word 1000 is byte 4000. The
    // rest of the buffer starts zeroed.
    if (lr->lr) queue.write_buffer(base.mom, 4 * lr->lr->header_word, std::as_bytes(std::span(lr->lr->words)));
    const LevelContext context{device,     queue,  run,        set->layout,
                               set->reduce2, base.mom, *lr,     levels,
                               ab_variant, population_bytes_for_device(device), levels.size(), sparse};
    auto built = build_levels(context, levels);
    if (!built) return std::unexpected(built.error());
    for (LevelBuild& level : *built) {
        base.levels.push_back(std::move(level.level));
        base.uniforms.push_back(std::move(level.uniform));
        // Guarded, so that a level without a voxeliser or pose state cannot overwrite one already
        // taken over.
        if (level.voxelizer) base.voxelizer = std::move(level.voxelizer);
        if (level.pose_state) base.pose_state = std::move(level.pose_state);
    }
    // Has to follow the loop above, because it writes into the last two levels of the filled list.
    // The SA state below likewise takes its buffers from the last of them.
    if (lr->lr) hand_local_counts(base, *lr->lr);
    if (run.sa_on) {
        auto sa = finest_sa(device, queue, run, levels, base.levels.back(), *lr);
        if (!sa) return std::unexpected(sa.error());
        base.sa = std::move(*sa);
    }
    if (base.sa && base.voxelizer) {
        // The wall distance of the window's cells follows every pose, in the SA state's
        // distance table at word 2H.
        auto distance = gpu_sa_wall_distance(device, *base.voxelizer, levels.back().geometry->mask, run.symmetry,
                                             base.sa->state, 2 * base.sa->half_words);
        if (!distance) return std::unexpected(distance.error());
        set_wall_distance_refresh(*base.voxelizer, std::move(*distance));
    }
    // The words and bricks are moved out here, after the upload, the level build and the SA setup
    // have read them. The bricks are kept only for sparse storage.
    if (lr->lr) {
        base.lr_image_word = lr->lr->header_word;
        base.lr_image = std::move(lr->lr->words);
        if (sparse) base.lr_bricks = std::move(lr->lr->bricks);
    }
    // The level context refers to the REDUCE2 pipeline in `set`, so these moves must stay behind
    // build_levels.
    base.pipelines = std::move(set->table);
    base.reduce2 = std::move(set->reduce2);
    base.inflow = run.lattice_inflow;
    base.ab = ab_variant;
    // The ramp needs the inflow and the number of levels, and is set before the uniforms are
    // written. The initial passes then start from those uniforms.
    base.ramp = precise_first_ramp(base.inflow, base.levels.size());
    precise_write_uniforms(base);
    record_initial_passes(base);
    precise_submit(base);
    // Installed after the first submission so the start passes are never timed.
    base.timing = precise_timing_new(device, queue);
    return base;
}

std::expected<PreciseBase, std::string> precise_base_new(const gpu::Device& device, const gpu::Queue& queue,
                                                         const PreciseRunDescription& run,
                                                         std::span<const PreciseLevelInput> levels) {
    if (auto checked = check_levels(levels); !checked) return std::unexpected(checked.error());
    // Two bytes per population mean 16-bit storage. The same flag goes to the patcher and to
    // precise_ab_variant below, so the chosen text and the buffer layout cannot disagree.
    const bool f16 = population_bytes_for_device(device) == 2;
    const PreciseLevelInput& finest = levels.back();
    // The mixing zone is described on the finest level alone: its cell size, cell Reynolds number,
    // mask and row length nx.
    const MixingZoneInputs mixing{run.finest_cell_mm, run.finest_cell_reynolds, finest.geometry->mask,
                                  finest.dims.nx};
    auto patched = patch_precise_shader(f16, mixing);
    if (!patched) return std::unexpected(patched.error());
    if (const auto summary = precise_summary_line(run.finest_cell_mm)) print_line(*summary);
    return precise_base_from_text(device, queue, run, levels, patched->text, precise_ab_variant(f16));
}

}  // namespace kestrum
