/*
 * Tests the values the view works out for itself before a frame is drawn: the automatic cell size,
 * the setup summary and planned tunnel, the cameras that frame that tunnel, the wheels, the shown
 * wind speed and the smoke nozzle. The summary tests share a fixture with a cube as its model, and
 * there update_setup_summary fits the length and cell size that later steps plan with. The other
 * tests call plain functions with small hand-made domains, so their expected numbers can be
 * followed by hand. Several check that a value the user chose outlives later automatic updates.
 */
#include "app/shell/view_preparation.hpp"
#include "app/sim/solver_process.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "app/project/unsaved_work.hpp"
#include "app/shell/menu_actions.hpp"
#include "geometry/mesh/mesh.hpp"
#include "support/program_paths.hpp"

namespace kestrum {
namespace {

// Makes an estimator that gives the same answer for any settings and can record the cell size of
// each call. The lambda copies the pointer, not the vector, so the vector must outlive the
// estimator.
CellEstimator always(std::uint64_t cells, std::uint64_t bytes, std::vector<double>* seen = nullptr) {
    return [=](const Settings& s) -> std::expected<CellEstimate, std::string> {
        if (seen) seen->push_back(s.cell_min);
        return CellEstimate{cells, bytes};
    };
}

// Length in millimetres divided by 50, then rounded: 0.31 m gives 6.2 and becomes 6, 0.49 m gives
// 9.8 and becomes 10. For 0.013 m the quotient is 0.26, and the result is 0.5.
TEST(AutoCellSizeTest, AFiftiethOfTheModelLength) {
    struct Case {
        double length_m;
        double cell_min_mm;
    };
    const Case cases[] = {{0.8, 16.0}, {0.3, 6.0}, {0.31, 6.0}, {0.49, 10.0}, {0.013, 0.5}, {2.0, 40.0}};
    for (const Case& c : cases) {
        Settings s;
        s.length = c.length_m;
        // Starts away from the expected "2", so the check shows that the rule sets the refinement
        // levels as well as the size.
        s.cell_levels.set("4");
        // The estimate is tiny and the budget huge, so the first size is accepted and no growth
        // blurs the rounding under test.
        choose_auto_cell_size(s, 1e12, always(1000, 1000));
        EXPECT_DOUBLE_EQ(s.cell_min, c.cell_min_mm) << c.length_m;
        EXPECT_EQ(s.cell_levels.value(), "2") << c.length_m;
    }
}

// Cells larger by the cube root of two, about 1.26, halve the number of cells in a volume. Each
// step is rounded to a tenth before the next: 10 gives 12.6, that gives 15.87 and so 15.9, and
// that gives 20.03 and so 20.0.
TEST(AutoCellSizeTest, AnEstimateThatNeverFitsGrowsByTheCubeRootOfTwoFortyTimes) {
    Settings s;
    s.length = 0.49;
    std::vector<double> seen;
    choose_auto_cell_size(s, 1e12, always(5'000'001, 0, &seen));
    ASSERT_EQ(seen.size(), 41u);  // 40 tries and the check after them
    const std::vector<double> first{10.0, 12.6, 15.9, 20.0, 25.2, 31.8};
    for (std::size_t i = 0; i < first.size(); ++i) EXPECT_DOUBLE_EQ(seen[i], first[i]) << i;
    // The check after the tries could run, so the grown size stays.
    EXPECT_DOUBLE_EQ(s.cell_min, seen.back());
    EXPECT_GT(s.cell_min, 1000.0);
}

// The cell count of 10 is never the problem here. 1001 bytes exceed the budget of 1000 while
// exactly 1000 fit, so 10 and 12.6 are refused and 15.9 is taken. Growth ends at the first fit,
// with no further call.
TEST(AutoCellSizeTest, MemoryOverTheBudgetAlsoGrowsTheCells) {
    Settings s;
    s.length = 0.5;
    std::vector<double> seen;
    choose_auto_cell_size(s, 1000.0, [&](const Settings& x) -> std::expected<CellEstimate, std::string> {
        seen.push_back(x.cell_min);
        return CellEstimate{10, x.cell_min < 15.0 ? 1001u : 1000u};
    });
    EXPECT_EQ(seen, (std::vector<double>{10.0, 12.6, 15.9}));
    EXPECT_DOUBLE_EQ(s.cell_min, 15.9);
}

// An error from the estimator ends the growth, unlike an estimate that is merely too large. The
// check that follows fails too, so the grown size is given up and the first one, 9.8 rounded to
// 10, comes back.
TEST(AutoCellSizeTest, ARefusalAfterTheTriesFallsBackToTheFirstSize) {
    Settings s;
    s.length = 0.49;
    int calls = 0;
    choose_auto_cell_size(s, 1e12, [&](const Settings&) -> std::expected<CellEstimate, std::string> {
        ++calls;
        if (calls <= 3) return CellEstimate{10'000'000, 0};
        return std::unexpected(std::string("too many cells"));
    });
    EXPECT_EQ(calls, 5);  // three too large, a refusal, the check
    EXPECT_DOUBLE_EQ(s.cell_min, 10.0);
}

class SetupSummaryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A 1 m cube in metres.
        std::vector<Triangle> triangles;
        // The eight corners, bottom four first and then the top four in the same order; each row
        // of faces names three of them, two rows to a side.
        const float c[8][3] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}};
        const int faces[12][3] = {{0, 2, 1}, {0, 3, 2}, {4, 5, 6}, {4, 6, 7}, {0, 1, 5}, {0, 5, 4},
                                  {2, 3, 7}, {2, 7, 6}, {1, 2, 6}, {1, 6, 5}, {0, 4, 7}, {0, 7, 3}};
        for (const auto& f : faces)
            triangles.push_back(Triangle{{{{c[f[0]][0], c[f[0]][1], c[f[0]][2]},
                                           {c[f[1]][0], c[f[1]][1], c[f[1]][2]},
                                           {c[f[2]][0], c[f[2]][1], c[f[2]][2]}}}});
        state.scene_source = SceneSource{};
        state.scene_source->path = "cube.stl";
        state.scene_source->mesh = std::make_shared<TriangleMesh>(make_triangle_mesh(std::move(triangles)));
        state.model_summary = ModelSummary{};
        state.model_summary->name = "cube.stl";
        // One file unit is one metre, so the cube's edge of 1 becomes a length of 1.0 m in the
        // tests.
        state.settings.unit.set("1");
        // Set as after an import, so the first summary is allowed to choose the cell size.
        state.auto_cell_pending = true;
    }
    // The test framework builds a new fixture for each test, so changes to this state do not carry
    // over.
    AppState state = default_app_state();
};

