// Poses of the moving parts sent to a running Precise run of the sample car, whose build
// prepared the GPU pose window: the loop takes the newest job when its step has come,
// re-voxelises the wheels on the GPU and keeps the coefficients on the posed model's area.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

#include "app/car_pose_session.hpp"
#include "app/soft_start.hpp"
#include "app/sim/precise_run_loop.hpp"
#include "core/prepare_timing.hpp"
#include "support/scoped_env.hpp"

namespace kestrum {
namespace {

using testing::HasSubstr;
using namespace test;

// The car on one Precise grid of 80 mm cells, with a metre of room on the sides and above
// so that the wheels' window keeps clear of the domain's faces.
Settings precise_car_settings() {
    Settings settings = test::car_settings(80.0, 1.0);
    settings.solver_mode.set("precise");
    return settings;
}
constexpr int kOneGrid = 1;  // the level count of that run

TEST(PrecisePoseJob, APoseIsTakenOnTheGpuCheckedAndTimedAndTheForcesFollowItsArea) {
    const ScopedEnv pose_log("KESTRUM_POSE_LOG", "1");
    const ScopedEnv pose_time("KESTRUM_POSE_TIME", "1");
    const ScopedEnv pose_verify("KESTRUM_POSE_VERIFY", "1");
    CarSession car(precise_car_settings(), true);
    SolverSession& session = *car;
    ASSERT_THAT(car.start_output(), HasSubstr("GPU voxels (Precise): window of "));
    bool window = false;
    for (const SolverEvent& e : session.events()) {
        if (const auto* flag = std::get_if<PoseWindow>(&e)) window = flag->present;
    }
    EXPECT_TRUE(window);
    EXPECT_TRUE(precise_pose_window_flag.load());
    const BatchDone before = last_batch(session.events());
    const double reference_before = reference_of(before);

    // A pose with twice the model's area.
    last_prepare_micros.store(123'456'789);
    const DoubledAreaPose pose = pose_with_doubled_area(session);
    expect_pose_then_batch(pose);
    ASSERT_EQ(pose.events.size(), 2u);
    // Two clock readings in a row: next to nothing.
    EXPECT_LT(last_prepare_micros.load(), 1000u);
    EXPECT_THAT(pose.console, testing::ContainsRegex("GPU pose \\(Precise\\) at step 64\n"
                                                     "GPU pose time: before position: 2 batches, 64 coarse steps, "
                                                     "[0-9.e+]+ ms \\([0-9]+\\.[0-9]{2} ms per coarse step\\)\n"
                                                     "GPU pose time: position 1 update [0-9]+\\.[0-9]{2} ms\n"
                                                     "GPU pose 1: verify: "))
        << pose.console;
    // Still in the soft start: the coefficients' speed grows too between the two batches.
    const BatchDone after = std::get<BatchDone>(pose.events[1]);
    EXPECT_NEAR(reference_of(after) / reference_before,
                reference_ratio_in_soft_start(2.0, kOneGrid, before.step, after.step), 1e-6);
}

TEST(PrecisePoseJob, OnlyTheNewestJobIsAppliedAtItsStepAndAnAreaMeasuredBesideTheLoopFollows) {
    CarSession car(precise_car_settings(), true);
    SolverSession& session = *car;
    testing::internal::CaptureStdout();
    expect_only_the_newer_pose_applied(session, 128);
    if (HasFatalFailure()) return;

    // Without an area the posed model is measured beside the loop and its area taken in a
    // later pass: the car twice as large shows four times the area.
    const BatchDone before = last_batch(session.events());
    const double reference_before = reference_of(before);
    session.asking_ = false;
    ASSERT_TRUE(session.send_pose(wheel_parts(kFiveDegrees), doubled_car(), std::nullopt, std::nullopt));
    ASSERT_TRUE(session.run_until(is_model_applied)) << session.stop_text();
    EXPECT_EQ(std::get<ModelApplied>(session.events().back()).step, 128u);
    session.asking_ = true;
    ASSERT_TRUE(session.run_to_step(192)) << session.stop_text();
    testing::internal::GetCapturedStdout();
    const BatchDone after = last_batch(session.events());
    EXPECT_NEAR(reference_of(after) / reference_before,
                reference_ratio_in_soft_start(4.0, kOneGrid, before.step, after.step), 1e-6);
}

}  // namespace
}  // namespace kestrum
