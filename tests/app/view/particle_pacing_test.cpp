// The frame's particle pacing with a fake clock: trails, line grids, the smoke's capped and
// smoothed advance, its births, the streamlines' retrace rule and the trail samples.
#include "app/view/particle_pacing.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>

#include "app/record/video_capture.hpp"
#include "app/shell/window_events.hpp"
#include "support/fresh_process.hpp"

namespace kestrum {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::uint64_t kKey = 7;

// The emission example: a 64 × 32 × 32 tunnel, D = 10 cells, u = 0.05.
SmokeSource source_at(std::uint64_t time, std::uint64_t key = kKey) {
    return {key, time, {64, 32, 32}, 10.0, 0.05, false};
}

Settings smoke_settings() {
    Settings s;
    s.view_mode.set("smoke");
    return s;
}

TEST(SmokeTrails, PointsSpacingAndSwitchFollowTheLengthAndThickness) {
    struct Case {
        double length, thickness;
        std::uint32_t points;
        double spacing;
        bool on;
    };
    const Case cases[] = {{24, 0.35, 24, 2, true}, {256, 0.35, 128, 4, true}, {2, 0.35, 2, 2, false},
                          {24, 0, 0, 2, false},    {1000, 0.35, 128, 2 * 1000.0 / 128, true}};
    for (const Case& c : cases) {
        Settings s;
        s.ptrail_len = c.length;
        s.particle_thickness = c.thickness;
        const SmokeTrails t = smoke_trails(s, 10.0f);
        EXPECT_EQ(t.points, c.points) << c.length << ", " << c.thickness;
        EXPECT_DOUBLE_EQ(t.spacing, c.spacing) << c.length;
        EXPECT_EQ(t.on, c.on) << c.length << ", " << c.thickness;
    }
    // The ribbon is the thickness (at most 1) of the box's screen extent.
    Settings s;
    s.particle_thickness = 0.35;
    EXPECT_FLOAT_EQ(smoke_trails(s, 10.0f).width, 3.5f);
    s.particle_thickness = 3.0;
    EXPECT_FLOAT_EQ(smoke_trails(s, 10.0f).width, 10.0f);
}

TEST(LineCounts, AreRoundedIntoOneToTwentyAndTheSlotsIntoWorkgroups) {
    Settings s;
    s.lines_count = 0.4;
    s.lines_count_y = 25;
    EXPECT_EQ(line_counts(s), (LineCounts{1, 20}));
    s.lines_count = 2.5;  // halves away from zero
    s.lines_count_y = 7.49;
    EXPECT_EQ(line_counts(s), (LineCounts{3, 7}));
    const std::pair<LineCounts, std::uint32_t> slots[] = {
        {{5, 5}, 64}, {{10, 10}, 128}, {{1, 1}, 64}, {{8, 8}, 64}, {{20, 20}, 448}};
    for (const auto& [counts, n] : slots) EXPECT_EQ(streamline_slots(counts), n) << counts.x << " × " << counts.y;
}

// A smoke frame `ms` after the start at solver step `time`.
SmokeStep frame(ParticlePacing& pacing, std::uint64_t time, int ms, const PacerSwitches& switches = {},
                const Settings& s = smoke_settings(), std::uint64_t key = kKey) {
    return pace_smoke(pacing, source_at(time, key), s, 2.0, switches, Clock::time_point{} + milliseconds(ms));
}

TEST(SmokePacer, ABurstMovesTheSmokeAtMost64StepsAndTheMeterSpreadsTheRest) {
    ParticlePacing pacing;
    EXPECT_TRUE(frame(pacing, 1000, 0).reset);
    // Steady arrivals of 32 steps a frame, then a burst of 200 in one frame.
    std::uint64_t t = 1000;
    int ms = 0;
    for (int i = 0; i < 30; ++i) {
        t += 32;
        ms += 16;
        const SmokeStep s = frame(pacing, t, ms);
        EXPECT_FALSE(s.reset);
        EXPECT_LE(s.shown, double(t));
    }
    t += 200;
    ms += 16;
    const SmokeStep burst = frame(pacing, t, ms);
    EXPECT_DOUBLE_EQ(burst.advance, 64.0);
    EXPECT_LE(burst.whole, 64u);
    EXPECT_LT(burst.shown, double(t));
    // No more steps arrive: the following frames keep moving until the smoke shows t.
    double moved = 0.0;
    int frames = 0;
    for (; frames < 40 && pacing.meter->position < double(t); ++frames) {
        ms += 16;
        const SmokeStep s = frame(pacing, t, ms);
        EXPECT_GT(s.advance, 0.0);
        EXPECT_LE(s.advance, 64.0);
        EXPECT_LE(s.shown, double(t));
        moved += s.advance;
    }
    EXPECT_GT(frames, 1);
    EXPECT_DOUBLE_EQ(pacing.meter->position, double(t));
    EXPECT_GT(moved, 0.0);
}

TEST(SmokePacer, TheSwitchesGiveWholeOrRawSteps) {
    // Whole steps: every advance is a whole number, the shown time too.
    ParticlePacing whole;
    frame(whole, 0, 0, {.whole = true});
    std::uint64_t t = 0;
    for (int i = 1; i <= 40; ++i) {
        t += i % 3 == 0 ? 48 : 5;
        const SmokeStep s = frame(whole, t, 16 * i, {.whole = true});
        EXPECT_EQ(s.advance, std::floor(s.advance)) << "frame " << i;
        EXPECT_EQ(s.shown, std::floor(s.shown)) << "frame " << i;
        EXPECT_EQ(s.advance, double(s.whole)) << "frame " << i;
    }
    // No pacer: the raw step difference, capped at 64, none when the steps went back; the
    // shown time is the solver's.
    ParticlePacing raw;
    frame(raw, 100, 0, {.no_pacer = true});
    const std::pair<std::uint64_t, double> steps[] = {{110, 10}, {310, 64}, {300, 0}, {300, 0}, {301, 1}};
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        const SmokeStep s = frame(raw, steps[i].first, 16 * int(i + 1), {.no_pacer = true});
        EXPECT_DOUBLE_EQ(s.advance, steps[i].second) << steps[i].first;
        EXPECT_DOUBLE_EQ(s.shown, double(steps[i].first));
    }
    // A video on simulation time is paced like the raw switch.
    ParticlePacing video;
    frame(video, 100, 0, {.video_on_simulation_time = true});
    EXPECT_DOUBLE_EQ(frame(video, 137, 16, {.video_on_simulation_time = true}).advance, 37.0);
}

