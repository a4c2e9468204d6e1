#pragma once
// The static (non-moving) geometry of an animated model, from the services every user of
// it shares: model points and boxes into lattice cells, the cell-to-triangle bins of the
// static triangles and the link ray cast over them, and the normal groups.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "core/grid_dims.hpp"
#include "core/shared_state.hpp"
#include "core/triangle.hpp"
#include "geometry/mesh/mesh.hpp"
#include "geometry/voxel/grid_placement.hpp"
#include "geometry/wall/surface_links.hpp"

namespace kestrum {

// Cells of a level that a finer level covers; the same strict-interior box the link pass
// skips (lo < c < hi on every axis).
using CoveredBox = LinkSkipBox;

using CellCoord = std::array<std::int32_t, 3>;

struct CellCoordHash {
    std::size_t operator()(const CellCoord& c) const noexcept;
};

// The triangles (indices into one list, ascending) that overlap each cell.
using CellTriangleMap = std::unordered_map<CellCoord, std::vector<std::uint32_t>, CellCoordHash>;

// Static triangles near a cell that share one quantised normal direction.
struct NormalGroup {
    std::array<double, 3> normal{};    // unit normal of the first triangle of the group
    std::array<double, 3> area_sum{};  // sum of (B - A) x (C - A) over the group
};

// Smallest and largest coordinate of a triangle on one axis, a NaN ignored when the others
// are numbers.
struct AxisExtent {
    double min = 0.0;
    double max = 0.0;
};
AxisExtent triangle_axis_extent(const Triangle& t, int axis);

// 48-bit key of a unit normal: each component clamped to [-1, 1] and put in one of 257
// buckets of width 1/128.
std::uint64_t normal_key(const std::array<double, 3>& unit);

// A model point in lattice coordinates, the model turned about `centre`; none when the
// placement's unit or axes are rejected.
std::optional<std::array<double, 3>> place_point_in_lattice(const TriangleMesh& mesh, const GridPlacement& placement,
                                                            const std::array<double, 3>& centre,
                                                            const std::array<double, 3>& point);

// The cells a model-space box covers, widened by one cell and clamped to the grid; none
// when the box cannot be placed. A grid without cells on some axis is a fatal error.
std::optional<CellBox> part_frame_placement(const TriangleMesh& mesh, const GridPlacement& placement,
                                            std::array<std::uint32_t, 3> dims, const SweepBox& box);

// Bins triangles [first, end) of `triangles` into the cells they overlap, within
// [box_lo, box_hi] (inclusive) and the grid; with `symmetry` the mirror layer z = -1 is
// binned too. Cells more than two deep inside the covered box are passed over. A range
// outside the list is a fatal error.
CellTriangleMap cell_triangle_map_chunk(std::span<const Triangle> triangles, std::size_t first, std::size_t end,
                                        std::array<std::uint32_t, 3> dims, bool symmetry, const CoveredBox& covered,
                                        const std::array<std::int64_t, 3>& box_lo,
                                        const std::array<std::int64_t, 3>& box_hi);

// Where along link q of `cell` (from its centre towards the centre of cell - e_q) the
// first binned triangle lies, as a fraction in [0, 1]; +infinity when none is met.
double part_cell_neighbour_overlap(std::span<const Triangle> triangles, const CellTriangleMap& map,
                                   const CellCoord& cell, int q);

}  // namespace kestrum
