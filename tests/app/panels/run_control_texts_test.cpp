// The texts of the run control bar and the status bar: the main button's label, when "Reset"
// shows, the step read-out, the cells' widths and their four texts.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "app/panels/control_bar.hpp"
#include "app/panels/status_bar.hpp"

namespace kestrum {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The phase is Averaging, so a run made here is past the settling phases and its progress text
// comes from the convergence fields.
RunStats run_at(std::uint64_t steps, double rate) {
    RunStats run;
    run.phase = RunPhase::Averaging;
    run.steps = steps;
    run.steps_per_second = rate;
    return run;
}

TEST(ControlBar, TheMainButtonReadsStartPauseOrContinue) {
    struct Case {
        bool wanted, run_info, grid_report;
        const char* label;
        bool reset;
    };
    // A wanted run reads "Pause" whatever else is known. Otherwise either sign of an earlier
    // start, run info or a grid report, is enough for "Continue", and "Start" is left for when
    // both are missing.
    const Case cases[] = {
        {false, false, false, "Start", false},
        {true, false, false, "Pause", false},  // wanted before the run has reported
        {true, true, true, "Pause", false},
        {false, true, true, "Continue", true},
        {false, false, true, "Continue", true},  // the grid came before the first batch
        {false, true, false, "Continue", true},
    };
    for (const Case& c : cases) {
        const auto label = main_button_label(c.wanted, c.run_info, c.grid_report);
        EXPECT_EQ(label, c.label) << c.wanted << c.run_info << c.grid_report;
        EXPECT_EQ(reset_shown(label, c.wanted), c.reset) << c.label;
    }
    // The click on "Pause" clears the wish before "Reset" is decided.
    EXPECT_TRUE(reset_shown("Pause", false));
    // "Reset" needs both conditions: a label other than "Start" and a run that is not wanted. Here
    // both fail.
    EXPECT_FALSE(reset_shown("Start", true));
}

TEST(ControlBar, TheReadOutGroupsTheStepsAndShowsTheRateOrPaused) {
    // Without a run the flag makes no difference: the read-out shows zeros and not "Paused".
    EXPECT_EQ(step_readout(std::nullopt, false), "0 steps \u00b7 0.0 steps/s");
    EXPECT_EQ(step_readout(std::nullopt, true), "0 steps \u00b7 0.0 steps/s");
    EXPECT_EQ(step_readout(run_at(1234567, 812.34), true), "1,234,567 steps \u00b7 812.3 steps/s");
    EXPECT_EQ(step_readout(run_at(1234567, 812.34), false), "1,234,567 steps \u00b7 Paused");
    // The rate is rounded to one decimal, not cut: 0.05 reads 0.1, where cutting would give 0.0.
    // 999 is the largest count without a comma.
    EXPECT_EQ(step_readout(run_at(999, 0.05), true), "999 steps \u00b7 0.1 steps/s");
}

TEST(ControlBar, TheRowIsTheWindowLess44PointsWithEdgesOnThirtySecondths) {
    EXPECT_FLOAT_EQ(control_row_width(0.0f, 1600.0f), 1556.0f);
    // Snapping comes before the 44 points are taken off: 0.01 × 32 = 0.32 goes to 0, and 1000.01 ×
    // 32 = 32000.32 goes to 32000, which is 1000 again, so 956 remains.
    EXPECT_FLOAT_EQ(control_row_width(0.01f, 1000.01f), 956.0f);
    // 1000.5 × 32 = 32016 is already whole, so the half point survives.
    EXPECT_FLOAT_EQ(control_row_width(0.0f, 1000.5f), 956.5f);
    EXPECT_FLOAT_EQ(control_row_width(0.0f, 1000.02f), 956.03125f) << "1000.02 lies nearer 1000 + 1/32";
}

TEST(StatusBar, CellWidthsFollowTheAvailableWidth) {
    constexpr float kSpacing = 8.0f;
    struct Case {
        float available;
        float progress, status, flow;
        float capacity_at_most;
    };
    // The full widths add up to 210 + 230 + 230 + 170 = 840, and the rows fit a scale of available
    // / 840 held between 0.2 and 1. 420 halves each width, 168 gives 0.2 (210 → 42), and 50 stays
    // at the widths of 168 instead of shrinking further.
    const Case cases[] = {
        {2000.0f, 210.0f, 230.0f, 230.0f, 170.0f},
        {841.0f, 210.0f, 230.0f, 230.0f, 170.0f},
        {420.0f, 105.0f, 115.0f, 115.0f, 85.0f},
        {168.0f, 42.0f, 46.0f, 46.0f, 34.0f},
        {50.0f, 42.0f, 46.0f, 46.0f, 34.0f},
    };
    for (const Case& c : cases) {
        const StatusBarWidths w = status_bar_widths(c.available, kSpacing);
        EXPECT_FLOAT_EQ(w.progress, c.progress) << c.available;
        EXPECT_FLOAT_EQ(w.status, c.status) << c.available;
        EXPECT_FLOAT_EQ(w.flow_through, c.flow) << c.available;
        // This is an upper bound because the capacity area gets what the other cells and the gaps
        // leave: at 841 that is 841 − 670 − 24 = 147, less than 170. The small tolerance absorbs
        // float rounding in the scaled widths.
        EXPECT_LE(w.capacity, c.capacity_at_most + 1e-4f) << c.available;
        // At 50 points the other cells alone need 134, so the remainder is negative and the width
        // has to stop at zero.
        EXPECT_GE(w.capacity, 0.0f);
    }
    // With room to spare the capacity area takes all 170 points.
    EXPECT_FLOAT_EQ(status_bar_widths(2000.0f, kSpacing).capacity, 170.0f);
    // It only takes what the cells leave: 900 − 670 − 3 × 8 = 206 → 170; 860 → 166.
    EXPECT_FLOAT_EQ(status_bar_widths(860.0f, kSpacing).capacity, 166.0f);
}

TEST(StatusBar, LongTextsAreCutWithAnEllipsis) {
    // The measuring function is passed in, so the cutting can be tested without a font and with
    // whole-number widths.
    const auto measure = [](std::string_view text) {
        // One point per character, counting "…" (three bytes) as one.
        float width = 0.0f;
        // UTF-8 continuation bytes have the form 10xxxxxx and add nothing; the lead byte has
        // already counted the character.
        for (const char ch : text) width += (static_cast<unsigned char>(ch) & 0xC0) == 0x80 ? 0.0f : 1.0f;
        return width;
    };
    // A text exactly as wide as the limit is left whole. The next case has to cut, and the
    // ellipsis counts towards the limit: six letters and "…" make 7.
    EXPECT_EQ(elided_text("Solving", 7.0f, measure), "Solving");
    EXPECT_EQ(elided_text("Solving 3D flow", 7.0f, measure), "Solvin\u2026");
    EXPECT_EQ(elided_text("a\u00b7b\u00b7c", 3.0f, measure), "a\u00b7\u2026") << "cut between characters, never in one";
    // The ellipsis is kept even where it is wider than the limit itself, so a cut text never
    // becomes empty.
    EXPECT_EQ(elided_text("Solving", 0.5f, measure), "\u2026");
}

StatusBarInput settling(RunPhase phase, double fraction) {
    StatusBarInput input;
    RunStats run;
    run.phase = phase;
    run.settle_fraction = fraction;
    input.run = run;
    return input;
}

// The change is a fraction of 1, shown as a percentage: 0.0123 reads 1.2 %. The ConvergenceState
// passed here is separate from the run's phase, and both have a WarmingUp value.
StatusBarInput converging(ConvergenceState state, std::uint32_t progress = 0, double change = 0.0) {
    StatusBarInput input;
    RunStats run = run_at(5000, 100.0);
    run.convergence = state;
    run.convergence_progress = progress;
    run.convergence_change = change;
    input.run = run;
    return input;
}

TEST(StatusBar, TheProgressCellShowsTheSettlingPhaseOrTheConvergence) {
    struct Case {
        StatusBarInput input;
        const char* text;
    };
    // Same phase and fraction as the "seamless" row, so the read-back flag alone accounts for the
    // different wording.
    StatusBarInput read_back = settling(RunPhase::SettlingAfterUpdate, 0.5);
    read_back.run->model_update_read_back = true;
    // Settling percentages are cut down and held between 0 and 99: 0.996 and 1.0 both read 99 %,
    // so the cell does not show 100 % while the phase lasts. A negative fraction or NaN reads 0 %.
    // Phase None gives no text, even with a fraction set.
    const Case cases[] = {
        {StatusBarInput{}, ""},
        {settling(RunPhase::WarmingUp, 0.996), "Startup ramp \u00b7 99 %"},
        {settling(RunPhase::WarmingUp, 1.0), "Startup ramp \u00b7 99 %"},
        {settling(RunPhase::WarmingUp, 0.424), "Startup ramp \u00b7 42 %"},
        {settling(RunPhase::WarmingUp, -0.2), "Startup ramp \u00b7 0 %"},
        {settling(RunPhase::WarmingUp, kNaN), "Startup ramp \u00b7 0 %"},
        {settling(RunPhase::SettlingAfterSpeedChange, 0.25), "Settling after speed change \u00b7 25 %"},
        {settling(RunPhase::SettlingAfterUpdate, 0.5), "Settling after model update (seamless) \u00b7 50 %"},
        {read_back, "Settling after model update (flow read back) \u00b7 50 %"},
        {converging(ConvergenceState::WarmingUp, 42), "Converging \u00b7 42 %"},
        {converging(ConvergenceState::Measuring), "Converging \u00b7 collecting data"},
        {converging(ConvergenceState::Converged), "Converged \u2713"},
        {converging(ConvergenceState::NotConverged, 0, 0.0123), "Converging \u00b7 Cd still changing 1.2 %"},
        {settling(RunPhase::None, 0.3), ""},
    };
    for (const Case& c : cases) EXPECT_EQ(progress_text(c.input), c.text);
}

TEST(StatusBar, TheStatusCellTakesTheFirstRuleThatApplies) {
    struct Case {
        const char* name;
        StatusBarInput input;
        const char* text;
    };
    // Each row starts from a default StatusBarInput and sets just the fields its rule needs, so
    // what it leaves out counts as absent.
    const auto with = [](auto change) {
        StatusBarInput input;
        change(input);
        return input;
    };
    // The rows follow the order of precedence: an opened recording, then a playing freeze loop,
    // the status line, and last the state of the run. Several rows also fill in a lower-ranking
    // field to show that it loses.
    const Case cases[] = {
        {"nothing", {}, ""},
        {"recording all loaded", with([](auto& i) { i.opened_recording = std::pair{500u, 500u}; }),
         "Recording \u00b7 500 frames \u00b7 all loaded"},
        {"recording loading", with([](auto& i) {
             // The pair is total frames, then loaded frames. With 120 of 500 the loaded count is
             // shown; once both are equal the text says "all loaded".
             i.opened_recording = std::pair{500u, 120u};
             i.status = "ignored";
         }),
         "Recording \u00b7 500 frames \u00b7 loaded 120"},
        {"freeze while running", with([](auto& i) {
             i.freeze_playing = true;
             i.freeze_stored = std::pair{37u, 64u};
             i.run_wanted = true;
             i.run = run_at(10, 1.0);
         }),
         "Freeze playback \u00b7 37 frames \u00b7 solver keeps running"},
        {"freeze paused", with([](auto& i) {
             i.freeze_playing = true;
             i.freeze_stored = std::pair{37u, 64u};
         }),
         "Freeze playback \u00b7 37 frames"},
        {"freeze playing without a loop", with([](auto& i) {
             // Playing alone is not enough: with no stored loop there is no frame count to show,
             // and the status line gets its turn.
             i.freeze_playing = true;
             i.status = "Changes discarded";
         }),
         "Changes discarded"},
        {"status line", with([](auto& i) {
             i.status = "Preparing mesh and solver...";
             i.run_wanted = true;
         }),
         "Preparing mesh and solver..."},
        {"animation frame while running", with([](auto& i) {
             // A message with an animation frame number does not count as a status line. The cell
             // falls through to the run's state, or to nothing when there is no run.
             i.status = "Animation: frame 3";
             i.run_wanted = true;
             i.run = run_at(10, 1.0);
         }),
         "Solving 3D flow"},
        {"paused", with([](auto& i) { i.run = run_at(10, 1.0); }), "Paused"},
        {"animation frame before a run", with([](auto& i) { i.status = "Animation: frame 3"; }), ""},
    };
    for (const Case& c : cases) EXPECT_EQ(status_cell_text(c.input), c.text) << c.name;
}

// The status cell shows an action's message while there is one and the scene's own text
// otherwise, so the start text, "Model loaded" or a run's error come back once no message is left.
TEST(StatusBar, TheStatusCellShowsTheMessageElseTheSceneText) {
    struct Case {
        const char* scene;
        const char* message;
        bool running;
        const char* text;
    };
    // Of the two "Animation:" messages, just the one with a frame number gives way to "Solving 3D
    // flow"; the settling message is shown as it stands.
    const Case cases[] = {
        {"Load a model (STL file) to start", "", false, "Load a model (STL file) to start"},
        {"Model loaded \u00b7 press Start", "Save cancelled.", false, "Save cancelled."},
        {"", "Save failed: disk full", true, "Save failed: disk full"},
        {"", "Animation: settling before playback \u00b7 77 %", true,
         "Animation: settling before playback \u00b7 77 %"},
        {"", "Animation: frame 2 of 3", true, "Solving 3D flow"},
        {"", "", true, "Solving 3D flow"},
        {"Pausing after the current batch...", "", true, "Pausing after the current batch..."},
    };
    for (const Case& c : cases) {
        AppState state = default_app_state();
        state.scene_status = c.scene;
        state.status_message = c.message;
        state.run_wanted = c.running;
        if (c.running) state.run_info = RunStats{};
        EXPECT_EQ(status_cell_text(status_bar_input(state)), c.text) << c.scene << " | " << c.message;
        drop_app_state(state);
    }
}

TEST(StatusBar, TheFlowThroughCellIsMeasuredEstimatedOrADash) {
    struct Case {
        std::optional<double> measured;  // seconds per flow-through of the run
        std::optional<double> planned;
        bool rate_measured;
        const char* text;
    };
    // A positive measured time wins over the plan; 0.0 falls back to it. Times below ten seconds
    // keep one decimal (9.96 reads 10.0), longer ones are whole seconds, and 95 s already reads as
    // minutes: 95 / 60 = 1.58, so 2. The tie 4.25 goes up to 4.3. A plan that is zero, negative or
    // not finite gives the dash.
    const Case cases[] = {
        {9.96, std::nullopt, false, "\u2248 10.0 s / flow-through"},
        {12.4, 30.0, true, "\u2248 12 s / flow-through"},
        {0.0, 30.0, true, "\u2248 30 s / flow-through (estimate)"},  // no rate measured yet in this run
        {std::nullopt, 95.0, false, "\u2248 2 min / flow-through (rough estimate)"},
        {std::nullopt, 95.0, true, "\u2248 2 min / flow-through (estimate)"},
        {std::nullopt, 89.96, true, "\u2248 90 s / flow-through (estimate)"},
        {std::nullopt, 4.25, false, "\u2248 4.3 s / flow-through (rough estimate)"},
        {std::nullopt, 0.0, true, "\u2248 \u2014 / flow-through"},
        {std::nullopt, -3.0, true, "\u2248 \u2014 / flow-through"},
        {std::nullopt, kInf, true, "\u2248 \u2014 / flow-through"},
        {std::nullopt, kNaN, true, "\u2248 \u2014 / flow-through"},
        {std::nullopt, std::nullopt, true, "\u2248 \u2014 / flow-through"},
    };
    for (const Case& c : cases) {
        StatusBarInput input;
        // A row without a measured time has no run at all, which differs from the row whose run
        // reports 0.0.
        if (c.measured) {
            RunStats run = run_at(100, 10.0);
            run.seconds_per_flow_through = *c.measured;
            input.run = run;
        }
        input.planned_flow_through_s = c.planned;
        input.rate_measured = c.rate_measured;
        EXPECT_EQ(flow_through_text(input), c.text);
    }
}

TEST(StatusBar, ThePlaybackCapacityReadsWholeFramesOrADash) {
    EXPECT_EQ(playback_capacity_text(256.0), "Playback: 256 frames");
    EXPECT_EQ(playback_capacity_text(2.0), "Playback: 2 frames");
    EXPECT_EQ(playback_capacity_text(std::nullopt), "Playback: \u2014 frames");
}

TEST(StatusBar, TheCapacityComesFromTheLoopThenTheGridThenThePlan) {
    AppState state = default_app_state();
    EXPECT_FALSE(status_bar_input(state).capacity.has_value());
    SetupSummary plan;
    plan.total_cells = 1000000;
    plan.gpu_bytes = 100000000;
    state.setup_summary = plan;
    const auto from_plan = status_bar_input(state).capacity;
    ASSERT_TRUE(from_plan.has_value());
    // Just the range is checked, so the test does not depend on how the capacity is worked out
    // from the plan's cells and bytes.
    EXPECT_GE(*from_plan, 2.0);
    EXPECT_LE(*from_plan, 256.0);
    // The second number of the pair is the capacity; the 5 frames stored so far must not be taken
    // for it.
    state.freeze_stored = std::pair{std::uint64_t{5}, std::uint64_t{77}};
    EXPECT_EQ(status_bar_input(state).capacity, 77.0) << "the loop's own capacity comes first";
    state.setup_summary = std::unexpected(std::string("refused"));
    // The loop has to go as well, or its 77 would still answer and the refused plan would not be
    // tested.
    state.freeze_stored.reset();
    EXPECT_FALSE(status_bar_input(state).capacity.has_value()) << "a refused plan counts as absent";
    drop_app_state(state);
}

}  // namespace
}  // namespace kestrum
