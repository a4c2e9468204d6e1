/*
 * Works out, on the CPU, what the static triangles add to each cell of a GPU voxel window: packed
 * link codes and surface normals grouped by direction. The preparation runs in a fixed order:
 * triangles near the voxel box are picked and binned, links are computed from those bins, then
 * normals are collected layer by layer. The later stages only read the shared inputs, so their
 * workers need no lock on them. Link chunks are joined in cell order, while normals workers draw
 * layers from an atomic counter and fill one slot per layer. A final single-threaded walk flattens
 * the slots into an offset table and an item list.
 */
#include "moving/static_window_part.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "core/elapsed.hpp"
#include "core/fatal_error.hpp"
#include "core/par.hpp"
#include "geometry/primitives.hpp"
#include "geometry/vec3.hpp"
#include "geometry/voxel/lattice_math.hpp"
#include "geometry/wall/surface_links.hpp"

namespace kestrum {

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) { return seconds_since(start, Clock::now()) * 1000.0; }

// The upper corner is exclusive, so the differences are cell counts. Boxes from voxel_window_boxes
// give at least 1 on each axis, which the divisions in compute_window_links rely on.
std::array<std::int64_t, 3> window_size(const VoxelWindowBoxes& b) {
    return {b.win_hi[0] - b.win_lo[0], b.win_hi[1] - b.win_lo[1], b.win_hi[2] - b.win_lo[2]};
}

// Compares bounding extents only, so a triangle may pass without touching the widened box. With
// box_lo 10, a triangle reaching up to 8.0 is kept and one ending at 7.9 is dropped. The negated
// test also rejects extents that are NaN.
bool near_voxel_box(const Triangle& t, const VoxelWindowBoxes& b) {
    for (int a = 0; a < 3; ++a) {
        const AxisExtent e = triangle_axis_extent(t, a);
        if (!(e.max >= double(b.box_lo[a] - 2) && e.min <= double(b.box_hi[a] + 2))) return false;
    }
    return true;
}

std::vector<Triangle> near_triangles(std::span<const Triangle> triangles, const VoxelWindowBoxes& boxes) {
    std::vector<Triangle> near;
    for (const Triangle& t : triangles) {
        if (near_voxel_box(t, boxes)) near.push_back(t);
    }
    return near;
}

// The link search receives the near list and these bins together, so the bins must be rebuilt
// whenever that list changes.
CellTriangleMap bin_near_triangles(std::span<const Triangle> near, std::array<std::uint32_t, 3> grid, bool mirror,
                                   const VoxelWindowBoxes& b) {
    // Starts one cell below the voxel box, which gives -1 where the box touches the grid edge; the
    // bounds are signed for that reason.
    const std::array<std::int64_t, 3> lo{b.box_lo[0] - 1, b.box_lo[1] - 1, b.box_lo[2] - 1};
    auto chunks = par_run_chunks(near.size(), [&](std::size_t first, std::size_t end) {
        return cell_triangle_map_chunk(near, first, end, grid, mirror, CoveredBox{}, lo, b.box_hi);
    });
    return merge_chunk_maps(std::move(chunks));
}

// Readers find a cell's words by its index times 14, so the chunks have to be joined in ascending
// cell order.
std::vector<std::uint32_t> window_links(const WindowStaticInputs& inputs) {
    const std::size_t cells = std::size_t(window_cell_count(inputs.boxes));
    auto chunks = par_run_chunks(cells, [&](std::size_t first, std::size_t end) {
        return compute_window_links(inputs, first, end);
    });
    std::vector<std::uint32_t> words;
    words.reserve(cells * static_link_words_per_cell);
    for (const auto& chunk : chunks) words.insert(words.end(), chunk.begin(), chunk.end());
    return words;
}

struct IndexSpan {
    std::int64_t lo = 0;
    std::int64_t hi = 0;  // inclusive
};

