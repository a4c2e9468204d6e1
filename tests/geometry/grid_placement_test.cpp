/*
 * Checks how a triangle mesh is carried into grid coordinates: centred on its bounding box,
 * turned, scaled and shifted to the grid origin. Every test starts from identity_placement() and
 * changes only the fields it is about. Whole-mesh tests call placed_triangles or
 * place_triangles_in_grid, while the window tests first build a transform with placement_transform
 * and pass it to place_window_triangles. Failures come back as error values, so the tests check
 * has_value() and, where it matters, which error was chosen.
 */
#include "geometry/voxel/grid_placement.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/par.hpp"
#include "support/voxel_fixtures.hpp"

namespace kestrum {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

GridPlacement identity_placement() { return test::identity_axes_placement({10.0, 20.0, 30.0}, 0.001, 100.0); }

TriangleMesh two_unit_cube() { return test::mesh_of(test::box_triangles({0, 0, 0}, {2, 2, 2})); }

// Compares with exact equality and no tolerance, so an expected literal must be the very float the
// placement rounds to.
bool has_vertex(const std::vector<Triangle>& tris, const Vertex& v) {
    for (const auto& t : tris)
        for (const auto& p : t.v)
            if (p == v) return true;
    return false;
}

TEST(GridPlacement, MapsCornersAroundTheOrigin) {
    auto placed = placed_triangles(two_unit_cube(), identity_placement());
    ASSERT_TRUE(placed.has_value());
    ASSERT_EQ(placed->size(), 12u);
    // The cube's centre (1, 1, 1) lands on the origin (10, 20, 30). This corner is +1 from the
    // centre on each axis, and 1 * 0.001 * 100 = 0.1, giving 10.1, 20.1, 30.1.
    EXPECT_TRUE(has_vertex(*placed, {10.1f, 20.1f, 30.1f}));
    EXPECT_TRUE(has_vertex(*placed, {9.9f, 19.9f, 29.9f}));
}

TEST(GridPlacement, TurnsModelAxesIntoTunnelAxes) {
    // Up +z, front -y: tunnel x is model +y, tunnel y is model +z, tunnel z is model +x.
    TriangleMesh mesh = test::mesh_of({{{Vertex{0, 0, 0}, Vertex{4, 0, 0}, Vertex{0, 2, 1}}}});
    GridPlacement gp = identity_placement();
    gp.up_axis = 2;
    gp.front_axis = 1;
    gp.unit_scale = 1.0;
    gp.resolution = 1.0;
    gp.origin = {0, 0, 0};
    auto placed = placed_triangles(mesh, gp);
    ASSERT_TRUE(placed.has_value());
    // Bounding-box centre (2, 1, 0.5) goes to the origin.
    EXPECT_EQ((*placed)[0].v[0], (Vertex{-1.0f, -0.5f, -2.0f}));
    // Model (4, 0, 0) less the centre is (2, -1, -0.5); taking y, z, x in that order gives (-1,
    // -0.5, 2).
    EXPECT_EQ((*placed)[0].v[1], (Vertex{-1.0f, -0.5f, 2.0f}));
    EXPECT_EQ((*placed)[0].v[2], (Vertex{1.0f, 0.5f, -2.0f}));
}

TEST(GridPlacement, RejectsInvalidPlacementValues) {
    struct Case {
        const char* name;
        // A plain function pointer accepts only lambdas without captures; kNaN and kInf work
        // inside them because they are namespace-scope constants.
        void (*change)(GridPlacement&);
        VoxelError expected;
    };
    const VoxelError invalid(VoxelErrorKind::InvalidPlacement);
    const std::vector<Case> cases = {
        {"zero reference length", [](GridPlacement& g) { g.reference_length = 0; }, invalid},
        {"negative reference length", [](GridPlacement& g) { g.reference_length = -1; }, invalid},
        {"infinite reference length", [](GridPlacement& g) { g.reference_length = kInf; }, invalid},
        {"NaN resolution", [](GridPlacement& g) { g.resolution = kNaN; }, invalid},
        {"zero resolution", [](GridPlacement& g) { g.resolution = 0; }, invalid},
        {"NaN origin", [](GridPlacement& g) { g.origin[1] = kNaN; }, invalid},
        {"coordinates beyond float range", [](GridPlacement& g) { g.resolution = 1e300; }, invalid},
        {"bad unit wins over bad length",
         [](GridPlacement& g) {
             // Both fields are bad here, so the expected error pins the order of the checks: the
             // unit is reported before the length.
             g.unit_scale = 0;
             g.reference_length = kNaN;
         },
         VoxelError::from_mesh(MeshError::InvalidUnit)},
        {"parallel axes", [](GridPlacement& g) { g.front_axis = 1; }, VoxelError::from_mesh(MeshError::ParallelAxes)},
    };
    for (const auto& c : cases) {
        // A fresh placement per case keeps one case's bad value from leaking into the next.
        GridPlacement gp = identity_placement();
        c.change(gp);
        std::vector<Triangle> out;
        auto r = place_triangles_in_grid(two_unit_cube(), gp, out);
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error(), c.expected) << c.name;
    }
}

