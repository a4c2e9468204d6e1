/*
 * Exercises two helpers of the voxel build: a pool that hands triangle buffers from one placement
 * to the next, and a mask of the grid cells near a set of triangles. The pool tests take a buffer
 * for a mesh and a placement, let it go out of scope or give it back by hand, and then read the
 * pool's entries and its printed lines. The pool outlives a single test, so the fixture empties it
 * on both sides. The mask tests compare cell counts worked out by hand, and a plain reference
 * loop, with the function's result.
 */
#include "refine/levels/lattice_pool.hpp"

#include <cmath>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"
#include "support/voxel_fixtures.hpp"

namespace kestrum {
namespace {

class LatticePoolTest : public testing::Test {
protected:
    void SetUp() override { release_lattice_pool(); }
    void TearDown() override { release_lattice_pool(); }

    // Reserving before resizing gives the buffer a capacity that is independent of its length, and
    // moving the vector keeps both. Tests use the length as a label to tell buffers of equal
    // capacity apart. The flag true marks the buffer as one the pool may keep.
    static PooledTriangles pooled_buffer(std::size_t capacity, std::size_t length) {
        std::vector<Triangle> triangles;
        triangles.reserve(capacity);
        triangles.resize(length);
        return PooledTriangles(std::move(triangles), true);
    }

