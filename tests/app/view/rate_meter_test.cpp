// The step pacer on a fake clock: restarts, the settled rate and batch of a steady solver,
// the two-batch bound on the lag, and a paced position that never passes the real count.
#include "app/view/rate_meter.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <optional>

namespace kestrum::test {
namespace {

using Clock = std::chrono::steady_clock;

Clock::time_point at(double seconds) {
    return Clock::time_point{} + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

TEST(RateMeter, RestartsGiveNothingAndAGapOfExactly4096StillPaces) {
    struct Case {
        const char* name;
        std::uint64_t key;
        std::uint64_t second_count;
        bool restarts;
    };
    const Case cases[] = {
        {"a gap of 5000", 1, 5000, true},
        {"a gap of exactly 4096", 1, 4096, false},
        {"another run", 2, 100, true},
    };
    for (const Case& c : cases) {
        std::optional<RateMeter> meter;
        const PacedAdvance first = rate_meter_update(meter, 1, 0, at(1.0));
        EXPECT_EQ(first.whole, 0u) << c.name;
        EXPECT_EQ(first.advance, 0.0) << c.name;
        const PacedAdvance second = rate_meter_update(meter, c.key, c.second_count, at(1.016));
        if (c.restarts) {
            EXPECT_EQ(second.whole, 0u) << c.name;
            EXPECT_EQ(second.advance, 0.0) << c.name;
            EXPECT_EQ(meter->position, static_cast<double>(c.second_count)) << c.name;
            EXPECT_EQ(meter->batch, 32.0) << c.name;
            continue;
        }
        // No rate yet: batch 0.5 × 4096 + 16 = 2064, catch-up 0.5 s, so the advance is
        // 0.016 / 0.5 × (4096 − 2064).
        EXPECT_NEAR(second.advance, 0.032 * 2032.0, 1e-6) << c.name;
        EXPECT_EQ(second.whole, 65u) << c.name;
    }
}

TEST(RateMeter, ACountThatGoesBackRestartsAtIt) {
    std::optional<RateMeter> meter;
    rate_meter_update(meter, 7, 100, at(0.0));
    rate_meter_update(meter, 7, 150, at(0.1));
    const PacedAdvance back = rate_meter_update(meter, 7, 120, at(0.2));
    EXPECT_EQ(back.whole, 0u);
    EXPECT_EQ(back.advance, 0.0);
    EXPECT_EQ(meter->position, 120.0);
    EXPECT_EQ(meter->rate, 0.0);
}

TEST(RateMeter, ASteadySolverSettlesAtItsRateAndBatch) {
    // 50 steps every 0.1 s, a frame every 0.016 s: 500 steps/s, batch 50, 8 steps a frame.
    std::optional<RateMeter> meter;
    double advanced_late = 0.0;
    int late_frames = 0;
    std::uint64_t whole_total = 0;
    double rate_sum = 0.0;
    for (int frame = 0; frame <= 625; ++frame) {  // 10 s
        const double now = 0.016 * frame;
        const auto count = static_cast<std::uint64_t>(50 * std::floor(now / 0.1 + 1e-9));
        const PacedAdvance step = rate_meter_update(meter, 3, count, at(now));
        ASSERT_LE(meter->position, static_cast<double>(count) + 1e-9) << "frame " << frame;
        EXPECT_GE(step.advance, 0.0);
        whole_total += step.whole;
        if (now >= 5.0) {
            advanced_late += step.advance;
            rate_sum += meter->rate;
            ++late_frames;
        }
    }
    EXPECT_NEAR(rate_sum / late_frames, 500.0, 15.0);
    EXPECT_NEAR(meter->batch, 50.0, 1e-6);
    EXPECT_NEAR(advanced_late / late_frames, 8.0, 0.3);
    EXPECT_EQ(whole_total, static_cast<std::uint64_t>(std::floor(meter->position)));
}

TEST(RateMeter, TheLagStaysWithinTwoBatches) {
    // 100 steps behind with a batch of 10 and a slow rate: the advance closes the lag to 20.
    std::optional<RateMeter> meter = RateMeter{5, at(0.9), at(0.984), 0.0, 100, 100.0, 10.0};
    const PacedAdvance step = rate_meter_update(meter, 5, 100, at(1.0));
    EXPECT_GE(step.advance, 80.0);
    EXPECT_LE(meter->position, 100.0);
    EXPECT_EQ(step.whole, 80u);
}

}  // namespace
}  // namespace kestrum::test
