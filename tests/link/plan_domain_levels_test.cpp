// The domain the add-on is shown: planned as a Fast run whatever solver is chosen.
#include <gtest/gtest.h>

#include <string>

#include "app/link/domain_message.hpp"
#include "app/sim/run_setup.hpp"
#include "support/stl_bytes.hpp"
#include "support/voxel_fixtures.hpp"

namespace kestrum {
namespace {

// The 1 m cube from Blender (metres, z up, front towards -y), ten coarse cells across it.
Settings cube_settings(const char* levels, const char* solver = "fast") {
    Settings s;
    s.unit.set("1");
    s.up.set("+z");
    s.front.set("-y");
    s.cell_min = 100.0 / (1 << (levels[0] - '0'));
    s.length = 1.0;
    s.cell_levels.set(levels);
    s.solver_mode.set(solver);
    return s;
}

const TriangleMesh& cube() {
    static const TriangleMesh mesh = test::mesh_of(test::box_triangles({-0.5f, -0.5f, -0.5f}, {0.5f, 0.5f, 0.5f}));
    return mesh;
}

bool contains(const LevelBox& outer, const LevelBox& inner) {
    for (int a = 0; a < 3; ++a) {
        if (inner.origin[a] < outer.origin[a] || inner.origin[a] + inner.size[a] > outer.origin[a] + outer.size[a])
            return false;
    }
    return true;
}

TEST(PlanDomainLevels, WithoutRefinementThereAreNoLevelBoxes) {
    const auto plan = plan_domain_levels(cube_settings("0"), cube(), 1.0);
    ASSERT_TRUE(plan.has_value()) << plan.error();
    EXPECT_TRUE(plan->levels.empty());
    EXPECT_GT(plan->dims[0], 0u);
    // Coarse cells of the smallest cell, 0.1 m, with no level to halve them.
    EXPECT_NEAR(plan->scale, 0.1, 1e-12);
    EXPECT_NEAR(plan->cells_per_d, 10.0, 1e-9);
}

TEST(PlanDomainLevels, TwoLevelsAreTheFastRunsNestedBoxes) {
    const auto plan = plan_domain_levels(cube_settings("2"), cube(), 1.0);
    ASSERT_TRUE(plan.has_value()) << plan.error();
    ASSERT_EQ(plan->levels.size(), 2u);
    EXPECT_TRUE(contains(plan->levels[0], plan->levels[1]));
    // The coarse cell is four times the smallest cell of 25 mm.
    EXPECT_NEAR(plan->scale, 0.1, 1e-12);
    const auto boxes = plan_level_boxes(cube_settings("2"), cube(), 1.0);
    ASSERT_TRUE(boxes.has_value());
    EXPECT_EQ(plan->levels, boxes->levels);
    EXPECT_EQ(plan->dims, boxes->dims);
}

TEST(PlanDomainLevels, OtherSolversAndStopRulesPlanAsFast) {
    const auto fast = plan_domain_levels(cube_settings("2"), cube(), 1.0);
    ASSERT_TRUE(fast.has_value());
    for (const char* solver : {"precise", "mid"}) {
        Settings s = cube_settings("2", solver);
        s.stop_when.set("conv");
        const auto plan = plan_domain_levels(s, cube(), 1.0);
        ASSERT_TRUE(plan.has_value()) << solver << ": " << plan.error();
        EXPECT_EQ(plan->levels, fast->levels) << solver;
        EXPECT_EQ(plan->dims, fast->dims) << solver;
    }
}

TEST(PlanDomainLevels, UpAndFrontOnOneAxisGiveNoPlan) {
    Settings s = cube_settings("2");
    s.front.set("+z");
    const auto plan = plan_domain_levels(s, cube(), 1.0);
    ASSERT_FALSE(plan.has_value());
    EXPECT_FALSE(plan.error().empty());
}

}  // namespace
}  // namespace kestrum
