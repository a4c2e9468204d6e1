// The animation job's tick: waiting for its model to land, for a run, for settling and for the
// GPU voxel window, the start and cancel of a waiting job with its messages to the add-on, the
// landing of awaited updates, positions prepared ahead, the cancel of a playing job and the
// test switches. The solver handle is a double whose step, settling, landed updates and
// command channel the tests set; the clock of the tick is given by the tests.
#include "app/link/animation_job_tick.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/link/animation_job.hpp"
#include "app/link/animation_job_failure.hpp"
#include "app/link/link_message_handling.hpp"
#include "app/link/link_service.hpp"
#include "app/shell/app_state.hpp"
#include "app/sim/solver_handle.hpp"
#include "core/shared_state.hpp"
#include "lbm/soft_start.hpp"
#include "link/link_add_on.hpp"
#include "link/link_app_fixtures.hpp"
#include "link/link_peer.hpp"
#include "support/gpu_test_device.hpp"
#include "support/scoped_env.hpp"
#include "support/voxel_fixtures.hpp"

namespace kestrum {
namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kWaitingStatus =
    "Animation loaded (3 frames): set the view, then Record animation (here or in Blender)";

// A fixed instant in place of the real clock. Tests add milliseconds to it, so the durations the
// tick prints are exact and don't depend on how fast the machine is.
const Clock::time_point kT0 = Clock::time_point{} + std::chrono::hours(1);

// The switches of the tick cleared for every test; a test sets the one it checks.
struct QuietSwitches {
    // A test declares this first and then its own ScopedEnv for the switch it checks, so the later
    // value is the one in force. Without the clearing, a variable set in the surrounding shell
    // could pause or cancel jobs in unrelated tests.
    ScopedEnv pause{"KESTRUM_TEST_PAUSE_AT", nullptr};
    ScopedEnv cancel{"KESTRUM_TEST_CANCEL_AT", nullptr};
    ScopedEnv resume{"KESTRUM_TEST_RESUME", nullptr};
    ScopedEnv early{"KESTRUM_VIEW_EARLY", nullptr};
};

// Each call makes a new mesh. Two results have the same shape but are different models to the
// tick, which tells them apart by generation.
std::shared_ptr<const TriangleMesh> cube_mesh() {
    return std::make_shared<const TriangleMesh>(
        test::mesh_of(test::box_triangles({-0.5f, -0.5f, -0.5f}, {0.5f, 0.5f, 0.5f})));
}

// A job of three positions (three Blender frames) whose one moving object is triangles 0..2
// of the cube, waiting for the start, with its model already in the flow.
std::shared_ptr<AnimationJob> landed_waiting_job() {
    auto job = std::make_shared<AnimationJob>();
    job->id = "a1";
    job->position_count = 3;
    job->wait_for_start = true;
    // With no update pending and the window done, a tick passes straight on to the checks of the
    // run and its settling. Tests of the earlier stages set these two fields back.
    job->pending_kind = PendingUpdateKind::Nothing;
    job->gpu_window_state = GpuWindowState::Done;
    // The settings entry is here so that a test can see the start remove it from the header while
    // the type entry stays.
    job->header = Json{{"settings", Json{{"levels", 1}}}, {"type", "animation"}};
    MovingObject object;
    object.first = 0;
    // The end is exclusive: the object holds triangles 0 and 1, and the view made from it later
    // counts two in total.
    object.end = 2;
    for (int p = 0; p < 3; ++p) {
        // The fourth number is the shift along x in a matrix written row by row: 0, 0.1 and 0.2
        // for positions 0, 1 and 2.
        AnimationMatrix m{1, 0, 0, 0.1 * p, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
        object.matrices.push_back(m);
    }
    job->moving_objects.push_back(object);
    return job;
}

// Playing with every position requested and no start step, so that its ticks request and
// finish nothing.
std::shared_ptr<AnimationJob> playing_job() {
    auto job = landed_waiting_job();
    job->state = AnimationJobState::Playing;
    // The next position equals the count, so nothing is left to request. A test that changes the
    // count has to set this field again.
    job->next_position = job->position_count;
    return job;
}

// A running flow at `step` whose settling has ended, with commands the test holds.
struct RunDouble {
    // The receiving end of the solver's command channel. Keep it alive for as long as the test
    // ticks: once it is destroyed, the channel is closed and sending to the solver fails.
    Receiver<SolverCommand> commands;
};

RunDouble settled_run(AppState& app, std::uint64_t step) {
    RunDouble run{fake_run(app)};
    app.solver->batch_seen = true;
    app.solver->last_step = step;
    // Averaging is a phase after settling, so the tick doesn't hold the job back. Tests that want
    // settling overwrite the phase after this call, since the call itself would replace an earlier
    // value.
    app.solver->stats.emplace().phase = RunPhase::Averaging;
    return run;
}

std::string tick(AppState& app, Clock::time_point now = kT0) {
    ::testing::internal::CaptureStdout();
    tick_animation_job(app, now);
    return ::testing::internal::GetCapturedStdout();
}

using test::AddOn;

TEST(AnimationJobTick, WithoutAJobNothingPlaysAndNoRampIsForced) {
    QuietSwitches quiet;
    AppState app = default_app_state();
    // The second round sets both values again after the first tick cleared them, which shows that
    // the reset happens on later ticks too and not just once.
    for (int k = 0; k < 2; ++k) {
        app.animation_playing = true;
        ramp_steps_override.store(1600);
        EXPECT_EQ(tick(app), "");
        EXPECT_FALSE(app.animation_playing);
        EXPECT_EQ(ramp_steps_override.load(), 0u);
    }
}

TEST(AnimationJobTick, AJobWithoutASolverWaitsForARunThatSteps) {
    QuietSwitches quiet;
    AppState app = default_app_state();
    auto job = landed_waiting_job();
    // Set back to the state before any request, so that the first tick has to decide about the
    // window. Without a solver it can't ask for one and marks it done, or the job would wait for
    // it forever.
    job->gpu_window_state = GpuWindowState::NotRequested;
    app.animation = job;
    app.status_message = "before";

    EXPECT_EQ(tick(app), "");
    EXPECT_EQ(app.animation, job);
    EXPECT_EQ(job->gpu_window_state, GpuWindowState::Done) << "no solver: no window is asked for";
    EXPECT_EQ(job->state, AnimationJobState::Preparing);

    // A solver that is present but still at step 0 counts as not running yet: the tick prints
    // nothing, keeps the status and doesn't announce the job.
    RunDouble run = settled_run(app, 0);
    EXPECT_EQ(tick(app), "");
    EXPECT_EQ(app.status_message, "before") << "a run at step 0 has not stepped";
    EXPECT_FALSE(job->ready_sent);

    app.solver->last_step = 6;
    tick(app);
    EXPECT_EQ(job->state, AnimationJobState::Preparing);
    // The mark is set although no add-on is connected here, so it records that the announcement
    // was made and not that someone received it.
    EXPECT_TRUE(job->ready_sent);
    EXPECT_EQ(app.status_message, kWaitingStatus);
}

TEST(AnimationJobTick, SettlingShowsItsShareUnlessTheJobStartsFromRest) {
    QuietSwitches quiet;
    // The share is rounded to whole percent: 0.254 shows 25 and 0.996 shows 100. The last two rows
    // carry a fraction of 0.5 that must be ignored, one because the job starts from rest, the
    // other because the phase is no longer a settling one.
    const struct {
        bool from_rest;
        RunPhase phase;
        double fraction;
        std::string status;
    } cases[] = {
        {false, RunPhase::WarmingUp, 0.5, "Animation: settling before playback · 50 %"},
        {false, RunPhase::SettlingAfterUpdate, 0.254, "Animation: settling before playback · 25 %"},
        {false, RunPhase::SettlingAfterSpeedChange, 0.996, "Animation: settling before playback · 100 %"},
        {true, RunPhase::WarmingUp, 0.5, std::string(kWaitingStatus)},
        {false, RunPhase::Averaging, 0.5, std::string(kWaitingStatus)},
    };
    for (const auto& c : cases) {
        AppState app = default_app_state();
        auto job = landed_waiting_job();
        job->from_rest = c.from_rest;
        app.animation = job;
        RunDouble run = settled_run(app, 40);
        // Has to follow settled_run, which puts the phase to Averaging.
        app.solver->stats->phase = c.phase;
        app.solver->stats->settle_fraction = c.fraction;
        tick(app);
        EXPECT_EQ(app.status_message, c.status) << c.fraction;
        EXPECT_EQ(app.animation, job);
        // Being announced as ready and showing a settling status exclude each other: the add-on
        // must not be told to start while the flow still settles.
        EXPECT_FALSE(job->ready_sent && c.status != kWaitingStatus);
    }
}

// A landed job in the slot whose GPU window is still to be asked for, with the cube loaded.
std::shared_ptr<AnimationJob> job_wanting_window(AppState& app) {
    app.scene_source = SceneSource{};
    app.scene_source->shared_mesh = cube_mesh();
    auto job = landed_waiting_job();
    job->gpu_window_state = GpuWindowState::NotRequested;
    app.animation = job;
    return job;
}

TEST(AnimationJobTick, TheGpuWindowIsBuiltWhileTheFlowSettles) {
    QuietSwitches quiet;
    AppState app = default_app_state();
    auto job = job_wanting_window(app);
    job->window_parts = {MovingPart{}, MovingPart{}};
    RunDouble run = settled_run(app, 40);
    // The tick remembers this count when it asks for the window and takes the window as landed
    // once the count has grown past it: 3 is stored, and 4 further down ends the building.
    app.solver->model_applied_count = 3;

    EXPECT_EQ(tick(app), "Animation: GPU voxel window being built while the flow settles\n");
    EXPECT_EQ(job->gpu_window_state, GpuWindowState::Building);
    EXPECT_EQ(job->gpu_window_count, 3u);
    // The solver handle is told as well that a window is awaited. The refusal test checks that
    // this stays false when no window was asked for.
    EXPECT_TRUE(app.solver->awaiting_pose_window);
    EXPECT_EQ(moving_parts_snapshot().size(), 2u);
    EXPECT_TRUE(run.commands.try_recv().has_value()) << "the run description went to the solver";
    // The flow has settled already, so the same tick that asks for the window also shows that only
    // the window is missing.
    EXPECT_EQ(app.status_message, "Animation: settled · preparing the moving parts on the GPU");

    // A second tick with the count still at 3 neither asks again nor goes on to the waiting
    // status.
    EXPECT_EQ(tick(app), "");
    EXPECT_EQ(app.status_message, "Animation: settled · preparing the moving parts on the GPU") << "nothing landed yet";
    app.solver->model_applied_count = 4;
    tick(app);
    EXPECT_EQ(job->gpu_window_state, GpuWindowState::Done);
    EXPECT_EQ(app.status_message, kWaitingStatus);
    // The moving parts are shared by the whole process, so they are cleared here to keep them from
    // reaching the tests that follow.
    set_moving_parts({});
}

TEST(AnimationJobTick, ARefusedGpuWindowIsPrintedAndTheJobGoesOn) {
    QuietSwitches quiet;
    AppState app = default_app_state();
    auto job = job_wanting_window(app);
    RunDouble run = settled_run(app, 40);
    app.solver->args.clear();  // a run that does not say which solver it is

    const std::string out = tick(app);
    EXPECT_NE(out.find("Animation: no GPU voxel window (this solver does not continue the flow)\n"), std::string::npos)
        << out;
    // A refusal ends in the same state as a finished window. The job reaches its waiting status in
    // this very tick instead of waiting for something that won't come.
    EXPECT_EQ(job->gpu_window_state, GpuWindowState::Done);
    EXPECT_FALSE(app.solver->awaiting_pose_window);
    EXPECT_EQ(app.status_message, kWaitingStatus);
    set_moving_parts({});
}

// A grid for the run, so that the start of playback knows the time step, and a moving object
// that stands, so that playback's first position is skipped and needs no model.
void ready_to_play(AppState& app, AnimationJob& job) {
    // One level, a cell size and an inflow velocity in lattice units are what the start of
    // playback reads here to get the time step.
    ModelViews views;
    views.levels.resize(1);
    views.cell_size = 0.01;
    views.lattice_inflow_velocity = 0.1;
    app.solver->views = ViewsCopy{std::move(views), 1};
    std::vector<AnimationMatrix>& matrices = job.moving_objects[0].matrices;
    matrices.assign(matrices.size(), matrices[0]);
}

TEST(AnimationJobTick, AWaitingJobIsAnnouncedOnceAndStartedFromTheWindow) {
    QuietSwitches quiet;
    AppState app = default_app_state();
    AddOn add_on(app);
    auto job = landed_waiting_job();
    app.animation = job;
    RunDouble run = settled_run(app, 40);
    ready_to_play(app, *job);

    EXPECT_EQ(tick(app), "Animation: loaded and settled, waiting for the start (3 frames)\n");
    EXPECT_EQ(add_on.next(), R"({"animation_id":"a1","frames":3,"id":null,"type":"animation_ready"})");
    // The status is wiped before each tick and comes back each time, so it is written anew on
    // every tick of a waiting job, while the printed line and the message to the add-on appear
    // only once.
    for (int k = 0; k < 3; ++k) {
        app.status_message.clear();
        EXPECT_EQ(tick(app), "");
        EXPECT_EQ(app.status_message, kWaitingStatus);
        EXPECT_EQ(app.loaded_animation, std::optional<std::uint64_t>(3));
    }

    // The request of the window's own button, as a flag that the next tick takes and clears.
    app.record_animation_requested = true;
    const std::string out = tick(app);
    // The ready message went out once: the next frame is the start.
    EXPECT_EQ(add_on.next(), R"({"animation_id":"a1","id":null,"type":"animation_started"})");
    // Only the beginning of the output is compared, because playback starts in the same tick and
    // may print more after this line.
    EXPECT_EQ(out.find("Animation: started (frames use the current settings)\n"), 0u) << out;
    EXPECT_EQ(job->state, AnimationJobState::Playing) << "playback starts in the same tick";
    EXPECT_FALSE(app.record_animation_requested);
    EXPECT_TRUE(job->started);
    EXPECT_TRUE(job->record);
    EXPECT_FALSE(app.loaded_animation.has_value());
    // The job's own settings leave the header at the start, which fits the printed line that
    // frames use the current settings.
    EXPECT_FALSE(job->header.contains("settings"));
    EXPECT_TRUE(job->header.contains("type"));
    EXPECT_EQ(app.animation, job);
    // Later frames announce nothing again.
    EXPECT_EQ(tick(app), "");
    EXPECT_EQ(app.animation, job);
}

TEST(AnimationJobTick, StartsFromTheAddOnOrWithoutWaitingSendNothing) {
    QuietSwitches quiet;
    // In the first row the add-on gave the start itself, in the second the job never waited for
    // one. Either way an announcement would tell the add-on about a start it didn't need to hear
    // of.
    const struct {
        const char* name;
        bool wait_for_start;
        bool started;
    } cases[] = {{"started by an animation_start message", true, true}, {"not waiting", false, false}};
    for (const auto& c : cases) {
        AppState app = default_app_state();
        AddOn add_on(app);
        auto job = landed_waiting_job();
        job->wait_for_start = c.wait_for_start;
        job->started = c.started;
        app.animation = job;
        RunDouble run = settled_run(app, 40);
        ready_to_play(app, *job);
        const std::string out = tick(app);
        EXPECT_EQ(out.find("waiting for the start"), std::string::npos) << c.name;
        EXPECT_EQ(app.animation, job) << c.name;
        // Whatever the add-on reads next is the failure sent now, so the tick sent nothing.
        ::testing::internal::CaptureStdout();
        fail_animation_job(app, "end");
        ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(add_on.next(), R"({"id":null,"message":"end","type":"error"})") << c.name;
    }
}

TEST(AnimationJobTick, StartAndCancelInOneTickStartThenFailTheJob) {
    QuietSwitches quiet;
    AppState app = default_app_state();
    AddOn add_on(app);
    app.animation = landed_waiting_job();
    RunDouble run = settled_run(app, 40);
    // Both flags are set before the job's first tick, so one tick has to announce, start and
    // cancel it. The add-on must read the three messages in that order, or it would get an error
    // for a job it had not heard of.
    app.record_animation_requested = true;
    app.drop_animation_requested = true;
    set_moving_parts({MovingPart{}});

    const std::string out = tick(app);
    EXPECT_EQ(add_on.next(), R"({"animation_id":"a1","frames":3,"id":null,"type":"animation_ready"})");
    EXPECT_EQ(add_on.next(), R"({"animation_id":"a1","id":null,"type":"animation_started"})");
    EXPECT_EQ(add_on.next(), R"({"id":null,"message":"Animation cancelled in kestrum.","type":"error"})");
    EXPECT_NE(out.find("Animation cancelled in kestrum.\n"), std::string::npos) << out;
    // This cancel goes the way of a failure and empties the slot at once. A job that is already
    // playing is only marked as ended and leaves the slot on a later tick.
    EXPECT_EQ(app.animation, nullptr);
    EXPECT_EQ(app.status_message, "Animation cancelled in kestrum.");
    EXPECT_FALSE(app.loaded_animation.has_value());
    EXPECT_FALSE(app.drop_animation_requested);
    EXPECT_TRUE(moving_parts_snapshot().empty());
}

TEST(AnimationJobTick, AwaitedUpdatesLandByTheirOwnRule) {
    QuietSwitches quiet;
    const std::shared_ptr<const TriangleMesh> awaited = cube_mesh();
    // Same shape as the awaited mesh but another generation, so a landing that only looked at the
    // geometry or at the count would wrongly accept it.
    const std::shared_ptr<const TriangleMesh> other = cube_mesh();
    // A new run has landed when its step is below the queue step, as 40 is below 100, or above 0
    // if the queue step was 0. Step 150 or 100 against 100 is still the old run. An update needs
    // both a count above the remembered 5 and the awaited mesh as the last one applied.
    const struct {
        const char* name;
        PendingUpdateKind kind;
        std::uint64_t queue_step;
        std::uint64_t step;
        std::uint64_t landed_count;
        std::shared_ptr<const TriangleMesh> landed_mesh;
        bool lands;
    } cases[] = {
        {"new run, no solver at queue time, run at 0", PendingUpdateKind::NewRunAwaited, 0, 0, 0, nullptr, false},
        {"new run, no solver at queue time, run stepping", PendingUpdateKind::NewRunAwaited, 0, 1, 0, nullptr, true},
        {"new run, the old run steps on", PendingUpdateKind::NewRunAwaited, 100, 150, 0, nullptr, false},
        {"new run, the old run at the queue step", PendingUpdateKind::NewRunAwaited, 100, 100, 0, nullptr, false},
        {"new run, restarted below the queue step", PendingUpdateKind::NewRunAwaited, 100, 40, 0, nullptr, true},
        {"update of the awaited mesh", PendingUpdateKind::UpdateAwaited, 0, 90, 6, awaited, true},
        {"update count not past the remembered one", PendingUpdateKind::UpdateAwaited, 0, 90, 5, awaited, false},
        {"update of another mesh", PendingUpdateKind::UpdateAwaited, 0, 90, 6, other, false},
        {"no update landed at all", PendingUpdateKind::UpdateAwaited, 0, 90, 6, nullptr, false},
    };
    for (const auto& c : cases) {
        AppState app = default_app_state();
        auto job = playing_job();
        job->frame_start = 1;
        job->positions_per_frame = 2;
        job->position_count = 6;
        // Repeated because the count was raised to 6: with the old value of 3 the tick would still
        // have positions to request.
        job->next_position = 6;
        job->pending_kind = c.kind;
        job->pending_position = 3;
        job->pending_model = awaited->generation.value();
        job->pending_count = 5;
        job->queue_step = c.queue_step;
        app.animation = job;
        RunDouble run = settled_run(app, c.step);
        app.solver->model_applied_count = c.landed_count;
        app.solver->model_applied_step = 88;
        // Without a mesh the handle keeps no applied model at all, and the tick has to cope with
        // that even though the count has grown.
        if (c.landed_mesh) app.solver->last_model_applied = AppliedModel{c.landed_mesh, true};
        app.status_message = "before";
        tick(app);
        EXPECT_EQ(job->pending_kind == PendingUpdateKind::Nothing, c.lands) << c.name;
        if (!c.lands) {
            EXPECT_EQ(app.status_message, "before") << c.name;
            continue;
        }
        EXPECT_EQ(job->landed_position, 3u) << c.name;
        // An update landed at the step the solver reports for it, 88, even though the run has gone
        // on to 90. For a new run the step seen at the landing is taken.
        EXPECT_EQ(job->landed_step, c.kind == PendingUpdateKind::UpdateAwaited ? 88u : c.step) << c.name;
        // Position 3 with two positions a frame is Blender frame 1 + 1; the last (5) is 1 + 2.
        EXPECT_EQ(app.status_message, "Animation: frame 2 of 3") << c.name;
    }
}

TEST(AnimationJobTick, ALandingPostsThePiecesAndTheMatricesOfThePositionShown) {
    QuietSwitches quiet;
    AppState app = default_app_state();
    auto job = landed_waiting_job();
    // The run stands at step 10 and no queue step is set, so the first tick sees the new run as
    // landed and takes over what waits for it.
    job->pending_kind = PendingUpdateKind::NewRunAwaited;
    job->view_matrix_frame = 2;
    job->pending_view = std::vector<ViewPiece>{ViewPiece{4, std::vector<float>(18, 1.0f)}};
    app.animation = job;
    RunDouble run = settled_run(app, 10);
    tick(app);
    // The landing takes the frame and the pieces out of the job. They reach the app's moving parts
    // only with the separate call to post_animation_view_caches, so that call has to follow the
    // tick.
    EXPECT_FALSE(job->view_matrix_frame.has_value());
    EXPECT_FALSE(job->pending_view.has_value());

    post_animation_view_caches(app);
    ASSERT_TRUE(app.moving_parts);
    ASSERT_TRUE(app.moving_parts->matrices.has_value());
    ASSERT_EQ(app.moving_parts->matrices->size(), 1u);
    // Entry 3 is the x shift of the only object, 0.1 * 2 at position 2. Doubling is exact in
    // floating point, so the comparison needs no tolerance.
    EXPECT_EQ((*app.moving_parts->matrices)[0][3], 0.2) << "the matrix at position 2";
    ASSERT_TRUE(app.moving_parts->pieces.has_value());
    EXPECT_EQ((*app.moving_parts->pieces)[0].first, 4u);
    EXPECT_FALSE(app.moving_parts->view.has_value()) << "no 3D view: no view state";

    // Taken once: the next frame posts nothing new.
    app.moving_parts->matrices.reset();
    post_animation_view_caches(app);
    EXPECT_FALSE(app.moving_parts->matrices.has_value());
}

TEST(AnimationJobTick, TheMovingPartsViewIsMadeOnceForItsMeshPair) {
    QuietSwitches quiet;
    auto gpu = test::open_test_device();
    if (!gpu) KESTRUM_MISSING_GPU(gpu.error().message);
    AppState app = default_app_state();
    app.model_view = ModelView{gpu->device, gpu->queue, {}, {}, 0};
    app.scene_source = SceneSource{};
    app.scene_source->shared_mesh = cube_mesh();
    const auto landing_job = [&] {
        auto job = landed_waiting_job();
        // The job's base is the scene's own mesh, so each job made here has the same mesh pair,
        // and that pair is what decides whether a view must be made.
        job->base = app.scene_source->shared_mesh;
        job->pending_kind = PendingUpdateKind::NewRunAwaited;
        job->view_matrix_frame = 1;
        return job;
    };

    // Up and front on one axis: the placement's refusal is printed and no state is kept.
    ASSERT_TRUE(app.settings.up.set("+y"));
    app.animation = landing_job();
    RunDouble run = settled_run(app, 10);
    std::string out = tick(app);
    EXPECT_NE(out.find("Animation: moving parts on screen by matrices not possible ("), std::string::npos) << out;
    post_animation_view_caches(app);
    ASSERT_TRUE(app.moving_parts);
    EXPECT_FALSE(app.moving_parts->view.has_value());
    // The matrices don't depend on the view: a refused placement drops the view state alone.
    EXPECT_TRUE(app.moving_parts->matrices.has_value()) << "the matrices go to the view in every case";

    ASSERT_TRUE(app.settings.up.set("+z"));
    // The mesh pair is the one just refused, yet the view is made this time. A refusal must
    // therefore not be remembered as done for the pair, or correcting the axis would have no
    // effect.
    auto job = landing_job();
    app.animation = job;
    out = tick(app);
    EXPECT_EQ(out.find("not possible"), std::string::npos) << out;
    post_animation_view_caches(app);
    ASSERT_TRUE(app.moving_parts->view.has_value()) << out;
    EXPECT_EQ(app.moving_parts->view->spans.size(), 1u);
    EXPECT_EQ(app.moving_parts->view->total, 2u);
    EXPECT_TRUE(anim_cache_key_matches(app.scene_source->shared_mesh->generation.value(), job->base->generation.value()));

    // The same pair again: the state stands and is not made anew.
    app.moving_parts->view.reset();
    app.animation = landing_job();
    out = tick(app);
    EXPECT_EQ(out.find("Animation: moving parts on screen by matrices:"), std::string::npos) << out;
    post_animation_view_caches(app);
    EXPECT_FALSE(app.moving_parts->view.has_value());
}

TEST(AnimationJobTick, AnAxisTextOtherThanSignAndLetterIsRefused) {
    auto gpu = test::open_test_device();
    if (!gpu) KESTRUM_MISSING_GPU(gpu.error().message);
    const ModelView view{gpu->device, gpu->queue, {}, {}, 0};
    const auto job = landed_waiting_job();
    const TriangleMesh cube = *cube_mesh();
    // No sign, a capital letter, one letter too many and no text at all. The front axis is valid
    // in these calls, so the refusal comes from the up axis.
    for (const char* up : {"y", "+Y", "+yy", ""}) {
        auto made = moving_parts_view(view, cube, *job, "1", up, "-x");
        ASSERT_FALSE(made.has_value()) << up;
        EXPECT_EQ(made.error(), "axis must be +x, -x, +y, -y, +z or -z") << up;
    }
    // The other way round: up is valid and the front axis lacks its sign, so both texts are
    // checked.
    EXPECT_FALSE(moving_parts_view(view, cube, *job, "1", "+z", "x").has_value());
}

// A finished prefetch worker of `position` in the job.
void add_finished_prefetch(AnimationJob& job, std::uint64_t position) {
    // The worker only returns a ready mesh. The loop below waits until it has finished, because
    // the test is about a tick that finds finished work.
    auto worker = WatchedWorker<PreparedPosition>::start([] {
        PreparedPosition prepared;
        prepared.posed = cube_mesh();
        return prepared;
    });
    while (!worker.finished()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    job.prefetch_workers.push_back(PrefetchWorker{position, std::move(worker)});
}

TEST(AnimationJobTick, FinishedPrefetchWorkersHandTheirPositionToTheSolver) {
    QuietSwitches quiet;
    const struct {
        const char* name;
        bool own_process;
        bool channel_closed;
        std::string out;
    } cases[] = {
        {"in-process solver", false, false, ""},
        {"separate solver", true, false, "Animation: frame 7 not built ahead: the solver runs in its own process\n"},
        {"closed channel", false, true, "Animation: frame 7 not built ahead: Solver connection closed.\n"},
    };
    for (const auto& c : cases) {
        AppState app = default_app_state();
        auto job = playing_job();
        job->position_count = 10;
        job->next_position = 10;  // the last position is due at 140, after the run's step
        job->playback_start_step = 100;
        job->steps_per_position = 4.0;
        add_finished_prefetch(*job, 7);
        app.animation = job;
        // Held in an optional so that a case can destroy the receiver early, which closes the
        // command channel while the solver handle stays in place.
        std::optional<RunDouble> run = settled_run(app, 120);
        // A handle without an in-process command channel stands for a solver in its own process,
        // which can't be given a prepared mesh.
        if (c.own_process) app.solver->transport.commands.reset();
        if (c.channel_closed) run.reset();
        EXPECT_EQ(tick(app), c.out) << c.name;
        // The worker leaves the list whether or not its position could be handed over, so a failed
        // hand-over is reported once and not on each tick.
        EXPECT_TRUE(job->prefetch_workers.empty()) << c.name;
        if (c.own_process || c.channel_closed) continue;
        auto command = run->commands.try_recv();
        ASSERT_TRUE(command.has_value()) << c.name;
        // The pointer is null if the command is of another kind, so the assertion below checks the
        // kind of the command as well as its content.
        auto* request = std::get_if<std::unique_ptr<ModelUpdateRequest>>(&*command);
        ASSERT_TRUE(request && *request) << c.name;
        EXPECT_EQ((*request)->mesh->triangles.size(), 12u);
        // Due at 100 + 2 × round(4 × 7 / 2).
        EXPECT_EQ((*request)->step, 128u);
    }
}

TEST(AnimationJobTick, CancelAtZeroEndsAPlayingJobOnItsFirstTick) {
    QuietSwitches quiet;
    ScopedEnv cancel_at("KESTRUM_TEST_CANCEL_AT", "0");
    AppState app = default_app_state();
    auto job = playing_job();
    job->landed_position = 0;
    app.animation = job;
    RunDouble run = settled_run(app, 200);
    // The step limit and the cap at 300 belong to the playback. They are set here to show that the
    // cancel lifts both, since the run would otherwise stop at step 300 with no job left to move
    // it on.
    app.solver->anim_limit = true;
    app.solver->step_cap = 300;
    set_moving_parts({MovingPart{}});
    set_animation_sweep_box(SweepBox{{0, 0, 0}, {1, 1, 1}});

    // The landed position 0 already reaches the cancel position 0, so the first tick cancels at
    // the run's current step.
    EXPECT_EQ(tick(app), "Animation cancelled in kestrum at step 200 (frame 0)\n");
    EXPECT_EQ(app.animation, job) << "the ended job waits for its end in the slot";
    EXPECT_TRUE(job->ended);
    EXPECT_TRUE(job->cancelled);
    EXPECT_FALSE(app.animation_playing);
    EXPECT_FALSE(app.drop_animation_requested);
    EXPECT_EQ(app.status_message, "Animation cancelled · the recording so far is discarded");
    EXPECT_TRUE(moving_parts_snapshot().empty());
    EXPECT_FALSE(animation_sweep_box().has_value());
    EXPECT_FALSE(app.solver->anim_limit);
    EXPECT_FALSE(app.solver->step_cap.has_value());
    // The cancelled motion has disturbed the flow, so settling counts from step 200 and not from
    // the start of the run.
    EXPECT_EQ(app.solver->frame_start_step, 200u) << "settling starts anew at the cancel step";

    // Not cancelled twice: with no recording to wait for, the next tick ends it.
    EXPECT_EQ(tick(app), "Animation cancelled: recording discarded\n");
    EXPECT_EQ(app.animation, nullptr);
}

TEST(AnimationJobTick, TheTestPauseIsPressedOnceAndReportsTheStandstill) {
    QuietSwitches quiet;
    // Takes effect once the landed position reaches 2: the tick at position 1 prints nothing, the
    // one at position 2 presses the pause.
    ScopedEnv pause_at("KESTRUM_TEST_PAUSE_AT", "+2");
    ScopedEnv resume("KESTRUM_TEST_RESUME", "");
    AppState app = default_app_state();
    auto job = playing_job();
    job->landed_position = 1;
    app.animation = job;
    RunDouble run = settled_run(app, 50);
    app.run_wanted = true;

    EXPECT_EQ(tick(app), "") << "frame 1 is before the pause";
    job->landed_position = 2;
    // A batch of 8 steps is still with the solver when the pause is pressed, so the run moves from
    // step 50 to 58 before it can stand still.
    app.solver->outstanding = {8};
    EXPECT_EQ(tick(app, kT0), "Test: Pause pressed at frame 2 (step 50)\n");
    EXPECT_FALSE(app.run_wanted);
    EXPECT_EQ(tick(app, kT0 + std::chrono::milliseconds(10)), "") << "steps still in flight";
    app.solver->outstanding.clear();
    // Two conditions must hold for a standstill: no batch in flight, and the same step on two
    // ticks in a row. The tick at 20 ms sees 58 for the first time, so the report has to wait for
    // the next one.
    app.solver->last_step = 58;
    EXPECT_EQ(tick(app, kT0 + std::chrono::milliseconds(20)), "") << "the step moved since";
    // The 37 ms count from the press at kT0 and not from the tick at which the step last changed.
    EXPECT_EQ(tick(app, kT0 + std::chrono::milliseconds(37)), "Test: solver stands still 37 ms after Pause (step 58)\n");
    EXPECT_TRUE(app.run_wanted) << "resumed";

    // Position 3 is past the pause position as well, so only the memory of the earlier press keeps
    // the resumed run from being paused again.
    job->landed_position = 3;
    EXPECT_EQ(tick(app, kT0 + std::chrono::milliseconds(50)), "") << "a pause is pressed once";
    EXPECT_TRUE(app.run_wanted);
}

}  // namespace
}  // namespace kestrum
