// The coarse-fine coupling on the GPU through the reference-checked step: the sample sphere
// model (one refinement level, smallest cell 80 mm) continued from the free stream at the
// full inflow speed. Every level step is compared with the CPU step and the CPU transfer
// reference; wherever the sphere's disturbance cannot have arrived yet, and the box faces
// lie there, the flow must still be the free stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "amr/amr_model.hpp"
#include "amr/d3q19_model_amr_gpu_batch.hpp"
#include "amr/d3q19_model_amr_gpu_build.hpp"
#include "amr/d3q19_model_amr_gpu_checked.hpp"
#include "amr/amr_flow_state.hpp"
#include "amr/fast_refinement.hpp"
#include "amr/model_builder.hpp"
#include "lbm/d3q19_flow_gpu.hpp"
#include "lbm/flow_handover.hpp"
#include "shared_gpu_fixture.hpp"
#include "sphere_run_fixture.hpp"

namespace kestrum {
namespace {

RunSettings sphere_80mm_run(bool verify) {
    RunSettings run = sphere_run();
    run.tunnel.smallest_cell_mm = 80.0;
    run.tunnel.levels = 1;
    run.turbulence = kNoTurbulenceModel;
    run.verify = verify;
    return run;
}

AmrModelHandle build(const RunSettings& run, const FlowSnapshot* flow) {
    const test::TestGpu& gpu = test::process_test_gpu();
    testing::internal::CaptureStdout();
    auto model = build_amr_model(run, SolverMode::Fast, false, RefinementOptions{}, gpu.device, gpu.queue,
                                 std::nullopt, std::nullopt, std::nullopt, flow);
    testing::internal::GetCapturedStdout();
    if (!model) throw std::runtime_error("sphere model: " + model.error());
    return std::make_shared<AmrModel>(std::move(*model));
}

// The sphere model continued from the free stream at the full inflow speed.
AmrModelHandle build_in_free_stream(bool verify) {
    const RunSettings run = sphere_80mm_run(verify);
    const AmrModelHandle probe = build(run, nullptr);
    VelocityDensity stream;
    stream.inflow_speed = probe->physical.lattice_speed;
    const auto u = static_cast<float>(stream.inflow_speed);
    for (const LevelBuildRecord& record : probe->level_records) {
        stream.solid.push_back(record.geometry.solid);
        stream.fields.emplace_back(record.geometry.solid.size(), FlowRecord{u, 0.0f, 0.0f, 1.0f});
    }
    const FlowSnapshot snapshot = std::move(stream);
    return build(run, &snapshot);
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

// Two coarse steps carry a disturbance at most four fine (two coarse) cells: every computed
// cell farther from a wall than that, off the grids' outer layers, must hold the free stream.
// `codes` gives the level's population codes (binary16) at its current step.
template <class Codes>
void expect_free_stream_away_from_the_sphere(const AmrModel& model, Codes&& codes) {
    const auto u = static_cast<float>(model.physical.lattice_speed);
    const D3q19Populations feq = d3q19_equilibrium(1.0f, {u, 0.0f, 0.0f});
    const std::array<std::int32_t, 2> reach{3, 5};
    std::uint64_t box_face_cells = 0;
    for (std::size_t level = 0; level < 2; ++level) {
        const LevelBuildRecord& record = model.level_records[level];
        const auto d = model.levels[level].dims;
        const GridDims dims{d[0], d[1], d[2]};
        const std::vector<std::uint16_t> level_codes = codes(level);
        const std::vector<bool> far = far_from_walls(record, d, reach[level]);
        const std::uint32_t read = 1u - static_cast<std::uint32_t>(model.level_steps[level] % 2);
        float worst = 0.0f;
        std::uint64_t checked = 0;
        for (std::uint64_t i = 0; i < far.size(); ++i) {
            const auto c = unravel_cell_index(i, d[0], d[1]);
            bool edge = false, next_to_edge = false;
            for (int a = 0; a < 3; ++a) {
                const auto n = static_cast<std::int32_t>(d[a]);
                edge = edge || c[a] == 0 || c[a] + 1 == n;
                next_to_edge = next_to_edge || c[a] == 1 || c[a] + 2 == n;
            }
            // The fine level's outer layer is its edge layer (free flight: no floor or symmetry
            // contact); the parent's outer layer holds the tunnel's faces and outlet.
            if (!far[i] || record.covered[i] != 0 || edge) continue;
            ++checked;
            for (std::size_t q = 0; q < 19; ++q) {
                const float f = decode_population(q, level_codes.at(refinement_cell_index(c, dims, q, read)));
                worst = std::max(worst, std::fabs(f - feq[q]));
            }
            if (level == 1 && next_to_edge) ++box_face_cells;
        }
        std::printf("level %zu: %llu cells away from the sphere, largest drift %.3g\n", level,
                    static_cast<unsigned long long>(checked), worst);
        EXPECT_GT(checked, 0u);
        EXPECT_LT(worst, 8e-6f) << "level " << level;
    }
    // The fine cells along the box faces are among those checked.
    EXPECT_GT(box_face_cells, 1000u);
}

void step_two_coarse_steps(AmrModel& model) {
    testing::internal::CaptureStdout();
    const auto stepped = amr_step_batch(model, 2);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(stepped) << stepped.error();
    ASSERT_EQ(model.level_steps, (std::vector<std::uint64_t>{2, 4}));
}

// The reference-check path: every level step also agrees with the CPU step and transfer.
TEST(TransferConsistencyGpu, CheckedPathKeepsTheFreeStreamAwayFromTheSphere) {
    const AmrModelHandle model = build_in_free_stream(true);
    step_two_coarse_steps(*model);
    EXPECT_LT(model->reference_maxima[0], kCheckedPopulationTolerance);
    expect_free_stream_away_from_the_sphere(*model, [&](std::size_t level) { return model->initial_flow[level].populations; });
}

// The production path (Fast lean kernels, lean transfers, ghost-free edge layer), read back
// through the full flow state.
TEST(TransferConsistencyGpu, ProductionPathKeepsTheFreeStreamAwayFromTheSphere) {
    const AmrModelHandle model = build_in_free_stream(false);
    step_two_coarse_steps(*model);
    const FastMidModel running{model};
    const auto state = read_flow_state_for_update(running, model->device, model->queue);
    ASSERT_TRUE(state) << state.error();
    expect_free_stream_away_from_the_sphere(*model, [&](std::size_t level) {
        std::vector<std::byte> bytes;
        for (std::size_t b = 0; b < 3; ++b) {
            const auto& image = state->buffer_images.at(6 * level + b);
            const auto* first = reinterpret_cast<const std::byte*>(image.data());
            bytes.insert(bytes.end(), first, first + image.size());
        }
        const std::vector<std::byte> half = readback_populations_as_half(model->device, bytes);
        std::vector<std::uint16_t> codes(half.size() / 2);
        std::memcpy(codes.data(), half.data(), 2 * codes.size());
        return codes;
    });
}

}  // namespace
}  // namespace kestrum
