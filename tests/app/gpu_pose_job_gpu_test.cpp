// Poses of the moving parts sent to a running run of the sample car: the solver thread takes
// the newest job when its step has come, re-voxelises the wheels on the GPU and keeps the
// force coefficients on the posed model's frontal area; a pose the GPU cannot take is built
// the ordinary way or, given only by part matrices, dropped.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <string>

#include "app/sample_cube_run.hpp"
#include "app/solver_session.hpp"
#include "core/prepare_timing.hpp"
#include "core/shared_state.hpp"
#include "geometry/mesh/mesh_file.hpp"
#include "geometry/mesh/placement.hpp"
#include "shared/car_fixture.hpp"
#include "support/scoped_env.hpp"

namespace kestrum {
namespace {

using testing::HasSubstr;
using test::count_of;

constexpr double kFiveDegrees = 5.0 * std::numbers::pi / 180.0;

std::shared_ptr<const TriangleMesh> car_mesh() {
    static const std::shared_ptr<const TriangleMesh> mesh = [] {
        auto read = read_stl_file(std::string(KESTRUM_ASSETS) + "/car.stl");
        if (!read) throw std::runtime_error("assets/car.stl does not read");
        return std::make_shared<const TriangleMesh>(std::move(*read));
    }();
    return mesh;
}

// The car (1 m per unit, up +z, front -y) in free flight on one grid of 40 mm cells, in a
// tunnel just large enough for it.
Settings car_settings() {
    Settings settings = test::cube_settings();
    settings.cell_min = 40.0;
    settings.floor.set("0");
    settings.sym.set("0");
    settings.up.set("+z");
    settings.front.set("-y");
    // The least tunnel the run takes around the car.
    settings.dom_front = 1.0;
    settings.dom_back = 2.0;
    settings.dom_side = 0.5;
    settings.dom_top = 0.5;
    return settings;
}

std::shared_ptr<const TriangleMesh> wheels_turned(double angle) {
    return std::make_shared<const TriangleMesh>(test::turned_front_wheels(*car_mesh(), angle));
}

std::vector<MovingPart> wheel_parts(double angle) {
    return {test::turned_car_wheel(*car_mesh(), 0, angle), test::turned_car_wheel(*car_mesh(), 1, angle)};
}

// The car twice as large about its origin.
std::shared_ptr<const TriangleMesh> doubled_car() {
    TriangleMesh mesh = *car_mesh();
    for (Triangle& t : mesh.triangles) {
        for (Vertex& v : t.v) v = {2 * v[0], 2 * v[1], 2 * v[2]};
    }
    for (int a = 0; a < 3; ++a) {
        mesh.min[a] *= 2;
        mesh.max[a] *= 2;
    }
    return std::make_shared<const TriangleMesh>(std::move(mesh));
}

// The car's run started with its front wheels as moving parts (or none), driven to step 64.
class CarSession {
public:
    explicit CarSession(bool moving_wheels) {
        test::clear_car_animation();
        if (moving_wheels) test::animate_car_wheels(*car_mesh(), 0.0);
        testing::internal::CaptureStdout();
        session_ = std::make_unique<test::SolverSession>(car_settings(), car_mesh());
        const bool reached = session_->run_to_step(64);
        start_output_ = testing::internal::GetCapturedStdout();
        if (!reached) throw std::runtime_error("the car run did not reach step 64: " + session_->stop_text());
    }
    ~CarSession() {
        session_.reset();
        test::clear_car_animation();
    }

