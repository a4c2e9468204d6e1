// The forces a Precise run reports, from the wall records to newtons and coefficients: the sample
// cube (1 m, 50 mm cells, 100 km/h, a half model at the symmetry plane) started impulsively from a
// uniform flow, so that its first steps already push hard on the front face. The reduced force must
// be the sum of the wall records' forces, and the newtons and coefficients must follow from the
// wind tunnel's own numbers (air 1.225 kg/m³, 27.78 m/s, 1 m² facing the flow, the other half of
// the model beyond the plane), not from the run's scale factors.
//
// The same force counted link by link on the CPU. From a uniform flow at
// density 1 every population a wall cell sends towards the body is the equilibrium one, and with
// plain bounce-back (no wall-model slip) it returns unchanged; each link from fluid cell x to
// solid cell x − e_q then gives the body 2 (f_eq(−e_q) − w) (−e_q). The sum over every link of
// the cube's solid cells, found from the level's own mask, must be the force the first step
// reduces: a missing link set (edges, corners, the cells at the symmetry plane), a link counted
// twice, a factor or a sign would each move it.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "app/sample_cube_run.hpp"
#include "app/sim/precise_run_loop.hpp"
#include "core/lattice_directions.hpp"
#include "gpu/gpu_test_helpers.hpp"
#include "precise/ab_storage_reference.hpp"
#include "precise/d3q27_reference.hpp"
#include "precise/imem_run_fixture.hpp"
#include "precise/precise_flow_handover.hpp"
#include "precise/precise_run_build.hpp"
#include "precise/precise_run_steps.hpp"
#include "scoped_env.hpp"

