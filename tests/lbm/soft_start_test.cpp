/*
 * Checks a ramp that moves a flow speed smoothly from a start value to a target over a number of
 * steps. soft_start_ramp_steps takes the length from a process-wide override, or else from the
 * level and an environment factor; soft_start_value gives the speed at a step, and
 * soft_start_schedule samples the ramp at the start of each batch. The done flag is stored in the
 * ramp, so refresh_soft_start_done has to run before soft_start_slice_steps can see that the ramp
 * is over. Override and factor are shared by the whole process, so tests reset the one and use
 * child processes for the other.
 */
#include "lbm/soft_start.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

namespace kestrum {
namespace {

// With e as the share of the length covered, the speed moves by e² (3 − 2e) of the gap: step 50
// gives 0.001 + 0.999 · 0.5 = 0.5005. Past the end e stays at 1, so step 10'000 still returns the
// target.
TEST(SoftStartValue, SmoothstepFromStartToTarget) {
    const SoftStart ramp{0, 0.001, 1.0, 100, false, true};
    EXPECT_DOUBLE_EQ(soft_start_value(ramp, 50), 0.5005);
    EXPECT_DOUBLE_EQ(soft_start_value(ramp, 0), 0.001);
    EXPECT_DOUBLE_EQ(soft_start_value(ramp, 100), 1.0);
    EXPECT_DOUBLE_EQ(soft_start_value(ramp, 10'000), 1.0);
    // e = 0.25: 0.001 + 0.999 * 0.15625
    EXPECT_DOUBLE_EQ(soft_start_value(ramp, 25), 0.001 + 0.999 * 0.15625);
}

// Progress is held at 0 before the start step, so step 499 neither extrapolates below the start
// speed nor counts as a finished ramp.
TEST(SoftStartValue, StepBeforeTheStartGivesTheStartSpeed) {
    const SoftStart ramp{500, 0.02, 0.06, 100, false, false};
    EXPECT_DOUBLE_EQ(soft_start_value(ramp, 0), 0.02);
    EXPECT_DOUBLE_EQ(soft_start_value(ramp, 499), 0.02);
    EXPECT_DOUBLE_EQ(soft_start_value(ramp, 600), 0.06);
}

// Taking the length as 1 avoids a division by zero: the ramp is at its start on step 10 and at its
// target one step later.
TEST(SoftStartValue, LengthZeroActsAsOne) {
    const SoftStart ramp{10, 0.0, 2.0, 0, false, false};
    EXPECT_DOUBLE_EQ(soft_start_value(ramp, 10), 0.0);
    EXPECT_DOUBLE_EQ(soft_start_value(ramp, 11), 2.0);
}

TEST(SoftStartRampSteps, HalvesPerLevelWithRoundingToNearest) {
    // The length is 1600 / 2^level: level 7 gives 12.5, rounded up to 13, and level 11 gives 0.78,
    // so 1.
    const std::vector<std::uint64_t> expected{1600, 800, 400, 200, 100, 50, 25, 13, 6, 3, 2, 1};
    for (std::size_t level = 0; level < expected.size(); ++level) {
        EXPECT_EQ(ramp_steps_for_factor(static_cast<std::int32_t>(level), 1.0), expected[level]) << level;
    }
    // The result is at least 1 however small the quotient gets: 1600 / 2^20 is about 0.0015.
    EXPECT_EQ(ramp_steps_for_factor(20, 1.0), 1u);
    EXPECT_EQ(ramp_steps_for_factor(0, 0.5), 800u);
    EXPECT_EQ(ramp_steps_for_factor(0, 2.0), 3200u);
    EXPECT_EQ(ramp_steps_for_factor(3, 1e-9), 1u);
    // A product too large for 64 bits has to saturate, because converting an out-of-range double
    // to an integer is undefined in C++.
    EXPECT_EQ(ramp_steps_for_factor(0, 1e300), std::numeric_limits<std::uint64_t>::max());
}

TEST(SoftStartRampSteps, FactorTextMustBeAPositiveFiniteNumber) {
    struct Case {
        std::optional<std::string_view> text;
        double factor;
    };
    // Unset or unusable text falls back to 1.0. The whole text has to be the number, so a blank on
    // either side refuses it; one leading plus is accepted, two signs are not.
    const std::vector<Case> cases{
        {std::nullopt, 1.0}, {"", 1.0},      {"abc", 1.0},  {"0", 1.0},    {"-2", 1.0},
        {"inf", 1.0},        {"NaN", 1.0},   {" 2", 1.0},   {"2 ", 1.0},   {"1e999", 1.0},
        {"++2", 1.0},        {"+-2", 1.0},   {"0.5", 0.5},  {"2", 2.0},    {"+2", 2.0},
        {"1e-9", 1e-9},      {"2.5e1", 25.0}, {".5", 0.5},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ramp_factor_from_text(c.text), c.factor) << (c.text ? std::string(*c.text) : "unset");
    }
    EXPECT_GT(ramp_factor_from_text("1e-310"), 0.0);  // subnormal counts as positive
}

TEST(SoftStartRampSteps, OverrideWinsOverLevelAndFactor) {
    ramp_steps_override.store(1600);
    for (std::int32_t level : {0, 3, 11}) EXPECT_EQ(soft_start_ramp_steps(level), 1600u);
    // Zero means no override. It has to be put back, or later tests in the same process would
    // still get 1600. The next check reads the factor through read_ramp_x, so it holds whatever
    // the environment sets.
    ramp_steps_override.store(0);
    EXPECT_EQ(soft_start_ramp_steps(1), ramp_steps_for_factor(1, read_ramp_x()));
}

// The factor is read once per process, so each setting runs in a fresh process.
void expect_level0_ramp_with_env(const char* value, std::uint64_t expected) {
    // In this style the child runs the test binary anew instead of just forking, so it does not
    // inherit a factor the parent has already read.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    setenv("KESTRUM_RAMP_X", value, 1);
    // The comparison happens in the child and comes back as its exit code, so a wrong ramp length
    // shows up as exit code 1.
    EXPECT_EXIT(std::exit(soft_start_ramp_steps(0) == expected ? 0 : 1), testing::ExitedWithCode(0), "");
    unsetenv("KESTRUM_RAMP_X");
}

TEST(SoftStartRampStepsEnv, HalfFactorGives800) { expect_level0_ramp_with_env("0.5", 800); }
TEST(SoftStartRampStepsEnv, DoubleFactorGives3200) { expect_level0_ramp_with_env("2", 3200); }
TEST(SoftStartRampStepsEnv, BlankBeforeTheNumberGivesTheDefault) { expect_level0_ramp_with_env(" 2", 1600); }

TEST(SoftStartSchedule, EntriesFollowTheRamp) {
    // Start steps are running sums of the batch lengths, and each entry holds the speed at the
    // start of its batch.
    const std::vector<std::uint32_t> batches{32, 32, 32};
    const auto schedule = soft_start_schedule(0.06, batches, 1600);
    ASSERT_TRUE(schedule.has_value());
    ASSERT_EQ(schedule->size(), 3u);
    EXPECT_EQ((*schedule)[0].start_step, 0u);
    EXPECT_EQ((*schedule)[1].start_step, 32u);
    EXPECT_EQ((*schedule)[2].start_step, 64u);
    // From 0.001 of the target, 6e-5, along the smoothstep e^2 (3 - 2 e): at step 32
    // e = 0.02 gives 0.001184 of the way to 0.06, at step 64 e = 0.04 gives 0.004672.
    EXPECT_FLOAT_EQ((*schedule)[0].inflow_speed, 6e-5f);
    EXPECT_FLOAT_EQ((*schedule)[1].inflow_speed, 6e-5f + 0.05994f * 0.001184f);
    EXPECT_FLOAT_EQ((*schedule)[2].inflow_speed, 6e-5f + 0.05994f * 0.004672f);
    for (const SoftStartEntry& entry : *schedule) {
        EXPECT_EQ(entry.second_uniform, 0.0f);
        EXPECT_EQ(entry.batch_steps, 32u);
    }
}

TEST(SoftStartSchedule, BatchesPastTheRampGetTheTarget) {
    const std::vector<std::uint32_t> batches{100, 50};
    const auto schedule = soft_start_schedule(0.04, batches, 100);
    ASSERT_TRUE(schedule.has_value());
    // The second batch starts at step 100, the full ramp length, so it gets the target exactly.
    EXPECT_EQ((*schedule)[1].inflow_speed, 0.04f);
}

TEST(SoftStartSchedule, RefusesBadBatchesAndTargets) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double target;
        std::vector<std::uint32_t> batches;
        SoftStartError error;
    };
    const std::vector<Case> cases{
        {0.06, {}, SoftStartError::InvalidBatch},
        {-1.0, {0, 32}, SoftStartError::InvalidBatch},  // a zero batch is reported first
        {0.06, {32, 0}, SoftStartError::InvalidBatch},
        {0.0, {32}, SoftStartError::InvalidSpeed},
        {-0.06, {32}, SoftStartError::InvalidSpeed},
        {inf, {32}, SoftStartError::InvalidSpeed},
        {nan, {32}, SoftStartError::InvalidSpeed},
        {1e-300, {32}, SoftStartError::InvalidSpeed},  // rounds to zero in 32 bits
    };
    for (const Case& c : cases) {
        const auto schedule = soft_start_schedule(c.target, c.batches, 1600);
        ASSERT_FALSE(schedule.has_value()) << c.target;
        EXPECT_EQ(schedule.error(), c.error) << c.target;
    }
    EXPECT_EQ(message(SoftStartError::InvalidBatch),
              "soft-start requires nonempty positive batches within exact JavaScript step range");
    EXPECT_EQ(message(SoftStartError::InvalidSpeed),
              "soft-start requires a positive finite target and finite representable uniforms");
    EXPECT_EQ(debug_name(SoftStartError::InvalidBatch), "InvalidBatch");
}

TEST(SoftStartSchedule, StepsMustStayBelowTwoToThe53) {
    const std::uint32_t big = 0xffffffffu;
    // 2^53 / (2^32 - 1) is just over 2^21 batches; the batch that reaches 2^53 fails.
    const std::uint64_t limit = std::uint64_t{1} << 53;
    const std::uint64_t full_batches = (limit - 1) / big;
    std::vector<std::uint32_t> batches(full_batches, big);
    // With 2097152 full batches the remainder is 2097151, so the last batch is positive and
    // raising it by one below still fits in 32 bits. The refusal can then come from the total
    // alone.
    const std::uint64_t rest = limit - 1 - full_batches * big;
    batches.push_back(static_cast<std::uint32_t>(rest));  // ends at 2^53 - 1
    ASSERT_TRUE(soft_start_schedule(0.06, batches, 1600).has_value());
    batches.back() += 1;  // ends at 2^53
    const auto schedule = soft_start_schedule(0.06, batches, 1600);
    ASSERT_FALSE(schedule.has_value());
    EXPECT_EQ(schedule.error(), SoftStartError::InvalidBatch);
}

TEST(SoftStartLifecycle, FromRestContinuedAndDone) {
    SoftStart ramp = soft_start_from_rest(0.06, 1600);
    // A ramp from rest starts at a thousandth of its target and not at zero.
    EXPECT_DOUBLE_EQ(ramp.start_speed, 0.00006);
    EXPECT_TRUE(ramp.from_rest);
    EXPECT_FALSE(ramp.done);
    EXPECT_EQ(soft_start_slice_steps(ramp), 100u);
    // The flag changes when the step reaches the length: 1599 is still inside the ramp, 1600 is
    // not.
    refresh_soft_start_done(ramp, 1599);
    EXPECT_FALSE(ramp.done);
    refresh_soft_start_done(ramp, 1600);
    EXPECT_TRUE(ramp.done);
    EXPECT_EQ(soft_start_slice_steps(ramp), std::nullopt);

    const SoftStart continued = soft_start_continued(0.05);
    EXPECT_TRUE(continued.done);
    EXPECT_FALSE(continued.from_rest);
    EXPECT_EQ(soft_start_value(continued, 0), 0.05);
    // Even the shortest ramp gets a slice of one step and not zero.
    EXPECT_EQ(soft_start_slice_steps(soft_start_from_rest(0.06, 1)), 1u);
}

TEST(SoftStartLifecycle, NewTargetRestartsFromTheCurrentValue) {
    SoftStart ramp = soft_start_from_rest(0.06, 100);
    retarget_soft_start(ramp, 50, 0.06 + 1e-10, 400);  // too small a change
    EXPECT_EQ(ramp.start_step, 0u);
    // The current speed is read before the call, because retargeting overwrites the fields it is
    // computed from. It is 0.00006 + 0.05994 · 0.5 = 0.03003, and starting there avoids a jump in
    // the inflow.
    const double midway = soft_start_value(ramp, 50);
    retarget_soft_start(ramp, 50, 0.03, 400);
    EXPECT_EQ(ramp.start_step, 50u);
    EXPECT_DOUBLE_EQ(ramp.start_speed, midway);
    EXPECT_EQ(ramp.target_speed, 0.03);
    EXPECT_EQ(ramp.length, 400u);
    EXPECT_FALSE(ramp.from_rest);
    // The ramp is not done here; it has no slice length because it no longer starts from rest.
    EXPECT_EQ(soft_start_slice_steps(ramp), std::nullopt);

    ramp.done = true;
    retarget_soft_start(ramp, 900, 0.05, 400);
    EXPECT_EQ(ramp.start_speed, 0.03);  // a finished ramp restarts from its target
}

}  // namespace
}  // namespace kestrum
