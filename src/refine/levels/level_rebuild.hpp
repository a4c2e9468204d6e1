#pragma once
// One refinement level rebuilt for a new pose of an animated model's moving parts, from
// the level's previous lattice and normals. Only the cells near the moving triangles
// (before or after the move) and the cells whose class changed are "dirty"; their wall
// cells get new links and normals, every other wall cell keeps its previous records.
//
// The new links come either from the level's static data of the animation plus the
// moving triangles (the split path) or from the whole model's triangles near the dirty
// wall cells (the long way).
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "core/shared_state.hpp"
#include "geometry/mesh/mesh.hpp"
#include "geometry/voxel/grid_placement.hpp"
#include "geometry/voxel/solid_fill.hpp"
#include "geometry/voxel/voxel_error.hpp"
#include "geometry/wall/wall_normals.hpp"
#include "moving/static_level.hpp"
#include "refine/ahead/static_geometry.hpp"
#include "refine/levels/refinement_geometry.hpp"
#include "refine/plan/refinement_plan.hpp"

namespace kestrum {

// What one level's rebuild produces.
struct LevelBuild {
    LevelLattice lattice;
    LevelNormals normals;
    // Made by this build when the level had no static data, the split is on and the
    // animation sweep box is known.
    std::optional<StaticLevel> static_data;
    // One byte per cell, 1 near the new moving triangles; handed back as the previous band
    // of the next rebuild.
    std::vector<std::uint8_t> band;
};

// What every level of one rebuild shares; all borrowed.
struct LevelBuildContext {
    // The animation's static geometry, when there is one; level i has static data when i
    // is below the number of its levels.
    const StaticGeometry* static_geometry = nullptr;
    // Where the previous position sat in each level's grid (the current axes, the
    // previous scale, resolution and origin).
    std::span<const GridPlacement> previous_placements;
    // The moving triangles in the previous pose, with the previous mesh bounds.
    const TriangleMesh* old_moving = nullptr;
    // The moving triangles in the new pose, with the current mesh bounds.
    const TriangleMesh* new_moving = nullptr;
    // The band of each level's previous moving triangles, when kept.
    const std::vector<std::vector<std::uint8_t>>* previous_bands = nullptr;
    std::uint8_t fill_mode = 0;  // of the previous masks
    // The whole model, static and moving parts in the new pose.
    const TriangleMesh* mesh = nullptr;
    WallNormalOptions normal_options;
    bool split = false;
    std::optional<SweepBox> animation_sweep_box;
    std::span<const AnimationEntry> previous_entries;
};

// The static data of level `level`, or none.
const StaticLevel* level_static_data(const LevelBuildContext& context, std::size_t level);

using LevelBuildResult = std::expected<LevelBuild, VoxelError>;

// Rebuilds level `index` for the new pose.
LevelBuildResult build_level_geometry(const LevelBuildContext& context, std::size_t index,
                                      const RefinementLevel& level, const LevelBuildParams& params,
                                      const LevelLattice& previous_lattice, const LevelNormals& previous_normals);

// One level worker per level (as many as the shortest list), all at once; the results in
// level order. A worker that fails abnormally stops the caller with "level worker panicked".
std::vector<LevelBuildResult> level_workers(std::span<const RefinementLevel> levels,
                                            std::span<const LevelBuildParams> params,
                                            std::span<const LevelLattice> previous_lattices,
                                            std::span<const LevelNormals> previous_normals,
                                            const LevelBuildContext& context);

// The indices (into the model mesh) of the placed triangles [first, end) whose cell box,
// widened by two cells and clamped to the grid, holds a cell with a nonzero keep byte.
std::vector<std::uint64_t> near_triangle_filter_chunk(std::span<const Triangle> placed, std::size_t first,
                                                      std::size_t end, const std::array<std::uint32_t, 3>& dims,
                                                      std::span<const std::uint8_t> keep,
                                                      std::span<const std::uint64_t> mesh_indices);

// A crossing of a row's centre line, tagged with the closed shell of its triangle.
struct ShellCrossing {
    std::uint32_t shell = 0;
    float x = 0.0f;
};
using RowCrossings = std::unordered_map<std::uint64_t, std::vector<ShellCrossing>>;

// The crossings of the placed triangles per row index y + ny z, tagged with their shells
// numbered from `first_shell`.
RowCrossings shell_row_crossings(std::span<const Triangle> placed, std::uint32_t ny, std::uint32_t nz,
                                 std::uint32_t first_shell);

// Solid cells (mask word 1) of every row: the static and moving crossings of each shell,
// joined and sorted, taken in pairs (c0, c1), each making solid the cells whose centre lies
// in [c0, c1); an odd last crossing of a shell is dropped. A cell is solid inside any
// shell, so shells that cut into each other do not cancel.
std::vector<std::uint32_t> solid_rows_of_crossings(const ColumnCrossingTable& fixed, const RowCrossings& moving,
                                                   const std::array<std::uint32_t, 3>& dims);

}  // namespace kestrum
