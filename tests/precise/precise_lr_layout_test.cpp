#include "precise/precise_lr_layout.hpp"

#include <gtest/gtest.h>

namespace kestrum {
namespace {

PreciseLevelInput coarse(GridDims dims) {
    PreciseLevelInput level;
    level.dims = dims;
    return level;
}

PreciseLevelInput child(std::array<std::int32_t, 3> lo, std::array<std::int32_t, 3> hi, std::uint32_t touch,
                        GridDims dims) {
    PreciseLevelInput level;
    level.has_parent_box = 1;
    level.parent_box = {lo, hi};
    level.box_flags = touch;
    level.dims = dims;
    return level;
}

// The box (4, 3, 3)-(5, 4, 4) of a 12 x 10 x 10 level, without touch bits.
std::vector<PreciseLevelInput> two_levels() {
    return {coarse({12, 10, 10}), child({4, 3, 3}, {5, 4, 4}, 0, {6, 6, 6})};
}

TEST(PreciseLrLayout, SurfaceCountsEveryBoundaryCellOnce) {
    struct Case {
        std::array<std::uint64_t, 3> f;
        std::uint64_t surface;
    };
    // Hand counts: the cells minus the interior (f - 2 per axis).
    for (const Case& c : {Case{{4, 4, 4}, 64 - 8}, Case{{6, 6, 6}, 216 - 64}, Case{{6, 5, 6}, 180 - 48},
                          Case{{3, 7, 4}, 84 - 10}}) {
        EXPECT_EQ(precise_surface_count(c.f), c.surface) << c.f[0] << " " << c.f[1] << " " << c.f[2];
    }
}

TEST(PreciseLrLayout, ChildGridHasAGhostLayerExceptOnATouchingLowSide) {
    const PreciseParentBox box{{4, 0, 0}, {5, 2, 3}};
    EXPECT_EQ(precise_child_grid(box, 0), (std::array<std::uint64_t, 3>{6, 8, 10}));
    EXPECT_EQ(precise_child_grid(box, kBoxTouchesFloor), (std::array<std::uint64_t, 3>{6, 7, 10}));
    EXPECT_EQ(precise_child_grid(box, kBoxTouchesSymmetry), (std::array<std::uint64_t, 3>{6, 8, 9}));
    EXPECT_EQ(precise_child_grid(box, kBoxTouchesFloor | kBoxTouchesSymmetry),
              (std::array<std::uint64_t, 3>{6, 7, 9}));
}

TEST(PreciseLrLayout, TwoLevelRegionsAndUniformFields) {
    const auto levels = two_levels();
    auto layout = build_lr_layout(levels, true, std::nullopt);
    ASSERT_TRUE(layout.has_value()) << layout.error();
    // Shell box 4^3: 56 surface cells; child grid 6^3: 152 surface cells.
    EXPECT_EQ(layout->regions.end, 7u * 56 + 64 + 14u * 152);
    EXPECT_EQ(layout->regions.end, 2584u);
    EXPECT_EQ(layout->mom_vec4, 2584u);
    EXPECT_EQ(layout->mom_bytes, 41344u);
    EXPECT_EQ(layout->nesting, PreciseNesting::whole_boxes);

    const PreciseLayoutFields level0 = precise_layout_fields(*layout, levels, 0);
    EXPECT_EQ(level0.off, (PreciseUVec4{0, 392, 0, 0}));
    EXPECT_EQ(level0.off2, (std::array<std::uint32_t, 3>{456, 0, 0}));
    EXPECT_EQ(level0.clo, (PreciseVec4{4, 3, 3, 1}));
    EXPECT_EQ(level0.chi, (PreciseVec4{5, 4, 4, 0}));
    EXPECT_EQ(level0.plo[3], 0.0f);

    const PreciseLayoutFields level1 = precise_layout_fields(*layout, levels, 1);
    EXPECT_EQ(level1.off, (PreciseUVec4{0, 0, 0, 392}));
    EXPECT_EQ(level1.off2, (std::array<std::uint32_t, 3>{0, 456, 2584}));
    EXPECT_EQ(level1.plo, (PreciseVec4{4, 3, 3, 1}));
    EXPECT_EQ(level1.phi, (PreciseVec4{5, 4, 4, 0}));
    EXPECT_EQ(level1.clo[3], 0.0f);
}

TEST(PreciseLrLayout, ThreeLevelsChainTheirRegions) {
    // Level 2 refines (2, 2, 2)-(4, 4, 4) of the 6^3 level 1: shell 5^3 (98 surface cells),
    // child grid 8^3 (296 surface cells).
    std::vector<PreciseLevelInput> levels = two_levels();
    levels.push_back(child({2, 2, 2}, {4, 4, 4}, 0, {8, 8, 8}));
    auto layout = build_lr_layout(levels, true, std::nullopt);
    ASSERT_TRUE(layout.has_value()) << layout.error();
    const std::uint64_t second = 7 * 98 + 125 + 14 * 296;
    EXPECT_EQ(layout->regions.save[2], 2584u);
    EXPECT_EQ(layout->regions.macro[2], 2584u + 686);
    EXPECT_EQ(layout->regions.slot[2], 2584u + 686 + 125);
    EXPECT_EQ(layout->mom_vec4, 2584 + second);
    const PreciseLayoutFields middle = precise_layout_fields(*layout, levels, 1);
    EXPECT_EQ(middle.off, (PreciseUVec4{2584, 2584 + 686, 0, 392}));
    EXPECT_EQ(middle.off2, (std::array<std::uint32_t, 3>{2584 + 686 + 125, 456, 0}));
}

TEST(PreciseLrLayout, SingleLevelKeepsTheSmallestBuffer) {
    const std::vector<PreciseLevelInput> levels{coarse({8, 8, 8})};
    auto layout = build_lr_layout(levels, true, std::nullopt);
    ASSERT_TRUE(layout.has_value());
    EXPECT_EQ(layout->mom_vec4, 0u);
    EXPECT_EQ(layout->mom_bytes, 48u);
}

TEST(PreciseLrLayout, FloorTouchingBoxHasNoLowGhostRow) {
    const std::vector<PreciseLevelInput> levels{coarse({12, 10, 10}),
                                                child({4, 0, 3}, {5, 1, 4}, kBoxTouchesFloor, {6, 5, 6})};
    auto layout = build_lr_layout(levels, true, std::nullopt);
    ASSERT_TRUE(layout.has_value()) << layout.error();
    // Child grid 6 x 5 x 6: 180 cells, 48 inside.
    EXPECT_EQ(layout->regions.slot[1], 392u + 64);
    EXPECT_EQ(layout->mom_vec4, 392u + 64 + 14 * 132);
    EXPECT_EQ(precise_layout_fields(*layout, levels, 0).chi[3], 1.0f);
}

TEST(PreciseLrLayout, RefusesALevelWhoseCellsAreNotItsChildGrid) {
    const std::vector<PreciseLevelInput> levels{coarse({12, 10, 10}), child({4, 3, 3}, {5, 4, 4}, 0, {6, 6, 5})};
    auto layout = build_lr_layout(levels, true, std::nullopt);
    ASSERT_FALSE(layout.has_value());
    EXPECT_EQ(layout.error(), kChildGridMismatch);
}

TEST(PreciseLrLayout, PlanDecision) {
    const auto levels = two_levels();
    LocalRefinementMask plan;
    plan.lo = {4, 3, 3};
    plan.hi = {5, 4, 4};
    plan.flags.assign(8, 1);
    struct Case {
        const char* name;
        std::array<std::int32_t, 3> lo;
        bool floor;
        bool ab;
        const char* error;  // null: dense nesting
    };
    const Case cases[] = {
        {"other box", {4, 3, 2}, false, true, nullptr},
        {"other touch bits", {4, 3, 3}, true, true, nullptr},
        {"matching, base variant", {4, 3, 3}, false, false, kLocalRefinementNeedsAb},
        {"matching", {4, 3, 3}, false, true, kLocalRefinementNotBuilt},
    };
    for (const Case& c : cases) {
        LocalRefinementMask p = plan;
        p.lo = c.lo;
        p.on_floor = c.floor;
        auto layout = build_lr_layout(levels, c.ab, p);
        if (c.error == nullptr) {
            ASSERT_TRUE(layout.has_value()) << c.name;
            EXPECT_EQ(layout->mom_vec4, 2584u) << c.name;
        } else {
            ASSERT_FALSE(layout.has_value()) << c.name;
            EXPECT_EQ(layout.error(), c.error) << c.name;
        }
    }
    // A plan on a single level has no box to match.
    EXPECT_TRUE(build_lr_layout(std::vector<PreciseLevelInput>{coarse({8, 8, 8})}, true, plan).has_value());
}

}  // namespace
}  // namespace kestrum
