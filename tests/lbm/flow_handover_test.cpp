#include "lbm/flow_handover.hpp"

#include "lbm/d3q19_model_gpu.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace kestrum {
namespace {

constexpr FlowRecord kFill{0.05f, 0.0f, 0.0f, 1.0f};
constexpr FlowRecord kRest{0.0f, 0.0f, 0.0f, 1.0f};

TEST(ContinueFlowField, OpenedCellTakesTheMeanOfItsFluidNeighboursInOneRound) {
    const std::vector<FlowRecord> old{{0.02f, 0.01f, -0.01f, 1.02f}, {9, 9, 9, 9}, {0.04f, -0.03f, 0.03f, 0.98f}};
    const std::vector<std::uint8_t> old_solid{0, 1, 0}, new_solid{0, 0, 0};
    const auto out = continue_flow_field({3, 1, 1}, old, old_solid, new_solid, kFill);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0], old[0]);
    EXPECT_EQ(out[2], old[2]);
    EXPECT_FLOAT_EQ(out[1][0], 0.03f);
    EXPECT_FLOAT_EQ(out[1][1], -0.01f);
    EXPECT_FLOAT_EQ(out[1][2], 0.01f);
    EXPECT_FLOAT_EQ(out[1][3], 1.0f);
}

TEST(ContinueFlowField, NewlySolidCellRestsAndIsNotAveraged) {
    // Cell 1 turns solid; cell 2 opens and must see only cell 3, not cell 1's old value.
    const std::vector<FlowRecord> old{{0.1f, 0, 0, 1}, {0.5f, 0, 0, 2}, {0, 0, 0, 1}, {0.3f, 0, 0, 1}};
    const std::vector<std::uint8_t> old_solid{0, 0, 1, 0}, new_solid{0, 1, 0, 0};
    const auto out = continue_flow_field({4, 1, 1}, old, old_solid, new_solid, kFill);
    EXPECT_EQ(out[1], kRest);
    EXPECT_EQ(out[2], old[3]);
}

TEST(ContinueFlowField, FillGrowsOneLayerPerRoundAndStopsAfterSixteen) {
    // Old fluid only at cell 0; cells 1..19 open. Cell k is reached in round k, so cells up
    // to 16 copy cell 0's value through the chain and cells 17.. keep the fill.
    const std::uint32_t n = 20;
    std::vector<FlowRecord> old(n, FlowRecord{7, 7, 7, 7});
    old[0] = {0.02f, 0.0f, 0.0f, 1.01f};
    std::vector<std::uint8_t> old_solid(n, 1), new_solid(n, 0);
    old_solid[0] = 0;
    const auto out = continue_flow_field({n, 1, 1}, old, old_solid, new_solid, kFill);
    for (std::uint32_t k = 1; k <= 16; ++k) EXPECT_EQ(out[k], old[0]) << k;
    for (std::uint32_t k = 17; k < n; ++k) EXPECT_EQ(out[k], kFill) << k;
}

TEST(ContinueFlowField, OpenedCellWithNoFluidAroundKeepsTheFill) {
    const std::vector<FlowRecord> old(3, FlowRecord{1, 1, 1, 1});
    const std::vector<std::uint8_t> old_solid{1, 1, 1}, new_solid{1, 0, 1};
    const auto out = continue_flow_field({3, 1, 1}, old, old_solid, new_solid, kFill);
    EXPECT_EQ(out[0], kRest);
    EXPECT_EQ(out[1], kFill);
    EXPECT_EQ(out[2], kRest);
}

TEST(ContinueFlowField, DiagonalNeighboursCountIn3d) {
    // 2x2x2: only the corner (1,1,1) was fluid; the opposite corner (0,0,0) reaches it.
    std::vector<FlowRecord> old(8, FlowRecord{0, 0, 0, 0});
    old[7] = {0.01f, 0.02f, 0.03f, 1.0f};
    std::vector<std::uint8_t> old_solid(8, 1), new_solid(8, 0);
    old_solid[7] = 0;
    const auto out = continue_flow_field({2, 2, 2}, old, old_solid, new_solid, kFill);
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(out[i], old[7]) << i;
}

