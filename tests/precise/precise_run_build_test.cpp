// The Precise run build without the GPU: the checks that refuse a run before anything is
// planned, the wheel list and wheel records, the reasons that keep GPU voxels off, the moving
// parts' wall-velocity tables and the reference area.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "amr/cube_run_fixture.hpp"
#include "core/precise_tuning.hpp"
#include "core/shared_state.hpp"
#include "precise/precise_moving_walls.hpp"
#include "precise/precise_run_build.hpp"
#include "support/scoped_env.hpp"
#include "support/tuning_reset.hpp"

namespace kestrum {
namespace {

using ::testing::HasSubstr;

TEST(PreciseRunChecks, MolecularTauMustStayAboveHalfInFloat) {
    // This is 0.5 + 2^-25, halfway between 0.5 and the next float, 0.5 + 2^-24. Rounding to even
    // takes it down to 0.5, so it is refused; the next double above it rounds up and passes.
    const double midpoint = 0.5000000298023224;
    const struct {
        double tau;
        bool passes;
    } cases[] = {
        {midpoint, false},
        {std::nextafter(midpoint, 1.0), true},
        {0.5, false},
        {0.6, true},
        {std::numeric_limits<double>::quiet_NaN(), false},
        {std::numeric_limits<double>::infinity(), false},
        {1e39, false},  // beyond the 32-bit range
    };
    for (const auto& c : cases) {
        const auto checked = check_molecular_tau(c.tau);
        EXPECT_EQ(checked.has_value(), c.passes) << c.tau;
        if (!checked) {
            EXPECT_EQ(checked.error(), "Molecular tau is not representable above .5 in this FP32 runner");
        }
    }
}

TEST(PreciseRunChecks, DdesLengthMustBeFiniteAndPositive) {
    const struct {
        std::optional<float> length;
        bool passes;
    } cases[] = {
        {std::nullopt, true},
        {std::numeric_limits<float>::denorm_min(), true},
        {0.5f, true},
        {0.0f, false},
        {-0.0f, false},
        {-1.0f, false},
        {std::numeric_limits<float>::quiet_NaN(), false},
        {std::numeric_limits<float>::infinity(), false},
        {-std::numeric_limits<float>::infinity(), false},
    };
    // An unset length passes, and so does the smallest denormal: the bound is strictly above zero.
    // -0.0f compares equal to zero and is refused.
    for (const auto& c : cases) {
        const auto checked = check_ddes_length(c.length);
        EXPECT_EQ(checked.has_value(), c.passes) << (c.length ? *c.length : -99.0f);
        if (!checked) {
            EXPECT_EQ(checked.error(), "DDES length must be finite and positive");
        }
    }
}

// The first wheel suits both the list and the records, the second has an axis that the records
// drop, the third a zero width that the list drops. The first axis has length 2, so that the
// records have something to normalise.
PhysicalSettings wheeled(FloorKind floor) {
    PhysicalSettings settings;
    settings.run.tunnel.floor = floor;
    settings.run.wheels = {
        {{1.0, 0.3, 0.2}, 0.3, {0.0, 0.0, -2.0}, 0.1},
        {{2.0, 0.3, 0.2}, 0.3, {1.0, 0.0, 0.0}, 0.1},   // axis along the flow
        {{3.0, 0.3, -0.2}, 0.25, {0.0, 0.6, 0.8}, 0.0},  // no width
    };
    return settings;
}

TEST(PreciseRunChecks, WheelListOnlyOnAMovingFloorAndWithWidth) {
    for (FloorKind floor : {FloorKind::none, FloorKind::no_slip, FloorKind::stationary}) {
        EXPECT_TRUE(precise_wheel_list(wheeled(floor)).empty());
    }
    const auto list = precise_wheel_list(wheeled(FloorKind::moving));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].x, 1.0);
    EXPECT_EQ(list[0].radius, 0.3);
    EXPECT_EQ(list[0].half_width, 0.1);
    // The wheel with its axis along the flow stays in the list; x = 2.0 shows that the one without
    // width was dropped.
    EXPECT_EQ(list[1].x, 2.0);
}

