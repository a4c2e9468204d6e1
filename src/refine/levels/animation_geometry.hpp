#pragma once
// The geometry of a new position of an animated model without a full rebuild: a position
// a background thread built ahead is taken from the stock, or the levels are rebuilt from
// the previous position kept in LastGeometry, only where the moving parts change (the
// split build on the level workers, or with KESTRUM_BOX_INCREMENTAL only near the window
// the moving parts sweep). On the thread that builds positions ahead a finished position
// goes into the stock instead of being returned.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "geometry/mesh/mesh.hpp"
#include "refine/levels/level_geometry_assembly.hpp"
#include "refine/levels/refinement_geometry.hpp"
#include "refine/levels/refinement_geometry_build.hpp"
#include "refine/plan/refinement_plan.hpp"

namespace kestrum {

// What every level of one build shares.
struct GeometryBuildLevels {
    std::vector<LevelBuildParams> params;
    std::vector<LevelKey> keys;
    std::vector<ParentBoxLayout> layouts;
};

// One refinement geometry build's inputs, as its paths see them.
struct GeometryBuildRequest {
    const TriangleMesh& mesh;
    const RefinementPlan& plan;
    const GeometryBuildLevels& levels;
    double sharp_cosine = 0.0;
};

using SharedBands = std::shared_ptr<const std::vector<std::vector<std::uint8_t>>>;

// The levels of one position.
struct PositionGeometry {
    SharedLattices lattices;
    SharedNormals normals;
};

// Replaces LastGeometry with this build's position. Without a fingerprint the mesh is
// hashed.
void record_last_geometry(const GeometryBuildRequest& request, const PositionGeometry& position, SharedBands bands,
                          std::uint8_t fill_mode, std::optional<std::uint64_t> fingerprint = std::nullopt);

// The position built ahead for this model, this plan and this cosine, taken out of the
// stock and recorded as the last geometry; none on a miss (after waiting for a build ahead
// of the same model that is in flight, unless KESTRUM_PREFETCH_NOWAIT is set).
std::optional<PositionGeometry> take_position_built_ahead(const GeometryBuildRequest& request);

// What the incremental builds came to.
struct IncrementalBuild {
    enum class Outcome {
        NoPreviousPosition,  // the caller builds every level from scratch
        Built,               // `position` holds the new levels, recorded as the last geometry
        StoredAhead,         // built ahead: the position went into the stock
    };
    Outcome outcome = Outcome::NoPreviousPosition;
    PositionGeometry position;
};

// Rebuilds the levels from the previous position when there is one (after a miss of the
// same-model lookup). On the building-ahead thread a missing previous position or missing
// static data is an error.
std::expected<IncrementalBuild, GeometryBuildError> build_from_previous_position(const GeometryBuildRequest& request);

}  // namespace kestrum