// The cube is 1 m long, so the rule gives 1000 / 50 = 20 mm. Choosing it clears auto_cell_pending,
// and that flag is what keeps a later summary from overwriting the 30 mm set by the user.
TEST_F(SetupSummaryTest, TheRuleFollowsTheModelUntilTheUserChangesTheCellSize) {
    update_setup_summary(state);
    ASSERT_TRUE(state.setup_summary.has_value());
    EXPECT_TRUE(state.setup_summary->has_value()) << state.setup_summary->error();
    EXPECT_DOUBLE_EQ(state.settings.length, 1.0);  // fitted to the cube
    EXPECT_DOUBLE_EQ(state.settings.cell_min, 20.0);
    EXPECT_EQ(state.settings.cell_levels.value(), "2");
    EXPECT_FALSE(state.auto_cell_pending);
    const std::string key = state.setup_summary_key;
    // The stored key matches one built from the settings after the update, so it already includes
    // the fitted length and the chosen cell size.
    EXPECT_EQ(key, setup_summary_key(state.settings, 1.0, "cube.stl"));

    // The user's own cell size stays through later summaries.
    state.settings.cell_min = 30.0;
    update_setup_summary(state);
    EXPECT_NE(state.setup_summary_key, key);
    EXPECT_DOUBLE_EQ(state.settings.cell_min, 30.0);

    // A new import arms the rule again.
    state.auto_cell_pending = true;
    state.settings.dom_back = 7.0;
    update_setup_summary(state);
    EXPECT_DOUBLE_EQ(state.settings.cell_min, 20.0);
}

// The first update leaves a summary and a key. Once the model is gone, the second must clear both,
// or the old model's text would stay on show.
TEST_F(SetupSummaryTest, NoModelNoSummary) {
    update_setup_summary(state);
    state.scene_source.reset();
    update_setup_summary(state);
    EXPECT_FALSE(state.setup_summary.has_value());
    EXPECT_TRUE(state.setup_summary_key.empty());
}

