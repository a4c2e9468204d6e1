#include "moving/vertex_clustering.hpp"

#include <gtest/gtest.h>

namespace kestrum {
namespace {

TEST(ClusterMeanPositions, CornersOfOneClusterMeetAtTheirMean) {
    // Two triangles sharing an edge whose copies differ slightly; clusters 0 and 1 weld them.
    const std::vector<Triangle> triangles{
        Triangle{{Vertex{0.0f, 0.0f, 0.0f}, Vertex{1.0f, 0.0f, 0.0f}, Vertex{0.0f, 1.0f, 0.0f}}},
        Triangle{{Vertex{1.2f, 0.0f, 0.0f}, Vertex{1.0f, 1.0f, 0.0f}, Vertex{0.0f, 1.2f, 0.0f}}},
    };
    VertexClusterPlan plan;
    plan.corner_clusters = {0, 1, 2, 1, 3, 2};
    plan.kept_triangles = {{0, 1, 2}, {1, 3, 2}};
    plan.cluster_count = 4;
    const auto clustered = cluster_mean_positions(plan, triangles);
    ASSERT_TRUE(clustered);
    ASSERT_EQ(clustered->size(), 2u);
    EXPECT_EQ((*clustered)[0].v[1], (Vertex{1.1f, 0.0f, 0.0f}));
    EXPECT_EQ((*clustered)[1].v[0], (Vertex{1.1f, 0.0f, 0.0f}));
    EXPECT_EQ((*clustered)[1].v[2], (Vertex{0.0f, 1.1f, 0.0f}));
    EXPECT_EQ((*clustered)[0].v[0], (Vertex{0.0f, 0.0f, 0.0f}));
}

TEST(ClusterMeanPositions, WrongTriangleCountGivesNone) {
    VertexClusterPlan plan;
    plan.corner_clusters = {0, 1, 2};
    plan.kept_triangles = {{0, 1, 2}};
    plan.cluster_count = 3;
    EXPECT_FALSE(cluster_mean_positions(plan, std::vector<Triangle>(2)));
    plan.corner_clusters = {0, 1, 7};  // an id beyond the cluster count
    EXPECT_FALSE(cluster_mean_positions(plan, std::vector<Triangle>(1)));
}

}  // namespace
}  // namespace kestrum
