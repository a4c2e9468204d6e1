// The brick level of a locally refined run across a rebuild: spread from its physical cells
// over the dense child grid, and gathered back into physical order.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "precise/precise_brick_flow.hpp"

namespace kestrum {
namespace {

// A child grid of 6 x 6 x 6 cells (a box of 2 parent cells per axis plus the ghost layer) in
// 2 x 2 x 2 bricks of the padded grid; only brick 0 (slot 1) and brick 7 (slot 2) are stored.
LrBricks two_bricks() {
    LrBricks bricks;
    bricks.bricks = {2, 2, 2};
    bricks.brick_slot = {1, 0, 0, 0, 0, 0, 0, 2};
    bricks.slot_brick = {0, 0, 7};
    return bricks;
}

constexpr GridDims kParent{6, 6, 6};

FlowRecord marked(float value) { return {value, 0.0f, 0.0f, 1.0f}; }

// Physical cell i holds u_x = i and is solid when i is odd; parent cell j holds u_x = 1000 + j
// and is solid when j is 49.
BrickLevelReadBack physical_cells(std::uint64_t count) {
    BrickLevelReadBack cells;
    for (std::uint64_t i = 0; i < count; ++i) {
        cells.fields.push_back(marked(static_cast<float>(i)));
        cells.solid.push_back(static_cast<std::uint8_t>(i % 2));
    }
    return cells;
}

VelocityDensity parent_flow() {
    VelocityDensity flow;
    flow.fields.emplace_back();
    flow.solid.emplace_back();
    for (std::uint64_t j = 0; j < kParent.cells(); ++j) {
        flow.fields[0].push_back(marked(1000.0f + static_cast<float>(j)));
        flow.solid[0].push_back(j == 49 ? 1 : 0);
    }
    return flow;
}

TEST(PreciseBrickFlow, ABrickLevelReadBackSpreadsOverItsDenseGrid) {
    const LrBricks bricks = two_bricks();
    struct Case {
        const char* name;
        GridDims child;
        std::array<std::int32_t, 3> lo;
        std::uint32_t touch;
        std::array<std::uint32_t, 3> cell;
        float u;
        std::uint8_t solid;
    };
    const Case cases[] = {
        // padded (1,1,1) in brick 0: slot 1, lane 1 + 4 + 16
        {"stored in slot 1", {6, 6, 6}, {2, 2, 2}, 0, {0, 0, 0}, 85.0f, 1},
        // padded (6,6,6) in brick 7: slot 2, lane 2 + 8 + 32
        {"stored in slot 2", {6, 6, 6}, {2, 2, 2}, 0, {5, 5, 5}, 170.0f, 0},
        // brick 4 has no slot: (f - 1) / 2 = (0, 0, 1) in the box, parent (2, 2, 3)
        {"unstored inside the box", {6, 6, 6}, {2, 2, 2}, 0, {2, 1, 3}, 1000.0f + 122.0f, 0},
        // the ghost layer lies one parent cell before the box: parent (1, 3, 1)
        {"unstored ghost before the box", {6, 6, 6}, {2, 2, 2}, 0, {0, 3, 0}, 1000.0f + 55.0f, 0},
        // on the floor no ghost layer below: (f.y - 0) / 2 = 2, parent (1, 2, 1)
        {"unstored over the floor", {6, 5, 6}, {2, 0, 2}, 1, {0, 4, 0}, 1000.0f + 49.0f, 1},
        // the same cell without the floor: (4 - 1) / 2 = 1, parent (1, 1, 1)
        {"unstored without the floor", {6, 5, 6}, {2, 0, 2}, 0, {0, 4, 0}, 1000.0f + 43.0f, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VelocityDensity flow = parent_flow();
        const BrickLevelPlace place{bricks, c.child, kParent, c.lo, c.touch};
        ASSERT_TRUE(add_brick_level(flow, 0, place, physical_cells(192)));
        ASSERT_EQ(flow.fields.size(), 2u);
        ASSERT_EQ(flow.fields[1].size(), c.child.cells());
        ASSERT_EQ(flow.solid[1].size(), c.child.cells());
        const std::uint64_t k = c.child.index(c.cell[0], c.cell[1], c.cell[2]);
        EXPECT_EQ(flow.fields[1][k], marked(c.u));
        EXPECT_EQ(flow.solid[1][k], c.solid);
    }
}

TEST(PreciseBrickFlow, AFlowThatDoesNotEndWithTheParentGetsNoBrickLevel) {
    const LrBricks bricks = two_bricks();
    const BrickLevelPlace place{bricks, {6, 6, 6}, kParent, {2, 2, 2}, 0};
    VelocityDensity two_levels = parent_flow();
    two_levels.fields.push_back(two_levels.fields[0]);
    two_levels.solid.push_back(two_levels.solid[0]);
    VelocityDensity other_grid = parent_flow();
    other_grid.fields[0].pop_back();
    other_grid.solid[0].pop_back();
    struct Case {
        const char* name;
        VelocityDensity flow;
        std::uint64_t physical;
    };
    const Case cases[] = {
        {"no level", VelocityDensity{}, 192},
        {"a level past the parent", two_levels, 192},
        {"a last level of another grid", other_grid, 192},
        {"physical cells short of the last brick", parent_flow(), 191},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VelocityDensity flow = c.flow;
        EXPECT_FALSE(add_brick_level(flow, 0, place, physical_cells(c.physical)));
        EXPECT_EQ(flow.fields, c.flow.fields);
        EXPECT_EQ(flow.solid, c.flow.solid);
    }
}

TEST(PreciseBrickFlow, ADenseBrickLevelGoesBackToItsPhysicalOrder) {
    const LrBricks bricks = two_bricks();
    const GridDims child{6, 6, 6};
    std::vector<FlowRecord> dense;
    for (std::uint64_t k = 0; k < child.cells(); ++k) dense.push_back(marked(static_cast<float>(k)));
    const FlowRecord fill{0.1f, 0.0f, 0.0f, 1.0f};

    const std::vector<FlowRecord> physical = brick_physical_records(bricks, child, dense, fill);
    ASSERT_EQ(physical.size(), 192u);
    for (std::uint64_t i = 0; i < 64; ++i) EXPECT_EQ(physical[i], fill) << "slot 0 holds no cell: " << i;
    EXPECT_EQ(physical[64], fill) << "padded (0,0,0) is halo";
    EXPECT_EQ(physical[64 + 3], fill) << "padded (3,0,0) is halo";
    EXPECT_EQ(physical[85], marked(0.0f)) << "padded (1,1,1): cell (0,0,0)";
    EXPECT_EQ(physical[64 + 3 + 4 + 16], marked(2.0f)) << "padded (3,1,1): cell (2,0,0)";
    EXPECT_EQ(physical[170], marked(static_cast<float>(child.index(5, 5, 5))));
    EXPECT_EQ(physical[128 + 3 + 12 + 48], fill) << "padded (7,7,7) is halo";

    // Spread and gathered again, every stored cell keeps its record.
    VelocityDensity flow = parent_flow();
    BrickLevelReadBack cells = physical_cells(192);
    ASSERT_TRUE(add_brick_level(flow, 0, {bricks, child, kParent, {2, 2, 2}, 0}, cells));
    const std::vector<FlowRecord> again = brick_physical_records(bricks, child, flow.fields[1], fill);
    for (std::uint64_t i = 64; i < 192; ++i) {
        if (physical[i] != fill) {
            EXPECT_EQ(again[i], cells.fields[i]) << i;
        }
    }
}

}  // namespace
}  // namespace kestrum