TEST_F(SetupSummaryTest, ThePlannedDomainGivesTheFloorUnlessARunPublishesOrTheFloorIsOff) {
    // Runs first because it fits the length and the cell size that the plan of the tunnel is made
    // with.
    update_setup_summary(state);
    const auto domain = prepare_view_domain(state, std::nullopt);
    ASSERT_TRUE(domain.has_value()) << state.plan_text.value_or("");
    EXPECT_FALSE(state.plan_text.has_value());
    EXPECT_GT(domain->dims[0], domain->dims[1]);  // the tunnel is longer than high
    EXPECT_TRUE(floor_domain_for(domain, false, "3").has_value());
    // The same domain gives no floor when the second argument is true or when the floor setting is
    // "0", so either one is enough to hide it.
    EXPECT_FALSE(floor_domain_for(domain, true, "3").has_value());
    EXPECT_FALSE(floor_domain_for(domain, false, "0").has_value());
}

// Failure is reported in two ways that belong together: no domain is returned, and plan_text holds
// the reason. The successful plan above leaves plan_text empty.
TEST_F(SetupSummaryTest, APlanThatCannotBeMadeLeavesItsText) {
    state.settings.speed = 10.0;  // km/h: below what a run accepts
    const auto domain = prepare_view_domain(state, std::nullopt);
    EXPECT_FALSE(domain.has_value());
    EXPECT_TRUE(state.plan_text.has_value());
}

// A tunnel of 200 × 60 × 50 cells at 0.02 per cell, so 4 long, 1.2 high and 1 wide in view units.
// The origin is given in cells.
ViewDomain tunnel(bool symmetric) {
    ViewDomain d;
    d.dims = {200, 60, 50};
    d.origin = {50.0, 10.0, 25.0};
    d.scale = 0.02;
    d.symmetric = symmetric;
    return d;
}

// The start direction is 68 degrees of yaw and 18 of pitch, written in radians. It is compared
// exactly because a reset assigns these constants and does not derive them from the camera passed
// in.
TEST(ViewActionsTest, ResetViewLooksAtTheTunnelFromTheStartDirection) {
    const Camera reset = reset_camera(Camera{}, tunnel(false));
    EXPECT_EQ(reset.yaw, 1.1868238f);
    EXPECT_EQ(reset.pitch, 0.31415927f);
    // Centre: 0.02 × (100 − 50, 30 − 10, 25 − 25).
    EXPECT_FLOAT_EQ(reset.target[0], 1.0f);
    EXPECT_FLOAT_EQ(reset.target[1], 0.4f);
    EXPECT_FLOAT_EQ(reset.target[2], 0.0f);
    // The largest of 1.2 / 6, 4 / 10 and 1 / 6: 0.4.
    EXPECT_NEAR(reset.distance, 0.4 * 6.6 * 1.15 / 0.364, 1e-4);

    // Mirrored, the tunnel spans z from −50 to 50 cells.
    const Camera mirrored = reset_camera(Camera{}, tunnel(true));
    // The centre of the mirrored span is cell 0, and the origin lies at 25, so the target is 0.02
    // × (0 − 25) = −0.5.
    EXPECT_FLOAT_EQ(mirrored.target[2], -0.5f);
}

// Unlike a reset, a fit leaves yaw and pitch alone and changes only the target and the distance.
// The distance comes from r, half the diagonal of the tunnel (about 2.147), so it suffices from
// any direction.
TEST(ViewActionsTest, FitKeepsTheDirectionAndShowsTheWholeTunnel) {
    Camera start;
    start.yaw = 0.3f;
    start.pitch = 0.2f;
    const Camera wide = fitted_camera(start, tunnel(false), 1600.0f / 950.0f);
    EXPECT_EQ(wide.yaw, 0.3f);
    EXPECT_EQ(wide.pitch, 0.2f);
    EXPECT_FLOAT_EQ(wide.target[0], 1.0f);
    // Half extents 2, 0.6, 0.5.
    const double r = std::sqrt(4.0 + 0.36 + 0.25);
    // The window is wider than high, and its ratio of about 1.68 does not enter the result, which
    // is about 11.29.
    EXPECT_NEAR(wide.distance, r * (1.55 / 0.364 + 1.0), 1e-4);
    // A tall window moves further away.
    const Camera tall = fitted_camera(start, tunnel(false), 0.5f);
    // Below a ratio of 1 the width is the tighter side, so the ratio divides: at 0.5 the distance
    // grows to about 20.43.
    EXPECT_NEAR(tall.distance, r * (1.55 / (0.5 * 0.364) + 1.0), 1e-4);
}

