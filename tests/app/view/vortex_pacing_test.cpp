// The vortex view's CPU side with a fake clock: the particle count, the workgroups, the
// VortexUniform the frame writes, its reset flag and paced advance, and the automatic Q
// threshold kept per model.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "app/view/vortex_particles.hpp"
#include "app/view/vortex_threshold.hpp"

namespace kestrum {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::uint64_t kKey = 11;

// u = 0.05, D = 20 cells, the reference point at (30, 12, 0).
VortexSource source_at(std::uint64_t time, std::uint64_t key = kKey) { return {key, time, 20.0, 0.05, {30, 12, 0}}; }

constexpr PacerSwitches kRawSteps{true, false, false, false};

TEST(VortexCount, FollowsTwentyToThePowerOfTheSetting) {
    const std::pair<double, std::uint32_t> cases[] = {
        {0.0, 50000}, {0.5, 223607}, {1.0, 1000000}, {-3.0, 50000}, {7.0, 1000000}, {NAN, 50000}};
    for (const auto& [setting, count] : cases) EXPECT_EQ(vortex_particle_count(setting), count) << setting;
    const std::pair<std::uint32_t, std::uint32_t> groups[] = {{129, 2}, {128, 1}, {1, 1}, {223607, 1747}};
    for (const auto& [count, g] : groups) EXPECT_EQ(vortex_workgroups(count), g) << count;
}

TEST(VortexUniform, HoldsTheFramesValues) {
    VortexPacing pacing;
    Settings s;
    s.vortex_q = 0.8;
    s.vortex_life = -2.0;
    s.vortex_region.set("1");
    s.vortex_flow.set("avg");
    const auto t0 = Clock::now();
    const VortexStep first = pace_vortex(pacing, source_at(1000), s, kRawSteps, t0);
    // 500 raw steps arrive: the advance stops at 0.5 D/U = 0.5 × 20 / 0.05 = 200 steps.
    const VortexStep next = pace_vortex(pacing, source_at(1500), s, kRawSteps, t0 + milliseconds(16));
    EXPECT_DOUBLE_EQ(next.delta, 500.0);
    const VortexUniform& v = next.uniform;
    EXPECT_EQ(v.a[0], 223607.0f);
    EXPECT_EQ(v.a[1], 0.0f);
    EXPECT_FLOAT_EQ(v.a[2], 200.0f);
    EXPECT_EQ(first.uniform.a[3], 1.0f) << "the frame counter starts at 1";
    EXPECT_EQ(v.a[3], 2.0f);
    EXPECT_FLOAT_EQ(v.b[0], std::pow(10.0f, 0.8f));
    EXPECT_EQ(v.b[1], 4.0f);
    EXPECT_EQ(v.b[2], 1.0f);
    EXPECT_EQ(v.b[3], 0.0f) << "a negative life is unlimited";
    EXPECT_EQ(v.c[0], 20.0f);
    EXPECT_EQ(v.c[1], 1.0f);
    EXPECT_FLOAT_EQ(v.c[2], 0.05f);
    EXPECT_FLOAT_EQ(v.c[3], 38.4f) << "0.096 D/U";
    EXPECT_EQ(v.body, (std::array<float, 4>{30, 12, 0, 0}));
    EXPECT_EQ(first.uniform.a[2], 0.0f) << "the first frame of a source does not move";

    // A coarse grid in a fast flow: the sub-frame advance is at least half a step.
    VortexPacing coarse;
    EXPECT_EQ(pace_vortex(coarse, {kKey, 0, 1.0, 0.5, {}}, s, kRawSteps, t0).uniform.c[3], 0.5f);
}

TEST(VortexUniform, RespawnsOnlyInTheFrameAfterTheRegionOrLifeChanged) {
    VortexPacing pacing;
    Settings s;
    auto now = Clock::now();
    std::uint64_t time = 0;
    const auto frame = [&] {
        now += milliseconds(16);
        time += 10;
        return pace_vortex(pacing, source_at(time), s, kRawSteps, now).uniform.a[1];
    };
    EXPECT_EQ(frame(), 0.0f) << "the first frame";
    EXPECT_EQ(frame(), 0.0f);
    s.vortex_region.set("2");
    EXPECT_EQ(frame(), 1.0f) << "the region changed";
    EXPECT_EQ(frame(), 0.0f);
    s.vortex_life = 8.0;
    EXPECT_EQ(frame(), 1.0f) << "the life changed";
    s.vortex_life = -1.0;
    EXPECT_EQ(frame(), 1.0f) << "life 8 to unlimited";
    s.vortex_life = -5.0;
    EXPECT_EQ(frame(), 0.0f) << "still unlimited";
    // Leaving the view keeps the last region: coming back with the same one does not respawn.
    pacing.initialised = false;
    EXPECT_EQ(frame(), 0.0f);
}

TEST(VortexPacer, FollowsTheRateMeterAndRestartsOnANewSource) {
    VortexPacing pacing;
    Settings s;
    auto now = Clock::now();
    const PacerSwitches paced{};
    EXPECT_EQ(pace_vortex(pacing, source_at(1000), s, paced, now).delta, 0.0);
    // Batches of 50 steps every 0.1 s, frames every 16 ms: the meter spreads each batch.
    std::uint64_t time = 1000;
    double moved = 0.0;
    for (int frame = 1; frame <= 120; ++frame) {
        now += milliseconds(16);
        if (frame % 6 == 0) time += 50;
        const double delta = pace_vortex(pacing, source_at(time), s, paced, now).delta;
        EXPECT_GE(delta, 0.0) << "frame " << frame;
        moved += delta;
    }
    EXPECT_LE(moved, 1000.0) << "never ahead of the solver";
    EXPECT_GE(moved, 1000.0 - 2 * 50.0 - 1e-9) << "at most two batches behind";

    // Another run's key: the meter restarts and the frame does not move.
    now += milliseconds(16);
    EXPECT_EQ(pace_vortex(pacing, source_at(time + 40, kKey + 1), s, paced, now).delta, 0.0);
    // Raw steps: the difference since the last frame.
    now += milliseconds(16);
    EXPECT_EQ(pace_vortex(pacing, source_at(time + 70, kKey + 1), s, kRawSteps, now).delta, 30.0);
}

TEST(VortexPacer, PrintsItsLine) {
    EXPECT_EQ(vortex_pacer_line(1234, 7.456), "PACER vortex real 1234 delta 7.46\n");
}

TEST(VortexThreshold, FollowsTheGridUnlessTheUserChoseOne) {
    EXPECT_EQ(automatic_vortex_q(100.0), 1.5);
    EXPECT_EQ(automatic_vortex_q(25.0), 0.9) << "2 log10(0.5) + 1.5 = 0.898";
    EXPECT_EQ(automatic_vortex_q(5.0), 0.0);

    struct Case {
        const char* name;
        double start;
        double cells_per_d;
        double expected;
    };
    const Case cases[] = {{"the default on a fine grid", 1.5, 100.0, 1.5},
                          {"the default on a coarse grid", 1.5, 25.0, 0.9},
                          {"a user value", 0.7, 25.0, 0.7},
                          {"within 1e-9 of the default", 1.5 + 5e-10, 25.0, 0.9}};
    for (const Case& c : cases) {
        Settings s;
        s.vortex_q = c.start;
        std::optional<AutoVortexThreshold> last;
        keep_vortex_threshold(s, last, c.cells_per_d, 3);
        EXPECT_EQ(s.vortex_q, c.expected) << c.name;
        ASSERT_TRUE(last);
        EXPECT_EQ(last->model_key, 3u) << c.name;
        EXPECT_EQ(last->value, c.expected) << c.name;
    }

    // The automatic value follows a new model; a value set by hand in between stays.
    Settings s;
    std::optional<AutoVortexThreshold> last;
    keep_vortex_threshold(s, last, 25.0, 1);
    EXPECT_EQ(s.vortex_q, 0.9);
    s.vortex_q = 1.2;
    keep_vortex_threshold(s, last, 25.0, 1);
    EXPECT_EQ(s.vortex_q, 1.2) << "the same model: nothing is chosen again";
    s.vortex_q = 0.9;
    keep_vortex_threshold(s, last, 100.0, 2);
    EXPECT_EQ(s.vortex_q, 1.5) << "the last automatic value follows the new model";
    s.vortex_q = 1.1;
    keep_vortex_threshold(s, last, 25.0, 3);
    EXPECT_EQ(s.vortex_q, 1.1) << "a user value stays for a new model";
    EXPECT_EQ(last->value, 1.1);
}

}  // namespace
}  // namespace kestrum
