#pragma once
// Evidence for the wall normal of every boundary cell, gathered strip by strip of z
// layers: the stencil direction away from the nearby solid cells, and the normals of
// the triangles within 1.5 cells, each turned to agree with that direction.
#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/triangle.hpp"
#include "geometry/primitives.hpp"
#include "geometry/voxel/voxel_error.hpp"
#include "geometry/wall/surface_links.hpp"

namespace kestrum {

using Float3 = std::array<float, 3>;
using Double3 = Vec3;

// Adds to one boundary cell what triangles kept outside the build contribute, after the
// cell's own triangle evidence: given the cell index and its stencil direction, it updates
// the cell's triangle sum and its list of unit normals. Called from the strip workers.
using StaticBinNormals =
    std::function<void(std::uint64_t cell, const Float3& reference, Float3& sum, std::vector<Double3>& normals)>;

// Shared read-only by every strip of one wall-normal build.
struct WallStripContext {
    std::uint64_t layer_count = 0;
    std::uint64_t strip_count = 1;
    std::vector<std::vector<std::uint64_t>> strip_cells;
    std::array<std::uint32_t, 3> dims{};
    std::uint8_t symmetry = 0;
    std::span<const std::uint32_t> mask;
    std::span<const Triangle> triangles;
    std::optional<std::vector<std::vector<std::uint32_t>>> strip_triangles;
    std::optional<LinkSkipBox> skip_box;
    std::optional<std::span<const std::uint8_t>> cell_filter;
    std::vector<std::uint32_t> local_index;
    StaticBinNormals static_bins;
};

// One strip's evidence, one entry per cell in the order of its strip_cells.
struct StripSamples {
    std::vector<Float3> stencil_directions;
    std::vector<Float3> triangle_sums;
    std::vector<std::vector<Double3>> triangle_normals;
};

// Inclusive cell range on each axis whose centres can lie within 1.5 of the box.
struct CellRange {
    std::array<std::int64_t, 3> lo{};
    std::array<std::int64_t, 3> hi{};
};

CellRange triangle_cell_range(const std::array<std::uint32_t, 3>& dims, const Double3& box_min,
                              const Double3& box_max);

// Unit direction away from the solid cells within the 92-offset stencil of a cell.
Float3 stencil_direction(const WallStripContext& context, std::uint64_t cell);

std::expected<StripSamples, VoxelError> sample_wall_strip(const WallStripContext& context,
                                                          std::uint64_t strip);

// Body of one worker: takes strips from the shared counter until none is left.
std::vector<std::pair<std::uint64_t, std::expected<StripSamples, VoxelError>>>
wall_strip_worker_loop(const WallStripContext& context, std::atomic<std::uint64_t>& counter);

}  // namespace kestrum
