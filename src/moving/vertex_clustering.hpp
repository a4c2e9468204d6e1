#pragma once
// Vertex clustering of moving meshes: the corners of a fine moving mesh that fall into one
// cluster cell become one vertex at their mean position. The clustering decision (the plan)
// is kept process-wide, so every later pose of the same animation only recomputes the
// mean positions.
#include <array>
#include <cstdint>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/shared_state.hpp"
#include "core/shared_store.hpp"
#include "core/triangle.hpp"

namespace kestrum {

struct GridPlacement;

// A moving triangle in lattice coordinates with the part group it moves with.
struct GroupedTriangle {
    Triangle triangle;
    std::uint32_t group = 0;
};

// The process-wide "cluster moving parts" switch that the Blender link sets; on from the
// start of the process until the link says otherwise.
void set_cluster_moving_switch(bool on);
bool cluster_moving_switch();

// The cluster size as a fraction of the finest cell: KESTRUM_CLUSTER when it parses,
// else 0.125 with the switch on and 0 with it off. 0 or less means no clustering.
double vertex_cluster_size();

// The smallest cluster in millimetres: KESTRUM_CLUSTER_MIN_MM, 0.5 by default.
double cluster_min_mm();

// The largest cluster in millimetres: KESTRUM_CLUSTER_MAX_MM, 2 by default.
double cluster_max_mm();

// The cluster size in millimetres for a finest cell of `cell_mm`: the fraction of the cell,
// at most the upper limit; none when clustering is off or the size is below the lower limit.
std::optional<double> cluster_size_mm(double cell_mm);

// The cluster size in model units for the finest level's placement; none when clustering
// is off, the size falls below the lower limit or the unit is not above 0.
std::optional<double> vertex_cluster_limits(const GridPlacement& finest);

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

// The moving triangles (those of `ranges`, range after range, unplaced) with their
// corners moved to the means of their clusters. The plan is made once per set of ranges,
// model triangle count and size and kept process-wide; it is printed when made.
std::vector<Triangle> vertex_clustering_plan(std::span<const AnimationEntry> ranges,
                                             std::uint64_t model_triangle_count,
                                             std::span<const Triangle> moving, double size);

// Clusters triangles in lattice cells; corners of different groups never merge.
std::vector<GroupedTriangle> cluster_grouped_triangles(std::span<const GroupedTriangle> triangles, float size);

// The kept triangles of the plan with every corner at the mean of its cluster; none when
// the triangles do not match the plan's corner count.
std::optional<std::vector<Triangle>> cluster_mean_positions(const VertexClusterPlan& plan,
                                                            std::span<const Triangle> triangles);

}  // namespace kestrum
