#pragma once
// Sharp edges of the model itself: edges where two triangles meet at a large angle.
// Boundary cells within reach of such an edge are marked with its direction, so the
// wall normals can treat them as creases whatever the triangles right next to them say.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "core/triangle.hpp"
#include "geometry/voxel/voxel_error.hpp"
#include "geometry/wall/surface_links.hpp"

namespace kestrum {

struct WallNormalOptions;

struct EdgeDirection {
    bool present = false;
    std::array<double, 3> v{};
};

// One entry per boundary record in each array.
struct SharpEdgeMarks {
    // 0 no sharp edge in reach, 1 marked, 2 (plain mode) two edges of clearly
    // different direction.
    std::vector<std::uint8_t> mark;
    std::vector<EdgeDirection> edge_direction;
    std::vector<float> nearest_distance;  // edge-weight mode; starts at 1e9
    std::vector<std::uint8_t> corner;     // edge-weight mode
};

std::expected<SharpEdgeMarks, VoxelError> mark_sharp_edge_cells(
    const std::array<std::uint32_t, 3>& dims, std::span<const std::uint32_t> mask,
    std::uint32_t boundary_count, const WallNormalOptions& options,
    const std::optional<LinkSkipBox>& skip_box, std::span<const Triangle> triangles);

}  // namespace kestrum
