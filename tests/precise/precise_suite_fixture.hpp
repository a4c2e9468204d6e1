#pragma once
// What the Precise GPU suites share: one device per suite (the software driver's first
// pipelines cost most of the time), tuning reset around every test, and an empty dense level
// with a plain run description.
#include <gtest/gtest.h>

#include <memory>

#include "core/grid_dims.hpp"
#include "precise/precise_pipeline_table.hpp"
#include "precise/precise_run_description.hpp"
#include "support/gpu_test_device.hpp"
#include "support/tuning_reset.hpp"

namespace kestrum::test {

class PreciseDeviceSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto opened = open_test_device();
        if (opened) gpu_ = std::make_unique<TestGpu>(std::move(*opened));
    }
    static void TearDownTestSuite() {
        precise_pipeline_store().set(std::nullopt);
        gpu_.reset();
    }
    void SetUp() override {
        if (!gpu_) KESTRUM_MISSING_GPU("no Vulkan device");
        reset_precise_tuning();
    }
    void TearDown() override { reset_precise_tuning(); }

    static inline std::unique_ptr<TestGpu> gpu_;
};

// A level's geometry beside the input that points into it.
struct PreciseTestLevel {
    LevelGeometry geometry;
    PreciseLevelInput input;
};

// All fluid, no wall records.
inline std::unique_ptr<PreciseTestLevel> empty_precise_level(GridDims dims) {
    auto level = std::make_unique<PreciseTestLevel>();
    level->geometry.mask.assign(dims.cells(), 0);
    level->geometry.cell_normal.assign(dims.cells(), {0u, 0u});
    level->input.dims = dims;
    level->input.geometry = &level->geometry;
    return level;
}

inline PreciseRunDescription plain_precise_run(float inflow) {
    PreciseRunDescription run;
    run.tau = 0.6;
    run.lattice_inflow = inflow;
    run.coarse_cells_per_length = 8.0f;
    run.finest_cell_mm = 2.0;
    return run;
}

}  // namespace kestrum::test
