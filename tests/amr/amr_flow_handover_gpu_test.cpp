// The flow carried from a running multi-level model of the sample sphere (one refinement
// level, smallest cell 80 mm: 28 × 14 × 14 and 36 × 22 × 22 cells) to a rebuilt one, by a
// GPU copy or from a saved state, on the software driver. The rebuilt models take over the
// first model's kernels, as the solver's rebuilds do.
#include "amr/amr_flow_state.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "amr/d3q19_model_amr_gpu_batch.hpp"
#include "amr/d3q19_model_amr_gpu_build.hpp"
#include "gpu/gpu_test_helpers.hpp"
#include "support/scoped_env.hpp"
#include "shared_gpu_fixture.hpp"
#include "sphere_run_fixture.hpp"

namespace kestrum {
namespace {

FastMidModel build_sphere(SolverMode mode, std::uint32_t turbulence, double cell_mm,
                          std::optional<ReusableKernels> reuse = std::nullopt) {
    RunSettings run = sphere_run();
    run.tunnel.smallest_cell_mm = cell_mm;
    run.tunnel.levels = 1;
    run.turbulence = turbulence;
    const test::TestGpu& gpu = test::process_test_gpu();
    testing::internal::CaptureStdout();
    auto model = build_amr_model(run, mode, false, RefinementOptions{}, gpu.device, gpu.queue, std::nullopt,
                                 std::move(reuse), std::nullopt, nullptr);
    testing::internal::GetCapturedStdout();
    if (!model) throw std::runtime_error("sphere model: " + model.error());
    return FastMidModel{std::make_shared<AmrModel>(std::move(*model))};
}

void step(FastMidModel& model, std::uint32_t n) {
    testing::internal::CaptureStderr();
    auto stepped = amr_step_batch(*model.multi_level(), n);
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(stepped) << stepped.error();
}

std::vector<std::vector<std::uint8_t>> flow_state(const FastMidModel& model) {
    const test::TestGpu& gpu = test::process_test_gpu();
    auto state = read_flow_state_for_update(model, gpu.device, gpu.queue);
    if (!state) throw std::runtime_error("flow state: " + state.error());
    return std::move(state->buffer_images);
}

// What the first batch of a model records, through the pass profiler.
std::string profiled_batch(FastMidModel& model, std::uint32_t n) {
    ScopedEnv profile("KESTRUM_PROFILE_PASSES", "1");
    testing::internal::CaptureStdout();
    step(model, n);
    return testing::internal::GetCapturedStdout();
}

// Bytes of one population buffer of a level (seven directions of the even cell count).
std::uint64_t population_bytes(const gpu::Device& device, const std::array<std::uint32_t, 3>& dims) {
    const std::uint64_t cells = std::uint64_t{dims[0]} * dims[1] * dims[2];
    const std::uint64_t code = device.features().contains(gpu::Feature::ShaderF16) ? 2 : 4;
    return 7 * (cells + cells % 2) * code;
}

TEST(AmrFlowHandoverGpu, FastModelContinuesBitForBitAndRefusesOtherGrids) {
    FastMidModel old_model = build_sphere(SolverMode::Fast, kNoTurbulenceModel, 80.0);
    AmrModel& old_amr = *old_model.multi_level();
    // Two levels of six buffers, one coupling buffer, the finest eddy buffer.
    ASSERT_EQ(amr_flow_state_buffers(old_model).size(), 14u);
    const double u = old_amr.physical.lattice_speed;
    old_amr.ramp = SoftStart{0, u, u, 1, true, false};
    step(old_model, 32);
    step(old_model, 32);
    ASSERT_EQ(old_amr.steps, 64u);

    FastMidModel new_model = build_sphere(SolverMode::Fast, kNoTurbulenceModel, 80.0, old_amr.reusable_kernels);
    AmrModel& new_amr = *new_model.multi_level();
    ASSERT_NE(flow_state(new_model), flow_state(old_model)) << "the rebuilt model starts from rest";

    // Parity: the old model at an even step, the new one at step 0.
    old_amr.steps = 1001;
    EXPECT_EQ(amr_flow_handover(new_model, old_model).error(), "Model update: step parity differs");
    old_amr.steps = 64;
    new_amr.steps = 2;
    EXPECT_EQ(amr_flow_handover(new_model, old_model).error(), "Model update: step parity differs");
    new_amr.steps = 0;
    EXPECT_FALSE(new_amr.skip_ghost_init);
    old_amr.steps = 1000;
    ASSERT_TRUE(amr_flow_handover(new_model, old_model));
    old_amr.steps = 64;
    ASSERT_TRUE(amr_flow_handover(new_model, old_model));
    EXPECT_TRUE(new_amr.skip_ghost_init);
    EXPECT_EQ(new_amr.ramp.start_step, 0u);
    EXPECT_EQ(new_amr.ramp.start_speed, u);
    EXPECT_EQ(new_amr.ramp.target_speed, u);
    EXPECT_EQ(new_amr.ramp.length, 1u);
    EXPECT_TRUE(new_amr.ramp.done);
    EXPECT_FALSE(new_amr.ramp.from_rest);

    step(old_model, 32);
    step(new_model, 32);
    const auto old_state = flow_state(old_model);
    const auto new_state = flow_state(new_model);
    ASSERT_EQ(old_state.size(), new_state.size());
    for (std::size_t i = 0; i < old_state.size(); ++i) EXPECT_TRUE(old_state[i] == new_state[i]) << "buffer " << i;

    // Another cell size: every level has other cell counts; the first buffer already differs
    // and nothing is copied.
    FastMidModel other = build_sphere(SolverMode::Fast, kNoTurbulenceModel, 70.0, old_amr.reusable_kernels);
    const AmrModel& other_amr = *other.multi_level();
    const gpu::Device& device = old_amr.device;
    const std::uint64_t old_bytes = population_bytes(device, old_amr.levels[0].dims);
    const std::uint64_t other_bytes = population_bytes(device, other_amr.levels[0].dims);
    ASSERT_NE(old_bytes, other_bytes);
    const auto before = flow_state(other);
    old_amr.steps = 64;
    const auto refused = amr_flow_handover(other, old_model);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Model update: the new grid does not match the old one (buffer 0: " +
                                   std::to_string(old_bytes) + " COPY_SRC | COPY_DST | STORAGE / " +
                                   std::to_string(other_bytes) + " COPY_SRC | COPY_DST | STORAGE)");
    EXPECT_EQ(flow_state(other), before);
    EXPECT_FALSE(other_amr.skip_ghost_init);
}

TEST(AmrFlowHandoverGpu, MidStateUploadsOnlyIntoAMatchingModelAndSkipsTheGhostInit) {
    FastMidModel with_sa = build_sphere(SolverMode::Mid, 0, 80.0);
    AmrModel& sa_amr = *with_sa.multi_level();
    ASSERT_TRUE(sa_amr.sa);
    // The first batch of a model built from rest initialises the ghost layer.
    EXPECT_NE(profiled_batch(with_sa, 2).find("L0 ghost init"), std::string::npos);

    FastMidModel without_sa = build_sphere(SolverMode::Mid, kNoTurbulenceModel, 80.0, sa_amr.reusable_kernels);
    AmrModel& plain_amr = *without_sa.multi_level();
    ASSERT_EQ(amr_flow_state_buffers(with_sa).size(), 17u);
    ASSERT_EQ(amr_flow_state_buffers(without_sa).size(), 14u);
    EXPECT_EQ(amr_flow_handover(without_sa, with_sa).error(),
              "Model update: the new grid does not match the old one (17 vs 14 buffers)");

    FullFlowState saved{std::nullopt, flow_state(with_sa), {}};
    EXPECT_EQ(amr_write_flow_state(without_sa, saved).error(),
              "Model update: full flow state does not fit (17 vs 14 buffers)");

    // Without the three SA chunks (after the level and coupling chunks) the state fits.
    auto& chunks = saved.buffer_images;
    chunks.erase(chunks.begin() + 13, chunks.begin() + 16);
    ASSERT_EQ(chunks.size(), 14u);
    const std::vector<std::uint8_t> carried = chunks[0];

    FullFlowState short_state = saved;
    short_state.buffer_images.pop_back();
    std::fill(short_state.buffer_images[0].begin(), short_state.buffer_images[0].end(), std::uint8_t{0x11});
    EXPECT_EQ(amr_write_flow_state(without_sa, short_state).error(),
              "Model update: full flow state does not fit (13 vs 14 buffers)");
    EXPECT_NE(flow_state(without_sa)[0], short_state.buffer_images[0]) << "nothing written";
    EXPECT_FALSE(plain_amr.skip_ghost_init);

    plain_amr.steps = 2;
    EXPECT_EQ(amr_write_flow_state(without_sa, saved).error(), "Model update: step parity differs");
    plain_amr.steps = 0;
    const SoftStart ramp_before = plain_amr.ramp;
    ASSERT_TRUE(amr_write_flow_state(without_sa, saved));
    EXPECT_TRUE(plain_amr.skip_ghost_init);
    EXPECT_EQ(plain_amr.ramp.start_speed, ramp_before.start_speed) << "the upload leaves the ramp alone";
    EXPECT_EQ(plain_amr.ramp.length, ramp_before.length);
    EXPECT_EQ(flow_state(without_sa)[0], carried);

    const std::string profile = profiled_batch(without_sa, 2);
    EXPECT_NE(profile.find("L0 "), std::string::npos) << profile;
    EXPECT_EQ(profile.find("ghost init"), std::string::npos) << profile;
}

}  // namespace
}  // namespace kestrum
