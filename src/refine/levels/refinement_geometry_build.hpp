#pragma once
// The geometry of every level of a refinement plan for one model: masks, link records and
// wall normals, ready for the flow solvers. Building it is expensive, so the build first
// reuses what is known (the geometry of the last build when the same model comes again
// with the same plan) and otherwise builds all levels and records them for next time.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "geometry/mesh/mesh.hpp"
#include "geometry/voxel/voxel.hpp"
#include "geometry/voxel/voxel_error.hpp"
#include "refine/ahead/static_geometry.hpp"
#include "refine/ahead/window_ahead_prefetch.hpp"
#include "refine/levels/refinement_geometry.hpp"
#include "refine/plan/refinement_plan.hpp"

namespace kestrum {

// Wheels standing on the floor, voxelised as plinths on the levels that rest on the floor;
// `plinth` also bridges the floor gaps under the model (a moving floor with wheel contact).
struct WheelSet {
    std::vector<WheelPlinth> entries;
    std::uint8_t plinth = 0;
};

// The thread bodies of animated models that other parts of the program provide; without
// one the static levels are built by `animation_static_level`.
struct GeometryBuildServices {
    StaticLevelBuilder static_level;
};

struct GeometryBuildError {
    std::string text;
    std::optional<VoxelError> voxel;  // set when a voxelisation pass failed
};

inline std::string message(const GeometryBuildError& error) { return error.text; }

// One LevelGeometry per level of the plan, coarse level first. `sharp_cosine` is the
// crease threshold of the wall normals (0.766 for Fast and Mid).
std::expected<std::vector<LevelGeometry>, GeometryBuildError> build_refinement_geometry(
    const TriangleMesh& mesh, const RefinementPlan& plan, const ModelAxes& axes, bool symmetry,
    FloorKind floor_kind, const WheelSet& wheels, double sharp_cosine,
    const GeometryBuildServices& services = {});

// The cells of a level that its child level covers, as the link pass skips them.
LinkSkipBox child_skip_box(const LevelBuildParams& params);

// Strips of every wall-normal pass of the build: two per processor.
std::uint64_t wall_normal_strips();

}  // namespace kestrum
