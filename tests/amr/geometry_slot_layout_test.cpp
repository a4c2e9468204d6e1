/*
 * Follows a slot layout from its making to its use. A sweep box in model coordinates is turned
 * into a clipped block of cells, each cell of the block and each wall outside it gets a fixed
 * slot, and a level's link records are then moved into those slots. The layout has to be made from
 * a mask before a level is built on it, and a later level can be put into the same slots as long
 * as its walls outside the box are known to the layout. The failure tests check that a refused
 * build leaves the mask, links and count alone.
 */
#include "amr/geometry_slot_layout.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "support/voxel_fixtures.hpp"

namespace kestrum {
namespace {

// A mesh whose bounds centre is (1, 1, 1), placed so that model and lattice coordinates
// agree: a model box [min, max] covers cells floor(min − 0.5) − 1 … ceil(max − 0.5) + 1.
struct IdentityFrame {
    // The triangle spans 0 to 2 on each axis, which puts the centre of its bounds at the (1, 1, 1)
    // given to the placement.
    TriangleMesh mesh = test::mesh_of({Triangle{{Vertex{0, 0, 0}, Vertex{2, 0, 0}, Vertex{0, 2, 2}}}});
    GridPlacement placement = test::identity_axes_placement({1.0, 1.0, 1.0});
};

// x runs fastest, then y, then z. Widening dims[1] makes the products 64-bit.
std::uint64_t index_of(std::array<std::uint32_t, 3> dims, std::uint64_t x, std::uint64_t y, std::uint64_t z) {
    return x + dims[0] * (y + std::uint64_t{dims[1]} * z);
}

// The result has two layers: an error, or success that may still hold no layout. Both become
// exceptions here, so a test using this helper can rely on a real layout.
SlotLayout layout_of(const IdentityFrame& frame, std::array<std::uint32_t, 3> dims, const SweepBox& box,
                     std::span<const std::uint32_t> mask) {
    auto made = slot_layout_sweep_box(frame.mesh, frame.placement, dims, box, mask);
    if (!made) throw std::runtime_error(made.error());
    if (!*made) throw std::runtime_error("no layout");
    return std::move(**made);
}

TEST(SlotLayoutSweepBox, WidenedBoxIsClippedToTheGrid) {
    const IdentityFrame frame;
    struct Case {
        const char* name;
        SweepBox box;
        std::array<std::int64_t, 3> lo, end;
    };
    const std::array<std::uint32_t, 3> dims{20, 20, 20};
    // For 10.5 the covered cells are floor(10) − 1 = 9 to ceil(10) + 1 = 11; two more on each side
    // give 7 to 13, with an exclusive end of 14. Near the low faces, x 2.5 gives −1 to 5, clipped
    // to 0 and an end of 6.
    const Case cases[] = {
        // cells 9 … 11, widened by two more on each side
        {"inside", {{10.5, 10.5, 10.5}, {10.5, 10.5, 10.5}}, {7, 7, 7}, {14, 14, 14}},
        {"touching cell 0 and the last cell", {{0.5, 0.5, 0.5}, {19.5, 19.5, 19.5}}, {0, 0, 0}, {20, 20, 20}},
        {"near the low faces", {{2.5, 1.5, 3.5}, {2.5, 1.5, 3.5}}, {0, 0, 0}, {6, 5, 7}},
    };
    // The mask has no walls, so there are no outside slots and the checks concern the box alone.
    const std::vector<std::uint32_t> fluid(8000, 0u);
    for (const Case& c : cases) {
        const SlotLayout layout = layout_of(frame, dims, c.box, fluid);
        EXPECT_EQ(layout.box_lo, c.lo) << c.name;
        EXPECT_EQ(layout.box_end, c.end) << c.name;
        EXPECT_EQ(layout.dims, (std::array<std::uint64_t, 3>{20, 20, 20})) << c.name;
        // Every cell of the clipped box gets a slot whether or not it is a wall: 7·7·7 = 343 in
        // the first case.
        const std::uint64_t d = (c.end[0] - c.lo[0]) * (c.end[1] - c.lo[1]) * (c.end[2] - c.lo[2]);
        EXPECT_EQ(layout.box_slots, d) << c.name;
    }
}

TEST(SlotLayoutSweepBox, OutsideWallsFirstThenTheBoxDenselyXFastest) {
    const IdentityFrame frame;
    const std::array<std::uint32_t, 3> dims{12, 10, 9};
    const SweepBox point{{5.5, 4.5, 3.5}, {5.5, 4.5, 3.5}};  // box [2, 9) × [1, 8) × [0, 7)
    struct Case {
        const char* name;
        std::vector<std::uint64_t> walls;  // boundary cells of the mask
        std::uint32_t outside;
    };
    const Case cases[] = {
        {"walls only inside the box", {index_of(dims, 4, 4, 3)}, 0},
        {"walls outside the box", {index_of(dims, 0, 0, 0), index_of(dims, 4, 4, 3), index_of(dims, 11, 9, 8)}, 2},
    };
    for (const Case& c : cases) {
        std::vector<std::uint32_t> mask(12 * 10 * 9, 0u);
        // The numbers follow the list, and the cases list their walls in rising cell order, as a
        // normal level would have them.
        for (std::size_t k = 0; k < c.walls.size(); ++k) mask[c.walls[k]] = 2 + std::uint32_t(k);
        const SlotLayout layout = layout_of(frame, dims, point, mask);
        EXPECT_EQ(layout.box_lo, (std::array<std::int64_t, 3>{2, 1, 0})) << c.name;
        EXPECT_EQ(layout.box_end, (std::array<std::int64_t, 3>{9, 8, 7})) << c.name;
        EXPECT_EQ(layout.outside_slots, c.outside) << c.name;
        EXPECT_EQ(layout.box_slots, 343u) << c.name;
        // Box slots start right after the outside ones. With seven cells per side, a step in x
        // adds 1, in y 7 and in z 49, so the last box cell is C + 6 + 42 + 294 = C + 342.
        const std::uint32_t C = c.outside;
        EXPECT_EQ(layout.slots[index_of(dims, 2, 1, 0)], C) << c.name;
        EXPECT_EQ(layout.slots[index_of(dims, 3, 1, 0)], C + 1) << c.name;
        EXPECT_EQ(layout.slots[index_of(dims, 2, 2, 0)], C + 7) << c.name;
        EXPECT_EQ(layout.slots[index_of(dims, 2, 1, 1)], C + 49) << c.name;
        EXPECT_EQ(layout.slots[index_of(dims, 8, 7, 6)], C + 342) << c.name;
        // x 9 is the first column past the exclusive end and x 1 the last one before the box;
        // fluid cells there have no slot.
        EXPECT_EQ(layout.slots[index_of(dims, 9, 1, 0)], std::nullopt) << c.name;
        EXPECT_EQ(layout.slots[index_of(dims, 1, 4, 3)], std::nullopt) << c.name;
        // Outside walls are numbered in cell order. The wall at (4, 4, 3) is skipped in that count
        // because the box already provides its slot.
        if (C == 2) {
            EXPECT_EQ(layout.slots[0], 0u);
            EXPECT_EQ(layout.slots[index_of(dims, 11, 9, 8)], 1u);
        }
    }
}

TEST(SlotLayoutSweepBox, MaskOfTheWrongLengthAndUnplaceableBoxes) {
    IdentityFrame frame;
    const SweepBox box{{4.5, 4.5, 4.5}, {4.5, 4.5, 4.5}};
    // One cell fewer than 10·10·10, and the message reports both numbers.
    const std::vector<std::uint32_t> short_mask(999, 0u);
    const auto wrong = slot_layout_sweep_box(frame.mesh, frame.placement, {10, 10, 10}, box, short_mask);
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error(), "geometry_slot_layout: mask has 999 cells, dims need 1000");

