// The rules behind the "Model & tunnel" panel: which refinement levels can be chosen, the
// texts of the live speed range, the solver note, the axis warning and the stop value, the
// estimates with their GPU warning, the setup summary lines and the wheels' texts and edits.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "app/panels/domain_group.hpp"
#include "app/panels/model_tunnel_panel.hpp"
#include "app/panels/panels.hpp"
#include "app/panels/wheels_group.hpp"
#include "support/scoped_env.hpp"

namespace kestrum {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The levels 0 to 6 that can be chosen, as a string of their digits.
std::string allowed_levels(double length_mm, double cell_mm) {
    std::string allowed;
    // The digits come in the order of the options, so the expected strings also fix that order.
    for (const SettingOption& option : kCellLevelsOptions) {
        if (refinement_level_allowed(length_mm, cell_mm, option.value)) allowed += option.value;
    }
    return allowed;
}

// The number of coarse cells is the length over the cell size times 2 to the level, rounded up.
// 1000 mm in 5 mm cells at level 5 is 1000 / 160 = 6.25, so 7 cells and allowed; level 6 gives
// 3.125, so 4 and refused.
TEST(RefinementLevels, TheCoarseGridMustHaveSixTo256CellsAcrossTheModel) {
    struct Case {
        double length_mm;
        double cell_mm;
        const char* allowed;
    };
    // A length or cell size that is 0, negative or NaN gives no count to judge, and then no level
    // is ruled out. The row with 1536 and 6 has the upper limit exactly, which is still allowed.
    const Case cases[] = {
        {1000, 50, "01"},       // 20, 10, then 5 coarse cells
        {1000, 5, "012345"},    // 200 … 7; level 6 gives 4
        {1000, 3, "123456"},    // level 0 gives 334, level 6 gives 6
        {0, 50, "0123456"},     // no model length yet
        {1000, 0, "0123456"},
        {-5, 50, "0123456"},
        {kNaN, 50, "0123456"},
        {1000, kNaN, "0123456"},
        {1536, 6, "012345"},    // 256 exactly at level 0 … 8 at level 5, 4 at level 6
    };
    for (const Case& c : cases) EXPECT_EQ(allowed_levels(c.length_mm, c.cell_mm), c.allowed) << c.length_mm << " mm / " << c.cell_mm << " mm";
    // 1537 / 6 is 256.17, and rounding up takes it over the limit.
    EXPECT_FALSE(refinement_level_allowed(1537, 6, "0")) << "257 cells";
    EXPECT_TRUE(refinement_level_allowed(600, 100, "0")) << "6 cells";
    EXPECT_FALSE(refinement_level_allowed(500, 100, "0")) << "5 cells";
}

TEST(RefinementLevels, LevelTextsThatAreNoSigned32BitNumberUseTheDivisorOne) {
    // 1000 mm in 50 mm cells: 20 coarse cells with the divisor 1, 10 at level 1, 40 at −1,
    // 5 at level 2.
    struct Case {
        const char* level;
        double cell_mm;
        bool allowed;
    };
    // Most of the unreadable texts are allowed because 20 cells are. "x" with 2 mm cells shows
    // that such a text still goes through the count and is not simply let through. A negative
    // level halves the coarse cell: 1000 / 1 mm is 1000 cells.
    const Case cases[] = {
        {"+1", 50, true},   {"-1", 50, true},       {"x", 50, true},  {"", 50, true},
        {"++1", 50, true},  {"4294967296", 50, true}, {"2", 50, false}, {"+2", 50, false},
        {"x", 2, false},  // 500 cells with the divisor 1
        {"-1", 2, false},  // 1000 cells
    };
    for (const Case& c : cases) EXPECT_EQ(refinement_level_allowed(1000, c.cell_mm, c.level), c.allowed) << '"' << c.level << '"';
}

TEST(LiveSpeed, TheRangeEndsReadInTheChosenUnit) {
    struct Case {
        double kmh;
        const char* unit;
        const char* text;
    };
    // Metres per second show one decimal, the other units none: 330 / 3.6 = 91.67 reads 91.7, and
    // 30 / 1.609344 = 18.6 reads 19.
    const Case cases[] = {
        {30, "kmh", "30 km/h"}, {330, "kmh", "330 km/h"}, {30, "ms", "8.3 m/s"},    {330, "ms", "91.7 m/s"},
        {30, "mph", "19 mph"},  {330, "mph", "205 mph"},  {108, "ms", "30.0 m/s"}, {288, "kmh", "288 km/h"},
    };
    for (const Case& c : cases) EXPECT_EQ(live_range_end_text(c.kmh, c.unit), c.text);
    // Without a run's range the slider spans 30 to 330 km/h; a given range is taken over
    // unchanged.
    EXPECT_EQ(live_slider_range(std::nullopt), std::pair(30.0, 330.0));
    EXPECT_EQ(live_slider_range(std::pair(108.0, 288.0)), std::pair(108.0, 288.0));
}

TEST(SolverNote, ShownOnlyWhileARunOfAnotherModeExists) {
    EXPECT_EQ(running_mode_note(std::string("fast"), "mid"), "Fast is still running \u00b7 click Apply to switch");
    EXPECT_EQ(running_mode_note(std::string("precise"), "fast"), "Precise is still running \u00b7 click Apply to switch");
    // A mode without a label of its own is shown as it is written instead of dropping the note.
    EXPECT_EQ(running_mode_note(std::string("turbo"), "fast"), "turbo is still running \u00b7 click Apply to switch");
    EXPECT_EQ(running_mode_note(std::string("mid"), "mid"), std::nullopt) << "set back to the running mode";
    EXPECT_EQ(running_mode_note(std::nullopt, "mid"), std::nullopt) << "no run";
    // The trailing space makes it another mode, so the note appears although the two names look
    // alike.
    EXPECT_NE(running_mode_note(std::string("fast "), "fast"), std::nullopt) << "compared by length and bytes";
}

TEST(AxisWarning, ComparesTheAxesWithoutTheirSigns) {
    struct Case {
        const char* up;
        const char* front;
        bool warns;
    };
    // The first character is left out whatever it is, and the rest must be equal. An empty text
    // and "x" both leave nothing and so warn; "zz" and "z" differ.
    const Case cases[] = {
        {"+x", "-x", true}, {"+y", "-y", true}, {"+z", "-z", true}, {"+z", "+z", true},
        {"+z", "-y", false}, {"-x", "+y", false}, {"", "x", true}, {"+zz", "-z", false},
    };
    for (const Case& c : cases) EXPECT_EQ(same_axis(c.up, c.front), c.warns) << c.up << " / " << c.front;
}

TEST(StopValue, AtStepKeepsAWholeNumberOfAtLeastOne) {
    struct Case {
        double stop_n;
        double steps;
    };
    // The fraction is cut off, not rounded: 10.7 gives 10 and not 11. Whatever ends below 1
    // becomes 1, and so does NaN, so the stop value is always a usable number of steps in these
    // rows.
    const Case cases[] = {{10.7, 10}, {0.3, 1}, {1, 1}, {5000, 5000}, {-4, 1}, {kNaN, 1}};
    for (const Case& c : cases) EXPECT_EQ(whole_stop_steps(c.stop_n), c.steps) << c.stop_n;
}

TEST(PanelFrame, TheBodyScrollsBelowTheWindowLessItsBars) {
    // 1000 less 235 for the bars. At 355 the difference is exactly the minimum of 120, and at 100
    // it would be negative, so the minimum holds.
    EXPECT_EQ(panel_scroll_height(1000.0f), 765.0f);
    EXPECT_EQ(panel_scroll_height(355.0f), 120.0f);
    EXPECT_EQ(panel_scroll_height(100.0f), 120.0f);
}

TEST(PanelGrid, TwoColumnsOfHalfTheRowLessTheSpacingWithinLimits) {
    // (266 - 10) / 2 = 128 lies within the limits. 400 would give 195 and is held at 130, and 100
    // would give 45 and is raised to 60.
    EXPECT_EQ(grid_column_width(266.0f), 128.0f);
    EXPECT_EQ(grid_column_width(400.0f), 130.0f);
    EXPECT_EQ(grid_column_width(100.0f), 60.0f);
}

// ---- domain and estimates ----

TEST(Domain, TheLateralMinimumFollowsKestrumSide0ExactlyOne) {
    struct Case {
        std::optional<std::string> value;
        double minimum;
    };
    // The value is compared as text, not read as a number or a truth value, so "01", " 1" and
    // "true" keep the minimum of 0.5.
    const std::vector<Case> cases = {{"1", 0.0}, {"true", 0.5}, {"01", 0.5}, {"", 0.5}, {" 1", 0.5}, {std::nullopt, 0.5}};
    for (const Case& c : cases) {
        // Lives for one row. As the first row expects 0 and the next 0.5, the variable has to be
        // read on each call and not remembered from the first.
        ScopedEnv side0("KESTRUM_SIDE0", c.value);
        EXPECT_EQ(lateral_distance_minimum(), c.minimum) << c.value.value_or("(unset)");
    }
}

// Fills only the three figures that the estimates tests vary; the rest of the summary keeps its
// defaults.
SetupSummary plan_of(std::uint64_t gpu_bytes, std::uint64_t cells = 1'000'000, double cell_mm = 12.5) {
    SetupSummary summary;
    summary.gpu_bytes = gpu_bytes;
    summary.total_cells = cells;
    summary.finest_cell_mm = cell_mm;
    return summary;
}

// Full-resolution Freeze frames of 1 GB at most, whatever the machine.
Settings fixed_freeze_settings() {
    // Pins the settings that decide the size of the Freeze loop, so the expected texts do not
    // depend on defaults.
    Settings settings;
    settings.clip_res.set("1");
    settings.clip_ram = 1.0;
    return settings;
}

TEST(Estimates, MemoryReadsInMegabytesBelowOneGigabyte) {
    const Settings settings = fixed_freeze_settings();
    // The unit is chosen from the bytes before rounding: one byte short of 1 GB is still in
    // megabytes and rounds to 1000.
    EXPECT_EQ(estimates_of(std::nullopt, plan_of(999'999'999), settings, 100, 8).gpu_memory, "1000 MB");
    EXPECT_EQ(estimates_of(std::nullopt, plan_of(1'000'000'000), settings, 100, 8).gpu_memory, "1.0 GB");
    EXPECT_EQ(estimates_of(std::nullopt, plan_of(1, 1, 3.14159), settings, 100, 8).smallest_cell, "3.14 mm");
}

// The mean flow counts as soon as either flow setting needs it, here "early" or "avg", while
// "flow1" does not: 100,000 cells · 20 bytes add 2 MB, and 206.8 reads 207. A RAM budget below the
// Freeze limit takes over as the limit: 62 frames · 8 MB = 496 MB.
TEST(Estimates, SystemMemoryIsTheFreezeLoopAndTheMeanFlow) {
    struct Case {
        const char* clip_res;
        const char* particle_flow;
        const char* vortex_flow;
        std::uint64_t cells;
        double ram_budget_gb;
        const char* text;
    };
    // 100,000 cells at full resolution: 800,000 bytes a frame, 1250 frames fit 1 GB but 256 is
    // the most: 204.8 MB; the mean flow adds 20 bytes a cell. At half resolution 12,500 cells
    // a frame: 100,000 bytes × 256. With 1,000,000 cells 125 frames of 8 MB: 1 GB; with a
    // RAM budget of 0.5 GB, 62 frames.
    const Case cases[] = {
        {"1", "live", "live", 100'000, 8, "205 MB"},
        {"1", "early", "live", 100'000, 8, "207 MB"},
        {"1", "live", "avg", 100'000, 8, "207 MB"},
        {"1", "flow1", "live", 100'000, 8, "205 MB"},
        {"2", "live", "live", 100'000, 8, "26 MB"},
        {"1", "live", "live", 1'000'000, 8, "1.0 GB"},
        {"1", "live", "live", 1'000'000, 0.5, "496 MB"},
    };
    for (const Case& c : cases) {
        // Fresh for each row, so a flow chosen in one row does not add to the next.
        Settings settings = fixed_freeze_settings();
        settings.clip_res.set(c.clip_res);
        settings.particle_flow.set(c.particle_flow);
        settings.vortex_flow.set(c.vortex_flow);
        EXPECT_EQ(estimates_of(std::nullopt, plan_of(1, c.cells), settings, 100, c.ram_budget_gb).system_memory, c.text)
            << c.clip_res << " " << c.particle_flow << " " << c.vortex_flow << " " << c.cells;
    }
}

TEST(Estimates, TheGpuWarningLeavesHalfAGigabyteForTheWindow) {
    const Settings settings = fixed_freeze_settings();
    const std::string text =
        "More than the 7.5 GB GPU memory (with about 0.5 GB for the window): use a larger smallest cell or fewer levels.";
    // 7.5 less 0.5 leaves 7.0 GB; needing exactly that much is still within it, and 7.01 GB is
    // not.
    EXPECT_EQ(estimates_of(std::nullopt, plan_of(7'000'000'000), settings, 7.5, 8).gpu_warning, std::nullopt);
    EXPECT_EQ(estimates_of(std::nullopt, plan_of(7'010'000'000), settings, 7.5, 8).gpu_warning, text);
    // In order the smallest cell in mm, the number of cells and the bytes of GPU memory.
    const GridReport grid{4.0, 10, 7'010'000'000};
    EXPECT_EQ(estimates_of(grid, std::nullopt, settings, 7.5, 8).gpu_warning, text) << "the reported grid counts too";
    // With 0.1 GB the reserve alone exceeds the memory, yet without a grid or a plan there is no
    // need to compare and so no warning.
    EXPECT_EQ(estimates_of(std::nullopt, std::nullopt, settings, 0.1, 8).gpu_warning, std::nullopt) << "nothing to judge";
}

TEST(Estimates, TheReportedGridComesBeforeThePlanAndAFailedPlanShowsDashes) {
    const Settings settings = fixed_freeze_settings();
    const GridReport grid{2.5, 100'000, 2'500'000'000};
    // The plan differs from the grid in all three figures, so each text shows which one it came
    // from. 205 MB follows from the grid's 100,000 cells; the plan's 5 would give far less.
    const Estimates reported = estimates_of(grid, plan_of(1'000, 5, 12.5), settings, 100, 8);
    EXPECT_EQ(reported.smallest_cell, "2.50 mm");
    EXPECT_EQ(reported.gpu_memory, "2.5 GB");
    EXPECT_EQ(reported.system_memory, "205 MB");

    // A plan holds either a summary or the text of its error; this one holds the error.
    const RunPlan failed = std::unexpected(std::string("The model lies outside the tunnel"));
    const Estimates none = estimates_of(std::nullopt, failed, settings, 100, 8);
    EXPECT_EQ(none.smallest_cell, "\u2014");
    EXPECT_EQ(none.gpu_memory, "\u2014");
    EXPECT_EQ(none.system_memory, "\u2014");
    EXPECT_EQ(none.plan_error, "The model lies outside the tunnel");
    EXPECT_EQ(none.gpu_warning, std::nullopt);
    EXPECT_EQ(estimates_of(grid, failed, settings, 100, 8).smallest_cell, "2.50 mm") << "a running grid still shows";
    // No plan at all is not a failed plan: there is no error to show.
    EXPECT_EQ(estimates_of(std::nullopt, std::nullopt, settings, 100, 8).plan_error, std::nullopt);
}

// Without an asymmetry the model counts as not tested for symmetry, and the 0.0 stored then is
// only a filler.
ModelSummary model_with(std::optional<double> asymmetry, std::optional<std::string> note = std::nullopt) {
    ModelSummary model;
    model.symmetry_tested = asymmetry.has_value();
    model.asymmetry = asymmetry.value_or(0.0);
    model.warning = std::move(note);
    return model;
}

TEST(SetupSummaryLines, TheSymmetryWarningNeedsTheHalfModelAndMoreThanTenPercent) {
    struct Case {
        std::optional<double> asymmetry;
        const char* sym;
        std::optional<std::string> warning;
    };
    // Exactly 0.1 does not warn, as the limit must be exceeded. With "0" even 0.9 stays silent,
    // because only the half model relies on the symmetry.
    const std::vector<Case> cases = {
        {0.12, "1", "\u26a0 Model exceeds 10% symmetry tolerance (12 % asymmetric)"},
        {0.1, "1", std::nullopt},
        {0.12, "0", std::nullopt},
        {0.9, "0", std::nullopt},
        {std::nullopt, "1", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(symmetry_warning(model_with(c.asymmetry), c.sym), c.warning) << c.sym;
}

TEST(SetupSummaryLines, TunnelThenWarningsThenTheModelNoteThenSymmetry) {
    SetupSummary summary = plan_of(1);
    // One decimal each: 12.34 reads 12.3 and 4.56 reads 4.6. The line gives length, height and
    // width in this order.
    summary.tunnel_length = 12.34;
    summary.tunnel_height = 4.56;
    summary.tunnel_width = 7.0;
    summary.warnings = {"\u26a0 Downstream distance below 4 D: the wake may be cut off.", "\u26a0 second"};
    const RunPlan plan = summary;
    const auto lines = setup_summary_lines(plan, model_with(0.2, "Model note"), "1");
    // One line for the tunnel, two warnings, the model's note and the symmetry warning.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0].text, "Tunnel 12.3 \u00d7 4.6 \u00d7 7.0 m");
    EXPECT_FALSE(lines[0].warning);
    EXPECT_EQ(lines[1].text, summary.warnings[0]);
    EXPECT_EQ(lines[2].text, summary.warnings[1]);
    EXPECT_EQ(lines[3].text, "Model note");
    EXPECT_EQ(lines[4].text, "\u26a0 Model exceeds 10% symmetry tolerance (20 % asymmetric)");
    // The model's note is marked as a warning too; only the tunnel line is not.
    for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_TRUE(lines[i].warning) << i;

    // The lines need both a model and a plan that succeeded. With either missing even the tunnel
    // line is left out.
    EXPECT_TRUE(setup_summary_lines(plan, std::nullopt, "1").empty()) << "no model";
    EXPECT_TRUE(setup_summary_lines(std::nullopt, model_with(0.2), "1").empty()) << "no plan";
    const RunPlan failed = std::unexpected(std::string("no plan"));
    EXPECT_TRUE(setup_summary_lines(failed, model_with(0.2), "1").empty()) << "a failed plan";
}

// ---- wheels ----

TEST(Wheels, TheHeaderTellsTheSearchState) {
    using List = std::optional<std::vector<WheelEntry>>;
    // The second part of each entry tells whether the wheel rotates; the header counts those
    // against the whole list.
    const List four = std::vector<WheelEntry>{{{}, true}, {{}, false}, {{}, true}, {{}, false}};
    const List none_rotating = std::vector<WheelEntry>{{{}, false}, {{}, false}};
    // A running search comes before an old error and an old list, so a result from before is not
    // shown as the current one.
    EXPECT_EQ(wheels_header_text(true, std::string("old"), four), "Wheels: searching\u2026");
    // An error comes before the empty list, which would otherwise read "none found" as if the
    // search had succeeded.
    EXPECT_EQ(wheels_header_text(false, std::string("no up axis"), List(std::vector<WheelEntry>{})),
              "Wheel search failed: no up axis");
    // No list and an empty list read the same.
    EXPECT_EQ(wheels_header_text(false, std::nullopt, std::nullopt), "Wheels: none found");
    EXPECT_EQ(wheels_header_text(false, std::nullopt, List(std::vector<WheelEntry>{})), "Wheels: none found");
    EXPECT_EQ(wheels_header_text(false, std::nullopt, four), "Wheels: 2 of 4 rotate with the ground");
    EXPECT_EQ(wheels_header_text(false, std::nullopt, none_rotating), "Wheels: 0 of 2 rotate with the ground");
}

TEST(Wheels, TheDotColoursRepeatAfterEight) {
    EXPECT_EQ(wheel_dot_colour(0), IM_COL32(46, 214, 255, 255));
    EXPECT_EQ(wheel_dot_colour(7), IM_COL32(123, 223, 242, 255));
    // The colour is taken by the index modulo 8, so the index may go past the table.
    EXPECT_EQ(wheel_dot_colour(8), IM_COL32(46, 214, 255, 255)) << "the 9th wheel";
    EXPECT_EQ(wheel_dot_colour(9), IM_COL32(255, 166, 51, 255));
}

TEST(Wheels, LengthsShowInMillimetresWhateverTheModelUnit) {
    VehicleWheel in_mm;
    in_mm.radius = 320;
    in_mm.width = 225.4;
    VehicleWheel in_m;
    in_m.radius = 0.32;
    in_m.width = 0.2254;
    // The label shows the diameter, twice the radius: 2 · 320 in millimetres, or 2 · 0.32 · 1000
    // for the model in metres.
    const std::string label = "Wheel 1 \u00b7 \u00d8 640 mm \u00b7 width 225 mm";
    EXPECT_EQ(wheel_row_label(in_mm, 0, wheel_unit_factor("0.001")), label);
    EXPECT_EQ(wheel_row_label(in_m, 0, wheel_unit_factor("1")), label);
    VehicleWheel half;
    half.radius = 0.25;
    half.width = 2.5;
    // The diameter 0.5 reads 1 and the width 2.5 reads 3, where rounding to even would give 0 and
    // 2. The index starts at 0 and the shown number at 1.
    EXPECT_EQ(wheel_row_label(half, 8, 1.0), "Wheel 9 \u00b7 \u00d8 1 mm \u00b7 width 3 mm") << "halves round away from 0";
}

// The factor is the unit times 1000, the millimetres in one model unit. Edits are divided by it,
// so it has to stay finite and above 0.
TEST(Wheels, TheUnitFactorIsOneUnlessTheUnitIsAFiniteNumberAboveZero) {
    struct Case {
        const char* unit;
        double k;
    };
    // "1e308" is itself a finite number above 0, but times 1000 it overflows, so it falls back to
    // 1 like the texts that do not read.
    const Case cases[] = {{"0.001", 1.0}, {"1", 1000.0}, {"0.0254", 25.4}, {"0.01", 10.0}, {"0", 1.0},
                          {"-1", 1.0},    {"abc", 1.0},  {"inf", 1.0},     {"nan", 1.0},   {"", 1.0},  {"1e308", 1.0}};
    for (const Case& c : cases) EXPECT_DOUBLE_EQ(wheel_unit_factor(c.unit), c.k) << '"' << c.unit << '"';
}

TEST(Wheels, EditsAreStoredInModelUnitsAndRefusedWhenTheyCannotBeALength) {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    struct Case {
        double edited_mm;
        double k;
        // True for a radius or a width, which must be above 0; false for a coordinate of the
        // centre, which may be negative.
        bool positive;
        double stored;
    };
    // The stored value is the edit divided by the factor: 640 / 1000 = 0.64. The 7 is the value
    // from before, kept when the edit is refused. 1e308 is finite, but divided by 1e-10 it
    // overflows, so the check has to look at the quotient and not only at the edit.
    const Case cases[] = {
        {-5, 25.4, false, -5 / 25.4},  // a centre may lie anywhere
        {-5, 1, false, -5},
        {640, 1000, true, 0.64},
        {-5, 25.4, true, 7},  // radius or width not above 0: the old value stays
        {0, 25.4, true, 7},
        {kNaN, 25.4, false, 7},
        {kInf, 25.4, false, 7},
        {kInf, 25.4, true, 7},
        {1e308, 1e-10, false, 7},  // too large for a model length
    };
    for (const Case& c : cases)
        EXPECT_DOUBLE_EQ(edited_wheel_length(7, c.edited_mm, c.k, c.positive), c.stored) << c.edited_mm << " mm, k " << c.k;
    // With the unit "0" the factor is 1, so an edit stays finite and keeps its sign.
    const double k = wheel_unit_factor("0");
    EXPECT_EQ(edited_wheel_length(320, -5, k, false), -5);
    EXPECT_EQ(edited_wheel_length(320, 300, k, true), 300);
}

}  // namespace
}  // namespace kestrum
