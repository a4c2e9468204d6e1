// The inflow ramp that a rebuilt model takes over from the model it replaces.
#include "amr/amr_flow_state.hpp"

#include <gtest/gtest.h>

namespace kestrum {
namespace {

// A ramp whose end has passed becomes a constant at the target speed, with length 1 and done set.
// One still running or not yet started is rebased to step 0 and keeps its end: at step 200 a ramp
// from 100 over 400 steps has 300 left, and at step 100 one due to start at 300 has 300 + 400 -
// 100 = 600.
TEST(CarriedInflowRamp, RunOutRampHoldsTheTargetAndRunningRampContinues) {
    constexpr double a = 0.002, b = 0.06;
    struct Case {
        const char* name;
        SoftStart old;
        std::uint64_t step;
        SoftStart expected;
    };
    const Case cases[] = {
        {"ran out exactly at its end", {100, a, b, 400, false, true}, 500, {0, b, b, 1, true, false}},
        {"ran out long ago", {0, a, b, 400, true, false}, 1000, {0, b, b, 1, true, false}},
        // Smoothstep at e = 0.25: 0.0625 · 2.5.
        {"a quarter through, start-up", {100, a, b, 400, false, true}, 200, {0, a + (b - a) * 0.15625, b, 300, false, true}},
        {"a quarter through, speed change", {100, a, b, 400, false, false}, 200, {0, a + (b - a) * 0.15625, b, 300, false, false}},
        {"not yet started", {300, a, b, 400, false, false}, 100, {0, a, b, 600, false, false}},
        {"length 0 counts as 1", {10, a, b, 0, false, true}, 10, {0, b, b, 1, true, false}},
    };
    for (const Case& c : cases) {
        const SoftStart got = carried_inflow_ramp(c.old, c.step);
        EXPECT_EQ(got.start_step, c.expected.start_step) << c.name;
        // The start speed can be an interpolated value, so it is compared to within rounding; the
        // target is passed through and has to be equal.
        EXPECT_DOUBLE_EQ(got.start_speed, c.expected.start_speed) << c.name;
        EXPECT_EQ(got.target_speed, c.expected.target_speed) << c.name;
        EXPECT_EQ(got.length, c.expected.length) << c.name;
        EXPECT_EQ(got.done, c.expected.done) << c.name;
        EXPECT_EQ(got.from_rest, c.expected.from_rest) << c.name;
    }
}

}  // namespace
}  // namespace kestrum
