/*
 * Checks how a model is turned and scaled into the tunnel and how large it looks from the front.
 * Axis texts become SignedAxis values, two of these give the rotation rows, and place_model adds
 * the metric extents. frontal_area projects the triangles along the flow onto a grid, and the
 * raster tests drive that grid step by step. Most failures come back as MeshError values in a
 * fixed order, while an impossible axis index throws.
 */
#include "geometry/mesh/placement.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/fatal_error.hpp"
#include "support/stl_bytes.hpp"

namespace kestrum {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// For texts known to be valid; value() throws on any other.
SignedAxis axis(std::string_view text) { return parse_axis(text).value(); }

// Origin and unit are the minimum and maximum corners of a 1 x 1 x 1 bounding box.
const std::array<float, 3> origin{0, 0, 0};
const std::array<float, 3> unit{1, 1, 1};

TEST(ParseAxis, AcceptsSixFormsOnly) {
    // The first member is the coordinate index, 0 to 2, and the second the sign.
    EXPECT_EQ(axis("+x"), (SignedAxis{0, 1}));
    EXPECT_EQ(axis("-y"), (SignedAxis{1, -1}));
    EXPECT_EQ(axis("+z"), (SignedAxis{2, 1}));
    for (std::string_view bad : {"", "x", "+X", "+w", "++", "-x ", " +x", "*y"}) {
        EXPECT_EQ(parse_axis(bad).error(), MeshError::InvalidAxis) << bad;
    }
}

TEST(PlaceModel, UnitScaleChecks) {
    for (double scale : {0.0, -1.0, inf, nan}) {
        EXPECT_EQ(place_model(origin, unit, scale, axis("+y"), axis("+x")).error(),
                  MeshError::InvalidUnit)
            << scale;
    }
    // 1e-310 is subnormal but positive, and the extents it gives are finite, so it is a valid
    // unit.
    EXPECT_TRUE(place_model(origin, unit, 1e-310, axis("+y"), axis("+x")).has_value());
}

TEST(PlaceModel, ParallelAxesWhateverTheSigns) {
    EXPECT_EQ(place_model(origin, unit, 1.0, axis("+y"), axis("-y")).error(),
              MeshError::ParallelAxes);
    EXPECT_EQ(place_model(origin, unit, 1.0, axis("+z"), axis("+z")).error(),
              MeshError::ParallelAxes);
    // A bad unit is reported before equal axes.
    EXPECT_EQ(place_model(origin, unit, 0.0, axis("+y"), axis("-y")).error(),
              MeshError::InvalidUnit);
}

TEST(PlaceModel, BlenderAxesMapModelYToTunnelX) {
    const auto placement = place_model(origin, {4, 2, 1}, 1.0, axis("+z"), axis("-y")).value();
    // Each row gives a tunnel axis in model coordinates. The flow runs against the front, so row 0
    // is the opposite of -y, or (0, 1, 0). Row 1 is up, and row 2 is their cross product (1, 0,
    // 0). The size (4, 2, 1) read through these rows becomes (2, 1, 4).
    EXPECT_EQ(placement.axes, (AxisRows{{{0, 1, 0}, {0, 0, 1}, {1, 0, 0}}}));
    EXPECT_EQ(placement.extents, (std::array<double, 3>{2, 1, 4}));
}

TEST(PlaceModel, YUpFrontPlusX) {
    const auto placement = place_model(origin, {4, 2, 1}, 0.5, axis("+y"), axis("+x")).value();
    EXPECT_EQ(placement.axes, (AxisRows{{{-1, 0, 0}, {0, 1, 0}, {0, 0, -1}}}));
    // The rows hold negative signs, but extents are lengths and stay positive: 4, 2 and 1 times
    // 0.5.
    EXPECT_EQ(placement.extents, (std::array<double, 3>{2, 1, 0.5}));
}

// Covers all 24 pairs of different axes. A determinant of -1 would mean a mirrored model, with
// left and right swapped.
TEST(PlaceModel, RowsAreARightHandedRotationForEveryAxisPair) {
    const char* texts[] = {"+x", "-x", "+y", "-y", "+z", "-z"};
    for (const char* up : texts) {
        for (const char* front : texts) {
            if (axis(up).index == axis(front).index) continue;
            const AxisRows r = placement_axes(axis(up), axis(front));
            // det = row0 . (row1 x row2) must be +1.
            const int det = r[0][0] * (r[1][1] * r[2][2] - r[1][2] * r[2][1]) -
                            r[0][1] * (r[1][0] * r[2][2] - r[1][2] * r[2][0]) +
                            r[0][2] * (r[1][0] * r[2][1] - r[1][1] * r[2][0]);
            EXPECT_EQ(det, 1) << up << " " << front;
        }
    }
}

TEST(PlaceModel, NonFiniteExtentsAreInvalidUnit) {
    const TriangleMesh empty;
    // An empty mesh has its minimum at +infinity and its maximum at -infinity, so the extent is
    // not finite.
    EXPECT_EQ(place_model(empty.min, empty.max, 1.0, axis("+y"), axis("+x")).error(),
              MeshError::InvalidUnit);
    // Each number is finite by itself, but the width 6e38 times 1e300 exceeds the range of a
    // double.
    EXPECT_EQ(place_model({-3e38f, 0, 0}, {3e38f, 1, 1}, 1e300, axis("+y"), axis("+x")).error(),
              MeshError::InvalidUnit);
}

// No axis text parses to index 3, so this is treated as a programming error and thrown, not
// returned as a MeshError.
TEST(PlaceModel, AxisIndexAboveTwoIsFatal) {
    EXPECT_THROW(place_model(origin, unit, 1.0, SignedAxis{3, 1}, axis("+x")), FatalError);
}

TriangleMesh cube_mesh(float size) {
    return make_triangle_mesh(test::box_triangles({0, 0, 0}, {size, size, size}));
}

TEST(FrontalArea, UnitCubeIsExactlyOne) {
    EXPECT_EQ(frontal_area(cube_mesh(1.0f), 1.0, axis("+y"), axis("+x")).value(), 1.0);
    EXPECT_EQ(frontal_area(cube_mesh(1.0f), 1.0, axis("+z"), axis("-y")).value(), 1.0);
}

// An edge of 1000 model units at 0.001 is 1 long, so the area is 1. Applying the unit just once
// would give 1000.
TEST(FrontalArea, ScalesWithUnitSquared) {
    EXPECT_NEAR(frontal_area(cube_mesh(1000.0f), 0.001, axis("+y"), axis("+x")).value(), 1.0,
                1e-12);
}

TEST(FrontalArea, BoxSeenFromItsFrontUsesTheCrossSection) {
    // Model 4 long (x), 1 wide (y), 2 high (z), its front facing -x: the flow sees
    // the 1 x 2 face.
    const auto mesh = make_triangle_mesh(test::box_triangles({0, 0, 0}, {4, 1, 2}));
    EXPECT_NEAR(frontal_area(mesh, 1.0, axis("+z"), axis("-x")).value(), 2.0, 1e-12);
}

TEST(FrontalArea, TriangleCoversAboutHalfItsBox) {
    const auto mesh = make_triangle_mesh({Triangle{{{{0, 0, 0}, {0, 1, 0}, {0, 0, 1}}}}});
    const double area = frontal_area(mesh, 1.0, axis("+y"), axis("+x")).value();
    // The grid has 400 x 400 cells. The sloped edge runs through about 400 of them, each 1/160000
    // in area, so the stepped outline can be off by roughly 0.0025 at most.
    EXPECT_NEAR(area, 0.5, 0.01);
}

TEST(FrontalArea, FlatPlateSeenEdgeOnHasNoArea) {
    // A plate in the tunnel's x-z plane (model y = 0 with y up).
    const auto mesh = make_triangle_mesh(
        {Triangle{{{{0, 0, 0}, {1, 0, 0}, {0, 0, 1}}}}, Triangle{{{{1, 0, 0}, {1, 0, 1}, {0, 0, 1}}}}});
    EXPECT_EQ(frontal_area(mesh, 1.0, axis("+y"), axis("+x")).value(), 0.0);
}

TEST(FrontalArea, ErrorOrder) {
    EXPECT_EQ(frontal_area(TriangleMesh{}, 1.0, axis("+y"), axis("+x")).error(),
              MeshError::InvalidStl);
    auto mesh = cube_mesh(1.0f);
    // Set directly in the list, which leaves the stored bounds finite, so the check has to look at
    // the vertices. The error also comes ahead of the one for the negative unit passed below.
    mesh.triangles[3].v[1][0] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(frontal_area(mesh, -1.0, axis("+y"), axis("+x")).error(),
              MeshError::NonFiniteCoordinate);
    EXPECT_EQ(frontal_area(cube_mesh(1.0f), 1.0, axis("+y"), axis("-y")).error(),
              MeshError::ParallelAxes);
}

// The first triangle is drawn before the second one fails, and its cells stay marked. A caller
// that gets the error must not take the raster for untouched.
TEST(RasterizeFrontalTriangles, NonFiniteTriangleStopsButKeepsEarlierCells) {
    auto raster = frontal_raster_new(origin, unit, 1.0, axis("+y"), axis("+x")).value();
    ASSERT_EQ(raster.cells.size(), 160000u);
    const float big = std::numeric_limits<float>::infinity();
    const std::vector<Triangle> triangles = {Triangle{{{{0, 0, 0}, {0, 1, 0}, {0, 0, 1}}}},
                                             Triangle{{{{0, big, 0}, {0, 1, 0}, {0, 0, 1}}}}};
    EXPECT_EQ(rasterize_frontal_triangles(raster, triangles).error(), MeshError::InvalidUnit);
    EXPECT_NEAR(frontal_raster_area(raster), 0.5, 0.01);
}

TEST(FrontalRasterNew, ZeroExtentGivesUnitCellSize) {
    // The box is flat in y. A cell size of 0 there would make later divisions by it non-finite, so
    // 1 is used. The other direction has 2 / 400, and the centre is the midpoint of the bounds in
    // model coordinates.
    const auto raster = frontal_raster_new(origin, {1, 0, 2}, 1.0, axis("+y"), axis("+x")).value();
    EXPECT_EQ(raster.cell_size[0], 1.0);
    EXPECT_EQ(raster.cell_size[1], 2.0 / 400);
    EXPECT_EQ(raster.centre, (std::array<double, 3>{0.5, 0.0, 1.0}));
}

}  // namespace
}  // namespace kestrum
