/*
 * Checks how tunnel settings become a startable run: speed, unit, floor and level texts are turned
 * into a run description, then a grid, then memory and time estimates, warnings and refusals. Most
 * tests build Settings around a one-metre cube, call one step and compare its numbers or its exact
 * user text with hand-worked values. Results come back as a value or an error text, so a test
 * asserts that the value exists before reading it. The GPU memory query, detected memory, solver
 * rates, population size and environment variables live outside the tests, so a test sets what it
 * depends on before the call it checks.
 */
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/fresh_gpu_memory_figures.hpp"
#include "app/shell/gpu_setup.hpp"
#include "app/shell/vram.hpp"
#include "app/sim/run_setup.hpp"
#include "app/sim/solver_rates.hpp"
#include "app/user_folder_fixture.hpp"
#include "shared/fixture_paths.hpp"

namespace kestrum {
namespace {

// The m/s and mph limits in this text are rounded from 30 and 330 km/h, so a printed figure can
// itself be refused: 8.3 m/s is 29.88 km/h. CheckStart and the summary tests compare against the
// same wording.
const std::string kSpeedRefusal = "Wind speed must be 30–330 km/h (8.3–91.7 m/s, 18.6–205.1 mph).";

// Reads the whole file as raw bytes and hands them to the STL reader. A mesh that does not read is
// thrown, because gtest's ASSERT macros cannot be used in a function that returns a value.
TriangleMesh sample_cube() {
    std::ifstream in(kestrum::test::assets_dir() + "/cube.stl", std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration, and stream
    // buffer iterators keep whitespace bytes that formatted reading would skip.
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto mesh = read_stl(std::string_view(bytes));
    if (!mesh) throw std::runtime_error("sample cube does not read");
    return std::move(*mesh);
}

// The sample cube (1 × 1 × 1 model units) at one metre per unit.
Settings cube_settings() {
    Settings settings;
    // The unit is text holding metres per model unit. A cube edge of exactly 1 m is what makes the
    // cell counts and areas below easy to work by hand: 50 mm cells give 20 per edge.
    settings.unit.set("1");
    return settings;
}

// A GPU with plenty of memory and 32-bit populations, and no measured rates.
class RunSummaryTest : public ::testing::Test {
protected:
    // The setters change state outside the fixture object, so it is put in place before each test
    // here rather than once for the suite.
    void SetUp() override {
        set_population_value_bytes(4);
        // 40 GB is far above the 185 MB the cube needs, so no memory warning mixes into the
        // summaries.
        set_gpu_memory_query([] { return std::optional<GpuMemoryFigures>(GpuMemoryFigures{40'000'000'000, 0}); });
        // A rate of zero counts as not measured, which makes the summary use its rough time
        // estimate.
        set_solver_rates({0.0, 0.0, 0.0});
    }
    // Removes the query and the rates so that a later test does not inherit a 40 GB card or a rate
    // set by a test body.
    void TearDown() override {
        set_gpu_memory_query(nullptr);
        set_solver_rates({0.0, 0.0, 0.0});
    }
    // gtest builds a new fixture object for each test, so the cube is read again each time and no
    // test can see changes made by another.
    TriangleMesh cube = sample_cube();
};

TEST(CheckStart, WindSpeedLimitsInEveryUnit) {
    struct Case {
        double speed;
        const char* unit;
        bool starts;
        // Compared only for speeds that start; refused rows carry a 0 that is not read.
        double kmh;
    };
    const Case cases[] = {
        {30.0, "kmh", true, 30.0},         {330.0, "kmh", true, 330.0},     {330.01, "kmh", false, 0},
        {18.6, "mph", false, 0},           {8.3, "ms", false, 0},           {18.7, "mph", true, 30.0947328},
        {91.6, "ms", true, 329.76},        {std::nan(""), "kmh", false, 0}, {29.99, "kmh", false, 0},
    };
    for (const Case& c : cases) {
        Settings settings;
        settings.speed_unit.set(c.unit);
        settings.speed = c.speed;
        const auto run = check_start(settings, 1.0);
        // Has to be an ASSERT: the branches below read the value or the error, and reading the
        // wrong one is undefined.
        ASSERT_EQ(run.has_value(), c.starts) << c.speed << " " << c.unit;
        if (c.starts) {
            EXPECT_NEAR(run->speed_kmh, c.kmh, 1e-9);
        } else {
            EXPECT_EQ(run.error(), kSpeedRefusal);
        }
    }
    // A unit that is not recognised leaves the number as it is, which treats it as km/h.
    EXPECT_EQ(speed_kmh_of(100.0, "knots"), 100.0);
}

// The mode is matched exactly, capitals included, so the label "Fast" shown to the user is not a
// valid value. With a wrong mode and a speed of 10 together, the mode message is the one returned.
TEST(CheckStart, SolverModeMustBeOneOfTheThree) {
    EXPECT_EQ(start_refusal("Fast", 100.0), "Select Fast, Mid or Precise to start.");
    EXPECT_EQ(start_refusal("", 100.0), "Select Fast, Mid or Precise to start.");
    EXPECT_EQ(start_refusal("Fast", 10.0), "Select Fast, Mid or Precise to start.");
    for (const char* mode : {"fast", "mid", "precise"}) EXPECT_EQ(start_refusal(mode, 100.0), std::nullopt);
}

// Text that is not a number, or is empty, falls back to 0.001, so the model is taken as
// millimetres. The scale then multiplies the unit: 0.01 · 2.5 = 0.025 m per model unit.
TEST(CheckStart, UnitTextAndScaleGiveMetresPerModelUnit) {
    EXPECT_EQ(unit_metres("abc"), 0.001);
    EXPECT_EQ(unit_metres(""), 0.001);
    EXPECT_EQ(unit_metres("0.0254"), 0.0254);
    Settings settings;
    settings.unit.set("0.01");
    const auto run = check_start(settings, 2.5);
    ASSERT_TRUE(run.has_value());
    EXPECT_DOUBLE_EQ(run->unit_scale, 0.025);
}

// Follows one floor digit through both steps: check_start turns it into a text, and
// run_floor_levels_config turns that text into the enum. The same wheel is supplied for each
// floor, but the run keeps it only for the moving floor "2".
TEST(CheckStart, FloorTextWheelsAndTheFloorKindOfTheConfiguration) {
    struct Case {
        const char* floor;
        const char* text;
        FloorKind kind;
        bool wheels;
    };
    const Case cases[] = {
        {"0", "off", FloorKind::none, false},
        {"1", "no-slip", FloorKind::no_slip, false},
        {"2", "moving", FloorKind::moving, true},
        {"3", "stationary", FloorKind::stationary, false},
    };
    for (const Case& c : cases) {
        Settings settings;
        settings.floor.set(c.floor);
        settings.wheels.push_back(TunnelWheel{.radius = 0.3, .axis = {0, 0, 1}, .width = 0.1});
        const auto run = check_start(settings, 1.0);
        ASSERT_TRUE(run.has_value());
        EXPECT_EQ(run->floor, c.text);
        EXPECT_EQ(run->wheels.size(), c.wheels ? 1u : 0u) << c.floor;
        const auto config = run_floor_levels_config(*run, {1.0, 2.0, 3.0});
        ASSERT_TRUE(config.has_value());
        EXPECT_EQ(config->tunnel.floor, c.kind) << c.floor;
        EXPECT_FALSE(config->floor_contact);
    }
}

// A leading plus is accepted, but spaces are not trimmed and a sign without digits is an invalid
// digit. 4294967295 is 2^32 − 1, the largest value that fits; one more gives the overflow text
// instead of wrapping to 0.
TEST(RunFloorLevelsConfig, LevelTextIsAnUnsigned32BitNumber) {
    const std::pair<const char*, std::expected<std::uint32_t, std::string>> cases[] = {
        {"+3", 3u},
        {"4294967295", 4294967295u},
        {"3a", std::unexpected(std::string("invalid digit found in string"))},
        {"", std::unexpected(std::string("cannot parse integer from empty string"))},
        {"4294967296", std::unexpected(std::string("number too large to fit in target type"))},
        {"+", std::unexpected(std::string("invalid digit found in string"))},
        {"-1", std::unexpected(std::string("invalid digit found in string"))},
        {" 3", std::unexpected(std::string("invalid digit found in string"))},
    };
    for (const auto& [text, expected] : cases) {
        // A bare description with nothing but the level text set is enough here, so an error can
        // be traced to the parsing.
        RunDescription description;
        description.cell_levels = text;
        const auto config = run_floor_levels_config(description, {});
        if (expected) {
            ASSERT_TRUE(config.has_value()) << text;
            EXPECT_EQ(config->tunnel.levels, *expected);
        } else {
            ASSERT_FALSE(config.has_value()) << text;
            EXPECT_EQ(config.error(), expected.error());
        }
    }
}

// The values differ from one another, so two fields swapped on the way from Settings through the
// run description to the tunnel would show up.
TEST(RunFloorLevelsConfig, CarriesTheTunnelValues) {
    Settings settings;
    settings.anchor_y = 1.2;
    settings.anchor_clearance = 0.1;
    settings.shift_x = 0.5;
    settings.shift_z = -0.25;
    settings.clearance = 0.08;
    settings.dom_back = 7.0;
    settings.length = 4.5;
    settings.cell_min = 20.0;
    const auto run = check_start(settings, 1.0);
    ASSERT_TRUE(run.has_value());
    const auto config = run_floor_levels_config(*run, {4.0, 1.5, 1.8});
    ASSERT_TRUE(config.has_value());
    const TunnelSpec& t = config->tunnel;
    ASSERT_TRUE(t.domain_anchor.has_value());
    EXPECT_EQ(t.domain_anchor->y, 1.2);
    EXPECT_EQ(t.domain_anchor->clearance, 0.1);
    // The shift is made of x and z alone; the height entry stays 0.
    EXPECT_EQ(t.model_shift, (std::array<double, 3>{0.5, 0.0, -0.25}));
    EXPECT_EQ(t.clearance_m, 0.08);
    EXPECT_EQ(t.domain_back, 7.0);
    EXPECT_EQ(t.reference_length, 4.5);
    EXPECT_EQ(t.smallest_cell_mm, 20.0);
    EXPECT_EQ(t.model_extents, (std::array<double, 3>{4.0, 1.5, 1.8}));
    // Speed and symmetry are not set above, so these two lines pin the defaults: 216 km/h is 60
    // m/s.
    EXPECT_EQ(t.speed_kmh, 216.0);
    EXPECT_TRUE(t.symmetry);
}

// Pins the estimate as bytes per cell, with the population size as the last argument. The window's
// 110 MB is not part of the result and is added by the caller.
TEST(GpuEstimate, FastAndMidBytesPerLevel) {
    const std::uint64_t ten_million[] = {10'000'000};
    // Fast with 2-byte populations: 13 + 19 · 2 = 51 bytes per cell, so 510 MB for ten million
    // cells and 620 MB with the window.
    EXPECT_EQ(fast_mid_gpu_bytes(SolverMode::Fast, ten_million, 400, 100, 2) + 110'000'000, 620'000'000u);
    EXPECT_EQ(gpu_memory_text(620'000'000), "620 MB");
    // Mid keeps more per cell when the grid is taller than long.
    EXPECT_EQ(fast_mid_gpu_bytes(SolverMode::Mid, ten_million, 400, 100, 4), 10'000'000u * (21 + 76));
    EXPECT_EQ(fast_mid_gpu_bytes(SolverMode::Mid, ten_million, 100, 400, 4), 10'000'000u * (29 + 76));
    // Two levels, 4-byte populations: S = 44 · 3001 + (1000 + 2002) · 76 = 360,196.
    const std::uint64_t two_levels[] = {1000, 2001};
    // With refinement the total is not a plain sum over cells. 1.22 · 360,196 gives 439,439 after
    // dropping the fraction, and Fast then takes off 8 bytes for each of the 3001 cells. Mid comes
    // to 1.34 · 360,196 = 482,662, with nothing taken off.
    EXPECT_EQ(fast_mid_gpu_bytes(SolverMode::Fast, two_levels, 10, 10, 4), 439'439u - 8u * 3001u);
    EXPECT_EQ(fast_mid_gpu_bytes(SolverMode::Mid, two_levels, 10, 10, 4), 482'662u);
}

// Below 1,000,000,000 bytes the text is whole megabytes, from there on gigabytes with one decimal.
// 1.25 GB must show as 1.3, which formatting that rounds exact halves to even would turn into 1.2.
TEST(GpuEstimate, MemoryAndTimeTexts) {
    const std::pair<std::uint64_t, const char*> memory[] = {
        {620'000'000, "620 MB"}, {999'400'000, "999 MB"}, {1'000'000'000, "1.0 GB"}, {1'749'000'000, "1.7 GB"},
        {1'250'000'000, "1.3 GB"}};
    for (const auto& [bytes, text] : memory) EXPECT_EQ(gpu_memory_text(bytes), text);
    // The form is chosen from the unrounded seconds: 599 s is 9.98 minutes and still gets a
    // decimal, so it reads "10.0 min", while 700 s is 11.67 minutes and reads "12 min".
    const std::pair<double, const char*> times[] = {
        {89.0, "89 s"}, {89.6, "90 s"}, {95.0, "1.6 min"}, {599.0, "10.0 min"}, {700.0, "12 min"},
        // Halves go up, as everywhere a number is shown: 1.65 and 10.5 minutes.
        {99.0, "1.7 min"}, {630.0, "11 min"}};
    for (const auto& [seconds, text] : times) EXPECT_EQ(flow_through_text(seconds), text);
}

TEST(SetupWarnings, EachWarningAppearsPastItsLimitInOrder) {
    // Blockage, downstream distance and clearance sit exactly on their limits here, which shows
    // that a value equal to its limit does not warn.
    const WarningInputs calm{.largest_extent_m = 1.0,
                             .blockage_percent = 5.0,
                             .dom_back = 4.0,
                             .clearance_cells = 3.0,
                             .floor_on = true,
                             .available_gb = 8.0,
                             .gpu_bytes = 1'000'000'000};
    EXPECT_TRUE(setup_warning_texts(calm).empty());

    struct Case {
        WarningInputs inputs;
        std::string warning;
    };
    // Changes a copy of the calm inputs, so each case differs from a silent setup in what its
    // lambda sets and must give exactly one warning.
    auto with = [&](auto change) {
        WarningInputs inputs = calm;
        change(inputs);
        return inputs;
    };
    // Numbers are rounded half up for display: 5.25 reads 5.3. The memory text adds 0.5 GB for the
    // window, so 1.2 GB reads 1.7 GB, and it already warns although 1.7 is below the 2.0
    // available.
    const Case cases[] = {
        {with([](WarningInputs& w) { w.largest_extent_m = 51.25; }),
         "⚠ The model is 51.25 m long: is the file unit right (millimetre instead of metre)?"},
        {with([](WarningInputs& w) { w.largest_extent_m = 0.015; }),
         "⚠ The model is only 15.0 mm long: is the file unit right (metre instead of millimetre)?"},
        {with([](WarningInputs& w) { w.blockage_percent = 5.06; }),
         "⚠ Blockage 5.1 %: increase the lateral/upper distance."},
        {with([](WarningInputs& w) { w.blockage_percent = 5.25; }),
         "⚠ Blockage 5.3 %: increase the lateral/upper distance."},
        {with([](WarningInputs& w) { w.dom_back = 3.99; }), "⚠ Downstream distance below 4 D: the wake may be cut off."},
        {with([](WarningInputs& w) { w.clearance_cells = 2.5; }),
         "⚠ Ground clearance only 2.5 cells: lift unreliable (use at least 3 cells)."},
        {with([](WarningInputs& w) { w.gpu_bytes = 1'200'000'000; w.available_gb = 2.0; }),
         "⚠ Needs about 1.7 GB of 2.0 GB GPU memory (with the window): it may not fit or run very slowly. Use a "
         "larger smallest cell or fewer levels."},
    };
    std::vector<std::string> all;
    for (const Case& c : cases) {
        EXPECT_EQ(setup_warning_texts(c.inputs), std::vector<std::string>{c.warning});
        // Length and blockage have two rows each but can hold one value at a time, so the second
        // row of each is left out. The five texts that remain are in table order, the order
        // expected from the combined inputs.
        if (c.inputs.largest_extent_m != 0.015 && c.inputs.blockage_percent != 5.25) all.push_back(c.warning);
    }
    const WarningInputs everything{.largest_extent_m = 51.25,
                                   .blockage_percent = 5.06,
                                   .dom_back = 3.99,
                                   .clearance_cells = 2.5,
                                   .floor_on = true,
                                   .available_gb = 2.0,
                                   .gpu_bytes = 1'200'000'000};
    EXPECT_EQ(setup_warning_texts(everything), all);

    // No clearance warning without a floor or without any clearance.
    EXPECT_TRUE(setup_warning_texts(with([](WarningInputs& w) { w.clearance_cells = 2.5; w.floor_on = false; })).empty());
    EXPECT_TRUE(setup_warning_texts(with([](WarningInputs& w) { w.clearance_cells = 0.0; })).empty());
}

// The tunnel is 10 m long, 3.5 m high and 3 m across for the half that is computed, while the
// frontal area is that of the whole cube. Memory is 840,000 · 89 + 110,000,000 = 184,760,000
// bytes, shown as 185 MB. The time works out at 1.87 s, shown as ≈2 s.
TEST_F(RunSummaryTest, SampleCubeSummary) {
    // 1 m cube, 50 mm cells: 20 cells per D; 200 × 70 × 60 cells of the half tunnel;
    // (13 + 19 · 4) bytes per cell plus the window's 110 MB; 200 · 840,000 / 0.06 / 1.5e9 s.
    const auto summary = setup_warnings(cube_settings(), cube, 1.0);
    ASSERT_TRUE(summary.has_value()) << summary.error();
    EXPECT_EQ(summary->summary,
              "Tunnel 10.00 × 3.50 × 3.00 m (L × H × W) · 200 × 70 × 60 = 0.84 million cells (half model) · largest "
              "cell 50.0 mm · approx. 185 MB GPU memory · ≈2 s per flow-through (rough, before the first run) · "
              "frontal area 1.000 m²");
    EXPECT_TRUE(summary->warnings.empty());
    EXPECT_EQ(summary->total_cells, 840'000u);
    EXPECT_EQ(summary->gpu_bytes, 840'000u * 89u + 110'000'000u);
    EXPECT_EQ(summary->refinement_levels, 0u);
    EXPECT_DOUBLE_EQ(summary->updates_per_step, 840'000.0);
    EXPECT_NEAR(summary->flow_through_s, 200.0 * 840'000.0 / 0.06 / 1.5e9, 1e-9);
}

// Rates are kept per solver mode. The first one serves the cube's default mode and replaces the
// 1.5e9 of the rough estimate.
TEST_F(RunSummaryTest, MeasuredRateReplacesTheRoughEstimate) {
    set_solver_rates({2.8e7, 0.0, 0.0});
    const auto summary = setup_warnings(cube_settings(), cube, 1.0);
    ASSERT_TRUE(summary.has_value()) << summary.error();
    // 200 · 840,000 / 0.06 / 2.8e7 = 100 s.
    EXPECT_NE(summary->summary.find(" · ≈1.7 min per flow-through · frontal"), std::string::npos) << summary->summary;

    // Mid has no rate of its own yet, and must not borrow the one measured for the other mode.
    Settings mid = cube_settings();
    mid.solver_mode.set("mid");
    const auto unmeasured = setup_warnings(mid, cube, 1.0);
    ASSERT_TRUE(unmeasured.has_value());
    EXPECT_NE(unmeasured->summary.find("(rough, before the first run)"), std::string::npos);
}

TEST_F(RunSummaryTest, RefinedRunCountsEveryLevel) {
    Settings settings = cube_settings();
    // The smallest cell stays at 50 mm and the level is added outwards, so the outer grid becomes
    // coarser, not the inner one finer.
    settings.cell_levels.set("1");
    const auto summary = setup_warnings(settings, cube, 1.0);
    ASSERT_TRUE(summary.has_value()) << summary.error();
    EXPECT_EQ(summary->refinement_levels, 1u);
    EXPECT_NE(summary->summary.find(" · 1 refinement level down to 50.0 mm · cells per level "), std::string::npos)
        << summary->summary;
    // Coarse cells at 100 mm; every fine cell does two updates per coarse step.
    EXPECT_NE(summary->summary.find("largest cell 100.0 mm"), std::string::npos);
    // A fine cell counts twice per coarse step, so updates exceed the cell count as soon as one
    // level exists.
    EXPECT_GT(summary->updates_per_step, static_cast<double>(summary->total_cells));
}

TEST_F(RunSummaryTest, PreciseUsesItsOwnEstimate) {
    Settings settings = cube_settings();
    settings.solver_mode.set("precise");
    test::EnvOverride env;
    // nullopt leaves the variable unset, so the figure does not depend on the environment the
    // tests run in. Precise then takes 148 bytes per cell: 124,320,000 for the cells plus
    // 110,000,000 for the window.
    env.set("KESTRUM_AB", std::nullopt);
    const auto summary = setup_warnings(settings, cube, 1.0);
    ASSERT_TRUE(summary.has_value()) << summary.error();
    EXPECT_EQ(summary->gpu_bytes, 840'000u * 148u + 110'000'000u);
}

// setup_warnings and plan_level_boxes pass an error on unchanged, while check_gpu_memory puts
// "Could not build the grid: " in front of a grid error.
TEST_F(RunSummaryTest, ErrorsBecomeTheSummaryText) {
    Settings parallel = cube_settings();
    // Opposite signs of the same axis still leave the tunnel without a sideways direction, so this
    // pair cannot define a frame.
    parallel.up.set("+x");
    parallel.front.set("-x");
    EXPECT_EQ(setup_warnings(parallel, cube, 1.0).error(), "up and front must use different axes");
    EXPECT_EQ(check_gpu_memory(parallel, cube, 1.0).error(),
              "Could not build the grid: up and front must use different axes");

    // Cutting the finest level's start past its end leaves no room for it.
    test::EnvOverride env;
    env.set("KESTRUM_CUT_LAST", "100");
    Settings refined = cube_settings();
    refined.cell_levels.set("2");
    refined.cell_min = 25.0;
    EXPECT_EQ(setup_warnings(refined, cube, 1.0).error(), "Refinement level 2 does not fit the tunnel.");
    EXPECT_EQ(plan_level_boxes(refined, cube, 1.0).error(), "Refinement level 2 does not fit the tunnel.");

    Settings slow = cube_settings();
    slow.speed = 10.0;
    EXPECT_EQ(setup_warnings(slow, cube, 1.0).error(), kSpeedRefusal);
    EXPECT_EQ(plan_level_boxes(slow, cube, 1.0).error(), kSpeedRefusal);
}

TEST(CheckGpuMemory, RefusesARunLargerThanTheDetectedMemory) {
    // Has to come before the detected figure is set, so that memory figures left by earlier tests
    // do not decide the result.
    const test::FreshGpuMemoryFigures fresh;
    set_detected_gpu_memory_gb(2.1);
    ASSERT_EQ(detected_gpu_memory_gb(), 2.1);
    set_population_value_bytes(4);
    // 55 cells per D: 550 × 193 × 165 cells at 89 bytes plus 110 MB, about 1.67 GB.
    Settings settings = cube_settings();
    // 1000 / 18.2 = 54.9, rounded to 55 cells per D. The need of 1.67 GB is just above the 1.6 GB
    // left of 2.1 after 0.5 is held back.
    settings.cell_min = 18.2;
    const TriangleMesh cube = sample_cube();
    EXPECT_EQ(check_gpu_memory(settings, cube, 1.0).error(),
              "Not enough GPU memory: needs 1.7 GB, 1.6 GB available. Use a larger smallest cell or fewer levels.");
    // A user value below the detected memory lowers the limit further, and the message then names
    // that value.
    settings.gpu_mem = 1.0;
    EXPECT_EQ(check_gpu_memory(settings, cube, 1.0).error(),
              "Not enough GPU memory: needs 1.7 GB, 1.0 GB available. Use a larger smallest cell or fewer levels.");
    // Coarser cells bring the need down to 0.185 GB, which fits even the 1.0 GB user limit.
    settings.cell_min = 50.0;
    EXPECT_TRUE(check_gpu_memory(settings, cube, 1.0).has_value());
}

// Two limits apply in turn: the available figure, which does not drop below 0.5 GB, and the live
// budget itself. A need of 0.26 GB passes the first and fails against a live 0.2 GB, which gives
// the message about other programs.
TEST(CheckGpuMemory, LiveBudgetBelowTheEstimateRefusesToo) {
    // A 0.3 GB budget still counts as 0.5 GB available, so the live budget decides.
    set_gpu_memory_query([] { return std::optional<GpuMemoryFigures>(GpuMemoryFigures{300'000'000, 0}); });
    set_population_value_bytes(4);
    Settings settings = cube_settings();
    settings.cell_min = 100.0;  // 105,000 cells: 0.12 GB
    const TriangleMesh cube = sample_cube();
    EXPECT_TRUE(check_gpu_memory(settings, cube, 1.0).has_value());
    settings.cell_min = 40.0;  // 25 cells per D: 1,640,625 cells, 0.26 GB
    set_gpu_memory_query([] { return std::optional<GpuMemoryFigures>(GpuMemoryFigures{200'000'000, 0}); });
    EXPECT_EQ(check_gpu_memory(settings, cube, 1.0).error(),
              "Not enough free GPU memory: needs 0.3 GB, Windows allows about 0.2 GB right now (other programs use "
              "the rest). Close other GPU programs, or use a larger smallest cell or fewer levels.");
    // The query outlives the test, so it is taken out again before the next one runs.
    set_gpu_memory_query(nullptr);
}

TEST(GpuMemoryBudget, LiveBudgetThenDetectedMemoryThenTheUserValue) {
    const test::FreshGpuMemoryFigures fresh;
    set_gpu_memory_query([] { return std::optional<GpuMemoryFigures>(GpuMemoryFigures{7'500'000'000, 0}); });
    EXPECT_DOUBLE_EQ(gpu_memory_budget(0.0), 7.0);
    EXPECT_DOUBLE_EQ(gpu_memory_budget(4.0), 4.0);
    EXPECT_DOUBLE_EQ(gpu_memory_budget(12.0), 7.0);
    EXPECT_DOUBLE_EQ(gpu_memory_budget(-3.0), 7.0);
    set_gpu_memory_query([] { return std::optional<GpuMemoryFigures>(GpuMemoryFigures{800'000'000, 0}); });
    EXPECT_DOUBLE_EQ(gpu_memory_budget(0.0), 0.5);
    // A query that returns nothing falls through to the detected memory. With none detected the
    // budget is 8 GB, and a user value is then taken as it stands, even above 8.
    set_gpu_memory_query([] { return std::optional<GpuMemoryFigures>(); });
    EXPECT_EQ(gpu_memory_budget(0.0), 8.0);
    EXPECT_EQ(gpu_memory_budget(3.0), 3.0);
    EXPECT_EQ(gpu_memory_budget(12.0), 12.0);
    // Set after the 8 GB checks because it takes the place of that default. From here a user value
    // of 12 is capped at 2.1 − 0.5 = 1.6.
    set_detected_gpu_memory_gb(2.1);
    EXPECT_NEAR(gpu_memory_budget(0.0), 1.6, 1e-12);
    EXPECT_NEAR(gpu_memory_budget(12.0), 1.6, 1e-12);
    set_gpu_memory_query(nullptr);
}

TEST(PlanLevelBoxes, SingleGridOfTheSampleCube) {
    const TriangleMesh cube = sample_cube();
    Settings settings = cube_settings();
    settings.solver_mode.set("precise");
    const auto domain = plan_level_boxes(settings, cube, 1.0);
    ASSERT_TRUE(domain.has_value()) << domain.error();
    EXPECT_TRUE(domain->levels.empty());
    EXPECT_EQ(domain->dims, (std::array<std::uint32_t, 3>{200, 70, 60}));
    EXPECT_EQ(domain->cells_per_d, 20.0);
    // Metres per cell: 1 m divided by 20 cells per D.
    EXPECT_DOUBLE_EQ(domain->scale, 0.05);
    EXPECT_TRUE(domain->symmetric);

    settings.cell_levels.set("2");
    settings.cell_min = 25.0;
    const auto refined = plan_level_boxes(settings, cube, 1.0);
    ASSERT_TRUE(refined.has_value()) << refined.error();
    ASSERT_EQ(refined->levels.size(), 2u);
    // Each level lies inside the one above it.
    for (int axis = 0; axis < 3; ++axis) {
        // Level 0 is the outer box. Start and end are both compared, since a box that starts
        // inside could still reach out at the far side.
        EXPECT_GE(refined->levels[1].origin[axis], refined->levels[0].origin[axis]);
        EXPECT_LE(refined->levels[1].origin[axis] + refined->levels[1].size[axis],
                  refined->levels[0].origin[axis] + refined->levels[0].size[axis]);
    }
}

// The new speed is held to 30–330 km/h, divided by the base speed, then held between 0.5 and 4/3,
// or 1.5 for precise. 400 over 300 becomes 330 / 300 = 1.1, and 20 over 100 ends at 0.5.
TEST(ClampSpeedChange, KeepsTheChangeWithinTheRunsRange) {
    struct Case {
        double new_kmh;
        double base_kmh;
        const char* mode;
        double factor;
    };
    const Case cases[] = {
        {200.0, 100.0, "fast", 4.0 / 3.0}, {200.0, 100.0, "mid", 4.0 / 3.0}, {200.0, 100.0, "precise", 1.5},
        {20.0, 100.0, "fast", 0.5},        {45.0, 60.0, "fast", 0.75},        {110.0, 100.0, "fast", 1.1},
        {400.0, 300.0, "precise", 1.1},
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(clamp_speed_change(0.9, true, c.new_kmh, c.base_kmh, c.mode), c.factor, 1e-12)
            << c.new_kmh << " " << c.base_kmh << " " << c.mode;
    }
    // A speed that is not finite, or a false second argument, returns the factor passed in first,
    // here 0.9.
    EXPECT_EQ(clamp_speed_change(0.9, true, std::nan(""), 100.0, "fast"), 0.9);
    EXPECT_EQ(clamp_speed_change(0.9, true, std::numeric_limits<double>::infinity(), 100.0, "fast"), 0.9);
    EXPECT_EQ(clamp_speed_change(0.9, false, 150.0, 100.0, "fast"), 0.9);
}

TEST(AutoSizeDomain, SampleCubeFitsTheDefaultTunnel) {
    test::EnvOverride env;
    env.set("KESTRUM_FLOOR_NOSLIP", std::nullopt);
    const TriangleMesh cube = sample_cube();
    Settings settings = cube_settings();
    settings.length = 3.0;
    // Starting values that differ from the expected ones, so the checks below cannot pass unless
    // the distances are really overwritten.
    settings.dom_front = settings.dom_back = settings.dom_side = settings.dom_top = 9.0;
    settings.cell_preset.set("fine");
    auto_size_domain(settings, cube, 1.0);
    EXPECT_EQ(settings.length, 1.0);
    EXPECT_EQ(settings.dom_front, 2.5);
    EXPECT_EQ(settings.dom_back, 6.5);
    EXPECT_EQ(settings.dom_side, 2.5);
    EXPECT_EQ(settings.dom_top, 2.5);
    EXPECT_EQ(settings.cell_preset, "custom");
}

TEST(AutoSizeDomain, SmallPresetSolvesForNinePercentBlockage) {
    test::EnvOverride env;
    env.set("KESTRUM_FLOOR_NOSLIP", std::nullopt);
    const TriangleMesh cube = sample_cube();
    // On the floor: (1 + H)(1 + 2H) = 1 / 0.09, H = (−3 + √(9 + 8 (1/0.09 − 1))) / 4.
    const double expected = std::round((-3.0 + std::sqrt(9.0 + 8.0 * (1.0 / 0.09 - 1.0))) / 4.0 * 1e4) / 1e4;
    Settings floor = cube_settings();
    floor.domain_preset.set("small");
    auto_size_domain(floor, cube, 1.0);
    EXPECT_EQ(floor.dom_side, expected);
    EXPECT_EQ(floor.dom_top, expected);
    // Free flight: (1 + 2H)² = 1 / 0.09.
    Settings free = cube_settings();
    free.domain_preset.set("small");
    free.floor.set("0");
    auto_size_domain(free, cube, 1.0);
    // In free flight H is added on both sides in both directions: (3.3333 − 1) / 2 = 1.1667.
    EXPECT_EQ(free.dom_side, std::round((std::sqrt(1.0 / 0.09) - 1.0) / 2.0 * 1e4) / 1e4);
}

TEST(AutoSizeDomain, CustomDomainChangesOnlyLengthFloorAndCellPreset) {
    test::EnvOverride env;
    env.set("KESTRUM_FLOOR_NOSLIP", std::nullopt);
    const TriangleMesh cube = sample_cube();
    Settings settings = cube_settings();
    settings.domain_preset.set("custom");
    settings.floor.set("1");
    settings.dom_front = 1.0;
    settings.dom_back = 2.0;
    settings.dom_side = 3.0;
    settings.dom_top = 4.0;
    settings.cell_preset.set("fine");
    // Copied before the call and then given the three expected changes. Comparing the settings as
    // text also catches a change to a field this test does not name.
    Settings expected = settings;
    expected.length = 1.0;
    expected.floor.set("3");
    expected.cell_preset.set("custom");
    auto_size_domain(settings, cube, 1.0);
    EXPECT_EQ(settings_text(settings), settings_text(expected));
}

// With the variable set to exactly "1" floor "1" is kept; otherwise it becomes "3". The value is
// not trimmed, so "1 " does not count.
TEST(AutoSizeDomain, NoSlipFloorStaysOnlyWhenAskedForExactly) {
    const TriangleMesh cube = sample_cube();
    const std::pair<std::optional<std::string>, const char*> cases[] = {
        {std::nullopt, "3"}, {"1", "1"}, {"yes", "3"}, {"1 ", "3"}};
    for (const auto& [value, floor] : cases) {
        test::EnvOverride env;
        env.set("KESTRUM_FLOOR_NOSLIP", value);
        Settings settings = cube_settings();
        settings.floor.set("1");
        auto_size_domain(settings, cube, 1.0);
        EXPECT_EQ(settings.floor, floor) << value.value_or("(unset)");
    }
}

TEST(AutoSizeDomain, ReferenceLengthIsClampedAndRoundedToMillimetres) {
    const TriangleMesh cube = sample_cube();
    // The cube's edge equals the scale, so 100 m is cut to 10, 0.4 mm is raised to 1 mm, and
    // 0.12345 m rounds to 0.123.
    const std::pair<double, double> cases[] = {{100.0, 10.0}, {0.0004, 0.001}, {0.12345, 0.123}};
    for (const auto& [scale, length] : cases) {
        Settings settings = cube_settings();
        auto_size_domain(settings, cube, scale);
        EXPECT_EQ(settings.length, length) << scale;
    }
    // With an anchor the length comes from the anchor's 1.7 instead of the cube's 1.0, and the
    // tunnel distances are left alone.
    Settings anchored = cube_settings();
    anchored.anchor_y = 0.8;
    anchored.anchor_z = 1.7;
    anchored.dom_side = 9.0;
    auto_size_domain(anchored, cube, 1.0);
    EXPECT_EQ(anchored.length, 1.7);
    EXPECT_EQ(anchored.dom_side, 9.0);
}

TEST(WheelsInTunnelFrame, KeepsEnabledWheelsWithALateralAxle) {
    // A model box from (0, 0, 0) to (2000, 1000, 500) mm, centre (1000, 500, 250); with up +z and
    // front −y the tunnel axes are model y (flow), z (up) and x (across).
    const TriangleMesh mesh = make_triangle_mesh({
        Triangle{{{{0, 0, 0}, {2000, 0, 0}, {0, 1000, 500}}}},
        Triangle{{{{2000, 1000, 500}, {2000, 0, 0}, {0, 1000, 500}}}},
    });
    Settings settings;
    settings.floor.set("2");
    // The flag says whether a wheel is enabled. The third wheel drops out because its axle points
    // up, the fourth because it is disabled, so wheels[2] in the result is the fifth one here.
    const std::vector<std::pair<VehicleWheel, bool>> model_wheels{
        {VehicleWheel{.center = {1400, 300, 150}, .axis = {1, 0, 0}, .radius = 150, .width = 100}, true},
        {VehicleWheel{.center = {600, 300, 150}, .axis = {-2, 0, 0}, .radius = 150, .width = 100}, true},
        {VehicleWheel{.center = {600, 700, 150}, .axis = {0, 0, 1}, .radius = 150, .width = 100}, true},
        {VehicleWheel{.center = {1400, 700, 150}, .axis = {1, 0, 0}, .radius = 150, .width = 100}, false},
        {VehicleWheel{.center = {1400, 700, 150}, .axis = {0.6, 0, 0.8}, .radius = 150, .width = 100}, true},
    };
    const auto wheels = wheels_in_tunnel_frame(mesh, settings, 1.0, model_wheels);
    ASSERT_EQ(wheels.size(), 3u);
    const std::array<double, 3> lateral{0, 0, 1};
    EXPECT_EQ(wheels[0].axis, lateral);
    // The offset from the box centre is (400, −200, −100) mm. Reordered to flow, up and across,
    // and taken to metres, it is (−0.2, −0.1, 0.4).
    EXPECT_NEAR(wheels[0].centre[0], -0.2, 1e-12);
    EXPECT_NEAR(wheels[0].centre[1], -0.1, 1e-12);
    EXPECT_NEAR(wheels[0].centre[2], 0.4, 1e-12);
    EXPECT_DOUBLE_EQ(wheels[0].radius, 0.15);
    // The tunnel wheel holds half the width: 100 mm becomes 0.05 m, while the radius is carried
    // over whole.
    EXPECT_DOUBLE_EQ(wheels[0].width, 0.05);
    // The axle is brought to unit length and turned to point along +z, so −2 along model x gives
    // the same axis as wheel 0.
    EXPECT_EQ(wheels[1].axis, lateral);  // (0, 0, −1) in the tunnel frame
    EXPECT_NEAR(wheels[1].centre[2], -0.4, 1e-12);
    // An axle 53° from the lateral axis is kept: its tunnel-frame axis is (0, 0.8, 0.6).
    EXPECT_NEAR(wheels[2].axis[1], 0.8, 1e-12);
    EXPECT_NEAR(wheels[2].axis[2], 0.6, 1e-12);

    for (const char* floor : {"0", "1", "3"}) {
        Settings other = settings;
        other.floor.set(floor);
        EXPECT_TRUE(wheels_in_tunnel_frame(mesh, other, 1.0, model_wheels).empty()) << floor;
    }
    Settings parallel = settings;
    parallel.up.set("+y");
    parallel.front.set("-y");
    // Without a valid frame the wheels cannot be placed, and the result is an empty list, not an
    // error.
    EXPECT_TRUE(wheels_in_tunnel_frame(mesh, parallel, 1.0, model_wheels).empty());
}

}  // namespace
}  // namespace kestrum