// ---- wheels in view space and the legend's wind speed ----

// A model box from (−1000, 200, 0) to (3000, 1800, 1400) in millimetres: its centre is
// (1000, 1000, 700). Up +z, front −y: view x is model +y, view y model +z, view z model +x.
constexpr std::array<float, 3> kBoxMin{-1000.0f, 200.0f, 0.0f};
constexpr std::array<float, 3> kBoxMax{3000.0f, 1800.0f, 1400.0f};
using WheelList = std::optional<std::vector<std::pair<VehicleWheel, bool>>>;

TEST(WheelsInViewSpace, CentresFromTheBoxCentreScaledAndTurnedIntoTheView) {
    // The first wheel sits on the box centre and so must land on zero, and its axis of length 5
    // must come out with length 1. The second is off centre on all three axes, with different
    // amounts, so a swapped axis or a wrong sign shows. The flag beside each wheel arrives as
    // rotates.
    const WheelList list{{{VehicleWheel{{1000, 1000, 700}, {0, 5, 0}, 320, 225.4, 0.9}, true},
                          {VehicleWheel{{1100, 800, 750}, {1, 0, 0}, 300, 200, 0.9}, false}}};
    const auto wheels = wheels_in_view_space(kBoxMin, kBoxMax, 1.0, "0.001", "+z", "-y", list);
    ASSERT_EQ(wheels.size(), 2u);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(wheels[0].centre[k], 0.0, 1e-12) << k;
    EXPECT_NEAR(wheels[0].radius, 0.32, 1e-12);
    // The wheel's full width of 225.4 mm is halved to 112.7 mm before the unit is applied.
    EXPECT_NEAR(wheels[0].half_width, 0.1127, 1e-12);
    EXPECT_NEAR(wheels[0].axis[0], 1.0, 1e-12);
    EXPECT_NEAR(wheels[0].axis[1], 0.0, 1e-12);
    EXPECT_TRUE(wheels[0].rotates);
    // 100 mm along model x, −200 along y, 50 along z.
    EXPECT_NEAR(wheels[1].centre[0], -0.2, 1e-12);
    EXPECT_NEAR(wheels[1].centre[1], 0.05, 1e-12);
    EXPECT_NEAR(wheels[1].centre[2], 0.1, 1e-12);
    // This wheel's axis is model x, which becomes view z.
    EXPECT_NEAR(wheels[1].axis[2], 1.0, 1e-12);
    EXPECT_FALSE(wheels[1].rotates);
    // The import scale multiplies the unit; an unreadable unit counts as millimetres.
    EXPECT_NEAR(wheels_in_view_space(kBoxMin, kBoxMax, 2.0, "0.001", "+z", "-y", list)[0].radius, 0.64, 1e-12);
    EXPECT_NEAR(wheels_in_view_space(kBoxMin, kBoxMax, 1.0, "metres", "+z", "-y", list)[0].radius, 0.32, 1e-12);
}

// Up and front must each be a signed axis and must not lie along the same one. Otherwise no view
// directions can be formed, and the result is an empty list and not an error.
TEST(WheelsInViewSpace, UnusableAxesOrNoListGiveNoWheels) {
    const WheelList list{{{VehicleWheel{{1000, 1000, 700}, {0, 1, 0}, 320, 225.4, 0.9}, true}}};
    struct Case {
        const char* up;
        const char* front;
    };
    // A letter without its sign, a parallel pair, a word.
    for (const Case& c : {Case{"z", "-y"}, Case{"+z", "y"}, Case{"+z", "-z"}, Case{"up", "-y"}})
        EXPECT_TRUE(wheels_in_view_space(kBoxMin, kBoxMax, 1.0, "0.001", c.up, c.front, list).empty()) << c.up << c.front;
    EXPECT_TRUE(wheels_in_view_space(kBoxMin, kBoxMax, 1.0, "0.001", "+z", "-y", std::nullopt).empty());
}

// Placing wheels needs the model's box, so once the model is gone the result is an empty optional,
// although wheel_list is still filled. That differs from a model without wheels.
TEST_F(SetupSummaryTest, TheFramesWheelsNeedAModel) {
    state.wheel_list = {{{VehicleWheel{{0.5, 0.5, 0.5}, {0, 1, 0}, 0.3, 0.2, 0.9}, true}}};
    const auto wheels = frame_wheels_in_view(state);
    ASSERT_TRUE(wheels.has_value());
    EXPECT_EQ(wheels->size(), 1u);
    state.scene_source.reset();
    EXPECT_FALSE(frame_wheels_in_view(state).has_value());
}

