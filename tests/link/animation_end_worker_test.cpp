// The end of an animation that posed positions by matrices: the worker that poses the scene
// at the last position, the one slot it waits in, and the collection that puts its result in
// place only while no unended job is held.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "app/link/animation_end_worker.hpp"
#include "app/link/link_message_handling.hpp"
#include "app/link/link_service.hpp"
#include "link/animation_matrices.hpp"
#include "link/link_app_fixtures.hpp"
#include "support/voxel_fixtures.hpp"

namespace kestrum {
namespace {

// At -0.5 m for the cube's lower face, position q gives a lowest y of -0.5 + 0.005 * q, the number
// by which the tests tell which position was posed.
constexpr float kStep = 0.005f;  // metres along y per position

// The Blender cube moving 5 mm along y per position, eight positions.
AnimationJob cube_job() {
    AnimationJob job;
    job.base = std::make_shared<const TriangleMesh>(
        test::mesh_of(test::box_triangles({-0.5f, -0.5f, -0.5f}, {0.5f, 0.5f, 0.5f})));
    std::vector<AnimationMatrix> matrices;
    for (int q = 0; q < 8; ++q) matrices.push_back(test::translation(0, kStep * q, 0));
    // The range 0 to 12 excludes its end and takes in all twelve triangles of the box, so the
    // whole cube moves. Matrix q shifts it by 0.005 * q, from 0 up to 0.035 m.
    job.moving_objects = {MovingObject{0, 12, std::move(matrices)}};
    job.position_count = 8;
    // Any count above zero would do: it marks the job as posed by matrices. With 0 the spawn
    // leaves the slot untouched, as a later test checks.
    job.matrices_count = 3;
    job.pending_kind = PendingUpdateKind::Nothing;
    return job;
}

class AnimationEndWorker : public ::testing::Test {
protected:
    // Loaded once for the suite and shared by its tests, which read its settings and record and
    // must not change them.
    static void SetUpTestSuite() { cube_ = new LoadedCube(load_blender_cube()); }
    static void TearDownTestSuite() { delete cube_; }

    AnimationEndWorker() {
        app_.settings = cube_->settings;
        SceneSource source;
        source.path = std::string(kBlenderModelName);
        loaded_ = std::make_shared<TriangleMesh>(*cube_job().base);
        source.mesh = loaded_;
        source.shared_mesh = loaded_;
        app_.scene_source = std::move(source);
    }

    // Returned by reference, so that a test can put a worker of its own into the slot as well as
    // look at it.
    std::shared_ptr<AnimationSettingsWorker>& slot() { return link_side(app_).settings_worker; }

    // Polls for at most 20 seconds, so a stuck worker fails the test instead of hanging it. The
    // function returns void because ASSERT_TRUE can't be used in one that returns a value.
    void wait_until_finished() {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (slot() && !slot()->worker.finished() && std::chrono::steady_clock::now() < limit) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_TRUE(slot() && slot()->worker.finished()) << "no finished worker";
    }

    // The collection of a finished worker, with what it printed.
    std::string collect() {
        // The wait has to come first: the collection leaves a worker that still runs in the slot,
        // and the text compared afterwards would then be empty.
        wait_until_finished();
        ::testing::internal::CaptureStdout();
        collect_animation_settings_worker(app_);
        return ::testing::internal::GetCapturedStdout();
    }

    float scene_min_y() const { return app_.scene_source->shared_mesh->min[1]; }