TEST(PreciseRunChecks, WheelRecordsInCoarseCellsWithTransverseAxes) {
    PhysicalSetup setup;
    // The model position is already in cells, while wheel lengths are divided by dx: the first
    // centre is 10 + 1.0 / 0.1 = 20, 5 + 0.3 / 0.1 = 8 and 3 + 0.2 / 0.1 = 5.
    setup.dx = 0.1;
    setup.model_position = {10.0, 5.0, 3.0};
    EXPECT_TRUE(precise_wheel_records(wheeled(FloorKind::stationary), setup).empty());

    const auto records = precise_wheel_records(wheeled(FloorKind::moving), setup);
    ASSERT_EQ(records.size(), 2u);  // the axis along the flow is dropped, the one without width kept
    EXPECT_NEAR(records[0].centre[0], 20.0, 1e-12);
    EXPECT_NEAR(records[0].centre[1], 8.0, 1e-12);
    EXPECT_NEAR(records[0].centre[2], 5.0, 1e-12);
    // Exact equality works because (0, 0, -2) divided by its length 2 gives -1 without rounding.
    EXPECT_EQ(records[0].axis, (std::array<double, 3>{0.0, 0.0, -1.0}));
    EXPECT_NEAR(records[0].radius, 3.0, 1e-12);
    EXPECT_NEAR(records[0].half_width, 1.0, 1e-12);
    // Record 1 is the third wheel: 3 - 0.2 / 0.1 = 1. Its axis has unit length already and keeps
    // its values.
    EXPECT_NEAR(records[1].centre[2], 1.0, 1e-12);
    EXPECT_NEAR(records[1].axis[1], 0.6, 1e-12);
    EXPECT_NEAR(records[1].axis[2], 0.8, 1e-12);
}

// The transform is the identity in three rows of four. The velocity, read in the same layout, is a
// constant 1 along the first axis, so the pose is at rest while the walls still have a velocity to
// put into the tables.
MovingPart resting_part() {
    MovingPart part;
    part.to_rest = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    part.velocity = {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};
    part.rest_min = {-0.1, -0.1, -0.1};
    part.rest_max = {0.1, 0.1, 0.1};
    return part;
}

// Moving parts, sweep box and tuning are shared between tests. The destructor clears them even
// when an ASSERT returns early; the constructor also resets the tuning, in case an earlier test
// left a knob set.
struct MovingStores {
    MovingStores() { test::reset_precise_tuning(); }
    ~MovingStores() {
        set_moving_parts({});
        set_animation_sweep_box(std::nullopt);
        test::reset_precise_tuning();
    }
};

TEST(PreciseRunChecks, GpuVoxelReasons) {
    MovingStores stores;
    PhysicalSettings settings;
    set_moving_parts({resting_part()});
    EXPECT_EQ(precise_gpu_voxel_reason(settings), "no sweep of the moving parts");
    set_animation_sweep_box(SweepBox{{0.0, 0.0, 0.0}, {1.0, 1.0, 1.0}});
    // The missing sweep was the only obstacle. No reason means that GPU voxels may be used.
    EXPECT_EQ(precise_gpu_voxel_reason(settings), std::nullopt);
    precise_tuning().sharp_shadow.store(1);
    EXPECT_EQ(precise_gpu_voxel_reason(settings), "Precise test knobs on (sharp-edge variants)");
    // Turned off again first, so the ramp alone has to bring the same reason back.
    precise_tuning().sharp_shadow.store(0);
    set_sharp_ramp(2.0);
    EXPECT_EQ(precise_gpu_voxel_reason(settings), "Precise test knobs on (sharp-edge variants)");
}

// The sample cube as the model of moving parts, in a setup of 5 cm cells.
PhysicalSettings cube_part_settings() {
    PhysicalSettings settings;
    settings.run = cube_run();
    return settings;
}
PhysicalSetup cube_part_setup() {
    PhysicalSetup setup;
    setup.dx = 0.05;
    setup.dt = 0.001;
    setup.model_position = {10.0, 5.0, 5.0};
    return setup;
}

TEST(PreciseRunChecks, MovingPartTablesPerLevel) {
    MovingStores stores;
    ScopedEnv no_velocity("KESTRUM_NO_WALL_VELOCITY", nullptr);
    const PhysicalSettings settings = cube_part_settings();
    const PhysicalSetup setup = cube_part_setup();
    const std::vector<std::array<double, 3>> origins{{0.0, 0.0, 0.0}, {4.0, 0.0, 2.0}};

    testing::internal::CaptureStdout();
    // Having no parts is not an error: the result holds an empty list, and no line is printed.
    const auto none = precise_moving_parts(settings, setup, origins);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());

    set_moving_parts({resting_part(), resting_part()});
    testing::internal::CaptureStdout();
    const auto tables = precise_moving_parts(settings, setup, origins);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Moving parts: 2 with wall velocity (Precise)\n");
    ASSERT_TRUE(tables.has_value()) << tables.error();
    ASSERT_EQ(tables->size(), 2u);
    // The first entry matches the number of parts set above.
    EXPECT_EQ((*tables)[0][0], 2.0f);
    // The finer level's cells are half as large, so the part's box spans twice the cells.
    EXPECT_NE((*tables)[0], (*tables)[1]);

    // Switched off, every level's table is zero: the parts rest like the body.
    ScopedEnv off("KESTRUM_NO_WALL_VELOCITY", "1");
    testing::internal::CaptureStdout();
    const auto resting = precise_moving_parts(settings, setup, origins);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(resting.has_value()) << resting.error();
    ASSERT_EQ(resting->size(), 2u);
    // There is still one table per level, but here even the first entry, which was 2 before, is
    // zero.
    for (const auto& table : *resting) EXPECT_TRUE(std::all_of(table.begin(), table.end(), [](float v) { return v == 0.0f; }));
}

