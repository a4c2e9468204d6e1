/*
 * Checks that triangle corners falling into one cluster cell are merged at their mean, and that
 * triangles which collapse or repeat are dropped. A size is first derived from the grid cell, the
 * switch and the environment; a plan then assigns corners to clusters, and each pose gets its
 * positions by averaging under that plan. The grouped variant is checked on its own, with clusters
 * kept apart by group. The tests share process state: environment variables, the clustering switch
 * and the remembered plan, so each one has to set or restore what it depends on.
 */
#include "moving/vertex_clustering.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "geometry/voxel/grid_placement.hpp"
#include "support/scoped_env.hpp"

namespace kestrum {
namespace {

// Cluster 1 holds corner 1 of the first triangle and corner 0 of the second, so x becomes (1.0 +
// 1.2) / 2 = 1.1 in both. Cluster 2 does the same in y.
TEST(ClusterMeanPositions, CornersOfOneClusterMeetAtTheirMean) {
    // Two triangles sharing an edge whose copies differ slightly; clusters 0 and 1 weld them.
    const std::vector<Triangle> triangles{
        Triangle{{Vertex{0.0f, 0.0f, 0.0f}, Vertex{1.0f, 0.0f, 0.0f}, Vertex{0.0f, 1.0f, 0.0f}}},
        Triangle{{Vertex{1.2f, 0.0f, 0.0f}, Vertex{1.0f, 1.0f, 0.0f}, Vertex{0.0f, 1.2f, 0.0f}}},
    };
    VertexClusterPlan plan;
    // One id per corner, three in a row per triangle. The kept triangles below hold cluster ids
    // too, not corner numbers.
    plan.corner_clusters = {0, 1, 2, 1, 3, 2};
    plan.kept_triangles = {{0, 1, 2}, {1, 3, 2}};
    plan.cluster_count = 4;
    const auto clustered = cluster_mean_positions(plan, triangles);
    ASSERT_TRUE(clustered);
    ASSERT_EQ(clustered->size(), 2u);
    EXPECT_EQ((*clustered)[0].v[1], (Vertex{1.1f, 0.0f, 0.0f}));
    EXPECT_EQ((*clustered)[1].v[0], (Vertex{1.1f, 0.0f, 0.0f}));
    EXPECT_EQ((*clustered)[1].v[2], (Vertex{0.0f, 1.1f, 0.0f}));
    // A cluster with a single corner returns that corner's position unchanged.
    EXPECT_EQ((*clustered)[0].v[0], (Vertex{0.0f, 0.0f, 0.0f}));
}

// Three corner ids describe one triangle, so two triangles do not fit the plan. In the second half
// the count fits and the kept triangle is valid, which leaves the corner id 7 against 3 clusters
// as the only ground for refusal.
TEST(ClusterMeanPositions, WrongTriangleCountGivesNone) {
    VertexClusterPlan plan;
    plan.corner_clusters = {0, 1, 2};
    plan.kept_triangles = {{0, 1, 2}};
    plan.cluster_count = 3;
    EXPECT_FALSE(cluster_mean_positions(plan, std::vector<Triangle>(2)));
    plan.corner_clusters = {0, 1, 7};  // an id beyond the cluster count
    EXPECT_FALSE(cluster_mean_positions(plan, std::vector<Triangle>(1)));
}

// The finest level's placement for cells of `cell_mm` millimetres of a model in metres.
GridPlacement finest_with_cell(double cell_mm) {
    // The cell is the reference length over the resolution: 4 mm gives 1000 / 4 = 250 cells on 1
    // m.
    GridPlacement placement;
    placement.unit_scale = 1.0;
    placement.reference_length = 1.0;
    placement.resolution = 1000.0 / cell_mm;
    return placement;
}

// Holds the three variables unset for its lifetime, so that settings of the calling shell cannot
// change the expected sizes. A test that sets one of them declares its own ScopedEnv afterwards,
// which is then destroyed first.
struct ClusterEnv {
    ScopedEnv cluster{"KESTRUM_CLUSTER", std::nullopt};
    ScopedEnv min_mm{"KESTRUM_CLUSTER_MIN_MM", std::nullopt};
    ScopedEnv max_mm{"KESTRUM_CLUSTER_MAX_MM", std::nullopt};
};

// Holds only while no earlier test leaves the switch changed. The default 0.125 is a fraction of
// the cell, not a length.
TEST(VertexClusterLimits, TheSwitchIsOnWhenTheProcessStarts) {
    ClusterEnv env;
    EXPECT_TRUE(cluster_moving_switch());
    EXPECT_EQ(vertex_cluster_size(), 0.125);
}

// The size is fraction times cell, cut to the upper limit, and there is none below the lower
// limit. A fraction that parses wins over the switch, which is why "1" gives a size with the
// switch off. In the last case 0.125 * 8 mm gives 1 mm, or 0.001 model units.
TEST(VertexClusterLimits, SizeFollowsTheSwitchTheCellAndTheLimits) {
    struct Case {
        const char* what;
        bool switch_on;
        std::optional<std::string> cluster, max_mm;
        double cell_mm;
        std::optional<double> size;  // model units (metres)
    };
    const Case cases[] = {
        {"switch off, nothing set", false, std::nullopt, std::nullopt, 4.0, std::nullopt},
        {"switch on, 4 mm cell: 0.5 mm, the lower limit itself", true, std::nullopt, std::nullopt, 4.0, 0.0005},
        {"switch on, 3.9 mm cell: 0.4875 mm is below the limit", true, std::nullopt, std::nullopt, 3.9, std::nullopt},
        {"a large fraction is held to the 2 mm upper limit", false, "1", std::nullopt, 4.0, 0.002},
        {"an unparsable upper limit is 2 mm", false, "1", "2mm", 4.0, 0.002},
        {"a parsed upper limit", false, "1", "3", 4.0, 0.003},
        {"a negative fraction switches clustering off", true, "-0.5", std::nullopt, 40.0, std::nullopt},
        {"an unparsable fraction falls back to the switch", true, "x", std::nullopt, 8.0, 0.001},
    };
    const bool before = cluster_moving_switch();
    for (const Case& c : cases) {
        ClusterEnv env;
        ScopedEnv cluster("KESTRUM_CLUSTER", c.cluster);
        ScopedEnv max_mm("KESTRUM_CLUSTER_MAX_MM", c.max_mm);
        set_cluster_moving_switch(c.switch_on);
        const auto size = vertex_cluster_limits(finest_with_cell(c.cell_mm));
        // Restored before the assertions, because a failing ASSERT_EQ leaves the test at once and
        // later tests would see the changed switch.
        set_cluster_moving_switch(before);
        ASSERT_EQ(size.has_value(), c.size.has_value()) << c.what;
        if (size) {
            EXPECT_NEAR(*size, *c.size, 1e-12) << c.what;
        }
    }
}

TEST(VertexClusterLimits, UnitMustBePositive) {
    ClusterEnv env;
    ScopedEnv cluster("KESTRUM_CLUSTER", "0.25");
    GridPlacement placement = finest_with_cell(4.0);
    placement.unit_scale = 0.001;  // a model in millimetres: 1 mm is 1 model unit
    ASSERT_TRUE(vertex_cluster_limits(placement));
    EXPECT_NEAR(*vertex_cluster_limits(placement), 1.0, 1e-12);
    placement.unit_scale = 0.0;
    EXPECT_FALSE(vertex_cluster_limits(placement));
}

Triangle tri(Vertex a, Vertex b, Vertex c) { return Triangle{{a, b, c}}; }

// Means are compared with a tolerance, since decimal coordinates such as 0.1f and 0.3f are not
// exact in binary.
void expect_near(const Vertex& got, const Vertex& want) {
    for (int a = 0; a < 3; ++a) EXPECT_NEAR(got[a], want[a], 1e-6) << "axis " << a;
}

// Runs the plan and returns what it printed.
std::string plan_output(std::span<const AnimationEntry> ranges, std::uint64_t count, std::span<const Triangle> moving,
                        double size, std::vector<Triangle>* out = nullptr) {
    // The console line is how the tests tell a new plan from a reused one: reuse prints nothing.
    testing::internal::CaptureStdout();
    auto clustered = vertex_clustering_plan(ranges, count, moving, size);
    if (out) *out = std::move(clustered);
    return testing::internal::GetCapturedStdout();
}

TEST(VertexClusteringPlan, CollapsedAndRepeatedTrianglesAreDropped) {
    // Cluster cells of 1 unit. Triangle 0 is kept; 1 repeats its clusters in another corner
    // order; 2 has all corners in one cell; 3 has two corners in one cell.
    const std::vector<Triangle> moving{
        tri({0.1f, 0.1f, 0.1f}, {1.1f, 0.1f, 0.1f}, {0.1f, 1.1f, 0.1f}),
        tri({1.3f, 0.3f, 0.3f}, {0.3f, 0.3f, 0.3f}, {0.3f, 1.3f, 0.3f}),
        tri({5.1f, 5.1f, 5.1f}, {5.2f, 5.2f, 5.2f}, {5.3f, 5.3f, 5.3f}),
        tri({7.1f, 0.1f, 0.1f}, {7.9f, 0.1f, 0.1f}, {8.1f, 0.1f, 0.1f}),
    };
    // The range counts triangles of the whole model, while `moving` holds just those four,
    // starting at index 0.
    const std::vector<AnimationEntry> ranges{{10, 14}};
    std::vector<Triangle> out;
    const std::string printed = plan_output(ranges, 20, moving, 1.0, &out);
    // The printed size is the given size times 1000, so 1.0 shows as 1000.00 mm.
    EXPECT_THAT(printed, testing::MatchesRegex(
                             "Animation geometry: vertex clustering plan 1000.00 mm: 4 -> 1 moving triangles in [0-9]+ ms\n"));
    ASSERT_EQ(out.size(), 1u);
    // The first triangle's corner order, each corner the mean of the two corners in its cell.
    expect_near(out[0].v[0], {0.2f, 0.2f, 0.2f});
    // The dropped triangle 1 still counts towards the mean: (1.1 + 1.3) / 2 = 1.2.
    expect_near(out[0].v[1], {1.2f, 0.2f, 0.2f});
    expect_near(out[0].v[2], {0.2f, 1.2f, 0.2f});
}

TEST(VertexClusteringPlan, CornersOfTwoRangesAtOnePlaceStayApart) {
    const Triangle t = tri({0.1f, 0.1f, 0.1f}, {1.1f, 0.1f, 0.1f}, {0.1f, 1.1f, 0.1f});
    const Triangle u = tri({0.3f, 0.3f, 0.3f}, {1.3f, 0.3f, 0.3f}, {0.3f, 1.3f, 0.3f});
    const std::vector<Triangle> moving{t, u};
    std::vector<Triangle> out;
    // One range: u repeats t's clusters and goes; two ranges: both stay, unmoved.
    plan_output(std::vector<AnimationEntry>{{0, 2}}, 8, moving, 1.0, &out);
    EXPECT_EQ(out.size(), 1u);
    // The moving triangles lie back to back in range order, so u is moving[1] although its model
    // index is 5. With the ranges apart, each cluster has one corner and positions stay exact.
    plan_output(std::vector<AnimationEntry>{{0, 1}, {5, 6}}, 8, moving, 1.0, &out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].v[0], t.v[0]);
    EXPECT_EQ(out[1].v[0], u.v[0]);
}

// The remembered plan outlives a test, so the first call must use a range, count and size that
// differ from the last plan made before it, or it would print nothing.
TEST(VertexClusteringPlan, IsMadeOnceForTheSameRangesCountAndSize) {
    const std::vector<Triangle> moving{tri({0.1f, 0.1f, 0.1f}, {1.1f, 0.1f, 0.1f}, {0.1f, 1.1f, 0.1f})};
    const std::vector<AnimationEntry> ranges{{3, 4}};
    EXPECT_FALSE(plan_output(ranges, 30, moving, 0.5).empty());
    // A moved pose under the same plan: no new plan, the vertices follow the pose.
    const std::vector<Triangle> moved{tri({2.1f, 0.1f, 0.1f}, {3.1f, 0.1f, 0.1f}, {2.1f, 1.1f, 0.1f})};
    std::vector<Triangle> out;
    EXPECT_EQ(plan_output(ranges, 30, moved, 0.5, &out), "");
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].v[0], moved[0].v[0]);

    struct Change {
        const char* what;
        std::vector<AnimationEntry> ranges;
        std::uint64_t count;
        double size;
    };
    // Each row differs from the plan before it in one value only, so each value is shown to force
    // a new plan by itself. The last row moves the size by the smallest possible step, so sizes
    // must be compared exactly.
    const Change changes[] = {
        {"another range", {{2, 3}}, 30, 0.5},
        {"another model triangle count", {{2, 3}}, 31, 0.5},
        {"another size", {{2, 3}}, 31, std::nextafter(0.5, 1.0)},
    };
    for (const Change& c : changes) {
        EXPECT_FALSE(plan_output(c.ranges, c.count, moving, c.size).empty()) << c.what;
        // The repeated call shows that the new plan is now the one remembered.
        EXPECT_EQ(plan_output(c.ranges, c.count, moving, c.size), "") << c.what;
    }
}

