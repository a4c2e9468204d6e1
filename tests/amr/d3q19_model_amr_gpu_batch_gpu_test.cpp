// The batch step of multi-level models of the sample sphere (one refinement level, smallest
// cell 80 mm: 28 × 14 × 14 and 36 × 22 × 22 cells), built by the model builder and run in
// production on the software driver.
#include "amr/d3q19_model_amr_gpu_batch.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "amr/amr_model.hpp"
#include "amr/d3q19_model_amr_gpu_build.hpp"
#include "gpu/gpu_test_helpers.hpp"
#include "sphere_model_fixture.hpp"
#include "support/scoped_env.hpp"
#include "shared_gpu_fixture.hpp"

namespace kestrum {
namespace {

// Four batches of 32 coarse steps; returns what they wrote to standard error.
std::string run_four_batches(AmrModel& model) {
    EXPECT_EQ(model.levels.size(), 2u);
    EXPECT_EQ(model.levels[0].dims, (std::array<std::uint32_t, 3>{28, 14, 14}));
    EXPECT_EQ(model.levels[1].dims, (std::array<std::uint32_t, 3>{36, 22, 22}));
    EXPECT_TRUE(model.batch_check);
    testing::internal::CaptureStderr();
    for (int batch = 0; batch < 4; ++batch) {
        auto stepped = amr_step_batch(model, 32);
        EXPECT_TRUE(stepped) << stepped.error();
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(model.steps, 128u);
    EXPECT_EQ(model.level_steps, (std::vector<std::uint64_t>{128, 256}));
    for (double component : model.impulse_total) EXPECT_TRUE(std::isfinite(component));
    // The inflow ramp has started: the sphere feels a drag along +x.
    EXPECT_GT(model.impulse_total[0], 0.0);
    EXPECT_EQ(model.flow_stats.readbacks, 8u);  // one per level and batch
    EXPECT_EQ(model.flow_stats.seen, 1u);
    EXPECT_GE(model.flow_stats.min_density, 0.99f);
    EXPECT_LE(model.flow_stats.max_density, 1.01f);
    EXPECT_GT(model.flow_stats.max_speed, 0.0f);
    EXPECT_LT(model.flow_stats.max_speed, 0.1f);
    return err;
}

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// Writes NaN over direction 0 of every cell of the coarse level, in the device's width.
void poison_populations(const AmrModel& model) {
    const gpu::Buffer& a = model.levels[0].populations.buffers[0];
    const std::uint64_t bytes = a.size() / 7;
    std::vector<std::uint32_t> nan(bytes / 4, 0x7FC07FC0u);  // NaN as one f32 or two binary16
    model.queue.write_buffer(a, 0, std::span<const std::uint32_t>(nan));
}

TEST(AmrBatchStepGpu, FastSphereRunsFourBatchesProfilesAndFailsOnNaN) {
    std::unique_ptr<AmrModel> model = build_sphere_one_level(SolverMode::Fast, kNoTurbulenceModel);
    {
        // Window output on every odd coarse step but the last two of each batch; announced once.
        ScopedEnv field_test("KESTRUM_FIELD_TEST_US", "0");
        const std::string err = run_four_batches(*model);
        EXPECT_EQ(count_of(err, "Fast AMR: output steps for the window (field of all levels) on\n"), 1u) << err;
        EXPECT_EQ(model->last_output_step, 127u);
    }

    {
        // n = 0 only rewrites the uniforms: no step, no profile.
        ScopedEnv profile("KESTRUM_PROFILE_PASSES", "");
        testing::internal::CaptureStdout();
        ASSERT_TRUE(amr_step_batch(*model, 0));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(model->steps, 128u);
        EXPECT_EQ(model->level_steps, (std::vector<std::uint64_t>{128, 256}));
    }

    if (model->device.features().contains(gpu::Feature::TimestampQuery)) {
        ScopedEnv profile("KESTRUM_PROFILE_PASSES", "1");
        testing::internal::CaptureStdout();
        auto stepped = amr_step_batch(*model, 2);
        const std::string out = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(stepped) << stepped.error();
        const std::regex line(R"(AMR kernel profile \(2 coarse steps, ms per coarse step\): (.*); sum \d+\.\d{3}\n)");
        std::smatch match;
        ASSERT_TRUE(std::regex_match(out, match, line)) << out;
        const std::string entries = match[1];
        std::vector<std::size_t> at;
        for (const char* label :
             {"L0 save ", "L1 explode ", "L1 collectQ ", "L1 gather ", "L0 restrict ", "impulse gather "}) {
            const std::size_t pos = entries.find(label);
            EXPECT_NE(pos, std::string::npos) << label << " in " << entries;
            at.push_back(pos);
        }
        // First-appearance order: save before explode, the collect before the gather and the
        // restrict; the impulse gather only comes with the batch's last coarse step.
        EXPECT_LT(at[0], at[1]);
        EXPECT_LT(at[2], at[3]);
        EXPECT_LT(at[3], at[4]);
        EXPECT_GT(at[5], at[4]);
    } else {
        ADD_FAILURE() << "the driver offers no timestamps";
    }

    poison_populations(*model);
    auto failed = amr_step_batch(*model, 2);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "GPU mode: non-finite population or field");
}

TEST(AmrBatchStepGpu, MidSphereWithSaRunsFourBatches) {
    std::unique_ptr<AmrModel> model = build_sphere_one_level(SolverMode::Mid, 0);
    ASSERT_TRUE(model->sa);
    const std::string err = run_four_batches(*model);
    // Without a field interval the window gets no output steps.
    EXPECT_EQ(count_of(err, "output steps"), 0u) << err;
}

TEST(AmrBatchStepGpu, WheelsAreWrittenOnlyForLevelsWithWheels) {
    const test::TestGpu& gpu = test::process_test_gpu();
    const auto usage = gpu::BufferUsage::STORAGE | gpu::BufferUsage::COPY_SRC | gpu::BufferUsage::COPY_DST;
    const gpu::Buffer wheels = test::make_buffer(gpu.device, 64, usage);
    const gpu::Buffer block = test::make_buffer(gpu.device, 272, usage);
    test::write_words(gpu.queue, wheels, std::vector<std::uint32_t>(16, 0xABABABABu));
    test::write_words(gpu.queue, block, std::vector<std::uint32_t>(68, 0xABABABABu));

    write_level_wheels(gpu.queue, wheels, block, {});
    EXPECT_EQ(test::read_words(gpu.device, wheels), std::vector<std::uint32_t>(16, 0xABABABABu));
    EXPECT_EQ(test::read_words(gpu.device, block), std::vector<std::uint32_t>(68, 0xABABABABu));

    std::vector<ModelWheel> records(2);
    records[0] = {{1.0f, 2.0f, 3.0f}, 4.0f, {0.5f, 0.0f, 0.0f}, 6.0f};
    records[1] = {{7.0f, 8.0f, 9.0f}, 10.0f, {0.0f, 0.25f, 0.0f}, 12.0f};
    write_level_wheels(gpu.queue, wheels, block, records);
    std::vector<float> written(16);
    std::memcpy(written.data(), test::read_words(gpu.device, wheels).data(), 64);
    EXPECT_EQ(written[0], 1.0f);
    EXPECT_EQ(written[4], 0.5f);
    EXPECT_EQ(written[15], 12.0f);
    std::vector<float> mid_base(68);
    std::memcpy(mid_base.data(), test::read_words(gpu.device, block).data(), 272);
    EXPECT_EQ(mid_base[0], 2.0f);
    EXPECT_EQ(mid_base[3], 0.0f);
    EXPECT_EQ(mid_base[4 + 8 + 5], 0.25f);
    EXPECT_EQ(mid_base[4 + 16], 0.0f);  // slot 2 has no wheel
}

}  // namespace
}  // namespace kestrum