// The z layers, rows and columns within which a triangle's normal can reach a cell centre.
IndexSpan normal_reach(const AxisExtent& e, std::int64_t lower, std::int64_t upper) {
    // Cell i has its centre at i + 0.5, so a distance of 1.5 allows i from min - 2 to max + 1. An
    // extent of 5.2 to 5.4 gives cells 3 to 7; the rounding is generous, and the exact distance
    // test later discards 3 and 7. Clamping may leave hi below lo, which makes the caller's loops
    // run zero times.
    return {std::max(saturating_floor_i64(e.min - 2.0), lower), std::min(saturating_ceil_i64(e.max + 1.0), upper)};
}

// The first triangle of a direction supplies the group's unit normal; later ones with the same key
// only add to the sum. The vector n is not normalised, so its length acts as the weight.
void add_to_groups(CellGroups& groups, std::uint64_t key, const Vec3& unit, const Vec3& n) {
    auto found = std::find_if(groups.begin(), groups.end(),
                              [&](const NormalGroup& g) { return normal_key(g.normal) == key; });
    if (found == groups.end()) {
        groups.push_back(NormalGroup{unit, {0.0, 0.0, 0.0}});
        // push_back may have moved the storage, so the iterator is taken afresh.
        found = groups.end() - 1;
    }
    for (int a = 0; a < 3; ++a) found->area_sum[a] += n[a];
}

// Here z is a grid layer, not an offset into the window. The whole near list is scanned for each
// layer, so the cheap z test comes before any normal is computed.
std::vector<CellGroups> slab_groups(const WindowStaticInputs& inputs, std::int64_t z) {
    const VoxelWindowBoxes& b = inputs.boxes;
    const auto size = window_size(b);
    std::vector<CellGroups> cells(std::size_t(size[0] * size[1]));
    const std::array<std::int64_t, 3> top{std::int64_t(inputs.grid[0]) - 1, std::int64_t(inputs.grid[1]) - 1,
                                          std::int64_t(inputs.grid[2]) - 1};
    for (const Triangle& t : inputs.near) {
        const IndexSpan zs = normal_reach(triangle_axis_extent(t, 2), 0, top[2]);
        if (z < zs.lo || z > zs.hi) continue;
        const Vec3 n = triangle_normal(t);
        const double length = safe_norm3(n);
        // Triangles with practically no area have no usable direction and would make the division
        // below blow up. The negated form drops a NaN length too.
        if (!(length >= 1e-12)) continue;
        const Vec3 unit = scaled(n, 1.0 / length);
        const std::uint64_t key = normal_key(unit);
        const IndexSpan ys = normal_reach(triangle_axis_extent(t, 1), std::max<std::int64_t>(0, b.win_lo[1]),
                                          std::min(top[1], b.win_hi[1] - 1));
        const IndexSpan xs = normal_reach(triangle_axis_extent(t, 0), std::max<std::int64_t>(0, b.win_lo[0]),
                                          std::min(top[0], b.win_hi[0] - 1));
        const Vec3 a = widen(t.v[0]), bv = widen(t.v[1]), c = widen(t.v[2]);
        for (std::int64_t y = ys.lo; y <= ys.hi; ++y) {
            for (std::int64_t x = xs.lo; x <= xs.hi; ++x) {
                const Vec3 centre{double(x) + 0.5, double(y) + 0.5, double(z) + 0.5};
                // The distance is to the triangle itself, not to its plane, so a large plane does
                // not spread normals past the triangle's edges.
                if (point_triangle_distance(centre, a, bv, c) > 1.5) continue;
                // Position relative to the window, x fastest: with win_lo (10, 20) and 30 cells
                // along x, cell (12, 21) lands at 2 + 30 * 1 = 32.
                const std::size_t cell = std::size_t((x - b.win_lo[0]) + size[0] * (y - b.win_lo[1]));
                add_to_groups(cells[cell], key, unit, n);
            }
        }
    }
    return cells;
}

