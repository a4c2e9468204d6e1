// The forces a Precise run reports, from the wall records to newtons and coefficients: the sample
// cube (1 m, 50 mm cells, 100 km/h, a half model at the symmetry plane) started impulsively from a
// uniform flow, so that its first steps already push hard on the front face. The reduced force must
// be the sum of the wall records' forces, and the newtons and coefficients must follow from the
// wind tunnel's own numbers (air 1.225 kg/m³, 27.78 m/s, 1 m² facing the flow, the other half of
// the model beyond the plane), not from the run's scale factors.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "app/sample_cube_run.hpp"
#include "app/sim/precise_run_loop.hpp"
#include "gpu/gpu_test_helpers.hpp"
#include "precise/imem_run_fixture.hpp"
#include "precise/precise_flow_handover.hpp"
#include "precise/precise_run_build.hpp"
#include "precise/precise_run_steps.hpp"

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

TEST(PreciseForcesGpu, ReducedForceIsTheRecordsSumAndGivesNewtonsAndCoefficientsOfTheWindTunnel) {
    const test::TestGpu& gpu = test::shared_gpu();
    testing::internal::CaptureStdout();
    auto run = precise_build_run(gpu.device, gpu.queue, test::unit_cube_settings());
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(run.has_value()) << run.error();
    ASSERT_EQ(run->solver.levels.size(), 1u);
    ASSERT_NEAR(run->setup.dx, kCell, 1e-12);

    // The whole box at the wind speed, as if the cube had just been put into a running tunnel.
    const PreciseLevel& level = run->solver.levels[0];
    const std::vector<std::vector<FlowRecord>> uniform{
        std::vector<FlowRecord>(level.dims.cells(), FlowRecord{float(kLatticeSpeed), 0.0f, 0.0f, 1.0f})};
    ASSERT_TRUE(precise_continue_flow(run->solver, uniform, kLatticeSpeed).has_value());
    const auto reduced = precise_run_steps(run->solver, 6);
    ASSERT_TRUE(reduced.has_value()) << reduced.error();
    EXPECT_EQ((*reduced)[3], 0.0);

    const std::array<double, 3> records = record_force_sum(level, gpu.device);
    ASSERT_GT(records[0], 0.0);  // the flow pushes the cube downstream
    for (std::size_t a = 0; a < 3; ++a)
        EXPECT_NEAR((*reduced)[a], records[a], 1e-4 * std::abs(records[0])) << "axis " << a;

    const PreciseBatchForces forces =
        precise_batch_forces((*reduced)[0], (*reduced)[1], run->solver.inflow, run->reference_area,
                             run->symmetry_factor, run->force_scale);
    // One lattice force unit is ρ dx⁴ / dt² newtons, with dt = u dx / U; the half model counts twice.
    const double dt = kLatticeSpeed * kCell / kWind;
    const double newtons_per_unit = kAirDensity * std::pow(kCell, 4) / (dt * dt);
    const double drag_n = 2.0 * (*reduced)[0] * newtons_per_unit;
    const double lift_n = 2.0 * (*reduced)[1] * newtons_per_unit;
    EXPECT_NEAR(forces.drag_n, drag_n, 1e-6 * std::abs(drag_n));
    EXPECT_NEAR(forces.lift_n, lift_n, 1e-6 * std::abs(drag_n));
    const double dynamic_force = 0.5 * kAirDensity * kWind * kWind * kFrontalArea;
    EXPECT_NEAR(forces.cd, drag_n / dynamic_force, 1e-6 * std::abs(drag_n / dynamic_force));
    EXPECT_NEAR(forces.cl, lift_n / dynamic_force, 1e-6 * std::abs(drag_n / dynamic_force));
}

}  // namespace
}  // namespace kestrum
