// A single-level Precise run stepped on the GPU: the passes of each coarse step in order, their
// workgroup counts and parities, the chunks of a soft start, pass timing, and the flow of an
// empty tunnel after a few hundred steps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/binary16.hpp"
#include "gpu/gpu_test_helpers.hpp"
#include "lbm/soft_start.hpp"
#include "lbm/throughput.hpp"
#include "precise/precise_base.hpp"
#include "precise/precise_level_step.hpp"
#include "precise/precise_passes.hpp"
#include "precise/precise_pipeline_table.hpp"
#include "precise/precise_run_steps.hpp"
#include "precise/precise_uniforms.hpp"
#include "precise/precise_suite_fixture.hpp"
#include "support/gpu_test_device.hpp"
#include "support/scoped_env.hpp"

namespace kestrum {
namespace {

constexpr float kInflow = 0.04f;

struct Pass {
    std::string label;
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    int parity = -1;  // of level 0's bind groups; -1 for another group
    std::uint64_t step = 0;
    bool fresh_submission = false;  // recorded into a new command encoder
};

struct RampOverride {
    explicit RampOverride(std::uint64_t steps) { ramp_steps_override.store(steps); }
    ~RampOverride() { ramp_steps_override.store(0); }
};

struct BudgetOverride {
    BudgetOverride(std::uint64_t budget, double average)
        : budget_(submission_time_budget_us.load()), average_(gpu_throughput_average.load()) {
        submission_time_budget_us.store(budget);
        gpu_throughput_average.store(average);
    }
    ~BudgetOverride() {
        submission_time_budget_us.store(budget_);
        gpu_throughput_average.store(average_);
    }
    std::uint64_t budget_;
    double average_;
};

class PreciseRunStepsGpu : public test::PreciseDeviceSuite {
protected:
    std::unique_ptr<PreciseBase> build(const test::PreciseTestLevel& tunnel, const test::TestGpu& gpu) {
        auto base = precise_base_new(gpu.device, gpu.queue, test::plain_precise_run(kInflow), std::span(&tunnel.input, 1));
        EXPECT_TRUE(base.has_value()) << (base ? "" : base.error());
        if (!base) return nullptr;
        return std::make_unique<PreciseBase>(std::move(*base));
    }

    // Every pass from now on, with the coarse step it belongs to.
    static std::shared_ptr<std::vector<Pass>> record(PreciseBase& base) {
        auto passes = std::make_shared<std::vector<Pass>>();
        PreciseBase* b = &base;
        base.pass_recorder = [passes, b](const PreciseRecordedPass& p) {
            const auto& groups = b->levels[0].bind_groups;
            const int parity = p.group == &groups[0] ? 0 : p.group == &groups[1] ? 1 : -1;
            passes->push_back({std::string(p.label), p.x, p.y, parity, b->step_counter, !b->encoder.has_value()});
        };
        return passes;
    }

    static std::vector<std::string> labels(const std::vector<Pass>& passes) {
        std::vector<std::string> out;
        for (const Pass& p : passes) out.push_back(p.label);
        return out;
    }

    ScopedEnv profile_{"KESTRUM_PROFILE_PASSES", nullptr};
    ScopedEnv wgb_{"KESTRUM_WGB", nullptr};
};

std::uint32_t groups_of(std::uint64_t count, std::uint32_t size = 128) {
    return static_cast<std::uint32_t>((count + size - 1) / size);
}

TEST_F(PreciseRunStepsGpu, ScheduleOfFiveSteps) {
    const auto tunnel = test::empty_precise_level({16, 8, 8});
    auto base = build(*tunnel, *gpu_);
    ASSERT_TRUE(base);
    // An empty tunnel has equal face counts; a smaller first one tells them apart and covers no
    // more faces than the level has.
    base->levels[0].first_face_count = 1;
    const PreciseLevel& level = base->levels[0];
    ASSERT_GT(groups_of(level.face_count), 1u);
    auto passes = record(*base);
    ASSERT_TRUE(precise_run_steps(*base, 5).has_value());

    const std::vector<std::string> first_step{"snapWallE", "snapFloorQE", "bulkE", "faceKE", "stepFastEWall"};
    const std::vector<std::string> seen = labels(*passes);
    ASSERT_GE(seen.size(), first_step.size());
    EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 5), first_step);

