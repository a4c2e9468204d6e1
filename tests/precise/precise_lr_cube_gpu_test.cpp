// The sample cube refined locally along its edges, the child level stored in bricks, under the
// default wall model with the SA transport on that sparse level: a short run stays healthy, and
// the view leaves the sparse level out.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "precise/imem_run_fixture.hpp"
#include "precise/precise_run_build.hpp"
#include "precise/precise_run_steps.hpp"
#include "precise/precise_views.hpp"
#include "refine/plan/local_refine.hpp"
#include "support/scoped_env.hpp"
#include "support/shared_gpu_suite.hpp"

namespace kestrum {
namespace {

struct NoPipelines {
    bool valid() const { return true; }
};

class PreciseLrCubeGpu : public test::SharedGpuSuite<PreciseLrCubeGpu, NoPipelines> {
public:
    static NoPipelines build(const gpu::Device&) { return {}; }

protected:
    // The plan stays published after a run; later suites must not find it.
    void TearDown() override {
        auto guard = lock_local_refinement_mask();
        guard.value() = std::nullopt;
    }
};

TEST_F(PreciseLrCubeGpu, SparseLocalLevelWithTransportRunsHealthy) {
    const ScopedEnv lr("KESTRUM_LR", "abc");  // the planner's defaults
    const ScopedEnv brick("KESTRUM_LR_BRICK", "0");
    const ScopedEnv sparse("KESTRUM_LR_SPARSE", nullptr);
    // Sixteen cells along the cube instead of twenty keep the levels small while some bricks of
    // the child grid still go without storage.
    PhysicalSettings settings = test::unit_cube_settings();
    settings.run.tunnel.smallest_cell_mm = 1000.0 / 16.0;
    testing::internal::CaptureStdout();
    auto run = precise_build_run(gpu_->device, gpu_->queue, settings);
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(run.has_value()) << run.error() << "\n" << printed;
    ASSERT_EQ(run->solver.levels.size(), 2u) << printed;
    EXPECT_TRUE(run->solver.levels.back().sparse);
    ASSERT_TRUE(run->solver.sa.has_value());
    EXPECT_NE(printed.find("LR sectie:"), std::string::npos) << printed;

    const auto reduced = precise_run_steps(run->solver, 100);
    ASSERT_TRUE(reduced.has_value()) << reduced.error();
    for (int k = 0; k < 3; ++k) EXPECT_TRUE(std::isfinite((*reduced)[k])) << k;
    EXPECT_EQ((*reduced)[3], 0.0);  // no unhealthy cell

    EXPECT_EQ(precise_display_mask(*run).levels.size(), run->solver.levels.size() - 1);
}

}  // namespace
}  // namespace kestrum
