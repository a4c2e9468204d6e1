/*
 * Checks by execution which recorded compute passes get submitted, when, and how they are timed.
 * The fixture builds one counting pipeline; a test records passes through a ChunkedSubmitter or an
 * EncodingSink, submits the encoder that remains and reads the counter back. Passes are given in
 * invocations but dispatched in whole groups of 64, so the expected totals are multiples of 64.
 * The profiler tests also compare the kept labels and the printed report.
 */
#include "amr/d3q19_model_amr_gpu_sinks.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "gpu/gpu_test_helpers.hpp"
#include "support/gpu_test_device.hpp"

namespace kestrum {
namespace {

namespace BufferUsage = gpu::BufferUsage;
using test::make_buffer;
using test::read_words;
using test::write_words;

// Every invocation counts itself, so a lost, repeated or misplaced dispatch shows in the total.
constexpr const char* kCountKernel = R"(
@group(0) @binding(0) var<storage, read_write> counter: array<atomic<u32>>;

@compute @workgroup_size(64)
fn count_invocations(@builtin(global_invocation_id) id: vec3<u32>) {
    atomicAdd(&counter[0], 1u);
}
)";

class AmrSinkTest : public test::GpuTest {
protected:
    void SetUp() override {
        test::GpuTest::SetUp();
        // A fatal failure or skip in the base SetUp only returns from that function, so without
        // this check the lines below would go on with a device that may not exist.
        if (HasFatalFailure() || IsSkipped()) return;
        gpu::ComputePipelineDescriptor d;
        d.label = "count_invocations";
        d.module = gpu.device.create_shader_module({"count", kCountKernel});
        d.entry_point = "count_invocations";
        pipeline = gpu.device.create_compute_pipeline(d);
        counter = make_buffer(gpu.device, 16, BufferUsage::STORAGE | BufferUsage::COPY_SRC | BufferUsage::COPY_DST);
        write_words(gpu.queue, counter, {0, 0, 0, 0});
        group =
            gpu.device.create_bind_group({"count", pipeline.get_bind_group_layout(0), {gpu::buffer_entry(0, counter)}});
    }

    std::uint32_t counted() { return read_words(gpu.device, counter)[0]; }

