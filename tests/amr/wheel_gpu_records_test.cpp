/*
 * Checks how a run's wheels become per-level records in lattice cells, and which wheels are
 * refused with which message. The small helpers build a run and a hand-made setup with round
 * numbers, so expected centres, radii and rotation rates can be worked out on paper. The first
 * group of tests calls the conversion directly, at the coarse scale or with a finer level's origin
 * and scale. The last test goes through the run-level entry points instead, where a wheel must
 * suit each level of the plan and the single grid obeys the same floor rule.
 */
#include "amr/wheel_gpu_records.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "amr/d3q19_model_amr_gpu.hpp"
#include "refine/tunnel_fixture.hpp"

namespace kestrum {
namespace {

// Refusals are compared as whole strings, so rewording a message in the conversion breaks these
// tests until the constants follow.
constexpr const char* kInvalidWheel =
    "Wheel coordinates/axis must be finite, radius positive, halfwidth nonnegative and axis nonzero";
constexpr const char* kNotTransverse = "Wheel axes must be transverse (normalized |axis_z| >= .5)";
constexpr const char* kNeedsMovingFloor = "Wheel rotation requires --floor=moving";

// With dx = 0.01 a length of 0.25 becomes 25 cells; model_position is already in coarse cells and
// is added after that division.
PhysicalSetup hand_setup() {
    PhysicalSetup setup;
    setup.dx = 0.01;
    setup.lattice_speed = 0.06;
    setup.model_position = {50.0, 20.0, 30.0};
    return setup;
}

// In hand_setup's cells the centre is (10, 5, -20) before the model position is added, and the
// radius is 25. The last value is already a half width: 0.08 gives 8 cells, not 4.
RunWheel wheel(std::array<double, 3> axis = {0.0, 0.0, 1.0}) { return RunWheel{{0.1, 0.05, -0.2}, 0.25, axis, 0.08}; }

RunSettings run_on_floor(FloorKind floor, std::vector<RunWheel> wheels) {
    RunSettings run;
    run.tunnel = roomy_tunnel();
    run.tunnel.floor = floor;
    run.wheels = std::move(wheels);
    return run;
}

// The defaults, a zero origin and scale 1, describe the coarse level.
std::expected<std::vector<ModelWheel>, std::string> records(const RunSettings& run, std::array<double, 3> origin = {},
                                                            std::uint32_t scale = 1) {
    return wheel_gpu_records(run, hand_setup(), origin, scale);
}

// The moving-floor rule applies only once there is a wheel; an empty list succeeds even without a
// floor.
TEST(WheelGpuRecords, WithoutWheelsEveryFloorGivesAnEmptyList) {
    for (FloorKind floor : {FloorKind::none, FloorKind::no_slip, FloorKind::stationary, FloorKind::moving}) {
        const auto list = records(run_on_floor(floor, {}));
        ASSERT_TRUE(list.has_value()) << int(floor);
        EXPECT_TRUE(list->empty());
    }
}

TEST(WheelGpuRecords, RefusalsInCheckOrder) {
    auto radius_negative_zero = wheel();
    radius_negative_zero.radius = -0.0;
    auto nan_centre = wheel();
    nan_centre.centre[1] = std::nan("");
    auto negative_width = wheel();
    negative_width.width = -0.01;
    struct Case {
        const char* what;
        RunSettings run;
        const char* message;
    };
    // The first case breaks two rules, count and floor, and must report the count. Zero and
    // infinite axes must be reported as invalid, not as failing the transverse rule, since neither
    // can be normalized. The axis (0.9, 0, 0.43) has length 0.997, so its normalized z is 0.431,
    // just under 0.5. The last case puts the bad wheel second, so checking only the first would
    // miss it.
    const Case cases[] = {
        {"nine wheels on a stationary floor", run_on_floor(FloorKind::stationary, std::vector<RunWheel>(9, wheel())),
         "At most eight wheels are supported"},
        {"one wheel on a no-slip floor", run_on_floor(FloorKind::no_slip, {wheel()}), kNeedsMovingFloor},
        {"one wheel without floor", run_on_floor(FloorKind::none, {wheel()}), kNeedsMovingFloor},
        {"radius -0", run_on_floor(FloorKind::moving, {radius_negative_zero}), kInvalidWheel},
        {"NaN centre", run_on_floor(FloorKind::moving, {nan_centre}), kInvalidWheel},
        {"negative half width", run_on_floor(FloorKind::moving, {negative_width}), kInvalidWheel},
        {"zero axis", run_on_floor(FloorKind::moving, {wheel({0.0, 0.0, 0.0})}), kInvalidWheel},
        {"infinite axis", run_on_floor(FloorKind::moving, {wheel({0.0, 0.0, INFINITY})}), kInvalidWheel},
        {"axis (0.9, 0, 0.43)", run_on_floor(FloorKind::moving, {wheel({0.9, 0.0, 0.43})}), kNotTransverse},
        {"second of two invalid", run_on_floor(FloorKind::moving, {wheel(), wheel({1.0, 0.0, 0.0})}), kNotTransverse},
    };
    for (const Case& c : cases) {
        const auto list = records(c.run);
        ASSERT_FALSE(list.has_value()) << c.what;
        EXPECT_EQ(list.error(), c.message) << c.what;
    }
}

// Negative zero counts as a nonnegative half width, although it fails as a radius. The axis limit
// applies to the normalized magnitude, so (0, 0, -2) passes with |z| = 1.
TEST(WheelGpuRecords, BorderlineWheelsPass) {
    auto zero_width = wheel();
    zero_width.width = -0.0;
    for (const RunWheel& w : {zero_width, wheel({0.8, 0.0, 0.6}), wheel({0.0, 0.8, 0.6}), wheel({0.0, 0.0, -2.0})}) {
        const auto list = records(run_on_floor(FloorKind::moving, {w}));
        ASSERT_TRUE(list.has_value()) << list.error();
        ASSERT_EQ(list->size(), 1u);
    }
}

TEST(WheelGpuRecords, CoarseRecordInCells) {
    const auto list = records(run_on_floor(FloorKind::moving, {wheel({0.0, 0.0, -2.0}), wheel({0.0, 0.8, 0.6})}));
    ASSERT_TRUE(list.has_value()) << list.error();
    ASSERT_EQ(list->size(), 2u);
    const ModelWheel& w = (*list)[0];
    // (c / dx + o) - 0.5 with dx = 0.01 and o = (50, 20, 30).
    EXPECT_FLOAT_EQ(w.centre[0], 59.5f);
    EXPECT_FLOAT_EQ(w.centre[1], 24.5f);
    EXPECT_FLOAT_EQ(w.centre[2], 9.5f);
    EXPECT_FLOAT_EQ(w.radius, 25.0f);
    EXPECT_FLOAT_EQ(w.half_width, 8.0f);
    // The axle turns towards +z: the contact patch runs downstream at u_lat.
    EXPECT_EQ(w.omega[0], 0.0f);
    EXPECT_EQ(w.omega[1], 0.0f);
    // Rim speed over radius in cells: 0.06 / 25 = 0.0024. The axis was given as (0, 0, -2), so
    // neither its length nor its sign may reach the result.
    EXPECT_FLOAT_EQ(w.omega[2], 0.06f / 25.0f);
    const ModelWheel& tilted = (*list)[1];
    EXPECT_FLOAT_EQ(tilted.omega[1], 0.8f * 0.06f / 25.0f);
    EXPECT_FLOAT_EQ(tilted.omega[2], 0.6f * 0.06f / 25.0f);
}

// The level's origin is subtracted in coarse cells before scaling, and the half-cell shift comes
// last: x is (10 + 50 - 12) * 2 - 0.5 = 95.5. Radius doubles and rotation halves, which keeps the
// rim speed at 0.06.
TEST(WheelGpuRecords, FinerLevelSeesTheWheelLargerAndSlower) {
    const RunSettings run = run_on_floor(FloorKind::moving, {wheel()});
    const std::array<double, 3> g{12.0, 4.0, 6.0};
    const auto coarse = records(run);
    const auto fine = records(run, g, 2);
    ASSERT_TRUE(coarse.has_value() && fine.has_value());
    const ModelWheel& f = (*fine)[0];
    EXPECT_FLOAT_EQ(f.centre[0], (10.0f + 50.0f - 12.0f) * 2.0f - 0.5f);
    EXPECT_FLOAT_EQ(f.centre[1], (5.0f + 20.0f - 4.0f) * 2.0f - 0.5f);
    EXPECT_FLOAT_EQ(f.centre[2], (-20.0f + 30.0f - 6.0f) * 2.0f - 0.5f);
    EXPECT_FLOAT_EQ(f.radius, 2.0f * (*coarse)[0].radius);
    EXPECT_FLOAT_EQ(f.half_width, 2.0f * (*coarse)[0].half_width);
    EXPECT_FLOAT_EQ(f.omega[2], 0.5f * (*coarse)[0].omega[2]);
}

TEST(WheelGpuRecords, ThirtyTwoBitOverflowAndUnderflow) {
    auto far = wheel();
    far.centre[0] = 1e40;  // finite in 64 bits, infinite as a 32-bit cell position
    EXPECT_EQ(records(run_on_floor(FloorKind::moving, {far})).error(), "wall-force inputs must be finite");
    auto huge = wheel();
    huge.radius = 1e300;
    EXPECT_EQ(records(run_on_floor(FloorKind::moving, {huge})).error(), "wall-force inputs must be finite");
    PhysicalSetup slow = hand_setup();
    // 1e-40 / 25 = 4e-42 lies below the smallest normal 32-bit float, about 1.2e-38, though a
    // subnormal could still hold it; the refusal therefore comes before the rate reaches zero.
    slow.lattice_speed = 1e-40;
    EXPECT_EQ(wheel_gpu_records(run_on_floor(FloorKind::moving, {wheel()}), slow, {}, 1).error(), "Wheel rotation underflows FP32");
}

TEST(WheelRunChecks, EveryLevelAndTheSingleGridCheckTheWheels) {
    RunSettings run = run_on_floor(FloorKind::moving, {});
    run.tunnel.levels = 1;
    // Built without wheels first, because the edge wheel's centre is computed from the resulting
    // setup.
    const auto amr = build_amr_config(run, SolverMode::Fast, false, {});
    ASSERT_TRUE(amr.has_value()) << amr.error();
    ASSERT_EQ(amr->plan.levels[1].scale, 2u);
    const PhysicalSetup& setup = amr->setup;
    // A centre that fits 32 bits in coarse cells but not at twice the resolution.
    auto edge = wheel();
    // Far from z = 0 across the axle, so the check cell lies off the wheel.
    edge.centre = {(2.5e38 - setup.model_position[0]) * setup.dx, 0.0, (100.0 - setup.model_position[2]) * setup.dx};
    edge.width = 0.01;
    run.wheels = {edge};
    // At scale 1 the centre is 2.5e38 cells, under the 32-bit limit of about 3.4e38; at scale 2 it
    // is about 5e38 and overflows. Success here shows that the refusals below come from the finer
    // level.
    ASSERT_TRUE(wheel_gpu_records(run, setup, amr->plan.levels[0].origin, 1).has_value());
    EXPECT_EQ(build_amr_config(run, SolverMode::Fast, false, {}).error(), "wall-force inputs must be finite");
    EXPECT_EQ(validate_fast_mid_run(run, SolverMode::Fast, false, {}).error(), "wall-force inputs must be finite");

    run.wheels = {wheel()};
    run.tunnel.floor = FloorKind::no_slip;
    EXPECT_EQ(build_amr_config(run, SolverMode::Mid, false, {}).error(), kNeedsMovingFloor);
    // Zero levels selects the single grid, which must refuse the same wheel with the same message.
    run.tunnel.levels = 0;
    EXPECT_EQ(validate_fast_mid_run(run, SolverMode::Mid, false, {}).error(), kNeedsMovingFloor);
    run.tunnel.floor = FloorKind::none;
    // The floor-contact refusal comes before the wheels.
    EXPECT_EQ(validate_fast_mid_run(run, SolverMode::Mid, true, {}).error(),
              "--experimental-floor-contact requires an enabled floor");
    run.tunnel.floor = FloorKind::moving;
    // The same wheel passes once the floor moves, so the floor alone caused the refusals above.
    EXPECT_TRUE(validate_fast_mid_run(run, SolverMode::Mid, false, {}).has_value());
}

}  // namespace
}  // namespace kestrum
