/*
 * Maps model points and boxes into lattice cells, sorts triangles into the cells they overlap, and
 * finds where a link from a cell first meets one of them. Points go through one placement
 * function, which the box version calls for its corners. The triangle bins hold indices, so the
 * link query must be given the same triangle list that the bins were built from. Nothing is stored
 * between calls, and ranges or indices that do not fit the list are fatal.
 */
#include "moving/animated_static_geometry.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/fatal_error.hpp"
#include "geometry/mesh/placement.hpp"
#include "geometry/primitives.hpp"
#include "geometry/voxel/lattice_math.hpp"

namespace kestrum {

namespace {

// An index beyond z stays beyond z, so that the placement rejects it.
SignedAxis signed_axis(std::uint64_t index, std::int8_t sign) {
    return {static_cast<std::uint8_t>(std::min<std::uint64_t>(index, 3)), sign};
}

// -1 falls in bucket 0, 0 in bucket 128 and 1 in bucket 256. The argument order matters for NaN:
// std::max returns its first argument then, so a NaN component lands in bucket 0 instead of
// reaching the integer cast.
std::uint64_t normal_bucket(double c) { return std::uint64_t(std::floor((std::min(1.0, std::max(-1.0, c)) + 1.0) * 128.0)); }

bool deep_inside_covered(const CoveredBox& box, std::int64_t x, std::int64_t y, std::int64_t z) {
    if (!box.present) return false;
    const std::array<std::int64_t, 3> c{x, y, z};
    for (int a = 0; a < 3; ++a) {
        // With lo 10 and hi 20 this holds for cells 13 to 17, so a two-cell rim inside the strict
        // interior 11 to 19 is still binned.
        if (!(std::int64_t(box.lo[a]) + 2 < c[a] && c[a] < std::int64_t(box.hi[a]) - 2)) return false;
    }
    return true;
}

}  // namespace

std::size_t CellCoordHash::operator()(const CellCoord& c) const noexcept {
    // The cast through 32 bits keeps a negative coordinate, such as the mirror layer -1, from
    // filling the upper half with sign bits. The shifted copies of h mix the earlier axes into the
    // later ones, and the last fold brings high bits down to where a table takes its bucket from.
    std::uint64_t h = std::uint64_t(std::uint32_t(c[0])) * 0x9e3779b97f4a7c15ull;
    h ^= std::uint64_t(std::uint32_t(c[1])) * 0xc2b2ae3d27d4eb4full + (h << 6) + (h >> 2);
    h ^= std::uint64_t(std::uint32_t(c[2])) * 0x165667b19e3779f9ull + (h << 6) + (h >> 2);
    return std::size_t(h ^ (h >> 29));
}

AxisExtent triangle_axis_extent(const Triangle& t, int axis) {
    return {double(min3f(t.v[0][axis], t.v[1][axis], t.v[2][axis])),
            double(max3f(t.v[0][axis], t.v[1][axis], t.v[2][axis]))};
}

std::uint64_t normal_key(const std::array<double, 3>& unit) {
    // A bucket is at most 256, so the 16-bit fields cannot carry into one another and addition
    // works like joining bits. The normal (0, 0, 1) gives 128, 128 and 256 in the three fields.
    return normal_bucket(unit[0]) + (normal_bucket(unit[1]) << 16) + (normal_bucket(unit[2]) << 32);
}

std::optional<std::array<double, 3>> place_point_in_lattice(const TriangleMesh& mesh, const GridPlacement& placement,
                                                            const std::array<double, 3>& centre,
                                                            const std::array<double, 3>& point) {
    const auto placed = place_model(mesh.min, mesh.max, placement.unit_scale,
                                    signed_axis(placement.up_axis, placement.up_sign),
                                    signed_axis(placement.front_axis, placement.front_sign));
    if (!placed) return std::nullopt;
    // With resolution 100 over a reference length of 4 this is 25 cells per metre. A point 2000
    // model units from the centre, at a unit scale of 0.001, then lies 50 cells from the origin.
    const double cells_per_metre = placement.resolution / placement.reference_length;
    std::array<double, 3> d{};
    // The offset is taken from the centre before the axes turn it, so the centre itself lands
    // exactly on placement.origin.
    for (int a = 0; a < 3; ++a) d[a] = placement.unit_scale * (point[a] - centre[a]);
    std::array<double, 3> out{};
    for (int r = 0; r < 3; ++r) {
        double p = 0.0;
        for (int a = 0; a < 3; ++a) p += double(placed->axes[r][a]) * d[a];
        out[r] = placement.origin[r] + cells_per_metre * p;
    }
    return out;
}

std::optional<CellBox> part_frame_placement(const TriangleMesh& mesh, const GridPlacement& placement,
                                            std::array<std::uint32_t, 3> dims, const SweepBox& box) {
    // Without this check the top cell below would be -1, and std::clamp has no defined result when
    // its upper bound lies under its lower one.
    if (dims[0] == 0 || dims[1] == 0 || dims[2] == 0) throw FatalError("part_frame_placement: grid without cells");
    std::array<double, 3> centre{};
    for (int a = 0; a < 3; ++a) centre[a] = (double(mesh.min[a]) + double(mesh.max[a])) / 2.0;
    std::array<double, 3> lo_coord;
    std::array<double, 3> hi_coord;
    // NaN serves as "no value yet": fmin and fmax return the other operand, so the first corner
    // sets both bounds, and a NaN coordinate of a later corner does not spoil them.
    lo_coord.fill(std::numeric_limits<double>::quiet_NaN());
    hi_coord.fill(std::numeric_limits<double>::quiet_NaN());
    // The three bits of the corner number pick min or max on x, y and z. The placement can turn or
    // flip axes, so the box's lowest corner need not become the lowest one in the lattice.
    for (int corner = 0; corner < 8; ++corner) {
        const std::array<double, 3> p{(corner & 1) ? box.max[0] : box.min[0], (corner & 2) ? box.max[1] : box.min[1],
                                      (corner & 4) ? box.max[2] : box.min[2]};
        const auto placed = place_point_in_lattice(mesh, placement, centre, p);
        if (!placed) return std::nullopt;
        for (int a = 0; a < 3; ++a) {
            lo_coord[a] = std::fmin(lo_coord[a], (*placed)[a]);
            hi_coord[a] = std::fmax(hi_coord[a], (*placed)[a]);
        }
    }
    CellBox cells;
    for (int a = 0; a < 3; ++a) {
        const std::int64_t top = std::int64_t(dims[a]) - 1;
        // Cell centres lie at i + 0.5, hence the shift by half a cell before rounding outwards and
        // widening. In a large enough grid, bounds 10.2 and 14.6 give cells 8 to 16. A box wholly
        // beyond a face collapses to the border layer there, not to an empty range.
        cells.lo[a] = std::clamp<std::int64_t>(saturating_floor_i64(lo_coord[a] - 0.5) - 1, 0, top);
        cells.hi[a] = std::clamp<std::int64_t>(saturating_ceil_i64(hi_coord[a] - 0.5) + 1, 0, top);
    }
    return cells;
}

CellTriangleMap cell_triangle_map_chunk(std::span<const Triangle> triangles, std::size_t first, std::size_t end,
                                        std::array<std::uint32_t, 3> dims, bool symmetry, const CoveredBox& covered,
                                        const std::array<std::int64_t, 3>& box_lo,
                                        const std::array<std::int64_t, 3>& box_hi) {
    if (first > end || end > triangles.size())
        throw FatalError(fmt::format("cell_triangle_map_chunk: range {}..{} outside {} triangles", first, end,
                                     triangles.size()));
    CellTriangleMap map;
    for (std::size_t i = first; i < end; ++i) {
        const Triangle& t = triangles[i];
        std::array<std::int64_t, 3> a{};
        std::array<std::int64_t, 3> b{};
        for (int axis = 0; axis < 3; ++axis) {
            const AxisExtent e = triangle_axis_extent(t, axis);
            const std::int64_t floor_limit = (axis == 2 && symmetry) ? -1 : 0;
            // This range is just the set of candidates; the overlap test in the loop decides. The
            // saturating floor keeps huge coordinates within 64 bits until the grid and box limits
            // cut them down. If nothing is left, a exceeds b and the loops do not run.
            a[axis] = std::max(std::max(saturating_floor_i64(e.min - cell_overlap_half_size), floor_limit), box_lo[axis]);
            b[axis] = std::min(std::min(saturating_floor_i64(e.max + cell_overlap_half_size), std::int64_t(dims[axis]) - 1),
                               box_hi[axis]);
        }
        for (std::int64_t z = a[2]; z <= b[2]; ++z) {
            for (std::int64_t y = a[1]; y <= b[1]; ++y) {
                for (std::int64_t x = a[0]; x <= b[0]; ++x) {
                    if (deep_inside_covered(covered, x, y, z)) continue;
                    if (!triangle_box_overlap(t, {double(x) + 0.5, double(y) + 0.5, double(z) + 0.5})) continue;
                    // The stored index counts from the start of the whole list, not of the chunk.
                    // As i rises and a triangle visits a cell once, the entries are ascending and
                    // free of duplicates.
                    map[CellCoord{std::int32_t(x), std::int32_t(y), std::int32_t(z)}].push_back(std::uint32_t(i));
                }
            }
        }
    }
    return map;
}

// The ray starts at the centre of `cell` whichever bin is searched; the bins merely decide which
// triangles are tried. q must be a valid index into D3q27Directions, as it is not checked here.
double part_cell_neighbour_overlap(std::span<const Triangle> triangles, const CellTriangleMap& map,
                                   const CellCoord& cell, int q) {
    const std::array<int, 3>& e = D3q27Directions[std::size_t(q)];
    const std::array<double, 3> centre{double(cell[0]) + 0.5, double(cell[1]) + 0.5, double(cell[2]) + 0.5};
    double best = std::numeric_limits<double>::infinity();
    // The cell, its neighbour cell - e and the cells between them: drop any subset of the
    // nonzero components of e.
    for (int subset = 0; subset < 8; ++subset) {
        bool valid = true;
        CellCoord candidate = cell;
        for (int a = 0; a < 3; ++a) {
            if (!(subset & (1 << a))) continue;
            // A subset that names a zero component would visit a cell a second time. For e = (1,
            // 0, -1) four subsets remain: the cell, its x and z neighbours, and the diagonal one
            // at (-1, 0, 1) from it.
            if (e[a] == 0) valid = false;
            candidate[a] -= e[a];
        }
        if (!valid) continue;
        const auto listed = map.find(candidate);
        if (listed == map.end()) continue;
        for (std::uint32_t index : listed->second) {
            // Catches bins that were built from a longer triangle list than the one passed in.
            if (index >= triangles.size())
                throw FatalError(fmt::format("part_cell_neighbour_overlap: triangle {} of {}", index, triangles.size()));
            const double t = link_triangle_hit(triangles[index], centre, e);
            // A negative result is a miss, and the comparison drops NaN too. A triangle listed in
            // several of the cells is tested repeatedly, which cannot change the minimum.
            if (t >= 0.0) best = std::min(best, t);
        }
    }
    return best;
}

}  // namespace kestrum
