#pragma once
// The sample car with its front wheels as moving parts, run on the solver thread as the
// window drives it, for the tests of pose jobs: the car, its posed forms and the run.
#include <cmath>
#include <memory>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/solver_session.hpp"
#include "geometry/mesh/mesh_file.hpp"
#include "geometry/mesh/placement.hpp"
#include "shared/car_fixture.hpp"
#include "shared/fixture_paths.hpp"

namespace kestrum::test {

inline constexpr double kFiveDegrees = 5.0 * std::numbers::pi / 180.0;

inline std::shared_ptr<const TriangleMesh> car_mesh() {
    static const std::shared_ptr<const TriangleMesh> mesh = [] {
        auto read = read_stl_file(kestrum::test::assets_dir() + "/car.stl");
        if (!read) throw std::runtime_error("assets/car.stl does not read");
        return std::make_shared<const TriangleMesh>(std::move(*read));
    }();
    return mesh;
}

// The car (1 m per unit, up +z, front -y) in free flight on one grid of `cell_mm` cells,
// with `room` metres of tunnel on its sides and above it.
inline Settings car_settings(double cell_mm, double room) {
    Settings settings = cube_settings();
    settings.cell_min = cell_mm;
    settings.floor.set("0");
    settings.sym.set("0");
    settings.up.set("+z");
    settings.front.set("-y");
    settings.dom_front = 1.0;
    settings.dom_back = 2.0;
    settings.dom_side = room;
    settings.dom_top = room;
    return settings;
}

inline std::shared_ptr<const TriangleMesh> wheels_turned(double angle) {
    return std::make_shared<const TriangleMesh>(turned_front_wheels(*car_mesh(), angle));
}

inline std::vector<MovingPart> wheel_parts(double angle) {
    return {turned_car_wheel(*car_mesh(), 0, angle), turned_car_wheel(*car_mesh(), 1, angle)};
}

// The car twice as large about its origin.
inline std::shared_ptr<const TriangleMesh> doubled_car() {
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
    CarSession(const Settings& settings, bool moving_wheels) {
        clear_car_animation();
        if (moving_wheels) animate_car_wheels(*car_mesh(), 0.0);
        testing::internal::CaptureStdout();
        session_ = std::make_unique<SolverSession>(settings, car_mesh());
        const bool reached = session_->run_to_step(64);
        start_output_ = testing::internal::GetCapturedStdout();
        if (!reached) throw std::runtime_error("the car run did not reach step 64: " + session_->stop_text());
    }
    ~CarSession() {
        session_.reset();
        clear_car_animation();
    }

    SolverSession& operator*() { return *session_; }
    SolverSession* operator->() { return session_.get(); }
    const std::string& start_output() const { return start_output_; }

private:
    std::unique_ptr<SolverSession> session_;
    std::string start_output_;
};

// The area the run's model was built with, m².
inline double car_frontal_area() {
    const auto area = frontal_area(*car_mesh(), 1.0, SignedAxis{2, 1}, SignedAxis{1, -1});
    if (!area) throw std::runtime_error("the car has no frontal area");
    return *area;
}

inline bool is_model_applied(const SolverEvent& e) { return std::holds_alternative<ModelApplied>(e); }

inline const BatchDone& last_batch(const std::vector<SolverEvent>& events) {
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
        if (const auto* batch = std::get_if<BatchDone>(&*it)) return *batch;
    }
    throw std::runtime_error("no batch done");
}

// The force over its coefficient: ½·ρ·u²·A, proportional to the reference area A.
inline double reference_of(const BatchDone& batch) { return batch.drag_n / batch.cd; }

// What a pose of the wheels turned 5° with twice the car's area gives, sent at step 64
// while the window holds its batches and followed by one more batch.
struct DoubledAreaPose {
    std::string console;  // from the pose's sending to the batch after it
    std::shared_ptr<const TriangleMesh> posed;
    std::vector<SolverEvent> events;  // the events after the sending
};

inline DoubledAreaPose pose_with_doubled_area(SolverSession& session) {
    DoubledAreaPose result;
    testing::internal::CaptureStdout();
    const std::size_t before = session.events().size();
    session.asking_ = false;
    result.posed = wheels_turned(kFiveDegrees);
    const bool sent = session.send_pose(wheel_parts(kFiveDegrees), result.posed, std::nullopt, 2.0 * car_frontal_area());
    const bool applied = sent && session.run_until(is_model_applied);
    session.asking_ = true;
    const bool stepped = applied && session.run_to_step(96);
    result.console = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(stepped) << session.stop_text();
    result.events.assign(session.events().begin() + static_cast<std::ptrdiff_t>(before), session.events().end());
    return result;
}

// The run's answer to `pose_with_doubled_area`: the pose applied on the GPU at step 64, then
// one batch to step 96 with finite forces.
inline void expect_pose_then_batch(const DoubledAreaPose& pose) {
    ASSERT_EQ(pose.events.size(), 2u);
    const auto& applied = std::get<ModelApplied>(pose.events[0]);
    EXPECT_EQ(applied.step, 64u);
    EXPECT_EQ(applied.mesh, pose.posed);
    EXPECT_TRUE(applied.kept_on_gpu);
    const auto& batch = std::get<BatchDone>(pose.events[1]);
    EXPECT_EQ(batch.step, 96u);
    EXPECT_TRUE(std::isfinite(batch.drag_n) && std::isfinite(batch.lift_n) && std::isfinite(batch.cd) &&
                std::isfinite(batch.cl));
}

// Two poses sent at step 64, the first due at step 128 and the second, which replaces it, at
// 96; the run then driven to `until`. Only the second must be applied, at step 96.
inline void expect_only_the_newer_pose_applied(SolverSession& session, std::uint64_t until) {
    const std::size_t before = session.events().size();
    const auto first = wheels_turned(kFiveDegrees);
    const auto second = wheels_turned(2.0 * kFiveDegrees);
    ASSERT_TRUE(session.send_pose(wheel_parts(kFiveDegrees), first, 128, car_frontal_area()));
    ASSERT_TRUE(session.send_pose(wheel_parts(2.0 * kFiveDegrees), second, 96, car_frontal_area()));
    ASSERT_TRUE(session.run_to_step(until)) << session.stop_text();
    std::vector<const ModelApplied*> applied;
    for (std::size_t i = before; i < session.events().size(); ++i) {
        if (const auto* event = std::get_if<ModelApplied>(&session.events()[i])) applied.push_back(event);
    }
    ASSERT_EQ(applied.size(), 1u);
    EXPECT_EQ(applied[0]->step, 96u);
    EXPECT_EQ(applied[0]->mesh, second);
}

}  // namespace kestrum::test