TEST(GridPlacement, SubnormalLengthPassesTheChecks) {
    GridPlacement gp = identity_placement();
    // 1e-310 is below the smallest normal double but still positive. Both values shrink together
    // so that their ratio stays 1; a reciprocal such as 1 / 1e-310 would overflow to infinity.
    gp.reference_length = 1e-310;
    gp.resolution = 1e-310;
    EXPECT_TRUE(placed_triangles(two_unit_cube(), gp).has_value());
}

TEST(GridPlacement, EmptyMeshWithBoundsGivesEmptyOutput) {
    TriangleMesh mesh;
    mesh.min = {0, 0, 0};
    mesh.max = {1, 1, 1};
    // Starts with five stale triangles, so an empty result proves the output was cleared and not
    // just left alone.
    std::vector<Triangle> out(5);
    ASSERT_TRUE(place_triangles_in_grid(mesh, identity_placement(), out).has_value());
    EXPECT_TRUE(out.empty());
    // Having no triangles is not an error in itself, but a mesh whose bounds were never set is
    // refused.
    EXPECT_FALSE(place_triangles_in_grid(TriangleMesh{}, identity_placement(), out).has_value());
}

TEST(GridPlacement, OutputIsResizedToTheTriangleCount) {
    // Covers an output that starts empty, too short, exactly right and too long for the cube's 12
    // triangles.
    for (std::size_t before : {0u, 3u, 12u, 40u}) {
        std::vector<Triangle> out(before);
        ASSERT_TRUE(place_triangles_in_grid(two_unit_cube(), identity_placement(), out).has_value());
        EXPECT_EQ(out.size(), 12u);
        EXPECT_EQ(out, *placed_triangles(two_unit_cube(), identity_placement()));
    }
}

TEST(GridPlacement, SameResultForOneAndManyWorkers) {
    const TriangleMesh sphere = test::mesh_of(test::sphere_triangles({1, 2, 3}, 4.0, 60, 80));
    set_par_worker_cap(1);
    auto serial = placed_triangles(sphere, identity_placement());
    // The cap is global, so it goes back to 0 before any assertion can leave the test early and
    // affect later ones.
    set_par_worker_cap(0);
    auto parallel = placed_triangles(sphere, identity_placement());
    ASSERT_TRUE(serial.has_value());
    EXPECT_EQ(*serial, *parallel);
}

TEST(WindowTriangles, KeepsTrianglesReachingTheWindow) {
    const TriangleMesh mesh = test::mesh_of({{{Vertex{0, 0, 0}, Vertex{1, 0, 0}, Vertex{0, 1, 0}}},
                                             {{Vertex{0, 2, 0}, Vertex{1, 2, 0}, Vertex{0, 3, 0}}}});
    GridPlacement gp = identity_placement();
    gp.unit_scale = 1.0;
    gp.resolution = 1.0;
    gp.origin = {0, 0, 0};
    auto tf = placement_transform(mesh, gp);
    ASSERT_TRUE(tf.has_value());
    // Placed y ranges: [-1.5, -0.5] and [0.5, 1.5].
    const auto kept = [&](float y_min) {
        return place_window_triangles({}, mesh.triangles, {y_min, 10.0f, -10.0f, 10.0f}, 0, 2, 2, *tf);
    };
    ASSERT_TRUE(kept(-0.5f).has_value());
    // The first triangle's top edge lies exactly at -0.5, so touching the window's lower bound is
    // enough to be kept.
    EXPECT_EQ(kept(-0.5f)->size(), 2u);
    // One float step higher the first triangle, ending at -0.5, falls outside and only the second
    // remains.
    EXPECT_EQ(kept(std::nextafter(-0.5f, 1.0f))->size(), 1u);
    EXPECT_EQ(kept(1.6f)->size(), 0u);
}

TEST(WindowTriangles, ExcludedTrianglesAreNeverPlaced) {
    // Still finite as a float, whose largest value is about 3.4e38, but 3e38 times the resolution
    // of 10 is 3e39, which no float can hold.
    const float huge = 3e38f;
    const TriangleMesh mesh = test::mesh_of({{{Vertex{0, 0, 0}, Vertex{1, 0, 0}, Vertex{0, 1, 0}}},
                                             {{Vertex{huge, 0, 0}, Vertex{-huge, 0, 0}, Vertex{0, 1, 0}}}});
    GridPlacement gp = identity_placement();
    gp.unit_scale = 1.0;
    gp.resolution = 10.0;
    auto tf = placement_transform(mesh, gp);
    // The transform itself is valid, so the failure below arises only when the huge triangle is
    // placed.
    ASSERT_TRUE(tf.has_value());
    const TriangleWindow everywhere{-1e30f, 1e30f, -1e30f, 1e30f};
    auto unexcluded = place_window_triangles({}, mesh.triangles, everywhere, 0, 2, 2, *tf);
    ASSERT_FALSE(unexcluded.has_value());
    EXPECT_EQ(unexcluded.error(), VoxelError(VoxelErrorKind::InvalidPlacement));
    // Covers index 1, the huge triangle. With it skipped the same call succeeds, which shows
    // exclusion is applied before the coordinates are checked.
    const std::vector<IndexRange> excluded = {{1, 2}};
    auto kept = place_window_triangles(excluded, mesh.triangles, everywhere, 0, 5, 2, *tf);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->size(), 1u);
}

}  // namespace
}  // namespace kestrum
