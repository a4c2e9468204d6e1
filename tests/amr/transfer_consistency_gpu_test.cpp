// The coarse-fine coupling on the GPU through the reference-checked step: the sample sphere
// model (one refinement level, smallest cell 80 mm) continued from the free stream at the
// full inflow speed. Every level step is compared with the CPU step and the CPU transfer
// reference; wherever the sphere's disturbance cannot have arrived yet, and the box faces
// lie there, the flow must still be the free stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include "amr/amr_model.hpp"
#include "amr/d3q19_model_amr_gpu_batch.hpp"
#include "amr/d3q19_model_amr_gpu_build.hpp"
#include "amr/d3q19_model_amr_gpu_checked.hpp"
#include "amr/fast_refinement.hpp"
#include "lbm/flow_handover.hpp"
#include "shared_gpu_fixture.hpp"
#include "sphere_run_fixture.hpp"

namespace kestrum {
namespace {

RunSettings checked_sphere_run() {
    RunSettings run = sphere_run();
    run.tunnel.smallest_cell_mm = 80.0;
    run.tunnel.levels = 1;
    run.turbulence = kNoTurbulenceModel;
    run.verify = true;
    return run;
}

std::unique_ptr<AmrModel> build(const RunSettings& run, const FlowSnapshot* flow) {
    const test::TestGpu& gpu = test::process_test_gpu();
    testing::internal::CaptureStdout();
    auto model = build_amr_model(run, SolverMode::Fast, false, RefinementOptions{}, gpu.device, gpu.queue,
                                 std::nullopt, std::nullopt, std::nullopt, flow);
    testing::internal::GetCapturedStdout();
    if (!model) throw std::runtime_error("sphere model: " + model.error());
    return std::make_unique<AmrModel>(std::move(*model));
}

// Per cell whether no wall or solid cell lies within `reach` cells along every axis.
std::vector<bool> far_from_walls(const LevelBuildRecord& record, const std::array<std::uint32_t, 3>& d,
                                 std::int32_t reach) {
    const auto [nx, ny, nz] = d;
    std::vector<bool> far(std::uint64_t{nx} * ny * nz, true);
    for (std::uint64_t i = 0; i < far.size(); ++i) {
        if (record.geometry.mask[i] == 0) continue;
        const auto c = unravel_cell_index(i, nx, ny);
        for (std::int32_t z = std::max(0, c[2] - reach); z <= std::min<std::int32_t>(nz - 1, c[2] + reach); ++z)
            for (std::int32_t y = std::max(0, c[1] - reach); y <= std::min<std::int32_t>(ny - 1, c[1] + reach); ++y)
                for (std::int32_t x = std::max(0, c[0] - reach); x <= std::min<std::int32_t>(nx - 1, c[0] + reach); ++x)
                    far[static_cast<std::uint64_t>(x) + nx * (static_cast<std::uint64_t>(y) + std::uint64_t{ny} * z)] =
                        false;
    }
    return far;
}

TEST(TransferConsistencyGpu, FreeStreamAwayFromTheSphereStaysUniform) {
    const RunSettings run = checked_sphere_run();
    const std::unique_ptr<AmrModel> probe = build(run, nullptr);
    VelocityDensity stream;
    stream.inflow_speed = probe->physical.lattice_speed;
    const auto u = static_cast<float>(stream.inflow_speed);
    for (std::size_t level = 0; level < probe->levels.size(); ++level) {
        const auto& solid = probe->level_records[level].geometry.solid;
        stream.solid.push_back(solid);
        stream.fields.emplace_back(solid.size(), FlowRecord{u, 0.0f, 0.0f, 1.0f});
    }
    const FlowSnapshot snapshot = std::move(stream);
    const std::unique_ptr<AmrModel> model = build(run, &snapshot);
    ASSERT_EQ(model->levels.size(), 2u);

    // Two coarse steps: four fine steps carry a disturbance at most four fine (two coarse) cells.
    testing::internal::CaptureStdout();
    const auto stepped = amr_step_batch(*model, 2);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(stepped) << stepped.error();
    EXPECT_LT(model->reference_maxima[0], kCheckedPopulationTolerance);

    const D3q19Populations feq = d3q19_equilibrium(1.0f, {u, 0.0f, 0.0f});
    const std::array<std::int32_t, 2> reach{3, 5};
    std::uint64_t box_face_cells = 0;
    for (std::size_t level = 0; level < 2; ++level) {
        const FastLevelState& flow = model->initial_flow[level];
        const LevelBuildRecord& record = model->level_records[level];
        const auto d = model->levels[level].dims;
        const std::vector<bool> far = far_from_walls(record, d, reach[level]);
        const std::uint32_t read = 1u - static_cast<std::uint32_t>(flow.parity % 2);
        float worst = 0.0f;
        std::uint64_t checked = 0;
        for (std::uint64_t i = 0; i < far.size(); ++i) {
            const auto c = unravel_cell_index(i, d[0], d[1]);
            bool edge = false;
            for (int a = 0; a < 3; ++a) edge = edge || c[a] == 0 || c[a] + 1 == static_cast<std::int32_t>(d[a]);
            // The fine level's outer layer is its edge layer (free flight: no floor or symmetry
            // contact); the parent's outer layer holds the tunnel's faces and outlet.
            if (!far[i] || record.covered[i] != 0 || edge) continue;
            ++checked;
            for (std::size_t q = 0; q < 19; ++q) {
                const float f = decode_population(q, flow.populations[refinement_cell_index(c, flow.dims, q, read)]);
                worst = std::max(worst, std::fabs(f - feq[q]));
            }
            if (level == 1) {
                bool next_to_edge = false;
                for (int a = 0; a < 3; ++a) next_to_edge = next_to_edge || c[a] == 1 || c[a] + 2 == static_cast<std::int32_t>(d[a]);
                box_face_cells += next_to_edge ? 1 : 0;
            }
        }
        std::printf("level %zu: %llu cells away from the sphere, largest drift %.3g\n", level,
                    static_cast<unsigned long long>(checked), worst);
        EXPECT_GT(checked, 0u);
        EXPECT_LT(worst, 8e-6f) << "level " << level;
    }
    // The fine cells along the box faces are among those checked.
    EXPECT_GT(box_face_cells, 1000u);
}

}  // namespace
}  // namespace kestrum
