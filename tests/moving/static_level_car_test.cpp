// The split of a pose against the CPU surface links of the whole posed model, on the
// sample car with its front wheels turning.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "geometry/voxel/voxel.hpp"
#include "geometry/wall/surface_links.hpp"
#include "moving/split_links.hpp"
#include "moving/static_level.hpp"
#include "shared/car_fixture.hpp"
#include "support/voxel_fixtures.hpp"

namespace kestrum {
namespace {

using test::kCarFrontWheels;
using test::kCarWheelTriangles;
using test::turned_front_wheels;
// Same extents as kGridSize in array form. The masks are built with kGridSize and cell indexes are
// taken apart with kGrid, so the two must stay equal.
constexpr std::array<std::uint32_t, 3> kGrid{122, 44, 60};
const GridSize kGridSize{122, 44, 60};

// Up +z, front -y, 40 mm cells, the model centre off the lattice by 0.37, 0.29, 0.13 cells.
GridPlacement car_placement() { return test::z_up_placement({60.37, 20.29, 30.13}, 1.0, 1.0, 25.0); }

// Four link bytes share one 32-bit word, lowest byte first: q = 6 reads the record's word 1 and
// shifts it right by 16. The record counts from zero, so a mask value must have 2 taken off before
// it is passed here.
std::uint8_t link_byte(const SurfaceLinks& links, std::uint64_t record, int q) {
    const std::uint32_t word = links.words[record * link_words_per_record + std::size_t(q) / 4];
    return std::uint8_t(word >> (8 * (q % 4)));
}

TEST(StaticLevelOnTheCar, SplitLinksOfATurnedPoseMatchTheWholeModel) {
    const TriangleMesh car = test::read_asset("car.stl");
    ASSERT_GT(car.triangles.size(), kCarFrontWheels + 2 * kCarWheelTriangles);
    const GridPlacement gp = car_placement();
    const std::vector<AnimationEntry> ranges{{kCarFrontWheels, kCarFrontWheels + 2 * kCarWheelTriangles}};

    // The static level is built from the mask of the rest pose, while the comparison below runs on
    // the turned pose. Both use gp and the same grid, otherwise a cell index would mean different
    // places in the two.
    const auto rest = voxelize_into_lattice(car, kGridSize, gp, false, {}, kFillParity);
    ASSERT_TRUE(rest.has_value());
    LevelGrid grid;
    grid.placement = gp;
    grid.dims = kGrid;
    const StaticLevelRequest request{car, grid, ranges, rest->mask, test::triangle_bounds(car, ranges[0].first, ranges[0].end), 0, 1};
    const auto level = build_animation_static_level(request);
    ASSERT_TRUE(level.has_value());

    const TriangleMesh posed = turned_front_wheels(car, 0.35);
    auto lattice = voxelize_into_lattice(posed, kGridSize, gp, false, {}, kFillParity);
    ASSERT_TRUE(lattice.has_value());
    const auto links = build_surface_links(posed, kGridSize, gp, false, *lattice, LinkSkipBox{});
    ASSERT_TRUE(links.has_value());

    const auto moving = place_moving_triangles(posed, ranges, gp);
    ASSERT_TRUE(moving.has_value());
    const CellTriangleMap map =
        cell_triangle_map_chunk(*moving, 0, moving->size(), kGrid, false, {}, {-1, -1, -1},
                                {kGrid[0] - 1, kGrid[1] - 1, kGrid[2] - 1});

    std::size_t compared = 0, near_boundary = 0, mismatched = 0;
    for (std::uint64_t cell = 0; cell < lattice->mask.size(); ++cell) {
        // Mask values from 2 up mark boundary cells and give their link record as value minus 2,
        // so 2 is record 0.
        if (lattice->mask[cell] < 2) continue;
        // x runs fastest, then y, then z: cell 5490 is x 0, y 1, z 1, since 5490 = 122 * (1 + 44 *
        // 1). The coordinates serve the failure message only.
        const std::array<std::int64_t, 3> c{std::int64_t(cell % kGrid[0]), std::int64_t(cell / kGrid[0] % kGrid[1]),
                                            std::int64_t(cell / (kGrid[0] * kGrid[1]))};
        if (!std::binary_search(level->near_cells.begin(), level->near_cells.end(), cell)) continue;
        ++near_boundary;
        // A fresh flag for each cell, so a cell that the static level cannot serve is left out
        // alone and does not hide the ones after it.
        std::atomic<std::uint8_t> missing{0};
        const std::vector<std::uint64_t> cells{cell};
        const SplitContext context{cells, kGrid, *level, {}, lattice->mask, false, *moving, map, missing};
        const auto split = split_parts_chunk(context, 0, 1);
        ASSERT_EQ(split.size(), 1u);
        if (missing.load() != 0) continue;
        ++compared;
        ASSERT_EQ(split[0].record, std::int64_t(lattice->mask[cell]) - 2);
        for (int q = 0; q < 27; ++q) {
            const int expected = link_byte(*links, std::uint64_t(split[0].record), q);
            const int got = split[0].links[std::size_t(q)];
            // The two paths may round a fraction to neighbouring codes, so a difference of 1
            // passes and 2 counts as a mismatch.
            if (std::abs(expected - got) > 1) {
                ++mismatched;
                ADD_FAILURE() << "cell [" << c[0] << ", " << c[1] << ", " << c[2] << "] q " << q << ": " << got
                              << " against " << expected;
            }
        }
    }
    EXPECT_EQ(mismatched, 0u);
    // Nearly every boundary cell of the near region is served by the static level.
    EXPECT_GT(compared, near_boundary * 9 / 10) << compared << " of " << near_boundary;
    // The share alone would pass with a single near cell (1 > 1 * 9 / 10 = 0), so a fixed minimum
    // keeps the comparison meaningful.
    EXPECT_GT(compared, 200u);
}

}  // namespace
}  // namespace kestrum
