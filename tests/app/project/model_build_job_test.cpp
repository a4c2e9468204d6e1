// Scene builds of models with a shared mesh: the mesh check on a background copy, the window
// model built in the background for a running flow and shown once the run took the mesh.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "app/project/model_build_job.hpp"
#include "app/project/model_import.hpp"
#include "app/shell/app_state.hpp"
#include "core/model_closed_cache.hpp"
#include "support/stl_bytes.hpp"
#include "support/voxel_fixtures.hpp"

namespace kestrum {
namespace {

// A box from the add-on (metres, z up, front towards -y): 0.5 m across, 2 m long, 1 m tall,
// so that its placed extents along the flow, up and across are 2, 1 and 0.5.
std::shared_ptr<TriangleMesh> blender_box(std::vector<Triangle> extra = {}) {
    std::vector<Triangle> triangles = test::box_triangles({-0.25f, -1.0f, -0.5f}, {0.25f, 1.0f, 0.5f});
    // The extra triangles go behind the box's own 12, so a box with two extras holds 14.
    triangles.insert(triangles.end(), extra.begin(), extra.end());
    return std::make_shared<TriangleMesh>(test::mesh_of(std::move(triangles)));
}

// Both pointers start out on the same mesh object. The copy into mesh has to come before the move
// into shared_mesh, because the move leaves the parameter null.
SceneSource blender_source(std::shared_ptr<TriangleMesh> mesh) {
    SceneSource source;
    source.path = "Blender model.stl";
    source.mesh = mesh;
    source.shared_mesh = std::move(mesh);
    return source;
}

// These settings fit the box above: with unit 1 its numbers count as metres, its 2 m along y
// become the length along the flow, and its 1 m along z the height.
AppState blender_app() {
    AppState app = default_app_state();
    app.settings.unit.set("1");
    app.settings.up.set("+z");
    app.settings.front.set("-y");
    return app;
}

// Hands the build over frame by frame until `done` holds.
void hand_over_until(AppState& app, const std::function<bool()>& done, bool run_exists = false,
                     const TriangleMesh* adopted = nullptr) {
    // The limit turns a build that never arrives into a failed test instead of an endless loop.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The condition is asked before each hand-over, so one that already holds causes no call.
    while (!done() && std::chrono::steady_clock::now() < limit) {
        hand_over_model_build(app, run_exists, adopted);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // A failed ASSERT leaves only this function; the calling test goes on to its own expectations.
    ASSERT_TRUE(done()) << "the hand-over did not get there";
}

bool job_ended(const AppState& app) { return !app.model_build_job.has_value(); }

// Stricter than job_ended: a job can be gone while a thread is still counted, for example after
// another job has replaced it.
bool threads_joined(const AppState& app) { return job_ended(app) && app.model_build_threads.size() == 0; }

// An application whose scene already holds a Blender model, checked and settled.
AppState app_with_blender_scene() {
    // The new scene's check brings no extents, so they stay at 0, 0, 0 here. The tests below
    // recognise an installed window model by the extents changing from that.
    AppState app = blender_app();
    ::testing::internal::CaptureStdout();
    start_scene_build(app, blender_source(blender_box()), false);
    // No thread is left when the application is returned, so a later count of threads covers only
    // what the test itself starts.
    hand_over_until(app, [&] { return threads_joined(app); });
    ::testing::internal::GetCapturedStdout();
    return app;
}

// The axes come in the order along the flow, up, across.
void expect_extents(const std::array<double, 3>& got, const std::array<double, 3>& want) {
    for (int a = 0; a < 3; ++a) EXPECT_NEAR(got[a], want[a], 1e-6) << "axis " << a;
}

TEST(ModelBuildJob, NewSceneTakesTheBackgroundChecksOfACleanedCopy) {
    AppState app = blender_app();
    // A duplicated triangle and a stray one leave the box open.
    const std::vector<Triangle> box = test::box_triangles({-0.25f, -1.0f, -0.5f}, {0.25f, 1.0f, 0.5f});
    // The stray lies at z = 2, well above the box's top at 0.5, and shares no edge with it.
    const Triangle stray{{{{0, 0, 2}, {1, 0, 2}, {0, 1, 2}}}};
    auto mesh = blender_box({box[0], stray});
    // Clearing the cache makes sure that the value read at the end comes from this build and not
    // from an earlier test.
    set_cached_model_closed(std::nullopt);

    ::testing::internal::CaptureStdout();
    start_scene_build(app, blender_source(mesh), false);
    ASSERT_TRUE(app.model_build_job.has_value());
    EXPECT_TRUE(app.model_build_job->check_only);
    ASSERT_TRUE(app.model_summary.has_value());
    // Until the first hand-over the summary shows the model as loaded: no symmetry test, no
    // warning yet, and a count of 12 + 2 = 14 triangles that still includes the duplicate.
    EXPECT_FALSE(app.model_summary->symmetry_tested);
    EXPECT_FALSE(app.model_summary->warning.has_value());
    EXPECT_EQ(app.model_summary->triangle_count, 14u);
    EXPECT_TRUE(app.fit_camera_requested);
    hand_over_until(app, [&] { return job_ended(app); });
    const std::string out = ::testing::internal::GetCapturedStdout();

    EXPECT_NE(out.find("Model checks ready in "), std::string::npos) << out;
    EXPECT_NE(out.find(" s (background)\n"), std::string::npos) << out;
    EXPECT_TRUE(app.model_summary->symmetry_tested);
    EXPECT_TRUE(app.model_summary->warning.has_value());
    // The duplicate is gone from the source's mesh; the shared mesh stays as the run reads it.
    EXPECT_EQ(app.scene_source->mesh->triangles.size(), 13u);
    // Cleaning takes only the duplicate, 14 - 1 = 13. The stray remains, so the model is recorded
    // as open, which the cache holds as 0.
    EXPECT_EQ(app.scene_source->shared_mesh->triangles.size(), 14u);
    EXPECT_EQ(cached_model_closed(), 0u);
}

TEST(ModelBuildJob, ClosedModelIsRecordedAsClosed) {
    AppState app = blender_app();
    set_cached_model_closed(std::nullopt);
    ::testing::internal::CaptureStdout();
    start_scene_build(app, blender_source(blender_box()), false);
    hand_over_until(app, [&] { return job_ended(app); });
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(cached_model_closed(), 1u);
    EXPECT_FALSE(app.model_summary->warning.has_value());
}

TEST(ModelBuildJob, LiveWindowModelWaitsUntilTheRunTookItsMesh) {
    AppState app = app_with_blender_scene();
    ::testing::internal::CaptureStdout();
    // The warning and the cleared camera request are marks: they show that starting a live update
    // touches neither of them.
    app.model_summary->warning = "kept from before";
    app.fit_camera_requested = false;

    auto mesh = blender_box();
    // An empty mesh is enough here, as it only has to be a different object from the one being
    // built.
    const TriangleMesh other;
    start_scene_build(app, blender_source(mesh), true);
    ASSERT_TRUE(app.model_build_job.has_value());
    EXPECT_FALSE(app.model_build_job->check_only);
    EXPECT_FALSE(app.fit_camera_requested);
    EXPECT_EQ(app.model_summary->warning, "kept from before");
    expect_extents(app.model_summary->extents, {0, 0, 0});

    // Received, but the run still flows around another mesh.
    hand_over_until(app, [&] { return app.model_build_job && app.model_build_job->pending.has_value(); }, true,
                    &other);
    // One more frame with the model already pending shows that being ready is not enough to
    // install it.
    hand_over_model_build(app, true, &other);
    ASSERT_TRUE(app.model_build_job.has_value());
    EXPECT_TRUE(app.model_build_job->pending.has_value());
    expect_extents(app.model_summary->extents, {0, 0, 0});

    // Now the run reports the very mesh of this build, which lets the pending model in.
    hand_over_until(app, [&] { return job_ended(app); }, true, mesh.get());
    const std::string out = ::testing::internal::GetCapturedStdout();
    expect_extents(app.model_summary->extents, {2.0, 1.0, 0.5});
    EXPECT_NE(out.find("Model update: window model ready in "), std::string::npos) << out;
    EXPECT_NE(out.find("Model update: checks ready in "), std::string::npos) << out;
}

TEST(ModelBuildJob, WithoutARunTheLiveWindowModelIsInstalledAtOnce) {
    AppState app = app_with_blender_scene();
    ::testing::internal::CaptureStdout();
    start_scene_build(app, blender_source(blender_box()), true);
    hand_over_until(app, [&] { return job_ended(app); });
    ::testing::internal::GetCapturedStdout();
    expect_extents(app.model_summary->extents, {2.0, 1.0, 0.5});
}

TEST(ModelBuildJob, ReplacedJobNeverInstallsItsWindowModel) {
    AppState app = app_with_blender_scene();
    ::testing::internal::CaptureStdout();
    start_scene_build(app, blender_source(blender_box()), true);
    // The second start comes before any hand-over, so the first job is replaced while its result
    // is still outstanding.
    start_scene_build(app, blender_source(blender_box()), false);
    // Waiting for the threads too, not just for the job, gives the replaced build time to finish;
    // a late result from it would show in the extents.
    hand_over_until(app, [&] { return threads_joined(app); });
    ::testing::internal::GetCapturedStdout();
    // The live job's model would have brought the extents; the check of the new scene none.
    expect_extents(app.model_summary->extents, {0, 0, 0});
}

TEST(ModelBuildJob, ModelPreparedAheadForAnAnimationPositionStartsNoThread) {
    AppState app = app_with_blender_scene();
    app.model_summary->warning = "kept from before";

    auto mesh = blender_box();
    PlacedModel prepared;
    // No build of the box yields 7, 8, 9, so these extents prove that the prepared model was
    // installed and not a newly built one.
    prepared.extents = {7.0, 8.0, 9.0};
    // The prepared model carries the same mesh pointer as the source below, which is what makes it
    // usable for this build.
    app.model_load_ahead = PreparedModelLoad{mesh, prepared};
    app.model_update_from_animation = true;
    start_scene_build(app, blender_source(mesh), true);
    EXPECT_EQ(app.model_build_threads.size(), 0u);
    EXPECT_FALSE(app.model_load_ahead.has_value());
    // Even without a thread the model goes in through the hand-over, and no mesh check follows to
    // replace the warning.
    hand_over_until(app, [&] { return job_ended(app); });
    expect_extents(app.model_summary->extents, {7.0, 8.0, 9.0});
    EXPECT_EQ(app.model_summary->warning, "kept from before");
}

TEST(ModelBuildJob, ModelPreparedForAnotherMeshIsDropped) {
    AppState app = app_with_blender_scene();
    ::testing::internal::CaptureStdout();
    PlacedModel prepared;
    prepared.extents = {7.0, 8.0, 9.0};
    // This box and the one started below have equal triangles but are separate objects, so a
    // prepared model is matched by the mesh object and not by its shape.
    app.model_load_ahead = PreparedModelLoad{blender_box(), prepared};
    app.model_update_from_animation = true;
    start_scene_build(app, blender_source(blender_box()), true);
    EXPECT_FALSE(app.model_load_ahead.has_value());
    hand_over_until(app, [&] { return job_ended(app); });
    const std::string out = ::testing::internal::GetCapturedStdout();
    // The extents are those of the built box, not the prepared 7, 8, 9.
    expect_extents(app.model_summary->extents, {2.0, 1.0, 0.5});
    // An animation position skips the mesh check.
    EXPECT_EQ(out.find("Model update: checks ready"), std::string::npos) << out;
}

}  // namespace
}  // namespace kestrum