    static inline LoadedCube* cube_ = nullptr;
    AppState app_ = default_app_state();
    std::shared_ptr<TriangleMesh> loaded_;
};

constexpr std::string_view kInstalled = "Animation: kestrum's model is now the last position (for Apply and saving)\n";

TEST_F(AnimationEndWorker, WithoutADomainOnlyTheModelChanges) {
    AnimationJob job = cube_job();
    // No update is pending in this job, so the landed position is the one posed: 2 * 0.005 puts
    // the lowest y at -0.49.
    job.landed_position = 2;
    spawn_animation_settings_worker(app_, job);
    ASSERT_NE(slot(), nullptr);
    EXPECT_EQ(collect(), kInstalled);
    EXPECT_EQ(slot(), nullptr);
    EXPECT_EQ(scene_min_y(), -0.5f + 2 * kStep);
    // Both pointers of the scene source have to move to the posed mesh together, or two parts of
    // the app would see different models.
    EXPECT_EQ(app_.scene_source->mesh.get(), app_.scene_source->shared_mesh.get());
    EXPECT_EQ(app_.settings.shift_x, cube_->settings.shift_x);
    EXPECT_EQ(app_.settings.clearance, cube_->settings.clearance);
    EXPECT_FALSE(app_.applied_settings.has_value());
}

TEST_F(AnimationEndWorker, WithTheDomainTheSettingsBecomeLiveAndApplied) {
    app_.domain_record = cube_->record;
    AnimationJob job = cube_job();
    job.pending_kind = PendingUpdateKind::UpdateAwaited;
    // An awaited update counts before the landed position: the result is position 3, lowest y
    // -0.485, and not position 1, which would give -0.495.
    job.pending_position = 3;
    job.landed_position = 1;
    spawn_animation_settings_worker(app_, job);
    // Settings changed after the call do not reach the worker.
    app_.settings.speed = 100.0;
    EXPECT_EQ(collect(), kInstalled);
    EXPECT_EQ(scene_min_y(), -0.5f + 3 * kStep);
    EXPECT_NEAR(app_.settings.shift_x, 0.015, 1e-6);  // Blender +y runs downstream
    // The collection replaces the live settings with those the worker took at the spawn, so the
    // 100.0 written in between is gone.
    EXPECT_EQ(app_.settings.speed, cube_->settings.speed);
    ASSERT_TRUE(app_.applied_settings.has_value());
    EXPECT_EQ(app_.applied_settings->shift_x, app_.settings.shift_x);
    EXPECT_EQ(app_.applied_settings->speed, app_.settings.speed);
}

TEST_F(AnimationEndWorker, NoWorkerAfterAJobThatPosedNothingByMatrices) {
    AnimationJob posed = cube_job();
    spawn_animation_settings_worker(app_, posed);
    // Holding the earlier worker keeps its address in use, so the pointer comparison at the end
    // can't match a new worker that happened to get the same address.
    const std::shared_ptr<AnimationSettingsWorker> earlier = slot();
    ASSERT_NE(earlier, nullptr);
    AnimationJob full_route = cube_job();
    full_route.matrices_count = 0;
    spawn_animation_settings_worker(app_, full_route);
    EXPECT_EQ(slot(), earlier);
}

TEST_F(AnimationEndWorker, ASecondEndKeepsOnlyTheNewerResult) {
    AnimationJob first = cube_job();
    first.landed_position = 6;
    spawn_animation_settings_worker(app_, first);
    AnimationJob second = cube_job();
    second.landed_position = 4;
    // The second spawn takes over the only slot while the first worker may still run. The one
    // collection then installs position 4, lowest y -0.48, and the result for position 6 never
    // shows.
    spawn_animation_settings_worker(app_, second);
    EXPECT_EQ(collect(), kInstalled);
    EXPECT_EQ(scene_min_y(), -0.5f + 4 * kStep);
    EXPECT_EQ(slot(), nullptr);
}

TEST_F(AnimationEndWorker, AResultForAnUnendedJobIsDroppedAndForAnEndedOneKept) {
    // The dropped case must run first: it leaves the mesh and the applied settings as they were,
    // while the kept case changes both and would spoil the other's expectations.
    for (const bool ended : {false, true}) {
        SCOPED_TRACE(ended ? "ended job" : "new job");
        app_.domain_record = cube_->record;
        // The job held by the app is a different object from the one given to the spawn. Only its
        // ended flag decides whether the collection may install the result.
        app_.animation = std::make_shared<AnimationJob>();
        app_.animation->ended = ended;
        AnimationJob job = cube_job();
        job.landed_position = 5;
        spawn_animation_settings_worker(app_, job);
        EXPECT_EQ(collect(), ended ? kInstalled : "");
        EXPECT_EQ(slot(), nullptr);
        EXPECT_EQ(scene_min_y(), ended ? -0.5f + 5 * kStep : -0.5f);
        EXPECT_EQ(app_.applied_settings.has_value(), ended);
    }
}

TEST_F(AnimationEndWorker, ARunningWorkerIsNotWaitedForAndAFailedOneYieldsNothing) {
    // The flag is shared with the thread through a copied pointer, so it stays alive as long as
    // either side needs it.
    auto release = std::make_shared<std::atomic<bool>>(false);
    slot() = std::make_shared<AnimationSettingsWorker>(AnimationSettingsWorker{WatchedWorker<FrameGeometry>::start([release] {
        while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The exception is the failure under test. The return after it gives the lambda its
        // FrameGeometry result type.
        throw std::runtime_error("failed");
        return FrameGeometry{};
    })});
    // The thread can't finish before the flag is set further down, so a collection that waited for
    // it would hang here. It must return at once and keep the worker.
    collect_animation_settings_worker(app_);
    EXPECT_NE(slot(), nullptr);
    release->store(true);
    EXPECT_EQ(collect(), "");
    EXPECT_EQ(slot(), nullptr);
    EXPECT_EQ(app_.scene_source->shared_mesh, loaded_);
}

TEST_F(AnimationEndWorker, TheHeadersSettingsGoIntoTheBundle) {
    app_.domain_record = cube_->record;
    AnimationJob job = cube_job();
    job.landed_position = 2;
    // A settings object the loader refuses leaves the posed model without settings.
    job.header = nlohmann::json::parse(R"({"settings":{"levels":9}})");
    spawn_animation_settings_worker(app_, job);
    EXPECT_EQ(collect(), kInstalled);
    EXPECT_EQ(scene_min_y(), -0.5f + 2 * kStep);
    // The domain record is present, so it is the refused header alone that keeps settings from
    // being applied, while the model is still posed at position 2.
    EXPECT_FALSE(app_.applied_settings.has_value());
}

}  // namespace
}  // namespace kestrum