namespace kestrum {
namespace {

constexpr double kAirDensity = 1.225;      // kg/m³
constexpr double kWind = 100.0 / 3.6;      // m/s
constexpr double kCell = 0.05;             // m
constexpr double kLatticeSpeed = 0.04;     // the Precise solver's lattice inflow
constexpr double kFrontalArea = 1.0;       // m², the whole cube

// Sum of the wall records' force entries (x, y, z).
std::array<double, 3> record_force_sum(const PreciseLevel& level, const gpu::Device& device) {
    const std::vector<std::uint32_t> words = test::read_words(device, level.buffers[0]);
    std::array<double, 3> sum{};
    for (std::size_t r = 0; 4 * r + 3 < words.size(); ++r)
        for (std::size_t a = 0; a < 3; ++a) sum[a] += double{std::bit_cast<float>(words[4 * r + a])};
    return sum;
}

// The sample cube's run with the whole box at the wind speed, as if the cube had just been put
// into a running tunnel; none, with the failure recorded, when that cannot be done.
std::optional<PreciseRun> uniform_cube_run(const test::TestGpu& gpu) {
    testing::internal::CaptureStdout();
    auto run = precise_build_run(gpu.device, gpu.queue, test::unit_cube_settings());
    testing::internal::GetCapturedStdout();
    if (!run) {
        ADD_FAILURE() << run.error();
        return std::nullopt;
    }
    EXPECT_EQ(run->solver.levels.size(), 1u);
    EXPECT_NEAR(run->setup.dx, kCell, 1e-12);
    EXPECT_FLOAT_EQ(run->solver.inflow, float(kLatticeSpeed));
    if (run->solver.levels.size() != 1u) return std::nullopt;
    const std::vector<std::vector<FlowRecord>> uniform{std::vector<FlowRecord>(
        run->solver.levels[0].dims.cells(), FlowRecord{float(kLatticeSpeed), 0.0f, 0.0f, 1.0f})};
    if (auto continued = precise_continue_flow(run->solver, uniform, kLatticeSpeed); !continued) {
        ADD_FAILURE() << continued.error();
        return std::nullopt;
    }
    return std::move(*run);
}

struct SteppedCube {
    PreciseRun run;
    PreciseReduction reduced;
};

// The uniform cube run after the given steps, which must all have stayed healthy.
std::optional<SteppedCube> stepped_uniform_cube(const test::TestGpu& gpu, std::uint32_t steps) {
    auto run = uniform_cube_run(gpu);
    if (!run) return std::nullopt;
    auto reduced = precise_run_steps(run->solver, steps);
    if (!reduced) {
        ADD_FAILURE() << reduced.error();
        return std::nullopt;
    }
    EXPECT_EQ((*reduced)[3], 0.0);
    return SteppedCube{std::move(*run), *reduced};
}

TEST(PreciseForcesGpu, ReducedForceIsTheRecordsSumAndGivesNewtonsAndCoefficientsOfTheWindTunnel) {
    const test::TestGpu& gpu = test::shared_gpu();
    auto cube = stepped_uniform_cube(gpu, 6);
    ASSERT_TRUE(cube.has_value());
    const PreciseRun& run = cube->run;
    const PreciseReduction& reduced = cube->reduced;
    const PreciseLevel& level = run.solver.levels[0];

    const std::array<double, 3> records = record_force_sum(level, gpu.device);
    ASSERT_GT(records[0], 0.0);  // the flow pushes the cube downstream
    for (std::size_t a = 0; a < 3; ++a)
        EXPECT_NEAR(reduced[a], records[a], 1e-4 * std::abs(records[0])) << "axis " << a;

    const PreciseBatchForces forces =
        precise_batch_forces(reduced[0], reduced[1], run.solver.inflow, run.reference_area,
                             run.symmetry_factor, run.force_scale);
    // One lattice force unit is ρ dx⁴ / dt² newtons, with dt = u dx / U; the half model counts twice.
    const double dt = kLatticeSpeed * kCell / kWind;
    const double newtons_per_unit = kAirDensity * std::pow(kCell, 4) / (dt * dt);
    const double drag_n = 2.0 * reduced[0] * newtons_per_unit;
    const double lift_n = 2.0 * reduced[1] * newtons_per_unit;
    EXPECT_NEAR(forces.drag_n, drag_n, 1e-6 * std::abs(drag_n));
    EXPECT_NEAR(forces.lift_n, lift_n, 1e-6 * std::abs(drag_n));
    const double dynamic_force = 0.5 * kAirDensity * kWind * kWind * kFrontalArea;
    EXPECT_NEAR(forces.cd, drag_n / dynamic_force, 1e-6 * std::abs(drag_n / dynamic_force));
    EXPECT_NEAR(forces.cl, lift_n / dynamic_force, 1e-6 * std::abs(drag_n / dynamic_force));
}

struct LinkSum {
    std::array<double, 3> force{};
    std::size_t links = 0;
};

// The momentum-exchange sum over every fluid-to-solid link of a uniform equilibrium flow at
// (1, u, 0, 0); across the symmetry plane z = 0 a cell reads its mirror.
LinkSum uniform_link_force(const std::vector<std::uint32_t>& mask, const GridDims& dims, bool symmetry) {
    const auto solid = [&](std::array<int, 3> s) {
        if (symmetry && s[2] < 0) s[2] = -s[2] - 1;
        if (s[0] < 0 || s[1] < 0 || s[2] < 0 || s[0] >= int(dims.nx) || s[1] >= int(dims.ny) || s[2] >= int(dims.nz))
            return false;
        const auto i = std::uint32_t(s[0]) + dims.nx * (std::uint32_t(s[1]) + dims.ny * std::uint32_t(s[2]));
        return compact_mask_entry(mask, i) == 1u;
    };
    const Vec3f u{float(kLatticeSpeed), 0.0f, 0.0f};
    LinkSum sum;
    for (int z = 0; z < int(dims.nz); ++z)
        for (int y = 0; y < int(dims.ny); ++y)
            for (int x = 0; x < int(dims.nx); ++x) {
                if (solid({x, y, z})) continue;
                for (int q = 1; q < 27; ++q) {
                    const auto& e = D3q27Directions[std::size_t(q)];
                    if (!solid({x - e[0], y - e[1], z - e[2]})) continue;
                    // The population towards the wall runs along −e_q; it comes back along e_q.
                    const int towards = d3q27_opposite(q);
                    const double excess = eq_population(towards, 1.0f, u) - d3q27_weight(towards);
                    for (std::size_t a = 0; a < 3; ++a) sum.force[a] -= 2.0 * excess * e[a];
                    ++sum.links;
                }
            }
    return sum;
}

TEST(PreciseForcesGpu, FirstStepForceIsTheMomentumExchangeOfEveryLinkOfTheCube) {
    const ScopedEnv plain_walls("KESTRUM_WALLMODE", "0");
    const test::TestGpu& gpu = test::shared_gpu();
    auto cube = stepped_uniform_cube(gpu, 1);
    ASSERT_TRUE(cube.has_value());
    const PreciseReduction& reduced = cube->reduced;
    const PreciseLevel& level = cube->run.solver.levels[0];

    const LinkSum expected = uniform_link_force(test::read_words(gpu.device, level.mask), level.dims, true);
    // A 20-cell cube halved by the plane has some thousands of links; its face cells alone
    // would carry far fewer.
    ASSERT_GT(expected.links, 2000u);
    ASSERT_GT(expected.force[0], 0.0);
    // The run's own rounding (8-bit link fractions, 16-bit populations) keeps the two within
    // 0.4 %; the links along the front face's edges alone carry about 1 % of the drag.
    const double tolerance = 5e-3 * expected.force[0];
    for (std::size_t a = 0; a < 3; ++a)
        EXPECT_NEAR(reduced[a], expected.force[a], tolerance) << "axis " << a;
}

}  // namespace
}  // namespace kestrum
