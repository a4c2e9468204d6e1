/*
 * Checks the CPU-side arithmetic around a batch of GPU steps, with plain numbers and in-memory
 * vectors in place of a device. A batch is cut into submissions from a cell budget, each step gets
 * its packed configuration words, timestamps become text lines, and the records read back at the
 * end are merged or refused. Small helpers build the inputs: a base view the tests then alter, a
 * tick sequence and a byte image of float records. The tests share no state, so their order does
 * not matter.
 */
#include "lbm/d3q19_model_step.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace kestrum {
namespace {

// ---- submissions ---------------------------------------------------------------------------

TEST(SubmissionBudget, WithoutABudgetFastAndMidHaveFixedCounts) {
    // With a budget of 0 the two calls differ in the flag alone, which takes a million cells from
    // 160 steps per submission to 40.
    EXPECT_EQ(steps_per_submission(submission_cell_budget(0, 1000.0, false), 1'000'000), 160u);
    EXPECT_EQ(steps_per_submission(submission_cell_budget(0, 1000.0, true), 1'000'000), 40u);
}

TEST(SubmissionBudget, TheBudgetProductIsRaisedAndCapped) {
    // budget · throughput: 4000 · 100 = 400,000 → 1,000,000; 4000 · 1e6 → 160,000,000;
    // 4000 · 1000 = 4,000,000 as it stands.
    EXPECT_EQ(submission_cell_budget(4000, 100.0, false), 1'000'000u);
    EXPECT_EQ(submission_cell_budget(4000, 1e6, true), 160'000'000u);
    EXPECT_EQ(submission_cell_budget(4000, 1000.0, true), 4'000'000u);
    // 4000 · 2.75 is only 11,000 cells, far below the lower bound of 1,000,000.
    EXPECT_EQ(submission_cell_budget(4000, 2.75, false), 1'000'000u);
    // The product is far beyond any 64-bit integer, and converting such a double is undefined in
    // C++, so the limit has to act while the value is still floating point.
    EXPECT_EQ(submission_cell_budget(1, 1e300, false), 160'000'000u);       // saturates before the cap
    // NaN compares false with everything, so a plain minimum or maximum could let it through; the
    // expected result is the lower bound.
    EXPECT_EQ(submission_cell_budget(500, std::nan(""), false), 1'000'000u);  // no measurement yet
    EXPECT_EQ(steps_per_submission(4'000'000, 1'000'000), 4u);
    // 4,000,000 / 1,500,000 is 2.67 and is rounded down, which keeps the submission within its
    // budget.
    EXPECT_EQ(steps_per_submission(4'000'000, 1'500'000), 2u);
}

TEST(SubmissionBudget, MoreCellsThanTheBudgetGiveOneStep) {
    // The quotient rounds down to 0 here; it is raised to 1, since a submission of no steps would
    // never advance the batch.
    EXPECT_EQ(steps_per_submission(1'000'000, 1'000'001), 1u);
    EXPECT_EQ(steps_per_submission(160'000'000, 8'000'000'000ull), 1u);
    // A grid without cells must not divide by zero; the result equals that of a single cell.
    EXPECT_EQ(steps_per_submission(160'000'000, 0), 160'000'000u);
}

TEST(SubmissionBudget, ABatchSubmitsItsFirstStepAloneEverySthStepAndItsLast) {
    std::vector<std::uint32_t> submitted;
    for (std::uint32_t k = 0; k < 10; ++k)
        if (submits_after_step(k, 10, 4, false)) submitted.push_back(k);
    // Step 0 is the first and step 9 the last; 3 and 7 close groups of four counted from the start
    // of the batch, as (k + 1) is 4 and 8.
    EXPECT_EQ(submitted, (std::vector<std::uint32_t>{0, 3, 7, 9}));

    submitted.clear();
    for (std::uint32_t k = 0; k < 5; ++k)
        if (submits_after_step(k, 5, 160, false)) submitted.push_back(k);
    // The interval of 160 is never reached in five steps, so only the first and last submit.
    EXPECT_EQ(submitted, (std::vector<std::uint32_t>{0, 4}));

    // The fourth argument forces a submission after each step, whatever the interval.
    for (std::uint32_t k = 0; k < 5; ++k) EXPECT_TRUE(submits_after_step(k, 5, 160, true)) << k;
    EXPECT_TRUE(submits_after_step(0, 1, 160, false));
}

// ---- pass profiler -------------------------------------------------------------------------

TEST(PassProfile, CoversAtMost512Steps) {
    EXPECT_EQ(profiled_step_count(20), 20u);
    EXPECT_EQ(profiled_step_count(512), 512u);
    EXPECT_EQ(profiled_step_count(1000), 512u);
}

// Timestamps of `steps` profiled steps where slot j of step s lasts durations(s, j) ticks.
template <typename Duration>
std::vector<std::uint64_t> profile_ticks(std::uint32_t steps, Duration duration) {
    // Eight ticks a step, a start and an end for each of four slots: slot 2 of step 1 sits at 8 +
    // 4 = 12 and 13.
    std::vector<std::uint64_t> ticks(8 * steps);
    // A start other than zero exposes a result that reads absolute ticks instead of differences.
    std::uint64_t now = 1000;
    for (std::uint32_t s = 0; s < steps; ++s)
        for (std::uint32_t j = 0; j < 4; ++j) {
            ticks[8 * s + 2 * j] = now;
            now += duration(s, j);
            ticks[8 * s + 2 * j + 1] = now;
            now += 7;  // time between passes does not count
        }
    return ticks;
}

TEST(PassProfile, MeansSkipTheFirstTenthOfTheSteps) {
    // Steps 0 and 1 of 20 are warm-up and last far longer; the rest last 1, 2, 4 and 8 ms with a
    // period of 1000 ns per tick (1000 ticks a millisecond).
    const auto ticks = profile_ticks(20, [](std::uint32_t s, std::uint32_t j) -> std::uint64_t {
        // A tenth of 20 steps is 2, so exactly these two are dropped. Were they counted, the first
        // slot would average (2 · 1,000,000 + 18 · 1000) / 20 = 100,900 ticks, or 100.9 ms instead
        // of 1 ms.
        if (s < 2) return 1'000'000;
        return 1000u << j;
    });
    EXPECT_EQ(pass_profile_line(KernelFamily::FastLean, ticks, 20, 1000.0),
              "Pass profile (20 steps, mean of the last 18): lean rest 1.000 ms, lean border 2.000 ms, "
              "lean bulk 4.000 ms, lean plain rest 8.000 ms; sum 15.000 ms per step");
}

TEST(PassProfile, SlotNamesFollowTheFamily) {
    // A family without a fourth pass leaves its slot out of the line and the sum.
    const auto ticks = profile_ticks(512, [](std::uint32_t, std::uint32_t j) -> std::uint64_t { return 500 * (j + 1); });
    // 512 / 10 rounds down to 51 skipped steps, leaving 461. Slot 0 lasts 500 ticks of 2 ns, which
    // is 1000 ns or 0.001 ms.
    EXPECT_EQ(pass_profile_line(KernelFamily::MidBase, ticks, 512, 2.0),
              "Pass profile (512 steps, mean of the last 461): mid bulk 0.001 ms, mid wall 0.002 ms, "
              "mid border (rest with ghost layer) 0.003 ms, mid open faces 0.004 ms; sum 0.010 ms per step");
    // A tenth of one step rounds down to none, so the mean still has a step to divide by. The
    // fourth slot also lasts 2 ms here, yet the sum stays at 6 ms because this family does not
    // name it.
    const auto one = profile_ticks(1, [](std::uint32_t, std::uint32_t) -> std::uint64_t { return 2'000'000; });
    EXPECT_EQ(pass_profile_line(KernelFamily::Plain, one, 1, 1.0),
              "Pass profile (1 steps, mean of the last 1): bulk 2.000 ms, boundary 2.000 ms, scatter 2.000 ms; "
              "sum 6.000 ms per step");
}

TEST(BatchTime, LineInMilliseconds) {
    EXPECT_EQ(batch_time_line(1000, 3'501'000, 1.0), "GPU BATCH 3.500 ms");
    // 250 ticks of 40 ns are 10,000 ns, so the period has to be applied before the change to
    // milliseconds.
    EXPECT_EQ(batch_time_line(0, 250, 40.0), "GPU BATCH 0.010 ms");
}

// ---- FlowConfig -------------------------------------------------------------------------------

FlowConfigView view_of(KernelFamily family, std::uint32_t steps) {
    // Fields not set here keep their defaults; tests that need a start step, floor, symmetry or SA
    // values set them on the returned copy.
    FlowConfigView view;
    view.dims = {20, 12, 10};
    view.steps = steps;
    view.family = family;
    view.mid = family == KernelFamily::MidBase;
    view.tau = 0.5123456789;
    view.inflow_speed = 0.0625f;
    view.sponge_width = 24;
    return view;
}

// Gathers the flag word of each step in the batch, so that a test can compare the whole sequence
// at once.
std::vector<std::uint32_t> mode_words(const FlowConfigView& view) {
    std::vector<std::uint32_t> words;
    for (std::uint32_t k = 0; k < view.steps; ++k) words.push_back(step_flow_config(view, k).mode_tau[0]);
    return words;
}

TEST(StepFlowConfig, LastStepBitsPerFamily) {
    struct Case {
        const char* name;
        KernelFamily family;
        std::uint32_t steps;
        std::vector<std::uint32_t> modes;
    };
    // Fast lean adds compact impulse (8192); Mid base adds Mid (1), self snap (2048), ghost
    // layer (4096) and compact impulse on every step.
    const std::uint32_t base = 1 | 2048 | 4096 | 8192;
    // Bit 1024 is on the last two steps; 128 marks the first of them and 256 the second. A batch
    // of one step has only the first, so it carries 128 and not 256. The plain family gets none of
    // these bits.
    const std::vector<Case> cases{
        {"fast lean n=1", KernelFamily::FastLean, 1, {8192 | 1024 | 128}},
        {"fast lean n=2", KernelFamily::FastLean, 2, {8192 | 1024 | 128, 8192 | 1024 | 256}},
        {"fast lean n=4", KernelFamily::FastLean, 4, {8192, 8192, 8192 | 1024 | 128, 8192 | 1024 | 256}},
        {"mid base n=1", KernelFamily::MidBase, 1, {base | 1024 | 128}},
        {"mid base n=3", KernelFamily::MidBase, 3, {base, base | 1024 | 128, base | 1024 | 256}},
        {"plain n=1", KernelFamily::Plain, 1, {0}},
        {"plain n=3", KernelFamily::Plain, 3, {0, 0, 0}},
    };
    for (const Case& c : cases) EXPECT_EQ(mode_words(view_of(c.family, c.steps)), c.modes) << c.name;
}

TEST(StepFlowConfig, FloorKindsSymmetryTunnelAndFixedFlags) {
    struct Case {
        std::uint8_t floor_kind;
        bool symmetry;
        bool closed;
        std::uint32_t fixed;
        std::uint32_t mode;
    };
    // The floor code sits in bits 2 and 3 and is not the kind itself: kinds 2 and 3 map to codes 3
    // and 2, and kind 4 shares code 2 but also sets the symmetry bit. Kind 3 with symmetry and a
    // closed tunnel gives 8 + 2 + 16 = 26.
    const std::vector<Case> cases{
        {0, false, false, 0, 0},         {1, false, false, 0, 1u << 2},       {2, false, false, 0, 3u << 2},
        {3, false, false, 0, 2u << 2},   {4, false, false, 0, (2u << 2) | 2}, {0, true, false, 0, 2},
        {3, true, true, 0, (2u << 2) | 2 | 16},
        {0, false, false, 32 | 64 | 1 | 128, 32 | 64},  // only bits 32 and 64 come from the fixed word
    };
    for (const Case& c : cases) {
        // The plain family adds no last-step bits, so the word holds nothing but the flags under
        // test.
        FlowConfigView view = view_of(KernelFamily::Plain, 1);
        view.floor_kind = c.floor_kind;
        view.symmetry = c.symmetry;
        view.closed_tunnel = c.closed;
        view.fixed_flags = c.fixed;
        // The cast makes the kind print as a number; a std::uint8_t would be streamed as a
        // character.
        EXPECT_EQ(step_flow_config(view, 0).mode_tau[0], c.mode) << int(c.floor_kind);
    }
}

TEST(StepFlowConfig, ValuesAndParity) {
    FlowConfigView view = view_of(KernelFamily::FastLean, 3);
    view.start_step = 7;
    const FlowConfig first = step_flow_config(view, 0);
    // Parity follows the absolute step, 7 + k, and not the place in the batch: 7, 8 and 9 give 1,
    // 0 and 1. A batch that starts on an odd step therefore continues the alternation of the one
    // before.
    EXPECT_EQ(first.dims_parity, (std::array<std::uint32_t, 4>{20, 12, 10, 1}));
    EXPECT_EQ(step_flow_config(view, 1).dims_parity[3], 0u);
    EXPECT_EQ(step_flow_config(view, 2).dims_parity[3], 1u);
    // The words are unsigned integers that carry float bit patterns, so the comparison is exact;
    // the sponge width of 24 is likewise stored as a float.
    EXPECT_EQ(first.mode_tau[1], std::bit_cast<std::uint32_t>(0.5123456789f));
    EXPECT_EQ(first.mode_tau[2], std::bit_cast<std::uint32_t>(0.0625f));
    EXPECT_EQ(first.mode_tau[3], std::bit_cast<std::uint32_t>(24.0f));
}

TEST(StepFlowConfig, CpuCheckDropsCompactImpulseAndPrevPassSetsOneField) {
    FlowConfigView lean = view_of(KernelFamily::FastLean, 1);
    lean.cpu_check = true;
    // Only 8192 goes away; the last-step bits 1024 and 128 stay.
    EXPECT_EQ(step_flow_config(lean, 0).mode_tau[0], 1024u | 128u);
    FlowConfigView base = view_of(KernelFamily::MidBase, 2);
    base.mid_base_prev = true;
    // Step 0 of two is the second to last, hence 1024 and 128; the flag itself adds 16384.
    EXPECT_EQ(step_flow_config(base, 0).mode_tau[0], 1u | 2048 | 4096 | 8192 | 16384 | 1024 | 128);
    FlowConfigView plain = view_of(KernelFamily::Plain, 1);
    // Outside the Mid base family the same flag has no effect.
    plain.mid_base_prev = true;
    EXPECT_EQ(step_flow_config(plain, 0).mode_tau[0], 0u);
}

TEST(StepFlowConfig, MidBaseKeepsFieldsOnTheTwoStepsBeforeAnSaUpdate) {
    // Five steps since the last update, one every eight: updates follow steps k = 2 (5 + 3 = 8)
    // and k = 10, so fields are kept on k = 1, 2, 9 and 10 besides the last two steps.
    FlowConfigView view = view_of(KernelFamily::MidBase, 14);
    view.sa = true;
    view.sa_steps_since_update = 5;
    view.sa_interval = 8;
    std::vector<std::uint32_t> field_steps;
    for (std::uint32_t k = 0; k < view.steps; ++k)
        if (step_flow_config(view, k).mode_tau[0] & 1024) field_steps.push_back(k);
    // Steps 12 and 13 come from the end of the batch; the update after k = 10 would be followed by
    // one after k = 18, which is past it.
    EXPECT_EQ(field_steps, (std::vector<std::uint32_t>{1, 2, 9, 10, 12, 13}));

    view.family = KernelFamily::FastLean;  // the SA rule is the Mid base family's
    field_steps.clear();
    for (std::uint32_t k = 0; k < view.steps; ++k)
        if (step_flow_config(view, k).mode_tau[0] & 1024) field_steps.push_back(k);
    EXPECT_EQ(field_steps, (std::vector<std::uint32_t>{12, 13}));

    view.family = KernelFamily::MidBase;
    // An update now follows each step, so even step 0 of 14, far from the end, keeps its fields.
    view.sa_interval = 1;  // every step
    EXPECT_TRUE(step_flow_config(view, 0).mode_tau[0] & 1024);
}

// ---- batch-end read-back ------------------------------------------------------------------------

std::vector<std::byte> records_of(const std::vector<std::array<float, 4>>& records) {
    // One record is four packed floats, 16 bytes. The batch check reads them as lowest density,
    // highest density, highest speed and a count of non-finite values; the impulse sum uses the
    // first three as components.
    std::vector<std::byte> bytes(16 * records.size());
    std::memcpy(bytes.data(), records.data(), bytes.size());
    return bytes;
}

TEST(BatchCheckPartials, RecordsMergeIgnoringEmptyGroupsAndNaN) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float big = std::numeric_limits<float>::max();
    FlowStats stats;
    // The empty group's densities are the neutral values of a minimum and a maximum, so they
    // change nothing, while its speed of 0.07 still counts. In the third record only the NaN
    // entries are passed over: 1.03 becomes the maximum. A count of -0.0 equals zero and is no
    // failure.
    const auto first = records_of({{0.99f, 1.01f, 0.05f, 0.0f},
                                   {big, -big, 0.07f, -0.0f},  // a group without fluid cells
                                   {nan, 1.03f, nan, 0.0f}});
    ASSERT_TRUE(add_batch_check_partials(stats, first).has_value());
    EXPECT_EQ(stats.seen, 1u);
    EXPECT_EQ(stats.min_density, 0.99f);
    EXPECT_EQ(stats.max_density, 1.03f);
    EXPECT_EQ(stats.max_speed, 0.07f);
    EXPECT_EQ(stats.readbacks, 1u);

    ASSERT_TRUE(add_batch_check_partials(stats, records_of({{0.98f, 1.0f, 0.01f, 0.0f}})).has_value());
    EXPECT_EQ(stats.min_density, 0.98f);
    EXPECT_EQ(stats.max_density, 1.03f);
    EXPECT_EQ(stats.max_speed, 0.07f);
    EXPECT_EQ(stats.readbacks, 2u);
}

TEST(BatchCheckPartials, FirstRecordTakesItsValuesAsTheyStand) {
    FlowStats stats;
    stats.min_density = 0.5f;  // left from before anything was seen
    stats.max_density = 3.0f;
    // A plain merge would keep 0.5 and 3.0, as both lie outside the new range; the first record
    // must replace them.
    ASSERT_TRUE(add_batch_check_partials(stats, records_of({{0.9f, 1.1f, 0.0f, 0.0f}})).has_value());
    EXPECT_EQ(stats.min_density, 0.9f);
    EXPECT_EQ(stats.max_density, 1.1f);
}

TEST(BatchCheckPartials, ANonFiniteCountFailsAndLeavesTheStatistics) {
    FlowStats stats;
    // The first record is good, yet it must not be merged either: the call takes all records or
    // none.
    const auto bad = records_of({{0.9f, 1.1f, 0.1f, 0.0f}, {0.9f, 1.1f, 0.1f, 1.0f}});
    auto added = add_batch_check_partials(stats, bad);
    ASSERT_FALSE(added.has_value());
    EXPECT_EQ(added.error(), "GPU mode: non-finite population or field");
    EXPECT_EQ(stats, FlowStats{});
}

TEST(ImpulseRecords, SumsTheGatheredCountInDoubles) {
    // With a count of 2 the third record is left over buffer content, and the 99 in the fourth
    // place is not part of the sum.
    const auto records = records_of({{1.0f, 2.0f, 3.0f, 99.0f}, {0.5f, -2.0f, 1e-8f, 0.0f}, {7.0f, 7.0f, 7.0f, 7.0f}});
    auto sum = sum_impulse_records(records, 2);
    ASSERT_TRUE(sum.has_value());
    EXPECT_DOUBLE_EQ((*sum)[0], 1.5);
    EXPECT_DOUBLE_EQ((*sum)[1], 0.0);
    // Near 3 neighbouring floats lie about 2.4e-7 apart, so a float sum would lose the 1e-8.
    EXPECT_DOUBLE_EQ((*sum)[2], 3.0 + static_cast<double>(1e-8f));
    EXPECT_EQ(sum_impulse_records(records, 0).value(), (std::array<double, 3>{0, 0, 0}));
}

TEST(ImpulseRecords, ANonFiniteComponentNamesItsRecord) {
    const float inf = std::numeric_limits<float>::infinity();
    // Record 1 is infinite only in its unused fourth place and passes; record 2 fails on z, and
    // the message counts from zero.
    const auto records = records_of({{1.0f, 2.0f, 3.0f, 0.0f}, {0.0f, 0.0f, 0.0f, inf}, {0.0f, 0.0f, -inf, 0.0f}});
    auto sum = sum_impulse_records(records, 3);
    ASSERT_FALSE(sum.has_value());
    EXPECT_EQ(sum.error(), "GPU mode: non-finite object impulse at cell 2");
}

}  // namespace
}  // namespace kestrum