// A recording shows the speed its run was started with. Without a recording, only a separate
// solver process gives a speed, and that speed follows its start-up ramp. The live smoke view
// shows none in either case.
TEST(ShownWindSpeed, TheOpenedRecordingsRunSpeedOrTheSeparateSolversRampedSpeed) {
    Settings slice;
    slice.view_mode.set("slice");
    Settings live_smoke;  // smoke in the live flow: the defaults
    Settings smoke_mean;
    smoke_mean.particle_flow.set("early");
    SolverHandle recorded;
    // The first speed argument cannot be read as a number and is skipped; 144.5 is then taken, and
    // the 90 after it is ignored.
    recorded.args = {"--mode=fast", "--speed-kmh=fast", "--speed-kmh=144.5", "--speed-kmh=90"};
    SolverHandle unspeeded;
    unspeeded.args = {"--mode=fast"};
    // The separate solver of a run without refinement: 1600 steps of start-up ramp, a quarter
    // of it done at step 400 (smoothstep 0.15625 from a thousandth of the wind).
    auto started = start_solver_process(kestrum::test::scripted_solver_path(), {"wait"}, {});
    // A real child process is needed, because a handle without one counts as the in-process solver
    // and would give no speed outside a recording.
    ASSERT_TRUE(started) << started.error();
    SolverHandle& child = **started;
    // Replaced after the start, so these arguments never reach the running child. They only feed
    // the calculation of the ramp.
    child.args = {"--run-stl",           "m.stl", "--solver=fast", "--levels=0", "--speed-kmh=120",
                  "--reference-length=1", "--smallest-cell-mm=100"};
    child.last_step = 400;
    // Step 400 of 1600 is a quarter, and 3 × 0.0625 − 2 × 0.015625 = 0.15625. The shown speed is
    // then about 18.85 km/h out of 120.
    const double ramped = 120.0 * (0.001 + 0.999 * 0.15625);
    struct Case {
        const char* name;
        const Settings& settings;
        const SolverHandle* solver;
        bool recording;
        std::optional<double> expected;
    };
    const Case cases[] = {
        {"the first readable speed argument", slice, &recorded, true, 144.5},
        {"smoke in another flow", smoke_mean, &recorded, true, 144.5},
        {"no speed argument", slice, &unspeeded, true, std::nullopt},
        {"no solver", slice, nullptr, true, std::nullopt},
        {"the live smoke view", live_smoke, &recorded, true, std::nullopt},
        {"the in-process solver without a recording", slice, &recorded, false, std::nullopt},
        {"the separate solver along its ramp", slice, &child, false, ramped},
        {"the separate solver's recording", slice, &child, true, 120.0},
        {"the separate solver in the live smoke view", live_smoke, &child, false, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto shown = shown_wind_speed(c.settings, c.solver, c.recording);
        // Asserted before the values are compared, since a mismatch would otherwise read an empty
        // optional.
        ASSERT_EQ(shown.has_value(), c.expected.has_value()) << c.name;
        if (shown) {
            EXPECT_NEAR(*shown, *c.expected, 1e-9) << c.name;
        }
    }
}

// ---- the smoke nozzle fitted to the tunnel ----

ViewDomain nozzle_grid(std::uint32_t ny, std::uint32_t nz, bool symmetric = false) {
    // With 20 cells per D, the default nozzle of 1.5 D is 30 cells across, the number behind the
    // fractions in the tests below.
    ViewDomain d;
    d.cells_per_d = 20.0;
    d.scale = 0.01;
    d.dims = {200, ny, nz};
    d.symmetric = symmetric;
    return d;
}

// Sizes are fractions of the tunnel: 30 / 80 = 0.375 wide over z and 30 / 100 = 0.3 high over y.
// The centre stays half a height from the top, 1 − 0.15 = 0.85, and slightly more than that from
// the floor. On the 11 cell grid 30 / 10 would be 3, so the size is held at 1.
TEST(SmokeNozzle, ANewGridGivesTheDefaultSizeAndBoundsTheCentre) {
    struct Case {
        const char* name;
        ViewDomain domain;
        double y_in, y_out;
        double width, height;
    };
    const Case cases[] = {
        // 1.5 D over (81 − 1) and (101 − 1) cells; y within [0.001 × 20 / 100 + 0.15, 0.85].
        {"low centre", nozzle_grid(101, 81), 0.0, 0.1502, 0.375, 0.3},
        {"high centre", nozzle_grid(101, 81), 0.95, 0.85, 0.375, 0.3},
        {"mirrored: z over 2 × 81 − 1 cells", nozzle_grid(101, 81, true), 0.5, 0.5, 30.0 / 161.0, 0.3},
        {"a small tunnel caps the size at 1", nozzle_grid(11, 11), 0.5, 0.5, 1.0, 1.0},
    };
    for (const Case& c : cases) {
        AppState state = default_app_state();
        state.settings.particle_nozzle[1] = c.y_in;
        fit_smoke_nozzle(state, c.domain);
        // Index 1 is the centre's height, 3 the width and 4 the height of the nozzle.
        const auto& n = state.settings.particle_nozzle;
        EXPECT_NEAR(n[3], c.width, 1e-12) << c.name;
        EXPECT_NEAR(n[4], c.height, 1e-12) << c.name;
        EXPECT_NEAR(n[1], c.y_out, 1e-12) << c.name;
    }
}

// The fit compares the current size with the default it last gave. A difference means that the
// user set it, and then both numbers stay, even the height that was not touched.
TEST(SmokeNozzle, ASizeTheUserSetIsKeptThroughLaterGridChanges) {
    AppState state = default_app_state();
    fit_smoke_nozzle(state, nozzle_grid(101, 81));
    EXPECT_NEAR(state.settings.particle_nozzle[3], 0.375, 1e-12);
    // The user's size stays as the grid changes, now and later.
    state.settings.particle_nozzle[3] = 0.5;
    // On these grids the default width would be 30 / 40 = 0.75, and the default height 0.5, 0.25
    // and 0.3. The last grid brings the default height back to the kept 0.3, which must not make
    // the nozzle count as untouched.
    for (const std::uint32_t ny : {61u, 121u, 101u}) {
        fit_smoke_nozzle(state, nozzle_grid(ny, 41));
        EXPECT_EQ(state.settings.particle_nozzle[3], 0.5) << ny;
        EXPECT_EQ(state.settings.particle_nozzle[4], 0.3) << ny;
    }
    // A nozzle left at its default follows the grid.
    AppState untouched = default_app_state();
    fit_smoke_nozzle(untouched, nozzle_grid(101, 81));
    fit_smoke_nozzle(untouched, nozzle_grid(101, 41));
    EXPECT_NEAR(untouched.settings.particle_nozzle[3], 0.75, 1e-12);
}

TEST(SmokeNozzle, ANozzleAsHighAsTheTunnelSitsInTheMiddleAndValuesStayWithinTheTunnel) {
    AppState state = default_app_state();
    // Records 0.2 by 0.2 as the last default for this very grid, so the size of 2 by 1 below
    // counts as the user's and is limited, not replaced.
    state.nozzle_default = std::pair{std::array<std::uint32_t, 3>{200, 101, 81}, std::array<double, 2>{0.2, 0.2}};
    state.settings.particle_nozzle = {1.4, 0.9, -0.2, 2.0, 1.0};
    fit_smoke_nozzle(state, nozzle_grid(101, 81));
    // The x of 1.4 and the width of 2 are cut to 1. At full height the lower bound for y would be
    // 0.5002 and the upper 0.5, a range turned inside out, so the centre has to be placed at 0.5
    // and not clamped between them.
    EXPECT_EQ(state.settings.particle_nozzle, (std::array<double, 5>{1.0, 0.5, 0.5, 1.0, 1.0}));
}

// Fitting changes the settings and with them the fingerprint. If the project matched its saved
// state before, the saved fingerprint has to follow, or opening it would look like an edit. If it
// did not match, it must go on differing, so that real unsaved changes are still noticed.
TEST(SmokeNozzle, AnUnchangedSavedProjectStaysWithoutUnsavedChanges) {
    for (const bool saved_unchanged : {true, false}) {
        AppState state = default_app_state();
        state.saved_fingerprint = saved_unchanged ? settings_fingerprint(state) : std::string("older settings");
        fit_smoke_nozzle(state, nozzle_grid(101, 81));
        EXPECT_EQ(state.saved_fingerprint == settings_fingerprint(state), saved_unchanged);
    }
}

}  // namespace
}  // namespace kestrum