    std::vector<std::string> steps;
    std::vector<std::uint32_t> faces;
    for (const Pass& p : *passes) {
        if (p.label.starts_with("step")) steps.push_back(p.label);
        if (p.label.starts_with("faceK")) faces.push_back(p.x);
        if (p.label.starts_with("snapWall")) {
            EXPECT_EQ(p.step, 0u);
        }
        // Each step's passes run with the bind group of that step's parity.
        if (p.parity >= 0 && p.label != "reduceB") {
            EXPECT_EQ(p.parity, int(p.step & 1)) << p.label << " at step " << p.step;
        }
    }
    EXPECT_EQ(steps, (std::vector<std::string>{"stepFastEWall", "stepFastOWall", "stepFastEWall", "stepOWall",
                                               "stepAEWall"}));
    const std::uint32_t first = groups_of(level.first_face_count);
    const std::uint32_t later = groups_of(level.face_count);
    EXPECT_EQ(faces, (std::vector<std::uint32_t>{first, first, later, later, later}));
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[seen.size() - 2], "reduceB");
    EXPECT_EQ(seen.back(), "REDUCE2");

    // Workgroups by label: bulk over 4 x 4 x 4 bricks with a ghost shell, the floor snapshot over
    // nine populations of the floor row, the reduction over four groups of 128 cells.
    const auto find = [&](std::string_view label) {
        return *std::find_if(passes->begin(), passes->end(), [&](const Pass& p) { return p.label == label; });
    };
    EXPECT_EQ(find("bulkE").x, groups_of(64u * 5 * 3 * 3));
    EXPECT_EQ(find("snapFloorQE").x, groups_of(9u * 16 * 8));
    EXPECT_EQ(find("snapWallE").x, 1u);
    EXPECT_EQ(find("stepFastEWall").x, 1u);
    EXPECT_EQ(find("reduceB").x, groups_of(groups_of(16 * 8 * 8), 4));
    EXPECT_EQ(find("reduceB").parity, 0);  // the parity of the last step, the fifth
    EXPECT_EQ(find("REDUCE2").x, 1u);
    EXPECT_EQ(base->step_counter, 5u);
    EXPECT_EQ(base->levels[0].step_count, 5u);
    EXPECT_FALSE(base->encoder.has_value());
}

TEST_F(PreciseRunStepsGpu, ShortBatchesAndNoSteps) {
    const auto tunnel = test::empty_precise_level({8, 8, 8});
    auto base = build(*tunnel, *gpu_);
    ASSERT_TRUE(base);
    auto passes = record(*base);
    struct Case {
        std::uint32_t n;
        std::vector<std::string> steps;
    };
    // Two steps from the counter at 0 and 1, one at 2, none: parities follow the level's count.
    for (const Case& c : std::vector<Case>{{2, {"stepEWall", "stepAOWall"}}, {1, {"stepEWall"}}, {0, {}}}) {
        passes->clear();
        const auto reduced = precise_run_steps(*base, c.n);
        ASSERT_TRUE(reduced.has_value()) << reduced.error();
        std::vector<std::string> steps;
        for (const std::string& l : labels(*passes))
            if (l.starts_with("step")) steps.push_back(l);
        EXPECT_EQ(steps, c.steps) << c.n;
        // Still air at the first steps of the ramp: densities near 1, nothing unhealthy.
        EXPECT_EQ((*reduced)[3], 0.0);
        EXPECT_NEAR((*reduced)[6], 1.0, 1e-3);
        EXPECT_NEAR((*reduced)[7], 1.0, 1e-3);
    }
    EXPECT_EQ(labels(*passes), (std::vector<std::string>{"reduceB", "REDUCE2"}));
}

TEST_F(PreciseRunStepsGpu, SoftStartChunks) {
    const RampOverride ramp(800);
    const auto tunnel = test::empty_precise_level({8, 8, 8});
    auto base = build(*tunnel, *gpu_);
    ASSERT_TRUE(base);
    ASSERT_EQ(base->ramp.length, 800u);
    auto passes = record(*base);
    for (int call = 0; call < 5; ++call) ASSERT_TRUE(precise_run_steps(*base, 200).has_value());
    // A chunk starts in a new submission (after its uniform write); within it nothing is cut.
    std::vector<std::uint64_t> chunk_starts;
    std::optional<std::uint64_t> seen;
    for (const Pass& p : *passes) {
        if (p.label == "reduceB" || p.label == "REDUCE2" || seen == p.step) continue;
        seen = p.step;
        if (p.fresh_submission) chunk_starts.push_back(p.step);
    }
    // Chunks of 50 up to the one that starts at the ramp's end; then the rest of a call is one
    // chunk without a uniform write.
    std::vector<std::uint64_t> expected;
    for (std::uint64_t s = 0; s <= 800; s += 50) expected.push_back(s);
    EXPECT_EQ(chunk_starts, expected);
    EXPECT_TRUE(base->ramp.done);
}

TEST_F(PreciseRunStepsGpu, UniformsAtTheMiddleOfTheRamp) {
    const RampOverride ramp(800);
    const auto tunnel = test::empty_precise_level({8, 8, 8});
    auto base = build(*tunnel, *gpu_);
    ASSERT_TRUE(base);
    ASSERT_TRUE(precise_run_steps(*base, 200).has_value());
    ASSERT_TRUE(precise_run_steps(*base, 200).has_value());
    // The third call writes the uniforms of step 400 before its first chunk; `init` then shows
    // the inflow speed they hold (with the bind group that has it write `field`).
    ASSERT_TRUE(precise_run_steps(*base, 1).has_value());
    base->levels[0].parity = 1;
    precise_dispatch_named(*base, "init", 0, base->levels[0].cell_count);
    precise_submit(*base);
    const auto words = test::read_words(gpu_->device, base->levels[0].field);
    ASSERT_FALSE(words.empty());
    const auto half = static_cast<std::uint16_t>(words[0] & 0xFFFFu);
    // smoothstep(1/2) = 1/2 between a thousandth of the target and the target.
    EXPECT_NEAR(half_bits_to_float(half), 0.5005 * kInflow, 2e-5);
}

