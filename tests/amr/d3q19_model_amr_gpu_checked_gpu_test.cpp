// The reference-checked batch step of multi-level models of the sample sphere (one refinement
// level, smallest cell 80 mm: 28 × 14 × 14 and 36 × 22 × 22 cells): every level step is
// compared with the CPU step and the CPU transfer reference on the software driver.
#include "amr/d3q19_model_amr_gpu_checked.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "amr/amr_model.hpp"
#include "amr/d3q19_model_amr_gpu_batch.hpp"
#include "lbm/d3q19_flow_gpu.hpp"
#include "sphere_model_fixture.hpp"

namespace kestrum {
namespace {

std::uint64_t uncovered_cells(const LevelBuildRecord& record) {
    std::uint64_t n = 0;
    for (const std::uint32_t mark : record.covered) n += mark == 0 ? 1 : 0;
    return n;
}

// Three batches of four coarse steps; returns what the first batch printed.
std::string run_three_checked_batches(AmrModel& model) {
    EXPECT_TRUE(model.verify);
    EXPECT_FALSE(model.batch_check);
    EXPECT_EQ(model.levels.size(), 2u);
    std::string first;
    for (int batch = 0; batch < 3; ++batch) {
        testing::internal::CaptureStdout();
        auto stepped = amr_step_batch(model, 4);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(stepped) << stepped.error();
        if (batch == 0) {
            first = out;
        } else {
            EXPECT_EQ(out, "");
        }
    }
    EXPECT_EQ(model.steps, 12u);
    EXPECT_EQ(model.level_steps, (std::vector<std::uint64_t>{12, 24}));
    EXPECT_EQ(model.initial_flow[0].parity, 12u);
    EXPECT_EQ(model.initial_flow[1].parity, 24u);
    // The largest differences seen stay below the tolerances.
    EXPECT_LT(model.reference_maxima[0], kCheckedPopulationTolerance);
    EXPECT_LT(model.reference_maxima[1], kCheckedFieldTolerance);
    EXPECT_LT(model.reference_maxima[2], kCheckedImpulseTolerance);
    // Twelve steps into the start-up ramp the impulse is tiny but read back.
    for (const double component : model.impulse_total) EXPECT_TRUE(std::isfinite(component));
    EXPECT_NE(model.impulse_total[0], 0.0);
    return first;
}

// Writes NaN over two population slots of level 1 near its centre, in the device's width.
void poison_level_one(const AmrModel& model) {
    const AmrLevel& level = model.levels[1];
    const auto [nx, ny, nz] = level.dims;
    const LevelBuildRecord& record = model.level_records[1];
    std::uint64_t cell = 0;
    for (std::uint32_t x = 2; x < nx; x += 2) {
        const std::uint64_t i = x + std::uint64_t{nx} * (ny / 2 + std::uint64_t{ny} * (nz / 2));
        if (record.geometry.mask[i] == 0 && record.covered[i] == 0 && i % 2 == 0) {
            cell = i;
            break;
        }
    }
    ASSERT_NE(cell, 0u);
    const bool half = model.device.features().contains(gpu::Feature::ShaderF16);
    const std::uint32_t nan = 0x7FC07FC0u;  // NaN as one f32 or as two binary16
    model.queue.write_buffer(level.populations.buffers[0], (half ? 2 : 4) * cell,
                             std::span<const std::uint32_t>(&nan, 1));
}

TEST(AmrCheckedStepGpu, FastSphereAgreesWithTheCpu) {
    std::unique_ptr<AmrModel> model = build_sphere_one_level(SolverMode::Fast, kNoTurbulenceModel, true);
    EXPECT_EQ(run_three_checked_batches(*model), "");
}

TEST(AmrCheckedStepGpu, FastSphereNamesEveryFault) {
    std::unique_ptr<AmrModel> model = build_sphere_one_level(SolverMode::Fast, kNoTurbulenceModel, true);

    // Unequal CPU and GPU counters end the batch before any work.
    model->initial_flow[1].parity += 1;
    auto failed = amr_step_batch(*model, 4);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Fast AMR CPU/GPU step counters differ");
    model->initial_flow[1].parity -= 1;
    EXPECT_EQ(model->level_steps, (std::vector<std::uint64_t>{0, 0}));

    // A changed population code of level 1 shows in its first step.
    poison_level_one(*model);
    failed = amr_step_batch(*model, 4);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().rfind("Fast AMR coarse step 1 level 1 step 1: population slot", 0), 0u)
        << failed.error();
    EXPECT_EQ(model->steps, 0u);

    // The pair's reference now waits for collect 0. Restarted at its first stage, it meets
    // level 1 at an odd step, so explode 1 arrives out of order: the Order error, before
    // level 1 is stepped on the CPU or compared.
    EXPECT_EQ(model->references[0].stage, 2u);
    model->references[0].stage = 0;
    const std::uint64_t level_one_cpu_steps = model->initial_flow[1].parity;
    ASSERT_EQ(level_one_cpu_steps, 1u);
    failed = amr_step_batch(*model, 1);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), message(FastRefinementError::Order));
    EXPECT_EQ(model->initial_flow[1].parity, level_one_cpu_steps);
}

TEST(AmrCheckedStepGpu, MidSphereChecksItsFilterScaleOnce) {
    std::unique_ptr<AmrModel> model = build_sphere_one_level(SolverMode::Mid, kNoTurbulenceModel, true);
    ASSERT_FALSE(model->sa);
    const std::string first = run_three_checked_batches(*model);
    EXPECT_EQ(first, fmt::format("Mid AMR child filter scale (source lesScale) GPU = CPU: 1 level(s), {} computed "
                                 "cells, max error 0.00\n",
                                 uncovered_cells(model->level_records[1])));
}

TEST(AmrCheckedStepGpu, MidSphereWithSaAgreesAndNeedsTheFinestFields) {
    std::unique_ptr<AmrModel> model = build_sphere_one_level(SolverMode::Mid, 0, true);
    ASSERT_TRUE(model->sa);
    const std::string first = run_three_checked_batches(*model);
    EXPECT_NE(first.find("Mid AMR child filter scale (source lesScale) GPU = CPU: 1 level(s)"), std::string::npos);

    const auto missing = checked_mid_sa_step(*model, std::nullopt);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Mid SA: missing finest field");
}

}  // namespace
}  // namespace kestrum
