#include "core/grid_dims.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace kestrum {
namespace {

TEST(CheckedCellCount, RefusesExactlyTheProductsPast64Bits) {
    struct Case {
        std::uint64_t nx, ny, nz;
        std::optional<std::uint64_t> cells;
    };
    const std::uint64_t max32 = 0xffffffffu;
    const Case cases[] = {
        {4, 3, 2, 24},
        {0, 7, 9, 0},                                        // an empty grid has no cells, it does not overflow
        {max32, max32, 1, max32 * max32},                    // the largest two-factor product of 32-bit sizes
        {std::uint64_t{1} << 21, std::uint64_t{1} << 21, std::uint64_t{1} << 21, std::uint64_t{1} << 63},
        {std::uint64_t{1} << 22, std::uint64_t{1} << 21, std::uint64_t{1} << 21, std::nullopt},  // 2^64
        {max32, max32, 2, std::nullopt},                     // overflows only in the last factor
    };
    for (const Case& c : cases) EXPECT_EQ(checked_cell_count(c.nx, c.ny, c.nz), c.cells) << c.nx << " " << c.nz;
    EXPECT_EQ(checked_cell_count(GridDims{6, 5, 4}), std::optional<std::uint64_t>{120});
}

TEST(CellBox, InclusiveCornersCountEveryCell) {
    const CellBox box{{1, 0, 1}, {2, 1, 1}};  // x 1..2, y 0..1, z 1
    EXPECT_EQ(box.size(0), 2u);
    EXPECT_EQ(box.size(2), 1u);
    EXPECT_EQ(box.cells(), 4u);
    EXPECT_TRUE(box.contains(2, 1, 1));
    EXPECT_FALSE(box.contains(3, 1, 1));
    EXPECT_FALSE(box.contains(1, 0, 0));

    const CellBox none = cell_box_before({3, 0, 0}, {3, 4, 4});  // no x column before 3 from 3
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(none.cells(), 0u);
    EXPECT_FALSE(none.contains(3, 0, 0));
    EXPECT_EQ(cell_box_before({0, 0, 0}, {4, 3, 2}), (CellBox{{0, 0, 0}, {3, 2, 1}}));
}

TEST(CellBox, WideningStopsAtTheGridFaces) {
    const CellBox box{{1, 5, 3}, {2, 6, 3}};
    EXPECT_EQ(widened_in_grid(box, 2, {8, 8, 8}), (CellBox{{0, 3, 1}, {4, 7, 5}}));
    EXPECT_EQ(widened_in_grid(box, 0, {8, 8, 8}), box);
    // A box reaching past the grid is clamped back into it.
    EXPECT_EQ(widened_in_grid(CellBox{{-4, 0, 0}, {9, 0, 0}}, 1, {8, 2, 1}), (CellBox{{0, 0, 0}, {7, 1, 0}}));
}

}  // namespace
}  // namespace kestrum
