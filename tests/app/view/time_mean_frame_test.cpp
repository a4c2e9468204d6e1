// The time means in the frame without a GPU: the keys and start of the means, the budget of
// the Flow 2 mean, the display clocks, the source table of the view, the fade into the Flow 2
// mean, the status and playback-rate texts, and the screenshot's wait for 40 samples.
#include "app/view/time_mean_frame.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "app/shell/app_state.hpp"
#include "app/shell/automation_outputs.hpp"
#include "app/view/early_mean.hpp"
#include "app/view/particle_pacing.hpp"

namespace kestrum {
namespace {

using std::chrono::milliseconds;

// Builds views that carry sizes and scales only: each level gets the same dims and no buffers, so
// the rules for size, source and key can run without a GPU device. Every level has the full nx ×
// ny × nz cells, so the cell count grows in proportion to the level count.
ModelViews grid(std::uint32_t nx, std::uint32_t ny, std::uint32_t nz, std::size_t levels = 1) {
    ModelViews v;
    for (std::size_t k = 0; k < levels; ++k) {
        ModelLevelView level;
        level.dims = {nx, ny, nz};
        v.levels.push_back(level);
    }
    v.coarse_dims = {nx, ny, nz};
    v.cells_per_reference_length = 10.0;
    v.lattice_inflow_velocity = 0.05;
    return v;
}

TEST(TimeMeanKey, ARampWindowShiftsItsCountIntoTheKeyAndSetsTheStart) {
    // Without a window the model key passes through unchanged and the mean starts at step 0.
    EXPECT_EQ(time_mean_key(0x1234, std::nullopt), 0x1234u);
    EXPECT_EQ(time_mean_start(std::nullopt), 0u);
    const MergedStepWindow one{1, 500, 80}, two{2, 900, 40};
    // The key's low digits lie below bit 40, so the XOR keeps both parts apart: count 1 gives
    // 0x10000001234. A key that already used bits from 40 up would mix with the count.
    EXPECT_EQ(time_mean_key(0x1234, one), (std::uint64_t{1} << 40) ^ 0x1234);
    EXPECT_EQ(time_mean_key(0x1234, two), (std::uint64_t{2} << 40) ^ 0x1234);
    EXPECT_NE(time_mean_key(0x1234, one), time_mean_key(0x1234, two));  // a new ramp, a new mean
    // The start is the sum of the window's last two values, 500 + 80.
    EXPECT_EQ(time_mean_start(one), 580u);
}

// Two separate limits apply. One buffer of a level takes 16 bytes a cell and must fit the given
// limit, while the cells of all levels together must fit a fixed budget.
TEST(MeanFieldsFit, TheBufferLimitPerLevelAndTheBudgetOfAllLevels) {
    struct Case {
        const char* name;
        ModelViews views;
        std::uint64_t limit;
        bool fits;
    };
    // The limit of 2^40 bytes takes the buffer rule out of play, so only the budget can refuse
    // those cases. Both limits include their own value: 256³ cells × 16 bytes is exactly 268435456
    // and still fits, while one byte less than 100³ × 16 does not. The two-level case has 10485760
    // cells a level, which would pass alone, but 20971520 together.
    const Case cases[] = {
        {"small", grid(100, 100, 100), 268435456, true},
        {"16 MiB of cells exactly at the budget", grid(256, 256, 256), 268435456, true},
        {"20 million cells: 640 MB", grid(400, 250, 200), std::uint64_t{1} << 40, false},
        {"two levels over the budget together", grid(256, 256, 160, 2), std::uint64_t{1} << 40, false},
        {"a level over the buffer limit", grid(100, 100, 100), 100 * 100 * 100 * 16 - 1, false},
    };
    for (const Case& c : cases) EXPECT_EQ(mean_fields_fit(c.views, c.limit), c.fits) << c.name;
}

TEST(DisplayClock, AdvancesOnlyWhileAllowedAndForgetsItsInstantOtherwise) {
    // The instants are made up and passed in, so the test needs no sleeping and gives the same
    // result on each run.
    const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    PlaybackClock clock;
    run_display_clock(clock, true, 1.0, 200.0, t0);
    // The first call only records its instant. This one adds 0.1 s × 0.67 × 200 = 13.4 steps.
    run_display_clock(clock, true, 1.0, 200.0, t0 + milliseconds(100));
    EXPECT_NEAR(clock.total, 0.1 * 0.67 * 200.0, 1e-9);
    // A call that is not allowed clears the instant and the carried fraction but leaves the total,
    // so the display stays where it was.
    run_display_clock(clock, false, 1.0, 200.0, t0 + milliseconds(200));
    EXPECT_FALSE(clock.last_call);
    EXPECT_EQ(clock.carry, 0.0);
    // Back on: the first frame only starts the clock again, nothing of the pause is made up.
    const double before = clock.total;
    // Had the old instant survived, this call would see 800 ms since the last allowed one and
    // could jump by up to 107.2 steps.
    run_display_clock(clock, true, 1.0, 200.0, t0 + milliseconds(900));
    EXPECT_EQ(clock.total, before);
}

TEST(MeanFlowStatus, FollowsTheRunAndTheSamples) {
    // The samples flag has no effect until the run has started; the empty text at the end means
    // there is nothing to wait for.
    EXPECT_EQ(mean_flow_status_text(false, false), "Start the simulation first");
    EXPECT_EQ(mean_flow_status_text(false, true), "Start the simulation first");
    EXPECT_EQ(mean_flow_status_text(true, false), "Waiting for flow samples");
    EXPECT_EQ(mean_flow_status_text(true, true), "");
}

TEST(PlaybackRateText, FinestStepsAndTheFreezeLoopsParts) {
    struct Case {
        const char* name;
        std::size_t levels;
        double play_speed;
        std::optional<FreezeRate> freeze;
        std::string text;
    };
    // 10 MB frames: 160 stored frames a second; 2 steps a frame give 320 coarse steps a second.
    const FreezeRate loop{1.0, 2.0, 10000000, false};
    // The rate is 10^play_speed coarse steps a second, doubled for each level above the first: 10³
    // × 4 = 4000, and 10^2.5 gives 316. The smooth limit scales the same way, 320 × 4 = 1280, and
    // shows only when the rate exceeds it, so 100 against 320 adds nothing. A ratio of 0 leaves
    // out the real-time part, and loading replaces the smooth part.
    const Case cases[] = {
        {"three levels", 3, 3.0, std::nullopt, "4000 finest steps/s"},
        {"one level", 1, 2.0, std::nullopt, "100 finest steps/s"},
        {"over the smooth limit", 3, 3.0, loop,
         "4000 finest steps/s · 1× real time · smooth up to 1280 finest steps/s"},
        {"within the limit", 1, 2.0, FreezeRate{0.1, 2.0, 10000000, false}, "100 finest steps/s · 1/10× real time"},
        {"loading, no ratio", 1, 2.0, FreezeRate{0.0, 2.0, 0, true}, "100 finest steps/s · loading frames"},
        {"frames of no size: 60 a second", 1, 2.5, FreezeRate{0.0, 2.0, 0, false},
         "316 finest steps/s · smooth up to 120 finest steps/s"},
    };
    for (const Case& c : cases) EXPECT_EQ(playback_rate_text(c.levels, c.play_speed, c.freeze), c.text) << c.name;
}

// The settings of a view mode and, for that mode, its flow option.
Settings view(std::string_view mode, std::string_view flow = {}) {
    Settings s;
    s.view_mode.set(mode);
    // Without a flow the mode keeps the default option of Settings. A flow given for a mode not
    // listed below is ignored.
    if (flow.empty()) return s;
    if (mode == "lines") s.lines_flow.set(flow);
    if (mode == "vortex") s.vortex_flow.set(flow);
    if (mode == "smoke") s.particle_flow.set(flow);
    return s;
}

TEST(ViewSource, TheFirstRuleThatAppliesWins) {
    const ModelViews batch = grid(8, 8, 8);
    TimeMeanState avg;
    avg.key = 0x50;
    // The average counts as having samples through update_count, the Flow 2 mean through its
    // updated flag. The two empty states leave these at their defaults.
    avg.update_count = 3;
    TimeMeanState avg_empty;
    avg_empty.key = 0x51;
    EarlyMeanState early;
    early.key = 0x60;
    early.updated = true;
    EarlyMeanState early_empty;
    early_empty.key = 0x61;
    TimeMeanFrame clocks;
    // The three totals differ so that a mixed-up clock shows, and their fractions show that the
    // source time is cut, not rounded: 92.9 becomes 92.
    clocks.vortex_avg_clock.total = 70.6;
    clocks.flow1_clock.total = 81.2;
    clocks.flow2_clock.total = 92.9;
    const SliceSource freeze{&batch, 5 ^ kFreezeSourceBit, 33};

    struct Case {
        const char* name;
        Settings settings;
        bool freeze = false;
        const TimeMeanState* avg = nullptr;
        const EarlyMeanState* early = nullptr;
        bool batch = true;
        std::optional<std::pair<std::uint64_t, std::uint64_t>> source;  // (key, time)
        const ModelViews* views = nullptr;
    };
    const std::uint64_t model = 0x40, step = 12;
    // Vortex falls back to the live batch when its mean has no samples, but streamlines and Flow 2
    // then give no source at all. Each mean or replayed flow flips its own high bit in the key, so
    // the same fields under another use count as another source. Streamlines on the mean take the
    // live step as their time, not a display clock.
    const Case cases[] = {
        {"Freeze playback", view("vortex", "avg"), true, &avg, nullptr, true, {{5 ^ kFreezeSourceBit, 33}}, &batch},
        {"vortex on the mean", view("vortex", "avg"), false, &avg, nullptr, true,
         {{0x50 ^ (std::uint64_t{1} << 59), 70}}, &avg.fields.views},
        {"vortex on a mean without samples", view("vortex", "avg"), false, &avg_empty, nullptr, true,
         {{model, step}}, &batch},
        {"streamlines on the mean", view("lines", "avg"), false, &avg, nullptr, true,
         {{0x50 ^ (std::uint64_t{1} << 60), step}}, &avg.fields.views},
        {"streamlines on a mean without samples", view("lines", "avg"), false, &avg_empty, nullptr, true,
         std::nullopt},
        {"streamlines, no mean", view("lines", "avg"), false, nullptr, nullptr, true, std::nullopt},
        {"live slice", view("slice"), false, nullptr, nullptr, true, {{model, step}}, &batch},
        {"live smoke", view("smoke", "live"), false, nullptr, nullptr, true, {{model, step}}, &batch},
        {"Flow 1", view("smoke", "flow1"), false, nullptr, nullptr, true,
         {{model ^ (std::uint64_t{1} << 62), 81}}, &batch},
        {"Flow 2", view("smoke", "early"), false, nullptr, &early, true,
         {{0x60 ^ (std::uint64_t{1} << 63), 92}}, &early.fields.views},
        {"Flow 2 without output", view("smoke", "early"), false, nullptr, &early_empty, true, std::nullopt},
        {"Flow 2 too large: no mean", view("smoke", "early"), false, nullptr, nullptr, true, std::nullopt},
        {"no batch", view("slice"), false, nullptr, nullptr, false, std::nullopt},
    };
    for (const Case& c : cases) {
        ViewSourceInputs in;
        if (c.freeze) in.freeze = freeze;
        in.modes = mean_flow_modes(c.settings);
        in.batch = c.batch ? &batch : nullptr;
        in.model_key = model;
        in.step = step;
        in.avg = c.avg;
        in.early = c.early;
        in.clocks = &clocks;
        const auto source = choose_view_source(in);
        // This must be an ASSERT: the lines below dereference c.source, which is empty whenever no
        // source is expected.
        ASSERT_EQ(source.has_value(), c.source.has_value()) << c.name;
        if (!source) continue;
        EXPECT_EQ(source->key, c.source->first) << c.name;
        EXPECT_EQ(source->time, c.source->second) << c.name;
        // Compared by address, which tells the mean's own views from the live batch.
        EXPECT_EQ(source->views, c.views) << c.name;
    }
}

TEST(Flow2Fade, ReachesHalfWayAtNineFlowThroughsAndRestartsWithItsSource) {
    // u = 0.05 and 10 cells a D: one D/U is 200 steps.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> fade;
    const std::uint64_t key = 0x60 ^ kMeanFlowSourceBit;
    // The first call with an empty state stores the key and step 100 as the start, so it returns 0
    // whatever the step.
    EXPECT_DOUBLE_EQ(flow2_fade(fade, key, 100, 0.05, 10.0), 0.0);
    EXPECT_NEAR(flow2_fade(fade, key, 100 + 9 * 200, 0.05, 10.0), 0.5, 1e-12);
    // The fade lasts 18 D/U = 3600 steps and follows x²(3 − 2x): 600 steps give x = 1/6 and (1/36)
    // × (8/3) = 0.0741.
    EXPECT_NEAR(flow2_fade(fade, key, 100 + 3 * 200, 0.05, 10.0), 0.074074074, 1e-8);  // x = 1/6
    EXPECT_DOUBLE_EQ(flow2_fade(fade, key, 100 + 18 * 200, 0.05, 10.0), 1.0);
    EXPECT_DOUBLE_EQ(flow2_fade(fade, key, 100 + 40 * 200, 0.05, 10.0), 1.0);
    // The clock went back: the fade starts again from there.
    EXPECT_DOUBLE_EQ(flow2_fade(fade, key, 50, 0.05, 10.0), 0.0);
    // Measured from the new start at 50. From the old start at 100 the result would be about
    // 0.479.
    EXPECT_NEAR(flow2_fade(fade, key, 50 + 9 * 200, 0.05, 10.0), 0.5, 1e-12);
    // A new mean (another key) starts again too.
    EXPECT_DOUBLE_EQ(flow2_fade(fade, key ^ 1, 50 + 9 * 200, 0.05, 10.0), 0.0);
    // Fewer than one cell a D counts as one.
    fade.reset();
    flow2_fade(fade, key, 0, 0.05, 0.25);
    // One cell at 0.05 a step makes D/U 20 steps, so 9 of them are 180. With 0.25 cells taken as
    // given, the fade would already be complete here.
    EXPECT_NEAR(flow2_fade(fade, key, 180, 0.05, 0.25), 0.5, 1e-12);
}

TEST(Flow2Source, IsTheMeanBitWithoutTheFreezeBit) {
    EXPECT_TRUE(is_flow2_source(0x60 ^ kMeanFlowSourceBit));
    EXPECT_FALSE(is_flow2_source(0x60));
    // The freeze bit overrules the mean bit, so a Freeze source is not taken for Flow 2.
    EXPECT_FALSE(is_flow2_source(kMeanFlowSourceBit | kFreezeSourceBit));
}

TEST(ScreenshotWait, HeldWhileAMeanWithOutputHasFewerThan40Samples) {
    TimeMeanState avg;
    EarlyMeanState early;
    struct Case {
        const char* name;
        bool avg_updated;
        std::uint64_t avg_count;
        bool early_updated;
        std::uint64_t early_count;
        bool held;
    };
    // Either mean can hold the screenshot, and 40 samples are already enough. A mean without
    // output does not hold it, even with a count of 0, so a run that never fills a mean is not
    // kept waiting by it.
    const Case cases[] = {
        {"no output yet", false, 0, false, 0, false},
        {"average A young", true, 39, false, 0, true},
        {"average A settled", true, 40, false, 0, false},
        {"average B young", false, 0, true, 12, true},
        {"both settled", true, 41, true, 40, false},
    };
    for (const Case& c : cases) {
        // Both states are reused, so each case sets all four fields.
        avg.updated = c.avg_updated;
        avg.update_count = c.avg_count;
        early.updated = c.early_updated;
        early.update_count = c.early_count;
        EXPECT_EQ(time_means_hold_screenshot(&avg, &early), c.held) << c.name;
    }
    EXPECT_FALSE(time_means_hold_screenshot(nullptr, nullptr));
}

// The unattended run's end: a screenshot that is otherwise due waits for the mean.
TEST(ScreenshotWait, TheEndOfAnUnattendedRunWaitsForTheMean) {
    AppState state = default_app_state();
    state.screenshot_path = "a.png";
    state.job_frames = 1000;
    // Due while there are no means, which shows that the refusals below come from the means alone.
    EXPECT_TRUE(end_of_run_due(state));
    state.avg_mean = std::make_shared<TimeMeanState>();
    state.avg_mean->updated = true;
    state.avg_mean->update_count = 39;
    EXPECT_FALSE(end_of_run_due(state));
    state.avg_mean->update_count = 40;
    EXPECT_TRUE(end_of_run_due(state));
    state.early_mean = std::make_shared<EarlyMeanState>();
    state.early_mean->updated = true;
    // The second mean has output but still its default count, so it holds the end again although
    // the first has settled.
    EXPECT_FALSE(end_of_run_due(state));
    drop_app_state(state);
}

}  // namespace
}  // namespace kestrum