    test::SolverSession& operator*() { return *session_; }
    test::SolverSession* operator->() { return session_.get(); }
    const std::string& start_output() const { return start_output_; }

private:
    std::unique_ptr<test::SolverSession> session_;
    std::string start_output_;
};

// The area the run's model was built with, m².
double car_frontal_area() {
    const auto area = frontal_area(*car_mesh(), 1.0, SignedAxis{2, 1}, SignedAxis{1, -1});
    if (!area) throw std::runtime_error("the car has no frontal area");
    return *area;
}

bool is_model_applied(const SolverEvent& e) { return std::holds_alternative<ModelApplied>(e); }

template <class Event>
int count_events(const std::vector<SolverEvent>& events, std::size_t from) {
    int count = 0;
    for (std::size_t i = from; i < events.size(); ++i) count += std::holds_alternative<Event>(events[i]) ? 1 : 0;
    return count;
}

const BatchDone& last_batch(const std::vector<SolverEvent>& events) {
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
        if (const auto* batch = std::get_if<BatchDone>(&*it)) return *batch;
    }
    throw std::runtime_error("no batch done");
}

// The force over its coefficient: ½·ρ·u²·A, proportional to the reference area A.
double reference_of(const BatchDone& batch) { return batch.drag_n / batch.cd; }

TEST(GpuPoseJob, ATurnedWheelPoseIsTakenOnTheGpuAtItsStepAndTheForcesFollowItsArea) {
    const ScopedEnv pose_log("KESTRUM_POSE_LOG", "1");
    const ScopedEnv pose_time("KESTRUM_POSE_TIME", "1");
    CarSession car(true);
    test::SolverSession& session = *car;
    ASSERT_THAT(car.start_output(), HasSubstr("GPU voxels (single grid): window "));
    const double reference_before = reference_of(last_batch(session.events()));

    // A pose with twice the model's area.
    last_prepare_micros.store(0);
    testing::internal::CaptureStdout();
    const std::size_t before = session.events().size();
    session.asking_ = false;
    const auto posed = wheels_turned(kFiveDegrees);
    const double area = 2.0 * car_frontal_area();
    ASSERT_TRUE(session.send_pose(wheel_parts(kFiveDegrees), posed, std::nullopt, area));
    ASSERT_TRUE(session.run_until(is_model_applied)) << session.stop_text();
    session.asking_ = true;
    ASSERT_TRUE(session.run_to_step(96)) << session.stop_text();
    const std::string console = testing::internal::GetCapturedStdout();

    const std::vector<SolverEvent>& events = session.events();
    ASSERT_EQ(events.size(), before + 2);
    const auto& applied = std::get<ModelApplied>(events[before]);
    EXPECT_EQ(applied.step, 64u);
    EXPECT_EQ(applied.mesh, posed);
    EXPECT_TRUE(applied.kept_on_gpu);
    const auto& batch = std::get<BatchDone>(events[before + 1]);
    EXPECT_EQ(batch.step, 96u);
    EXPECT_TRUE(std::isfinite(batch.drag_n) && std::isfinite(batch.lift_n) && std::isfinite(batch.cd));
    EXPECT_GT(last_prepare_micros.load(), 0u);
    EXPECT_THAT(console, testing::ContainsRegex("GPU pose time: before position: 2 batches, 64 coarse steps, "
                                                "[0-9.e+]+ ms \\([0-9]+\\.[0-9]{2} ms per coarse step\\)\n"
                                                "(.|\n)*GPU pose at step 64 in [0-9]+\\.[0-9]{2} ms\n"));
    EXPECT_NEAR(reference_of(batch) / reference_before, 2.0, 1e-6);
}

TEST(GpuPoseJob, OnlyTheNewestPendingJobIsAppliedAndAPastStepIsAppliedAtOnce) {
    CarSession car(true);
    test::SolverSession& session = *car;
    testing::internal::CaptureStdout();
    const std::size_t before = session.events().size();
    const auto first = wheels_turned(kFiveDegrees);
    const auto second = wheels_turned(2.0 * kFiveDegrees);
    ASSERT_TRUE(session.send_pose(wheel_parts(kFiveDegrees), first, 128, car_frontal_area()));
    ASSERT_TRUE(session.send_pose(wheel_parts(2.0 * kFiveDegrees), second, 96, car_frontal_area()));
    ASSERT_TRUE(session.run_to_step(160)) << session.stop_text();
    ASSERT_EQ(count_events<ModelApplied>(session.events(), before), 1);
    const auto applied = std::find_if(session.events().begin() + static_cast<std::ptrdiff_t>(before),
                                      session.events().end(), is_model_applied);
    EXPECT_EQ(std::get<ModelApplied>(*applied).step, 96u);
    EXPECT_EQ(std::get<ModelApplied>(*applied).mesh, second);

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

}  // namespace
}  // namespace kestrum