TEST(PacerSwitchesOfTheFrame, RawStepsWhileAVideoRecordsOnSimulationTime) {
    AppState state;
    EXPECT_FALSE(pacer_switches(state).video_on_simulation_time);  // no video
    state.video = std::make_shared<VideoRecorder>();
    EXPECT_FALSE(pacer_switches(state).video_on_simulation_time);  // wall-clock time
    state.video->timing = SimulationTime{.steps_per_frame = 12.0, .base_step = 400};
    EXPECT_TRUE(pacer_switches(state).video_on_simulation_time);
}

TEST(SmokePacer, TheFreezeBitRestartsTheMeterWithoutAReset) {
    ParticlePacing pacing;
    frame(pacing, 500, 0, {.no_pacer = true});
    frame(pacing, 510, 16, {.no_pacer = true});
    // The Freeze playback of the same run: the same smoke, no advance this frame.
    const SmokeStep into = frame(pacing, 560, 32, {.no_pacer = true}, smoke_settings(), kKey | kFreezeSourceBit);
    EXPECT_FALSE(into.reset);
    EXPECT_DOUBLE_EQ(into.advance, 0.0);
    EXPECT_EQ(into.whole, 0u);
    EXPECT_DOUBLE_EQ(into.shown, 560.0);
    EXPECT_EQ(into.births, 0u);
    ASSERT_TRUE(pacing.meter.has_value());
    EXPECT_DOUBLE_EQ(pacing.meter->position, 560.0);
    EXPECT_DOUBLE_EQ(frame(pacing, 570, 48, {.no_pacer = true}, smoke_settings(), kKey | kFreezeSourceBit).advance, 10.0);
    // And back to the live field.
    const SmokeStep back = frame(pacing, 600, 64, {.no_pacer = true});
    EXPECT_FALSE(back.reset);
    EXPECT_DOUBLE_EQ(back.advance, 0.0);
}

