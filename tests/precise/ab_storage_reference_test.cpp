#include <map>
#include <vector>

#include <gtest/gtest.h>

#include "precise/ab_storage_reference.hpp"

namespace kestrum {
namespace {

std::vector<std::uint32_t> fluid(int cells) { return std::vector<std::uint32_t>(static_cast<std::size_t>(cells), 0u); }

TEST(AbStorageReference, BrickAddressingOfTheHaloPaddedGrid) {
    const AbLevelReference level({5, 3, 2}, fluid(30), true);
    // B = (⌊10/4⌋, ⌊8/4⌋, ⌊7/4⌋) = (2, 2, 1); cell (3, 0, 1) is g = (4, 1, 2): brick 1, lane 36.
    const BrickAddress a = level.brick_of({3, 0, 1});
    EXPECT_EQ(a.brick, 1u);
    EXPECT_EQ(a.lane, 36u);
    EXPECT_EQ(level.word_element({3, 0, 1}, 13), (14u * 1 + 13) * 64 + 36);
    // The halo corner before the box is brick 0, lane 0.
    EXPECT_EQ(level.word_element({-1, -1, -1}, 0), 0u);
}

TEST(AbStorageReference, HalfWordWritesKeepTheirPartner) {
    AbLevelReference level({2, 2, 2}, fluid(8), true);
    const Cell3 c{1, 0, 1};
    const std::uint32_t w13 = level.word_element(c, 13);
    const std::uint32_t w12 = level.word_element(c, 12);
    level.copy(0)[w13] = 0xabcd0000u;
    level.copy(0)[w12] = 0x1234u << 16 | 0x5678u;
    level.set(0, 26, c, d3q27_weight(26) + 0.5f);
    EXPECT_EQ(level.copy(0)[w13] >> 16, 0xabcdu);
    EXPECT_EQ(level.copy(0)[w13] & 0xffffu, ab_bits(26, d3q27_weight(26) + 0.5f));
    level.set(0, 25, c, d3q27_weight(25) - 0.25f);
    EXPECT_EQ(level.copy(0)[w12] & 0xffffu, 0x5678u);  // direction 24's half
    EXPECT_EQ(level.get(0, 25, c), d3q27_weight(25) - 0.25f);
}

TEST(AbStorageReference, FirstWriteSendsRestToDeadNeighbours) {
    // 3 × 1 × 1: the +x neighbour of cell 0 is solid.
    AbLevelReference level({3, 1, 1}, {0, 1, 0}, true);
    Populations27 row{};
    for (int q = 0; q < 27; ++q) row[q] = d3q27_weight(q) + 0.001f * float(q + 1);
    level.init_cell({0, 0, 0}, row);
    EXPECT_EQ(level.get(0, 1, {0, 0, 0}), ab_decode(1, ab_bits(1, row[1])));
    EXPECT_EQ(level.get(1, 1, {0, 0, 0}), d3q27_weight(1));  // code 0
    // -x points outside the box: dead as well; the rest direction is never replaced.
    EXPECT_EQ(level.get(1, 2, {0, 0, 0}), d3q27_weight(2));
    EXPECT_EQ(level.get(1, 0, {0, 0, 0}), ab_decode(0, ab_bits(0, row[0])));
}

TEST(AbStorageReference, SurfaceCellsPullFromTheirMailboxOnlyUnderTheDeadRule) {
    for (const bool dead_rule : {true, false}) {
        AbLevelReference level({2, 2, 2}, fluid(8), dead_rule);
        const Cell3 c{0, 1, 1};
        // Direction 1 comes from (−1, 1, 1), outside the box. Mark the two places it may come from.
        level.set(1, 2, c, d3q27_weight(2) + 0.125f);         // own mailbox slot in W (parity 0)
        level.set(0, 1, {-1, 1, 1}, d3q27_weight(1) + 0.25f);  // halo cell in R
        const float pulled = level.pull(0, 1, c);
        EXPECT_EQ(pulled, dead_rule ? d3q27_weight(2) + 0.125f : d3q27_weight(1) + 0.25f) << dead_rule;
        // A neighbour inside the box is pulled from R either way.
        level.set(0, 2, {1, 1, 1}, d3q27_weight(2) + 0.5f);
        EXPECT_EQ(level.pull(0, 2, c), d3q27_weight(2) + 0.5f);
    }
}

TEST(AbStorageReference, FaceWalkVisitsEveryCellOfASmallBoxThreeTimes) {
    std::map<Cell3, int> visits;
    for (std::uint32_t j = 0; j < 24; ++j) {
        const Cell3 c = face_cell(j, {2, 2, 2});
        ASSERT_GE(c[0], 0) << j;
        ++visits[c];
    }
    EXPECT_EQ(visits.size(), 8u);
    for (const auto& [cell, n] : visits) EXPECT_EQ(n, 3);
    EXPECT_EQ(face_cell(24, {2, 2, 2}), (Cell3{-1, -1, -1}));
    // A 3 × 4 × 5 box: the y faces start after the 2 · 20 x-face cells.
    EXPECT_EQ(face_cell(39, {3, 4, 5}), (Cell3{2, 3, 4}));
    EXPECT_EQ(face_cell(40, {3, 4, 5}), (Cell3{0, 0, 0}));
    EXPECT_EQ(face_cell(40 + 15, {3, 4, 5}), (Cell3{0, 3, 0}));
}

TEST(AbStorageReference, PreviousVelocityIsMirroredAtTheSymmetryPlaneAndClamped) {
    // 2 × 1 × 2 cells; each holds (x + 0.5, 0.25, z + 0.125 and density 1).
    const Cell3 dims{2, 1, 2};
    std::vector<PackedField> previous;
    for (int z = 0; z < 2; ++z) {
        for (int x = 0; x < 2; ++x) previous.push_back(*pack_macro_field(x + 0.5f, 0.25f, z + 0.125f, 1.0f));
    }
    EXPECT_EQ(velocity_at(previous, dims, {1, 0, -1}, true), (Vec3f{1.5f, 0.25f, -0.125f}));
    EXPECT_EQ(velocity_at(previous, dims, {1, 0, -2}, true), (Vec3f{1.5f, 0.25f, -1.125f}));
    EXPECT_EQ(velocity_at(previous, dims, {1, 0, -1}, false), (Vec3f{1.5f, 0.25f, 0.125f}));
    EXPECT_EQ(velocity_at(previous, dims, {5, 3, 9}, true), (Vec3f{1.5f, 0.25f, 1.125f}));
}

TEST(AbStorageReference, CompactMaskReadsBothTagsAndPlainWords) {
    const std::vector<std::uint32_t> sixteen{0x4d313600u, 3u, 0x00050001u, 0x00000002u};
    EXPECT_EQ(compact_mask_entry(sixteen, 0), 1u);
    EXPECT_EQ(compact_mask_entry(sixteen, 1), 5u);
    EXPECT_EQ(compact_mask_entry(sixteen, 2), 2u);
    const std::vector<std::uint32_t> wide{0x4d333200u, 2u, 70000u, 1u};
    EXPECT_EQ(compact_mask_entry(wide, 0), 70000u);
    EXPECT_EQ(compact_mask_entry(wide, 1), 1u);
    const std::vector<std::uint32_t> plain{0u, 1u, 7u};
    EXPECT_EQ(compact_mask_entry(plain, 2), 7u);
}

}  // namespace
}  // namespace kestrum
