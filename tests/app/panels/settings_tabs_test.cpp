// The Settings panel's texts: the navigation hints, the priority label, the memory line, the
// flow-data estimate of a recording and the Freeze part of the save option.
#include "app/panels/settings_tabs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "../fresh_gpu_memory_figures.hpp"
#include "app/panels/settings_panel.hpp"

namespace kestrum {
namespace {

// Checks the texts and estimates behind the Settings panel by calling the functions that build
// them, without drawing a GUI frame. Most tests walk a table of inputs and expected results and
// print the failing row's input. The flow-data tests build Settings and a SetupSummary through two
// small helpers; they check the numbers in FlowDataEstimate first, then the line made from them,
// and last the whole way from an AppState.
TEST(SettingsTexts, PriorityLabelsGiveThePacedFrameRateAndViewShare) {
    struct Case {
        double prio;
        const char* tail;
    };
    // 60 − 45 p frames/s; share 0.1 · 0.4^(1.5 p) up to 2/3, then 0.04 · 2^(−6 (p − 2/3)).
    const Case cases[] = {
        {0.0, "max 60 frames/s \u00b7 view may cost 10 %"},
        {0.5, "max 38 frames/s \u00b7 view may cost 5 %"},
        {2.0 / 3.0, "max 30 frames/s \u00b7 view may cost 4 %"},
        {1.0, "max 15 frames/s \u00b7 view may cost 1 %"},
        {-0.5, "max 60 frames/s \u00b7 view may cost 10 %"},
        {1.5, "max 15 frames/s \u00b7 view may cost 1 %"},
    };
    // Values of p outside 0 to 1 give the same text as the nearer end. Both figures are rounded to
    // whole numbers: p = 0.5 gives 60 − 22.5 = 37.5, shown as 38, and a share of 0.1 · 0.4^0.75 ≈
    // 0.0503, shown as 5 %. The two branches of the share meet at p = 2/3 with 4 %.
    for (const Case& c : cases) {
        EXPECT_EQ(priority_label(c.prio), std::string("Priority: smooth view \u2194 solver speed \u00b7 ") + c.tail)
            << c.prio;
    }
}

TEST(SettingsTexts, EveryNavigationPresetHasItsHintAndUnknownOnesTheDefault) {
    // The lookup is case-sensitive: "maya" finds its own hint, while "Maya" gets the default like
    // an unknown name.
    const std::pair<const char*, const char*> cases[] = {
        {"default", "Left-drag = orbit \u00b7 right/middle-drag or Shift+left-drag = pan \u00b7 wheel = zoom"},
        {"blender", "Middle-drag = orbit \u00b7 Shift+middle = pan \u00b7 Ctrl+middle or wheel = zoom"},
        {"rhino", "Right-drag = rotate \u00b7 Shift+right-drag = pan \u00b7 Ctrl+right-drag or wheel = zoom"},
        {"fusion", "Shift+middle-drag = orbit \u00b7 middle-drag = pan \u00b7 wheel = zoom"},
        {"solidworks", "Middle-drag = rotate \u00b7 Ctrl+middle = pan \u00b7 Shift+middle or wheel = zoom"},
        {"maya", "Alt+left = tumble \u00b7 Alt+middle = track \u00b7 Alt+right or wheel = dolly"},
        {"Maya", "Left-drag = orbit \u00b7 right/middle-drag or Shift+left-drag = pan \u00b7 wheel = zoom"},
        {"", "Left-drag = orbit \u00b7 right/middle-drag or Shift+left-drag = pan \u00b7 wheel = zoom"},
    };
    for (const auto& [preset, hint] : cases) EXPECT_EQ(navigation_hint(preset), hint) << preset;
    // Every preset the combo box offers is one of the table's.
    for (const SettingOption& option : kNavPresetOptions) {
        // The check runs one way: a preset offered without a row here fails, so a new one needs
        // its hint added above. Rows that are not offered are no error.
        const bool listed = std::ranges::any_of(cases, [&](const auto& c) { return option.value == c.first; });
        EXPECT_TRUE(listed) << option.value;
    }
}

TEST(SettingsTexts, TheDetectionLineNamesWhatIsKnown) {
    struct Case {
        const char* what;
        MemoryReadings readings;
        const char* line;
    };
    // Total and free bytes, shown in units of 10^9: 16'000'000'000 becomes 16 GB, 9'400'000'000
    // becomes 9.4 GB.
    const platform::SystemMemory ram{16'000'000'000, 9'400'000'000};
    const Case cases[] = {
        {"no budget query",
         {2.1, std::nullopt, ram, 1.6, 8.4},
         "Detected: 2.1 GB GPU \u00b7 16 GB RAM (9.4 GB free). Using up to 1.6 GB GPU and 8.4 GB RAM."},
        {"the driver's budget",
         {8.0, GpuMemoryFigures{6'500'000'000, 1'300'000'000}, ram, 6.0, 8.4},
         "Detected: 8.0 GB GPU (the driver allows 6.5 GB now, 1.3 GB in use) \u00b7 16 GB RAM (9.4 GB free). "
         "Using up to 6.0 GB GPU and 8.4 GB RAM."},
        {"nothing known",
         {std::nullopt, std::nullopt, std::nullopt, 8.0, 8.0},
         "Detected: GPU memory unknown \u00b7 RAM unknown. Using up to 8.0 GB GPU and 8.0 GB RAM."},
    };
    for (const Case& c : cases) EXPECT_EQ(memory_detection_line(c.readings), c.line) << c.what;
}

TEST(SettingsTexts, TheLineUsesTheDetectedMemoryLessHalfAGigabyteCappedByTheUser) {
    test::FreshGpuMemoryFigures fresh;
    struct Case {
        std::optional<double> detected;
        double user_gb;
        double budget;
        const char* starts;
    };
    const Case cases[] = {
        {2.1, 0.0, 1.6, "Detected: 2.1 GB GPU \u00b7 "},
        {2.1, 1.0, 1.0, "Detected: 2.1 GB GPU \u00b7 "},
        {std::nullopt, 0.0, 8.0, "Detected: GPU memory unknown \u00b7 "},
        {std::nullopt, 3.0, 3.0, "Detected: GPU memory unknown \u00b7 "},
    };
    for (const Case& c : cases) {
        // The detected figure stays set between calls, so the rows that expect "unknown" would
        // still see the 2.1 GB of the rows before them.
        clear_detected_gpu_memory();
        if (c.detected) set_detected_gpu_memory_gb(*c.detected);
        // A user limit of 0 means no limit: 2.1 − 0.5 = 1.6 GB. A limit of 1.0 is lower and wins.
        // With nothing detected the budget is 8 GB, or the user's 3.
        const MemoryReadings readings = current_memory_readings(c.user_gb, 0.0);
        EXPECT_NEAR(readings.gpu_budget_gb, c.budget, 1e-12) << c.user_gb;
        EXPECT_TRUE(memory_detection_line(readings).starts_with(c.starts)) << memory_detection_line(readings);
    }
}

Settings settings_with(const char* solver, double rec_every, double clip_every) {
    Settings s;
    // EXPECT rather than ASSERT, which GoogleTest allows only in functions returning void. A
    // rejected solver name fails the test, but the helper still returns the settings.
    EXPECT_TRUE(s.solver_mode.set(solver));
    s.rec_every = rec_every;
    s.clip_every = clip_every;
    return s;
}

SetupSummary plan_with(std::uint64_t levels, double updates_per_step) {
    SetupSummary plan;
    plan.refinement_levels = levels;
    plan.updates_per_step = updates_per_step;
    return plan;
}

TEST(FlowDataEstimate, StepsPerFrameComeFromRecEveryThenClipEveryThenTheFinestCell) {
    struct Case {
        const char* solver;
        double rec_every;
        double clip_every;
        std::uint64_t levels;
        double steps;
    };
    const Case cases[] = {
        {"mid", 0.0, 0.0, 3, 4.0},       // 2 / (8 · 0.06) = 4.17
        {"fast", 0.0, 0.0, 0, 33.0},     // 2 / 0.06 = 33.3
        {"precise", 0.0, 0.0, 2, 13.0},  // 2 / (4 · 0.04) = 12.5, half away from zero
        {"precise", 0.0, 0.0, 6, 1.0},   // 0.78, at least 1
        {"mid", 10.5, 7.0, 3, 11.0},
        {"mid", 0.2, 7.0, 3, 1.0},
        {"mid", 0.0, 7.0, 3, 7.0},
    };
    // A rec_every above 0 wins over clip_every. The result is rounded with halves away from zero
    // and kept at 1 or more, so 10.5 gives 11 and 0.2 gives 1. With both at 0 it is 2 / (2^levels
    // · c), where c is 0.06 for Fast and Mid and 0.04 for Precise.
    for (const Case& c : cases) {
        const FlowDataEstimate e = flow_data_estimate(settings_with(c.solver, c.rec_every, c.clip_every),
                                                      plan_with(c.levels, 1e6), std::nullopt, {}, 1e6);
        EXPECT_EQ(e.steps_per_frame, c.steps) << c.solver << " " << c.rec_every << " " << c.clip_every;
    }
}

TEST(FlowDataEstimate, AMeasuredStepRateWinsOverTheTableAndDefaultsStandInForNone) {
    struct Case {
        const char* what;
        const char* solver;
        std::optional<double> measured;
        // Updates per second in the order Fast, Mid, Precise. A row's {} leaves zeros, which count
        // as no rate and bring in the defaults.
        std::array<double, 3> rates;
        double updates_per_step;
        double steps_per_second;
    };
    const Case cases[] = {
        {"measured steps", "fast", 250.0, {3e9, 2e9, 1e9}, 1e6, 250.0},
        {"a zero measurement", "fast", 0.0, {3e9, 2e9, 1e9}, 1e6, 3000.0},
        {"the table's Mid", "mid", std::nullopt, {3e9, 2e9, 1e9}, 1e6, 2000.0},
        {"the table's Precise", "precise", std::nullopt, {3e9, 2e9, 1e9}, 1e6, 1000.0},
        {"Fast default", "fast", std::nullopt, {}, 1e6, 1500.0},
        {"Mid default", "mid", std::nullopt, {}, 1e6, 1000.0},
        {"Precise default", "precise", std::nullopt, {}, 1e6, 600.0},
        {"at least one update a step", "fast", std::nullopt, {}, 0.5, 1.5e9},
    };
    // Without a usable measurement the speed is the rate over the updates per step: 3e9 / 1e6 =
    // 3000. The defaults work out as 1.5e9, 1e9 and 6e8. The divisor is kept at 1 or more, so 0.5
    // updates a step gives 1.5e9, not 3e9.
    for (const Case& c : cases) {
        const FlowDataEstimate e = flow_data_estimate(settings_with(c.solver, 4.0, 0.0),
                                                      plan_with(2, c.updates_per_step), c.measured, c.rates, 1e6);
        EXPECT_DOUBLE_EQ(e.steps_per_second, c.steps_per_second) << c.what;
    }
}

TEST(FlowDataEstimate, TheLineShowsFrameSizeRateAndLimit) {
    FlowDataEstimate e;
    e.frame_bytes = 8e6;
    e.steps_per_second = 100.0;
    e.steps_per_frame = 4.0;
    e.limit_gb = 20.0;
    // 100 steps/s · 8 MB · 60 s / 4 steps = 12 GB a minute.
    EXPECT_EQ(flow_data_estimate_line(e),
              "Flow data \u2248 8.0 MB per frame \u00b7 up to \u2248 12.0 GB per minute at the current speed, less if "
              "the disk cannot keep up (limit 20 GB, then the oldest frames go).");
}

// From the application state: the run plan's cells as full-resolution Freeze frames (8 bytes
// a cell), the run's measured rate, and no line without a plan.
TEST(FlowDataEstimate, TheStateGivesTheLineOnlyWithARunPlan) {
    AppState state = default_app_state();
    ASSERT_TRUE(state.settings.clip_res.set("1"));
    state.settings.rec_every = 4.0;
    EXPECT_FALSE(flow_data_estimate_text(state));
    // The optional now holds a value, but that value is an error, so testing the optional alone
    // would take it for a plan.
    state.setup_summary.emplace(std::unexpected(std::string("Wind speed must be 30–330 km/h")));
    EXPECT_FALSE(flow_data_estimate_text(state));
    SetupSummary plan = plan_with(1, 2e6);
    plan.total_cells = 1'000'000;
    plan.gpu_bytes = 500'000'000;
    state.setup_summary.emplace(plan);
    state.run_info.emplace();
    // The measured rate must win here: at 2e6 updates a step the default rates would give 300 to
    // 750 steps/s, and so 36 to 90 GB a minute instead of 12.
    state.run_info->steps_per_second = 100.0;
    const auto line = flow_data_estimate_text(state);
    ASSERT_TRUE(line);
    EXPECT_TRUE(line->starts_with("Flow data \u2248 8.0 MB per frame \u00b7 up to \u2248 12.0 GB per minute")) << *line;
}

TEST(SettingsTexts, TheFreezeSaveOptionTellsTheLoopsFramesAndSize) {
    const std::string base = "Include Freeze loop (saved as a recording in the project)";
    using Loop = std::optional<std::pair<std::uint64_t, std::uint64_t>>;
    // Sizes below 10^9 bytes are shown as whole MB, so 999'400'000 stays 999 MB; 1'500'000'000 is
    // shown in GB with one decimal.
    const std::pair<Loop, std::string> cases[] = {
        {std::nullopt, base},
        {std::pair{120u, 850'000'000u}, base + " \u00b7 120 frames, 850 MB"},
        {std::pair{120u, 1'500'000'000u}, base + " \u00b7 120 frames, 1.5 GB"},
        {std::pair{2u, 999'400'000u}, base + " \u00b7 2 frames, 999 MB"},
    };
    for (const auto& [loop, label] : cases) EXPECT_EQ(include_freeze_label(loop), label);
}

TEST(SettingsTexts, TheScrollAreaLeaves235PointsAndKeepsAtLeast200) {
    const std::pair<float, float> cases[] = {{1024.0f, 789.0f}, {950.0f, 715.0f}, {436.0f, 201.0f},
                                             {435.0f, 200.0f},  {300.0f, 200.0f}, {800.01f, 565.0f}};
    // The height is max(200, screen − 235): 435 points give exactly 200, and 300 would leave only
    // 65. The row for 800.01 expects 565, not 565.01, so the result is a whole number; the
    // tolerance of EXPECT_FLOAT_EQ is far too small to hide the difference.
    for (const auto& [screen, height] : cases) EXPECT_FLOAT_EQ(settings_scroll_height(screen), height) << screen;
}

}  // namespace
}  // namespace kestrum
