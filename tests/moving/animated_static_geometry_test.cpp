/*
 * Checks hand-worked cases of fitting triangles to a cell lattice: model boxes become clamped cell
 * ranges, points move into lattice coordinates, triangles are binned by cell, links are cut
 * against them and normals are bucketed. The overlap tests chain two steps:
 * cell_triangle_map_chunk fills a map of triangle indices, and part_cell_neighbour_overlap reads
 * that map together with the same triangle list. Placement axes that cannot be used give an empty
 * optional, while a broken precondition such as a zero grid size throws FatalError.
 */
#include "moving/animated_static_geometry.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "core/fatal_error.hpp"
#include "support/voxel_fixtures.hpp"

namespace kestrum {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// A mesh whose bounds centre is (1, 1, 1), placed so that model and lattice coordinates agree.
struct IdentityFrame {
    TriangleMesh mesh = test::mesh_of({Triangle{{Vertex{0, 0, 0}, Vertex{2, 0, 0}, Vertex{0, 2, 2}}}});
    GridPlacement placement = test::identity_axes_placement({1.0, 1.0, 1.0});
};

TEST(PartFramePlacement, CellBoxOfAModelBox) {
    const IdentityFrame frame;
    struct Case {
        const char* name;
        SweepBox box;
        CellBox expected;
    };
    const std::array<std::uint32_t, 3> dims{20, 12, 10};
    // Results are clamped to 0 and dims - 1. In the third case x gives lo = floor(24.5) - 1 = 23
    // and hi = ceil(27.5) + 1 = 29, and both clamp to 19: a box beyond the grid yields the last
    // layer, not an empty range.
    const Case cases[] = {
        // lo = floor(min - 0.5) - 1, hi = ceil(max - 0.5) + 1
        {"inside", {{4.2, 3.0, 2.5}, {5.7, 6.5, 4.5}}, {{2, 1, 1}, {7, 7, 5}}},
        {"corners outside the grid", {{-30.0, -5.0, -1.0}, {40.0, 50.0, 99.0}}, {{0, 0, 0}, {19, 11, 9}}},
        {"wholly beyond the upper side of x", {{25.0, 3.0, 2.5}, {28.0, 6.5, 4.5}}, {{19, 1, 1}, {19, 7, 5}}},
    };
    for (const Case& c : cases) {
        const auto cells = part_frame_placement(frame.mesh, frame.placement, dims, c.box);
        ASSERT_TRUE(cells.has_value()) << c.name;
        EXPECT_EQ(*cells, c.expected) << c.name;
    }
}

TEST(PartFramePlacement, RejectedAxesGiveNoneAndAnEmptyGridIsFatal) {
    IdentityFrame frame;
    const SweepBox box{{1, 1, 1}, {2, 2, 2}};
    GridPlacement parallel = frame.placement;
    // Parallel up and front axes span no frame, which is reported as no value instead of an
    // exception.
    parallel.front_axis = parallel.up_axis;
    EXPECT_FALSE(part_frame_placement(frame.mesh, parallel, {8, 8, 8}, box).has_value());
    EXPECT_THROW(part_frame_placement(frame.mesh, frame.placement, {8, 0, 8}, box), FatalError);
}

TEST(PlacePointInLattice, TurnsScalesAndShiftsAboutTheCentre) {
    // Up +z and front -y: tunnel x is model y, tunnel y is model z, tunnel z is model x.
    const TriangleMesh mesh = test::mesh_of({Triangle{{Vertex{0, 0, 0}, Vertex{1, 1, 1}, Vertex{0, 1, 0}}}});
    const GridPlacement gp = test::z_up_placement({10.0, 20.0, 30.0}, 0.5, 2.0, 8.0);  // 4 cells per metre
    // The centre passed in, (1, 1, 1), differs from the mesh's bounds centre of 0.5, so the result
    // depends on which one is used. The turned offsets are (8, 2, 4) cells, added to the origin
    // (10, 20, 30). The scale factors are powers of two, so exact comparison holds.
    const auto p = place_point_in_lattice(mesh, gp, {1.0, 1.0, 1.0}, {3.0, 5.0, 2.0});
    ASSERT_TRUE(p.has_value());
    // (p - centre) * unit = (1, 2, 0.5) model; * 4 cells per metre, turned.
    EXPECT_EQ(*p, (std::array<double, 3>{18.0, 22.0, 34.0}));
}

// One big triangle in the plane x = x0, covering y and z from -10 to 30.
Triangle plane_x(float x0) { return Triangle{{Vertex{x0, -10, -10}, Vertex{x0, 30, -10}, Vertex{x0, -10, 30}}}; }
// The slanted edge runs along x + y = 20, so a grid 10 cells wide lies wholly under the triangle,
// but the far corner of a 12-cell grid does not.
Triangle plane_z(float z0) { return Triangle{{Vertex{-10, -10, z0}, Vertex{30, -10, z0}, Vertex{-10, 30, z0}}}; }

TEST(CellTriangleMapChunk, BinsWithinTheBoundsOnBothSidesOfACellFace) {
    const std::vector<Triangle> triangles{plane_x(3.0f)};
    // The plane x = 3 is the shared face of cells 2 and 3, so both list it. The bounds are
    // inclusive: y 2 to 4 and z 0 to 9 give the 3 x 10 cells per layer counted below.
    const CellTriangleMap map =
        cell_triangle_map_chunk(triangles, 0, 1, {10, 10, 10}, false, CoveredBox{}, {0, 2, 0}, {9, 4, 9});
    EXPECT_EQ(map.count({2, 3, 3}), 1u);
    EXPECT_EQ(map.count({3, 3, 3}), 1u);
    EXPECT_EQ(map.count({4, 3, 3}), 0u);
    EXPECT_EQ(map.count({3, 1, 3}), 0u);  // below the lower bound
    EXPECT_EQ(map.count({3, 5, 3}), 0u);  // above the upper bound
    EXPECT_EQ(map.size(), 2u * 3u * 10u);
}

TEST(CellTriangleMapChunk, MirrorLayerOnlyWithSymmetry) {
    // z = -0.2 lies inside layer -1 and does not touch layer 0, so without symmetry nothing is
    // left to list even though the bounds reach down to -1.
    const std::vector<Triangle> triangles{plane_z(-0.2f)};
    const std::array<std::int64_t, 3> lo{-1, -1, -1};
    const std::array<std::int64_t, 3> hi{9, 9, 9};
    EXPECT_EQ(cell_triangle_map_chunk(triangles, 0, 1, {10, 10, 10}, true, CoveredBox{}, lo, hi).count({4, 4, -1}), 1u);
    EXPECT_TRUE(cell_triangle_map_chunk(triangles, 0, 1, {10, 10, 10}, false, CoveredBox{}, lo, hi).empty());
}

TEST(CellTriangleMapChunk, PassesOverCellsMoreThanTwoDeepInTheCoveredBox) {
    const std::vector<Triangle> triangles{plane_z(5.5f)};
    // With lo = 0 and hi = 10 the cells passed over are 3 to 7 on every axis.
    const CoveredBox covered{true, {0, 0, 0}, {10, 10, 10}};
    const CellTriangleMap map =
        cell_triangle_map_chunk(triangles, 0, 1, {12, 12, 12}, false, covered, {0, 0, 0}, {11, 11, 11});
    EXPECT_EQ(map.count({5, 5, 5}), 0u);
    EXPECT_EQ(map.count({3, 7, 5}), 0u);
    EXPECT_EQ(map.count({2, 5, 5}), 1u);  // 2 is not beyond lo + 2
    EXPECT_EQ(map.count({8, 5, 5}), 1u);  // 8 is not below hi - 2
    // The range end 2 runs past the single triangle in the list.
    EXPECT_THROW(cell_triangle_map_chunk(triangles, 0, 2, {12, 12, 12}, false, covered, {0, 0, 0}, {11, 11, 11}),
                 FatalError);
}

TEST(PartCellNeighbourOverlap, FractionAlongTheLink) {
    struct Case {
        const char* name;
        Triangle triangle;
        CellCoord cell;
        int q;
        double expected;
    };
    // The segment starts at the cell centre and runs against direction q: q = 1 goes from x = 3.5
    // to 2.5, so a plane at 3.0 is met at 0.5 and one at 2.5 at 1.0. Both end points count as
    // hits, and a miss gives infinity.
    const Case cases[] = {
        {"face half way", plane_x(3.0f), {3, 5, 5}, 1, 0.5},
        {"opposite direction misses", plane_x(3.0f), {3, 5, 5}, 2, kInf},
        {"touching at the end point", plane_x(2.5f), {3, 5, 5}, 1, 1.0},
        {"at the cell centre", plane_x(3.5f), {3, 5, 5}, 1, 0.0},
        {"edge diagonal", plane_x(3.0f), {3, 5, 5}, 9, 0.5},  // (1, -1, 0)
        {"corner diagonal", plane_z(5.25f), {3, 5, 5}, 19, 0.25},  // (1, 1, 1)
        {"segment parallel to the triangle", plane_x(3.25f), {3, 5, 5}, 3, kInf},
        {"nothing listed near the link", plane_x(8.0f), {3, 5, 5}, 1, kInf},
    };
    for (const Case& c : cases) {
        const std::vector<Triangle> triangles{c.triangle};
        const CellTriangleMap map =
            cell_triangle_map_chunk(triangles, 0, 1, {12, 12, 12}, false, CoveredBox{}, {0, 0, 0}, {11, 11, 11});
        EXPECT_EQ(part_cell_neighbour_overlap(triangles, map, c.cell, c.q), c.expected) << c.name;
    }
}

TEST(PartCellNeighbourOverlap, AnIndexBeyondTheListIsFatal) {
    CellTriangleMap map;
    map[{1, 1, 1}] = {3};
    const std::vector<Triangle> triangles{plane_x(1.0f)};
    EXPECT_THROW(part_cell_neighbour_overlap(triangles, map, {1, 1, 1}, 1), FatalError);
}

TEST(NormalKey, BucketsOfWidthOneOver128) {
    // A component n falls in bucket floor((n + 1) x 128), so -1, 0 and 1 give 0, 128 and 256. The
    // top bucket needs nine bits, which fits the 16 bits given to each component.
    EXPECT_EQ(normal_key({0.0, 0.0, 1.0}), 128u + (128ull << 16) + (256ull << 32));
    EXPECT_EQ(normal_key({-1.0, 0.0, 0.0}), 0u + (128ull << 16) + (128ull << 32));
    EXPECT_EQ(normal_key({0.004, 0.0, 1.0}), normal_key({0.007, 0.0, 1.0}));  // 128.5 and 128.9
    EXPECT_NE(normal_key({0.007, 0.0, 1.0}), normal_key({0.008, 0.0, 1.0}));  // 128.9 and 129.0
}

}  // namespace
}  // namespace kestrum
