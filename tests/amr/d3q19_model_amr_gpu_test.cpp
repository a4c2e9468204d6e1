/*
 * Checks the planning that precedes a Fast or Mid run: the layout that joins a parent grid to a
 * refinement box, the configuration with one layout per child level, and the validation of run
 * settings. The functions under test return either a value or an error text, and the tests compare
 * that text word for word. Several cases carry two errors at once, so the text returned reveals
 * which check comes first.
 */
#include "amr/d3q19_model_amr_gpu.hpp"

#include <gtest/gtest.h>

#include "refine/tunnel_fixture.hpp"

namespace kestrum {
namespace {

constexpr const char* kLayout = "Invalid Fast refinement box, grid or unsupported box contact";

// levels counts the child levels only: 2 gives a plan of three grids, 0 a run without refinement.
RunSettings run_with_levels(std::uint32_t levels) {
    RunSettings settings;
    settings.tunnel = roomy_tunnel();
    settings.tunnel.levels = levels;
    return settings;
}

RefinementLevel parent_grid(std::uint32_t nx, std::uint32_t ny, std::uint32_t nz) {
    RefinementLevel level;
    level.nx = nx;
    level.ny = ny;
    level.nz = nz;
    return level;
}

// Both corners are inclusive parent cells, so y from 0 to 5 is six cells.
ParentBox box(std::array<std::int32_t, 3> lo, std::array<std::int32_t, 3> hi, bool floor = false) {
    ParentBox b;
    b.lo = lo;
    b.hi = hi;
    b.on_floor = floor;
    return b;
}

TEST(LevelPairLayout, KeepsTwoParentCellsFromFreeFaces) {
    const RefinementLevel parent = parent_grid(20, 16, 12);
    struct Case {
        const char* what;
        ParentBox b;
        bool accepted;
    };
    // On a free side the box must start at cell 2 or later and end at n - 3 or earlier. With nx =
    // 20, x1 = 17 passes and 18 does not. A width of three cells (2 to 4) is refused, and a floor
    // box has to start at y0 = 0.
    const Case cases[] = {
        {"x0 = 2, x1 + 3 = nx", box({2, 2, 2}, {17, 8, 8}), true},
        {"x0 = 1", box({1, 2, 2}, {8, 8, 8}), false},
        {"x1 + 2 = nx", box({2, 2, 2}, {18, 8, 8}), false},
        {"three cells wide", box({2, 2, 2}, {4, 8, 8}), false},
        {"floor box from y0 = 1", box({2, 1, 2}, {8, 8, 8}, true), false},
        {"negative corner", box({2, -1, 2}, {8, 8, 8}), false},
    };
    for (const Case& c : cases) {
        const auto layout = level_pair_layout(parent, c.b);
        EXPECT_EQ(layout.has_value(), c.accepted) << c.what;
        if (!layout) {
            // One shared message covers all of these refusals, whichever rule was broken.
            EXPECT_EQ(message(layout.error()), kLayout) << c.what;
        }
    }
    const auto floor = level_pair_layout(parent, box({2, 0, 2}, {8, 5, 8}, true));
    ASSERT_TRUE(floor.has_value());
    // The floor axis gets one fine cell fewer than a free one: 2 * 5 + 3 = 13 where a free axis of
    // the same extent would have 14. The free x axis from 2 to 8 gives 2 * 6 + 4 = 16.
    EXPECT_EQ(floor->fine_dims[1], 2u * 5 + 3);
    EXPECT_EQ(floor->box_size[1], 6u);
    EXPECT_EQ(floor->face_flags[1], 1);
    EXPECT_EQ(floor->fine_dims[0], 2u * (8 - 2) + 4);
}

TEST(AmrConfig, PlannedLevelsGetOneLayoutPerChild) {
    const auto amr = build_amr_config(run_with_levels(2), SolverMode::Mid, false, {});
    ASSERT_TRUE(amr.has_value()) << amr.error();
    ASSERT_EQ(amr->plan.levels.size(), 3u);
    ASSERT_EQ(amr->layouts.size(), 2u);
    // Layout k joins level k to level k + 1, so its fine side must match the child's grid and its
    // parent side the level above.
    for (std::size_t k = 0; k < 2; ++k) {
        const RefinementLevel& child = amr->plan.levels[k + 1];
        EXPECT_EQ(amr->layouts[k].fine_dims, (GridDims{child.nx, child.ny, child.nz}));
        EXPECT_EQ(amr->layouts[k].parent_dims[0], amr->plan.levels[k].nx);
    }
    EXPECT_EQ(amr->setup.nx, amr->plan.levels[0].nx);
}

TEST(AmrConfig, RefusalsNameTheRun) {
    EXPECT_EQ(build_amr_config(run_with_levels(2), SolverMode::Precise, false, {}).error(),
              "D3Q19 AMR requires Fast or Mid");
    EXPECT_EQ(build_amr_config(run_with_levels(0), SolverMode::Fast, false, {}).error(),
              "Fast AMR requires at least one child level");
    EXPECT_EQ(build_amr_config(run_with_levels(0), SolverMode::Mid, false, {}).error(),
              "Mid AMR requires at least one child level");
    EXPECT_EQ(build_amr_config(run_with_levels(1), SolverMode::Fast, true, {}).error(),
              "--experimental-floor-contact requires an enabled floor");
}

TEST(FastMidRunCheck, ChecksInOrderAndReturnsTheSetup) {
    // This run has two errors, a negative cell size and the Precise mode. Getting a text other
    // than the mode's shows that the setup is checked before the mode.
    RunSettings bad = run_with_levels(0);
    bad.tunnel.smallest_cell_mm = -1.0;
    const auto setup_error = validate_fast_mid_run(bad, SolverMode::Precise, false, {});
    ASSERT_FALSE(setup_error.has_value());
    EXPECT_NE(setup_error.error(), "Fast/Mid model execution does not run Precise");

    EXPECT_EQ(validate_fast_mid_run(run_with_levels(0), SolverMode::Precise, false, {}).error(),
              "Fast/Mid model execution does not run Precise");
    RunSettings turbulent = run_with_levels(0);
    // The same setting is refused for Fast and accepted for Mid below, so the check depends on the
    // mode.
    turbulent.turbulence = 0;
    EXPECT_EQ(validate_fast_mid_run(turbulent, SolverMode::Fast, false, {}).error(),
              "Fast has no SA turbulence model; use Mid or Precise");
    EXPECT_TRUE(validate_fast_mid_run(turbulent, SolverMode::Mid, false, {}).has_value());
    EXPECT_EQ(validate_fast_mid_run(run_with_levels(0), SolverMode::Fast, true, {}).error(),
              "--experimental-floor-contact requires an enabled floor");
    EXPECT_TRUE(validate_fast_mid_run(run_with_levels(0), SolverMode::Mid, false, {}).has_value());
}

TEST(FastMidRunCheck, BatchPlanIsCheckedLast) {
    RunSettings run = run_with_levels(1);
    run.batch_sizes.clear();
    EXPECT_EQ(validate_fast_mid_run(run, SolverMode::Fast, false, {}).error(),
              "soft-start requires nonempty positive batches within exact JavaScript step range");
    // The zero batch is invalid as well, but the mode is reported, so the batches are checked
    // after it.
    run.batch_sizes = {32, 0};
    EXPECT_EQ(validate_fast_mid_run(run, SolverMode::Precise, false, {}).error(),
              "Fast/Mid model execution does not run Precise");
    run.batch_sizes = {64, 64};
    const auto setup = validate_fast_mid_run(run, SolverMode::Fast, false, {});
    ASSERT_TRUE(setup.has_value()) << setup.error();
    EXPECT_EQ(setup->lattice_speed, 0.06);
}

}  // namespace
}  // namespace kestrum
