/*
 * Prepares on the CPU the tables from which moving parts are voxelised again on the GPU inside a
 * window of the grid. check_gpu_voxel_window validates its input, gets an outer box and a window
 * from the swept cells, and then fills the box state, the static x columns, the static links and
 * normals, and the moving triangles with their brick capacity. Grid coordinates come in and
 * box-relative ones go out, with x running fastest in the cell tables. The window-ahead slot is
 * shared with other code, so checks that fail early must empty it. gpu_voxel_enabled is separate
 * and only reads the environment switch.
 */
#include "moving/gpu_voxel_window.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "core/elapsed.hpp"
#include "geometry/voxel/lattice_math.hpp"
#include "geometry/voxel/solid_fill.hpp"
#include "moving/window_ahead.hpp"
#include "platform/environment.hpp"

namespace kestrum {

namespace {

using Clock = std::chrono::steady_clock;

// Corners are half-open, so the difference is the cell count per axis with no +1.
std::array<std::int64_t, 3> size_of(const CellCorner& lo, const CellCorner& hi) {
    return {hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]};
}

// The cell must lie inside the grid, since a negative coordinate would wrap when cast to unsigned.
// In a 10 x 20 x 30 grid, cell (3, 2, 1) gives 3 + 10 * (2 + 20 * 1) = 223.
std::uint64_t grid_index(std::array<std::uint32_t, 3> grid, std::int64_t x, std::int64_t y, std::int64_t z) {
    return std::uint64_t(x) + std::uint64_t(grid[0]) * (std::uint64_t(y) + std::uint64_t(grid[1]) * std::uint64_t(z));
}

// Visits the cells of [lo, hi) x fastest, with their running index.
template <class F>
void for_each_cell(const CellCorner& lo, const CellCorner& hi, F&& f) {
    // The index counts cells of this box, not of the grid, so tables filled with it are addressed
    // relative to `lo`. An axis with hi <= lo visits nothing.
    std::uint64_t i = 0;
    for (std::int64_t z = lo[2]; z < hi[2]; ++z)
        for (std::int64_t y = lo[1]; y < hi[1]; ++y)
            for (std::int64_t x = lo[0]; x < hi[0]; ++x) f(i++, x, y, z);
}

// Holds two equal copies of the box one after the other, the second starting at `cells`. Only mask
// value 1 sets an entry; other values stay 0. The mask is read without a bounds check, so its size
// must have been checked against the grid before.
std::vector<std::uint32_t> box_state(std::span<const std::uint32_t> mask, std::array<std::uint32_t, 3> grid,
                                     const VoxelWindowBoxes& b) {
    const auto size = size_of(b.box_lo, b.box_hi);
    const std::uint64_t cells = std::uint64_t(size[0] * size[1] * size[2]);
    std::vector<std::uint32_t> state(std::size_t(2 * cells), 0u);
    for_each_cell(b.box_lo, b.box_hi, [&](std::uint64_t i, std::int64_t x, std::int64_t y, std::int64_t z) {
        if (mask[grid_index(grid, x, y, z)] == 1) state[i] = state[cells + i] = 1;
    });
    return state;
}

// Static triangles whose y and z extents reach the window widened by one cell.
std::vector<Triangle> column_triangles(std::span<const Triangle> triangles, const VoxelWindowBoxes& b) {
    std::vector<Triangle> kept;
    for (const Triangle& t : triangles) {
        bool reaches = true;
        // x is not tested: the columns run along x, and crossings on either side of the window are
        // still counted by crossing_columns.
        for (int a = 1; a < 3; ++a) {
            const AxisExtent e = triangle_axis_extent(t, a);
            reaches = reaches && e.max >= double(b.win_lo[a] - 1) && e.min <= double(b.win_hi[a] + 1);
        }
        if (reaches) kept.push_back(t);
    }
    return kept;
}

// IEEE-754 total order of floats as signed integers.
std::int32_t total_order_key(float v) {
    const std::int32_t bits = std::bit_cast<std::int32_t>(v);
    // Negative floats grow in bit pattern as they fall in value, so their lower 31 bits are
    // flipped. -0.0 becomes -1 and sorts before +0.0 at 0, and NaNs get a fixed place too, which
    // keeps the sort's ordering valid.
    return bits ^ ((bits >> 31) & 0x7fffffff);
}

// One `info` entry per window column, y fastest, then z. For crossings it holds the start in
// `values`, the count stored, the count below the window and the count above it; for the bitmask
// it stays zero and `values` holds the bits.
struct Columns {
    std::vector<std::array<std::uint32_t, 4>> info;
    std::vector<std::uint32_t> values;
};

Columns crossing_columns(const std::unordered_map<std::uint64_t, std::vector<float>>& crossings,
                         std::array<std::uint32_t, 3> grid, const VoxelWindowBoxes& b) {
    Columns out;
    // Cell centres lie on whole numbers, so the window's faces are half a cell lower. A window
    // from 5 to 8 has edges 4.5 and 7.5: a crossing at 4.5 counts as below, one at 7.5 is stored.
    const float lower_edge = float(b.win_lo[0]) - 0.5f;
    const float upper_edge = float(b.win_hi[0]) - 0.5f;
    const float box_x = float(b.box_lo[0]);
    std::vector<float> sorted;
    for (std::int64_t z = b.win_lo[2]; z < b.win_hi[2]; ++z) {
        for (std::int64_t y = b.win_lo[1]; y < b.win_hi[1]; ++y) {
            std::array<std::uint32_t, 4> entry{std::uint32_t(out.values.size()), 0, 0, 0};
            sorted.clear();
            // A column without crossings still gets an entry with zero counts, so entries can be
            // found by column position.
            const auto found = crossings.find(std::uint64_t(y) + std::uint64_t(grid[1]) * std::uint64_t(z));
            if (found != crossings.end()) sorted = found->second;
            std::sort(sorted.begin(), sorted.end(),
                      [](float a, float c) { return total_order_key(a) < total_order_key(c); });
            for (float v : sorted) {
                if (v <= lower_edge) {
                    ++entry[2];
                } else if (v > upper_edge) {
                    ++entry[3];
                } else {
                    // Stored relative to the box, not the window, as the bits of the float.
                    out.values.push_back(std::bit_cast<std::uint32_t>(v - box_x));
                    ++entry[1];
                }
            }
            out.info.push_back(entry);
        }
    }
    return out;
}

Columns static_bitmask(std::span<const std::uint32_t> solids, std::array<std::uint32_t, 3> grid,
                       const VoxelWindowBoxes& b) {
    const std::uint64_t cells = window_cell_count(b);
    const auto size = size_of(b.win_lo, b.win_hi);
    Columns out;
    out.info.assign(std::size_t(size[1] * size[2]), {0, 0, 0, 0});
    // Rounded up to whole words, with at least one: 33 cells take 2 words.
    out.values.assign(std::size_t(std::max<std::uint64_t>(1, (cells + 31) / 32)), 0u);
    for_each_cell(b.win_lo, b.win_hi, [&](std::uint64_t i, std::int64_t x, std::int64_t y, std::int64_t z) {
        const std::uint64_t g = grid_index(grid, x, y, z);
        // Window cell 37 is bit 5 of word 1. Cells past the end of a short `solids` list count as
        // not solid.
        if (g < solids.size() && solids[g] == 1) out.values[i / 32] |= 1u << (i % 32);
    });
    return out;
}

// Saturating float to count: negative or NaN gives 0.
std::uint64_t saturating_count(float k) {
    // Written as a negated comparison so that NaN also ends here.
    if (!(k > 0.0f)) return 0;
    // The limit is 2^64; converting a float that large to the integer type would be undefined.
    if (k >= 18446744073709551616.0f) return ~std::uint64_t{0};
    return std::uint64_t(k);
}

// Cells of the brick lists one triangle can touch: the cube of its brick reach.
std::uint64_t brick_count(const Triangle& t) {
    float extent = 0.0f;
    for (int a = 0; a < 3; ++a) {
        const float span = max3f(t.v[0][a], t.v[1][a], t.v[2][a]) - min3f(t.v[0][a], t.v[1][a], t.v[2][a]);
        extent = std::max(extent, std::max(span, 0.0f));
    }
    const float k = std::ceil((extent * 1.8f + 4.0f) * 0.25f);
    const std::uint64_t side = saturating_count(k) + 1;
    return side * side * side;
}

// The vertex in box-local lattice units; w = part + 4 x the closed shell of its triangle.
std::array<float, 4> box_local(const Vertex& v, const VoxelWindowBoxes& b, std::uint32_t part, std::uint32_t shell) {
    return {v[0] - float(b.box_lo[0]), v[1] - float(b.box_lo[1]), v[2] - float(b.box_lo[2]),
            float(part + gpu_voxel_max_parts * shell)};
}

// Closed shell of every moving triangle: the GPU parity fill pairs each shell's crossings
// on their own, as the CPU's does.
std::vector<std::uint32_t> moving_shells(std::span<const MovingTriangle> moving) {
    std::vector<Triangle> triangles;
    triangles.reserve(moving.size());
    for (const MovingTriangle& m : moving) triangles.push_back(m.triangle);
    std::uint32_t count = 0;
    return closed_shells(triangles, count);
}

// No component of `c` may be below `origin`, or the unsigned cast wraps.
std::array<std::uint32_t, 3> box_relative(const CellCorner& c, const CellCorner& origin) {
    return {std::uint32_t(c[0] - origin[0]), std::uint32_t(c[1] - origin[1]), std::uint32_t(c[2] - origin[2])};
}

// A check that fails before it reaches the static part still empties the window-ahead slot.
std::unexpected<std::string> failed_early(std::string text) {
    if (auto handle = take_window_ahead()) handle->stop_and_join();
    return std::unexpected(std::move(text));
}

}  // namespace

