// The fixed record slots of a GPU pose window's inner box, laid out over a small level by
// hand: outside records first in cell order, then one slot per box cell, x fastest.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "amr/geometry_slot_layout.hpp"

namespace kestrum {
namespace {

// A grid of 24 cells with index x + 4·(y + 3·z); cell 22, for example, is x 2, y 2, z 1.
constexpr std::array<std::uint32_t, 3> kDims{4, 3, 2};
// Fills the seven link words of a slot without a boundary cell; the 27 fractions of such a slot
// are 0.5.
constexpr std::uint32_t kEmptyWord = 0x7F7F7F7Fu;

// Boundary cells 1 (record 1), 6 (record 0), 13 (record 2) and 22 (record 3); record r
// holds the words 10 r + k and the fractions r + k / 100.
LevelGeometry small_level() {
    LevelGeometry level;
    level.mask.assign(24, 0);
    // Cell 0 is solid and owns no record. Boundary cells hold their record number plus 2.
    level.mask[0] = 1;
    // Cells 1 and 6 hold records 1 and 0, the reverse of cell order, so a layout that leaves
    // records in place fails the tests.
    level.mask[1] = 3;
    level.mask[6] = 2;
    level.mask[13] = 4;
    level.mask[22] = 5;
    level.boundary_count = 4;
    for (std::uint32_t r = 0; r < 4; ++r) {
        for (std::uint32_t k = 0; k < 7; ++k) level.links.push_back(10 * r + k);
        for (std::uint32_t k = 0; k < 27; ++k) level.link_fractions.push_back(float(r) + float(k) / 100.0f);
    }
    return level;
}

// Slot s should hold old record r (or be empty for r < 0).
void expect_slot(const LevelGeometry& level, std::uint32_t slot, int record) {
    // Words and fractions both encode the record number, so a slot's content tells which record
    // was moved there.
    for (std::uint32_t k = 0; k < 7; ++k)
        EXPECT_EQ(level.links[7 * slot + k], record < 0 ? kEmptyWord : 10 * std::uint32_t(record) + k)
            << "slot " << slot << " word " << k;
    for (std::uint32_t k = 0; k < 27; ++k)
        EXPECT_FLOAT_EQ(level.link_fractions[27 * slot + k], record < 0 ? 0.5f : float(record) + float(k) / 100.0f)
            << "slot " << slot << " fraction " << k;
}

TEST(PoseWindowRecords, OutsideRecordsFirstThenOneSlotPerBoxCell) {
    struct Case {
        const char* name;
        std::array<std::int64_t, 3> lo, hi;
        std::uint32_t base;
        std::vector<std::pair<std::size_t, std::uint32_t>> mask;  // cell, new value
        std::vector<int> slots;                                   // old record per slot, -1 empty
    };
    // Upper bounds are exclusive. In the first case cells 1, 13 and 22 lie outside and take slots
    // 0 to 2, so the base is 3 and the 2·1·2 box cells take slots 3 to 6. Cell 6 gets slot 3 + 1 =
    // 4 and mask value 6. In the second case all four boundary cells lie outside, and the slot of
    // fluid cell 8 stays empty.
    const Case cases[] = {
        // Cells x 1..2, y 1, z 0..1: cell 6 (x 2, y 1, z 0) is inside at local x 1.
        {"one boundary cell inside", {1, 1, 0}, {3, 2, 2}, 3, {{0, 1}, {1, 2}, {13, 3}, {22, 4}, {6, 6}},
         {1, 2, 3, -1, 0, -1, -1}},
        // Cell 8 only, fluid.
        {"no boundary cell inside", {0, 2, 0}, {1, 3, 1}, 4, {{1, 2}, {6, 3}, {13, 4}, {22, 5}, {8, 0}},
         {1, 0, 2, 3, -1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LevelGeometry level = small_level();
        const auto base = lay_out_pose_window_records(level, kDims, c.lo, c.hi);
        ASSERT_TRUE(base.has_value()) << base.error();
        EXPECT_EQ(*base, c.base);
        // After the layout the count covers all slots, including the empty ones.
        EXPECT_EQ(level.boundary_count, c.slots.size());
        ASSERT_EQ(level.links.size(), 7 * c.slots.size());
        ASSERT_EQ(level.link_fractions.size(), 27 * c.slots.size());
        for (const auto& [cell, value] : c.mask) EXPECT_EQ(level.mask[cell], value) << "cell " << cell;
        for (std::uint32_t s = 0; s < c.slots.size(); ++s) expect_slot(level, s, c.slots[s]);
    }
}

TEST(PoseWindowRecords, AllBoundaryCellsInsideGiveBaseZero) {
    LevelGeometry level = small_level();
    // The box is the whole grid, so no record lies outside and a slot number equals its cell
    // index. Cell 22 thus holds 24, and solid cell 0 still has a slot, an empty one.
    const auto base = lay_out_pose_window_records(level, kDims, {0, 0, 0}, {4, 3, 2});
    ASSERT_TRUE(base.has_value()) << base.error();
    EXPECT_EQ(*base, 0u);
    EXPECT_EQ(level.boundary_count, 24u);
    for (std::size_t cell : {1u, 6u, 13u, 22u}) EXPECT_EQ(level.mask[cell], cell + 2);
    expect_slot(level, 1, 1);
    expect_slot(level, 6, 0);
    expect_slot(level, 22, 3);
    expect_slot(level, 0, -1);
}

TEST(PoseWindowRecords, LayingOutTwiceChangesNothing) {
    LevelGeometry once = small_level();
    ASSERT_TRUE(lay_out_pose_window_records(once, kDims, {1, 1, 0}, {3, 2, 2}).has_value());
    LevelGeometry twice = once;
    // The input already has its records in their slots and a count of 7 that includes empty ones.
    // The result must be a fixed point, so empty slots may not be taken for records.
    const auto base = lay_out_pose_window_records(twice, kDims, {1, 1, 0}, {3, 2, 2});
    ASSERT_TRUE(base.has_value());
    EXPECT_EQ(*base, 3u);
    EXPECT_EQ(twice.mask, once.mask);
    EXPECT_EQ(twice.links, once.links);
    EXPECT_EQ(twice.link_fractions, once.link_fractions);
    EXPECT_EQ(twice.boundary_count, once.boundary_count);
}

TEST(PoseWindowRecords, ShortRecordListsLeaveTheLevelAsItWas) {
    struct Case {
        const char* name;
        std::size_t links, fractions;
    };
    // Four records need 28 link words and 108 fractions. Each case is exactly one value short in
    // one of the two lists.
    for (const Case c : {Case{"links", 27, 108}, Case{"fractions", 28, 107}}) {
        SCOPED_TRACE(c.name);
        LevelGeometry level = small_level();
        level.links.resize(c.links);
        level.link_fractions.resize(c.fractions);
        // Copied after the trimming, so the comparison shows that the refused call itself changed
        // nothing.
        const LevelGeometry before = level;
        const auto base = lay_out_pose_window_records(level, kDims, {1, 1, 0}, {3, 2, 2});
        ASSERT_FALSE(base.has_value());
        EXPECT_EQ(base.error(), "GPU voxels: link records do not match the mask");
        EXPECT_EQ(level.mask, before.mask);
        EXPECT_EQ(level.links, before.links);
        EXPECT_EQ(level.link_fractions, before.link_fractions);
        EXPECT_EQ(level.boundary_count, before.boundary_count);
    }
}

TEST(PoseWindowRecords, SlotCountMustLeaveTheLastMaskValueIn32Bits) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
    struct Case {
        std::uint64_t base;
        std::array<std::uint64_t, 3> sizes;
        std::int64_t total;  // -1: refused
    };
    // The last slot is total − 1 and its mask value total + 1, which must fit in 32 bits. The
    // largest total is therefore kMax − 1: a base of kMax − 2 plus one cell passes, one more is
    // refused, and so are 65536² = 2^32 cells.
    const Case cases[] = {
        {0, {1, 1, 1}, 1},
        {kMax - 2, {1, 1, 1}, std::int64_t(kMax - 1)},
        {kMax - 1, {1, 1, 1}, -1},
        {0, {65536, 65536, 1}, -1},
        // 2^96 cells would wrap a 64-bit product back to 0.
        {0, {std::uint64_t{1} << 32, std::uint64_t{1} << 32, std::uint64_t{1} << 32}, -1},
    };
    for (const Case& c : cases) {
        const auto total = pose_window_slot_total(c.base, c.sizes);
        if (c.total < 0) {
            ASSERT_FALSE(total.has_value()) << c.base;
            EXPECT_EQ(total.error(), "GPU voxels: too many record slots");
        } else {
            ASSERT_TRUE(total.has_value()) << c.base;
            EXPECT_EQ(*total, std::uint64_t(c.total));
        }
    }
}

TEST(PoseWindowRecords, CountsBoundaryCellsOutsideTheBoxInARange) {
    const LevelGeometry level = small_level();
    // Cells 1, 13 and 22 lie outside the box and cell 6 inside. The range 0 to 10 sees cells 1 and
    // 6 and counts one; the range 10 to 99 runs past the 24 cells and counts just 13 and 22.
    EXPECT_EQ(count_boundary_cells_outside_box(level.mask, {1, 1, 0}, {3, 2, 2}, kDims, 0, 24), 3u);
    EXPECT_EQ(count_boundary_cells_outside_box(level.mask, {1, 1, 0}, {3, 2, 2}, kDims, 0, 10), 1u);
    EXPECT_EQ(count_boundary_cells_outside_box(level.mask, {1, 1, 0}, {3, 2, 2}, kDims, 10, 99), 2u);
}

}  // namespace
}  // namespace kestrum
