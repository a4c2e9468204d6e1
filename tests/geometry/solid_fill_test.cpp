/*
 * Checks two ways of turning a triangle surface into a mask of solid cells. The parity fill meets
 * the surface with one line along x per (y, z) column and fills the cells between pairs of
 * crossings; the functions that collect such crossings are tested on their own. The open fill
 * starts from a raster of marked surface cells, floods the air from outside and takes as solid
 * what the flood does not reach. Masks are flat arrays with x running fastest, 1 for solid and 0
 * for fluid.
 */
#include "geometry/voxel/solid_fill.hpp"

#include <gtest/gtest.h>

#include "core/par.hpp"
#include "geometry/voxel/slab_raster.hpp"
#include "support/voxel_fixtures.hpp"

namespace kestrum {
namespace {

// Coordinates must lie inside the grid, as nothing here checks them; the layer count is not needed
// for the index.
std::uint32_t at(const std::vector<std::uint32_t>& m, std::uint64_t nx, std::uint64_t ny, std::uint64_t x,
                 std::uint64_t y, std::uint64_t z) {
    return m[(z * ny + y) * nx + x];
}

// Lists the cells holding exactly 1 in ascending x, so one comparison checks the solid run and the
// empty cells around it.
std::vector<std::uint64_t> solid_x_of_column(const std::vector<std::uint32_t>& m, std::uint64_t nx, std::uint64_t ny,
                                             std::uint64_t y, std::uint64_t z) {
    std::vector<std::uint64_t> xs;
    for (std::uint64_t x = 0; x < nx; ++x)
        if (at(m, nx, ny, x, y, z) == 1) xs.push_back(x);
    return xs;
}

TEST(ParityFill, FillsCellsWhoseCentresLieBetweenCrossings) {
    struct Case {
        float x0, x1;
    };
    // Both boxes must give cells 2 to 4. From 2.0 to 5.0 the centres 2.5, 3.5 and 4.5 lie between
    // the faces. From 2.5 to 5.5 the faces hit centres exactly: the one on the lower face counts
    // as inside (cell 2), the one on the upper face does not (cell 5).
    for (const Case c : {Case{2.0f, 5.0f}, Case{2.5f, 5.5f}}) {
        const auto box = test::box_triangles({c.x0, 1.0f, 1.0f}, {c.x1, 4.0f, 4.0f});
        auto fill = parity_fill(box, 8, 6, 6);
        ASSERT_TRUE(fill.has_value());
        EXPECT_EQ(fill->odd_columns, 0u);
        for (std::uint64_t z = 0; z < 6; ++z)
            for (std::uint64_t y = 0; y < 6; ++y) {
                const bool inside = y >= 1 && y <= 3 && z >= 1 && z <= 3;
                const std::vector<std::uint64_t> expected =
                    inside ? std::vector<std::uint64_t>{2, 3, 4} : std::vector<std::uint64_t>{};
                EXPECT_EQ(solid_x_of_column(fill->mask, 8, 6, y, z), expected)
                    << "box from " << c.x0 << " column " << y << "," << z;
            }
    }
}

TEST(ParityFill, ColumnLinesRunJustAboveTheCellCentresInYAndZ) {
    // Column lines pass at y + 0.5 + 1.2345e-4 and z + 0.5 + 7.3171e-5. A box whose top
    // and far side lie 1e-4 beyond the centres 2.5 misses the lines of row y = 2 but
    // still holds those of layer z = 2.
    const auto box = test::box_triangles({1.0f, 0.3f, 0.3f}, {5.0f, 2.5001f, 2.5001f});
    auto fill = parity_fill(box, 7, 4, 4);
    ASSERT_TRUE(fill.has_value());
    for (std::uint64_t z = 0; z < 4; ++z)
        for (std::uint64_t y = 0; y < 4; ++y) {
            // For y = 2 the line runs at about 2.50012, past the side at 2.5001; for z = 2 it runs
            // at about 2.50007, still within.
            const bool inside = y <= 1 && z <= 2;
            const std::vector<std::uint64_t> expected =
                inside ? std::vector<std::uint64_t>{1, 2, 3, 4} : std::vector<std::uint64_t>{};
            EXPECT_EQ(solid_x_of_column(fill->mask, 7, 4, y, z), expected) << "column " << y << "," << z;
        }
}

TEST(ParityFill, OddColumnIgnoresItsLastCrossing) {
    // An open box without its face at x = 6: each inner column meets only x = 1.
    auto tris = test::open_box_triangles({1.0f, 1.0f, 1.0f}, {6.0f, 3.0f, 3.0f});
    auto fill = parity_fill(tris, 10, 4, 4);
    ASSERT_TRUE(fill.has_value());
    // The inner columns have y and z in {1, 2}, which makes four. With the single crossing of such
    // a column ignored, no pair is left to fill, so the mask stays empty instead of turning solid
    // up to the grid's end.
    EXPECT_EQ(fill->odd_columns, 4u);
    EXPECT_EQ(std::count(fill->mask.begin(), fill->mask.end(), 1u), 0);
}

TEST(ColumnCrossings, TriangleParallelToXAddsNothing) {
    // Seen along x this triangle shrinks to a piece of the line y = z, with no area for a column
    // line to hit.
    const Triangle flat{{Vertex{0, 0.5f, 0.5f}, Vertex{9, 0.5f, 0.5f}, Vertex{0, 3.5f, 3.5f}}};
    int calls = 0;
    for_each_column_crossing(flat, 4, 0, 4, [&](std::uint64_t, float) { ++calls; });
    EXPECT_EQ(calls, 0);
}

TEST(ColumnCrossings, LatticeAlignedCubeGivesTwoCrossingsPerInnerColumn) {
    auto table = rasterize_triangles_grid(test::box_triangles({1, 1, 1}, {5, 5, 5}), 7, 7);
    ASSERT_TRUE(table.has_value());
    // One offset per column and a closing one, 7 * 7 + 1: column c owns the entries from
    // offsets[c] up to offsets[c + 1].
    ASSERT_EQ(table->offsets.size(), 50u);
    for (std::uint64_t z = 0; z < 7; ++z)
        for (std::uint64_t y = 0; y < 7; ++y) {
            const std::uint64_t c = z * 7 + y;
            const bool inside = y >= 1 && y <= 4 && z >= 1 && z <= 4;
            // A square face takes at least two triangles, so a count of exactly 2 also shows that
            // their shared edge adds no second crossing.
            EXPECT_EQ(table->offsets[c + 1] - table->offsets[c], inside ? 2u : 0u) << y << "," << z;
        }
    const auto map = collect_column_crossings(test::box_triangles({1, 1, 1}, {5, 5, 5}), 7, 7);
    // The map has entries only for columns that were hit, here 4 x 4.
    EXPECT_EQ(map.size(), 16u);
    for (const auto& [column, xs] : map) {
        ASSERT_EQ(xs.size(), 2u) << column;
        EXPECT_FLOAT_EQ(std::min(xs[0], xs[1]), 1.0f);
        EXPECT_FLOAT_EQ(std::max(xs[0], xs[1]), 5.0f);
    }
}

TEST(ColumnCrossings, NoTrianglesGiveZeroOffsets) {
    auto table = rasterize_triangles_grid({}, 3, 5);
    ASSERT_TRUE(table.has_value());
    // The offsets still cover 3 * 5 columns plus the end, so they can be indexed as usual.
    EXPECT_EQ(table->offsets, std::vector<std::uint64_t>(16, 0));
    EXPECT_TRUE(table->values.empty());
}

TEST(OpenFill, EmptyRasterGivesAllFluid) {
    const std::vector<std::uint8_t> raster(5 * 5 * 5, 0);
    auto fill = voxel_fill_solid(raster, 5, 5, 5, 125, false);
    ASSERT_TRUE(fill.has_value());
    EXPECT_EQ(fill->surface_cells, 0u);
    EXPECT_EQ(fill->mask, std::vector<std::uint32_t>(125, 0));
}

struct ShellCase {
    const char* name;
    // Puts the sphere's centre on z = 0 and halves the grid's height, so only the upper part lies
    // in the grid.
    bool half;
    // Passed to the fill, for which z = 0 is then a mirror plane and not an opening to the air.
    bool symmetry;
    bool inside_solid;
};

TEST(OpenFill, ShellComesOutSolidInsideUnlessOpenToTheAir) {
    // A sphere shell centred in the grid; the half shell is its part with z >= 0 centred on z = 0.
    const std::vector<ShellCase> cases = {{"closed shell", false, false, true},
                                          {"half shell on mirror plane", true, true, true},
                                          {"half shell without mirror", true, false, false}};
    for (const auto& c : cases) {
        const double cz = c.half ? 0.0 : 12.0;
        const auto sphere = test::sphere_triangles({12.0, 12.0, cz}, 8.0, 30, 40);
        const std::uint32_t nz = c.half ? 12 : 24;
        auto raster = raster_triangles_parallel(sphere, 24, 24, nz, 24ull * 24 * nz);
        ASSERT_TRUE(raster.has_value());
        auto fill = voxel_fill_solid(*raster, 24, 24, nz, 24ull * 24 * nz, c.symmetry);
        ASSERT_TRUE(fill.has_value());
        EXPECT_GT(fill->surface_cells, 0u);
        // Both probes lie well within radius 8, the second about 3.5 cells above the centre.
        // Without the mirror the flood reaches them through the open cut at z = 0.
        const std::uint64_t centre_z = c.half ? 0 : 12;
        EXPECT_EQ(at(fill->mask, 24, 24, 12, 12, centre_z), c.inside_solid ? 1u : 0u) << c.name;
        EXPECT_EQ(at(fill->mask, 24, 24, 12, 12, centre_z + 3), c.inside_solid ? 1u : 0u) << c.name;
        // Column (1, 1) is about 14.8 cells from the sphere's axis, so it is air in all three
        // cases.
        EXPECT_EQ(at(fill->mask, 24, 24, 1, 1, centre_z + 1), 0u) << c.name;
    }
}

TEST(OpenFill, FloodStopsAtMarkedCellsAndUsesFaceNeighboursOnly) {
    // A 5x5x5 box with a shell of marked cells around the centre. A missing shell corner
    // joins the centre to the air only diagonally, which the face flood does not pass.
    std::vector<std::uint8_t> marked(125, 0);
    for (std::uint64_t z = 1; z <= 3; ++z)
        for (std::uint64_t y = 1; y <= 3; ++y)
            for (std::uint64_t x = 1; x <= 3; ++x)
                if (!(x == 2 && y == 2 && z == 2)) marked[(z * 5 + y) * 5 + x] = 1;
    auto flooded = flood_outside_cells(marked, 5, 5, 5, false);
    ASSERT_TRUE(flooded.has_value());
    // In the result 1 means the flood did not get there and 0 means it did.
    EXPECT_EQ((*flooded)[(2 * 5 + 2) * 5 + 2], 1u);
    EXPECT_EQ((*flooded)[0], 0u);
    marked[(3 * 5 + 3) * 5 + 3] = 0;
    flooded = flood_outside_cells(marked, 5, 5, 5, false);
    EXPECT_EQ((*flooded)[(3 * 5 + 3) * 5 + 3], 0u);
    EXPECT_EQ((*flooded)[(2 * 5 + 2) * 5 + 2], 1u);
    marked[(2 * 5 + 2) * 5 + 3] = 0;  // open one face of the shell
    flooded = flood_outside_cells(marked, 5, 5, 5, false);
    EXPECT_EQ((*flooded)[(2 * 5 + 2) * 5 + 2], 0u);
}

TEST(ParityFill, SameMaskForOneAndManyWorkers) {
    // Large enough for several slab ranges.
    const auto sphere = test::sphere_triangles({24.2, 22.9, 25.3}, 19.0, 50, 70);
    set_par_worker_cap(1);
    auto serial = parity_fill(sphere, 48, 46, 50);
    // The cap must change before the second run, or both would use one worker and the comparison
    // would show nothing.
    set_par_worker_cap(0);
    auto parallel = parity_fill(sphere, 48, 46, 50);
    ASSERT_TRUE(serial.has_value());
    ASSERT_TRUE(parallel.has_value());
    EXPECT_EQ(serial->mask, parallel->mask);
    EXPECT_EQ(serial->odd_columns, parallel->odd_columns);
    // Keeps two empty masks from passing as equal; a ball of radius 19 has a volume of roughly
    // 28700 cells.
    EXPECT_GT(std::count(serial->mask.begin(), serial->mask.end(), 1u), 4000);
}

}  // namespace
}  // namespace kestrum
