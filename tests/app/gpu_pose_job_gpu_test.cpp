// Poses of the moving parts sent to a running run of the sample car: the solver thread takes
// the newest job when its step has come, re-voxelises the wheels on the GPU and keeps the
// force coefficients on the posed model's frontal area; a pose the GPU cannot take is built
// the ordinary way or, given only by part matrices, dropped.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <optional>
#include <memory>
#include <string>
#include <thread>

#include "app/car_pose_session.hpp"
#include "app/sim/solver_loop.hpp"
#include "core/prepare_timing.hpp"
#include "core/shared_state.hpp"
#include "shared/car_fixture.hpp"
#include "support/scoped_env.hpp"

namespace kestrum {
namespace {

using testing::HasSubstr;
using test::count_of;
using test::car_frontal_area;
using test::doubled_car;
using test::is_model_applied;
using test::kFiveDegrees;
using test::last_batch;
using test::reference_of;
using test::wheel_parts;
using test::wheels_turned;

// The car in free flight on one grid of 40 mm cells, in a tunnel just large enough for it.
Settings car_settings() { return test::car_settings(40.0, 0.5); }

class CarSession : public test::CarSession {
public:
    explicit CarSession(bool moving_wheels) : test::CarSession(car_settings(), moving_wheels) {}
};

template <class Event>
int count_events(const std::vector<SolverEvent>& events, std::size_t from) {
    int count = 0;
    for (std::size_t i = from; i < events.size(); ++i) count += std::holds_alternative<Event>(events[i]) ? 1 : 0;
    return count;
}

TEST(GpuPoseJob, ATurnedWheelPoseIsTakenOnTheGpuAtItsStepAndTheForcesFollowItsArea) {
    const ScopedEnv pose_log("KESTRUM_POSE_LOG", "1");
    const ScopedEnv pose_time("KESTRUM_POSE_TIME", "1");
    CarSession car(true);
    test::SolverSession& session = *car;
    ASSERT_THAT(car.start_output(), HasSubstr("GPU voxels (single grid): window "));
    const double reference_before = reference_of(last_batch(session.events()));

    // A pose with twice the model's area.
    last_prepare_micros.store(0);
    const test::DoubledAreaPose pose = test::pose_with_doubled_area(session);
    test::expect_pose_then_batch(pose);
    ASSERT_EQ(pose.events.size(), 2u);
    EXPECT_GT(last_prepare_micros.load(), 0u);
    EXPECT_THAT(pose.console, testing::ContainsRegex("GPU pose time: before position: 2 batches, 64 coarse steps, "
                                                     "[0-9.e+]+ ms \\([0-9]+\\.[0-9]{2} ms per coarse step\\)\n"
                                                     "(.|\n)*GPU pose at step 64 in [0-9]+\\.[0-9]{2} ms\n"));
    EXPECT_NEAR(reference_of(std::get<BatchDone>(pose.events[1])) / reference_before, 2.0, 1e-6);
}

TEST(GpuPoseJob, OnlyTheNewestPendingJobIsAppliedAndAPastStepIsAppliedAtOnce) {
    CarSession car(true);
    test::SolverSession& session = *car;
    testing::internal::CaptureStdout();
    const std::size_t before = session.events().size();
    test::expect_only_the_newer_pose_applied(session, 160);
    if (HasFatalFailure()) return;

    // Due at a step already passed: taken in the next pass, before any further batch.
    session.asking_ = false;
    const auto third = wheels_turned(-kFiveDegrees);
    ASSERT_TRUE(session.send_pose(wheel_parts(-kFiveDegrees), third, 32, car_frontal_area()));
    ASSERT_TRUE(session.run_until(is_model_applied)) << session.stop_text();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::get<ModelApplied>(session.events().back()).step, 160u);
    EXPECT_EQ(std::get<ModelApplied>(session.events().back()).mesh, third);
    EXPECT_EQ(count_events<ModelApplied>(session.events(), before), 2);

