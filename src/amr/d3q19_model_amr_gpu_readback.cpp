/*
 * Prepares what a batch reads back from a multi-level model. The full layout is computed in either
 * mode as running byte offsets, while its staging buffers are made only for verification. The
 * batch-check kit is the small alternative: per level it holds a partial-sum pass, a gather of
 * impulses over a sorted cell list, and the buffers their results are copied to. The cell list
 * joins boundary cells, the slot layout's box and the voxel window, so its length sizes the
 * impulse slots.
 */
#include "amr/d3q19_model_amr_gpu_readback.hpp"

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "core/fatal_error.hpp"
#include "gpu/pipeline_cache_store.hpp"
#include "lbm/model_bind_groups.hpp"

namespace kestrum {

namespace {

// Stands in the list buffer when a level has no link cells, so that the buffer is not empty;
// link_count remains 0.
constexpr std::uint32_t kNoLinkCell = 0xffffffffu;

// Unset, empty and values such as "00" all leave the lists on; just the exact text "0" turns them
// off.
bool slot_lists_included() {
    const char* value = std::getenv("KESTRUM_SLOT_LISTS");
    return value == nullptr || std::string_view(value) != "0";
}

// Adds the uncovered cells of the half-open box, with negative lower bounds raised to 0. The index
// runs x first, then y, then z: with nx 10 and ny 8, cell (3, 2, 1) is (1 * 8 + 2) * 10 + 3 = 103.
void append_uncovered_box(std::vector<std::uint32_t>& cells, const LevelBuildRecord& record, GridDims dims,
                          const SlotLayout& slots) {
    const auto bound = [](std::int64_t v) { return std::max<std::int64_t>(v, 0); };
    for (std::int64_t z = bound(slots.box_lo[2]); z < slots.box_end[2]; ++z) {
        for (std::int64_t y = bound(slots.box_lo[1]); y < slots.box_end[1]; ++y) {
            for (std::int64_t x = bound(slots.box_lo[0]); x < slots.box_end[0]; ++x) {
                const std::uint64_t i = (static_cast<std::uint64_t>(z) * dims.ny + static_cast<std::uint64_t>(y)) *
                                            dims.nx +
                                        static_cast<std::uint64_t>(x);
                if (i >= record.covered.size()) throw FatalError("slot layout box beyond the level's covered marks");
                if (record.covered[i] == 0) cells.push_back(static_cast<std::uint32_t>(i));
            }
        }
    }
}

// The sort has to come first, as std::unique removes only neighbouring duplicates.
void sort_distinct(std::vector<std::uint32_t>& cells) {
    std::sort(cells.begin(), cells.end());
    cells.erase(std::unique(cells.begin(), cells.end()), cells.end());
}

}  // namespace

// Offsets follow the order in which the sizes are pushed, so the two must change together. With
// three populations of 100 bytes, a field of 40 and an impulse of 20, level 0 has start 0, end 300
// and both slots at 340. Level 1 then starts at 360, ends its populations at 660 and has slots at
// 700 and 720.
AmrReadbackLayout amr_readback_layout(std::span<const AmrLevel> levels) {
    AmrReadbackLayout layout;
    std::uint64_t start = 0;
    for (std::size_t l = 0; l < levels.size(); ++l) {
        const AmrLevel& level = levels[l];
        const auto& pops = level.populations.buffers;
        const std::uint64_t field = level.fields[0].size();
        const std::uint64_t impulse = level.impulse.size();
        for (const gpu::Buffer& p : pops) layout.sizes.push_back(p.size());
        layout.sizes.push_back(field);
        layout.sizes.push_back(impulse);
        // Level 0 has a single impulse segment, which is why its two slot offsets are equal below.
        if (l > 0) layout.sizes.push_back(impulse);
        const std::uint64_t end = start + pops[0].size() + pops[1].size() + pops[2].size();
        const std::uint64_t slot0 = end + field;
        const std::uint64_t slot1 = l == 0 ? slot0 : slot0 + impulse;
        layout.level_offsets.push_back(start);
        layout.ends.push_back(end);
        layout.field_ranges.push_back({slot0, slot1});
        start = slot1 + impulse;
    }
    return layout;
}

AmrReadback build_readback(const gpu::Device& device, std::span<const AmrLevel> levels, bool verify) {
    AmrReadback readback;
    readback.layout = amr_readback_layout(levels);
    if (verify) {
        readback.segments = gpu::create_readback_segments(device, "AMR readback", readback.layout.sizes);
        for (const AmrLevel& level : levels) {
            const auto& pops = level.populations.buffers;
            // One set per level with a single impulse segment, even on finer levels, where the
            // full layout has two.
            const std::array<std::uint64_t, 5> sizes{pops[0].size(), pops[1].size(), pops[2].size(),
                                                     level.fields[0].size(), level.impulse.size()};
            readback.verify.push_back(gpu::create_readback_segments(device, "AMR verify readback", sizes));
        }
    } else {
        const std::array<std::uint64_t, 1> unused{4};
        readback.segments = gpu::create_readback_segments(device, "AMR readback (unused)", unused);
    }
    return readback;
}

// The three sources may overlap, so a boundary cell inside the window is added twice and then
// reduced to one entry by the final sort.
std::vector<std::uint32_t> link_cells(const LevelBuildRecord& record, GridDims dims, const SlotLayout* slots,
                                      const std::optional<CellBox>& window) {
    const std::vector<std::uint32_t>& mask = record.geometry.mask;
    const std::vector<std::uint32_t>& covered = record.covered;
    std::vector<std::uint32_t> cells;
    for (std::size_t i = 0; i < mask.size(); ++i) {
        // Cells past the end of the covered marks count as uncovered, so a level with an empty
        // covered vector keeps all its boundary cells.
        if (mask[i] >= 2 && (i >= covered.size() || covered[i] == 0)) cells.push_back(static_cast<std::uint32_t>(i));
    }
    if (slots && slot_lists_included()) append_uncovered_box(cells, record, dims, *slots);
    // Window cells go in whatever their mask value or covered mark, unlike those of the other two
    // sources.
    if (window) {
        const std::vector<std::uint32_t> box = box_cell_indices(dims.nx, dims.ny, *window);
        cells.insert(cells.end(), box.begin(), box.end());
    }
    sort_distinct(cells);
    return cells;
}

BatchCheckKit build_batch_check_kit(const gpu::Device& device, const gpu::Queue& queue,
                                    const gpu::ShaderModule& model_module, std::span<const AmrLevel> levels,
                                    std::span<const LevelBuildRecord> records,
                                    std::span<const SlotLayout> slot_layouts) {
    using namespace gpu::BufferUsage;
    BatchCheckKit kit;
    kit.batch_check = gpu::create_compute_pipeline_cached(device, model_module, "batch_check");
    kit.impulse_gather = gpu::create_compute_pipeline_cached(device, model_module, "impulse_gather");
    // The shorter span decides, so a level without a build record gets no kit entry.
    const std::size_t count = std::min(levels.size(), records.size());
    for (std::size_t l = 0; l < count; ++l) {
        const AmrLevel& level = levels[l];
        const GridDims dims{level.dims[0], level.dims[1], level.dims[2]};
        const BatchCheckShape shape = batch_check_shape(population_stride(level.cells));
        BatchCheckLevel out;
        out.batch_check_count = static_cast<std::uint32_t>(shape.stride);
        out.partials = device.create_buffer({"AMR batch check partials", shape.partial_bytes, STORAGE | COPY_SRC});

        const SlotLayout* slots = l < slot_layouts.size() ? &slot_layouts[l] : nullptr;
        std::vector<std::uint32_t> cells = link_cells(records[l], dims, slots, find_gpu_voxel_window(dims));
        // Taken before the placeholder is pushed, so an empty list reports 0 although its buffer
        // holds one word.
        out.link_count = static_cast<std::uint32_t>(cells.size());
        if (cells.empty()) cells.push_back(kNoLinkCell);
        out.link_cells = create_words_buffer(device, queue, "AMR batch check link cells", cells, STORAGE);

        // 16 bytes per link cell and never less than one entry: 250 cells need 4000 bytes, an
        // empty list 16.
        const std::uint64_t slot_bytes = 16 * std::max<std::uint64_t>(1, out.link_count);
        out.impulse_slot0 = device.create_buffer({"AMR impulse slot 0", slot_bytes, STORAGE | COPY_SRC});
        // On level 0 both names refer to one buffer, so its two gather groups write to the same
        // place.
        out.impulse_slot1 = l == 0 ? out.impulse_slot0
                                   : device.create_buffer({"AMR impulse slot 1", slot_bytes, STORAGE | COPY_SRC});
        out.slot0_readback = device.create_buffer({"AMR impulse slot 0 readback", slot_bytes, MAP_READ | COPY_DST});
        out.slot1_readback = device.create_buffer({"AMR impulse slot 1 readback", slot_bytes, MAP_READ | COPY_DST});

        const auto& pops = level.populations.buffers;
        // Parity selects the field buffer and the flow uniform, while the three population buffers
        // stay the same in both groups.
        for (std::size_t k = 0; k < 2; ++k) {
            const std::vector<ModelBindingEntry> entries{{2, pops[0]},         {16, pops[1]},
                                                         {17, pops[2]},        {3, level.fields[k]},
                                                         {4, level.configs[k]}, {6, level.mask},
                                                         {20, out.partials}};
            out.batch_check_groups[k] = create_model_bind_group(device, kit.batch_check, entries);
        }
        const std::array<gpu::Buffer, 2> slots_by_index{out.impulse_slot0, out.impulse_slot1};
        // The groups differ just in the slot they write at 22; both bind the parity 0 uniform.
        for (std::size_t s = 0; s < 2; ++s) {
            const std::vector<ModelBindingEntry> entries{{4, level.configs[0]}, {6, level.mask}, {9, level.impulse},
                                                         {21, out.link_cells},  {22, slots_by_index[s]}};
            out.impulse_gather_groups[s] = create_model_bind_group(device, kit.impulse_gather, entries);
        }
        out.partials_readback =
            device.create_buffer({"AMR batch check partials readback", shape.partial_bytes, MAP_READ | COPY_DST});
        kit.levels.push_back(std::move(out));
    }
    return kit;
}

}  // namespace kestrum