// The comparison is with the exact text, so an empty value or "00" leaves the switch on. `value`
// points into `value_env`, which must outlive it.
bool gpu_voxel_enabled() {
    const std::optional<std::string> value_env = platform::env_value("KESTRUM_GPU_VOXEL");
    const char* value = value_env ? value_env->c_str() : nullptr;
    return value == nullptr || std::strcmp(value, "0") != 0;
}

std::expected<GpuVoxelWindow, std::string> check_gpu_voxel_window(
    std::span<const Triangle> static_triangles, std::span<const MovingTriangle> moving_triangles,
    std::array<std::uint32_t, 3> grid, bool mirror, std::span<const std::uint32_t> mask, const CellBox& swept,
    double sharp_threshold, std::uint32_t upstream_rule,
    std::optional<std::span<const std::uint32_t>> static_solids) {
    // Must come before box_state, which indexes the mask by grid cell. The product is formed in 64
    // bits so that large grids do not overflow.
    if (mask.size() != std::uint64_t(grid[0]) * grid[1] * grid[2])
        return failed_early("GPU voxels: mask does not match the grid");
    for (const MovingTriangle& m : moving_triangles) {
        if (m.part >= gpu_voxel_max_parts)
            return failed_early(fmt::format("GPU voxels: at most {} moving parts", gpu_voxel_max_parts));
    }
    const auto boxes = voxel_window_boxes(swept.lo, swept.hi, grid);
    if (!boxes) return failed_early("GPU voxels: empty window");
    const VoxelWindowBoxes& b = *boxes;

    GpuVoxelWindow window;
    window.state = box_state(mask, grid, b);

    const auto columns_started = Clock::now();
    const std::vector<Triangle> over_columns = column_triangles(static_triangles, b);
    const auto crossings = collect_column_crossings(over_columns, grid[1], grid[2]);
    const double columns_ms = seconds_since(columns_started, Clock::now()) * 1000.0;
    // Given solids replace the crossings with one bit per window cell; `static_bits` below records
    // which of the two layouts the tables have.
    Columns columns = static_solids ? static_bitmask(*static_solids, grid, b) : crossing_columns(crossings, grid, b);
    window.column_info = std::move(columns.info);
    window.column_values = std::move(columns.values);

    // From here on failures return directly, because failed_early serves only the checks that end
    // before this step.
    StaticWindowPart part = take_or_prepare_static_part(static_triangles, grid, mirror, b);
    fmt::print(
        "GPU voxels: prepare {} static triangles ({} over the columns, {} near): columns {:.0f} ms, near + bins "
        "{:.0f} ms, links {:.0f} ms, normals {:.0f} ms\n",
        static_triangles.size(), over_columns.size(), part.near_count, columns_ms, part.near_bins_ms, part.links_ms,
        part.normals_ms);
    std::fflush(stdout);

    std::uint64_t bricks = 0;
    const std::vector<std::uint32_t> shells = moving_shells(moving_triangles);
    window.base_triangles.reserve(moving_triangles.size() * 3);
    for (std::size_t i = 0; i < moving_triangles.size(); ++i) {
        const MovingTriangle& m = moving_triangles[i];
        for (const Vertex& v : m.triangle.v) window.base_triangles.push_back(box_local(v, b, m.part, shells[i]));
        bricks += brick_count(m.triangle);
    }
    if (moving_triangles.empty()) return std::unexpected(std::string("GPU voxels: no moving triangles"));
    bricks += 1024;
    // The capacity is stored in 32 bits, so a larger sum must fail here instead of being cut off.
    // One triangle of extent 10 gives 343 + 1024 = 1367.
    if (bricks >= (std::uint64_t{1} << 32)) return std::unexpected(std::string("GPU voxels: too many brick items"));

    window.static_links = std::move(part.static_links);
    window.normal_offsets = std::move(part.normal_offsets);
    window.normal_items = std::move(part.normal_items);
    // `lo` places the box in the grid; the window corners below are counted from it.
    window.lo = {std::int32_t(b.box_lo[0]), std::int32_t(b.box_lo[1]), std::int32_t(b.box_lo[2])};
    window.dims = box_relative(b.box_hi, b.box_lo);
    window.win_lo = box_relative(b.win_lo, b.box_lo);
    window.win_hi = box_relative(b.win_hi, b.box_lo);
    window.grid = grid;
    window.sharp_threshold = float(sharp_threshold);
    window.upstream_rule = upstream_rule;
    window.brick_item_capacity = std::uint32_t(bricks);
    // One output record for each cell of the window, not of the larger box.
    window.output_record_count = std::uint32_t(window_cell_count(b));
    window.mirror = mirror ? 1 : 0;
    window.static_bits = static_solids ? 1 : 0;
    return window;
}

}  // namespace kestrum