TEST(SmokePacer, ANewRunOrAnUninitialisedRecordResetsTheSmoke) {
    ParticlePacing pacing;
    const SmokeStep first = frame(pacing, 40, 0, {.no_pacer = true});
    EXPECT_TRUE(first.reset);
    EXPECT_TRUE(first.run_advance);  // the pass clears the particles
    EXPECT_DOUBLE_EQ(first.advance, 0.0);
    const SmokeStep same = frame(pacing, 40, 16, {.no_pacer = true});
    EXPECT_FALSE(same.reset);
    EXPECT_FALSE(same.run_advance);  // nothing moved, the trail spacing is the same
    const SmokeStep other = frame(pacing, 50, 32, {.no_pacer = true}, smoke_settings(), kKey + 1);
    EXPECT_TRUE(other.reset);
    EXPECT_TRUE(other.run_advance);
    pacing.smoke.initialised = false;
    EXPECT_TRUE(frame(pacing, 60, 48, {.no_pacer = true}, smoke_settings(), kKey + 1).reset);
}

TEST(SmokeEmission, FollowsTheTravelFromTheNozzleToTheOutlet) {
    ParticlePacing pacing;
    Settings s = smoke_settings();
    s.smoke_count = 0.5;
    const SmokeStep reset = frame(pacing, 100, 0, {.no_pacer = true}, s);
    EXPECT_TRUE(reset.reset);
    EXPECT_EQ(reset.births, 0u);

    // travel = 64 − (63 × 0.08 + 0.5) = 58.46 cells; P = 4224; the nozzle is below the
    // least area; E = 10 × 0.05 × 4224 / 58.46.
    const SmokeStep s1 = frame(pacing, 110, 16, {.no_pacer = true}, s);
    EXPECT_DOUBLE_EQ(s1.advance, 10.0);
    EXPECT_NEAR(s1.travel, 58.46, 1e-9);
    EXPECT_DOUBLE_EQ(s1.budget, 4224.0);
    EXPECT_EQ(s1.births, 36u);
    EXPECT_NEAR(pacing.carry, 2112.0 / 58.46 - 36.0, 1e-9);
    EXPECT_NEAR(pacing.carry, 0.127, 1e-3);
    EXPECT_NEAR(s1.travel * 32.0 / s1.budget, 0.4429, 1e-4);
    EXPECT_EQ(s1.emitted_before, 0u);
    EXPECT_FALSE(s1.run_cohort);
    // The carry adds to the next frame.
    const SmokeStep s2 = frame(pacing, 120, 32, {.no_pacer = true}, s);
    EXPECT_EQ(s2.births, 36u);
    EXPECT_EQ(s2.emitted_before, 36u);
    EXPECT_NEAR(pacing.carry, 2.0 * 2112.0 / 58.46 - 72.0, 1e-9);
    EXPECT_EQ(s2.frame_counter, 3u);
    // No advance, no births.
    EXPECT_EQ(frame(pacing, 120, 48, {.no_pacer = true}, s).births, 0u);

    // A wide nozzle in a tall tunnel counts its area: 0.48 × 63 / 10 × 0.45 × 63 / 10 / 2.25
    // = 3.81 (with the mirrored half, nz counts twice).
    SmokeSource big = source_at(100);
    big.dims = {64, 64, 32};
    big.symmetric = true;
    ParticlePacing wide;
    pace_smoke(wide, big, s, 2.0, {.no_pacer = true}, Clock::time_point{});
    big.time = 101;
    const SmokeStep w = pace_smoke(wide, big, s, 2.0, {.no_pacer = true}, Clock::time_point{} + milliseconds(16));
    const double area = 0.48 * 63 / 10 * 0.45 * 63 / 10 / 2.25;
    EXPECT_EQ(w.births, static_cast<std::uint32_t>(std::floor(0.05 * std::min(4224.0 * area, 8192.0) / 58.46)));
}