// Cells are 2 units wide and a cluster belongs to one group. The output keeps the input order of
// the surviving triangles.
TEST(ClusterGroupedTriangles, GroupsStayApartAndCollapsedTrianglesGo) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<GroupedTriangle> triangles{
        {tri({0.1f, 0.1f, 0.1f}, {2.1f, 0.1f, 0.1f}, {0.1f, 2.1f, 0.1f}), 0},
        // the same clusters in group 1: kept, its corners not merged with group 0
        {tri({0.5f, 0.5f, 0.5f}, {2.5f, 0.5f, 0.5f}, {0.5f, 2.5f, 0.5f}), 1},
        // group 0 again, other corner order: a duplicate
        {tri({2.3f, 0.3f, 0.3f}, {0.3f, 0.3f, 0.3f}, {0.3f, 2.3f, 0.3f}), 0},
        // all corners in one cell
        {tri({8.1f, 8.1f, 8.1f}, {8.2f, 8.2f, 8.2f}, {8.3f, 8.3f, 8.3f}), 0},
        // a NaN coordinate quantises to 0, joining the cell of (0.1, 0.1, 0.1) on that axis
        {tri({nan, 0.2f, 0.2f}, {4.1f, 4.1f, 4.1f}, {4.1f, 6.1f, 4.1f}), 2},
    };
    const auto out = cluster_grouped_triangles(triangles, 2.0f);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].group, 0u);
    expect_near(out[0].triangle.v[0], {0.2f, 0.2f, 0.2f});  // mean with the duplicate's corner
    expect_near(out[0].triangle.v[1], {2.2f, 0.2f, 0.2f});
    EXPECT_EQ(out[1].group, 1u);
    EXPECT_EQ(out[1].triangle.v[0], (Vertex{0.5f, 0.5f, 0.5f}));
    EXPECT_EQ(out[2].group, 2u);
    // The NaN corner is alone in its cluster because group 2 has no other corner there, so its
    // mean stays NaN and the corners of group 0 are not affected. Its triangle survives as its
    // corners fall into three different cells.
    EXPECT_TRUE(std::isnan(out[2].triangle.v[0][0]));
}

}  // namespace
}  // namespace kestrum