    // Without an area the posed model is measured beside the loop and its area taken in a
    // later pass: the car twice as large shows four times the area.
    const double reference_before = reference_of(last_batch(session.events()));
    ASSERT_TRUE(session.send_pose(wheel_parts(kFiveDegrees), doubled_car(), std::nullopt, std::nullopt));
    ASSERT_TRUE(session.run_until(is_model_applied)) << session.stop_text();
    session.asking_ = true;
    ASSERT_TRUE(session.run_to_step(256)) << session.stop_text();
    EXPECT_NEAR(reference_of(last_batch(session.events())) / reference_before, 4.0, 1e-6);
}

struct NotAppliedCase {
    const char* name;
    bool singular_transform;
    const char* console;
};

TEST(GpuPoseJob, APoseByMatricesThatTheGpuCannotTakeIsDroppedAndTheModelStays) {
    const std::string not_applied = "GPU pose: position by matrices not applied (no window in this run)\n";
    const std::vector<NotAppliedCase> cases = {
        {"a singular part transform", true,
         "GPU pose failed (GPU voxels: singular part transform); building the position as before\n"},
        {"a model without moving parts", false, ""},
    };
    for (const NotAppliedCase& c : cases) {
        SCOPED_TRACE(c.name);
        CarSession car(c.singular_transform);
        test::SolverSession& session = *car;
        const double reference_before = reference_of(last_batch(session.events()));
        std::vector<MovingPart> parts = wheel_parts(kFiveDegrees);
        if (c.singular_transform) parts[1].to_rest = {};
        testing::internal::CaptureStdout();
        const std::size_t before = session.events().size();
        ASSERT_TRUE(session.send_pose(parts, wheels_turned(kFiveDegrees), std::nullopt, 2.0 * car_frontal_area()));
        ASSERT_TRUE(session.run_to_step(96)) << session.stop_text();
        const std::string console = testing::internal::GetCapturedStdout();

        EXPECT_EQ(console.find(not_applied), console.find(c.console) + std::string(c.console).size()) << console;
        EXPECT_EQ(count_of(console, not_applied), 1);
        EXPECT_EQ(count_of(console, "GPU pose failed"), c.singular_transform ? 1 : 0);
        // Only the batch: no model, no views, the same reference area.
        ASSERT_EQ(session.events().size(), before + 1);
        const auto& batch = std::get<BatchDone>(session.events().back());
        EXPECT_EQ(batch.step, 96u);
        EXPECT_NEAR(reference_of(batch) / reference_before, 1.0, 1e-9);
    }
}

TEST(GpuPoseJob, APoseWithoutAnAreaOnAModelWithoutMovingPartsIsSwappedInAsAModelChange) {
    const ScopedEnv no_room("KESTRUM_NO_ROOM", "1");
    CarSession car(false);
    test::SolverSession& session = *car;
    testing::internal::CaptureStdout();
    session.asking_ = false;
    const auto posed = wheels_turned(kFiveDegrees);
    ASSERT_TRUE(session.send_pose(wheel_parts(kFiveDegrees), posed, std::nullopt, std::nullopt));
    ASSERT_TRUE(session.run_until(is_model_applied)) << session.stop_text();
    const std::string console = testing::internal::GetCapturedStdout();

    const auto& applied = std::get<ModelApplied>(session.events().back());
    EXPECT_EQ(applied.step, 64u);
    EXPECT_EQ(applied.mesh, posed);
    EXPECT_FALSE(applied.kept_on_gpu);
    EXPECT_THAT(console, HasSubstr("Model update: continued from step 64 in "));
    EXPECT_EQ(count_of(console, "GPU pose"), 0);
}

// A frontal-area measurement that waits for the test's word and then gives `area`. The worker
// shares it, since a worker the loop has left may end after the test.
struct HeldAreaMeasurement {
    double area = 0.0;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> started{0};
    std::atomic<bool> returned{false};