TEST(SmokeEmission, Flow2BirthsACohortOf32WhenWholeStepsPassed) {
    Settings s = smoke_settings();
    s.particle_flow.set("early");
    ParticlePacing pacing;
    frame(pacing, 100, 0, {.no_pacer = true}, s);
    const SmokeStep moved = frame(pacing, 103, 16, {.no_pacer = true}, s);
    EXPECT_TRUE(moved.flow2);
    EXPECT_EQ(moved.births, 32u);
    EXPECT_TRUE(moved.run_cohort);
    const SmokeStep still = frame(pacing, 103, 32, {.no_pacer = true}, s);
    EXPECT_EQ(still.births, 0u);
    EXPECT_FALSE(still.run_cohort);
    // Smoothed steps that add up to no whole step give no cohort.
    ParticlePacing smooth;
    frame(smooth, 100, 0, {}, s);
    std::uint64_t t = 100;
    bool saw_fraction_only = false;
    for (int i = 1; i < 60; ++i) {
        if (i % 4 == 0) ++t;
        const SmokeStep f = frame(smooth, t, 16 * i, {}, s);
        if (f.advance > 0.0 && f.whole == 0) {
            saw_fraction_only = true;
            EXPECT_EQ(f.births, 0u) << "frame " << i;
        }
        if (f.whole != 0) {
            EXPECT_EQ(f.births, 32u) << "frame " << i;
        }
    }
    EXPECT_TRUE(saw_fraction_only);
}

TEST(Streamlines, AreTracedAgainOnlyWhenTheirInputsChange) {
    Settings s;
    s.view_mode.set("lines");
    ParticlePacing pacing;
    EXPECT_FALSE(pace_streamlines(pacing, source_at(0), s).recompute) << "time 0 traces nothing";
    const StreamlineStep first = pace_streamlines(pacing, source_at(10), s);
    EXPECT_TRUE(first.recompute);
    EXPECT_EQ(first.count, 128u);
    EXPECT_FLOAT_EQ(first.width, 2.0f);
    EXPECT_FALSE(pace_streamlines(pacing, source_at(20), s).recompute) << "manual refresh: time alone changes nothing";
    EXPECT_TRUE(pace_streamlines(pacing, source_at(20, kKey + 1), s).recompute) << "key";
    s.lines_count = 5;
    EXPECT_TRUE(pace_streamlines(pacing, source_at(20, kKey + 1), s).recompute) << "line count";
    s.particle_nozzle[4] = 0.5;
    EXPECT_TRUE(pace_streamlines(pacing, source_at(20, kKey + 1), s).recompute) << "nozzle";
    EXPECT_FALSE(pace_streamlines(pacing, source_at(30, kKey + 1), s).recompute);
    ++pacing.lines_update_counter;
    EXPECT_TRUE(pace_streamlines(pacing, source_at(30, kKey + 1), s).recompute) << "update command";
    pacing.lines.valid = false;
    EXPECT_TRUE(pace_streamlines(pacing, source_at(30, kKey + 1), s).recompute) << "invalid record";

    // Every N D/U: 1 D/U is 200 steps at u = 0.05 and 10 cells a D.
    s.lines_refresh.set("interval");
    s.lines_every_du = 1.0;
    EXPECT_EQ(streamline_epoch(s, 1000, 0.05, 10.0, 9), 5u);
    EXPECT_EQ(streamline_epoch(s, 999, 0.05, 10.0, 9), 4u);
    s.lines_every_du = 0.01;  // at least 0.1 D/U
    EXPECT_EQ(streamline_epoch(s, 1000, 0.05, 10.0, 9), 50u);
    s.lines_every_du = 1.0;
    pace_streamlines(pacing, source_at(1000, kKey + 1), s);
    EXPECT_FALSE(pace_streamlines(pacing, source_at(1199, kKey + 1), s).recompute);
    EXPECT_TRUE(pace_streamlines(pacing, source_at(1200, kKey + 1), s).recompute);

    // Widths of 1 and less draw thin lines; wider ones are capped at 4.
    s.lines_width = 1.0;
    EXPECT_FLOAT_EQ(pace_streamlines(pacing, source_at(1200, kKey + 1), s).width, 0.0f);
    s.lines_width = 9.0;
    EXPECT_FLOAT_EQ(pace_streamlines(pacing, source_at(1200, kKey + 1), s).width, 4.0f);
}

