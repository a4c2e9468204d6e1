#pragma once
// Vertex clustering of moving meshes: the corners of a fine moving mesh that fall into one
// cluster cell become one vertex at their mean position. The clustering decision (the plan)
// is kept process-wide, so every later pose of the same animation only recomputes the
// mean positions.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/shared_state.hpp"
#include "core/shared_store.hpp"
#include "core/triangle.hpp"

namespace kestrum {

struct VertexClusterPlan {
    std::vector<AnimationEntry> ranges;  // the moving-triangle ranges it was made for
    std::uint64_t model_triangle_count = 0;
    double size = 0.0;  // cluster cell edge, model units
    std::vector<std::uint32_t> corner_clusters;               // three per processed triangle
    std::vector<std::array<std::uint32_t, 3>> kept_triangles;  // cluster ids, input corner order
    std::uint64_t cluster_count = 0;
};

using VertexClusterPlanCache = SharedStore<std::shared_ptr<const VertexClusterPlan>>;

// The process-wide plan of the animated model; a caller applying a plan keeps its own
// reference, so a plan replaced meanwhile stays valid for it.
VertexClusterPlanCache& vertex_cluster_plan_cache();

// The kept triangles of the plan with every corner at the mean of its cluster; none when
// the triangles do not match the plan's corner count.
std::optional<std::vector<Triangle>> cluster_mean_positions(const VertexClusterPlan& plan,
                                                            std::span<const Triangle> triangles);

}  // namespace kestrum
