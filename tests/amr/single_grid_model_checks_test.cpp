/*
 * Exercises two host-side checks on hand-made grids of a few cells: whether solid cells lie too
 * close to the floor, and whether a stored flow can be carried onto a grid whose solid cells may
 * have changed. A refusal is read from the result's error, a carried flow from its value.
 */
#include "amr/single_grid_model_checks.hpp"

#include <gtest/gtest.h>

namespace kestrum {
namespace {

// 3×4×2 grid with one solid cell at (1, y, 1).
std::vector<std::uint8_t> solid_at(std::uint32_t y) {
    std::vector<std::uint8_t> solid(3 * 4 * 2, 0);
    solid[1 + 3 * (y + 4 * 1)] = 1;
    return solid;
}

// A solid cell in layer 0 or 1 is refused over a no-slip or stationary floor; layer 2 is far
// enough, and having no floor lifts the refusal.
TEST(CheckFloorContact, Cases) {
    const GridDims dims{3, 4, 2};
    struct Case {
        std::uint32_t y;
        FloorKind floor_kind;
        bool option;
        bool refused;
    };
    const Case cases[] = {
        {0, FloorKind::no_slip, false, true},     {1, FloorKind::no_slip, false, true},
        {2, FloorKind::no_slip, false, false},    {1, FloorKind::none, false, false},
        {1, FloorKind::moving, true, false},      {1, FloorKind::stationary, false, true},
    };
    for (const auto& c : cases) {
        const auto result = check_floor_contact(dims, solid_at(c.y), c.floor_kind, c.option);
        EXPECT_EQ(!result, c.refused) << c.y << " " << int(c.floor_kind);
        if (!result) {
            EXPECT_EQ(result.error(), kFloorContactRefused);
        }
    }
}

TEST(ContinueLevelFlow, OneCellShortDoesNotFit) {
    const GridDims dims{3, 1, 1};
    VelocityDensity flow;
    flow.fields = {std::vector<FlowRecord>(2, FlowRecord{0, 0, 0, 1})};
    flow.solid = {std::vector<std::uint8_t>(3, 0)};
    const std::vector<std::uint8_t> new_solid(3, 0);
    auto result = continue_level_flow(dims, flow, new_solid);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), kFlowDoesNotFit);
    flow.fields[0].resize(3);
    flow.solid[0].resize(2);
    EXPECT_FALSE(continue_level_flow(dims, flow, new_solid));
    EXPECT_FALSE(continue_level_flow(dims, VelocityDensity{}, new_solid));
}

// Cell 0 opens, but its one neighbour is solid before and after, so no old fluid record can reach
// it. The 9s would show if a solid cell's stored record leaked through.
TEST(ContinueLevelFlow, UnreachableOpenedCellsTakeTheSnapshotsInflowSpeed) {
    const GridDims dims{2, 1, 1};
    VelocityDensity flow;
    flow.fields = {std::vector<FlowRecord>(2, FlowRecord{9, 9, 9, 9})};
    flow.solid = {std::vector<std::uint8_t>{1, 1}};
    flow.inflow_speed = 0.04;
    const std::vector<std::uint8_t> new_solid{0, 1};
    const auto result = continue_level_flow(dims, flow, new_solid);
    ASSERT_TRUE(result);
    EXPECT_EQ((*result)[0], (FlowRecord{0.04f, 0.0f, 0.0f, 1.0f}));
    EXPECT_EQ((*result)[1], (FlowRecord{0.0f, 0.0f, 0.0f, 1.0f}));
}

}  // namespace
}  // namespace kestrum
