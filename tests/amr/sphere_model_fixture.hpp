#pragma once
// A multi-level model of the sample sphere with one refinement level at smallest cell 80 mm
// (28 × 14 × 14 and 36 × 22 × 22 cells), built by the multi-level builder on the test device.
#include <memory>
#include <stdexcept>

#include <gtest/gtest.h>

#include "amr/amr_model.hpp"
#include "amr/d3q19_model_amr_gpu_build.hpp"
#include "shared_gpu_fixture.hpp"
#include "sphere_run_fixture.hpp"

namespace kestrum {

// Every build compiles its pipelines: build each kind once per test.
inline std::unique_ptr<AmrModel> build_sphere_one_level(SolverMode mode, std::uint32_t turbulence,
                                                        bool verify = false) {
    RunSettings run = sphere_run();
    run.tunnel.smallest_cell_mm = 80.0;
    run.tunnel.levels = 1;
    run.turbulence = turbulence;
    run.verify = verify;
    const test::TestGpu& gpu = test::process_test_gpu();
    testing::internal::CaptureStdout();
    auto model = build_amr_model(run, mode, false, RefinementOptions{}, gpu.device, gpu.queue, std::nullopt,
                                 std::nullopt, std::nullopt, nullptr);
    testing::internal::GetCapturedStdout();
    if (!model) throw std::runtime_error("sphere model: " + model.error());
    return std::make_unique<AmrModel>(std::move(*model));
}

}  // namespace kestrum
