/*
 * Checks how a model is advanced by a number of steps: the speed ramp is retargeted if the wind
 * ratio changed, the steps are cut into batches, and the last force is turned into newtons and
 * coefficients. The slicing and the scaling are tested alone first, then together through a fake
 * model whose batch callback changes the same ramp and step counter that the advance reads. The
 * callback has to refresh the ramp's done flag before it advances the counter. A last test reads
 * the step count from both kinds of model.
 */
#include "amr/model_advance.hpp"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <vector>

namespace kestrum {
namespace {

// The ramp values are start step, start speed, target speed, length, done and from rest. Only a
// ramp that is from rest and not done is cut into slices.
struct SliceCase {
    const char* name;
    SoftStart ramp;
    std::uint64_t step;
    std::uint32_t steps;
    std::vector<std::uint32_t> expected;
};

TEST(AdvanceInSlices, CutsOnlyTheStartUpRampFromRest) {
    // A slice is a sixteenth of the ramp in both cut cases: 400 / 16 = 25, so 32 steps run as 25
    // and 7, and 16 / 16 = 1 gives single steps. With no steps the callback does not run at all.
    const SliceCase cases[] = {
        {"start-up ramp of 400 steps", {0, 0.0001, 0.1, 400, false, true}, 0, 32, {25, 7}},
        {"ramp of 16 steps: one step a slice", {0, 0.0001, 0.1, 16, false, true}, 0, 3, {1, 1, 1}},
        {"start-up ramp done", {0, 0.0001, 0.1, 400, true, true}, 800, 32, {32}},
        {"ramp of a speed change", {64, 0.1, 0.12, 400, false, false}, 64, 32, {32}},
        {"no steps", {0, 0.0001, 0.1, 400, false, true}, 0, 0, {}},
    };
    for (const SliceCase& c : cases) {
        SCOPED_TRACE(c.name);
        SoftStart ramp = c.ramp;
        std::uint64_t step = c.step;
        std::vector<std::uint32_t> chunks;
        // Like the batch step: the ramp's done flag is refreshed at the start of every call.
        const auto done = advance_in_slices(ramp, c.steps, [&](std::uint32_t chunk) -> std::expected<void, std::string> {
            refresh_soft_start_done(ramp, step);
            chunks.push_back(chunk);
            step += chunk;
            return {};
        });
        ASSERT_TRUE(done.has_value());
        EXPECT_EQ(chunks, c.expected);
    }
}

TEST(AdvanceInSlices, AStepErrorEndsTheAdvanceWithItsText) {
    const SoftStart ramp{0, 0.0001, 0.1, 400, false, true};
    int calls = 0;
    const auto done = advance_in_slices(ramp, 32, [&](std::uint32_t) -> std::expected<void, std::string> {
        // The 32 steps run as slices of 25 and 7, so the second call is the slice of 7. Its text
        // must come back unchanged although the first slice succeeded.
        if (++calls == 2) return std::unexpected(std::string("GPU mode: non-finite population or field"));
        return {};
    });
    EXPECT_EQ(done.error(), "GPU mode: non-finite population or field");
    EXPECT_EQ(calls, 2);
}

// Newtons are force times 3 and coefficients are force divided by 0.4, so 3 gives 9 N and 7.5.
// Symmetry doubles all four values. The ratio divides only the coefficients, by its square: 7.5 /
// 4 = 1.875. The third force component enters none of them.
TEST(AdvanceResult, ScalesTheLatticeForce) {
    struct Case {
        const char* name;
        bool symmetry;
        double ratio;
        AdvanceResult expected;
    };
    // Force (3, -1.5) lattice units, 3 N per unit, coefficient scale 0.4 (unrelated to the
    // force scale, so a coefficient taken with the wrong one shows).
    const Case cases[] = {
        {"whole model", false, 1.0, {9.0, -4.5, 40, 7.5, -3.75}},
        {"half model counts twice", true, 1.0, {18.0, -9.0, 40, 15.0, -7.5}},
        {"twice the wind: a quarter of the coefficients", false, 2.0, {9.0, -4.5, 40, 1.875, -0.9375}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const AdvanceResult r = advance_result({3.0, -1.5, 9.0}, {3.0, 0.4, c.symmetry}, c.ratio, 40);
        EXPECT_DOUBLE_EQ(r.drag_n, c.expected.drag_n);
        EXPECT_DOUBLE_EQ(r.lift_n, c.expected.lift_n);
        EXPECT_EQ(r.step, 40u);
        EXPECT_DOUBLE_EQ(r.cd, c.expected.cd);
        EXPECT_DOUBLE_EQ(r.cl, c.expected.cl);
    }
}

// A model without a GPU: its batch step refreshes the ramp's done flag at its start, records
// the batch and the ramp value it would run at, and advances the step counter.
struct FakeModel {
    explicit FakeModel(const SoftStart& start, std::uint64_t at = 0) : ramp(start), step(at) {}

    SoftStart ramp;
    std::uint64_t step = 0;
    std::array<double, 3> force{3.0, -1.5, 0.0};
    std::vector<std::uint32_t> batches;
    std::vector<double> speeds;

    // The subject works on this model's own ramp and counter, and its callback holds the model's
    // address. The model must therefore outlive the subject and stay where it is.
    AdvanceSubject subject(double u_lat, std::uint64_t speed_change_ramp) {
        return AdvanceSubject{ramp, step, force, u_lat, speed_change_ramp,
                              [this](std::uint32_t n) -> std::expected<void, std::string> {
                                  refresh_soft_start_done(ramp, step);
                                  batches.push_back(n);
                                  // Taken before the counter moves, so it is the speed at the
                                  // first step of the batch.
                                  speeds.push_back(soft_start_value(ramp, step));
                                  step += n;
                                  return {};
                              }};
    }
};

constexpr double kULat = 0.1;
const SoftStart kStartUp{0, 0.0001, kULat, 400, false, true};

// The target is the ratio times kULat. A real change starts a new ramp at the current step, from
// the speed reached so far, with the subject's length of 300 and not the old 400. Since that ramp
// is not from rest, the 32 steps run as one batch.
TEST(AdvanceSubject, RetargetsTheRampAndCutsOnlyTheStartUpRamp) {
    struct Case {
        const char* name;
        SoftStart ramp;
        std::uint64_t step;
        double ratio;
        std::uint32_t steps;
        SoftStart expected_ramp;  // `done` as the last batch left it
        std::vector<std::uint32_t> batches;
    };
    // Halfway through the start-up ramp the smoothstep stands at the mean of its ends.
    const double halfway = 0.5 * (0.0001 + kULat);
    const Case cases[] = {
        {"same ratio: the start-up ramp runs on in slices", kStartUp, 0, 1.0, 32, kStartUp, {25, 7}},
        {"a change of the target below 1e-9 is ignored", kStartUp, 0, 1.0 + 5e-9, 32, kStartUp, {25, 7}},
        {"speed change mid-ramp: from the smoothstep value, no more slices",
         kStartUp, 200, 1.2, 32, {200, halfway, 0.12, 300, false, false}, {32}},
        {"speed change after the ramp: from the previous target",
         {0, 0.0001, kULat, 400, true, true}, 800, 0.5, 32, {800, kULat, 0.05, 300, false, false}, {32}},
        {"no steps", kStartUp, 0, 1.0, 0, kStartUp, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeModel model(c.ramp, c.step);
        AdvanceSubject subject = model.subject(kULat, 300);
        const auto result = advance_subject(subject, {2.0, 0.5, false}, c.ratio, c.steps);
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(model.batches, c.batches);
        EXPECT_EQ(model.ramp.start_step, c.expected_ramp.start_step);
        EXPECT_NEAR(model.ramp.start_speed, c.expected_ramp.start_speed, 1e-12);
        EXPECT_DOUBLE_EQ(model.ramp.target_speed, c.expected_ramp.target_speed);
        EXPECT_EQ(model.ramp.length, c.expected_ramp.length);
        EXPECT_EQ(model.ramp.from_rest, c.expected_ramp.from_rest);
        EXPECT_EQ(result->step, c.step + c.steps);
    }
}

// The target is handed over again on each call; restarting the ramp for it would keep the speed
// near its start. Twenty calls make 640 steps and pass the end of the ramp at 400: the thirteenth
// call runs 25 steps from 384 and 7 from 409, where the done flag is set, and later calls run
// whole.
TEST(AdvanceSubject, RepeatedCallsAtOneSpeedNeverRestartTheRamp) {
    FakeModel model(kStartUp);
    for (int call = 0; call < 20; ++call) {
        AdvanceSubject subject = model.subject(kULat, 300);
        ASSERT_TRUE(advance_subject(subject, {2.0, 0.5, false}, 1.0, 32));
    }
    EXPECT_EQ(model.ramp.start_step, 0u);
    EXPECT_DOUBLE_EQ(model.ramp.start_speed, 0.0001);
    // Sampled at least every 25 steps while it runs, and the speed only ever grows.
    for (std::size_t i = 1; i < model.speeds.size(); ++i) EXPECT_GE(model.speeds[i], model.speeds[i - 1]);
    EXPECT_EQ(model.batches.front(), 25u);
    EXPECT_EQ(model.batches.back(), 32u);  // once the ramp is done, whole batches
    EXPECT_EQ(model.step, 640u);
}

TEST(AdvanceSubject, ASpeedChangeMidRampContinuesWithoutAJump) {
    FakeModel model(kStartUp, 100);
    // Read before the advance, which replaces the ramp. The single step gives one recorded speed,
    // the first value of the new ramp, and it must equal the old ramp's value at step 100.
    const double before = soft_start_value(model.ramp, 100);
    AdvanceSubject subject = model.subject(kULat, 300);
    ASSERT_TRUE(advance_subject(subject, {2.0, 0.5, false}, 1.5, 1));
    ASSERT_EQ(model.speeds.size(), 1u);
    EXPECT_NEAR(model.speeds.front(), before, 1e-15);
}

TEST(AdvanceSubject, ReportsTheLastReadBackAndTheStepCounter) {
    struct Case {
        const char* name;
        bool symmetry;
        std::uint32_t steps;
        AdvanceResult expected;
    };
    // Impulse (3, -1.5), 3 N per lattice unit, coefficient scale 0.4, r = 1: coefficients m·F / 0.4.
    const Case cases[] = {
        {"no steps: the last forces", false, 0, {9.0, -4.5, 64, 7.5, -3.75}},
        {"whole model", false, 32, {9.0, -4.5, 96, 7.5, -3.75}},
        {"half model: doubled forces and coefficients", true, 32, {18.0, -9.0, 96, 15.0, -7.5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The ramp of 16 steps is long over at step 64 and the ratio stays 1, so nothing is
        // retargeted or sliced. With no steps the stored force and counter are reported as they
        // stand; 32 steps give 64 + 32 = 96.
        FakeModel model({0, 0.0001, kULat, 16, true, true}, 64);
        AdvanceSubject subject = model.subject(kULat, 300);
        const auto r = advance_subject(subject, {3.0, 0.4, c.symmetry}, 1.0, c.steps);
        ASSERT_TRUE(r) << r.error();
        EXPECT_DOUBLE_EQ(r->drag_n, c.expected.drag_n);
        EXPECT_DOUBLE_EQ(r->lift_n, c.expected.lift_n);
        EXPECT_EQ(r->step, c.expected.step);
        EXPECT_DOUBLE_EQ(r->cd, c.expected.cd);
        EXPECT_DOUBLE_EQ(r->cl, c.expected.cl);
    }
}

// The step count the solver thread reports and the window's averaging reads: the coarse
// steps of either kind of model.
TEST(ModelStepCount, CoarseStepsOfASingleGridAndOfAMultiLevelModel) {
    // The single grid is held by a unique pointer and counts in step, the multi-level model by a
    // shared pointer and counts in steps. Both must come out through the same function.
    auto grid = std::make_unique<D3q19Model>();
    grid->step = 96;
    EXPECT_EQ(model_step_count(FastMidModel{std::move(grid)}), 96u);

    auto levels = std::make_shared<AmrModel>();
    levels->steps = 1600;
    EXPECT_EQ(model_step_count(FastMidModel{levels}), 1600u);
}

}  // namespace
}  // namespace kestrum
