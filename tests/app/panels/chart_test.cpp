// The forces panel's texts, the chart's window, average and value-range rules, and the
// results rows, against hand-worked values.
#include "app/panels/chart.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "app/record/open_recording.hpp"
#include "app/shell/app_state.hpp"
#include "app/shell/view_preparation.hpp"
#include "app/sim/solver_handle.hpp"

namespace kestrum {
namespace {

using Lines = std::vector<std::string>;
// NaN stands in these tests for a missing value: samples_of fills an absent Cl with it, and window
// ends and range ends are tried with it as bad input.
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
// As a start of averaging, infinity means that averaging has not begun, so no sample can lie after
// it.
constexpr double kInf = std::numeric_limits<double>::infinity();

// The lift is the parameter because its sign picks the wording: -12.34 reads "Downforce 12.3 N"
// and 0.0 reads "Lift 0.0 N". The other values carry more digits than the panel shows, so the
// expected texts also check the rounding, such as 45.04 to 45.0.
RunStats averaged_run(double lift_n) {
    RunStats run;
    run.phase = RunPhase::Averaging;
    run.averaging = true;
    run.avg_cd = 0.3214;
    run.avg_cl = -0.1049;
    run.avg_drag_n = 45.04;
    run.avg_lift_n = lift_n;
    run.avg_duration_du = 12.34;
    return run;
}

// The phase picks the settling text, while the values stay the same for each caller. They too need
// rounding: Cl 0.0126 reads 0.013 and the remaining 2.26 D/U read 2.3.
RunStats settling_run(RunPhase phase) {
    RunStats run;
    run.phase = phase;
    run.cd = 0.4;
    run.cl = 0.0126;
    run.settle_left_du = 2.26;
    return run;
}

TEST(ForcesStatusRows, LinesByTheFirstCaseThatApplies) {
    struct Case {
        const char* name;
        std::optional<RunStats> run;
        std::optional<std::string> saved;
        Lines lines;
        bool settling;
    };
    // This run differs from the "copied on the GPU" case in one flag, so the different third line
    // in its expected text can come from that flag alone.
    RunStats read_back = settling_run(RunPhase::SettlingAfterUpdate);
    read_back.model_update_read_back = true;
    // The phase is None and averaging is not switched on, so it is the flow-through percentage
    // that leads to the "Initial transient" lines. This state does not count as settling, unlike
    // the two phases that follow a change.
    RunStats transient;
    transient.phase = RunPhase::None;
    transient.first_flow_through_percent = 42;
    transient.cd = 0.5;
    transient.cl = -0.25;
    // Halves exact in binary: shown rounded away from zero.
    RunStats halves = transient;
    // 0.3125 is 5/16 and 0.0625 is 1/16, so the digit after the third decimal is exactly a 5.
    // Rounding halves to even would give 0.312 and -0.062; the expected texts are 0.313 and
    // -0.063.
    halves.cd = 0.3125;
    halves.cl = -0.0625;
    const Case cases[] = {
        {"no run", std::nullopt, std::nullopt, {"Forces available after start."}, false},
        {"no run, saved result", std::nullopt, "Saved result · Cd 0.300", {"Saved result · Cd 0.300"}, false},
        {"downforce",
         averaged_run(-12.34),
         std::nullopt,
         {"Cd 0.321 · Cl -0.105", "Drag 45.0 N · Downforce 12.3 N", "Averaged over the last 12.3 D/U"},
         false},
        {"no lift", averaged_run(0.0), std::nullopt, {"Cd 0.321 · Cl -0.105", "Drag 45.0 N · Lift 0.0 N",
                                                      "Averaged over the last 12.3 D/U"}, false},
        {"speed change",
         settling_run(RunPhase::SettlingAfterSpeedChange),
         std::nullopt,
         {"Cd 0.400 · Cl 0.013 (instantaneous)", "Settling after speed change to 150 km/h", "Valid again in 2.3 D/U"},
         true},
        {"model update copied on the GPU",
         settling_run(RunPhase::SettlingAfterUpdate),
         std::nullopt,
         {"Cd 0.400 · Cl 0.013 (instantaneous)", "Settling after model update",
          "Seamless update (flow copied on the GPU)", "Valid again in 2.3 D/U"},
         true},
        {"model update read back",
         read_back,
         std::nullopt,
         {"Cd 0.400 · Cl 0.013 (instantaneous)", "Settling after model update",
          "Flow read back: short pause (not enough free GPU memory for a seamless update)", "Valid again in 2.3 D/U"},
         true},
        {"initial transient",
         transient,
         std::nullopt,
         {"Initial transient · 42 %", "Cd 0.500 · Cl -0.250 (instantaneous)",
          "Averaging starts after one flow-through of the tunnel."},
         false},
        {"halves",
         halves,
         std::nullopt,
         {"Initial transient · 42 %", "Cd 0.313 · Cl -0.063 (instantaneous)",
          "Averaging starts after one flow-through of the tunnel."},
         false},
    };
    for (const Case& c : cases) {
        AppState state;
        state.run_info = c.run;
        state.saved_result_text = c.saved;
        // The speed passed here shows up in the speed-change case, whose text names 150 km/h; the
        // run itself carries no such value.
        const StatusRows rows = forces_status_rows(state, 150.0);
        EXPECT_EQ(rows.lines, c.lines) << c.name;
        EXPECT_EQ(rows.settling, c.settling) << c.name;
    }
}

// The read-out is split at line feeds. A final line feed adds no empty line, while an empty line
// in the middle is kept, so "a\n\nb" gives three lines.
TEST(ForcesStatusRows, APlayingRecordingsReadOutStandsForEveryOtherLine) {
    const struct {
        const char* text;
        Lines lines;
    } cases[] = {
        {"a\r\nb\n", {"a", "b"}},
        {"", {}},
        {"Recording · step 1,000 · Cd 0.300 · Cl –\nDrag 1.0 N · Lift 0.0 N",
         {"Recording · step 1,000 · Cd 0.300 · Cl –", "Drag 1.0 N · Lift 0.0 N"}},
        {"a\n\nb", {"a", "", "b"}},
        {"a\rb", {"a\rb"}},  // a carriage return counts only before a line feed
    };
    for (const auto& c : cases) {
        AppState state;
        // An averaged run would normally fill the panel with its own three lines. It is set here
        // to show that the recording's text wins, even when that text is empty and the panel then
        // has no lines.
        state.run_info = averaged_run(1.0);  // the recording's run
        state.opened_recording = std::make_shared<RecordingPlayback>();
        state.playback_label = c.text;
        EXPECT_EQ(forces_status_rows(state, 100.0).lines, c.lines) << c.text;
        EXPECT_FALSE(forces_status_rows(state, 100.0).settling);
    }
}

// Without a run speed the setting is converted to km/h and printed in its shortest form.
TEST(ForcesStatusRows, TheStartupRampNamesTheWindInKilometresPerHour) {
    // The first three rows check the conversion: 60 mph × 1.609344 is 96.56064 km/h and 30 m/s ×
    // 3.6 is 108 km/h. The last row has a setting of 120 and a run speed of 150 that must beat it.
    const struct {
        double speed;
        const char* unit;
        std::optional<double> run_speed;
        const char* line;
    } cases[] = {
        {60.0, "mph", std::nullopt, "Startup ramp · accelerating to 96.56064 km/h"},
        {30.0, "ms", std::nullopt, "Startup ramp · accelerating to 108 km/h"},
        {120.0, "kmh", std::nullopt, "Startup ramp · accelerating to 120 km/h"},
        {120.0, "kmh", 150.0, "Startup ramp · accelerating to 150 km/h"},  // the run's wind wins
    };
    for (const auto& c : cases) {
        AppState state;
        state.settings.speed = c.speed;
        state.settings.speed_unit.set(c.unit);
        state.run_speed_kmh = c.run_speed;
        state.run_info = settling_run(RunPhase::WarmingUp);
        // The speed goes through panel_speed_kmh first, so this checks the choice and conversion
        // of the speed together with the text made from it.
        const StatusRows rows = forces_status_rows(state, panel_speed_kmh(state));
        // An ASSERT stops the test when the count is wrong, so that lines[1] below is not read
        // from a shorter vector.
        ASSERT_EQ(rows.lines.size(), 3u);
        EXPECT_EQ(rows.lines[1], c.line);
        EXPECT_TRUE(rows.settling);
    }
}

// ---- the chart's rules ----

TEST(ForceChartRules, TimeWindowHeldInsideTheHistory) {
    // The history runs from 1.0 to 1.5. The span is first cut to its length, so 20 becomes 0.5,
    // and the end is then held between the first sample plus the span and the newest sample. With
    // a span of 0.2, an end of 0.0 becomes 1.2 and 9.0 becomes 1.5; NaN is treated like an end
    // that is too early.
    const struct {
        const char* name;
        double span;
        std::optional<double> end;
        double start, window_end, shown_span;
    } cases[] = {
        {"two samples 0.5 apart", 20.0, std::nullopt, 1.0, 1.5, 0.5},
        {"following", 0.2, std::nullopt, 1.3, 1.5, 0.2},
        {"fixed end", 0.2, 1.4, 1.2, 1.4, 0.2},
        {"end before the first span", 0.2, 0.0, 1.0, 1.2, 0.2},
        {"end past the newest sample", 0.2, 9.0, 1.3, 1.5, 0.2},
        {"NaN end", 0.2, kNan, 1.0, 1.2, 0.2},
    };
    for (const auto& c : cases) {
        const ChartWindow w = chart_time_window(1.0, 1.5, c.span, c.end);
        EXPECT_NEAR(w.start, c.start, 1e-12) << c.name;
        EXPECT_NEAR(w.end, c.window_end, 1e-12) << c.name;
        EXPECT_NEAR(w.span, c.shown_span, 1e-12) << c.name;
    }
    // A history with a single moment has no length, yet the window keeps a tiny positive span. The
    // tolerance is far below 1e-6, because a looser one would also accept zero.
    EXPECT_NEAR(chart_time_window(3.0, 3.0, 20.0, std::nullopt).span, 1e-6, 1e-18);
}

TEST(ForceChartRules, ACurveKeepsTheLowestAndHighestPointOfEachPixelColumn) {
    // With the plot starting at x 10 and 4 points wide, the columns are 10 to 13, and x 11.0
    // already belongs to the second. In the second case column 10 holds y 5, 9, 2 and 4, of which
    // 9 and 2 remain, in the order they came. Points outside join an edge column but keep their
    // own x, so the result need not be sorted by x.
    const struct {
        const char* name;
        std::vector<ImVec2> points;
        std::vector<ImVec2> drawn;
    } cases[] = {
        {"one point a column stays", {{10.2f, 5}, {11.5f, 7}, {12.9f, 6}}, {{10.2f, 5}, {11.5f, 7}, {12.9f, 6}}},
        {"a column's extremes in their order",
         {{10.1f, 5}, {10.3f, 9}, {10.5f, 2}, {10.9f, 4}, {11.0f, 3}},
         {{10.3f, 9}, {10.5f, 2}, {11.0f, 3}}},
        {"out of time order: by column",
         {{12.5f, 1}, {10.5f, 2}, {11.5f, 3}, {10.6f, 8}},
         {{10.5f, 2}, {10.6f, 8}, {11.5f, 3}, {12.5f, 1}}},
        {"beyond the plot: its edge columns",
         {{4.0f, 1}, {10.5f, 6}, {40.0f, 2}, {13.9f, 3}},
         {{4.0f, 1}, {10.5f, 6}, {40.0f, 2}, {13.9f, 3}}},
        {"non-finite points left out", {{10.5f, std::numeric_limits<float>::quiet_NaN()}, {11.5f, 3}, {std::numeric_limits<float>::infinity(), 4}}, {{11.5f, 3}}},
    };
    for (const auto& c : cases) {
        const std::vector<ImVec2> drawn = column_extremes(c.points, 10.0f, 4.0f);
        // The sizes must match before the loop reads both vectors by the same index.
        ASSERT_EQ(drawn.size(), c.drawn.size()) << c.name;
        for (std::size_t i = 0; i < drawn.size(); ++i) {
            EXPECT_FLOAT_EQ(drawn[i].x, c.drawn[i].x) << c.name << " " << i;
            EXPECT_FLOAT_EQ(drawn[i].y, c.drawn[i].y) << c.name << " " << i;
        }
    }
    // The points sweep the 300 columns again and again with changing y. Two points a column allow
    // at most 600, however long the history gets.
    std::vector<ImVec2> many;
    for (int i = 0; i < 100000; ++i) many.emplace_back(static_cast<float>(i % 300) + 0.5f, static_cast<float>(i % 17));
    EXPECT_LE(column_extremes(many, 0.0f, 300.0f).size(), 600u);
}

TEST(ForceChartRules, RunningAverageWeighsEachSampleByTheTimeSinceTheLast) {
    // Each sample begins with time, Cd and Cl; the fourth value is the drag and the sixth the
    // wind. The first sample's 9.0 is far from the rest, so it would show at once if it leaked
    // into an average that starts after it.
    const std::vector<ForceSample> history = {
        {1.0, 9.0, 9.0, 0, 0, 0}, {2.0, 0.2, 1.0, 0, 0, 0}, {4.0, 0.5, -1.0, 5, 6, 7}, {5.0, 0.8, 2.0, 0, 0, 0}};
    // From 1.5: weights 0 (left out), 0.5, 2, 1.
    const auto series = running_average(history, 1.5);
    // Four samples give three averages, because the one at 1.0 lies before the start. The next
    // counts from the start and not from its predecessor: 2.0 - 1.5 = 0.5.
    ASSERT_EQ(series.size(), 3u);
    EXPECT_DOUBLE_EQ(series[0].cd, 0.2);
    EXPECT_DOUBLE_EQ(series[1].time_du, 4.0);
    // This is (0.1 + 1.0) / 2.5 = 0.44. A plain mean of the two samples would be 0.35, so the test
    // tells weighting by time from counting samples.
    EXPECT_DOUBLE_EQ(series[1].cd, (0.5 * 0.2 + 2.0 * 0.5) / 2.5);
    EXPECT_DOUBLE_EQ(series[1].cl, (0.5 * 1.0 + 2.0 * -1.0) / 2.5);
    EXPECT_DOUBLE_EQ(series[1].drag_n, 5.0);  // carried along
    EXPECT_DOUBLE_EQ(series[1].wind_kmh, 7.0);
    EXPECT_DOUBLE_EQ(series[2].cd, (0.1 + 1.0 + 0.8) / 3.5);
    EXPECT_TRUE(running_average(history, kInf).empty());  // still converging
    // The newest sample lies exactly at the start, so no time has passed for it and its weight is
    // 0. A sample without weight yields no point, which also avoids dividing by zero.
    EXPECT_TRUE(running_average(history, 5.0).empty());
}

// These strings are the keys of chart_auto_ranges and chart_range_overrides in the layout tests
// below. A change to their form must be made there as well, or the tests will store ranges under
// keys that the layout does not look up.
TEST(ForceChartRules, RangeKeysNameTheModeAndTheShownCurves) {
    EXPECT_EQ(chart_range_key(true, true, true), "average:cd,cl");
    EXPECT_EQ(chart_range_key(false, true, false), "current:cd");
    EXPECT_EQ(chart_range_key(false, false, true), "current:cl");
    EXPECT_EQ(chart_range_key(true, false, false), "average:");
}

// The time of a sample is its index, so 100 values run from 0 to 99 D/U. Where cl is shorter than
// cd, the missing Cl is NaN.
std::vector<ForceSample> samples_of(const std::vector<double>& cd, const std::vector<double>& cl = {}) {
    std::vector<ForceSample> out;
    for (std::size_t i = 0; i < cd.size(); ++i)
        out.push_back({static_cast<double>(i), cd[i], i < cl.size() ? cl[i] : kNan, 0, 0, 0});
    return out;
}

TEST(ForceChartRules, AutomaticRangeFromThe2And98PercentPointsWithMargins) {
    // Both curves: the lower bound goes down to 0 before the margins; one curve keeps its own.
    const auto both = automatic_value_range(samples_of({0.3, 0.35}, {0.1, 0.2}), {true, true}, true);
    // The bounds are 0 and 0.35, so the height is 0.35. The margins are 8 % of it below and 12 %
    // above, which gives -0.028 to 0.392.
    EXPECT_NEAR(both.first, 0.0 - 0.08 * 0.35, 1e-12);
    EXPECT_NEAR(both.second, 0.35 + 0.12 * 0.35, 1e-12);
    // The same samples now give 0.296 to 0.356: the hidden Cl has no influence, and the lower
    // bound is not pulled down to 0.
    const auto cd_only = automatic_value_range(samples_of({0.3, 0.35}, {0.1, 0.2}), {true, false}, false);
    EXPECT_NEAR(cd_only.first, 0.3 - 0.08 * 0.05, 1e-12);  // the height is at least 0.05
    EXPECT_NEAR(cd_only.second, 0.35 + 0.12 * 0.05, 1e-12);
    // No finite value: 0 to 1 before the margins.
    const auto none = automatic_value_range(samples_of({kNan, kInf}), {true, false}, false);
    EXPECT_NEAR(none.first, -0.08, 1e-12);
    EXPECT_NEAR(none.second, 1.12, 1e-12);

    // One outlier among 100 values lies beyond the 98 % point: the range leaves it out.
    std::vector<double> values(100, 0.3);
    // The ordinary values run from 0.300 to 0.309. Their height of 0.009 is below the minimum, so
    // the lower margin is taken from 0.05 and the range starts at 0.296.
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = 0.3 + 0.001 * static_cast<double>(i % 10);
    values[57] = 5.0;
    const auto range = automatic_value_range(samples_of(values), {true, false}, false);
    EXPECT_LT(range.second, 1.0);
    EXPECT_NEAR(range.first, 0.3 - 0.08 * 0.05, 1e-12);
}

TEST(ForceChartRules, ValueGridStepsAndItsBoundedLoop) {
    // A quarter of the range is split into a power of ten and a factor q, and q is replaced by a
    // round number. The lines are the multiples of the step inside the range, ends included: 0 to
    // 1 in steps of 0.2 makes 6, and -0.03 to 0.4 starts at 0.
    const struct {
        double lo, hi, step;
        std::size_t lines;
    } cases[] = {
        {0.0, 1.0, 0.2, 6},      // a quarter 0.25: q 2.5 gives 2
        {-0.03, 0.4, 0.1, 5},    // 0.1075: q 1.075 gives 1 → 0, 0.1 … 0.4
        {0.0, 0.05, 0.01, 6},    // 0.0125
        {0.0, 30.0, 10.0, 4},    // 7.5: q 7.5 gives 10
        {0.0, 1e300, 2e299, 6},  // huge, still ends
    };
    for (const auto& c : cases) {
        // The tolerance grows with the step, because the steps in the table reach from 0.01 to
        // 2e299 and no fixed tolerance would suit them all.
        EXPECT_NEAR(grid_step(c.lo, c.hi), c.step, c.step * 1e-9) << c.lo << ".." << c.hi;
        EXPECT_EQ(grid_values(c.lo, c.hi).size(), c.lines) << c.lo << ".." << c.hi;
    }
    // Where adding the step no longer moves the value, the count of steps that fit ends it.
    // From 1e300 to the next double (1 ulp, 1.49e284) the step is 5e283, less than half an
    // ulp: the lines stop at ⌈1.49e284 / 5e283⌉ + 1 = 4.
    const double next = std::nextafter(1e300, kInf);
    // A quarter of 1.49e284 is about 3.7e283, and a q of 3.7 gives 5.
    EXPECT_NEAR(grid_step(1e300, next), 5e283, 5e271);
    EXPECT_LE(grid_values(1e300, next).size(), 4u);
    // The height of 2e308 is beyond the largest double and becomes infinite, so there is no usable
    // step and no lines. A range without height, in the next check, gives none either.
    EXPECT_TRUE(grid_values(-1e308, 1e308).empty());
    EXPECT_TRUE(grid_values(1.0, 1.0).empty());
}

TEST(ForceChartRules, WheelZoomOfTheSpanAndTheValueRange) {
    const double factor = std::exp(-0.15);  // one wheel line, 100 points
    EXPECT_NEAR(factor, 0.861, 5e-4);
    // The arguments are the wheel travel, the span now shown, the chosen span and the length of
    // the history. A positive travel shortens the span, and a negative one lengthens it by the
    // inverse factor.
    EXPECT_NEAR(wheel_zoomed_span(100.0, 10.0, 20.0, 50.0), 10.0 * factor, 1e-12);
    EXPECT_NEAR(wheel_zoomed_span(100.0, 0.0, 20.0, 50.0), 20.0 * factor, 1e-12);  // nothing shown yet
    EXPECT_DOUBLE_EQ(wheel_zoomed_span(100.0, 1.1, 20.0, 50.0), 1.0);              // never below 1 D/U
    // 45 × e^0.15 is about 52.3, which is cut to the 50 D/U of history. In the next check the
    // history is shorter than the 1 D/U minimum, and the minimum wins.
    EXPECT_DOUBLE_EQ(wheel_zoomed_span(-100.0, 45.0, 20.0, 50.0), 50.0);            // nor beyond the history
    EXPECT_DOUBLE_EQ(wheel_zoomed_span(-100.0, 0.5, 20.0, 0.5), 1.0);               // whose floor is 1

    // The range shrinks about its middle: 0 to 1 becomes about 0.07 to 0.93, with 0.5 staying in
    // place.
    const auto narrowed = wheel_zoomed_range(100.0, {0.0, 1.0});
    EXPECT_NEAR(narrowed.first, 0.5 - 0.5 * factor, 1e-12);
    EXPECT_NEAR(narrowed.second, 0.5 + 0.5 * factor, 1e-12);
    // The height of 0.0005 would shrink further, but is raised to the minimum of 0.001.
    const auto smallest = wheel_zoomed_range(100.0, {0.2, 0.2005});
    EXPECT_NEAR(smallest.second - smallest.first, 0.001, 1e-12);
    // The height of 4e6 is already above the limit, so zooming out brings it down to 2e6 instead
    // of enlarging it.
    const auto largest = wheel_zoomed_range(-100.0, {-2e6, 2e6});
    EXPECT_NEAR(largest.second - largest.first, 2e6, 1e-6);
}

// An empty result means that the chart follows the newest sample, so dragging back to the end of
// the history resumes following.
TEST(ForceChartRules, PanningMovesTheEndByTheDragsShareOfThePlot) {
    // Plot 200 points wide showing 10 D/U of a history from 0 to 40, dragged from end 40.
    EXPECT_NEAR(*panned_end(40.0, 50.0, 200.0, 10.0, 0.0, 40.0), 37.5, 1e-12);  // right: earlier
    EXPECT_EQ(panned_end(37.5, -50.0, 200.0, 10.0, 0.0, 40.0), std::nullopt);   // back to the newest: follow
    // A drag over the full width would move the end from 12 to 2, but a window of 10 D/U starting
    // at 0 cannot end before 10.
    EXPECT_DOUBLE_EQ(*panned_end(12.0, 200.0, 200.0, 10.0, 0.0, 40.0), 10.0);  // never before the first span
    EXPECT_EQ(panned_end(kNan, 10.0, 200.0, 10.0, 0.0, 40.0), std::nullopt);
}

// ---- the layout of a frame ----

AppState chart_state(std::vector<ForceSample> history) {
    AppState state;
    state.force_history = std::move(history);
    return state;
}

// chart_layout also writes into the state it is given, so each block builds a new one; a start
// remembered in one block would otherwise change the next.
TEST(ForceChartLayout, AveragingStartByTheRunsReport) {
    const std::vector<ForceSample> history = samples_of({0.3, 0.3, 0.3, 0.3, 0.3});
    {
        AppState state = chart_state(history);  // converging, nothing remembered
        state.run_info = RunStats{};
        const ChartLayout layout = chart_layout(state, 200.0f);
        EXPECT_EQ(layout.average_start, kInf);
        EXPECT_TRUE(layout.empty_average);
        EXPECT_TRUE(layout.visible.empty());
    }
    {
        AppState state = chart_state(history);  // an averaged result is remembered
        state.run_info = averaged_run(0.0);
        state.run_info->avg_start_du = 2.0;
        // The returned layout is not needed here. The call is made because it stores the run's
        // avg_start_du in the state, which the next layout falls back on.
        chart_layout(state, 200.0f);
        EXPECT_EQ(state.chart_average_start, 2.0);
        state.run_info = RunStats{};  // settling again: the start outlives the averaged report
        EXPECT_EQ(chart_layout(state, 200.0f).average_start, 2.0);
    }
    {
        AppState state = chart_state(history);  // no run status: from the first sample
        const ChartLayout layout = chart_layout(state, 200.0f);
        EXPECT_EQ(layout.average_start, 0.0);
        // Five samples give four points, because the first lies at the start of averaging and so
        // has no weight.
        EXPECT_EQ(layout.visible.size(), 4u);
    }
}

TEST(ForceChartLayout, AFrameRecordsWhatTheNextFramesGesturesActOn) {
    AppState state = chart_state({{1.0, 0.3, 0.1, 0, 0, 0}, {1.5, 0.31, 0.12, 0, 0, 0}});
    // In average mode the first sample would drop out for lack of weight. Showing the current
    // values keeps both of them visible.
    state.chart_average = false;
    const ChartLayout layout = chart_layout(state, 180.0f);
    // The history is 0.5 D/U long and shorter than the default span, so what is recorded is the
    // span really shown and not the chosen one. A gesture can then start from what the user sees.
    EXPECT_DOUBLE_EQ(state.chart_shown_span, 0.5);
    EXPECT_DOUBLE_EQ(state.chart_shown_end, 1.5);
    EXPECT_DOUBLE_EQ(state.chart_history_start, 1.0);
    EXPECT_DOUBLE_EQ(state.chart_history_end, 1.5);
    EXPECT_DOUBLE_EQ(state.chart_plot_width, 180.0);
    EXPECT_EQ(state.chart_range_key, "current:cd,cl");
    EXPECT_EQ(state.chart_value_range, layout.range);
    EXPECT_EQ(layout.visible.size(), 2u);
    ASSERT_EQ(state.chart_auto_ranges.count("current:cd,cl"), 1u);
    // The third value of a remembered range is the time of the newest sample it has taken into
    // account. Later samples are recognised by comparing their time with it.
    EXPECT_DOUBLE_EQ(state.chart_auto_ranges["current:cd,cl"][2], 1.5);
}

// A range remembered in the run widens the automatic one; an outlier that arrives later,
// once the run is past 0.6 of a flow-through, widens it to itself plus 4 % of the
// remembered height.
TEST(ForceChartLayout, ARememberedRangeGrowsWithLaterOutliers) {
    std::vector<double> values(100);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = 0.3 + 0.001 * static_cast<double>(i % 10);
    AppState state = chart_state(samples_of(values));
    state.chart_average = false;
    state.chart_show_cl = false;
    state.run_info = RunStats{};
    state.run_info->flow_through_du = 150.0;  // the history ends at 99 ≥ 0.6 × 150 = 90
    // The span is longer than the history, so all samples are visible and the window does not
    // affect the range.
    state.chart_span = 200.0;
    // The mark of 98.5 makes the sample at 99 a later one. It lies well inside 0.1 to 0.5, so the
    // remembered range comes back unchanged.
    state.chart_auto_ranges["current:cd"] = {0.1, 0.5, 98.5};
    const ChartLayout layout = chart_layout(state, 200.0f);
    EXPECT_DOUBLE_EQ(layout.range.first, 0.1);
    EXPECT_DOUBLE_EQ(layout.range.second, 0.5);

    // One value among 101 lies beyond the 98 % point, so the automatic range alone would leave 2.0
    // out. It counts here because its time, 100, is after the mark of 99 set next. The upper end
    // becomes 2.0 + 0.04 × 0.4 = 2.016.
    state.force_history.push_back({100.0, 2.0, kNan, 0, 0, 0});
    state.chart_auto_ranges["current:cd"] = {0.1, 0.5, 99.0};
    EXPECT_NEAR(chart_layout(state, 200.0f).range.second, 2.0 + 0.04 * 0.4, 1e-12);

    // Before 0.6 of a flow-through the remembered range is not used.
    state.run_info->flow_through_du = 500.0;
    // The entry is set again because the layout before it has updated it. Now 0.6 × 500 = 300 lies
    // beyond the history's end at 100, so the lower end comes from the samples: a margin below
    // 0.3, far above the remembered 0.1.
    state.chart_auto_ranges["current:cd"] = {0.1, 0.5, 99.0};
    EXPECT_LT(chart_layout(state, 200.0f).range.first, 0.3);
    EXPECT_GT(chart_layout(state, 200.0f).range.first, 0.1);
}

TEST(ForceChartLayout, TheUsersRangeOfTheKeyReplacesTheAutomaticOne) {
    AppState state = chart_state(samples_of({0.3, 0.31}, {0.1, 0.12}));
    // Both modes get a range of their own, so changing the mode must switch to the other range
    // without losing the first.
    state.chart_range_overrides["average:cd,cl"] = {-1.0, 1.0};
    state.chart_range_overrides["current:cd,cl"] = {-2.0, 2.0};
    EXPECT_EQ(chart_layout(state, 100.0f).range, (std::pair{-1.0, 1.0}));
    state.chart_average = false;
    EXPECT_EQ(chart_layout(state, 100.0f).range, (std::pair{-2.0, 2.0}));
}

TEST(ResetForceChart, KeepsTheUsersViewAndClearsTheRest) {
    AppState state;
    state.chart_span = 7.0;
    state.chart_average = false;
    state.chart_show_cd = false;
    state.chart_show_cl = true;
    // From here on, each field that the reset must clear gets a value first; otherwise the checks
    // would pass even if the reset did nothing.
    state.chart_end = 3.0;
    state.chart_average_start = 2.0;
    state.settling_intervals = {{1.0, 2.0}};
    state.ramp_count_seen = 2;
    state.chart_auto_ranges["current:cl"] = {0, 1, 2};
    state.chart_range_overrides["current:cl"] = {0, 1};
    reset_force_chart(state);
    EXPECT_EQ(state.chart_span, 7.0);
    EXPECT_FALSE(state.chart_average);
    EXPECT_FALSE(state.chart_show_cd);
    EXPECT_TRUE(state.chart_show_cl);
    EXPECT_EQ(state.chart_end, std::nullopt);
    EXPECT_EQ(state.chart_average_start, std::nullopt);
    EXPECT_TRUE(state.settling_intervals.empty());
    EXPECT_EQ(state.ramp_count_seen, 0u);
    EXPECT_TRUE(state.chart_auto_ranges.empty());
    EXPECT_TRUE(state.chart_range_overrides.empty());
}

TEST(SettlingIntervals, ARangeThatStartsBeforeTheLastEndsExtendsIt) {
    using Ranges = std::vector<std::pair<double, double>>;
    // Overlapping and touching ranges merge, and the merged end is the later of the two. That is
    // why adding 2 to 3 leaves 1 to 4 as it is.
    const struct {
        const char* name;
        Ranges before;
        std::pair<double, double> added;
        Ranges after;
    } cases[] = {
        {"first", {}, {1.0, 2.0}, {{1.0, 2.0}}},
        {"later", {{1.0, 2.0}}, {3.0, 4.0}, {{1.0, 2.0}, {3.0, 4.0}}},
        {"overlapping", {{1.0, 2.0}}, {1.5, 3.0}, {{1.0, 3.0}}},
        {"touching", {{1.0, 2.0}}, {2.0, 2.5}, {{1.0, 2.5}}},
        {"inside", {{1.0, 4.0}}, {2.0, 3.0}, {{1.0, 4.0}}},
    };
    for (const auto& c : cases) {
        Ranges ranges = c.before;
        add_settling_interval(ranges, c.added);
        EXPECT_EQ(ranges, c.after) << c.name;
    }
    Ranges ranges{{1.0, 2.0}};
    // The start at 1.5 lies inside the last range, so a usable end would extend it. With a NaN end
    // the list must stay untouched.
    add_settling_interval(ranges, {1.5, kNan});
    EXPECT_EQ(ranges, (Ranges{{1.0, 2.0}}));
}

// The handle's wind change and animation-frame settling, merged, become ranges in D/U: with
// u 0.1 and 10 cells per D one step is 0.01 D/U. A window waits for a published batch, and
// one already seen adds nothing.
TEST(SettlingIntervals, TheHandlesSettlingWindowsBecomeRangesOfTheChart) {
    AppState state;
    state.solver = std::make_shared<SolverHandle>();
    SolverHandle& handle = *state.solver;
    ModelViews views;
    views.lattice_inflow_velocity = 0.1;
    views.cells_per_reference_length = 10.0;
    const std::optional<ViewsCopy> batch = ViewsCopy{views, 1};

    // A batch alone adds nothing; there must also be a wind change or an animation frame that
    // settles.
    update_settling_intervals(state, batch);
    EXPECT_TRUE(state.settling_intervals.empty()) << "no window yet";

    // At 0.01 D/U a step, steps 1000 to 3000 become the range from 10 to 30 D/U.
    handle.wind_change = WindChange{.count = 1, .wind_kmh = 150.0, .step = 1000, .settle_until = 3000.0};
    // Without a batch there is no scale to convert steps with. The window must not be marked as
    // seen here, or the next call, which has a batch, would skip it.
    update_settling_intervals(state, std::nullopt);
    EXPECT_TRUE(state.settling_intervals.empty()) << "waits for a batch";
    update_settling_intervals(state, batch);
    ASSERT_EQ(state.settling_intervals.size(), 1u);
    EXPECT_NEAR(state.settling_intervals[0].first, 10.0, 1e-12);
    EXPECT_NEAR(state.settling_intervals[0].second, 30.0, 1e-12);
    update_settling_intervals(state, batch);
    EXPECT_EQ(state.settling_intervals.size(), 1u) << "a window is turned into a range once";

    // An animation frame settling from step 2500 to 4000 starts inside the last range.
    handle.frame_count = 1;
    handle.frame_start_step = 2500;
    handle.frame_settle_until = 4000.0;
    update_settling_intervals(state, batch);
    ASSERT_EQ(state.settling_intervals.size(), 1u);
    EXPECT_NEAR(state.settling_intervals[0].second, 40.0, 1e-12);
    // The count covers both sources: one wind change and one animation frame.
    EXPECT_EQ(state.ramp_count_seen, 2u);
}

// ---- results ----

TEST(ResultsRows, DerivedResultsAt216KilometresPerHour) {
    AppState state;
    SetupSummary summary;
    summary.frontal_area = 0.5;
    state.setup_summary = summary;
    // Before averaging: q only. 216 km/h is 60 m/s: q = 0.6125 × 3600 = 2205 Pa.
    state.run_info = RunStats{};
    ResultsRows rows = results_rows(state, 216.0);
    EXPECT_FALSE(rows.available);
    ASSERT_EQ(rows.rows.size(), 1u);
    EXPECT_EQ(rows.rows[0], (std::pair<std::string, std::string>{"Dynamic pressure q",
                                                                 "2205 Pa at 216 km/h (reference for Cd/Cl)"}));
    // Averaged Cd 0.3 and drag 100 N: CdA 0.15 m², 100 N × 60 m/s = 6 kW.
    state.run_info = averaged_run(0.0);
    state.run_info->avg_cd = 0.3;
    state.run_info->avg_drag_n = 100.0;
    rows = results_rows(state, 216.0);
    EXPECT_TRUE(rows.available);
    EXPECT_EQ(rows.rows, (std::vector<std::pair<std::string, std::string>>{
                             {"Dynamic pressure q", "2205 Pa at 216 km/h (reference for Cd/Cl)"},
                             {"Drag area CdA", "0.1500 m²"},
                             {"Frontal area A", "0.5000 m² (reference for Cd/Cl)"},
                             {"Drag power", "6.00 kW at 216 km/h"},
                         }));
    // A live change to 150 km/h: the rows follow the wind last applied.
    state.run_speed_kmh = 150.0;
    // 150 km/h is 41.67 m/s, so q is 0.6125 × 1736.1 = 1063 Pa and the power is 100 N × 41.67 m/s
    // = 4.17 kW. The averaged drag stays as reported; the speed alone has changed.
    rows = results_rows(state, panel_speed_kmh(state));
    EXPECT_EQ(rows.rows[0].second, "1063 Pa at 150 km/h (reference for Cd/Cl)");
    EXPECT_EQ(rows.rows[3].second, "4.17 kW at 150 km/h");
    // Shown halves round away from zero: A and CdA of 0.03125 m² show 0.0313.
    summary.frontal_area = 0.03125;
    state.setup_summary = summary;
    state.run_info->avg_cd = 1.0;
    rows = results_rows(state, 216.0);
    EXPECT_EQ(rows.rows[1].second, "0.0313 m²");
    EXPECT_EQ(rows.rows[2].second, "0.0313 m² (reference for Cd/Cl)");
    // Without a plan, only q.
    state.setup_summary = std::unexpected(std::string("no plan"));
    EXPECT_EQ(results_rows(state, 216.0).rows.size(), 1u);
}

TEST(CsvNotice, ShownEightSecondsFromItsFirstDraw) {
    AppState state;
    // The notice text is still empty here, and without a text there is nothing to show or time.
    EXPECT_EQ(csv_notice_step(state, 3.0), CsvNoticeStep::None);
    state.csv_notice = "CSV saved: /tmp/a.csv";
    // A negative time marks a notice that has not been drawn yet. The answer is then Start, and
    // the eight seconds count from that first draw and not from when the text was set.
    state.csv_notice_time = -1.0;
    EXPECT_EQ(csv_notice_step(state, 3.0), CsvNoticeStep::Start);
    state.csv_notice_time = 3.0;
    EXPECT_EQ(csv_notice_step(state, 3.0), CsvNoticeStep::Show);
    EXPECT_EQ(csv_notice_step(state, 10.99), CsvNoticeStep::Show);
    // The limit itself no longer belongs to the display time: 3 + 8 = 11, so 10.99 still shows the
    // notice and 11.0 drops it.
    EXPECT_EQ(csv_notice_step(state, 11.0), CsvNoticeStep::Drop);
}

}  // namespace
}  // namespace kestrum
