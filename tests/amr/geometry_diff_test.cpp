/*
 * Checks the comparison of two geometries of one grid level, which yields a list of changed cells
 * and a count for each kind of change. The tests start from two equal copies of a small geometry,
 * alter one or both, and compare the result with what was altered. A mask value of 0 is fluid, 1
 * is solid, and 2 or more is a boundary cell whose record number is the value minus 2. Boundary
 * cells are compared by the contents of their records, not by the record numbers.
 */
#include "amr/geometry_diff.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace kestrum {
namespace {

// 1000 fluid cells with boundary cells 10 (record 0) and 20 (record 1).
LevelGeometry two_walls() {
    LevelGeometry g;
    g.mask.assign(1000, 0u);
    g.solid.assign(1000, 0u);
    g.cell_normal.assign(1000, {0u, 0u});
    g.mask[10] = 2;
    g.mask[20] = 3;
    // Each record has 7 link words and 27 fractions. Record 0 holds words 1 to 7 and record 1
    // holds 8 to 14, so a lookup in the wrong record is visible.
    for (std::uint32_t w = 0; w < 14; ++w) g.links.push_back(w + 1);
    g.link_fractions.assign(54, 0.5f);
    // Index 27 is the first fraction of record 1, the only one that differs from 0.5.
    g.link_fractions[27] = 0.25f;
    g.cell_normal[10] = {0x111u, 0u};
    g.cell_normal[20] = {0x222u, 0u};
    g.boundary_count = 2;
    return g;
}

using Counts = std::array<std::uint64_t, 7>;
// The order here is the order of the numbers in the expected Counts, which are matched by
// position.
Counts counts_of(const GeometryDiff& d) {
    return {d.fluid_to_solid,    d.solid_to_fluid,    d.fluid_to_boundary, d.boundary_to_fluid,
            d.solid_to_boundary, d.boundary_to_solid, d.boundary_changed};
}

TEST(DiffGeometry, ReportsExactlyTheChangedCells) {
    struct Case {
        const char* name;
        std::function<void(LevelGeometry&)> change;
        std::vector<std::uint64_t> cells;
        Counts counts;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Each change is applied to the new geometry alone. Fraction 3 belongs to record 0 and so
    // reports cell 10; link word 8 belongs to record 1 and reports cell 20. The wall word counts
    // for a boundary cell but is ignored for a fluid one.
    const std::vector<Case> cases = {
        {"identical", [](LevelGeometry&) {}, {}, {0, 0, 0, 0, 0, 0, 0}},
        {"one fraction 0.5 against 0.4999", [](LevelGeometry& g) { g.link_fractions[3] = 0.4999f; }, {10},
         {0, 0, 0, 0, 0, 0, 1}},
        {"a NaN fraction on both sides", [nan](LevelGeometry& g) { g.link_fractions[30] = nan; }, {20},
         {0, 0, 0, 0, 0, 0, 1}},
        {"one link word", [](LevelGeometry& g) { g.links[8] ^= 1u; }, {20}, {0, 0, 0, 0, 0, 0, 1}},
        {"the wall word of a wall", [](LevelGeometry& g) { g.cell_normal[10].first = 7; }, {10},
         {0, 0, 0, 0, 0, 0, 1}},
        {"the wall word of a fluid cell", [](LevelGeometry& g) { g.cell_normal[11].first = 7; }, {},
         {0, 0, 0, 0, 0, 0, 0}},
        {"a wall that only moves to another record number",
         [](LevelGeometry& g) {
             // The mask values, links and fractions are swapped together, so each cell still
             // reaches its old contents through a new number. The wall words stay put because they
             // are stored per cell.
             g.mask[10] = 3;
             g.mask[20] = 2;
             std::swap_ranges(g.links.begin(), g.links.begin() + 7, g.links.begin() + 7);
             std::swap_ranges(g.link_fractions.begin(), g.link_fractions.begin() + 27, g.link_fractions.begin() + 27);
         },
         {}, {0, 0, 0, 0, 0, 0, 0}},
        {"fluid to solid and solid kept", [](LevelGeometry& g) { g.mask[5] = 1; }, {5}, {1, 0, 0, 0, 0, 0, 0}},
        {"every class change",
         [](LevelGeometry& g) {
             g.mask[10] = 0;  // boundary to fluid
             g.mask[20] = 1;  // boundary to solid
             g.mask[30] = 2;  // fluid to boundary
             g.mask[999] = 1; // fluid to solid
         },
         {10, 20, 30, 999}, {1, 0, 1, 1, 0, 1, 0}},
    };
    for (const Case& c : cases) {
        // Both sides are built anew for each case, so no change carries over to the next.
        const LevelGeometry old_g = two_walls();
        LevelGeometry new_g = two_walls();
        c.change(new_g);
        const auto diff = diff_geometry(old_g, new_g);
        ASSERT_TRUE(diff.has_value()) << c.name;
        std::vector<std::uint64_t> cells;
        for (const CellChange& ch : diff->changes) cells.push_back(ch.cell);
        EXPECT_EQ(cells, c.cells) << c.name;
        EXPECT_EQ(counts_of(*diff), c.counts) << c.name;
    }
}

TEST(DiffGeometry, ChangesCarryTheNewCell) {
    LevelGeometry old_g = two_walls();
    old_g.mask[40] = 1;
    LevelGeometry new_g = two_walls();
    new_g.mask[5] = 1;   // fluid to solid
    new_g.mask[40] = 0;  // solid to fluid
    new_g.mask[20] = 0;  // boundary to fluid
    // Cell 20 gives up record 1 in the same step, so one record number serves different cells
    // before and after.
    new_g.mask[30] = 3;  // fluid to boundary, taking record 1
    new_g.cell_normal[30] = {0x333u, 9u};
    const auto diff = diff_geometry(old_g, new_g);
    ASSERT_TRUE(diff.has_value());
    ASSERT_EQ(diff->changes.size(), 4u);
    // The changes come in ascending cell order, 5, 20, 30, 40, whatever order the mask was edited
    // in. A cell that ends as solid has no link record, and its fractions read 0.5 throughout.
    const CellChange& solid = diff->changes[0];
    EXPECT_EQ(solid.cell, 5u);
    EXPECT_FALSE(solid.link_record.has_value());
    for (float f : solid.link_fractions) EXPECT_EQ(f, 0.5f);
    EXPECT_EQ(solid.old_class, kCellFluid);
    EXPECT_EQ(solid.new_class, kCellSolid);
    EXPECT_EQ(diff->changes[1].cell, 20u);
    EXPECT_EQ(diff->changes[1].new_class, kCellFluid);
    EXPECT_EQ(diff->changes[1].old_class, kCellBoundary);
    const CellChange& wall = diff->changes[2];
    EXPECT_EQ(wall.cell, 30u);
    ASSERT_TRUE(wall.link_record.has_value());
    // Record 1 starts at link word 7, which holds 8, and its first fraction is the 0.25 at index
    // 27. The wall word is the first half of the cell's normal pair.
    EXPECT_EQ(*wall.link_record, (std::array<std::uint32_t, 7>{8, 9, 10, 11, 12, 13, 14}));
    EXPECT_EQ(wall.link_fractions[0], 0.25f);
    EXPECT_EQ(wall.wall_word, 0x333u);
    EXPECT_EQ(diff->changes[3].cell, 40u);
    EXPECT_EQ(diff->solid_to_fluid, 1u);
    EXPECT_EQ(diff->boundary_to_fluid, 1u);
    EXPECT_EQ(diff->fluid_to_boundary, 1u);
}

TEST(DiffGeometry, GridsOfDifferentSizeAreRefused) {
    const LevelGeometry old_g = two_walls();
    LevelGeometry new_g = two_walls();
    // The cells are matched by index, so masks of different length have no valid pairing and give
    // an error stating the old count, then the new one.
    new_g.mask.pop_back();
    const auto diff = diff_geometry(old_g, new_g);
    ASSERT_FALSE(diff.has_value());
    EXPECT_EQ(diff.error(), "geometry_diff: grids differ in cell count (1000 vs 999)");
}

}  // namespace
}  // namespace kestrum