    TriangleMesh mesh = test::mesh_of(test::tetrahedron_triangles());
    GridPlacement placement = test::identity_axes_placement({8.0, 8.0, 8.0});
};

TEST_F(LatticePoolTest, PoolOffPrintsNothingAndPoolsNothing) {
    ScopedEnv pool("KESTRUM_LATTICE_POOL", std::nullopt);
    // Timing is switched on here so that the empty output below shows the pool itself staying
    // silent.
    ScopedEnv timing("KESTRUM_SWAP_TIMING", "1");
    testing::internal::CaptureStdout();
    {
        auto placed = lattice_pool_take(mesh, placement);
        ASSERT_TRUE(placed.has_value());
        EXPECT_FALSE(placed->pooled());
        EXPECT_EQ(placed->triangles().size(), mesh.triangles.size());
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(lattice_pool_entries().empty());
}

TEST_F(LatticePoolTest, EmptyPoolTakeIsAMissAndTheBufferComesBackAsAHit) {
    ScopedEnv pool("KESTRUM_LATTICE_POOL", "");
    ScopedEnv timing("KESTRUM_SWAP_TIMING", "");
    testing::internal::CaptureStdout();
    // Kept only to compare addresses. The buffer it points into goes back to the pool at the end
    // of the next block, so it isn't read through.
    const Triangle* first_data = nullptr;
    {
        auto placed = lattice_pool_take(mesh, placement);
        ASSERT_TRUE(placed.has_value());
        EXPECT_TRUE(placed->pooled());
        first_data = placed->triangles().data();
    }
    ASSERT_EQ(lattice_pool_entries().size(), 1u);
    {
        // The same mesh needs the same four triangles, so the pooled buffer fits and its storage
        // comes back at the same address.
        auto placed = lattice_pool_take(mesh, placement);
        ASSERT_TRUE(placed.has_value());
        EXPECT_EQ(placed->triangles().data(), first_data);
        // Every element is overwritten with the placed triangle.
        auto expected = placed_triangles(mesh, placement);
        ASSERT_TRUE(expected.has_value());
        EXPECT_EQ(std::vector<Triangle>(placed->triangles().begin(), placed->triangles().end()), *expected);
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "LATTICE POOL miss triangles 4\nLATTICE POOL hit triangles 4\n");
}

// The mesh asks for 50 triangles. Capacity 40 is too small and 300 is a looser fit than 100, so
// the choice falls on the two buffers of 100, and the earlier one wins. Removal then moves the
// last entry into the gap, so lengths 1, 2, 3, 4 become 4, 2, 3.
TEST_F(LatticePoolTest, BestFitTakesTheEarliestOfEqualCapacitiesAndTheLastTakesItsPlace) {
    ScopedEnv pool("KESTRUM_LATTICE_POOL", "1");
    ScopedEnv timing("KESTRUM_SWAP_TIMING", std::nullopt);
    for (auto [capacity, length] : {std::pair{100, 1}, {100, 2}, {300, 3}, {40, 4}}) {
        auto buffer = pooled_buffer(capacity, length);
        lattice_pool_give_back(buffer);
        // A capacity of zero shows that the pool took over the storage and left the caller's
        // buffer empty.
        EXPECT_EQ(buffer.capacity(), 0u);
    }
    const auto before = lattice_pool_entries();
    auto placed = lattice_pool_take(test::mesh_of(std::vector<Triangle>(50, mesh.triangles[0])), placement);
    ASSERT_TRUE(placed.has_value());
    EXPECT_EQ(placed->triangles().data(), before[0].data);
    EXPECT_EQ(placed->capacity(), 100u);
    const auto after = lattice_pool_entries();
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after[0].length, 4u);  // the last entry moved into the taken one's place
    EXPECT_EQ(after[1].length, 2u);
    EXPECT_EQ(after[2].length, 3u);
}

TEST_F(LatticePoolTest, NinthBufferIsReleasedNotPooled) {
    for (int i = 0; i < 9; ++i) {
        auto buffer = pooled_buffer(10, 1);
        lattice_pool_give_back(buffer);
        // The pool holds eight buffers. The ninth, at i = 8, isn't taken, so the caller still sees
        // its capacity of 10.
        EXPECT_EQ(buffer.capacity(), i < 8 ? 0u : 10u) << i;
    }
    EXPECT_EQ(lattice_pool_entries().size(), 8u);
}

TEST_F(LatticePoolTest, BuffersTakenWithThePoolOffAreNeverPooled) {
    // The flag inside the buffer decides: with false, give_back leaves the storage where it is.
    PooledTriangles buffer(std::vector<Triangle>(10), false);
    lattice_pool_give_back(buffer);
    EXPECT_EQ(buffer.capacity(), 10u);
    EXPECT_TRUE(lattice_pool_entries().empty());
}

TEST_F(LatticePoolTest, PlacementErrorReturnsTheCodeAndTheBufferToThePool) {
    ScopedEnv pool("KESTRUM_LATTICE_POOL", "1");
    auto buffer = pooled_buffer(16, 0);
    lattice_pool_give_back(buffer);
    GridPlacement bad = placement;
    // A resolution of zero makes the placement fail. The single buffer of capacity 16 must still
    // be in the pool afterwards, so a failed take doesn't cost the pool its storage.
    bad.resolution = 0.0;
    auto placed = lattice_pool_take(mesh, bad);
    ASSERT_FALSE(placed.has_value());
    EXPECT_EQ(placed.error(), VoxelError(VoxelErrorKind::InvalidPlacement));
    ASSERT_EQ(lattice_pool_entries().size(), 1u);
    EXPECT_EQ(lattice_pool_entries()[0].capacity, 16u);
}

// ---- band mask ----

Triangle flat_triangle(Vertex a, Vertex b, Vertex c) { return Triangle{{a, b, c}}; }

std::size_t marked(const std::vector<std::uint8_t>& mask) {
    std::size_t n = 0;
    // Adds the bytes up, so the sum is a cell count only while the mask holds nothing but 0 and 1.
    for (auto b : mask) n += b;
    return n;
}

// The defining rule: each triangle's cell box grown by two and clamped, united.
std::vector<std::uint8_t> reference_band(std::span<const Triangle> triangles, std::int64_t nx, std::int64_t ny,
                                         std::int64_t nz) {
    std::vector<std::uint8_t> mask(static_cast<std::size_t>(nx * ny * nz));
    const std::array<std::int64_t, 3> n{nx, ny, nz};
    for (const auto& t : triangles) {
        // Signed 64-bit bounds are needed because the grown box can start below zero before it is
        // clamped. A span of -0.5 to 1.5 floors to -1 and 1, grows to -3 and 3, and is clamped to
        // 0..3, four cells. A box wholly off the grid ends with lo above hi, so the loops below
        // don't run.
        std::array<std::int64_t, 3> lo{}, hi{};
        for (int a = 0; a < 3; ++a) {
            lo[a] = std::max<std::int64_t>(
                static_cast<std::int64_t>(std::floor(std::min({t.v[0][a], t.v[1][a], t.v[2][a]}))) - 2, 0);
            hi[a] = std::min<std::int64_t>(
                static_cast<std::int64_t>(std::floor(std::max({t.v[0][a], t.v[1][a], t.v[2][a]}))) + 2, n[a] - 1);
        }
        for (auto z = lo[2]; z <= hi[2]; ++z)
            for (auto y = lo[1]; y <= hi[1]; ++y)
                for (auto x = lo[0]; x <= hi[0]; ++x) mask[static_cast<std::size_t>((ny * z + y) * nx + x)] = 1;
    }
    return mask;
}

TEST(TriangleBandMask, InsideTriangleMarksItsBoxDilatedToFiveCubed) {
    // The coordinates lie between 5.2 and 5.9, so each floors to 5 and grows to 3..7. Five cells
    // on each of three axes give 125.
    const std::vector<Triangle> triangles{flat_triangle({5.2f, 5.2f, 5.5f}, {5.8f, 5.3f, 5.5f}, {5.4f, 5.9f, 5.5f})};
    auto mask = triangle_band_mask(triangles, 11, 11, 11);
    ASSERT_TRUE(mask.has_value());
    EXPECT_EQ(marked(*mask), 125u);
    for (int z = 0; z < 11; ++z)
        for (int y = 0; y < 11; ++y)
            for (int x = 0; x < 11; ++x) {
                const bool near = x >= 3 && x <= 7 && y >= 3 && y <= 7 && z >= 3 && z <= 7;
                EXPECT_EQ((*mask)[(11 * z + y) * 11 + x], near ? 1 : 0) << x << " " << y << " " << z;
            }
}

TEST(TriangleBandMask, EmptyListGivesAnAllZeroMask) {
    auto mask = triangle_band_mask({}, 4, 5, 6);
    ASSERT_TRUE(mask.has_value());
    EXPECT_EQ(mask->size(), 120u);
    EXPECT_EQ(marked(*mask), 0u);
}

TEST(TriangleBandMask, TrianglesReachingPastTheGridAreGrownAndClamped) {
    struct Case {
        const char* name;
        float x_lo, x_hi;
        std::size_t expected;  // marked cells in a 10 x 9 x 9 grid, y and z around cell 4
    };
    // In y and z the triangle floors to cell 4 and covers 2..6, hence 5 * 5. In x, 11.2 floors to
    // 11 and grows to 9..13, which leaves cell 9 alone, while 12.2 starts at 10 and misses the
    // grid. At the low end, -2.1 floors to -3 and reaches only -1, while -1.1 floors to -2 and
    // reaches cell 0.
    const Case cases[] = {
        {"lower corner at -1", -0.5f, 1.5f, 4 * 5 * 5},
        {"starts at size + 1", 11.2f, 11.4f, 1 * 5 * 5},
        {"starts at size + 2", 12.2f, 12.4f, 0},
        {"ends at -3", -2.8f, -2.1f, 0},
        {"ends at -2", -1.8f, -1.1f, 1 * 5 * 5},
    };
    for (const auto& c : cases) {
        const std::vector<Triangle> triangles{flat_triangle({c.x_lo, 4.2f, 4.5f}, {c.x_hi, 4.3f, 4.5f},
                                                            {c.x_lo, 4.8f, 4.5f})};
        auto mask = triangle_band_mask(triangles, 10, 9, 9);
        ASSERT_TRUE(mask.has_value());
        EXPECT_EQ(marked(*mask), c.expected) << c.name;
        EXPECT_EQ(*mask, reference_band(triangles, 10, 9, 9)) << c.name;
    }
}

TEST(TriangleBandMask, NanCoordinatesAreSkippedInTheCellRange) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The two finite x values still give cell 4 and so the range 2..6. reference_band isn't used
    // here, because std::min over a list that begins with NaN returns NaN, which has no valid
    // integer conversion.
    const std::vector<Triangle> triangles{flat_triangle({nan, 4.5f, 4.5f}, {4.5f, 4.5f, 4.5f}, {4.5f, 4.5f, 4.5f})};
    auto mask = triangle_band_mask(triangles, 9, 9, 9);
    ASSERT_TRUE(mask.has_value());
    EXPECT_EQ(marked(*mask), 125u);
}

TEST(TriangleBandMask, MatchesTheGrownBoxUnionOnRandomTriangles) {
    struct Case {
        const char* what;
        int triangles;
        std::int64_t nx, ny, nz;
    };
    const Case cases[] = {
        {"many triangles on a small grid", 40, 13, 11, 12},
        {"a few triangles on a large grid", 6, 40, 36, 38},
    };
    for (const Case& c : cases) {
        std::mt19937 random(7);
        // The same range serves all three axes and runs four cells past the grid in z, so
        // triangles can fall partly or wholly outside. The distribution's exact numbers differ
        // between standard libraries, which is why the result is checked against the reference and
        // not against a fixed count.
        std::uniform_real_distribution<float> coordinate(-4.0f, float(c.nz) + 4.0f);
        std::uniform_real_distribution<float> offset(0.0f, 2.5f);
        std::vector<Triangle> triangles;
        for (int i = 0; i < c.triangles; ++i) {
            const Vertex a{coordinate(random), coordinate(random), coordinate(random)};
            triangles.push_back(flat_triangle(a, {a[0] + offset(random), a[1], a[2] + offset(random)},
                                              {a[0], a[1] + offset(random), a[2]}));
        }
        auto mask = triangle_band_mask(triangles, std::uint32_t(c.nx), std::uint32_t(c.ny), std::uint32_t(c.nz));
        ASSERT_TRUE(mask.has_value()) << c.what;
        EXPECT_EQ(*mask, reference_band(triangles, c.nx, c.ny, c.nz)) << c.what;
        // Keeps the comparison above from passing merely because both masks are empty.
        EXPECT_GT(marked(*mask), 0u) << c.what;
    }
}

TEST(TriangleBandMask, UnallocatableGridIsAnAllocationFailure) {
    // Close to 2^96 cells, more than a 64-bit size can express. The function has to return this as
    // an error value, without throwing or wrapping around to a small size.
    const std::uint32_t big = std::numeric_limits<std::uint32_t>::max();
    auto mask = triangle_band_mask({}, big, big, big);
    ASSERT_FALSE(mask.has_value());
    EXPECT_EQ(mask.error(), VoxelError(VoxelErrorKind::AllocationFailed));
}

}  // namespace
}  // namespace kestrum
