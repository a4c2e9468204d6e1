#pragma once
// What the tests of posing by matrices share: a static unit cube with two small moving boxes
// beside it, its frontal image, and a window whose run takes poses and whose commands the
// test holds.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/link/animation_job.hpp"
#include "app/link/pose_ahead_workers.hpp"
#include "app/project/model_placement_check.hpp"
#include "app/shell/app_state.hpp"
#include "app/sim/solver_handle.hpp"
#include "link/animation_matrices.hpp"
#include "link/link_app_fixtures.hpp"
#include "support/voxel_fixtures.hpp"

namespace kestrum::test {

// Triangles 0..11: the cube [0, 1]³; 12..23 and 24..35: boxes 0.2 m wide standing on z = 0
// at x 2.0 and 3.0 (the moving objects).
inline std::vector<Triangle> posing_scene_triangles() {
    std::vector<Triangle> triangles = box_triangles({0, 0, 0}, {1, 1, 1});
    for (const float x : {2.0f, 3.0f}) {
        const auto box = box_triangles({x, 0, 0}, {x + 0.2f, 0.2f, 0.2f});
        triangles.insert(triangles.end(), box.begin(), box.end());
    }
    return triangles;
}

inline constexpr std::uint64_t kObjectTriangles = 12;

// The image of the static cube over x 0..4 and z 0..1 in the add-on's frame: cells 0.01 m wide
// and 0.0025 m high, so that the cube covers 100 × 400 of them and a box 20 × 80.
inline FrontalRaster cube_image() {
    auto raster = frontal_raster_new({0, 0, 0}, {4, 1, 1}, 1.0, kBlenderUp, kBlenderFront);
    EXPECT_TRUE(raster.has_value());
    const auto cube = box_triangles({0, 0, 0}, {1, 1, 1});
    EXPECT_TRUE(rasterize_frontal_triangles(*raster, cube).has_value());
    return std::move(*raster);
}

// Translations of 0.25 m along x per position, for `count` positions.
inline std::vector<AnimationMatrix> sliding(std::uint64_t count) {
    std::vector<AnimationMatrix> matrices;
    for (std::uint64_t q = 0; q < count; ++q) matrices.push_back(translation(0.25 * static_cast<double>(q), 0, 0));
    return matrices;
}

inline SweepBox box_of(double x) { return SweepBox{{x, 0, 0}, {x + 0.2, 0.2, 0.2}}; }

// Both boxes slide as motion groups 0 and 1, 0.1 s of flow per position, with the image.
inline AnimationJob posing_job(std::uint64_t positions = 8) {
    AnimationJob job;
    job.base = std::make_shared<const TriangleMesh>(mesh_of(posing_scene_triangles()));
    job.moving_objects = {MovingObject{12, 24, sliding(positions)}, MovingObject{24, 36, sliding(positions)}};
    job.part_numbers = {0, 1};
    job.rest_boxes = {box_of(2.0), box_of(3.0)};
    job.position_count = positions;
    job.flow_seconds_per_position = 0.1;
    job.frontal_raster = cube_image();
    job.pending_kind = PendingUpdateKind::Nothing;
    return job;
}

// A window with the scene loaded from Blender and a run that takes poses.
struct PosingWindow {
    AppState app = default_app_state();
    Receiver<SolverCommand> commands;

    explicit PosingWindow(const AnimationJob& job) : commands(fake_run(app)) {
        app.solver->pose_window = true;
        SceneSource source;
        source.path = std::string(kBlenderModelName);
        auto mesh = std::make_shared<TriangleMesh>(mesh_of(job.base->triangles));
        source.mesh = mesh;
        source.shared_mesh = mesh;
        app.scene_source = std::move(source);
    }

    // The pose job the run received, if any; at most one is expected.
    std::unique_ptr<PoseJob> take_pose() {
        auto command = commands.try_recv();
        if (!command) return nullptr;
        auto* pose = std::get_if<std::unique_ptr<PoseJob>>(&*command);
        EXPECT_NE(pose, nullptr) << "another command than a pose";
        return pose ? std::move(*pose) : nullptr;
    }
};

// Empties the process-wide pending pose list; its workers run on to their end unread.
inline void clear_pending_poses() {
    PendingPoseList dropped;
    {
        PendingPoseStore::Guard guard = pending_pose_list().lock();
        if (!guard.poisoned()) dropped = std::move(guard.value());
    }
}

// The positions in the process-wide list, in its order.
inline std::vector<std::uint64_t> pending_positions() {
    std::vector<std::uint64_t> positions;
    PendingPoseStore::Guard guard = pending_pose_list().lock();
    for (const PendingPose& entry : guard.value()) positions.push_back(entry.position);
    return positions;
}

}  // namespace kestrum::test
