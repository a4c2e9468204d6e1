/*
 * Checks how one strip of boundary cells gathers its wall data: a stencil direction that points
 * from nearby solid cells to the cell, and the normals and sums of the triangles near it, turned
 * to agree with that direction. OneSolid supplies the smallest case, one solid cell, one boundary
 * cell and one triangle, and its context method packs them as a single strip. The tests vary the
 * symmetry, the mask or the cell filter one at a time, and the last one checks the cell range of a
 * triangle by itself.
 */
#include "geometry/wall/wall_strip_sampling.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kestrum {
namespace {

// A 5 x 5 x 3 grid with one solid cell at (2, 2, 0) and the boundary cell (3, 2, 0).
struct OneSolid {
    std::vector<std::uint32_t> mask = [] {
        std::vector<std::uint32_t> m(75, 0);
        m[(0 * 5 + 2) * 5 + 2] = 1;
        m[(0 * 5 + 2) * 5 + 3] = 2;
        return m;
    }();
    // The triangle lies in the plane x = 3 between the two cells. Its edges (0, 0, 5) and (0, 5,
    // 0) have the cross product (-25, 0, 0), so by its winding it faces the solid.
    std::vector<Triangle> triangles{
        Triangle{{Vertex{3, 0, -1}, Vertex{3, 0, 4}, Vertex{3, 5, -1}}}};

    WallStripContext context(std::uint8_t symmetry) const {
        WallStripContext c;
        c.layer_count = 3;
        c.strip_count = 1;
        c.strip_cells = {{(0 * 5 + 2) * 5 + 3}};
        c.dims = {5, 5, 3};
        c.symmetry = symmetry;
        c.mask = mask;
        c.triangles = triangles;
        c.strip_triangles = std::vector<std::vector<std::uint32_t>>{{0}};
        c.local_index = {0};
        return c;
    }
};

TEST(WallStripSampling, StencilCountsTheMirroredSolidOnlyWithSymmetry) {
    const OneSolid f;
    // The index 2 * 5 + 3 = 13 is the cell (3, 2, 0); its layer adds nothing because z is 0.
    const Float3 plain = stencil_direction(f.context(0), 2 * 5 + 3);
    EXPECT_EQ(plain, (Float3{1.0f, 0.0f, 0.0f}));
    // With the mirror plane the solid's image at (2, 2, -1) adds (1, 0, 1) / 2.
    const Float3 mirrored = stencil_direction(f.context(1), 2 * 5 + 3);
    // The sum is (1, 0, 0) + (0.5, 0, 0.5) = (1.5, 0, 0.5), which after scaling to unit length is
    // about (0.949, 0, 0.316).
    const float len = std::sqrt(1.5f * 1.5f + 0.5f * 0.5f);
    EXPECT_NEAR(mirrored[0], 1.5f / len, 1e-6f);
    EXPECT_NEAR(mirrored[2], 0.5f / len, 1e-6f);
}

TEST(WallStripSampling, TrianglesAreTurnedToAgreeWithTheStencil) {
    const OneSolid f;
    auto samples = sample_wall_strip(f.context(0), 0);
    ASSERT_TRUE(samples.has_value());
    ASSERT_EQ(samples->triangle_normals[0].size(), 1u);
    // The triangle's own normal points to -x; the stencil points to +x.
    EXPECT_EQ(samples->triangle_normals[0][0], (Vec3{1, 0, 0}));
    // The sum keeps the length of the cross product, so larger triangles weigh more, while
    // triangle_normals holds unit vectors.
    EXPECT_EQ(samples->triangle_sums[0], (Float3{25.0f, 0.0f, 0.0f}));
}

TEST(WallStripSampling, ZeroStencilKeepsEachTriangleAsItIs) {
    // Without any solid cell in reach the stencil direction is zero, and the triangle
    // keeps its own orientation (normal -x, twice the area 25).
    OneSolid f;
    // Cleared before context reads the mask. The cell (3, 2, 0) keeps its number 2, so it is still
    // sampled.
    f.mask[(0 * 5 + 2) * 5 + 2] = 0;
    auto samples = sample_wall_strip(f.context(0), 0);
    ASSERT_TRUE(samples.has_value());
    EXPECT_EQ(samples->stencil_directions[0], (Float3{0.0f, 0.0f, 0.0f}));
    ASSERT_EQ(samples->triangle_normals[0].size(), 1u);
    EXPECT_EQ(samples->triangle_normals[0][0], (Vec3{-1, 0, 0}));
    EXPECT_EQ(samples->triangle_sums[0], (Float3{-25.0f, 0.0f, 0.0f}));
}

TEST(WallStripSampling, FilteredCellsKeepTheirStencilButTakeNoTriangles) {
    const OneSolid f;
    // The span in the context doesn't own these bytes, so the vector has to outlive the sampling
    // call. Zero shuts a cell out.
    const std::vector<std::uint8_t> filter(75, 0);
    WallStripContext c = f.context(0);
    c.cell_filter = std::span<const std::uint8_t>(filter);
    auto samples = sample_wall_strip(c, 0);
    ASSERT_TRUE(samples.has_value());
    EXPECT_EQ(samples->stencil_directions[0], (Float3{1.0f, 0.0f, 0.0f}));
    EXPECT_TRUE(samples->triangle_normals[0].empty());
    EXPECT_EQ(samples->triangle_sums[0], (Float3{0.0f, 0.0f, 0.0f}));
}

TEST(WallStripSampling, TriangleCellRangeClampsToTheGrid) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // On x the range reaches 2 cells past the bounds: 2.5 gives 0 and 3.5 gives 5. On y it is cut
    // to 0 and 9, and a NaN on z selects the whole axis, so the cells there are not skipped.
    const CellRange r = triangle_cell_range({10, 10, 10}, {2.5, -4.0, nan}, {3.5, 20.0, nan});
    EXPECT_EQ(r.lo, (std::array<std::int64_t, 3>{0, 0, 0}));
    EXPECT_EQ(r.hi, (std::array<std::int64_t, 3>{5, 9, 9}));
}

}  // namespace
}  // namespace kestrum