std::vector<SlabGroupSlot> window_normal_groups(const WindowStaticInputs& inputs) {
    const std::int64_t slabs = window_size(inputs.boxes)[2];
    std::vector<SlabGroupSlot> slots(std::size_t(std::max<std::int64_t>(slabs, 0)));
    // The workers use this counter and the slots by reference, so both must outlive the parallel
    // run.
    std::atomic<std::size_t> next_slab{0};
    par_run_scoped(
        normal_worker_count(slabs), [&](std::size_t) { normal_slab_worker(inputs, next_slab, slots); },
        par_worker_panicked);
    return slots;
}

std::array<float, 4> item_of(const std::array<double, 3>& v) { return {float(v[0]), float(v[1]), float(v[2]), 0.0f}; }

// Offsets count groups, not items: cell i owns groups offsets[i] up to offsets[i + 1], and group g
// occupies items 2g and 2g + 1. Cells with 2, 0 and 1 groups give offsets 0, 2, 2, 3 and six
// items.
void write_normal_items(std::span<SlabGroupSlot> slots, std::uint64_t cells, StaticWindowPart& part) {
    part.normal_offsets.reserve(std::size_t(cells) + 1);
    SlabCellGroups walk(slots);
    std::uint32_t groups = 0;
    for (std::uint64_t i = 0; i < cells; ++i) {
        part.normal_offsets.push_back(groups);
        auto cell = next_slab_cell_groups(walk);
        if (!cell) continue;
        for (const NormalGroup& g : *cell) {
            part.normal_items.push_back(item_of(g.normal));
            part.normal_items.push_back(item_of(g.area_sum));
            ++groups;
        }
    }
    part.normal_offsets.push_back(groups);
    // Keeps the item array non-empty when no normals were found; the offsets still report zero
    // groups, so the filler belongs to no cell.
    if (part.normal_items.empty()) part.normal_items.push_back({0.0f, 0.0f, 0.0f, 0.0f});
}

}  // namespace

// For lo 10, hi 20 and a grid of 100 the window is 6 to 25 and the voxel box 4 to 27, upper ends
// exclusive. The + 5 is 4 cells of widening plus 1 for the change from inclusive to exclusive. At
// a grid edge the halo shrinks, down to nothing.
std::optional<VoxelWindowBoxes> voxel_window_boxes(const CellCorner& lo, const CellCorner& hi,
                                                   std::array<std::uint32_t, 3> grid) {
    VoxelWindowBoxes b;
    for (int a = 0; a < 3; ++a) {
        const std::int64_t n = std::int64_t(grid[a]);
        b.win_lo[a] = std::max<std::int64_t>(lo[a] - 4, 0);
        b.win_hi[a] = std::min<std::int64_t>(hi[a] + 5, n);
        b.box_lo[a] = std::max<std::int64_t>(lo[a] - 6, 0);
        b.box_hi[a] = std::min<std::int64_t>(b.win_hi[a] + 2, n);
        // Happens when the swept box lies beyond the grid: lo 110 in a grid of 100 gives a window
        // from 106 to 100.
        if (b.win_hi[a] <= b.win_lo[a]) return std::nullopt;
    }
    return b;
}

std::size_t normal_worker_count(std::int64_t slabs) {
    const std::size_t wanted = std::size_t(std::max<std::int64_t>(slabs, 1));
    return std::max<std::size_t>(1, std::min(wanted, par_worker_limit()));
}

std::uint64_t window_cell_count(const VoxelWindowBoxes& boxes) {
    const auto size = window_size(boxes);
    return std::uint64_t(size[0]) * std::uint64_t(size[1]) * std::uint64_t(size[2]);
}

std::uint16_t static_link_code(double t) {
    if (!std::isfinite(t)) return static_link_none;
    return link_fraction_byte(t);
}

