#include "precise/precise_lr_tables.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace kestrum {
namespace {

constexpr GridDims kParent{12, 10, 10};

std::vector<std::uint8_t> marks_at(std::array<std::uint64_t, 3> n, std::initializer_list<std::array<int, 3>> cells) {
    std::vector<std::uint8_t> marks(n[0] * n[1] * n[2], 0);
    for (const auto& c : cells) marks[c[0] + n[0] * (c[1] + n[1] * c[2])] = 1;
    return marks;
}

std::uint32_t at(const std::vector<std::uint32_t>& codes, std::array<std::uint64_t, 3> d, int x, int y, int z) {
    return codes[x + d[0] * (y + d[1] * z)];
}

// The box (4, 3, 3)-(5, 4, 4) with only its corner cell (0, 0, 0) marked: the marked cell
// touches the box border on three sides.
TEST(PreciseLrTables, CornerMarkClassifiesShellAndGhostLayers) {
    const PreciseParentBox box{{4, 3, 3}, {5, 4, 4}};
    const auto lr = classify_lr(box, 0, kParent, marks_at({2, 2, 2}, {{0, 0, 0}}));
    ASSERT_EQ(lr.shell, (std::array<std::uint64_t, 3>{4, 4, 4}));
    ASSERT_EQ(lr.child, (std::array<std::uint64_t, 3>{6, 6, 6}));
    // Covered: shell cell (1, 1, 1) = 21; list_i holds its box index 0.
    EXPECT_EQ(lr.list_i, (std::vector<std::uint32_t>{0}));
    EXPECT_EQ(at(lr.shell_codes, lr.shell, 1, 1, 1), kLrShellCovered);
    // Shell: the 26 cells of {0, 1, 2}^3 around it, outer layer of S included, scan order.
    ASSERT_EQ(lr.list_s.size(), 26u);
    EXPECT_EQ(std::vector<std::uint32_t>(lr.list_s.begin(), lr.list_s.begin() + 14),
              (std::vector<std::uint32_t>{0, 1, 2, 4, 5, 6, 8, 9, 10, 16, 17, 18, 20, 22}));
    EXPECT_EQ(lr.list_s.back(), 2u + 4 * (2 + 4 * 2));
    EXPECT_EQ(at(lr.shell_codes, lr.shell, 0, 0, 0), 0u);
    EXPECT_EQ(at(lr.shell_codes, lr.shell, 2, 1, 1), 13u);
    EXPECT_EQ(at(lr.shell_codes, lr.shell, 3, 0, 0), kLrShellNone);
    EXPECT_EQ(at(lr.shell_codes, lr.shell, 1, 1, 3), kLrShellNone);
    // Active: child cells 1..2 per axis; ghosts: the rest of 0..3, ghost layer included.
    EXPECT_EQ(at(lr.fine_codes, lr.child, 1, 1, 1), kLrFineActive);
    EXPECT_EQ(at(lr.fine_codes, lr.child, 2, 2, 2), kLrFineActive);
    ASSERT_EQ(lr.list_g.size(), 56u);
    EXPECT_EQ(std::vector<std::uint32_t>(lr.list_g.begin(), lr.list_g.begin() + 6),
              (std::vector<std::uint32_t>{0, 1, 2, 3, 6, 7}));
    EXPECT_EQ(at(lr.fine_codes, lr.child, 0, 0, 0), 0u);
    EXPECT_EQ(at(lr.fine_codes, lr.child, 3, 0, 0), 3u);
    EXPECT_EQ(at(lr.fine_codes, lr.child, 0, 1, 0), 4u);
    EXPECT_EQ(at(lr.fine_codes, lr.child, 4, 1, 1), kLrFineOff);
    EXPECT_EQ(at(lr.fine_codes, lr.child, 5, 5, 5), kLrFineOff);
    for (std::size_t g = 0; g < lr.list_g.size(); ++g) EXPECT_EQ(lr.fine_codes[lr.list_g[g]], g);
}

TEST(PreciseLrTables, FloorBoxHasNoShellBelowTheFloorAndNoLowGhostRow) {
    const PreciseParentBox box{{4, 0, 3}, {5, 1, 4}};
    const auto lr = classify_lr(box, 1, kParent, marks_at({2, 2, 2}, {{0, 0, 0}}));
    ASSERT_EQ(lr.child, (std::array<std::uint64_t, 3>{6, 5, 6}));
    // Shell: {0, 1, 2} x {1, 2} x {0, 1, 2} without the covered cell; row s.y = 0 is y = -1.
    EXPECT_EQ(lr.list_s.size(), 17u);
    for (int z = 0; z < 4; ++z) {
        for (int x = 0; x < 4; ++x) EXPECT_EQ(at(lr.shell_codes, lr.shell, x, 0, z), kLrShellNone) << x << " " << z;
    }
    // The child's row y = 0 is refined box, not ghost layer: active above the marked cell.
    EXPECT_EQ(at(lr.fine_codes, lr.child, 1, 0, 1), kLrFineActive);
    EXPECT_EQ(at(lr.fine_codes, lr.child, 2, 1, 2), kLrFineActive);
    // Ghosts before (1, 2, 1): 12 in slice z = 0, two each in rows y = 0 and 1, one in y = 2.
    EXPECT_EQ(at(lr.fine_codes, lr.child, 1, 2, 1), 17u);
    EXPECT_EQ(lr.list_g.size(), 4u * 3 * 4 - 8);
}

TEST(PreciseLrTables, UnmarkedPlanHasNoCells) {
    const PreciseParentBox box{{4, 3, 3}, {5, 4, 4}};
    const auto lr = classify_lr(box, 0, kParent, marks_at({2, 2, 2}, {}));
    EXPECT_TRUE(lr.list_s.empty());
    EXPECT_TRUE(lr.list_i.empty());
    EXPECT_TRUE(lr.list_g.empty());
    EXPECT_TRUE(std::all_of(lr.fine_codes.begin(), lr.fine_codes.end(), [](auto c) { return c == kLrFineOff; }));
    const auto bricks = lr_bricks(lr);
    EXPECT_EQ(bricks.slot_brick, (std::vector<std::uint32_t>{0}));
    EXPECT_EQ(lr_physical_codes(lr, bricks).size(), 64u);
}

// Box (3, 2, 2)-(8, 7, 7): child grid 14^3, 4^3 bricks of its padded grid.
TEST(PreciseLrTables, CornerMarkNeedsOnlyTheEightBricksAroundIt) {
    const PreciseParentBox box{{3, 2, 2}, {8, 7, 7}};
    const auto lr = classify_lr(box, 0, kParent, marks_at({6, 6, 6}, {{0, 0, 0}}));
    const auto b = lr_bricks(lr);
    ASSERT_EQ(b.bricks, (std::array<std::uint64_t, 3>{4, 4, 4}));
    // Active and ghost cells 0..3 per axis, grown by two: 0..5, padded 1..6, bricks 0 and 1.
    EXPECT_EQ(b.slot_brick, (std::vector<std::uint32_t>{0, 0, 1, 4, 5, 16, 17, 20, 21}));
    EXPECT_EQ(b.brick_slot[21], 8u);
    EXPECT_EQ(b.brick_slot[2], 0u);
    EXPECT_EQ(lr_phys_index(b, lr.child, 0), std::optional<std::uint32_t>(64 + 1 + 4 + 16));
    EXPECT_EQ(lr_phys_index(b, lr.child, 5 + 14 * (5 + 14 * 5)), std::optional<std::uint32_t>(8 * 64 + 2 + 8 + 32));
    EXPECT_EQ(lr_phys_index(b, lr.child, 7), std::nullopt);
    const auto phys = lr_physical_codes(lr, b);
    ASSERT_EQ(phys.size(), 9u * 64);
    EXPECT_EQ(phys[64 + 1 + 4 + 16], 0u);  // ghost 0
    EXPECT_EQ(phys[64 + 2 + 8 + 32], kLrFineActive);  // child cell (1, 1, 1)
    EXPECT_EQ(phys[0], kLrFineOff);
}

// The corner case's mask in slot order: stored cells carry their value to their physical
// index, every other index (slot 0, halo lanes) is solid; lists keep their order and lose
// the cells without storage.
TEST(PreciseLrTables, SlotCellsRenumberTheMaskAndTheLists) {
    const PreciseParentBox box{{3, 2, 2}, {8, 7, 7}};
    const auto lr = classify_lr(box, 0, kParent, marks_at({6, 6, 6}, {{0, 0, 0}}));
    const auto b = lr_bricks(lr);
    std::vector<std::uint32_t> mask(lr.fine_codes.size(), 0u);
    mask[0] = 7;                        // cell (0, 0, 0): slot 1, lane 1 + 4 + 16
    mask[1 + 14 * (1 + 14 * 1)] = 1;    // cell (1, 1, 1): slot 1, lane 2 + 8 + 32
    mask[7] = 9;                        // cell (7, 0, 0): brick 2, no storage
    const LrSlotCells cells = lr_slot_cells(b, lr.child, mask);
    ASSERT_EQ(cells.mask.size(), 9u * 64);
    EXPECT_EQ(cells.phys[0], 64u + 21);
    EXPECT_EQ(cells.phys[7], kLrNoSlot);
    EXPECT_EQ(cells.mask[64 + 21], 7u);
    EXPECT_EQ(cells.mask[64 + 42], 1u);
    EXPECT_EQ(cells.mask[64 + 22], 0u);             // cell (1, 0, 0), fluid
    EXPECT_EQ(cells.mask[0], kLrNoCellMask);        // slot 0
    EXPECT_EQ(cells.mask[64], kLrNoCellMask);       // slot 1's halo corner
    EXPECT_EQ(std::count(cells.mask.begin(), cells.mask.end(), 9u), 0);
    const std::vector<std::uint32_t> list{1 + 14 * (1 + 14 * 1), 7, 0};
    EXPECT_EQ(lr_list_to_slots(list, cells.phys), (std::vector<std::uint32_t>{64 + 42, 64 + 21}));
}

// Physical index and fine cell are each other's inverse over the stored cells, and every
// physical index names at most one cell.
TEST(PreciseLrTables, PhysicalIndexRoundTrips) {
    const PreciseParentBox box{{3, 2, 2}, {8, 7, 7}};
    const auto lr = classify_lr(box, 0, kParent, marks_at({6, 6, 6}, {{5, 5, 5}, {1, 4, 2}}));
    const auto b = lr_bricks(lr);
    std::vector<int> named(b.slot_brick.size() * kLrBrickCells, 0);
    for (std::uint64_t k = 0; k < lr.fine_codes.size(); ++k) {
        const auto phys = lr_phys_index(b, lr.child, k);
        if (!phys) continue;
        ++named[*phys];
        EXPECT_EQ(lr_phys_cell(b, lr.child, *phys), std::optional<std::uint64_t>(k));
    }
    for (std::size_t i = 0; i < named.size(); ++i) {
        EXPECT_LE(named[i], 1) << i;
        if (named[i] == 0) {
            EXPECT_EQ(lr_phys_cell(b, lr.child, i), std::nullopt) << i;
        }
    }
    // Slot 0 is reserved; the first slot's brick (0, 1, 0) starts in the halo at x = -1.
    EXPECT_EQ(lr_phys_cell(b, lr.child, 64), std::nullopt);
    EXPECT_EQ(lr_phys_cell(b, lr.child, 5), std::nullopt);
}

// Every cell within two cells along each axis of an active or ghost cell must be stored,
// whatever the marked region's size.
TEST(PreciseLrTables, StorageCoversTwoCellsAroundEveryTakingPartCell) {
    const PreciseParentBox box{{3, 2, 2}, {8, 7, 7}};
    const std::vector<std::vector<std::uint8_t>> plans{
        marks_at({6, 6, 6}, {{0, 0, 0}}),
        marks_at({6, 6, 6}, {{3, 2, 4}}),
        marks_at({6, 6, 6}, {{5, 5, 5}, {1, 4, 2}}),
        marks_at({6, 6, 6}, {{2, 2, 2}, {3, 2, 2}, {2, 3, 2}}),
    };
    for (std::size_t p = 0; p < plans.size(); ++p) {
        const auto lr = classify_lr(box, 0, kParent, plans[p]);
        const auto b = lr_bricks(lr);
        const auto& d = lr.child;
        for (std::uint64_t k = 0; k < lr.fine_codes.size(); ++k) {
            if (lr.fine_codes[k] == kLrFineOff) continue;
            const int x = static_cast<int>(k % d[0]), y = static_cast<int>(k / d[0] % d[1]),
                      z = static_cast<int>(k / (d[0] * d[1]));
            for (int dz = -2; dz <= 2; ++dz) {
                for (int dy = -2; dy <= 2; ++dy) {
                    for (int dx = -2; dx <= 2; ++dx) {
                        const int qx = x + dx, qy = y + dy, qz = z + dz;
                        if (qx < 0 || qy < 0 || qz < 0 || qx >= int(d[0]) || qy >= int(d[1]) || qz >= int(d[2])) {
                            continue;
                        }
                        ASSERT_TRUE(lr_phys_index(b, d, qx + d[0] * (qy + d[1] * qz)).has_value())
                            << "plan " << p << " cell " << qx << " " << qy << " " << qz;
                    }
                }
            }
        }
    }
}

}  // namespace
}  // namespace kestrum
