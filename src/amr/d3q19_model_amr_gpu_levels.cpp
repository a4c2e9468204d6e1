/*
 * Turns one level's geometry and flow state into its GPU buffers, cell lists and compute passes.
 * The list builders first sort cells into bulk bits, rest, wall, border and face lists, leaving
 * out covered cells where a finer level takes over. create_amr_level_buffers then checks sizes,
 * uploads the data, keeps the handles in the level and wires them to shader bindings for
 * build_level_pass_lists. The kernel family decides which lists are real and which bindings get
 * small fillers. A GPU voxel window or moving-part slots widen the lists, so that cells which may
 * change later already have a pass or spare room.
 */
#include "amr/d3q19_model_amr_gpu_levels.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "core/diagnostic_logs.hpp"
#include "core/shared_state.hpp"
#include "geometry/voxel/voxel_error.hpp"
#include "gpu/readback.hpp"
#include "lbm/pop_f32.hpp"
#include "lbm/d3q19_model_families.hpp"
#include "lbm/d3q19_model_gpu.hpp"

namespace kestrum {

namespace {

// Takes the first list by value so that callers can move it in. The result is ascending and free
// of duplicates: {5, 2} with {2, 9} gives {2, 5, 9}.
std::vector<std::uint32_t> sorted_union(std::vector<std::uint32_t> cells, std::span<const std::uint32_t> more) {
    cells.insert(cells.end(), more.begin(), more.end());
    std::sort(cells.begin(), cells.end());
    cells.erase(std::unique(cells.begin(), cells.end()), cells.end());
    return cells;
}

// Keeps the input order. A cell index past the end of the covered words counts as uncovered, so an
// empty span keeps the whole list.
std::vector<std::uint32_t> uncovered(std::span<const std::uint32_t> cells, std::span<const std::uint32_t> covered) {
    std::vector<std::uint32_t> kept;
    kept.reserve(cells.size());
    for (std::uint32_t cell : cells)
        if (cell >= covered.size() || covered[cell] == 0) kept.push_back(cell);
    return kept;
}

// The sweep box clipped to the grid's non-negative cells; empty stays empty.
CellBox slot_box(const SlotLayout& slots) {
    CellBox box;
    for (std::size_t a = 0; a < 3; ++a) {
        // The clip comes before the subtraction, turning an exclusive end into an inclusive one: a
        // range from -3 to 5 becomes 0..4, and an end at or below 0 becomes -1, which leaves the
        // box empty.
        const auto clip = [](std::int64_t v) { return std::clamp<std::int64_t>(v, 0, std::int64_t{0xffffffff}); };
        box.lo[a] = clip(slots.box_lo[a]);
        box.hi[a] = clip(slots.box_end[a]) - 1;
    }
    return box;
}

// Counts the box as given, without the clipping of slot_box, so the range -3 to 5 counts 8 along
// its axis where slot_box keeps 5. It feeds the trace text and sizes no buffer. A reversed axis
// makes the product 0.
std::uint64_t box_extent_cells(const SlotLayout& slots) {
    std::uint64_t cells = 1;
    for (std::size_t a = 0; a < 3; ++a)
        cells *= static_cast<std::uint64_t>(std::max<std::int64_t>(slots.box_end[a] - slots.box_lo[a], 0));
    return cells;
}

// Levels above 0 get an empty list. The leading word of the open-face list is skipped because it
// is no cell index, and dropping covered cells can change the length; the caller puts a new count
// in front.
std::vector<std::uint32_t> border_cells(GridDims dims, std::span<const std::uint32_t> mask,
                                        std::span<const std::uint32_t> covered, const MidBaseLevel& level) {
    if (level.level != 0) return {};
    const std::vector<std::uint32_t> open = open_face_cell_list(
        dims, mask, {level.closed_tunnel != 0, has_floor(level.floor_kind), level.symmetry_touch});
    return uncovered(std::span(open).subspan(1), covered);
}

std::vector<std::uint32_t> first_normal_words(const LevelGeometry& geometry) {
    std::vector<std::uint32_t> words;
    words.reserve(geometry.cell_normal.size());
    for (const auto& entry : geometry.cell_normal) words.push_back(entry.first);
    return words;
}

bool is_wide(AmrKernelFamily family) {
    return family == AmrKernelFamily::FastLean || family == AmrKernelFamily::MidBase;
}

}  // namespace

// ---- cell lists ------------------------------------------------------------------------------

LevelListSwitches read_level_list_switches() {
    // KESTRUM_SLOT_LISTS takes effect only with the exact text "1", while KESTRUM_GV_NOSORT counts
    // as soon as it is set, even to an empty value. The results are returned by position, so their
    // order must follow the struct's fields.
    const char* slot_lists = std::getenv("KESTRUM_SLOT_LISTS");
    return {env_text_present("KESTRUM_AMR2F"), slot_lists != nullptr && std::string_view(slot_lists) == "1",
            std::getenv("KESTRUM_GV_NOSORT") != nullptr};
}

std::optional<CellBox> find_gpu_voxel_window(GridDims dims) {
    const auto corners = find_model_voxel_window(model_voxel_window_key_xy(dims.nx, dims.ny), dims.nz);
    if (!corners) return std::nullopt;
    CellBox box;
    for (std::size_t a = 0; a < 3; ++a) {
        // The corners are limited to 32 bits and the exclusive upper one becomes inclusive: 0 to
        // 64 turns into 0..63. An upper corner of 0 gives -1, an empty box.
        box.lo[a] = static_cast<std::int64_t>(std::min<std::uint64_t>(corners->lo[a], 0xffffffffu));
        box.hi[a] = static_cast<std::int64_t>(std::min<std::uint64_t>(corners->hi[a], 0xffffffffu)) - 1;
    }
    return box;
}

// Splits the cells between the bulk pass, through the bits, and the two rest lists. With a window,
// its cells move from the bulk pass to the rest list, whatever the current mask says about them.
LeanLists amr_lean_lists(GridDims dims, std::span<const std::uint32_t> mask, std::span<const std::uint32_t> covered,
                         bool level0, bool symmetry_touch, bool floor_touch, const std::optional<CellBox>& window) {
    RestLists split = split_rest_lists(dims, mask, covered, {level0, symmetry_touch, floor_touch});
    LeanLists lists;
    lists.bulk_bits = bulk_bits_from_masks(mask, covered);
    if (window) {
        const std::vector<std::uint32_t> box = box_cell_indices(dims.nx, dims.ny, *window);
        // Border rest cells are taken out again, as the box may contain some and they would
        // otherwise stand in both lists. This reads split.border_rest, so it must come before that
        // list is moved out below.
        lists.rest = cells_without(sorted_union(std::move(split.rest), box), split.border_rest);
        // Must go with the list change above: a window cell whose bit stayed set would be left to
        // both the bulk and the rest pass.
        clear_cell_bits(lists.bulk_bits, box);
    } else {
        lists.rest = std::move(split.rest);
    }
    lists.border_rest = std::move(split.border_rest);
    return lists;
}

// Starts from the uncovered boundary cells and widens them in two steps, first for the moving-part
// slots, then for the GPU voxel window. The wall count and the wall capacity are tracked apart,
// because a slot level may reserve more entries than it lists at first.
MidBaseLists amr_mid_base_lists(GridDims dims, std::span<const std::uint32_t> mask,
                                std::span<const std::uint32_t> covered, const MidBaseLevel& level,
                                const std::optional<CellBox>& window, const SlotLayout* slots,
                                const LevelListSwitches& switches) {
    MidBaseLists lists;
    std::vector<std::uint32_t> walls = uncovered(boundary_cell_list(mask), covered);
    std::uint64_t reserved = 0;
    if (slots) {
        const std::vector<std::uint32_t> box = uncovered(box_cell_indices(dims.nx, dims.ny, slot_box(*slots)), covered);
        lists.slot_trace = fmt::format("slots level grid {}x{}x{}: box {} cells, walls {}", dims.nx, dims.ny, dims.nz,
                                       box_extent_cells(*slots), walls.size());
        // Merged, the box cells are listed as walls at once. Otherwise they only add capacity: 100
        // walls and 40 box cells list 100 entries and reserve 140. Overlapping cells are counted
        // twice there, so the reserve covers at least the union.
        if (switches.slot_lists_merged) {
            walls = sorted_union(std::move(walls), box);
        } else {
            reserved = walls.size() + box.size();
            lists.slot_wall_list = true;
        }
    }
    if (window) {
        // When an order is found, the list is replaced by the ordered one and the split is stored
        // as the outside count plus one, so 30 outside cells give 31. That allows for the leading
        // count word of the uploaded list.
        if (auto order = order_cells_by_window(walls, dims.nx, dims.ny, *window, mask, switches.window_sort_off)) {
            walls = std::move(order->cells);
            lists.window_split = static_cast<std::uint32_t>(order->outside + 1);
        } else {
            // Without an order the window cells simply join the walls. No split is set, so the
            // level later gets no window wall list.
            walls = sorted_union(std::move(walls), box_cell_indices(dims.nx, dims.ny, *window));
        }
    }
    lists.walls = static_cast<std::uint32_t>(walls.size());
    // The window step may have lengthened the list after the reserve was computed, so the larger
    // of the two is the capacity.
    lists.wall_slots = std::max<std::uint64_t>(walls.size(), reserved);
    lists.wall_words = counted_list(walls);
    // Fills the unused slots with zeros behind the count and the listed cells. With 100 walls and
    // 140 slots the buffer has 141 words, which leaves a later rewrite room without a new buffer.
    lists.wall_words.resize(1 + lists.wall_slots, 0u);

    lists.border_words = counted_list(border_cells(dims, mask, covered, level));
    const std::vector<std::uint32_t> faces = domain_face_cells(dims, covered);
    // The face list begins with its own count, which is kept for the pass counts.
    lists.faces = faces.front();
    lists.bulk_rest_words = bulk_bits_from_masks(mask, covered);
    // One buffer carries both: first the bulk bits, then the face list with its leading count. The
    // faces therefore start at an offset equal to the length of the bits.
    lists.bulk_rest_words.insert(lists.bulk_rest_words.end(), faces.begin(), faces.end());
    return lists;
}

// ---- buffers ------------------------------------------------------------------------------------

gpu::Buffer create_amr_fields_buffer(const gpu::Device& device, const gpu::Queue& queue, const FastLevelState& flow,
                                     std::uint32_t usage) {
    return gpu::create_buffer_with_data(device, queue, "AMR fields", std::as_bytes(std::span(flow.fields)), usage);
}

gpu::Buffer create_counted_list_buffer(const gpu::Device& device, const gpu::Queue& queue, std::string_view label,
                                       std::uint32_t usage, std::span<const std::uint32_t> cells) {
    return create_words_buffer(device, queue, label, counted_list(cells), usage);
}

// A single zero word, so that a binding the family does not use still has a valid, non-empty
// buffer.
gpu::Buffer create_placeholder_buffer(const gpu::Device& device, const gpu::Queue& queue, std::uint32_t usage) {
    return create_words_buffer(device, queue, "unused", std::array<std::uint32_t, 1>{0u}, usage);
}

// The populations are spread over three buffers, and 19 values per cell cannot be split three ways
// with fewer than 7 in the fullest, hence the factor 7: 14 bytes per stride cell in f16, 28 in
// f32. The impulse is counted at one 16-byte row per cell, even for a level whose compact mode
// will need fewer.
std::expected<void, std::string> check_amr_level_size(std::string_view model_name, const gpu::Limits& limits,
                                                      bool shader_f16, std::uint64_t cells) {
    const std::uint64_t value_bytes = shader_f16 ? 2 : 4;
    const std::array<BufferNeed, 2> needs{{{"population", 7 * value_bytes * population_stride(cells)},
                                           {"object impulse", 16 * cells}}};
    return check_buffer_limits(model_name, limits.max_storage_buffer_binding_size, limits.max_buffer_size, needs);
}

// Runs in a fixed order: reject bad or oversized grids, create the buffers shared by the families,
// build the lists of this family, then bind everything and record the passes. An error returns its
// text and no level. The handles stay in the level so that later updates can write to the same
// buffers the passes are bound to.
std::expected<AmrLevel, std::string> create_amr_level_buffers(const gpu::Device& device, const gpu::Queue& queue,
                                                              const AmrTransferPipelines& kernels,
                                                              const AmrLevelInputs& in) {
    using namespace gpu::BufferUsage;
    const FastLevelState& flow = in.flow;
    const LevelBuildRecord& record = in.record;
    const LevelGeometry& geometry = record.geometry;
    const GridDims dims = flow.dims;
    // Has to come before the cell count: once zero sizes are ruled out, a count of 0 below can
    // only mean an overflow.
    if (dims.nx == 0 || dims.ny == 0 || dims.nz == 0) return std::unexpected(std::string(message(GridError::ZeroDimension)));
    const std::uint64_t cells = checked_cell_count(dims.nx, dims.ny, dims.nz).value_or(0);
    if (cells == 0) return std::unexpected(std::string(message(GridError::CellCountOverflow)));
    const gpu::Limits limits = device.limits();
    const bool f16 = population_bytes_for_device(device) == 2;
    if (auto fits = check_amr_level_size(in.model_name, limits, f16, cells); !fits)
        return std::unexpected(fits.error());

    // Read from the kernels themselves, so the lists built below fit the pipelines that will
    // consume them.
    const AmrKernelFamily family = kernel_set_family(kernels);
    const bool wide = is_wide(family);
    const LevelListSwitches switches = read_level_list_switches();
    const std::uint64_t records = geometry.boundary_count;
    AmrLevel level;
    level.dims = {flow.dims.nx, flow.dims.ny, flow.dims.nz};
    level.cells = cells;

    level.populations = upload_populations(device, queue, "AMR populations", flow.populations, cells);
    level.fields[0] = create_amr_fields_buffer(device, queue, flow, STORAGE | COPY_SRC);
    // Fast lean uses one field buffer for both entries unless the switch asks for two. The other
    // families get two buffers with equal starting contents.
    const bool one_field = family == AmrKernelFamily::FastLean && !switches.two_fields;
    level.fields[1] = one_field ? level.fields[0] : create_amr_fields_buffer(device, queue, flow, STORAGE | COPY_SRC);
    for (gpu::Buffer& config : level.configs)
        config = create_sized_buffer(device, "AMR model config", sizeof(FlowConfig), UNIFORM | COPY_DST);

    auto& kept = level.kept_buffers;
    level.mask = create_words_buffer(device, queue, "AMR mask", geometry.mask, STORAGE | COPY_SRC);
    level.links = create_words_buffer(device, queue, "AMR links", geometry.links, STORAGE | COPY_SRC);
    // Asks for at least one row, so a level without boundary records still has something to bind.
    level.normals = create_words_buffer(
        device, queue, "AMR normals",
        boundary_normal_words(geometry.mask, first_normal_words(geometry), std::max<std::uint64_t>(records, 1)),
        STORAGE | COPY_SRC);
    kept[KeptBuffer::links] = level.links;
    kept[KeptBuffer::normals] = level.normals;
    level.moving_parts = create_moving_parts_buffer(device, queue, "AMR moving parts", in.moving_part_words);
    level.wheels = create_sized_buffer(device, "AMR wheels", 32 * std::max<std::uint64_t>(in.wheel_count, 1),
                                       STORAGE | COPY_DST);
    level.mid_base_wheels = create_sized_buffer(device, "AMR Mid base wheels", 272, UNIFORM | COPY_DST);
    const bool compact = (record.flags & ModelMode::compact_impulse) != 0;
    // Compact mode keeps a row per boundary record instead of per cell: with 1,000,000 cells and
    // 50,000 records that is 800,000 bytes rather than 16,000,000. Whatever indexes this buffer
    // must use the same mode.
    const std::uint64_t impulse_rows = compact ? std::max<std::uint64_t>(records, 1) : cells;
    level.impulse = create_sized_buffer(device, "AMR impulse", 16 * impulse_rows, STORAGE | COPY_DST | COPY_SRC);
    kept[KeptBuffer::skip] = create_words_buffer(device, queue, "AMR skip", record.covered, STORAGE);

    const CellClasses classes = build_cell_classes(dims, geometry.mask, record.covered);
    const std::uint64_t listed = classes.boundary_list.size();
    // This need depends on the number of boundary cells, which is known only after classification,
    // so it cannot join the earlier size check.
    const BufferNeed boundary_need = boundary_cell_buffer_need(listed);
    if (auto fits = check_buffer_limits(in.model_name, limits.max_storage_buffer_binding_size, limits.max_buffer_size,
                                        std::span<const BufferNeed>(&boundary_need, 1));
        !fits)
        return std::unexpected(fits.error());
    level.boundary_cells = static_cast<std::uint32_t>(listed);

    const std::vector<std::uint32_t> zero_word{0u};
    // Stays at 1 for the list-driven families, whose collided and incoming-moment buffers are mere
    // fillers. The plain families get one row per listed boundary cell.
    std::uint64_t rows = 1;
    if (wide) {
        kept[KeptBuffer::cell_classes] = create_words_buffer(device, queue, "AMR cell classes (unused)", zero_word, STORAGE);
        kept[KeptBuffer::boundary_list] =
            create_words_buffer(device, queue, "AMR boundary list (unused)", zero_word, STORAGE);
    } else {
        kept[KeptBuffer::cell_classes] = create_words_buffer(device, queue, "AMR cell classes", classes.classes, STORAGE);
        kept[KeptBuffer::boundary_list] =
            create_counted_list_buffer(device, queue, "AMR boundary list", STORAGE, classes.boundary_list);
        rows = std::max<std::uint64_t>(listed, 1);
    }
    kept[KeptBuffer::collided] = create_sized_buffer(device, "AMR collided", 80 * rows, STORAGE);
    kept[KeptBuffer::incoming_moments] = create_sized_buffer(device, "AMR incoming moments", 16 * rows, STORAGE);

    const std::optional<CellBox> window = find_gpu_voxel_window(dims);
    // The default for the plain families: empty lists and one zero word of bulk bits, so the
    // uploads below need no special case.
    LeanLists lean{{}, {}, zero_word};
    if (wide)
        lean = amr_lean_lists(dims, geometry.mask, record.covered, in.level == 0, geometry.symmetry != 0,
                              geometry.floor != 0, window);
    kept[KeptBuffer::lean_rest_list] = create_counted_list_buffer(device, queue, "AMR lean rest list", STORAGE, lean.rest);
    kept[KeptBuffer::lean_border_rest_list] =
        create_counted_list_buffer(device, queue, "AMR lean border rest list", STORAGE, lean.border_rest);
    kept[KeptBuffer::lean_boundary_posts] =
        create_sized_buffer(device, "AMR lean boundary posts", wide ? 76 * records : 16, STORAGE);
    // COPY_SRC: the bits can be read back to see which cells the bulk pass leaves to the rest passes.
    kept[KeptBuffer::lean_bulk_bits] =
        create_words_buffer(device, queue, "AMR lean bulk bits", lean.bulk_bits, STORAGE | COPY_SRC);

    MidBaseLists base;
    if (family == AmrKernelFamily::MidBase) {
        // The level number matters here because border cells are listed on level 0 only.
        const MidBaseLevel where{in.level, record.floor_kind, record.closed_tunnel, geometry.symmetry != 0};
        base = amr_mid_base_lists(dims, geometry.mask, record.covered, where, window, in.slot_layout, switches);
        if (base.slot_trace) pose_trace(*base.slot_trace);
        // COPY_SRC: the list can be read back to see its order around a GPU voxel window.
        kept[KeptBuffer::mid_base_wall_list] =
            create_words_buffer(device, queue, "Mid base wall list", base.wall_words, STORAGE | COPY_SRC);
        kept[KeptBuffer::mid_base_border_list] =
            create_words_buffer(device, queue, "Mid base border list", base.border_words, STORAGE);
        // One row per boundary record plus two planes of nx by nz cells. With 5,000 records and a
        // 200 by 100 plane that makes 45,000 rows, or 4,860,000 bytes.
        const std::uint64_t post_rows = records + 2 * std::uint64_t{dims.nx} * dims.nz;
        kept[KeptBuffer::mid_base_boundary_posts] =
            create_sized_buffer(device, "Mid base boundary posts", 108 * post_rows, STORAGE);
        kept[KeptBuffer::mid_base_bulk_rest] =
            create_words_buffer(device, queue, "Mid base bulk bits + rest list", base.bulk_rest_words, STORAGE);
        level.mid_base_bulk_rest = kept[KeptBuffer::mid_base_bulk_rest];
        level.wall_slots = base.wall_slots;
        // Set only when the list was given spare slots, so its presence tells that the list can be
        // rewritten in place up to wall_slots entries.
        if (base.slot_wall_list) level.slot_wall_list = kept[KeptBuffer::mid_base_wall_list];
        if (base.window_split) {
            level.window_wall_list = kept[KeptBuffer::mid_base_wall_list];
            level.window_split = *base.window_split;
        }
    } else {
        // Relies on the Mid base entries of KeptBuffer being consecutive; an entry added between
        // these two would also get a placeholder here.
        for (std::size_t k = KeptBuffer::mid_base_wall_list; k <= KeptBuffer::mid_base_bulk_rest; ++k)
            kept[k] = create_placeholder_buffer(device, queue, STORAGE);
    }

    const std::uint64_t ghost_cells = ghost_cell_count(dims);
    // Holds all 19 populations of each ghost cell in the device's population format: 38 bytes per
    // cell in f16, 76 in f32.
    level.ghost_populations =
        create_sized_buffer(device, "AMR ghost populations",
                            19 * std::uint64_t{population_bytes_for_device(device)} * ghost_cells,
                            STORAGE | COPY_DST | COPY_SRC);

    // From here on buffers are only assigned to bindings. Families share one binding layout, which
    // is why unused entries were given fillers above.
    LevelPassBuffers pass_buffers;
    auto& at = pass_buffers.set.by_binding;
    at[ModelBinding::output] = kept[KeptBuffer::collided];
    at[ModelBinding::populations] = level.populations.buffers[0];
    at[ModelBinding::populations_b] = level.populations.buffers[1];
    at[ModelBinding::populations_c] = level.populations.buffers[2];
    at[ModelBinding::model_mask] = level.mask;
    at[ModelBinding::model_links] = level.links;
    at[ModelBinding::model_normals] = level.normals;
    at[ModelBinding::model_impulse] = level.impulse;
    at[ModelBinding::model_wheels] = level.wheels;
    at[ModelBinding::amr_skip] = kept[KeptBuffer::skip];
    at[ModelBinding::incoming_moments] = kept[KeptBuffer::incoming_moments];
    at[ModelBinding::cell_class] = kept[KeptBuffer::cell_classes];
    at[ModelBinding::boundary_list] = kept[KeptBuffer::boundary_list];
    at[ModelBinding::model_eddy] = in.eddy;
    at[ModelBinding::lean_rest_list] = kept[KeptBuffer::lean_rest_list];
    // One binding serves two layouts: Mid base supplies its bits with the face list behind them,
    // the other families the plain bits.
    at[ModelBinding::lean_bulk_bits] = family == AmrKernelFamily::MidBase ? kept[KeptBuffer::mid_base_bulk_rest]
                                                                          : kept[KeptBuffer::lean_bulk_bits];
    at[ModelBinding::mb_boundary_post] = kept[KeptBuffer::mid_base_boundary_posts];
    at[ModelBinding::mb_wall_list] = kept[KeptBuffer::mid_base_wall_list];
    at[ModelBinding::mb_border_list] = kept[KeptBuffer::mid_base_border_list];
    at[ModelBinding::ghost_pops] = level.ghost_populations;
    at[ModelBinding::lean_post] = kept[KeptBuffer::lean_boundary_posts];
    at[ModelBinding::mb_wheels] = level.mid_base_wheels;
    at[ModelBinding::lean_moving] = level.moving_parts;
    pass_buffers.set.field_buffers = level.fields;
    pass_buffers.configs = level.configs;
    pass_buffers.border_rest_list = kept[KeptBuffer::lean_border_rest_list];

    LevelPassCounts counts;
    counts.cells = cells;
    counts.boundary = level.boundary_cells;
    counts.rest = static_cast<std::uint32_t>(lean.rest.size());
    counts.border_rest = static_cast<std::uint32_t>(lean.border_rest.size());
    // The number of walls listed now, not the reserved capacity, so the zero padding is not
    // counted as cells.
    counts.walls = base.walls;
    counts.faces = base.faces;
    counts.nx_nz = std::uint64_t{dims.nx} * dims.nz;
    counts.ghost_cells = ghost_cells;
    LevelPassLists lists = build_level_pass_lists(device, kernels, pass_buffers, counts);
    level.passes = std::move(lists.passes);
    level.ghost_init = std::move(lists.ghost_init);
    // Taken from the built lists rather than from the local count, so the level records what its
    // ghost pass was set up with.
    level.ghost_cells = lists.ghost_cells;
    return level;
}

}  // namespace kestrum