TEST_F(PreciseRunStepsGpu, EmptyTunnelSettlesToTheInflow) {
    const RampOverride ramp(100);
    const auto tunnel = test::empty_precise_level({8, 8, 8});
    auto base = build(*tunnel, *gpu_);
    ASSERT_TRUE(base);
    PreciseReduction last{};
    for (std::uint32_t done = 0; done < 300; done += 32) {
        const auto reduced = precise_run_steps(*base, std::min<std::uint32_t>(32, 300 - done));
        ASSERT_TRUE(reduced.has_value()) << reduced.error();
        last = *reduced;
    }
    EXPECT_EQ(base->step_counter, 300u);
    EXPECT_EQ(last[3], 0.0);
    EXPECT_NEAR(last[4], kInflow, 0.02 * kInflow);
    EXPECT_NEAR(last[6], 1.0, 2e-3);
    EXPECT_NEAR(last[7], 1.0, 2e-3);
}

TEST_F(PreciseRunStepsGpu, PassTiming) {
    const ScopedEnv profile("KESTRUM_PROFILE_PASSES", "");
    const auto tunnel = test::empty_precise_level({8, 8, 8});
    auto base = build(*tunnel, *gpu_);
    ASSERT_TRUE(base);
    ASSERT_TRUE(base->timing.has_value()) << "the test device offers timestamps";
    EXPECT_TRUE(base->timing->totals.empty()) << "the start passes are not timed";

    // The budget would cut this step; with timing it does not.
    {
        const BudgetOverride budget(1, 1.0);
        base->pending_cell_updates = 5'000'000;
        precise_step_level(*base, 0, PreciseStepMode::NoForce, true, true);
        EXPECT_TRUE(base->encoder.has_value());
        EXPECT_EQ(base->timing->labels.size(), 5u);
    }
    // The 2049th pass submits the 2048 before it, then takes the first two queries.
    while (base->timing->labels.size() < 2048) precise_dispatch_named(*base, "reduceB", 0, 1);
    EXPECT_TRUE(base->timing->totals.empty());
    precise_dispatch_named(*base, "reduceB", 0, 1);
    EXPECT_EQ(base->timing->labels, std::vector<std::string>{"reduceB"});
    ASSERT_EQ(base->timing->totals.size(), 6u);
    const auto reduce = std::find_if(base->timing->totals.begin(), base->timing->totals.end(),
                                     [](const PreciseTimingTotal& t) { return t.label == "reduceB"; });
    ASSERT_NE(reduce, base->timing->totals.end());
    EXPECT_EQ(reduce->count, 2043u);
    EXPECT_GE(reduce->milliseconds, 0.0);
    precise_submit(*base);
    EXPECT_EQ(reduce->count, 2044u);
    EXPECT_TRUE(base->timing->labels.empty());
}

TEST_F(PreciseRunStepsGpu, NoTimingWithoutTimestamps) {
    const ScopedEnv profile("KESTRUM_PROFILE_PASSES", "1");
    test::TestDeviceOptions options;
    options.timestamps = false;
    auto plain = test::open_test_device(options);
    ASSERT_TRUE(plain.has_value()) << plain.error().message;
    const auto tunnel = test::empty_precise_level({8, 8, 8});
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    auto base = build(*tunnel, *plain);
    const std::string out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    ASSERT_TRUE(base);
    EXPECT_FALSE(base->timing.has_value());
    EXPECT_EQ(out.find("timing"), std::string::npos) << out;
    EXPECT_EQ(out.find("timestamp"), std::string::npos) << out;
    EXPECT_TRUE(precise_run_steps(*base, 1).has_value());
    base.reset();
    precise_pipeline_store().set(std::nullopt);
}

// A GPU reset or driver failure loses the device under a running batch: the batch fails with the
// read-back's reason and the steps it recorded still count.
TEST_F(PreciseRunStepsGpu, ALostDeviceFailsTheBatchAndKeepsItsSteps) {
    auto own = test::open_test_device();  // the suite's device stays usable
    ASSERT_TRUE(own.has_value()) << own.error().message;
    const auto tunnel = test::empty_precise_level({8, 8, 8});
    auto base = build(*tunnel, *own);
    ASSERT_TRUE(base);
    ASSERT_TRUE(precise_run_steps(*base, 2).has_value());

    own->device.destroy();
    const auto failed = precise_run_steps(*base, 3);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "the device is lost");
    EXPECT_EQ(base->step_counter, 5u);
    EXPECT_EQ(base->levels[0].step_count, 5u);
    EXPECT_FALSE(base->encoder.has_value());
    base.reset();
    precise_pipeline_store().set(std::nullopt);
}

}  // namespace
}  // namespace kestrum
