/*
 * Checks that the two sources of a ViewDomain, a refinement plan and a model's views, give the
 * same result. Each source has its own builder holding the same two-level numbers, and the
 * single-grid tests pop the finer level before converting. Both single-grid results go through one
 * shared check, so a change to either builder has to be matched in the other and in the expected
 * values.
 */
#include <gtest/gtest.h>

#include "amr/model_advance.hpp"
#include "app/view/view_domain.hpp"
#include "refine/plan/refinement_plan.hpp"

namespace kestrum {
namespace {

RefinementPlan two_level_plan() {
    RefinementPlan plan;
    plan.setup.coarse_cells = 20;
    plan.setup.model_position = {50.0, 10.5, 0.0};
    plan.setup.dx = 0.05;
    plan.setup.nx = 200;
    plan.setup.ny = 70;
    plan.setup.nz = 60;
    RefinementLevel coarse;
    coarse.nx = 200;
    coarse.ny = 70;
    coarse.nz = 60;
    plan.levels.push_back(coarse);
    RefinementLevel fine;
    fine.origin = {40.0, 0.0, -1.0};
    fine.nx = 200;
    fine.ny = 80;
    fine.nz = 100;
    fine.scale = 4;
    plan.levels.push_back(fine);
    return plan;
}

// The members both sources carry for a symmetric single grid.
void expect_single_grid_domain(const ViewDomain& domain) {
    EXPECT_TRUE(domain.levels.empty());
    EXPECT_EQ(domain.cells_per_d, 20.0);
    EXPECT_EQ(domain.origin, (std::array<double, 3>{50.0, 10.5, 0.0}));
    EXPECT_EQ(domain.scale, 0.05);
    EXPECT_EQ(domain.dims, (std::array<std::uint32_t, 3>{200, 70, 60}));
    EXPECT_TRUE(domain.symmetric);
}

TEST(LevelBoxesFromPlan, BoxSizeIsTheLevelsCellsInCoarseCells) {
    const ViewDomain domain = level_boxes_from_plan(two_level_plan(), false);
    ASSERT_EQ(domain.levels.size(), 1u);
    // Cells divided by the level's scale give the size: 200/4 = 50, 80/4 = 20, 100/4 = 25. The
    // origin passes through undivided, and the coarse level gets no box of its own, so two levels
    // make one entry.
    EXPECT_EQ(domain.levels[0], (LevelBox{.origin = {40.0, 0.0, -1.0}, .size = {50.0, 20.0, 25.0}}));
}

TEST(LevelBoxesFromPlan, SingleGridGivesNoBoxesButACompleteDomain) {
    RefinementPlan plan = two_level_plan();
    plan.levels.pop_back();
    // Symmetry comes in as the second argument here, while the model source carries it in its own
    // symmetry member.
    const ViewDomain domain = level_boxes_from_plan(plan, true);
    expect_single_grid_domain(domain);
}

ModelViews two_level_views() {
    ModelViews views;
    views.cells_per_reference_length = 20.0;
    views.center = {50.0, 10.5, 0.0};
    views.cell_size = 0.05;
    views.coarse_dims = {200, 70, 60};
    views.symmetry = true;
    views.levels.resize(2);
    views.levels[0].dims = {200, 70, 60};
    views.levels[1].dims = {200, 80, 100};
    views.levels[1].origin = {40.0, 0.0, -1.0};
    views.levels[1].scale = 4;
    return views;
}

TEST(LevelBoxesFromModel, BoxSizeIsTheLevelsCellsInCoarseCells) {
    const ViewDomain domain = level_boxes_from_model(two_level_views());
    ASSERT_EQ(domain.levels.size(), 1u);
    EXPECT_EQ(domain.levels[0], (LevelBox{.origin = {40.0, 0.0, -1.0}, .size = {50.0, 20.0, 25.0}}));
}

TEST(LevelBoxesFromModel, SingleGridGivesNoBoxesButACompleteDomain) {
    ModelViews views = two_level_views();
    views.levels.pop_back();
    const ViewDomain domain = level_boxes_from_model(views);
    expect_single_grid_domain(domain);
}

}  // namespace
}  // namespace kestrum