    gpu::ComputePipeline pipeline;
    gpu::Buffer counter;
    gpu::BindGroup group;
    GpuStepTimer timer;
};

const PassLabel kLabel{0, "collide"};

TEST_F(AmrSinkTest, ChunkedSubmitterCutsAtLevelEndsOnceWorkExceedsTheBudget) {
    // The piece counts below are worked out from the work budget alone, so no time budget may be
    // set.
    ASSERT_EQ(submission_time_budget_us.load(), 0u);
    ChunkedSubmitter submitter(gpu.device, gpu.queue, timer, gpu.device.create_command_encoder(), 4'000'000);
    EXPECT_EQ(submitter.encoder(), nullptr);
    submitter.pass(kLabel, pipeline, group, 64);
    submitter.level_done(3'000'000);
    submitter.pass(kLabel, pipeline, group, 128);
    submitter.pass(kLabel, pipeline, group, 1);  // one group of 64
    EXPECT_EQ(submitter.pieces(), 0u);
    submitter.level_done(2'000'000);  // 5 M > 4 M: the first piece goes out
    EXPECT_EQ(submitter.pieces(), 1u);
    EXPECT_EQ(submitter.work(), 0u);
    submitter.pass(kLabel, pipeline, group, 64);
    submitter.level_done(4'000'000);  // exactly the budget: no cut
    EXPECT_EQ(submitter.pieces(), 1u);
    submitter.pass(kLabel, pipeline, group, 64);
    // 4,000,000 + 1 is above the budget, so a single unit of work brings the second cut.
    submitter.level_done(1);
    EXPECT_EQ(submitter.pieces(), 2u);
    submitter.pass(kLabel, pipeline, group, 192);
    submitter.level_done(10);
    EXPECT_EQ(submitter.work(), 10u);

    // The pass after the second cut is still unsubmitted and goes out here; its 192 invocations
    // are three groups, which brings the total to 576.
    gpu::CommandEncoder rest = submitter.take_encoder();
    gpu.queue.submit(rest.finish());
    EXPECT_EQ(counted(), 64u + 128u + 64u + 64u + 64u + 192u);
}

TEST_F(AmrSinkTest, ChunkedSubmitterHandsOverAFreshEncoderAfterItsLastCut) {
    ChunkedSubmitter submitter(gpu.device, gpu.queue, timer, gpu.device.create_command_encoder(), 1'000'000);
    submitter.pass(kLabel, pipeline, group, 64);
    submitter.level_done(2'000'000);
    gpu::CommandEncoder rest = submitter.take_encoder();
    // The only pass already went out at the cut (2 M > 1 M), so nothing is recorded in this
    // encoder, yet it must be valid and submittable.
    ASSERT_TRUE(rest);
    gpu.queue.submit(rest.finish());
    EXPECT_EQ(counted(), 64u);
}

TEST_F(AmrSinkTest, DroppedSubmitterSubmitsNothing) {
    {
        ChunkedSubmitter submitter(gpu.device, gpu.queue, timer, gpu.device.create_command_encoder(), 1'000'000);
        submitter.pass(kLabel, pipeline, group, 64);
        // 10 stays under the budget, so the pass is still pending when the submitter goes out of
        // scope.
        submitter.level_done(10);
    }
    EXPECT_EQ(counted(), 0u);
}

TEST_F(AmrSinkTest, EncodingSinkRecordsIntoTheCoarseStepsEncoder) {
    gpu::CommandEncoder encoder = gpu.device.create_command_encoder();
    EncodingSink sink(encoder, nullptr);
    EXPECT_EQ(sink.encoder(), &encoder);
    sink.pass(kLabel, pipeline, group, 65);  // two groups
    // Far above the budgets used with the other sink, yet nothing is cut here: the next pass lands
    // in the same encoder.
    sink.level_done(1'000'000'000);
    sink.pass(kLabel, pipeline, group, 0);  // still one group
    gpu.queue.submit(encoder.finish());
    EXPECT_EQ(counted(), 128u + 64u);
}

TEST_F(AmrSinkTest, ProfilerTimesTheFirst2048PassesAndRunsTheRestUntimed) {
    if (!gpu.device.features().contains(gpu::Feature::TimestampQuery)) FAIL() << "the driver offers no timestamps";
    gpu.device.push_error_scope(gpu::ErrorFilter::Validation);
    PassProfiler profiler(gpu.device);
    profiler.count_coarse_step();
    gpu::CommandEncoder encoder = gpu.device.create_command_encoder();
    EncodingSink sink(encoder, &profiler);
    // Two passes more than the profiler can time; i % 2 alternates levels 0 and 1, so each label
    // gets 1024 timed passes.
    for (std::uint32_t i = 0; i < 2050; ++i) sink.pass({i % 2, "explode"}, pipeline, group, 64);
    gpu.queue.submit(encoder.finish());
    EXPECT_EQ(counted(), 2050u * 64u);
    ASSERT_EQ(profiler.labels().size(), 2048u);
    EXPECT_EQ(profiler.labels()[0], "L0 explode");
    EXPECT_EQ(profiler.labels()[1], "L1 explode");
    // The query set is full: further coarse steps no longer count.
    profiler.count_coarse_step();
    EXPECT_EQ(profiler.profiled_steps(), 1u);

    testing::internal::CaptureStdout();
    ASSERT_TRUE(profiler.report(gpu.device, gpu.queue));
    const std::string out = testing::internal::GetCapturedStdout();
    // Passes with the same label are merged into one figure, so 2048 timed passes print as two
    // entries and a sum.
    EXPECT_TRUE(std::regex_match(out, std::regex(R"(AMR kernel profile \(1 coarse steps, ms per coarse step\): )"
                                                 R"(L0 explode \d+\.\d{3}, L1 explode \d+\.\d{3}; sum \d+\.\d{3}\n)")))
        << out;
    // Popped after the report so that the scope covers its commands too; an empty result means no
    // validation error was raised.
    EXPECT_FALSE(gpu.device.pop_error_scope());
}

TEST_F(AmrSinkTest, ProfilerWithoutPassesReportsNothing) {
    PassProfiler profiler(gpu.device);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(profiler.report(gpu.device, gpu.queue));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

}  // namespace
}  // namespace kestrum