    void let_go() {
        try {
            release.set_value();
        } catch (const std::future_error&) {
        }
    }
};

FrontalAreaWorker start_held(const std::shared_ptr<HeldAreaMeasurement>& measurement) {
    measurement->started += 1;
    return FrontalAreaWorker::start([measurement] {
        measurement->released.wait();
        measurement->returned = true;
        return FrontalAreaResult{true, measurement->area};
    });
}

// A pose sent without its area is measured beside the loop. A model change that comes while
// that measurement runs makes it stale: the new model keeps its own reference area even when
// the measurement of the old pose ends after the swap.
TEST(GpuPoseJob, AnAreaMeasuredForThePoseBeforeAModelChangeNeverScalesTheNewModel) {
    const ScopedEnv no_room("KESTRUM_NO_ROOM", "1");
    test::clear_car_animation();
    test::animate_car_wheels(*test::car_mesh(), 0.0);
    struct ClearAnimation {
        ~ClearAnimation() { test::clear_car_animation(); }
    } const clear_animation;
    auto description = check_start(car_settings(), 1.0);
    ASSERT_TRUE(description.has_value()) << description.error();
    const std::shared_ptr<const GpuDevices> devices = test::one_device();
    FastMidRun run(test::built_fast_model(*description, test::car_mesh(), false));

    const auto measurement = std::make_shared<HeldAreaMeasurement>();
    measurement->area = 5.0 * car_frontal_area();
    // Declared before the loop, so it lets the measurement end only after the loop has ended.
    struct LetGo {
        HeldAreaMeasurement& measurement;
        ~LetGo() { measurement.let_go(); }
    } const let_go{*measurement};
    test::ServedRun served(run, devices.get(), *description, [measurement](SolverLoopIo& io) {
        io.start_area_worker = [measurement](std::shared_ptr<const TriangleMesh>, double, SignedAxis, SignedAxis) {
            return start_held(measurement);
        };
    });

    ASSERT_TRUE(served.send(Batch{std::nullopt, 32}));
    const auto first = served.wait_for(test::is_batch_done);
    ASSERT_TRUE(first.has_value());
    const double reference_before = reference_of(std::get<BatchDone>(*first));

    ASSERT_TRUE(served.send(std::make_unique<PoseJob>(PoseJob{.description = *description,
                                                             .apply_at_step = std::nullopt,
                                                             .parts = wheel_parts(kFiveDegrees),
                                                             .mesh = wheels_turned(kFiveDegrees),
                                                             .frontal_area = std::nullopt})));
    const auto posed = served.wait_for(is_model_applied);
    ASSERT_TRUE(posed.has_value());
    ASSERT_TRUE(std::get<ModelApplied>(*posed).kept_on_gpu);
    ASSERT_EQ(measurement->started.load(), 1);

    ASSERT_TRUE(served.send(std::make_unique<ModelChange>(
        ModelChange{.description = *description, .mesh = test::car_mesh(), .apply_at_step = std::nullopt})));
    const auto swapped = served.wait_for(is_model_applied);
    ASSERT_TRUE(swapped.has_value());
    EXPECT_FALSE(std::get<ModelApplied>(*swapped).kept_on_gpu);

    // The old pose's measurement ends only now, after the swap. The loop looks for a finished
    // measurement at the start of every pass, and the first batch's pass may have begun before
    // it ended: the second batch comes after a pass that saw it finished.
    measurement->let_go();
    while (!measurement->returned) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (int batch = 0; batch < 2; ++batch) {
        ASSERT_TRUE(served.send(Batch{std::nullopt, 32}));
        const auto after = served.wait_for(test::is_batch_done);
        ASSERT_TRUE(after.has_value());
        // The car again: the area it was built with, not five times it.
        EXPECT_NEAR(reference_of(std::get<BatchDone>(*after)) / reference_before, 1.0, 1e-6) << "batch " << batch;
    }
}

}  // namespace
}  // namespace kestrum
