// The playback arithmetic of an animation: the coarse step's duration, the cut of Blender
// frames into positions, the still frames of a start from rest, the even start step and the
// stride of requests.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "app/link/animation_playback.hpp"

namespace kestrum {
namespace {

constexpr std::uint64_t kTop = std::numeric_limits<std::uint64_t>::max();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(AnimationPlayback, CoarseStepSecondsFromInflowCellAndWindSpeed) {
    // 0.1 lattice units × 10 mm cell over 36 km/h (10 m/s) = 1e-4 s.
    auto dt = coarse_step_seconds(0.1, 10.0, 36.0);
    ASSERT_TRUE(dt.has_value());
    EXPECT_NEAR(*dt, 1e-4, 1e-16);
}

TEST(AnimationPlayback, CoarseStepSecondsRefusesWhatIsNotPositiveAndFinite) {
    struct Case { double u, cell_mm, kmh; };
    const Case cases[] = {
        {0.0, 10.0, 36.0},   // no inflow yet
        {0.1, 10.0, 0.0},    // no wind speed: infinite
        {0.0, 10.0, 0.0},    // 0 / 0
        {-0.1, 10.0, 36.0},  // negative
        {kNaN, 10.0, 36.0},
        {0.1, kInf, 36.0},
    };
    for (const Case& c : cases) {
        auto dt = coarse_step_seconds(c.u, c.cell_mm, c.kmh);
        ASSERT_FALSE(dt.has_value()) << c.u << " " << c.cell_mm << " " << c.kmh;
        EXPECT_EQ(dt.error(), "Animation: the time step of this run is unknown.");
    }
}

TEST(AnimationPlayback, FinestCellHalvesPerLevelUpToSixteen) {
    struct Case { std::uint64_t levels; double metres; };
    const Case cases[] = {
        {0, 0.008}, {1, 0.008}, {3, 0.002}, {17, 0.008 / 65536.0}, {40, 0.008 / 65536.0},
    };
    for (const Case& c : cases) EXPECT_DOUBLE_EQ(finest_cell_metres(8.0, c.levels), c.metres) << c.levels;
}

TEST(AnimationPlayback, FrameSubdivisionFollowsHalfCellsSpansAndCap) {
    const double finest = 0.0078125;  // 2^-7 m, so half cells are exact
    const double half = finest / 2.0;
    struct Case { double largest_step, steps_per_frame; std::uint64_t a, b, n; };
    const Case cases[] = {
        {10 * half, 100.0, 10, 3, 3},           // b = ⌊100 / 32⌋ limits
        {10 * half, 20.0, 10, 1, 1},            // under one span: at least 1
        {1000 * half, 10000.0, 1000, 312, 64},  // capped at 64
        {2 * half, 10000.0, 2, 312, 2},         // half cells limit
        {2.5 * half, 10000.0, 3, 312, 3},       // a part of a half cell counts whole
        {0.0, 10000.0, 0, 312, 1},              // nothing moves: one position
        {-1.0, 100.0, 0, 3, 1},                 // negative converts to 0
        {kNaN, kNaN, 0, 1, 1},
        {kInf, kInf, kTop, kTop, 64},           // saturating, not undefined
    };
    for (const Case& c : cases) {
        const FrameSubdivision d = subdivide_frame(c.largest_step, finest, c.steps_per_frame);
        EXPECT_EQ(d.half_cells, c.a) << c.largest_step << " " << c.steps_per_frame;
        EXPECT_EQ(d.step_spans, c.b) << c.largest_step << " " << c.steps_per_frame;
        EXPECT_EQ(d.positions, c.n) << c.largest_step << " " << c.steps_per_frame;
    }
}

TEST(AnimationPlayback, RestFramesCoverTheRemainingRampUpToTheCap) {
    struct Case { std::uint64_t ramp, current; double s; std::uint64_t needed, added; };
    const Case cases[] = {
        {1600, 0, 400.0, 4, 4},
        {1600, 0, 0.1, 16000, 10000},
        {1600, 1000, 400.0, 2, 2},   // ⌈600 / 400⌉
        {1600, 1600, 400.0, 0, 0},   // ramp over
        {1600, 5000, 400.0, 0, 0},   // past it: no underflow
        {1600, 0, 0.0, 0, 0},        // no frame length
        {1600, 0, -5.0, 0, 0},
        {1600, 0, kNaN, 0, 0},
    };
    for (const Case& c : cases) {
        const RestFrames r = rest_frames_before_motion(c.ramp, c.current, c.s);
        EXPECT_EQ(r.needed, c.needed) << c.ramp << " " << c.current << " " << c.s;
        EXPECT_EQ(r.added, c.added) << c.ramp << " " << c.current << " " << c.s;
    }
}

TEST(AnimationPlayback, StartStepIsCurrentPlusInFlightRoundedUpToEven) {
    struct Case { std::uint64_t current, in_flight, start; };
    const Case cases[] = {
        {1001, 2, 1004}, {1000, 0, 1000}, {1000, 1, 1002}, {0, 0, 0}, {kTop - 3, 10, kTop - 1},
    };
    for (const Case& c : cases) EXPECT_EQ(playback_start_step(c.current, c.in_flight), c.start) << c.current;
}

TEST(AnimationPlayback, StrideKeepsTenPercentAheadWithinOneFrame) {
    struct Case { double build, position; std::uint64_t n, stride; };
    const Case cases[] = {
        {0.050, 0.010, 4, 4},    // ⌈5.5⌉ = 6 limited to 4
        {0.050, 0.010, 8, 6},
        {0.010, 0.010, 4, 2},    // 1.1: the margin asks for one more
        {0.009, 0.010, 4, 1},    // 0.99
        {0.0, 0.010, 4, 1},      // nothing built yet
        {0.050, 0.0, 4, 4},      // no measured speed: infinite, capped
        {0.050, 0.010, 0, 1},    // the cap is at least 1
        {kNaN, 0.010, 4, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(position_stride(c.build, c.position, c.n), c.stride) << c.build << " " << c.position << " " << c.n;
}

TEST(AnimationPlayback, StrideLineInWholeMilliseconds) {
    EXPECT_EQ(stride_line(0.050, 0.010, 4), "Animation: build 50 ms, a position runs 10 ms -> every 4 position(s)\n");
}

TEST(AnimationPlayback, StartOfPlaybackLines) {
    EXPECT_EQ(rest_frames_line(1600, 4),
              "Animation: from air at rest, the wind rises over 1600 coarse steps (4 frame(s) in the first position)\n");
    EXPECT_EQ(subdivision_line(3, 0.0390625, 0.0078125),
              "Animation: 3 position(s) per Blender frame (largest step 39.1 mm, finest cell 7.8 mm)\n");
    EXPECT_EQ(playback_start_line(1001, 33.333333, 0.0012),
              "Animation: playback from step 1001 · 33.3 coarse steps per frame (dt 0.001 s)\n");
}

TEST(AnimationPlayback, RequestNeverPassesTheLastPosition) {
    struct Case { std::uint64_t next, stride, count, request; };
    const Case cases[] = {
        {0, 1, 5, 0}, {2, 2, 10, 3}, {3, 4, 5, 4}, {4, 6, 5, 4}, {2, kTop, 10, 9},
    };
    for (const Case& c : cases)
        EXPECT_EQ(position_to_request(c.next, c.stride, c.count), c.request) << c.next << " " << c.stride;
}

}  // namespace
}  // namespace kestrum
