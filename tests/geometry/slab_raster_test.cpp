/*
 * These tests cover marking the grid cells that triangles pass through, with the work split along
 * z into buckets of slabs. The layout functions decide which slabs a bucket owns, binning lists
 * each triangle in the buckets it may touch, and the raster functions then mark cells with 1. The
 * later tests fix which cell owns a surface on a border, what happens outside the grid, and that
 * the processor count does not change the result.
 */
#include "geometry/voxel/slab_raster.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "support/voxel_fixtures.hpp"

namespace kestrum {
namespace {

// Lists the buckets in ascending order, so a test can compare the whole range at once.
std::vector<std::int64_t> buckets_holding(const SlabBuckets& b, std::uint32_t index) {
    std::vector<std::int64_t> out;
    for (std::size_t t = 0; t < b.size(); ++t)
        if (std::find(b[t].begin(), b[t].end(), index) != b[t].end()) out.push_back(static_cast<std::int64_t>(t));
    return out;
}

// Turns each marked index back into (x, y, z), undoing i = (z * ny + y) * nx + x. The result
// follows the index order, with x changing fastest.
std::vector<std::array<std::uint64_t, 3>> marked_cells(const std::vector<std::uint8_t>& raster, std::uint64_t nx,
                                                        std::uint64_t ny) {
    std::vector<std::array<std::uint64_t, 3>> out;
    for (std::uint64_t i = 0; i < raster.size(); ++i)
        if (raster[i] == 1) out.push_back({i % nx, (i / nx) % ny, i / (nx * ny)});
    return out;
}

// A large triangle in the plane x = px covering y and z from -10 to 30.
Triangle plane_x(float px) { return {{Vertex{px, -10, -10}, Vertex{px, 30, -10}, Vertex{px, -10, 30}}}; }

// Eight workers aim for 16 buckets, and 100 / 16 rounds up to 7 slabs each, which fills 15
// buckets. The last one starts at 14 * 7 = 98 and is cut off at 100.
TEST(SlabRaster, RasterLayoutGivesAboutTwoBucketsPerWorker) {
    const SlabLayout l = raster_slab_layout(100, 8);
    EXPECT_EQ(l.slabs_per_bucket, 7u);
    EXPECT_EQ(l.buckets, 15u);
    EXPECT_EQ(slab_start(l, 14), 98);
    EXPECT_EQ(slab_end(l, 14), 100);
    EXPECT_EQ(raster_slab_layout(1, 8).buckets, 1u);
}

// Bucket t starts at floor(t * 10 / 4), so sizes differ by at most one slab and each bucket begins
// where the previous one ends. With 3 slabs there are no more than 3 buckets, so none is empty.
TEST(SlabRaster, EvenLayoutsSplitByFloor) {
    const SlabLayout l = link_slab_layout(10, 2);  // four buckets
    EXPECT_EQ(l.buckets, 4u);
    const std::vector<std::int64_t> starts = {slab_start(l, 0), slab_start(l, 1), slab_start(l, 2), slab_start(l, 3),
                                              slab_end(l, 3)};
    EXPECT_EQ(starts, (std::vector<std::int64_t>{0, 2, 5, 7, 10}));
    EXPECT_EQ(link_slab_layout(3, 8).buckets, 3u);
}

// A margin of 1 around z = 5.5 spans 4.5 to 6.5, slabs 4 to 6, and one more bucket on each side
// gives 3 to 7. For the triangle at the bottom the range is cut off at bucket 0.
TEST(SlabRaster, BinsTriangleIntoWidenedBucketRange) {
    const SlabLayout one_slab_each{20, 20, 1, false};
    const std::vector<Triangle> tris = {{{Vertex{1, 1, 5.5f}, Vertex{2, 1, 5.5f}, Vertex{1, 2, 5.5f}}},
                                        {{Vertex{1, 1, 0}, Vertex{2, 1, 0}, Vertex{1, 2, 0.2f}}}};
    const SlabBuckets b = bin_triangles_into_slabs(tris, 0, tris.size(), one_slab_each, 1.0);
    EXPECT_EQ(buckets_holding(b, 0), (std::vector<std::int64_t>{3, 4, 5, 6, 7}));
    EXPECT_EQ(buckets_holding(b, 1), (std::vector<std::int64_t>{0, 1, 2}));
}

// One infinite coordinate is enough to leave the triangle out, even though its other two corners
// lie inside the grid. An infinite bound could not be turned into a bucket number.
TEST(SlabRaster, NonFiniteTriangleIsNeverBinned) {
    const SlabLayout one_slab_each{8, 8, 1, false};
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<Triangle> tris = {{{Vertex{1, 1, inf}, Vertex{2, 1, 2}, Vertex{1, 2, 2}}}};
    const SlabBuckets b = bin_triangles_into_slabs(tris, 0, 1, one_slab_each, 1.0);
    EXPECT_TRUE(buckets_holding(b, 0).empty());
}

// Binning is wider than the triangle itself, so being listed in a bucket must not be enough to
// mark a cell there.
TEST(SlabRaster, FlatTriangleMarksOnlyItsOwnSlab) {
    const std::vector<Triangle> tris = {{{Vertex{1.2f, 1.2f, 5.5f}, Vertex{1.8f, 1.2f, 5.5f}, Vertex{1.2f, 1.8f, 5.5f}}}};
    auto raster = raster_triangles_with_processors(tris, 4, 4, 12, 4 * 4 * 12, 12);
    ASSERT_TRUE(raster.has_value());
    EXPECT_EQ(marked_cells(*raster, 4, 4), (std::vector<std::array<std::uint64_t, 3>>{{1, 1, 5}}));
}

// The plane x = 5 touches cells 4 and 5 alike. Giving it to the higher one marks a single layer of
// 3 * 3 = 9 cells instead of two.
TEST(SlabRaster, TriangleOnCellFaceMarksOnlyTheHigherCell) {
    auto raster = raster_triangles_parallel(std::vector<Triangle>{plane_x(5.0f)}, 10, 3, 3, 90);
    ASSERT_TRUE(raster.has_value());
    const auto cells = marked_cells(*raster, 10, 3);
    EXPECT_EQ(cells.size(), 9u);
    for (const auto& c : cells) EXPECT_EQ(c[0], 5u);
}

// Counterpart of the test above: a gap of 0.00005 to the border must not be rounded away into cell
// 5.
TEST(SlabRaster, TriangleJustBelowCellBorderStaysInItsCell) {
    auto raster = raster_triangles_parallel(std::vector<Triangle>{plane_x(4.99995f)}, 10, 3, 3, 90);
    ASSERT_TRUE(raster.has_value());
    for (const auto& c : marked_cells(*raster, 10, 3)) EXPECT_EQ(c[0], 4u);
}

TEST(SlabRaster, OutsideAndEmptyInputsMarkNothing) {
    const std::vector<Triangle> outside = {{{Vertex{-5, -5, -5}, Vertex{-4, -5, -5}, Vertex{-5, -4, -5}}},
                                           {{Vertex{50, 50, 50}, Vertex{51, 50, 50}, Vertex{50, 51, 50}}}};
    // An empty triangle list is valid input and yields an unmarked raster, not a failure.
    for (const auto& tris : {outside, std::vector<Triangle>{}}) {
        auto raster = raster_triangles_parallel(tris, 6, 6, 6, 216);
        ASSERT_TRUE(raster.has_value());
        EXPECT_EQ(std::count(raster->begin(), raster->end(), 1), 0);
    }
}

// The triangle's long side follows y + z = 20, far outside the grid, so it covers the full 4 * 4
// cells of the layer x = 2.
TEST(SlabRaster, PartlyOutsideTriangleIsClipped) {
    const std::vector<Triangle> tris = {plane_x(2.5f)};
    auto raster = raster_triangles_parallel(tris, 4, 4, 4, 64);
    ASSERT_TRUE(raster.has_value());
    EXPECT_EQ(marked_cells(*raster, 4, 4).size(), 16u);
}

TEST(SlabRaster, SameRasterForAnyProcessorCount) {
    const auto sphere = test::sphere_triangles({12.3, 11.7, 13.1}, 9.0, 40, 60);
    auto reference = raster_triangles_with_processors(sphere, 26, 25, 27, 26 * 25 * 27, 1);
    ASSERT_TRUE(reference.has_value());
    // Without this, rasters that were all empty would agree with each other and the test would
    // prove nothing.
    EXPECT_GT(std::count(reference->begin(), reference->end(), 1), 500);
    // The largest count exceeds the 27 slabs, so there are more processors than slabs to share
    // out.
    for (std::uint64_t p : {2, 3, 8, 64}) {
        auto r = raster_triangles_with_processors(sphere, 26, 25, 27, 26 * 25 * 27, p);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(*r, *reference) << p << " processors";
    }
}

// The grid has 4 * 4 * 4 = 64 cells, not 65. The mismatch is refused with an empty result even
// when there is no triangle to mark.
TEST(SlabRaster, GridThatDoesNotMatchItsCellCountIsRejected) {
    EXPECT_FALSE(raster_triangles_parallel({}, 4, 4, 4, 65).has_value());
}

}  // namespace
}  // namespace kestrum
