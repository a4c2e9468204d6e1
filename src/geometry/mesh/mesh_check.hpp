#pragma once
// The check every imported model passes once: duplicate triangles are removed, open
// and over-shared edges are counted, and the mirror symmetry of the placed model
// about the tunnel's centre plane across the flow is measured.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "geometry/mesh/edge_analysis.hpp"
#include "geometry/mesh/mesh.hpp"

namespace kestrum {

struct MeshCheckResult {
    std::optional<std::string> note;  // shown to the user when the model may give wrong forces
    std::optional<double> asymmetry;  // fraction of solid cells whose mirror image is not solid
};

// Nine coordinate bit patterns, zeros unsigned, vertices in ascending order: equal for
// the same triangle whatever the order its vertices were listed in.
using CanonicalTriangleKey = std::array<std::uint32_t, 9>;

CanonicalTriangleKey canonical_triangle_key(const Triangle& triangle);

// Inserts the triangle's key; true when it was not there before.
bool insert_canonical_triangle(std::set<CanonicalTriangleKey>& keys, const Triangle& triangle);

// The console line and the user note of the edge check; an analysis that failed is
// reported as such, never as a closed model.
struct EdgeCheckReport {
    std::string line;
    std::optional<std::string> note;
};

EdgeCheckReport edge_check_report(std::uint64_t removed, const std::expected<EdgeAnalysis, VoxelError>& edges);

// Removes duplicate triangles from the mesh (keeping the first of each), reports edge
// counts and symmetry on the console. Never fails.
MeshCheckResult prepare_model(TriangleMesh& mesh, double unit_scale, std::string_view up_axis,
                              std::string_view front_axis);

}  // namespace kestrum
