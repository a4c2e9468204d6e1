/*
 * Prepares, once per level, what stays the same while the parts move: the static surface and, for
 * the cells near the sweep, the static link overlaps and wall normals.
 * build_animation_static_level splits the mesh into static and moving triangles in lattice
 * coordinates and hands both to build_static_level_parallel. That marks the near cells, picks the
 * static triangles close to them, then runs the link and normal stages in parallel chunks over a
 * shared context. Later stages read context fields that earlier ones filled, so their order
 * matters. near_cells is ascending, and static_links follows its positions.
 */
#include "moving/static_level.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "core/elapsed.hpp"
#include "core/fatal_error.hpp"
#include "core/par.hpp"
#include "geometry/primitives.hpp"
#include "geometry/vec3.hpp"
#include "geometry/voxel/lattice_math.hpp"
#include "geometry/voxel/slab_raster.hpp"
#include "platform/environment.hpp"

namespace kestrum {

namespace {

// Marks a link direction that was not computed; split_cell takes it as missing data, unlike an
// infinite value, which does not raise the flag.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using Clock = std::chrono::steady_clock;

std::int64_t floor_of(float v) { return saturating_floor_i64(double(v)); }

// Per axis [floor(smallest vertex) - reach, floor(largest vertex) + reach], within lo..hi.
CellBox widened_cells(const Triangle& t, std::int64_t reach, const std::array<std::int64_t, 3>& lo,
                       const std::array<std::int64_t, 3>& hi) {
    // The clip can leave lo above hi when the triangle lies outside the limits, so callers test
    // empty() before they loop.
    CellBox box;
    for (int a = 0; a < 3; ++a) {
        const AxisExtent e = triangle_axis_extent(t, a);
        box.lo[a] = std::max(saturating_floor_i64(e.min) - reach, lo[a]);
        box.hi[a] = std::min(saturating_floor_i64(e.max) + reach, hi[a]);
    }
    return box;
}

bool covered_cell(const CoveredBox& covered, std::int64_t x, std::int64_t y, std::int64_t z) {
    return strictly_inside(covered, x, y, z);
}

std::vector<Triangle> triangles_where(const TriangleMesh& mesh, const std::vector<std::uint8_t>& moving, bool want) {
    std::vector<Triangle> out;
    for (std::size_t i = 0; i < mesh.triangles.size(); ++i) {
        if ((moving[i] != 0) == want) out.push_back(mesh.triangles[i]);
    }
    return out;
}

// Ranges are half-open, [first, end), and may be empty or overlap, as a flag set twice stays 1. A
// range that is reversed or runs past the mesh throws FatalError instead of returning a
// VoxelError.
std::vector<std::uint8_t> moving_flags(const TriangleMesh& mesh, std::span<const AnimationEntry> ranges) {
    std::vector<std::uint8_t> flags(mesh.triangles.size(), 0);
    for (const AnimationEntry& r : ranges) {
        if (r.first > r.end || r.end > mesh.triangles.size()) throw FatalError("moving part range outside the model");
        std::fill(flags.begin() + std::ptrdiff_t(r.first), flags.begin() + std::ptrdiff_t(r.end), std::uint8_t{1});
    }
    return flags;
}

// Places a list of the model's triangles with the placement of the whole model.
std::expected<std::vector<Triangle>, VoxelError> place_with_model_bounds(const TriangleMesh& mesh,
                                                                         std::vector<Triangle> triangles,
                                                                         const GridPlacement& placement) {
    return placed_triangles(mesh_with_model_bounds(mesh, std::move(triangles)), placement);
}

// Groups are told apart by normal_key, not by comparing the doubles. A match keeps the unit normal
// that came first and adds up the area vectors, so triangles with the same key around a cell end
// up as one group.
void add_group(std::vector<NormalGroup>& groups, const NormalGroup& group) {
    const std::uint64_t key = normal_key(group.normal);
    for (NormalGroup& g : groups) {
        if (normal_key(g.normal) != key) continue;
        for (int a = 0; a < 3; ++a) g.area_sum[a] += group.area_sum[a];
        return;
    }
    groups.push_back(group);
}

std::expected<void, VoxelError> static_surface(std::span<const Triangle> triangles, std::array<std::uint32_t, 3> dims,
                                               bool closed, std::size_t cell_count, StaticLevel& level) {
    if (closed) {
        // Tagged by shell, so that a pose's crossings pair up shell by shell as the
        // voxeliser's parity fill pairs them.
        std::uint32_t shells = 0;
        std::vector<std::uint32_t> shell_of = closed_shells(triangles, shells);
        if (shells <= 1) shell_of.clear();
        auto table = rasterize_triangles_grid(triangles, shell_of, dims[1], dims[2]);
        if (!table) return std::unexpected(table.error());
        level.surface_crossings = std::move(*table);
    } else {
        auto bytes = raster_triangles_parallel(triangles, dims[0], dims[1], dims[2], cell_count);
        if (!bytes) return std::unexpected(bytes.error());
        level.surface_bytes = std::move(*bytes);
    }
    return {};
}

// x runs fastest and z slowest, the order of index_of_cell, so the list comes out ascending
// without a sort. The binary search in static_record depends on that.
std::vector<std::uint64_t> marked_cells(const NearRegion& near, std::array<std::uint32_t, 3> dims) {
    std::vector<std::uint64_t> cells;
    for (std::int64_t z = near.lo[2]; z <= near.hi[2]; ++z)
        for (std::int64_t y = near.lo[1]; y <= near.hi[1]; ++y)
            for (std::int64_t x = near.lo[0]; x <= near.hi[0]; ++x)
                if (near.is_marked(x, y, z))
                    cells.push_back(index_of_cell({x, y, z}, dims));
    return cells;
}

}  // namespace

// Inverse of index_of_cell; dims[0] and dims[1] must not be zero. In a 10 x 20 x 30 grid index
// 1234 gives x = 4, y = 123 % 20 = 3 and z = 1234 / 200 = 6.
std::array<std::int64_t, 3> cell_of_index(std::uint64_t index, const std::array<std::uint32_t, 3>& dims) {
    const std::uint64_t nx = dims[0], ny = dims[1];
    return {std::int64_t(index % nx), std::int64_t((index / nx) % ny), std::int64_t(index / (nx * ny))};
}

// The factors are widened to 64 bits before multiplying, so a grid of more than 2^32 cells does
// not wrap. The cell must lie in the grid: a negative coordinate would turn into a huge unsigned
// value, so callers check or clip first.
std::uint64_t index_of_cell(const std::array<std::int64_t, 3>& cell, const std::array<std::uint32_t, 3>& dims) {
    return std::uint64_t(cell[0]) +
           std::uint64_t(dims[0]) * (std::uint64_t(cell[1]) + std::uint64_t(dims[1]) * std::uint64_t(cell[2]));
}

std::expected<std::vector<Triangle>, VoxelError> static_level_cell_flags(const TriangleMesh& mesh,
                                                                         std::span<const AnimationEntry> ranges,
                                                                         const GridPlacement& placement) {
    return place_with_model_bounds(mesh, triangles_where(mesh, moving_flags(mesh, ranges), false), placement);
}

TriangleMesh mesh_with_model_bounds(const TriangleMesh& model, std::vector<Triangle> triangles) {
    TriangleMesh part;
    part.triangles = std::move(triangles);
    // The bounds are the whole model's, even if the triangles fill a small part of them. Static
    // and moving lists thus go through the same placement and land on one lattice.
    part.min = model.min;
    part.max = model.max;
    return part;
}

std::expected<std::vector<Triangle>, VoxelError> place_moving_triangles(const TriangleMesh& mesh,
                                                                        std::span<const AnimationEntry> ranges,
                                                                        const GridPlacement& placement) {
    (void)moving_flags(mesh, ranges);  // checks the ranges
    std::vector<Triangle> moving;
    for (const AnimationEntry& r : ranges)
        moving.insert(moving.end(), mesh.triangles.begin() + std::ptrdiff_t(r.first),
                      mesh.triangles.begin() + std::ptrdiff_t(r.end));
    return place_with_model_bounds(mesh, std::move(moving), placement);
}

// The result is the largest amount by which the swept box sticks out past the bounds of the moving
// triangles on any side, plus 4. Moving cells 10..20 against swept cells 5..28 on one axis give
// max(0, 10 - 5, 28 - 20) + 4 = 12. Growing each triangle by this much lets the marked cells reach
// the sides of the swept box.
std::int64_t moving_reach(std::span<const Triangle> moving, const CellBox& cells) {
    std::array<std::int64_t, 3> mlo{};
    std::array<std::int64_t, 3> mhi{};
    mlo.fill(std::numeric_limits<std::int64_t>::max());
    mhi.fill(std::numeric_limits<std::int64_t>::min());
    for (const Triangle& t : moving)
        for (const auto& v : t.v)
            for (int a = 0; a < 3; ++a) {
                mlo[a] = std::min(mlo[a], floor_of(v[a]));
                mhi[a] = std::max(mhi[a], floor_of(v[a]));
            }
    std::int64_t reach = 0;
    // Without triangles the limits still hold their start values, and the subtractions would
    // overflow.
    if (!moving.empty()) {
        for (int a = 0; a < 3; ++a) reach = std::max({reach, mlo[a] - cells.lo[a], cells.hi[a] - mhi[a]});
    }
    return reach + 4;
}

bool NearRegion::inside(std::int64_t x, std::int64_t y, std::int64_t z) const {
    return x >= lo[0] && x <= hi[0] && y >= lo[1] && y <= hi[1] && z >= lo[2] && z <= hi[2];
}

std::size_t NearRegion::offset(std::int64_t x, std::int64_t y, std::int64_t z) const {
    return std::size_t((x - lo[0]) + extent[0] * ((y - lo[1]) + extent[1] * (z - lo[2])));
}

bool NearRegion::is_marked(std::int64_t x, std::int64_t y, std::int64_t z) const {
    // The bounds test must come first, as the offset of an outside cell does not belong to it and
    // may lie beyond marked. Outside cells count as unmarked.
    return inside(x, y, z) && marked[offset(x, y, z)] != 0;
}

NearRegion near_region(std::span<const Triangle> moving, const CellBox& cells, std::array<std::uint32_t, 3> dims) {
    NearRegion near;
    for (int a = 0; a < 3; ++a) {
        near.lo[a] = std::max<std::int64_t>(cells.lo[a] - 4, 0);
        near.hi[a] = std::min<std::int64_t>(cells.hi[a] + 4, std::int64_t(dims[a]) - 1);
        // A box wholly off the grid gets extent 0, hence an empty marked list. Swept cells 3..12
        // in a grid of 15 give lo = max(-1, 0) = 0, hi = min(16, 14) = 14 and extent 15.
        near.extent[a] = std::max<std::int64_t>(near.hi[a] - near.lo[a] + 1, 0);
    }
    near.marked.assign(std::size_t(near.extent[0] * near.extent[1] * near.extent[2]), 0);
    const std::int64_t reach = moving_reach(moving, cells);
    for (const Triangle& t : moving) {
        const CellBox box = widened_cells(t, reach, near.lo, near.hi);
        if (box.empty()) continue;
        for (std::int64_t z = box.lo[2]; z <= box.hi[2]; ++z)
            for (std::int64_t y = box.lo[1]; y <= box.hi[1]; ++y)
                for (std::int64_t x = box.lo[0]; x <= box.hi[0]; ++x) near.marked[near.offset(x, y, z)] = 1;
    }
    return near;
}

std::vector<std::uint32_t> near_triangles_chunk(const StaticLevelContext& context, std::size_t first,
                                                std::size_t end) {
    std::vector<std::uint32_t> kept;
    const NearRegion& near = context.near;
    for (std::size_t i = first; i < end; ++i) {
        // Two cells of widening cover the box that normal_groups_chunk scans, floor(min) - 2 to
        // ceil(max) + 1 per axis, so a static triangle that counts for a marked cell there is not
        // dropped here.
        const CellBox box = widened_cells(context.static_triangles[i], 2, near.lo, near.hi);
        if (box.empty()) continue;
        bool found = false;
        for (std::int64_t z = box.lo[2]; z <= box.hi[2] && !found; ++z)
            for (std::int64_t y = box.lo[1]; y <= box.hi[1] && !found; ++y)
                for (std::int64_t x = box.lo[0]; x <= box.hi[0] && !found; ++x) found = near.is_marked(x, y, z);
        if (found) kept.push_back(std::uint32_t(i));
    }
    return kept;
}

void static_links_chunk(const StaticLevelContext& context, std::size_t first, std::span<std::array<double, 27>> out) {
    const auto& dims = context.dims;
    for (std::size_t k = 0; k < out.size(); ++k) {
        const auto c = cell_of_index(context.near_cells[first + k], dims);
        std::array<double, 27>& record = out[k];
        record.fill(kNaN);
        // Covered cells keep NaN in all directions; split_cell leaves their links missed without
        // reading the record, so this does not raise the flag.
        if (covered_cell(context.covered, c[0], c[1], c[2])) continue;
        const CellCoord cell{std::int32_t(c[0]), std::int32_t(c[1]), std::int32_t(c[2])};
        for (int q = 1; q < 27; ++q) {
            const auto& e = LinkDirections27[std::size_t(q)];
            std::array<std::int64_t, 3> m{c[0] - e[0], c[1] - e[1], c[2] - e[2]};
            if (context.symmetry && m[2] == -1) m[2] = 0;
            bool in_grid = true;
            for (int a = 0; a < 3; ++a) in_grid = in_grid && m[a] >= 0 && m[a] < std::int64_t(dims[a]);
            bool wanted = false;
            if (in_grid) {
                const std::uint64_t index = index_of_cell(m, dims);
                wanted = index < context.mask.size() && context.mask[index] == 1;
            }
            // A neighbour that is not solid in this mask may be solid in another pose if it lies
            // in the marked region, so its overlap is computed as well. Neighbours that fit
            // neither case stay NaN, and a pose that makes one solid gets the missing flag.
            if (!wanted) wanted = context.near.is_marked(m[0], m[1], m[2]);
            if (wanted) record[std::size_t(q)] = part_cell_neighbour_overlap(context.near_triangles, *context.map, cell, q);
        }
    }
}

// The keys are positions in near_cells, not cell indices; build_static_level_parallel translates
// them when it merges the chunks.
std::unordered_map<std::uint32_t, std::vector<NormalGroup>> normal_groups_chunk(const StaticLevelContext& context,
                                                                               std::size_t first, std::size_t end) {
    std::unordered_map<std::uint32_t, std::vector<NormalGroup>> groups;
    const NearRegion& near = context.near;
    const CoveredBox& covered = context.covered;
    for (std::size_t i = first; i < end; ++i) {
        const Triangle& t = context.near_triangles[i];
        const Vec3 n = triangle_normal(t);
        const double length = safe_norm3(n);
        // Written as a negated >= so that a NaN length is skipped along with a degenerate
        // triangle, before the division.
        if (!(length >= 1e-12)) continue;
        const Vec3 unit = scaled(n, 1.0 / length);
        CellBox box;
        for (int a = 0; a < 3; ++a) {
            const AxisExtent e = triangle_axis_extent(t, a);
            // A centre sits at x + 0.5, hence the extra 0.5. An extent of 10.25 to 10.25 gives
            // cells floor(8.25) = 8 to ceil(11.25) = 12; rounding outward takes in some cells too
            // many, such as 8 with its centre 1.75 away, and the distance test below rejects them.
            box.lo[a] = std::max<std::int64_t>(saturating_floor_i64(e.min - 1.5 - 0.5), 0);
            box.hi[a] = std::min<std::int64_t>(saturating_ceil_i64(e.max + 1.5 - 0.5), std::int64_t(context.dims[a]) - 1);
        }
        if (covered.present) {
            bool inside = true;
            for (int a = 0; a < 3; ++a) inside = inside && covered.lo[a] < box.lo[a] && box.hi[a] < covered.hi[a];
            if (inside) continue;
        }
        for (int a = 0; a < 3; ++a) {
            // near_index spans the near box alone, so the scan is clipped to it before offset is
            // used.
            box.lo[a] = std::max(box.lo[a], near.lo[a]);
            box.hi[a] = std::min(box.hi[a], near.hi[a]);
        }
        const Vec3 va = widen(t.v[0]), vb = widen(t.v[1]), vc = widen(t.v[2]);
        for (std::int64_t z = box.lo[2]; z <= box.hi[2]; ++z)
            for (std::int64_t y = box.lo[1]; y <= box.hi[1]; ++y)
                for (std::int64_t x = box.lo[0]; x <= box.hi[0]; ++x) {
                    const std::int32_t position = context.near_index[near.offset(x, y, z)];
                    if (position < 0 || covered_cell(covered, x, y, z)) continue;
                    const Vec3 centre{double(x) + 0.5, double(y) + 0.5, double(z) + 0.5};
                    if (!(point_triangle_distance(centre, va, vb, vc) <= 1.5)) continue;
                    add_group(groups[std::uint32_t(position)], NormalGroup{unit, n});
                }
    }
    return groups;
}

std::expected<StaticLevel, VoxelError> build_static_level_parallel(std::span<const Triangle> static_triangles,
                                                                   std::array<std::uint32_t, 3> dims, bool symmetry,
                                                                   const CoveredBox& covered, bool closed,
                                                                   std::span<const std::uint32_t> mask,
                                                                   const CellBox& cells,
                                                                   std::span<const Triangle> moving) {
    const bool debug = platform::env_present("KESTRUM_SPLIT_DEBUG");
    const auto start = Clock::now();
    StaticLevel level;
    if (auto surface = static_surface(static_triangles, dims, closed, mask.size(), level); !surface)
        return std::unexpected(surface.error());

    const NearRegion near = near_region(moving, cells, dims);
    level.near_lo = near.lo;
    level.near_hi = near.hi;
    // The empty fields are filled in as their stages finish. The context then holds views of the
    // local vectors below, so those must not be resized once assigned.
    StaticLevelContext context{static_triangles, {}, dims, symmetry, covered, mask, near, {}, nullptr, {}};

    std::vector<Triangle> near_triangles;
    for (const auto& chunk : par_run_chunks(static_triangles.size(), [&](std::size_t first, std::size_t end) {
             return near_triangles_chunk(context, first, end);
         }))
        for (std::uint32_t i : chunk) near_triangles.push_back(static_triangles[i]);
    context.near_triangles = near_triangles;
    const double ts = seconds_since(start, Clock::now());

    level.near_cells = marked_cells(near, dims);
    context.near_cells = level.near_cells;
    // One cell wider than the near box, because the links of a cell at its edge run into the next
    // cell.
    const std::array<std::int64_t, 3> box_lo{near.lo[0] - 1, near.lo[1] - 1, near.lo[2] - 1};
    const std::array<std::int64_t, 3> box_hi{near.hi[0] + 1, near.hi[1] + 1, near.hi[2] + 1};
    const CellTriangleMap map = merge_chunk_maps(par_run_chunks(near_triangles.size(), [&](std::size_t first, std::size_t end) {
        return cell_triangle_map_chunk(near_triangles, first, end, dims, symmetry, covered, box_lo, box_hi);
    }));
    context.map = &map;
    level.static_links.resize(level.near_cells.size());
    if (!level.static_links.empty())
        par_fill(level.static_links, [&](std::span<std::array<double, 27>> out, std::size_t first) {
            static_links_chunk(context, first, out);
        });
    const double tl = seconds_since(start, Clock::now());

    // Inverse of near_cells: box offset to list position, or -1 for an unmarked cell, so the
    // normal stage needs no search. Positions are 32-bit, so the list must stay below 2^31 cells.
    std::vector<std::int32_t> near_index(near.marked.size(), -1);
    for (std::size_t k = 0; k < level.near_cells.size(); ++k) {
        const auto c = cell_of_index(level.near_cells[k], dims);
        near_index[near.offset(c[0], c[1], c[2])] = std::int32_t(k);
    }
    context.near_index = near_index;
    // operator[] creates an empty entry per near cell. split_debug_dump_cell needs it to tell a
    // prepared cell with no static surface in range from an unprepared one.
    for (std::uint64_t cell : level.near_cells) level.normal_groups[cell];
    for (auto& chunk : par_run_chunks(near_triangles.size(), [&](std::size_t first, std::size_t end) {
             return normal_groups_chunk(context, first, end);
         }))
        for (auto& [position, groups] : chunk) {
            // Triangles near one cell can fall into different chunks, so groups with equal keys
            // are merged once more here.
            auto& merged = level.normal_groups[level.near_cells[position]];
            for (const NormalGroup& g : groups) add_group(merged, g);
        }
    const double tn = seconds_since(start, Clock::now());
    if (debug)
        fmt::print("static level {}x{}x{}: surface + near {:.0f} ms ({} triangles), links {:.0f} ms, normals {:.0f} ms, "
                   "{} cells\n",
                   dims[0], dims[1], dims[2], ts * 1000.0, near_triangles.size(), (tl - ts) * 1000.0,
                   (tn - tl) * 1000.0, level.near_cells.size());
    return level;
}

// A step that returns an error ends in nullopt and the error itself is dropped; a bad moving range
// still throws FatalError from moving_flags.
std::optional<StaticLevel> build_animation_static_level(const StaticLevelRequest& request) {
    const auto start = Clock::now();
    const LevelGrid& grid = request.grid;
    const auto cells = part_frame_placement(request.mesh, grid.placement, grid.dims, request.sweep_box);
    if (!cells) return std::nullopt;
    const auto static_triangles = static_level_cell_flags(request.mesh, request.ranges, grid.placement);
    if (!static_triangles) return std::nullopt;
    const auto moving = place_moving_triangles(request.mesh, request.ranges, grid.placement);
    if (!moving) return std::nullopt;
    auto level = build_static_level_parallel(*static_triangles, grid.dims, grid.symmetry != 0, grid.covered,
                                             request.closed != 0, request.mask, *cells, *moving);
    if (!level) return std::nullopt;
    fmt::print("Animation: static geometry level {} in {:.1f} s ({} cells)\n", request.level,
               seconds_since(start, Clock::now()), level->near_cells.size());
    return std::move(*level);
}

}  // namespace kestrum
