/*
 * Checks, on plain values and without a GPU device, the rules that plan a batch of coarse steps
 * and evaluate what it returns. The planning side decides at which steps fields are wanted and
 * when an output step is due, and packs the flow and wheel constants. The evaluating side checks
 * sub-step counts, sums cell impulses, combines them over the levels and turns timestamps into a
 * profile. The tests share no state: tables of inputs and expected results go straight into the
 * functions, and exact strings are compared, so changing a message's wording breaks them too.
 */
#include "amr/d3q19_model_amr_gpu_batch.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include "amr/d3q19_model_amr_gpu_sinks.hpp"
#include "core/fatal_error.hpp"

namespace kestrum {
namespace {

using std::chrono::microseconds;

TEST(AmrBatchRules, FieldBitBeforeTheLastTwoCoarseSteps) {
    struct Case {
        std::uint32_t n;
        std::vector<std::uint32_t> set_before;
    };
    // The chosen index is n − 2, held at 0 for a batch of one: n = 32 gives 30, n = 3 gives 1.
    // Exactly one step per batch is chosen.
    const std::vector<Case> cases{{1, {0}}, {2, {0}}, {3, {1}}, {4, {2}}, {32, {30}}};
    for (const Case& c : cases) {
        std::vector<std::uint32_t> set;
        for (std::uint32_t l = 0; l < c.n; ++l)
            if (sets_near_end_fields(l, c.n, true)) set.push_back(l);
        EXPECT_EQ(set, c.set_before) << "n = " << c.n;
        // The last argument switches the rule off as a whole, whatever the position in the batch.
        for (std::uint32_t l = 0; l < c.n; ++l) EXPECT_FALSE(sets_near_end_fields(l, c.n, false));
    }
}

TEST(AmrBatchRules, OutputStepIntervalFromTheSolverShare) {
    struct Case {
        bool mid;
        bool field_test;
        double share;
        std::uint64_t steps;
    };
    // A smaller share spreads the outputs further apart, and a share of zero saturates at the
    // largest count instead of dividing into something undefined. Mid and the field test both give
    // 0 for a share that otherwise gives 4; in the output rule tested below, 0 lifts the step
    // throttle.
    const std::vector<Case> cases{
        {false, false, 0.05, 4}, {false, false, 1.0, 1}, {false, false, 0.001, 180},
        {true, false, 0.05, 0},  {false, true, 0.05, 0}, {false, false, 0.0, std::numeric_limits<std::uint64_t>::max()},
        {false, false, -1.0, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(output_step_interval(c.mid, c.field_test, c.share), c.steps) << c.mid << c.field_test << c.share;
}

TEST(AmrBatchRules, FieldTestIntervalParsesUnsignedMicroseconds) {
    struct Case {
        std::optional<std::string_view> setting;
        std::uint64_t window_us;
        std::optional<microseconds> interval;
    };
    // A setting that parses wins over the window's interval, even "0", which means no waiting
    // rather than no interval. One leading plus is accepted; a minus sign, a second plus or
    // trailing letters reject the whole text. A rejected or unset value falls back to the window's
    // microseconds, and a window value of 0 then yields no interval.
    const std::vector<Case> cases{
        {"250", 0, microseconds(250)},
        {"+250", 9, microseconds(250)},
        {"0", 9, microseconds(0)},
        {"abc", 0, std::nullopt},
        {"abc", 5000, microseconds(5000)},
        {"", 0, std::nullopt},
        {"-5", 7, microseconds(7)},
        {"12x", 0, std::nullopt},
        {"++1", 0, std::nullopt},
        {std::nullopt, 0, std::nullopt},
        {std::nullopt, 16000, microseconds(16000)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(field_test_interval_from(c.setting, c.window_us), c.interval)
            << (c.setting ? std::string(*c.setting) : "unset") << " / " << c.window_us;
}

TEST(AmrBatchRules, OutputStepsAreOddNeverAmongTheLastTwoAndThrottled) {
    const MonotonicInstant t0{};
    OutputStepInputs base;
    base.n = 32;
    base.has_batch_check = true;
    base.step_counter = 100;
    base.last_output_step = 0;
    base.step_interval = 4;
    // Zero is an interval that has already passed; an empty optional, tried further down, forbids
    // output altogether.
    base.time_interval = microseconds(0);
    base.now = t0 + std::chrono::seconds(1);

    std::vector<std::uint32_t> outputs;
    for (std::uint32_t l = 0; l < base.n; ++l) {
        // Each step starts from the same inputs, and last_output_step is not moved on after a hit,
        // so the loop shows the position rule alone.
        OutputStepInputs in = base;
        in.l = l;
        if (is_output_step(in)) outputs.push_back(l);
    }
    // Every odd step but the last two qualifies when neither throttle holds it back.
    std::vector<std::uint32_t> odd;
    // Adding 2 to l instead of subtracting it from n keeps the unsigned comparison from wrapping
    // for tiny batches. Here it yields 1, 3, … 29.
    for (std::uint32_t l = 1; l + 2 < base.n; l += 2) odd.push_back(l);
    EXPECT_EQ(outputs, odd);

    struct Case {
        const char* name;
        std::function<void(OutputStepInputs&)> change;
        bool output;
    };
    // All cases look at l = 1. It needs 1 + 2 < n, so a batch of three fails and one of four
    // passes. The step throttle compares the counter itself, without adding l: 100 − 97 = 3 is
    // below 4, while 100 − 96 = 4 is enough.
    const std::vector<Case> cases{
        {"first possible step", [](OutputStepInputs&) {}, true},
        {"batch of three", [](OutputStepInputs& in) { in.n = 3; }, false},
        {"batch of four", [](OutputStepInputs& in) { in.n = 4; }, true},
        {"no batch-check kit", [](OutputStepInputs& in) { in.has_batch_check = false; }, false},
        {"too few steps since the last", [](OutputStepInputs& in) { in.last_output_step = 97; }, false},
        {"just enough steps", [](OutputStepInputs& in) { in.last_output_step = 96; }, true},
        {"last output ahead of the counter",
         [](OutputStepInputs& in) {
             // A last output at step 200 lies ahead of the counter at 100; with a step interval of
             // 0 that must not block the output.
             in.last_output_step = 200;
             in.step_interval = 0;
         },
         true},
        {"no field interval", [](OutputStepInputs& in) { in.time_interval.reset(); }, false},
        {"too soon",
         [&](OutputStepInputs& in) {
             in.time_interval = microseconds(5000);
             // One microsecond short of the interval still refuses; the next case, at exactly
             // 5000, passes, so the limit is inclusive.
             in.last_output_time = in.now - microseconds(4999);
         },
         false},
        {"interval passed",
         [&](OutputStepInputs& in) {
             in.time_interval = microseconds(5000);
             in.last_output_time = in.now - microseconds(5000);
         },
         true},
    };
    for (const Case& c : cases) {
        OutputStepInputs in = base;
        in.l = 1;
        // The change comes after the defaults and l are in place, on a fresh copy, so a case can
        // override any input without affecting the next one.
        c.change(in);
        EXPECT_EQ(is_output_step(in), c.output) << c.name;
    }
}

// The piece count is the number of splits plus one, and the chunk is cut down to whole millions,
// so 40'999'999 reads as 40. No splits, or a nonzero third argument, give no message.
TEST(AmrBatchRules, SplitMessageOnlyForTheFirstSplitStep) {
    EXPECT_EQ(split_step_message("Fast AMR", 2, 0, 4'000'000),
              "Fast AMR: coarse step submitted in 3 pieces (V1 chunk 4 M updates)");
    EXPECT_EQ(split_step_message("Mid AMR", 1, 0, 40'999'999),
              "Mid AMR: coarse step submitted in 2 pieces (V1 chunk 40 M updates)");
    EXPECT_EQ(split_step_message("Fast AMR", 2, 2, 4'000'000), std::nullopt);
    EXPECT_EQ(split_step_message("Fast AMR", 0, 0, 4'000'000), std::nullopt);
}

TEST(AmrBatchRules, EachLevelTakesTwoToTheLStepsPerCoarseStep) {
    EXPECT_TRUE(check_sub_step_counts("Fast AMR", std::vector<std::uint64_t>{1, 2, 4}));
    EXPECT_EQ(check_sub_step_counts("Fast AMR", std::vector<std::uint64_t>{1, 3}).error(),
              "Fast AMR level 1 took 3 steps per coarse step");
    // Level 1 is right with 2 steps here, so the error must name level 0.
    EXPECT_EQ(check_sub_step_counts("Mid AMR", std::vector<std::uint64_t>{0, 2}).error(),
              "Mid AMR level 0 took 0 steps per coarse step");
}

// Level l ≥ 1 weighs 8^−l · 2^(l−1), which is 1/8, 1/32 and 1/128, applied to the sum of its two
// slots. Along x that makes 1 + 16/8 + 32/32 + 128/128 = 5.
TEST(AmrBatchRules, FinerLevelsWeighByTheirCellVolumeAndHalfTheirSteps) {
    std::vector<LevelImpulse> levels(4);
    levels[0] = {{1.0, -2.0, 4.0}, {1e9, 1e9, 1e9}};  // slot 1 of level 0 never counts
    levels[1] = {{8.0, 0.0, 0.0}, {8.0, 16.0, 0.0}};
    levels[2] = {{32.0, 0.0, 0.0}, {0.0, 0.0, 64.0}};
    levels[3] = {{128.0, 0.0, 0.0}, {0.0, 0.0, 0.0}};
    const auto total = combine_level_impulses(levels);
    EXPECT_DOUBLE_EQ(total[0], 1.0 + 0.125 * 16.0 + 0.03125 * 32.0 + 0.0078125 * 128.0);
    EXPECT_DOUBLE_EQ(total[1], -2.0 + 0.125 * 16.0);
    EXPECT_DOUBLE_EQ(total[2], 4.0 + 0.03125 * 64.0);

    const std::vector<LevelImpulse> one{{{1.0, 2.0, 3.0}, {5.0, 5.0, 5.0}}};
    EXPECT_EQ(combine_level_impulses(one), (std::array<double, 3>{1.0, 2.0, 3.0}));
    // No levels at all is a fatal error, not a zero impulse.
    EXPECT_THROW(combine_level_impulses({}), FatalError);
}

// Packs cells as 16-byte records of four floats. The fourth float is huge on purpose: a sum that
// strayed into it would miss the expected values by far.
std::vector<std::byte> impulse_records(const std::vector<std::array<float, 3>>& cells) {
    std::vector<std::byte> bytes(16 * cells.size());
    for (std::size_t i = 0; i < cells.size(); ++i) {
        const std::array<float, 4> record{cells[i][0], cells[i][1], cells[i][2], 1e30f};
        std::memcpy(bytes.data() + 16 * i, record.data(), 16);
    }
    return bytes;
}

TEST(AmrBatchRules, ObjectImpulseSkipsCoveredCells) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const auto bytes = impulse_records({{1.0f, 2.0f, 3.0f}, {nan, inf, 0.0f}, {0.5f, -1.0f, 0.25f}, {100.f, 0, 0}});
    // Cell 1 holds NaN and infinity but is marked covered, so it must be skipped before the
    // finiteness check. Cells 0 and 2 leave x = 1.0 + 0.5 = 1.5.
    const std::vector<std::uint32_t> covered{0, 1, 0, 0};
    // The fourth record lies beyond the cell count.
    const auto sum = sum_object_impulse(bytes, 3, covered);
    ASSERT_TRUE(sum) << sum.error();
    EXPECT_EQ(*sum, (std::array<double, 3>{1.5, 1.0, 3.25}));

    struct Case {
        float value;
        std::size_t axis;
    };
    // Puts one bad value on a different axis each time, always in the last cell, so that all three
    // components are checked and the message carries the cell's index.
    for (const Case& c : std::vector<Case>{{nan, 0}, {inf, 1}, {-inf, 2}}) {
        std::vector<std::array<float, 3>> cells{{0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
        cells[2][c.axis] = c.value;
        const auto failed = sum_object_impulse(impulse_records(cells), 3, std::vector<std::uint32_t>{0, 0, 0});
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error(), "GPU mode: non-finite object impulse at cell 2");
    }
    // A read-back shorter than the cell count sums what it holds.
    EXPECT_EQ(*sum_object_impulse(impulse_records({{1, 1, 1}}), 10, std::vector<std::uint32_t>{}),
              (std::array<double, 3>{1, 1, 1}));
}

// The two configs differ only in the last word of dims_parity. The floats travel as bit patterns
// inside integer words, hence the bit_cast; the two flag arguments combine to 0x2480.
TEST(AmrBatchRules, FlowConfigsOfBothParities) {
    const auto configs = level_flow_configs({28, 14, 14}, 0x2080 | 0x400, 0.5123f, 0.04f, 3.0f);
    for (std::uint32_t p = 0; p < 2; ++p) {
        EXPECT_EQ(configs[p].dims_parity, (std::array<std::uint32_t, 4>{28, 14, 14, p}));
        EXPECT_EQ(configs[p].mode_tau[0], 0x2480u);
        EXPECT_EQ(std::bit_cast<float>(configs[p].mode_tau[1]), 0.5123f);
        EXPECT_EQ(std::bit_cast<float>(configs[p].mode_tau[2]), 0.04f);
        EXPECT_EQ(std::bit_cast<float>(configs[p].mode_tau[3]), 3.0f);
    }
}

TEST(AmrBatchRules, MidBaseWheelBlockHoldsCountThenRecords) {
    // Nine wheels are one more than the block has slots for. Wheel k starts at float 4 + 8k, after
    // a four-float header, so wheel 1 starts at 12 and its half width sits at 19.
    std::vector<ModelWheel> wheels(9);
    for (std::size_t k = 0; k < wheels.size(); ++k) {
        wheels[k].centre = {float(k), 1.0f, 2.0f};
        wheels[k].radius = 3.0f;
        wheels[k].omega = {0.1f, 0.2f, 0.3f};
        wheels[k].half_width = 4.0f + float(k);
    }
    const auto two = mid_base_wheel_block(std::span(wheels).first(2));
    EXPECT_EQ(two[0], 2.0f);
    EXPECT_EQ(two[1], 0.0f);
    EXPECT_EQ(two[3], 0.0f);
    EXPECT_EQ(two[4 + 8], 1.0f);      // wheel 1's centre x
    EXPECT_EQ(two[4 + 8 + 7], 5.0f);  // wheel 1's half width
    for (std::size_t i = 4 + 16; i < two.size(); ++i) EXPECT_EQ(two[i], 0.0f) << i;
    const auto nine = mid_base_wheel_block(wheels);
    // The count stops at 8 along with the records: the last slot holds wheel 7, and the ninth
    // wheel is dropped.
    EXPECT_EQ(nine[0], 8.0f);
    EXPECT_EQ(nine[4 + 7 * 8], 7.0f);

    // Scaling touches the angular velocity only; the wheel's geometry must come through unchanged.
    const auto scaled = wheels_scaled_by(std::span(wheels).first(1), 0.5f);
    EXPECT_EQ(scaled[0].omega, (Vec3f{0.05f, 0.1f, 0.15f}));
    EXPECT_EQ(scaled[0].centre, wheels[0].centre);
    EXPECT_EQ(scaled[0].radius, 3.0f);
    EXPECT_EQ(scaled[0].half_width, 4.0f);
}

TEST(AmrPassProfile, TotalsPerLabelInFirstAppearanceOrder) {
    const std::vector<std::string> labels{"L0 save", "L1 explode", "L0 save", "impulse gather"};
    // 2 ns per tick: 1000 ticks are 0.002 ms.
    const std::vector<std::uint64_t> ticks{0, 1000, 5000, 8000, 10000, 12000, 20000, 20500};
    // Ticks come as a begin and end pair per label, and time between passes is not counted. "L0
    // save" runs twice, 1000 + 2000 ticks at 2 ns, which makes 0.006 ms.
    const auto entries = profile_totals(labels, ticks, 2.0);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].label, "L0 save");
    EXPECT_DOUBLE_EQ(entries[0].total_ms, 0.006);
    EXPECT_EQ(entries[1].label, "L1 explode");
    EXPECT_DOUBLE_EQ(entries[1].total_ms, 0.006);
    EXPECT_EQ(entries[2].label, "impulse gather");
    EXPECT_DOUBLE_EQ(entries[2].total_ms, 0.001);

    // Totals are divided by the coarse steps before printing, and so is the sum: (3.0 + 0.5) / 2 =
    // 1.750.
    const std::vector<ProfileEntry> ms{{"L0 save", 3.0}, {"L1 explode", 0.5}};
    EXPECT_EQ(format_profile_entries(ms, 2.0), (std::vector<std::string>{"L0 save 1.500", "L1 explode 0.250"}));
    EXPECT_EQ(profile_report_line(ms, 2),
              "AMR kernel profile (2 coarse steps, ms per coarse step): L0 save 1.500, L1 explode 0.250; sum 1.750");
    // No counted coarse step still divides by one.
    EXPECT_EQ(profile_report_line(ms, 0),
              "AMR kernel profile (0 coarse steps, ms per coarse step): L0 save 3.000, L1 explode 0.500; sum 3.500");
}

}  // namespace
}  // namespace kestrum