TEST(KnownFluidNeighbour, Cases) {
    const GridDims dims{3, 2, 2};
    std::vector<std::uint32_t> mask(12, 0);
    mask[1] = 1;   // solid
    mask[4] = 2;   // boundary
    const std::unordered_set<std::uint64_t> waiting{3};
    struct Case {
        std::array<std::uint32_t, 3> cell;
        std::array<int, 3> offset;
        bool fluid;
    };
    const Case cases[] = {
        {{0, 0, 0}, {-1, 0, 0}, false},  // below the grid
        {{2, 0, 0}, {1, 0, 0}, false},   // beyond nx
        {{0, 1, 1}, {0, 1, 0}, false},   // beyond ny
        {{1, 1, 0}, {0, 0, 0}, false},   // no offset
        {{0, 0, 0}, {1, 0, 0}, false},   // solid
        {{0, 0, 0}, {1, 1, 0}, false},   // boundary value 2
        {{1, 0, 0}, {-1, 1, 0}, false},  // waiting, mask word 0
        {{0, 0, 0}, {0, 0, 1}, true},    // cell 6
        {{2, 1, 1}, {-1, -1, -1}, false},  // (1,0,0) is cell 1, solid
    };
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        const auto& c = cases[k];
        EXPECT_EQ(known_fluid_neighbour(c.cell, c.offset, dims, waiting, mask).fluid, c.fluid) << k;
    }
    const auto hit = known_fluid_neighbour({2, 1, 1}, {-1, -1, 0}, dims, waiting, mask);
    EXPECT_TRUE(hit.fluid);
    EXPECT_EQ(hit.index, 7u);  // (1,0,1)
    EXPECT_FALSE(known_fluid_neighbour({0, 0, 0}, {1, 0, 0}, {0, 2, 2}, {}, mask).fluid);
}

std::vector<std::byte> mask_bytes(const std::vector<std::uint32_t>& words) {
    std::vector<std::byte> bytes(4 * words.size());
    std::memcpy(bytes.data(), words.data(), bytes.size());
    return bytes;
}

TEST(SolidFlagsOfMask, EveryFormReadsItsOwnCells) {
    // Packed: eight header words, then one byte a cell; a header word of 1 is no cell.
    std::vector<std::uint32_t> packed{0x4D303800u, 1, 1, 1, 1, 1, 1, 1, 0x02000000u, 0x00000100u};
    EXPECT_EQ(solid_flags_of_mask(mask_bytes(packed), 8).value(),
              (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 1, 0, 0}));
    // 16-bit values after two words.
    const std::vector<std::uint32_t> half{0x4D313600u, 7, 0x00010002u, 0x00000001u};
    EXPECT_EQ(solid_flags_of_mask(mask_bytes(half), 4).value(), (std::vector<std::uint8_t>{0, 1, 1, 0}));
    // 32-bit values after two words.
    const std::vector<std::uint32_t> full{0x4D333200u, 1, 2, 1, 0};
    EXPECT_EQ(solid_flags_of_mask(mask_bytes(full), 3).value(), (std::vector<std::uint8_t>{0, 1, 0}));
    // Plain: one word a cell from the first; boundary values count as fluid.
    const std::vector<std::uint32_t> plain{1, 2, 0, 3, 1};
    EXPECT_EQ(solid_flags_of_mask(mask_bytes(plain), 5).value(), (std::vector<std::uint8_t>{1, 0, 0, 0, 1}));
}

TEST(SolidFlagsOfMask, ReadsTheModelsPackedMask) {
    const std::vector<std::uint32_t> mask{0, 1, 5, 1, 0, 2, 1, 0, 0, 7, 1};
    const auto flags = solid_flags_of_mask(mask_bytes(pack_model_mask(mask)), mask.size());
    ASSERT_TRUE(flags.has_value());
    for (std::size_t i = 0; i < mask.size(); ++i) EXPECT_EQ((*flags)[i], mask[i] == 1 ? 1 : 0) << i;
}

TEST(SolidFlagsOfMask, CellsBeyondTheMaskHaveNoValue) {
    EXPECT_FALSE(solid_flags_of_mask(mask_bytes({0, 0, 0}), 4).has_value());
    EXPECT_FALSE(solid_flags_of_mask(mask_bytes({0x4D303800u, 0, 0, 0, 0, 0, 0, 0, 0}), 5).has_value());
    EXPECT_FALSE(solid_flags_of_mask(std::vector<std::byte>(3), 0).has_value());
    EXPECT_EQ(solid_flags_of_mask(mask_bytes({0x4D333200u, 0}), 0).value(), std::vector<std::uint8_t>{});
}

}  // namespace
}  // namespace kestrum
