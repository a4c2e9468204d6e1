#pragma once
// The last two steps of a refinement geometry build: the level boxes are checked against
// their parents, and the per-level builder output becomes the records the solvers get.
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "geometry/mesh/mesh.hpp"
#include "refine/levels/refinement_geometry.hpp"
#include "refine/plan/refinement_plan.hpp"

namespace kestrum {

// How a child level sits in its parent; one per consecutive level pair.
struct ParentBoxLayout {
    std::uint32_t parent_nx = 0, parent_ny = 0, parent_nz = 0;
    std::uint32_t box_lo_x = 0, box_lo_y = 0, box_lo_z = 0;
    std::uint32_t box_size_x = 0, box_size_y = 0, box_size_z = 0;
    std::uint32_t ghost_x = 1, ghost_y = 1, ghost_z = 1;
    std::uint32_t child_nx = 0, child_ny = 0, child_nz = 0;
    std::uint8_t on_floor = 0;
    std::uint8_t on_symmetry = 0;
};

// Each dimension in 3..2147483646 and at most (2^32 - 1) / 28 cells, so that every
// link-word index of a level fits 32 bits.
bool level_grid_within_limit(std::uint64_t nx, std::uint64_t ny, std::uint64_t nz);

std::expected<ParentBoxLayout, std::string> check_refinement_parent_box(const RefinementLevel& parent,
                                                                        const RefinementLevel& child);

using SharedLattices = std::shared_ptr<const std::vector<LevelLattice>>;
using SharedNormals = std::shared_ptr<const std::vector<LevelNormals>>;

// One LevelGeometry per level held by all of plan, params, lattices and normals. Prints
// the "GEOM HASH" line when KESTRUM_GEOM_HASH is set (not on a building-ahead thread).
std::expected<std::vector<LevelGeometry>, std::string> assemble_level_geometry(
    const TriangleMesh& mesh, const RefinementPlan& plan, std::span<const LevelBuildParams> params,
    std::span<const ParentBoxLayout> layouts, SharedLattices lattices, SharedNormals normals);

// 64-bit FNV-1a over whole 32-bit words.
std::uint64_t fnv1a_words(std::span<const std::uint32_t> words);

// The content hash of one level's mask, link words and normal values.
std::uint64_t level_geometry_hash(const LevelLattice& lattice, const LevelNormals& normals);

}  // namespace kestrum
