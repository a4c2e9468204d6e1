/*
 * Checks the basic geometry behind voxelization: vector length, distance from a point to a
 * triangle, and overlap of a triangle with a unit cell given by its centre. The cases sit where
 * such code tends to break, namely extreme magnitudes, each closest-feature region, contact within
 * a small tolerance, and triangles shrunk to a line or point.
 */
#include "geometry/primitives.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kestrum {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

TEST(SafeNorm3, Cases) {
    EXPECT_EQ(safe_norm3({0, 0, 0}), 0.0);
    EXPECT_DOUBLE_EQ(safe_norm3({3, 4, 0}), 5.0);
    EXPECT_DOUBLE_EQ(safe_norm3({-3, 0, -4}), 5.0);
    // 1e200 squared overflows a double and 1e-200 squared becomes 0, so a plain root of the sum of
    // squares would give infinity or 0 here.
    EXPECT_NEAR(safe_norm3({1e200, 1e200, 0}) / 1e200, std::sqrt(2.0), 1e-15);
    EXPECT_NEAR(safe_norm3({1e-200, 1e-200, 0}) / 1e-200, std::sqrt(2.0), 1e-15);
    EXPECT_TRUE(std::isnan(safe_norm3({nan, 1, 1})));
    // NaN beside two zeros gives 0, while NaN beside ones gives NaN and an infinite component also
    // gives NaN. Callers cannot rely on the result to detect every bad input.
    EXPECT_EQ(safe_norm3({nan, 0, 0}), 0.0);
    EXPECT_TRUE(std::isnan(safe_norm3({std::numeric_limits<double>::infinity(), 1, 0})));
}

TEST(PointTriangleDistance, VoronoiRegions) {
    const Vec3 a{0, 0, 0}, b{1, 0, 0}, c{0, 1, 0};
    struct Case {
        Vec3 p;
        double distance;
    };
    // One point per region where the closest feature changes. For example, (-1, 3, 0) is nearest
    // to c = (0, 1, 0) at sqrt(1 + 4), and (1, 1, 0) is nearest to the line x + y = 1 at
    // sqrt(0.5).
    const Case cases[] = {
        {{0.25, 0.25, 2}, 2.0},            // face
        {{-1, -1, 0}, std::sqrt(2.0)},     // vertex a
        {{2, -1, 0}, std::sqrt(2.0)},      // vertex b
        {{-1, 3, 0}, std::sqrt(5.0)},      // vertex c
        {{0.5, -1, 0}, 1.0},               // edge ab
        {{-2, 0.5, 0}, 2.0},               // edge ac
        {{1, 1, 0}, std::sqrt(0.5)},       // edge bc
        {{0.2, 0.3, 0}, 0.0},              // on the triangle
    };
    for (const Case& k : cases) {
        EXPECT_NEAR(point_triangle_distance(k.p, a, b, c), k.distance, 1e-12)
            << k.p[0] << " " << k.p[1] << " " << k.p[2];
    }
}

Triangle plane_x(float x) {
    // A large triangle in the plane x = const covering the y-z square of the cell.
    return Triangle{{{{x, -10.0f, -10.0f}, {x, 30.0f, -10.0f}, {x, -10.0f, 30.0f}}}};
}

// The cell spans 0 to 1, and contact counts up to about 0.0001 outside either face, so a triangle
// lying on a shared face touches both cells. 1.0001f rounds up to about 1.00010002, just past that
// margin, while 1.00009f stays within it.
TEST(TriangleBoxOverlap, PlaneNearTheCellFace) {
    const Vec3 centre{0.5, 0.5, 0.5};
    EXPECT_TRUE(triangle_box_overlap(plane_x(1.0f), centre));
    EXPECT_TRUE(triangle_box_overlap(plane_x(1.00009f), centre));
    EXPECT_FALSE(triangle_box_overlap(plane_x(1.0002f), centre));
    EXPECT_TRUE(triangle_box_overlap(plane_x(-0.0001f), centre));
    EXPECT_FALSE(triangle_box_overlap(plane_x(-0.0002f), centre));
}

TEST(TriangleBoxOverlap, EdgeAxisSeparatesADiagonalTriangleNearACorner) {
    // The triangle's bounding box overlaps the cell, but it passes the corner
    // (1,1,*) outside, separated only by an edge cross-product axis.
    const Triangle t{{{{1.3f, 0.9f, -5.0f}, {0.9f, 1.3f, -5.0f}, {1.3f, 0.9f, 5.0f}}}};
    EXPECT_FALSE(triangle_box_overlap(t, {0.5, 0.5, 0.5}));
    // Here x + y = 1.7, which is below 2, so the triangle cuts through the corner region.
    const Triangle through{{{{1.2f, 0.5f, -5.0f}, {0.5f, 1.2f, -5.0f}, {1.2f, 0.5f, 5.0f}}}};
    EXPECT_TRUE(triangle_box_overlap(through, {0.5, 0.5, 0.5}));
}

TEST(TriangleBoxOverlap, SmallTriangleInsideAndFarAway) {
    const Triangle inside{{{{0.4f, 0.4f, 0.4f}, {0.6f, 0.4f, 0.5f}, {0.5f, 0.6f, 0.6f}}}};
    EXPECT_TRUE(triangle_box_overlap(inside, {0.5, 0.5, 0.5}));
    EXPECT_FALSE(triangle_box_overlap(inside, {2.5, 0.5, 0.5}));
}

// With coinciding or collinear vertices the triangle normal is zero and cannot separate anything,
// so the remaining axes must decide. The segment crosses the cell from x = -1 to 2, and it misses
// the cell one step up, which starts at y = 1.
TEST(TriangleBoxOverlap, DegenerateTrianglesDecidedByFaceAndEdgeAxes) {
    const Triangle point{{{{0.5f, 0.5f, 0.5f}, {0.5f, 0.5f, 0.5f}, {0.5f, 0.5f, 0.5f}}}};
    EXPECT_TRUE(triangle_box_overlap(point, {0.5, 0.5, 0.5}));
    EXPECT_FALSE(triangle_box_overlap(point, {1.5, 0.5, 0.5}));
    const Triangle segment{{{{-1.0f, 0.5f, 0.5f}, {0.0f, 0.5f, 0.5f}, {2.0f, 0.5f, 0.5f}}}};
    EXPECT_TRUE(triangle_box_overlap(segment, {0.5, 0.5, 0.5}));
    EXPECT_FALSE(triangle_box_overlap(segment, {0.5, 1.5, 0.5}));
}

}  // namespace
}  // namespace kestrum
