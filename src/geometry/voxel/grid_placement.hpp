#pragma once
// Triangles into lattice coordinates: the model is centred on its bounding box,
// scaled to metres, turned into tunnel axes, scaled to cells and shifted to its
// place in the grid. Every CPU voxelisation step works on triangles placed here.
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "geometry/mesh/mesh.hpp"
#include "geometry/voxel/voxel_error.hpp"

namespace kestrum {

// Where a model goes in a grid.
struct GridPlacement {
    std::uint64_t up_axis = 1;
    std::int8_t up_sign = 1;
    std::uint64_t front_axis = 0;
    std::int8_t front_sign = -1;
    double unit_scale = 1.0;        // metres per model unit
    double reference_length = 1.0;  // metres
    double resolution = 1.0;        // cells per reference length
    std::array<double, 3> origin{}; // lattice position of the bounding-box centre
};

// The per-vertex transform of one GridPlacement, resolved once so that callers
// placing triangle ranges on their own threads share it.
struct PlacementTransform {
    std::array<double, 3> centre{};  // bounding-box centre, model units
    double unit_scale = 1.0;
    double cells_per_metre = 1.0;
    std::array<double, 3> origin{};
    std::array<std::array<std::int8_t, 3>, 3> axes{};
};

// Window of a grid in lattice coordinates; x is not restricted.
struct TriangleWindow {
    float y_min = 0.0f;
    float y_max = 0.0f;
    float z_min = 0.0f;
    float z_max = 0.0f;
};

// Half-open triangle index range [start, end).
struct IndexRange {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
};

// Validates the placement against the mesh bounds and resolves its transform.
std::expected<PlacementTransform, VoxelError> placement_transform(const TriangleMesh& mesh,
                                                                  const GridPlacement& placement);

// Places one triangle into `out`; false when any placed coordinate is not finite.
bool place_triangle(const PlacementTransform& transform, const Triangle& in, Triangle& out);

// Places every triangle of the mesh into `out`, which is resized to the triangle count
// and may be reused across calls.
std::expected<void, VoxelError> place_triangles_in_grid(const TriangleMesh& mesh,
                                                        const GridPlacement& placement,
                                                        std::vector<Triangle>& out);

std::expected<std::vector<Triangle>, VoxelError> placed_triangles(const TriangleMesh& mesh,
                                                                  const GridPlacement& placement);

// Places the triangles [first, min(first + count, limit)) that are not excluded and
// reach the window, in ascending index order.
std::expected<std::vector<Triangle>, VoxelError> place_window_triangles(
    std::span<const IndexRange> excluded, std::span<const Triangle> triangles,
    const TriangleWindow& window, std::uint64_t first, std::uint64_t count, std::uint64_t limit,
    const PlacementTransform& transform);

}  // namespace kestrum
