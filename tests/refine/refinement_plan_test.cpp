/*
 * Checks how plan_refinement turns a tunnel and its options into nested grid levels, where a finer
 * level holds the box of parent cells it covers. Most tests plan through plan_of and compare the
 * boxes with worked cell numbers or with distances from reach_of; error cases read the raw result
 * instead. A level that does not fit is no error: the plan ends before it and describes it in
 * unfit_level. KESTRUM_CUT_LAST also steers the plan, so the tests about it set or remove it in a
 * scope.
 */
#include "refine/plan/refinement_plan.hpp"

#include <cmath>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/scoped_env.hpp"
#include "refine/tunnel_fixture.hpp"

namespace kestrum {
namespace {

using Kind = RefinementPlanError::Kind;

// A failed plan is recorded with ADD_FAILURE, which does not end the test, and an empty plan comes
// back, so assert the number of levels before indexing. The options are a reference because
// plan_refinement writes the effective factors into them.
RefinementPlan plan_of(const TunnelSpec& tunnel, RefinementOptions& options) {
    auto plan = plan_refinement(tunnel, options, SolverMode::Mid);
    if (!plan) ADD_FAILURE() << message(plan.error());
    return plan.value_or(RefinementPlan{});
}

RefinementPlan plan_of(const TunnelSpec& tunnel) {
    RefinementOptions options;
    return plan_of(tunnel, options);
}

// Margin and downstream reach of a level around the sizing box, in parent cells.
struct Reach {
    double front, back, below, above, side_lo, side_hi;
};

// Needs w of at least 1, since the coarse level has no parent_box. The sizing box is known in
// coarse cells and is moved to the parent's origin and scale: with origin 55.5 and scale 2, a box
// start of 75 becomes (75 - 55.5) * 2 = 39 parent cells.
Reach reach_of(const RefinementPlan& plan, const TunnelSpec& tunnel, std::size_t w) {
    const RefinementLevel& parent = plan.levels[w - 1];
    const ParentBox& box = *plan.levels[w].parent_box;
    const double k = plan.setup.coarse_cells;
    const double sp = parent.scale;
    std::array<double, 3> lo{}, hi{};
    for (int a = 0; a < 3; ++a) {
        const double half = k * tunnel.model_extents[a] / (2.0 * tunnel.reference_length);
        lo[a] = (plan.setup.box_center[a] - half - parent.origin[a]) * sp;
        hi[a] = (plan.setup.box_center[a] + half - parent.origin[a]) * sp;
    }
    // The hi cell belongs to the level, so its far face is at hi + 1. Cells 56..162 around a box
    // from 75 to 100 give 19 in front and 63 behind.
    return {lo[0] - box.lo[0], box.hi[0] + 1 - hi[0], lo[1] - box.lo[1],
            box.hi[1] + 1 - hi[1], lo[2] - box.lo[2], box.hi[2] + 1 - hi[2]};
}

TEST(RefinementPlan, NoLevelsGivesTheCoarseLevelOnly) {
    ScopedEnv cut("KESTRUM_CUT_LAST", "0.5");
    TunnelSpec tunnel = sample_tunnel();
    tunnel.levels = 0;
    tunnel.smallest_cell_mm = 40.0;
    testing::internal::CaptureStdout();
    RefinementPlan plan = plan_of(tunnel);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_EQ(plan.levels.size(), 1u);
    const RefinementLevel& coarse = plan.levels[0];
    EXPECT_FALSE(plan.unfit_level);
    EXPECT_FALSE(coarse.parent_box);
    EXPECT_EQ(coarse.scale, 1u);
    EXPECT_EQ(coarse.origin, (std::array<double, 3>{0.0, 0.0, 0.0}));
    EXPECT_EQ(coarse.nx, plan.setup.nx);
    EXPECT_EQ(coarse.nz, plan.setup.nz);
    EXPECT_DOUBLE_EQ(coarse.model_position[0], plan.setup.model_position[0] - 0.5);
    EXPECT_DOUBLE_EQ(coarse.tau, plan.setup.tau);
}

TEST(RefinementPlan, MarginAndDownstreamReachPerLevel) {
    TunnelSpec tunnel = roomy_tunnel();
    tunnel.ref_margin = 2.0;
    tunnel.ref_len = 2.0;
    RefinementOptions options;
    RefinementPlan plan = plan_of(tunnel, options);
    ASSERT_EQ(plan.levels.size(), 3u);
    const double k = 25.0;
    for (std::size_t w = 1; w <= 2; ++w) {
        const Reach r = reach_of(plan, tunnel, w);
        // 1.5 D around the box and 5 D behind it, in the parent's own cells, rounded outward.
        for (double margin : {r.front, r.below, r.above, r.side_lo, r.side_hi}) {
            // Outward rounding may add up to one cell, so 37.5 may grow to just under 38.5. The
            // 0.002 leaves room for a small nudge before rounding, like the 0.001 in the floor
            // test below.
            EXPECT_GE(margin, 1.5 * k - 0.002) << "level " << w;
            EXPECT_LT(margin, 1.5 * k + 1.0) << "level " << w;
        }
        EXPECT_GE(r.back, 5.0 * k - 0.002) << "level " << w;
        EXPECT_LT(r.back, 5.0 * k + 1.0) << "level " << w;
    }
}

TEST(RefinementPlan, EffectiveHalfFactorsAreWrittenBack) {
    struct Case {
        double setting;
        double option;
        double f;
        double front_reach;  // in D
    };
    const Case cases[] = {
        {2.0, 1.0, 1.0, 1.5},    {0.0, 1.0, 0.5, 0.75},   {-3.0, 1.0, 0.5, 0.75},
        {NAN, 1.0, 0.5, 0.75},   {2.0, 0.0, 1.0, 1.5},    {2.0, 20.0, 20.0, 6.0},
        {1.0, -4.0, -2.0, 0.75},
    };
    for (const auto& c : cases) {
        TunnelSpec tunnel = roomy_tunnel();
        // The largest case reaches 150 cells upstream. In the worked roomy tunnel below the box
        // starts at cell 75, where the inlet would clamp the level and hide the factor.
        tunnel.domain_front = 8.0;
        tunnel.ref_margin = c.setting;
        tunnel.ref_len = c.setting;
        tunnel.levels = 1;
        tunnel.smallest_cell_mm = 20.0;  // k = 25
        RefinementOptions options{c.option, c.option, false};
        RefinementPlan plan = plan_of(tunnel, options);
        EXPECT_DOUBLE_EQ(options.margin_factor, c.f) << c.setting << " x " << c.option;
        EXPECT_DOUBLE_EQ(options.downstream_factor, c.f);
        ASSERT_EQ(plan.levels.size(), 2u);
        const Reach r = reach_of(plan, tunnel, 1);
        EXPECT_GE(r.front, c.front_reach * 25 - 0.002) << c.setting << " x " << c.option;
        EXPECT_LT(r.front, c.front_reach * 25 + 1.0) << c.setting << " x " << c.option;
    }
}

TEST(RefinementPlan, OptionsMustBeFinite) {
    for (double bad : {NAN, INFINITY}) {
        RefinementOptions options{bad, 1.0, false};
        auto plan = plan_refinement(sample_tunnel(), options, SolverMode::Fast);
        ASSERT_FALSE(plan);
        EXPECT_EQ(plan.error().kind, Kind::InvalidOptions);
        EXPECT_EQ(message(plan.error()), "Refinement margin and downstream factors must be finite");
    }
    RefinementOptions options{1.0, NAN, false};
    EXPECT_EQ(plan_refinement(sample_tunnel(), options, SolverMode::Fast).error().kind,
              Kind::InvalidOptions);
}

// Each level halves the cell, so 50 mm under three levels means 400 mm coarse cells. A 1 m model
// would span 2.5 of them, 5 with two levels and 10 with one, so one level is the most that keeps
// 6. The setup error keeps its message inside the Model kind.
TEST(RefinementPlan, SetupErrorsComeBackWrapped) {
    TunnelSpec tunnel = sample_tunnel();
    tunnel.smallest_cell_mm = 50.0;
    tunnel.levels = 3;
    RefinementOptions options;
    auto plan = plan_refinement(tunnel, options, SolverMode::Mid);
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().kind, Kind::Model);
    EXPECT_EQ(message(plan.error()),
              "fewer than 6 coarse cells across the model; use at most 1 refinement levels "
              "(smallest cell size was not changed)");
    EXPECT_EQ(plan.error().debug_text(), "Model(TooFewCoarseCells { maximum_levels: Some(1) })");
}

TEST(RefinementPlan, LevelsNearTheInletAndOutletAreClamped) {
    TunnelSpec tunnel = sample_tunnel();  // front 1 D, back 2 D: margins reach past both ends
    tunnel.ref_margin = 2.0;
    RefinementPlan plan = plan_of(tunnel);
    ASSERT_EQ(plan.levels.size(), 3u);
    const ParentBox& first = *plan.levels[1].parent_box;
    // A clamped level leaves two parent cells free at either end: it starts at cell 2, or ends at
    // n - 3 with n - 2 and n - 1 outside.
    EXPECT_EQ(first.lo[0], 2);
    EXPECT_EQ(first.hi[0], static_cast<std::int32_t>(plan.setup.nx) - 25 - 3);
    EXPECT_EQ(first.hi[1], static_cast<std::int32_t>(plan.setup.ny) - 3);
    EXPECT_EQ(first.lo[2], 2);
    EXPECT_EQ(first.hi[2], static_cast<std::int32_t>(plan.setup.nz) - 3);
    const ParentBox& second = *plan.levels[2].parent_box;
    EXPECT_EQ(second.hi[0], static_cast<std::int32_t>(plan.levels[1].nx) - 3);
}

TEST(RefinementPlan, FirstLevelAroundAModelInARoomyTunnel) {
    // 1 m model, 20 mm finest cells with one level: k = 25 coarse cells of 40 mm. The
    // grid is 350 x 158 x 160 with the sizing box from (75, 75, 75) to (100, 82.5, 85).
    // The level reaches 18.75 cells around the box and 62.5 behind it: parent cells
    // 56..162, 56..101 and 56..103, each doubled, plus one shared end and one ghost
    // layer below. Its origin is half a parent cell before cell 56.
    TunnelSpec tunnel = roomy_tunnel();
    tunnel.levels = 1;
    tunnel.smallest_cell_mm = 20.0;
    RefinementPlan plan = plan_of(tunnel);
    ASSERT_EQ(plan.levels.size(), 2u);
    EXPECT_EQ(plan.setup.nx, 350u);
    EXPECT_EQ(plan.setup.ny, 158u);
    EXPECT_EQ(plan.setup.nz, 160u);
    const RefinementLevel& level = plan.levels[1];
    const ParentBox& box = *level.parent_box;
    // Starts round down, 75 - 18.75 = 56.25 to 56. Ends are the last cells touched: 162.5 gives
    // 162, 101.25 gives 101 and 103.75 gives 103.
    EXPECT_EQ(box.lo, (std::array<std::int32_t, 3>{56, 56, 56}));
    EXPECT_EQ(box.hi, (std::array<std::int32_t, 3>{162, 101, 103}));
    EXPECT_FALSE(box.on_floor);
    EXPECT_FALSE(box.on_symmetry);
    // Both end cells count: 162 - 56 + 1 = 107 parent cells double to 214, and the two extra
    // layers make 216.
    EXPECT_EQ(level.nx, 216u);
    EXPECT_EQ(level.ny, 94u);
    EXPECT_EQ(level.nz, 98u);
    EXPECT_EQ(level.scale, 2u);
    // A ghost layer is half a parent cell thick, hence 55.5 and not 56. From there the model
    // centre in x is (87.5 - 55.5) * 2 - 0.5 = 63.5.
    EXPECT_EQ(level.origin, (std::array<double, 3>{55.5, 55.5, 55.5}));
    // The model centre (87.5, 78.75, 80) in the level's own cells, less half a cell.
    EXPECT_EQ(level.model_position, (std::array<double, 3>{63.5, 46.0, 48.5}));
    EXPECT_DOUBLE_EQ(level.dx, 0.02);
    EXPECT_DOUBLE_EQ(level.dt, plan.setup.dt / 2.0);
    // Lattice viscosity is proportional to tau - 0.5 and scales with dt / dx^2. With dx and dt
    // both halved it must double, or the finer level would hold a different fluid.
    EXPECT_DOUBLE_EQ(level.tau - 0.5, 2.0 * (plan.setup.tau - 0.5));
}

TEST(RefinementPlan, UnderSymmetryEveryLevelTouchesThePlane) {
    TunnelSpec tunnel = roomy_tunnel();
    tunnel.symmetry = true;
    tunnel.levels = 3;
    tunnel.smallest_cell_mm = 5.0;
    RefinementPlan plan = plan_of(tunnel);
    ASSERT_EQ(plan.levels.size(), 4u);
    for (std::size_t w = 1; w < plan.levels.size(); ++w) {
        const ParentBox& box = *plan.levels[w].parent_box;
        // On the plane a level starts at parent cell 0 and has no ghost layer on that side, so its
        // size is twice the parent cells plus one shared end, which is odd.
        EXPECT_EQ(box.lo[2], 0) << "level " << w;
        EXPECT_TRUE(box.on_symmetry);
        EXPECT_EQ(plan.levels[w].nz % 2, 1u) << "level " << w;
    }
}

TEST(RefinementPlan, OnlyLevelsCloseToTheFloorRestOnIt) {
    TunnelSpec tunnel = roomy_tunnel();
    tunnel.floor = FloorKind::no_slip;
    // 0.6 m is 15 coarse cells, less than the 18.75 of margin. In level 1 cells the gap is 30, so
    // level 2 starts at floor(30 - 18.75) = 11.
    tunnel.clearance_m = 0.6;  // level 1's margin reaches the floor, level 2's does not
    tunnel.levels = 3;
    tunnel.smallest_cell_mm = 5.0;
    RefinementPlan plan = plan_of(tunnel);
    ASSERT_EQ(plan.levels.size(), 4u);
    const ParentBox& first = *plan.levels[1].parent_box;
    EXPECT_TRUE(first.on_floor);
    EXPECT_EQ(first.lo[1], 0);
    EXPECT_EQ(plan.levels[1].ny % 2, 1u);
    EXPECT_EQ(plan.levels[1].origin[1], 0.0);
    for (std::size_t w = 2; w <= 3; ++w) {
        const ParentBox& box = *plan.levels[w].parent_box;
        EXPECT_FALSE(box.on_floor) << "level " << w;
        EXPECT_GE(box.lo[1], 3);
        EXPECT_EQ(plan.levels[w].ny % 2, 0u);
    }
}

TEST(RefinementPlan, ALevelRestsOnTheFloorOnlyWhenItsMarginEndsBelowCellThree) {
    // k = 25, margin 0.75 D = 18.75 cells below the box. A box bottom at 21.5 cells
    // puts the level's lowest cell at floor(21.5 - 18.75) = 2: on the floor. At 22.25
    // it is cell 3: the level stays off the floor and starts there.
    struct Case {
        double clearance_m;
        std::int64_t lowest;
        bool on_floor;
    };
    for (const Case c : {Case{0.86, 2, true}, Case{0.89, 3, false}}) {
        TunnelSpec tunnel = roomy_tunnel();
        tunnel.floor = FloorKind::no_slip;
        tunnel.clearance_m = c.clearance_m;
        tunnel.levels = 1;
        tunnel.smallest_cell_mm = 20.0;
        RefinementPlan plan = plan_of(tunnel);
        ASSERT_EQ(plan.levels.size(), 2u);
        ASSERT_EQ(plan.setup.coarse_cells, 25u);
        const double bottom = plan.setup.box_center[1] - 25.0 * tunnel.model_extents[1] / 2.0;
        ASSERT_EQ(static_cast<std::int64_t>(std::floor(bottom - 18.75 + 0.001)), c.lowest) << c.clearance_m;
        const ParentBox& box = *plan.levels[1].parent_box;
        EXPECT_EQ(box.on_floor, c.on_floor) << c.clearance_m;
        EXPECT_EQ(box.lo[1], c.on_floor ? 0 : 3) << c.clearance_m;
    }
}

TEST(RefinementPlan, OnceOffTheFloorNoFinerLevelRestsOnIt) {
    TunnelSpec tunnel = roomy_tunnel();
    tunnel.floor = FloorKind::stationary;
    // 2 m is 50 coarse cells, so level 1 starts at floor(50 - 18.75) = 31. Its own cell 0 is then
    // above the floor, and a finer level must not treat it as the floor.
    tunnel.clearance_m = 2.0;  // level 1 is already off the floor
    tunnel.levels = 2;
    RefinementPlan plan = plan_of(tunnel);
    ASSERT_EQ(plan.levels.size(), 3u);
    EXPECT_FALSE(plan.levels[1].parent_box->on_floor);
    EXPECT_FALSE(plan.levels[2].parent_box->on_floor);
}

TEST(RefinementPlan, FloorLevelFromInletStartsAtCellTwo) {
    TunnelSpec tunnel = roomy_tunnel();
    tunnel.floor = FloorKind::no_slip;
    tunnel.levels = 1;
    RefinementOptions options{1.0, 1.0, true};
    RefinementPlan plan = plan_of(tunnel, options);
    ASSERT_EQ(plan.levels.size(), 2u);
    EXPECT_TRUE(plan.levels[1].parent_box->on_floor);
    EXPECT_EQ(plan.levels[1].parent_box->lo[0], 2);
}

TEST(RefinementPlan, TooThinLevelStopsPlanningWithoutAnError) {
    // Six levels around a tiny model in a tunnel of k = 7: the coarse grid is 7 cells
    // high, so level 1 spans only parent cells 2..4 in y.
    TunnelSpec tunnel = sample_tunnel();
    tunnel.model_extents = {0.01, 0.01, 0.01};
    tunnel.levels = 6;
    tunnel.smallest_cell_mm = 2.6;
    RefinementPlan plan = plan_of(tunnel);
    ASSERT_EQ(plan.setup.ny, 7u);
    ASSERT_TRUE(plan.unfit_level);
    // Clamping leaves cells 2 to 7 - 3 = 4. The level that failed is described here but not added
    // to levels, and planning goes no further.
    EXPECT_EQ(plan.unfit_level->level, 1u);
    EXPECT_EQ(plan.levels.size(), 1u);
    EXPECT_EQ(plan.unfit_level->lo[1], 2);
    EXPECT_EQ(plan.unfit_level->hi[1], 4);
}

TEST(RefinementPlan, CutLastStartsTheFinestLevelPartwayAlongTheBox) {
    TunnelSpec tunnel = roomy_tunnel();
    RefinementPlan plain;
    {
        // The baseline is planned with the variable removed, so a value from the calling shell
        // cannot cut it as well.
        ScopedEnv cut("KESTRUM_CUT_LAST", std::nullopt);
        plain = plan_of(tunnel);
    }
    ScopedEnv cut("KESTRUM_CUT_LAST", "0.5");
    testing::internal::CaptureStdout();
    RefinementPlan plan = plan_of(tunnel);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(plan.levels.size(), 3u);
    const RefinementLevel& parent = plan.levels[1];
    const double half = 25.0 * 1.0 / 2.0;
    // The box start in level 1 cells plus the fraction of the box length: 25 coarse cells * 0.5 *
    // scale 2 = 25. From a start of 39 the cut falls at cell 64, with no margin in front of it.
    const double expected = std::floor((plan.setup.box_center[0] - half - parent.origin[0]) * 2.0 +
                                       2.0 * 0.5 * half * 2.0);
    EXPECT_EQ(plan.levels[2].parent_box->lo[0], static_cast<std::int32_t>(expected));
    EXPECT_EQ(out, fmt::format("proef: fijnste laag gesneden bij x = {} (ouderlaag-cellen, fractie "
                               "0.5)\n",
                               expected));
    // Only the finest level is cut.
    EXPECT_EQ(plan.levels[1].parent_box, plain.levels[1].parent_box);
    EXPECT_GT(plan.levels[2].parent_box->lo[0], plain.levels[2].parent_box->lo[0]);
}

TEST(RefinementPlan, CutLastThatIsNotANumberChangesNothing) {
    TunnelSpec tunnel = roomy_tunnel();
    RefinementPlan plain;
    {
        ScopedEnv cut("KESTRUM_CUT_LAST", std::nullopt);
        plain = plan_of(tunnel);
    }
    // The whole text has to be a number. A parser that stops at the first bad character would read
    // 0.5 from "0.5x" and cut the level.
    for (const char* text : {"abc", " 0.5", "0.5x", ""}) {
        ScopedEnv cut("KESTRUM_CUT_LAST", text);
        testing::internal::CaptureStdout();
        RefinementPlan plan = plan_of(tunnel);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << text;
        EXPECT_EQ(plan.levels[2].parent_box, plain.levels[2].parent_box) << text;
    }
}

TEST(RefinementPlan, CutBeyondTheBoxLeavesTheFinestLevelUnfit) {
    // Forty box lengths of 25 coarse cells are 2000 level 1 cells, far past that level's end. The
    // finest level is reported as unfit and the two coarser ones stay.
    ScopedEnv cut("KESTRUM_CUT_LAST", "40");
    TunnelSpec tunnel = roomy_tunnel();
    testing::internal::CaptureStdout();
    RefinementPlan plan = plan_of(tunnel);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(plan.unfit_level);
    EXPECT_EQ(plan.unfit_level->level, 2u);
    EXPECT_EQ(plan.levels.size(), 2u);
}

// A leading sign is accepted; blanks, a double sign and hexadecimal are refused, though strtod
// would take " 1" and "0x10". Overflow is not refused: 1e400 becomes infinity, so a caller that
// needs a finite value must check for it.
TEST(ParseF64Text, AcceptsWholeFloatTextsOnly) {
    const std::pair<const char*, std::optional<double>> cases[] = {
        {"0.5", 0.5}, {"+2", 2.0}, {"-1e3", -1000.0}, {".25", 0.25}, {"1.", 1.0},
        {"abc", std::nullopt}, {"", std::nullopt}, {" 1", std::nullopt}, {"1 ", std::nullopt},
        {"+-1", std::nullopt}, {"0x10", std::nullopt}, {"1e400", INFINITY},
    };
    for (const auto& [text, value] : cases) {
        EXPECT_EQ(parse_f64_text(text), value) << text;
    }
    // NaN is unequal to itself, so it cannot stand in the table. A refused text would turn into
    // 0.0 and fail here.
    EXPECT_TRUE(std::isnan(parse_f64_text("NaN").value_or(0.0)));
    EXPECT_EQ(parse_f64_text("inf"), INFINITY);
}

}  // namespace
}  // namespace kestrum