std::vector<std::uint32_t> compute_window_links(const WindowStaticInputs& inputs, std::size_t first,
                                                std::size_t end) {
    const VoxelWindowBoxes& b = inputs.boxes;
    const auto size = window_size(b);
    std::vector<std::uint32_t> words((end - first) * static_link_words_per_cell, 0u);
    for (std::size_t i = first; i < end; ++i) {
        // Undoes x + nx (y + ny z): in a window 30 by 20 cells per layer, i = 632 becomes (2, 1,
        // 1).
        const std::int64_t wx = std::int64_t(i) % size[0];
        const std::int64_t wy = (std::int64_t(i) / size[0]) % size[1];
        const std::int64_t wz = std::int64_t(i) / (size[0] * size[1]);
        const CellCoord g{std::int32_t(b.win_lo[0] + wx), std::int32_t(b.win_lo[1] + wy), std::int32_t(b.win_lo[2] + wz)};
        std::uint32_t* cell = &words[(i - first) * static_link_words_per_cell];
        // Slot 0 is no link, so it is fixed to the "nothing met" code; the upper half stays zero
        // for direction 1.
        cell[0] = static_link_none;
        for (int q = 1; q <= 26; ++q) {
            const std::uint32_t code = static_link_code(part_cell_neighbour_overlap(inputs.near, inputs.bins, g, q));
            // Two codes share a word, even directions low and odd ones high: 5 goes to the high
            // half of word 2, 26 to the low half of word 13. The OR depends on the words starting
            // at zero, and the high half of word 13 stays 0.
            cell[q / 2] |= (q % 2 == 0) ? code : code << 16;
        }
    }
    return words;
}

void normal_slab_worker(const WindowStaticInputs& inputs, std::atomic<std::size_t>& next_slab,
                        std::span<SlabGroupSlot> slots) {
    for (;;) {
        // Each layer number is handed out once, so no two workers compute or store the same slot.
        // The counter runs past the end as workers finish.
        const std::size_t s = next_slab.fetch_add(1);
        if (s >= slots.size()) return;
        auto groups = slab_groups(inputs, inputs.boxes.win_lo[2] + std::int64_t(s));
        slots[s].set(std::move(groups));
    }
}

// Both the slab contents and the single lists are moved out, so the slots can be walked only once,
// after the workers are done.
std::optional<CellGroups> SlabCellGroups::next() {
    while (slab_ < slots_.size()) {
        if (!loaded_) {
            auto guard = slots_[slab_].lock();
            if (guard.poisoned()) throw FatalError("normal slab slot poisoned");
            current_ = std::move(guard.value());
            loaded_ = true;
            cell_ = 0;
        }
        if (cell_ < current_.size()) return std::move(current_[cell_++]);
        ++slab_;
        loaded_ = false;
    }
    return std::nullopt;
}

std::optional<CellGroups> next_slab_cell_groups(SlabCellGroups& walk) { return walk.next(); }

// A stop is noticed only after the binning and after the links; a running stage finishes, and a
// stop during the normals still returns the complete part.
std::optional<StaticWindowPart> prepare_gpu_voxel_parts_until(std::span<const Triangle> static_triangles,
                                                              std::array<std::uint32_t, 3> grid, bool mirror,
                                                              const VoxelWindowBoxes& boxes, std::stop_token stop) {
    const auto started = Clock::now();
    StaticWindowPart part;
    WindowStaticInputs inputs;
    inputs.grid = grid;
    inputs.boxes = boxes;
    inputs.near = near_triangles(static_triangles, boxes);
    part.near_count = inputs.near.size();
    inputs.bins = bin_near_triangles(inputs.near, grid, mirror, boxes);
    part.near_bins_ms = ms_since(started);
    if (stop.stop_requested()) return std::nullopt;

    const auto links_started = Clock::now();
    part.static_links = window_links(inputs);
    part.links_ms = ms_since(links_started);
    if (stop.stop_requested()) return std::nullopt;

    const auto normals_started = Clock::now();
    auto slots = window_normal_groups(inputs);
    write_normal_items(slots, window_cell_count(boxes), part);
    part.normals_ms = ms_since(normals_started);
    return part;
}

StaticWindowPart prepare_gpu_voxel_parts(std::span<const Triangle> static_triangles,
                                         std::array<std::uint32_t, 3> grid, bool mirror,
                                         const VoxelWindowBoxes& boxes) {
    // A default stop_token can never report a stop, so the optional always holds a value here.
    return *prepare_gpu_voxel_parts_until(static_triangles, grid, mirror, boxes, std::stop_token{});
}

}  // namespace kestrum
