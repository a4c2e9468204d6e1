#pragma once
// Finds static geometry of an animated model, prepared earlier or still being built in
// the background, that serves the levels about to be built.
#include <memory>
#include <span>

#include "geometry/mesh/mesh.hpp"
#include "geometry/voxel/grid_placement.hpp"
#include "refine/ahead/static_geometry.hpp"

namespace kestrum {

// A level's grid as the reuse test compares it (the placement is tested by the anchor).
using GridDescription = StaticLevelKey;

// Equal dims, flags and covered boxes; two absent covered boxes match whatever corners
// they carry.
bool grid_descriptions_match(std::span<const GridDescription> a, std::span<const GridDescription> b);

// The first vertex of the lowest-numbered triangle outside every range; none when every
// triangle moves.
std::optional<std::array<double, 3>> static_anchor(const TriangleMesh& mesh, std::span<const AnimationEntry> ranges);

// Whether `candidate` was built for the `wanted` key and still sits where the current
// placements put the model: its anchor must move by less than 0.001 cells on every level.
bool static_geometry_matches(const StaticGeometry& candidate, const TriangleMesh& mesh,
                             std::span<const GridPlacement> placements, const StaticBuildSummary& wanted);

// The kept static geometry, or else the result of the pending background build (waited
// for, unless this thread builds positions ahead), when it matches; never builds any.
std::shared_ptr<const StaticGeometry> reuse_static_geometry_ahead(const TriangleMesh& mesh,
                                                                  std::span<const GridPlacement> placements,
                                                                  const StaticBuildSummary& wanted);

}  // namespace kestrum