TEST(TrailSamples, CountThePointsCrossedAndThePhase) {
    const TrailSamples a = trail_samples(13.0, 5.0, 2.0, true);
    EXPECT_DOUBLE_EQ(a.added, 2.0);
    EXPECT_DOUBLE_EQ(a.phase, 1.0);
    const TrailSamples b = trail_samples(13.0, 0.0, 2.0, true);
    EXPECT_DOUBLE_EQ(b.added, 0.0);
    EXPECT_DOUBLE_EQ(b.phase, 1.0);
    const TrailSamples c = trail_samples(16.5, 0.75, 4.0, true);
    EXPECT_DOUBLE_EQ(c.added, 1.0);
    EXPECT_DOUBLE_EQ(c.phase, 0.5);
    EXPECT_DOUBLE_EQ(trail_samples(13.0, 5.0, 2.0, false).added, 0.0);
}

TEST(PacerLine, NamesTheTimesAdvanceAndMeter) {
    SmokeStep s;
    s.shown = 97.5;
    s.advance = 2.5;
    RateMeter m;
    m.rate = 123.456;
    m.batch = 32;
    EXPECT_EQ(pacer_line(s, 100, 1.23456, &m), "PACER particles real 100 shown 97.5 delta 2.5 t 1.235 rate 123.46 block 32.0\n");
}

TEST(PacerSwitchesFreshProcess, DISABLED_Print) {
    std::printf("pacer whole %d raw %d log %d\n", pacer_whole(), no_pacer(), pacer_log());
    std::fflush(stdout);
}

TEST(PacerSwitchesFromTheEnvironment, WholeOnlyForExactly1TheOthersWhenSet) {
    struct Case {
        const char* whole;
        const char* raw;
        const char* log;
        const char* line;
    };
    const Case cases[] = {
        {"1", nullptr, nullptr, "pacer whole 1 raw 0 log 0"},
        {"true", nullptr, nullptr, "pacer whole 0 raw 0 log 0"},
        {nullptr, "", "0", "pacer whole 0 raw 1 log 1"},
        {nullptr, nullptr, nullptr, "pacer whole 0 raw 0 log 0"},
    };
    for (const Case& c : cases) {
        const auto run = test::run_test_in_fresh_process(
            "PacerSwitchesFreshProcess.DISABLED_Print",
            {{"KESTRUM_PACER_WHOLE", c.whole}, {"KESTRUM_NO_PACER", c.raw}, {"KESTRUM_PACER_LOG", c.log}});
        EXPECT_TRUE(run.passed) << run.out;
        EXPECT_THAT(run.out, testing::HasSubstr(c.line)) << (c.whole ? c.whole : "-");
    }
}

// After Resume the smoke coasts: speed × min(dt, 0.1) × (1 − elapsed)² steps a frame, none
// once a second has passed or the view stops showing the live smoke.
TEST(SmokeCoast, SlowsToRestWithinASecond) {
    const Clock::time_point t0 = Clock::time_point{} + std::chrono::hours(1);
    std::optional<ParticleCoast> coast = ParticleCoast{t0, t0, 100.0};
    double steps = 0.0;
    EXPECT_TRUE(coast_particles(coast, &steps, false, t0 + milliseconds(50)));
    EXPECT_NEAR(steps, 100.0 * 0.05 * 0.95 * 0.95, 1e-12);  // 4.5125
    EXPECT_TRUE(coast_particles(coast, &steps, false, t0 + milliseconds(500)));  // dt 0.45 counts as 0.1
    EXPECT_NEAR(steps, 4.5125 + 100.0 * 0.1 * 0.5 * 0.5, 1e-12);
    EXPECT_TRUE(coast_particles(coast, nullptr, false, t0 + milliseconds(600)));  // no renderer: nothing added
    EXPECT_NEAR(steps, 7.0125, 1e-12);
    EXPECT_FALSE(coast_particles(coast, &steps, false, t0 + milliseconds(1000)));
    EXPECT_FALSE(coast);
    EXPECT_NEAR(steps, 7.0125, 1e-12);

    coast = ParticleCoast{t0, t0, 1e6};  // held at 4000 steps
    steps = 3990.0;
    EXPECT_TRUE(coast_particles(coast, &steps, false, t0 + milliseconds(100)));
    EXPECT_EQ(steps, kMostCoastSteps);
    EXPECT_FALSE(coast_particles(coast, &steps, true, t0 + milliseconds(200)));  // playback or another view
    EXPECT_FALSE(coast);
}

}  // namespace
}  // namespace kestrum