// The handover is keyed by the finest level's dimensions. A take that does not match leaves it in
// place, which the third take relies on.
TEST(PreciseGpuVoxelHandover, TakenOnlyForItsFinestDimsAndOnlyOnce) {
    PreciseVoxelHandover handover;
    handover.window.window.slot_base = 77;
    handover.key_xy = model_voxel_window_key_xy(8, 6);
    handover.key_z = 5;
    set_gpu_voxel_handover(handover);
    EXPECT_FALSE(take_gpu_voxel_handover({8, 6, 4}).has_value());
    // Swapped sides give another key, so a grid with the same number of cells but another shape
    // does not get the window.
    EXPECT_FALSE(take_gpu_voxel_handover({6, 8, 5}).has_value());
    const auto taken = take_gpu_voxel_handover({8, 6, 5});
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(taken->window.window.slot_base, 77u);
    // The successful take emptied the slot, so the same window cannot be used twice.
    EXPECT_FALSE(take_gpu_voxel_handover({8, 6, 5}).has_value());
}

TEST(PreciseRunChecks, WindowTransformOfTheFinestLevel) {
    const PhysicalSettings settings = cube_part_settings();
    const PhysicalSetup setup = cube_part_setup();
    GpuPoseState window;
    // An arbitrary mark that shows whether the window passed in comes back in the result.
    window.window.slot_base = 12;
    const auto coarse = attach_window_transform(window, settings, setup, {0.0, 0.0, 0.0}, 0);
    const auto fine = attach_window_transform(window, settings, setup, {4.0, 0.0, 2.0}, 2);
    ASSERT_TRUE(coarse.has_value()) << coarse.error();
    ASSERT_TRUE(fine.has_value()) << fine.error();
    EXPECT_EQ(fine->window.window.slot_base, 12u);
    // 1.5 cells of the level: a level of scale 4 has a quarter of the coarse margin, and a cell
    // step moves a quarter as far in the model.
    EXPECT_NEAR(fine->transform.box_margin * 4.0, coarse->transform.box_margin, 1e-12);
    EXPECT_NEAR(fine->transform.lattice_to_model[0] * 4.0, coarse->transform.lattice_to_model[0], 1e-12);
    // Two margins of zero would also satisfy the ratio above, so the coarse one has to be
    // positive.
    EXPECT_GT(coarse->transform.box_margin, 0.0);
}

TEST(PreciseRunChecks, WindowTransformThatCannotPlaceTheModelGivesItsReason) {
    const PhysicalSetup setup = cube_part_setup();
    struct Case {
        const char* what;
        // Changes one field of otherwise usable axes, so the reason can be traced to that field.
        // Lambdas without captures convert to this pointer.
        void (*spoil)(ModelAxes&);
        const char* reason;
    };
    const Case cases[] = {
        {"up along the front axis", [](ModelAxes& a) { a.up_axis = a.front_axis; },
         "up and front must use different axes"},
        {"no unit", [](ModelAxes& a) { a.unit_scale = 0.0; },
         "model unit must be positive, finite and yield finite metric extents"},
    };
    for (const Case& c : cases) {
        // Settings and window are made anew for each case: spoiling changes the one, and the move
        // into the call gives up the other.
        PhysicalSettings settings = cube_part_settings();
        c.spoil(settings.run.axes);
        GpuPoseState window;
        window.window.slot_base = 12;
        const auto attached = attach_window_transform(std::move(window), settings, setup, {0.0, 0.0, 0.0}, 1);
        ASSERT_FALSE(attached.has_value()) << c.what;
        EXPECT_EQ(attached.error(), c.reason) << c.what;
    }
}

TEST(PreciseRunChecks, ReferenceAreaFallsBackToTheReferenceLength) {
    // The area is counted in cell faces: 0.5 / (0.1 * 0.1) = 50. With an area of zero the square
    // of the length serves instead: (2.0 / 0.1) * (2.0 / 0.1) = 400.
    EXPECT_DOUBLE_EQ(precise_reference_area(0.5, 2.0, 0.1), 50.0);
    EXPECT_DOUBLE_EQ(precise_reference_area(0.0, 2.0, 0.1), 400.0);
}

}  // namespace
}  // namespace kestrum