    // Equal front and up axes span no frame, so the box cannot be placed. This counts as success
    // without a layout and not as an error, so callers have to test both layers.
    GridPlacement parallel = frame.placement;
    parallel.front_axis = parallel.up_axis;
    const std::vector<std::uint32_t> mask(1000, 0u);
    const auto none = slot_layout_sweep_box(frame.mesh, parallel, {10, 10, 10}, box, mask);
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
}

// A level of `dims` with boundary records in mask order: record r has link words r·7 … and
// fractions 0.01·(r + 1) + k·0.001.
LevelGeometry level_with_walls(std::uint64_t cells, const std::vector<std::uint64_t>& walls) {
    // Record r holds link words 100·r to 100·r + 6, so word 3 of record 1 is 103. Record numbers
    // follow the order of `walls`, and each wall's mask value is its record number plus 2.
    LevelGeometry g;
    g.mask.assign(cells, 0u);
    g.solid.assign(cells, 0u);
    g.skip.assign(cells, 0u);
    g.cell_normal.assign(cells, {0u, 0u});
    for (std::size_t r = 0; r < walls.size(); ++r) {
        g.mask[walls[r]] = 2 + std::uint32_t(r);
        for (std::uint32_t w = 0; w < 7; ++w) g.links.push_back(std::uint32_t(100 * r + w));
        for (int k = 0; k < 27; ++k) g.link_fractions.push_back(0.01f * float(r + 1) + 0.001f * float(k));
    }
    g.boundary_count = std::uint32_t(walls.size());
    return g;
}

TEST(BuildSlotLayout, RecordsMoveToTheirSlotsAndFreeSlotsAreNeutral) {
    const IdentityFrame frame;
    const std::array<std::uint32_t, 3> dims{12, 10, 9};
    const SweepBox point{{5.5, 4.5, 3.5}, {5.5, 4.5, 3.5}};
    const std::uint64_t out = index_of(dims, 0, 0, 0);
    const std::uint64_t in = index_of(dims, 4, 4, 3);  // slot 1 + (2 + 3·7 + 3·49) = 171
    LevelGeometry g = level_with_walls(1080, {out, in});
    // A solid cell outside the box; it has no record and must keep its value.
    g.mask[5] = 1;
    const SlotLayout layout = layout_of(frame, dims, point, g.mask);
    ASSERT_TRUE(build_slot_layout(layout, g).has_value());

    // The outer wall keeps slot 0, and the inner one moves from record 1 to slot 171, so its mask
    // value becomes 173.
    EXPECT_EQ(g.mask[out], 2u);
    EXPECT_EQ(g.mask[in], 171u + 2);
    EXPECT_EQ(g.mask[5], 1u);
    // One outside wall plus the 343 box cells. Links and fractions grow to this count although
    // just two slots hold records.
    EXPECT_EQ(g.boundary_count, 1u + 343);
    ASSERT_EQ(g.links.size(), 344u * 7);
    ASSERT_EQ(g.link_fractions.size(), 344u * 27);
    // Word 3 of old record 1 is found at its new slot; the last fraction below checks the far end
    // of the same record.
    EXPECT_EQ(g.links[171 * 7 + 3], 103u);
    EXPECT_EQ(g.links[0], 0u);
    EXPECT_FLOAT_EQ(g.link_fractions[171 * 27 + 26], 0.02f + 0.026f);
    EXPECT_FLOAT_EQ(g.link_fractions[0], 0.01f);
    // Slot 2 is a box cell that is no wall now.
    for (int w = 0; w < 7; ++w) EXPECT_EQ(g.links[2 * 7 + w], 0x7F7F7F7Fu);
    for (int k = 0; k < 27; ++k) EXPECT_EQ(g.link_fractions[2 * 27 + k], 0.5f);
}

TEST(BuildSlotLayout, FailuresLeaveTheGeometryAsItWas) {
    const IdentityFrame frame;
    const std::array<std::uint32_t, 3> dims{12, 10, 9};
    const SweepBox point{{5.5, 4.5, 3.5}, {5.5, 4.5, 3.5}};
    // Made from a mask without walls, so the layout has 343 box slots and no outside ones.
    const SlotLayout layout = layout_of(frame, dims, point, std::vector<std::uint32_t>(1080, 0u));
    struct Case {
        const char* name;
        void (*spoil)(LevelGeometry&);
        const char* error;
        // Left null by the cases that need the layout unchanged; the loop tests it before the
        // call.
        void (*spoil_layout)(SlotLayout&) = nullptr;
    };
    // Each case breaks one condition. Cell 0 lies outside the box, and its value 3 names record 1,
    // which exists, so the refusal comes from the lacking slot and not from a bad record number.
    // Dropping one mask cell, link word or fraction makes the level disagree with the grid or with
    // its two records.
    const Case cases[] = {
        {"a wall outside the box where the layout saw fluid", [](LevelGeometry& g) { g.mask[0] = 3; },
         "geometry_slot_layout: a boundary cell has no slot (sweep box too small)"},
        // A hand-made layout whose outside and box slots together (2^32 − 1 + 343) pass the
        // 32-bit record count.
        {"more slots than a 32-bit count", [](LevelGeometry&) {}, "geometry patch: too many wall slots",
         [](SlotLayout& l) { l.outside_slots = 0xFFFFFFFFu; }},
        {"another grid", [](LevelGeometry& g) { g.mask.pop_back(); },
         "geometry_slot_layout: level does not match this layout's grid"},
        {"fewer link words than records", [](LevelGeometry& g) { g.links.pop_back(); },
         "geometry_slot_layout: link records do not match the mask"},
        {"fewer fractions than records", [](LevelGeometry& g) { g.link_fractions.pop_back(); },
         "geometry patch: invalid link distances"},
    };
    for (const Case& c : cases) {
        LevelGeometry g = level_with_walls(1080, {index_of(dims, 4, 4, 3), index_of(dims, 5, 4, 3)});
        c.spoil(g);
        SlotLayout spoilt = layout;
        if (c.spoil_layout) c.spoil_layout(spoilt);
        // Copied after the level has been spoilt, since the build must keep the level exactly as
        // it received it.
        const LevelGeometry before = g;
        const auto built = build_slot_layout(spoilt, g);
        ASSERT_FALSE(built.has_value()) << c.name;
        EXPECT_EQ(built.error(), c.error) << c.name;
        EXPECT_EQ(g.mask, before.mask) << c.name;
        EXPECT_EQ(g.links, before.links) << c.name;
        EXPECT_EQ(g.boundary_count, before.boundary_count) << c.name;
    }
}

TEST(RebuildSlotLayout, TakesTheNewGeometryIntoTheSameSlots) {
    const IdentityFrame frame;
    const std::array<std::uint32_t, 3> dims{12, 10, 9};
    const SweepBox point{{5.5, 4.5, 3.5}, {5.5, 4.5, 3.5}};
    LevelGeometry current = level_with_walls(1080, {index_of(dims, 0, 0, 0), index_of(dims, 4, 4, 3)});
    const SlotLayout layout = layout_of(frame, dims, point, current.mask);
    ASSERT_TRUE(build_slot_layout(layout, current).has_value());
    // A mark that `next` does not carry. It has to survive the rebuild, which shows that `skip` is
    // not taken from the new geometry.
    current.skip[7] = 1;

    // The new pose moved the inner wall one cell along x; the outer one kept its place.
    LevelGeometry next = level_with_walls(1080, {index_of(dims, 0, 0, 0), index_of(dims, 5, 4, 3)});
    next.cell_normal[index_of(dims, 5, 4, 3)] = {0xABCDu, 1u};
    // The same layout serves both poses, which works because the outer wall stayed in a cell that
    // owns a slot.
    ASSERT_TRUE(rebuild_slot_layout(layout, current, next).has_value());
    EXPECT_EQ(current.mask[index_of(dims, 4, 4, 3)], 0u);
    // Cell (5, 4, 3) has slot 1 + (3 + 21 + 147) = 172. It receives record 1 of the new level,
    // whose first word is 100, and slot 171 of the departed wall goes back to the neutral words.
    EXPECT_EQ(current.mask[index_of(dims, 5, 4, 3)], 172u + 2);
    EXPECT_EQ(current.links[172 * 7], 100u);
    EXPECT_EQ(current.links[171 * 7], 0x7F7F7F7Fu);
    EXPECT_EQ(current.cell_normal[index_of(dims, 5, 4, 3)].first, 0xABCDu);
    // The count depends on the layout and not on the number of walls, so it stays the same from
    // pose to pose.
    EXPECT_EQ(current.boundary_count, 344u);
    EXPECT_EQ(current.skip[7], 1u);
}

TEST(CellIndexToXyz, XFastestThenYThenZ) {
    // 1234 = 4 + 10·(4 + 7·17). Just the x and y sizes are needed, since z takes whatever remains.
    EXPECT_EQ(cell_index_to_xyz(1234, 10, 7), (std::array<std::uint64_t, 3>{4, 4, 17}));
    EXPECT_EQ(cell_index_to_xyz(0, 3, 3), (std::array<std::uint64_t, 3>{0, 0, 0}));
}

}  // namespace
}  // namespace kestrum
