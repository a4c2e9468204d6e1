#pragma once
// The static level of an animated model: what the non-moving triangles of one refinement
// level contribute near the region the moving parts sweep (the near cells, their links
// against the static triangles, the static surface and the normal groups), built once so
// that every pose only has to deal with the moving triangles.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "core/shared_state.hpp"
#include "core/triangle.hpp"
#include "geometry/mesh/mesh.hpp"
#include "geometry/voxel/grid_placement.hpp"
#include "geometry/voxel/solid_fill.hpp"
#include "geometry/voxel/voxel_error.hpp"
#include "geometry/wall/surface_links.hpp"
#include "moving/animated_static_geometry.hpp"

namespace kestrum {

// The 27 link directions; opposite directions sit in pairs (2k - 1, 2k).
inline constexpr const std::array<std::array<int, 3>, 27>& LinkDirections27 = D3q27Directions;

// Cell (x, y, z) of a linear index x + nx (y + ny z), and back.
std::array<std::int64_t, 3> cell_of_index(std::uint64_t index, const std::array<std::uint32_t, 3>& dims);
std::uint64_t index_of_cell(const std::array<std::int64_t, 3>& cell, const std::array<std::uint32_t, 3>& dims);

// One level as the static build receives it.
struct LevelGrid {
    GridPlacement placement;
    std::array<std::uint32_t, 3> dims{};
    CoveredBox covered;
    std::uint8_t symmetry = 0;
    std::uint8_t flag = 0;  // compared for reuse only
};

struct StaticLevel {
    std::vector<std::uint64_t> near_cells;                         // ascending cell indices
    std::vector<std::array<double, 27>> static_links;              // one per near cell; NaN: not computed
    std::optional<std::vector<std::uint8_t>> surface_bytes;        // open model
    std::optional<ColumnCrossingTable> surface_crossings;          // closed model
    std::unordered_map<std::uint64_t, std::vector<NormalGroup>> normal_groups;
    std::array<std::int64_t, 3> near_lo{};
    std::array<std::int64_t, 3> near_hi{};
};

struct StaticLevelRequest {
    const TriangleMesh& mesh;  // with the bounds of the whole model
    LevelGrid grid;
    std::span<const AnimationEntry> ranges;  // the moving parts
    std::span<const std::uint32_t> mask;     // of the pose the build starts from
    SweepBox sweep_box;
    std::uint64_t level = 0;
    std::uint8_t closed = 0;  // 1: the model is voxelised by the closed-mesh parity fill
};

// The triangles outside every range, ascending, placed in lattice coordinates.
std::expected<std::vector<Triangle>, VoxelError> static_level_cell_flags(const TriangleMesh& mesh,
                                                                         std::span<const AnimationEntry> ranges,
                                                                         const GridPlacement& placement);

// A mesh of some of the model's triangles with the model's bounds, so that it is placed
// exactly as the whole model.
TriangleMesh mesh_with_model_bounds(const TriangleMesh& model, std::vector<Triangle> triangles);

// The triangles of the ranges, range after range, placed in lattice coordinates.
std::expected<std::vector<Triangle>, VoxelError> place_moving_triangles(const TriangleMesh& mesh,
                                                                        std::span<const AnimationEntry> ranges,
                                                                        const GridPlacement& placement);

// How far around the moving triangles the near region reaches: the largest gap on any axis
// and side between their cell box and `cells`, plus 4.
std::int64_t moving_reach(std::span<const Triangle> moving, const CellBox& cells);

// The near box and which of its cells a moving part can come close to.
struct NearRegion {
    std::array<std::int64_t, 3> lo{};
    std::array<std::int64_t, 3> hi{};
    std::array<std::int64_t, 3> extent{};
    std::vector<std::uint8_t> marked;

    bool inside(std::int64_t x, std::int64_t y, std::int64_t z) const;
    std::size_t offset(std::int64_t x, std::int64_t y, std::int64_t z) const;
    bool is_marked(std::int64_t x, std::int64_t y, std::int64_t z) const;
};

NearRegion near_region(std::span<const Triangle> moving, const CellBox& cells, std::array<std::uint32_t, 3> dims);

// What the chunk workers of one level read.
struct StaticLevelContext {
    std::span<const Triangle> static_triangles;
    std::span<const Triangle> near_triangles;
    std::array<std::uint32_t, 3> dims{};
    bool symmetry = false;
    CoveredBox covered;
    std::span<const std::uint32_t> mask;
    const NearRegion& near;
    std::span<const std::uint64_t> near_cells;
    const CellTriangleMap* map = nullptr;
    std::span<const std::int32_t> near_index;  // position in near_cells per near-box cell, -1 when none
};

// Indices of the static triangles [first, end) within two cells of a marked near cell.
std::vector<std::uint32_t> near_triangles_chunk(const StaticLevelContext& context, std::size_t first,
                                                std::size_t end);

// Fills the link records of near cells [first, first + out.size()).
void static_links_chunk(const StaticLevelContext& context, std::size_t first,
                        std::span<std::array<double, 27>> out);

// Groups of near triangles [first, end), keyed by position in near_cells.
std::unordered_map<std::uint32_t, std::vector<NormalGroup>> normal_groups_chunk(const StaticLevelContext& context,
                                                                               std::size_t first, std::size_t end);

// The static data of one level from triangles already in lattice coordinates.
std::expected<StaticLevel, VoxelError> build_static_level_parallel(std::span<const Triangle> static_triangles,
                                                                   std::array<std::uint32_t, 3> dims, bool symmetry,
                                                                   const CoveredBox& covered, bool closed,
                                                                   std::span<const std::uint32_t> mask,
                                                                   const CellBox& cells,
                                                                   std::span<const Triangle> moving);

// Places the model and builds its static level; none when any step fails.
std::optional<StaticLevel> build_animation_static_level(const StaticLevelRequest& request);

}  // namespace kestrum
