// Freeze playback without drawing: the seam, the pairs, the clock, the pending steps and the
// upload budget.
#include "app/record/freeze_playback.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <vector>

#include "app/record/freeze_loop.hpp"
#include "app/shell/app_state.hpp"

namespace kestrum {
namespace {

TEST(FreezeSeam, OverlapAndPeriodFollowTheStoredCount) {
    struct Case {
        std::uint64_t n, k, period;
    };
    for (const Case& c : {Case{2, 0, 1}, Case{10, 0, 9}, Case{15, 0, 14}, Case{16, 4, 11}, Case{20, 5, 14},
                          Case{31, 7, 23}, Case{32, 8, 23}, Case{40, 8, 31}}) {
        EXPECT_EQ(freeze_seam(c.n).overlap, c.k) << c.n;
        EXPECT_EQ(freeze_seam(c.n).period, c.period) << c.n;
    }
}

void expect_pairs(const std::vector<FreezePair>& got, const std::vector<FreezePair>& want, double position) {
    ASSERT_EQ(got.size(), want.size()) << "at " << position;
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].first, want[i].first) << "at " << position << ", pair " << i;
        EXPECT_NEAR(got[i].second, want[i].second, 5e-5) << "at " << position << ", pair " << i;
    }
}

TEST(FreezePairs, LinearInsideTheLoopAndCrossFadedOverTheSeam) {
    struct Case {
        double position;
        std::vector<FreezePair> pairs;
    };
    const Case cases[] = {
        {0.0, {{14, 1.0}}},
        {2.5, {{16, 0.25}, {17, 0.25}, {2, 0.25}, {3, 0.25}}},
        {4.999, {{19, 0.0002}, {4, 0.0010}, {5, 0.9988}}},
        {5.0, {{5, 1.0}}},
        {13.9, {{13, 0.1}, {14, 0.9}}},
    };
    for (const Case& c : cases) expect_pairs(freeze_playback_pairs(c.position, 20, 0, 256), c.pairs, c.position);
    // A full ring counts from its oldest slot, the cursor, round the ring.
    expect_pairs(freeze_playback_pairs(2.5, 20, 7, 20), {{3, 0.25}, {4, 0.25}, {9, 0.25}, {10, 0.25}}, 2.5);
    // Without a seam frame 9 is followed directly by frame 0.
    expect_pairs(freeze_playback_pairs(8.75, 10, 0, 10), {{8, 0.25}, {9, 0.75}}, 8.75);
    expect_pairs(freeze_playback_pairs(0.25, 10, 0, 10), {{0, 0.75}, {1, 0.25}}, 0.25);
}

// The weight every ring slot gets at a position.
std::map<std::uint64_t, double> weights_at(double position, std::uint64_t n) {
    std::map<std::uint64_t, double> weights;
    for (const auto& [slot, weight] : freeze_playback_pairs(position, n, 0, 256)) weights[slot] += weight;
    return weights;
}

TEST(FreezePairs, TheWrapIsContinuous) {
    for (std::uint64_t n : {16u, 20u, 40u}) {  // with a seam; below 16 frames the loop jumps back
        const double period = static_cast<double>(freeze_seam(n).period);
        const auto before = weights_at(period - 1e-9, n);
        const auto after = weights_at(0.0, n);
        for (std::uint64_t slot = 0; slot < n; ++slot) {
            const double a = before.contains(slot) ? before.at(slot) : 0.0;
            const double b = after.contains(slot) ? after.at(slot) : 0.0;
            EXPECT_NEAR(a, b, 1e-6) << "n " << n << ", slot " << slot;
        }
    }
}

// A loop of `count` frames, none of them in memory, so no step has anything to draw.
FreezeLoop empty_frames(std::uint64_t count, std::uint64_t frame_bytes) {
    FreezeLoop loop;
    loop.capacity = std::max<std::uint64_t>(count, 2) + 4;
    loop.count = count;
    loop.interval = 4;
    loop.slot_steps.assign(loop.capacity, -1);
    FreezeLevel level;
    level.coarse_cells = 1;
    level.slots.assign(loop.capacity, std::nullopt);
    loop.levels.push_back(std::move(level));
    loop.frame_bytes = frame_bytes;
    return loop;
}

TEST(FreezePlaybackStep, OneFrameAccumulatesPendingStepsUpTo4000) {
    FreezeLoop loop = empty_frames(1, 8);
    gpu::Queue queue;
    gpu::CommandEncoder encoder;
    freeze_playback_step(loop, queue, encoder, 3000.0, 0.1);
    freeze_playback_step(loop, queue, encoder, 3000.0, 0.1);
    EXPECT_EQ(loop.pending_steps, 4000.0);
    EXPECT_EQ(loop.played_steps, 0.0);
    EXPECT_EQ(loop.position, 0.0);
    EXPECT_EQ(loop.upload_budget, 0.0);
    EXPECT_FALSE(loop.drawn);
}

TEST(FreezePlaybackStep, TheBudgetEarnsBandwidthAndHoldsAtMostTwoFrames) {
    FreezeLoop loop = empty_frames(20, 100'000'000);
    gpu::Queue queue;
    gpu::CommandEncoder encoder;
    const double earned[] = {53'333'333.3, 106'666'666.7, 160'000'000.0, 200'000'000.0, 200'000'000.0};
    for (double want : earned) {
        freeze_playback_step(loop, queue, encoder, 2.0, 1.0 / 30.0);
        EXPECT_NEAR(loop.upload_budget, want, 1.0);
    }
    // Nothing could be drawn; the position moved by advance / steps per frame, and the
    // played steps took the pending ones.
    EXPECT_FALSE(loop.drawn);
    EXPECT_DOUBLE_EQ(loop.position, 5 * 2.0 / 4.0);
    EXPECT_EQ(loop.played_steps, 10.0);
    EXPECT_EQ(loop.pending_steps, 0.0);
    const double position = loop.position;
    freeze_playback_step(loop, queue, encoder, 0.0, 0.0);
    EXPECT_EQ(loop.position, position);
}

TEST(FreezePlaybackClock, WaitsFor32MsAndStepsAtMostATenthOfASecond) {
    AppState app;
    app.settings.play_speed = 2.0;  // 100 run steps a second
    app.freeze = std::make_shared<FreezeLoop>(empty_frames(1, 8));
    gpu::Queue queue;
    gpu::CommandEncoder encoder;
    const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    using std::chrono::milliseconds;
    EXPECT_FALSE(freeze_playback_clock(app, queue, encoder, t0));  // not playing
    freeze_start_playback(app);
    EXPECT_TRUE(freeze_playback_clock(app, queue, encoder, t0));  // the first step: dt 0
    EXPECT_EQ(app.freeze->pending_steps, 0.0);
    EXPECT_FALSE(freeze_playback_clock(app, queue, encoder, t0 + milliseconds(31)));
    EXPECT_EQ(app.playback_instant, t0);
    EXPECT_TRUE(freeze_playback_clock(app, queue, encoder, t0 + milliseconds(50)));
    EXPECT_NEAR(app.freeze->pending_steps, 5.0, 1e-9);
    EXPECT_TRUE(freeze_playback_clock(app, queue, encoder, t0 + milliseconds(2050)));  // capped at 0.1 s
    EXPECT_NEAR(app.freeze->pending_steps, 15.0, 1e-9);
    freeze_stop_playback(app);
    EXPECT_FALSE(app.freeze_playing);
    EXPECT_FALSE(freeze_playback_clock(app, queue, encoder, t0 + milliseconds(3000)));
}

}  // namespace
}  // namespace kestrum
