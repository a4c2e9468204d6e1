// The playback of an animation through the job's tick: the start turns Blender frames into
// positions on the run's time step, then one position at a time goes to the solver for its
// due step (skipped where nothing moved), the stride follows the build time, the finish waits
// for the last position's step, and the run is held at the next position's step. The solver
// handle is a double whose step, grid and landed updates the tests set.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/link/animation_job.hpp"
#include "app/link/animation_job_failure.hpp"
#include "app/link/animation_job_tick.hpp"
#include "app/link/blender_model_load.hpp"
#include "app/link/link_message_handling.hpp"
#include "app/link/animation_playback.hpp"
#include "app/record/video_capture.hpp"
#include "app/shell/app_state.hpp"
#include "app/sim/application_tick.hpp"
#include "app/sim/solver_handle.hpp"
#include "core/diagnostic_logs.hpp"
#include "core/shared_state.hpp"
#include "lbm/soft_start.hpp"
#include "link/animation_matrices.hpp"
#include "link/link_app_fixtures.hpp"
#include "link/pose_fixtures.hpp"
#include "support/fresh_process.hpp"
#include "support/scoped_env.hpp"
#include "support/voxel_fixtures.hpp"

namespace kestrum {
namespace {

using test::translation;

// Coarse cells of 2^-7 m, a lattice inflow of 1/8 and a wind of 3.6 km/h (1 m/s): one coarse
// step lasts 2^-10 s and a half finest cell of a one-level run is 2^-8 m, all exact.
constexpr double kCellM = 0.0078125;
constexpr double kLatticeSpeed = 0.125;
// From the inflow, cell and wind: 0.125 × 0.0078125 m / 1 m/s = 0.0009765625 s. Being a power of
// two, it divides out of the frame times below without rounding.
constexpr double kStepSeconds = 0.0009765625;
constexpr double kHalfCell = kCellM / 2.0;

// Declared first in a test so that switches set in the developer's shell cannot change the printed
// lines or the skipping. A test that wants one of them declares its own ScopedEnv afterwards.
struct QuietSwitches {
    ScopedEnv pause{"KESTRUM_TEST_PAUSE_AT", nullptr};
    ScopedEnv cancel{"KESTRUM_TEST_CANCEL_AT", nullptr};
    ScopedEnv no_skip{"KESTRUM_NO_SKIP", nullptr};
    ScopedEnv ram{"KESTRUM_RAM_LOG", nullptr};
    ScopedEnv pose_time{"KESTRUM_POSE_TIME", nullptr};
};

// Returns what one tick printed. Only one stdout capture can be open at a time in GoogleTest, so
// nothing called around this may hold another.
std::string tick(AppState& app) {
    ::testing::internal::CaptureStdout();
    tick_animation_job(app);
    return ::testing::internal::GetCapturedStdout();
}

// Needs a solver in place, so it comes after fake_run. Stats that already exist are kept; only a
// missing one is created, in the averaging phase.
void run_at(AppState& app, std::uint64_t step) {
    app.solver->batch_seen = true;
    app.solver->last_step = step;
    if (!app.solver->stats) app.solver->stats.emplace().phase = RunPhase::Averaging;
}

// A run of `levels` levels whose grid gives the step above, at `step` with `in_flight` steps
// asked for.
Receiver<SolverCommand> gridded_run(AppState& app, std::uint64_t step, std::uint64_t in_flight) {
    Receiver<SolverCommand> commands = fake_run(app);
    // 3.6 km/h is 1 m/s. Together with the cell size and inflow set below it yields kStepSeconds
    // when the start works out the run's time step.
    app.solver->args = {"--solver=fast", "--speed-kmh=3.6"};
    ModelViews views;
    views.levels.resize(1);
    views.cell_size = kCellM;
    views.lattice_inflow_velocity = kLatticeSpeed;
    app.solver->views = ViewsCopy{std::move(views), 1};
    // The steps in flight go in as a single batch; with zero the list is left as fake_run made it.
    if (in_flight > 0) app.solver->outstanding = {static_cast<std::uint32_t>(in_flight)};
    run_at(app, step);
    return commands;
}

// Three Blender frames of one object over a box at the origin: frames 0 and 1 stand, frame 2
// lies `jump` metres further along x. A job ready to start, not waiting.
std::shared_ptr<AnimationJob> startable_job(double steps_per_frame, double jump, bool from_rest) {
    auto job = std::make_shared<AnimationJob>();
    job->pending_kind = PendingUpdateKind::Nothing;
    job->gpu_window_state = GpuWindowState::Done;
    job->position_count = 3;
    // Frame time is given in coarse steps: 100 steps make 0.09765625 s, which the start divides by
    // the step length to get exactly 100 back.
    job->flow_seconds_per_position = steps_per_frame * kStepSeconds;
    job->from_rest = from_rest;
    // Frames 0 and 1 are equal on purpose, so the first position after the start stands still and
    // is skipped instead of requested. The jump between frames 1 and 2 alone sets the largest
    // step.
    job->moving_objects = {MovingObject{0, 2, {translation(0, 0, 0), translation(0, 0, 0), translation(jump, 0, 0)}}};
    job->rest_boxes = {SweepBox{{0, 0, 0}, {0.2, 0.2, 0.2}}};
    job->part_numbers = {0};
    return job;
}

TEST(AnimationPlaybackTick, TheStartCutsFramesAddsStillFramesAndStartsOnAnEvenStep) {
    QuietSwitches quiet;
    // The override is shared by the whole process: it fixes the ramp at 1600 steps for the
    // expected lines and goes back to 0 after the cases.
    ramp_steps_override.store(1600);
    // In the first case ⌊100 / 32⌋ = 3 spans limit the 10 half cells, so two intervals give 2 × 3
    // + 1 = 7 positions, and 1001 + 2 rounds up to start step 1004. The printed line names the
    // current step 1001, not that start. In the fourth, ⌈1599 / 400⌉ = 4 still frames join the 3
    // given ones, which makes 7.
    const struct {
        const char* name;
        double steps_per_frame;
        double half_cells;  // largest step
        bool from_rest;
        std::uint64_t step, in_flight;
        std::uint64_t positions_per_frame, position_count, start, last_frame;
        std::string lines;
    } cases[] = {
        {"100 steps a frame, a step of 10 half cells: 3 spans", 100.0, 10.0, false, 1001, 2, 3, 7, 1004, 3,
         "Animation: 3 position(s) per Blender frame (largest step 39.1 mm, finest cell 7.8 mm)\n"
         "Animation: playback from step 1001 · 33.3 coarse steps per frame (dt 0.001 s)\n"},
        {"20 steps a frame: under one span", 20.0, 10.0, false, 1000, 0, 1, 3, 1000, 3,
         "Animation: 1 position(s) per Blender frame (largest step 39.1 mm, finest cell 7.8 mm)\n"
         "Animation: playback from step 1000 · 20.0 coarse steps per frame (dt 0.001 s)\n"},
        {"1000 half cells in 10000 steps: capped at 64", 10000.0, 1000.0, false, 1000, 1, 64, 129, 1002, 3,
         "Animation: 64 position(s) per Blender frame (largest step 3906.2 mm, finest cell 7.8 mm)\n"
         "Animation: playback from step 1000 · 156.2 coarse steps per frame (dt 0.001 s)\n"},
        {"from rest at step 1 with 400 steps a frame: 4 still frames", 400.0, 1.0, true, 1, 0, 1, 7, 2, 7,
         "Animation: from air at rest, the wind rises over 1600 coarse steps (4 frame(s) in the first position)\n"
         "Animation: 1 position(s) per Blender frame (largest step 3.9 mm, finest cell 7.8 mm)\n"
         "Animation: playback from step 1 · 400.0 coarse steps per frame (dt 0.001 s)\n"},
        {"from rest with 1/8 step a frame: 12792 still frames cut to 10000", 0.125, 1.0, true, 1, 0, 1, 10003, 2, 10003,
         "Animation: from air at rest, the wind rises over 1600 coarse steps (10000 frame(s) in the first position)\n"
         "Animation: 1 position(s) per Blender frame (largest step 3.9 mm, finest cell 7.8 mm)\n"
         "Animation: playback from step 1 · 0.1 coarse steps per frame (dt 0.001 s)\n"},
    };
    for (const auto& c : cases) {
        AppState app = default_app_state();
        auto job = startable_job(c.steps_per_frame, c.half_cells * kHalfCell, c.from_rest);
        app.animation = job;
        Receiver<SolverCommand> commands = gridded_run(app, c.step, c.in_flight);
        // A single tick does both the start and the first position step, which is why the counters
        // below are already one position on.
        const std::string out = tick(app);
        EXPECT_EQ(out, c.lines) << c.name;
        ASSERT_EQ(app.animation, job) << c.name;
        EXPECT_EQ(job->state, AnimationJobState::Playing) << c.name;
        EXPECT_EQ(job->positions_per_frame, c.positions_per_frame) << c.name;
        EXPECT_EQ(job->position_count, c.position_count) << c.name;
        EXPECT_EQ(job->moving_objects[0].matrices.size(), c.position_count) << c.name;
        EXPECT_EQ(job->playback_start_step, std::optional<std::uint64_t>(c.start)) << c.name;
        // The first pose counts as landed at the start step itself; no update has to arrive for
        // position 0.
        EXPECT_EQ(job->landed_step, c.start) << c.name;
        EXPECT_EQ(job->landed_position, 0u) << c.name;
        EXPECT_DOUBLE_EQ(job->steps_per_position, c.steps_per_frame / static_cast<double>(c.positions_per_frame))
            << c.name;
        // The first position step ran in the same tick: position 1 stands like position 0.
        EXPECT_EQ(job->next_position, 2u) << c.name;
        EXPECT_EQ(job->skipped_count, 1u) << c.name;
        // The status counts Blender frames, not positions: the 129 positions of the third case
        // still read as 3 frames. Added still frames do count, as in the two cases from rest.
        EXPECT_EQ(app.status_message, "Animation: frame 1 of " + std::to_string(c.last_frame)) << c.name;
    }
    ramp_steps_override.store(0);
}

TEST(AnimationPlaybackTick, StillFramesRepeatTheFirstPoseInFrontOfTheMotion) {
    QuietSwitches quiet;
    ramp_steps_override.store(1600);
    AppState app = default_app_state();
    // 20 steps a frame: ⌈1599 / 20⌉ = 80 still frames, one position a frame.
    auto job = startable_job(20.0, 0.5, true);
    const AnimationMatrix first = translation(0, 0.3, 0);
    const AnimationMatrix second = translation(0.2, 0.3, 0);
    const AnimationMatrix last = translation(0.5, 0.3, 0);
    // The poses are off the origin, so still frames filled with an identity matrix instead of the
    // first pose would fail the comparison.
    job->moving_objects[0].matrices = {first, second, last};
    app.animation = job;
    Receiver<SolverCommand> commands = gridded_run(app, 1, 0);
    tick(app);
    // Reset straight after the tick, before the first ASSERT, which would leave the test early on
    // failure and carry the override into later tests.
    ramp_steps_override.store(0);
    const std::vector<AnimationMatrix>& m = job->moving_objects[0].matrices;
    ASSERT_EQ(m.size(), 83u);
    EXPECT_EQ(job->position_count, 83u);
    // The 80 copies go in front, so the given first frame now sits at index 80. That makes 81
    // equal matrices, followed by the two moving frames at 81 and 82.
    for (std::size_t q = 0; q <= 80; ++q) EXPECT_EQ(m[q], first) << q;
    EXPECT_EQ(m[81], second);
    EXPECT_EQ(m[82], last);
    EXPECT_EQ(job->skipped_count, 1u) << "position 1 is a still copy";
}

TEST(AnimationPlaybackTick, AnUnknownTimeStepFailsTheJob) {
    QuietSwitches quiet;
    AppState app = default_app_state();
    app.animation = startable_job(100.0, 0.1, false);
    Receiver<SolverCommand> commands = gridded_run(app, 1000, 0);
    app.solver->views.reset();  // no grid yet: no cell size, no inflow
    const std::string out = tick(app);
    // The same text goes to the log, with a line break, and to the status without one. The job
    // leaves its slot at once instead of waiting for a grid.
    EXPECT_EQ(out, "Animation: the time step of this run is unknown.\n");
    EXPECT_EQ(app.animation, nullptr);
    EXPECT_EQ(app.status_message, "Animation: the time step of this run is unknown.");
}

// A playing job of the posing scene whose positions go by matrices: from step 1000, 10 steps
// a position, `per_frame` positions a Blender frame.
struct Playing {
    // The job is shared with the window's app. The window is declared after it and so is destroyed
    // first, while the job it was built from still exists.
    std::shared_ptr<AnimationJob> job;
    std::unique_ptr<test::PosingWindow> window;
};

// Sets by hand the fields the start would have written, so the tests begin in mid-playback with
// known numbers: position q is due at 1000 + 10 × q.
Playing playing_by_matrices(AnimationJob job, std::uint64_t per_frame) {
    job.state = AnimationJobState::Playing;
    job.playback_start_step = 1000;
    job.steps_per_position = 10.0;
    job.landed_step = 1000;
    job.positions_per_frame = per_frame;
    // The job moves to the heap before the window is built from it, so its address stays the same
    // when the pair is returned.
    Playing playing{std::make_shared<AnimationJob>(std::move(job)), nullptr};
    playing.window = std::make_unique<test::PosingWindow>(*playing.job);
    playing.window->app.animation = playing.job;
    run_at(playing.window->app, 1000);
    return playing;
}

// The run takes the awaited pose at its due step; returns that step (0 without a pose).
std::uint64_t land_pose(Playing& p) {
    // Taking the pose empties the window's slot, so a second call without a new request returns 0.
    std::unique_ptr<PoseJob> pose = p.window->take_pose();
    if (!pose) return 0;
    SolverHandle& solver = *p.window->app.solver;
    // Plays the run's side of a landing: the count goes up, step and mesh say what landed, and
    // run_at moves the run to the same step. The next tick can then see the update as arrived and
    // go on to another position.
    solver.model_applied_count += 1;
    solver.model_applied_step = pose->apply_at_step.value_or(0);
    solver.last_model_applied = AppliedModel{pose->mesh, true};
    run_at(p.window->app, solver.model_applied_step);
    return solver.model_applied_step;
}

TEST(AnimationPlaybackTick, TheStrideFollowsTheBuildTimeAndTheLastRequestIsTheLastPosition) {
    QuietSwitches quiet;
    // A process-wide value in microseconds, here 50 ms; it is set back to 0 at the end so that
    // later tests start without a measured build.
    last_position_build_us.store(50000);
    Playing p = playing_by_matrices(test::posing_job(10), 4);
    AnimationJob& job = *p.job;
    AppState& app = p.window->app;
    // At 1000 steps a second, the 10 steps of a position last 10 ms, the figure the stride line
    // prints.
    job.steps_per_second = 1000.0;  // a position runs 10 ms

    // No request yet: the stride stays.
    std::string out = tick(app);
    EXPECT_NE(out.find("Animation: frame 1 by matrices in "), std::string::npos) << out;
    EXPECT_NE(out.find(" ms, requested at step 1000 for step 1010 (+0 in flight; frame 1 landed at step 1000)\n"),
              std::string::npos) << out;
    EXPECT_EQ(land_pose(p), 1010u);

    // 50 ms of build against 10 ms of run: ⌈5.5⌉ = 6, limited to the 4 positions of a frame.
    out = tick(app);
    EXPECT_EQ(out.find("Animation: build 50 ms, a position runs 10 ms -> every 4 position(s)\n"), 0u) << out;
    // A stride of 4 from next position 2 asks for 2 + 3 = 5; positions 2 to 4 are passed over. Its
    // due step is 1000 + 5 × 10 = 1050.
    EXPECT_EQ(job.last_requested, 5u);
    EXPECT_EQ(land_pose(p), 1050u);

    // The stride stands: no line; the request stops at the last position, not at 9 + 3.
    out = tick(app);
    EXPECT_EQ(out.find("Animation: build"), std::string::npos) << out;
    // From next position 6 the stride gives 6 + 3 = 9, the last of the ten positions. Next is then
    // 10, the position count, so nothing is left to ask for.
    EXPECT_EQ(job.last_requested, 9u);
    EXPECT_EQ(job.next_position, 10u);
    EXPECT_EQ(land_pose(p), 1090u);

    // A faster build asks for every second position again.
    job.next_position = 6;
    last_position_build_us.store(10000);
    out = tick(app);
    EXPECT_EQ(out.find("Animation: build 10 ms, a position runs 10 ms -> every 2 position(s)\n"), 0u) << out;
    EXPECT_EQ(job.stride, 2u);
    EXPECT_EQ(job.last_requested, 7u);
    // The four requests are 1, 5, 9 and 7, each by matrices, so both counters agree.
    EXPECT_EQ(job.requested_count, 4u);
    EXPECT_EQ(job.matrices_count, 4u);
    last_position_build_us.store(0);
    // The last requested pose was never taken and would otherwise stay behind for the next test.
    test::clear_pending_poses();
}

// Positions 0 and 1 apart, then standing to the end.
AnimationJob job_with_still_tail(std::uint64_t positions) {
    AnimationJob job = test::posing_job(positions);
    for (MovingObject& object : job.moving_objects) {
        // Copies position 1 over the rest, so only the step from 0 to 1 moves. With two positions
        // or fewer the loop does nothing.
        for (std::uint64_t q = 2; q < positions; ++q) object.matrices[q] = object.matrices[1];
    }
    return job;
}

TEST(AnimationPlaybackTick, AStillTailIsSkippedAndTheFinishComesAtTheStepOfPositionP) {
    QuietSwitches quiet;
    Playing p = playing_by_matrices(job_with_still_tail(6), 1);
    AnimationJob& job = *p.job;
    AppState& app = p.window->app;
    // A model id and the animation limit are set beforehand so that the checks after the finish
    // can see both being cleared.
    app.blender_model_id = std::make_shared<const nlohmann::json>("m1");
    app.solver->anim_limit = true;

    tick(app);
    EXPECT_EQ(land_pose(p), 1010u);
    // The run stays at step 1010 throughout: standing positions are passed one per tick without
    // waiting for their due steps and without a line in the log.
    for (std::uint64_t q = 2; q < 6; ++q) {
        EXPECT_EQ(tick(app), "") << q;
        EXPECT_EQ(job.next_position, q + 1);
        EXPECT_EQ(p.window->take_pose(), nullptr) << "a standing position is not requested";
    }
    EXPECT_EQ(job.skipped_count, 4u);

    // Position P = 6 is due at 1000 + 2 × round(6 × 10 / 2) = 1060.
    run_at(app, 1059);
    // With all positions handled, the job still waits out the last one's time. One step short of
    // 1060 it prints nothing and has not ended.
    EXPECT_EQ(tick(app), "");
    EXPECT_FALSE(job.ended);
    run_at(app, 1060);
    // Position 0 is the starting pose and is not counted, hence 5 positions: 1 built and 4
    // skipped. The status below counts all 6 frames.
    EXPECT_EQ(tick(app),
              "Animation finished at step 1060 (1 of 5 positions built, 1 by matrices, 4 skipped: nothing moved)\n");
    EXPECT_TRUE(job.ended);
    EXPECT_EQ(app.animation, p.job) << "the ended job waits in its slot for the end of the job";
    EXPECT_EQ(app.status_message, "Animation finished: 6 frames");
    EXPECT_EQ(app.blender_model_id, nullptr);
    EXPECT_TRUE(moving_parts_snapshot().empty());
    EXPECT_TRUE(animation_entries_snapshot().empty());
    EXPECT_FALSE(app.solver->anim_limit);
    EXPECT_EQ(app.solver->frame_start_step, 1060u) << "settling starts anew at the finish";
    EXPECT_EQ(tick(app), "") << "an ended job does not finish twice";
    test::clear_pending_poses();
}

TEST(AnimationPlaybackTick, WithoutSkippingAStandingPositionIsRequested) {
    QuietSwitches quiet;
    // Declared after the quiet set, so this value is the one in force during the ticks.
    ScopedEnv no_skip("KESTRUM_NO_SKIP", "");
    Playing p = playing_by_matrices(job_with_still_tail(4), 1);
    tick(p.window->app);
    EXPECT_EQ(land_pose(p), 1010u);
    tick(p.window->app);
    // Positions 1 and 2 hold the same pose, yet 2 is requested and lands at its own due step,
    // 1020.
    EXPECT_EQ(p.job->last_requested, 2u);
    EXPECT_EQ(p.job->skipped_count, 0u);
    EXPECT_EQ(land_pose(p), 1020u);
    test::clear_pending_poses();
}

// The window with the Blender cube loaded (one level of 50 mm cells) and a run held by the
// test at step 1000; a playing job moves the whole cube 20 mm along y per position, 10 steps
// a position from step 1000. Without a frontal image no position goes by matrices.
struct FullRouteWindow {
    AppState app = default_app_state();
    std::optional<Receiver<SolverCommand>> commands;
    std::shared_ptr<AnimationJob> job = std::make_shared<AnimationJob>();

    // The order matters: the model is loaded and its build finished before fake_run puts the
    // test's run in place, and run_at needs that run. The job takes its base mesh from the scene
    // only after the load.
    FullRouteWindow() {
        const nlohmann::json header = nlohmann::json::parse(R"({"settings":{"levels":1,"smallest_cell_mm":50}})");
        ::testing::internal::CaptureStdout();
        const auto loaded = load_blender_model(
            app, header, test::mesh_of(test::box_triangles({-0.5f, -0.5f, -0.5f}, {0.5f, 0.5f, 0.5f})), 12);
        ::testing::internal::GetCapturedStdout();
        EXPECT_TRUE(loaded.has_value());
        finish_build(app);
        commands = fake_run(app);
        run_at(app, 1000);
        job->base = app.scene_source->shared_mesh;
        job->header = header;
        job->header["type"] = "animation";
        job->moving_objects = {
            MovingObject{0, 12, {translation(0, 0, 0), translation(0, 0.02, 0), translation(0, 0.04, 0)}}};
        job->rest_boxes = {SweepBox{{-0.5, -0.5, -0.5}, {0.5, 0.5, 0.5}}};
        job->part_numbers = {0};
        job->position_count = 3;
        // With 10 steps a position this is the flow time of one position; as the job is already
        // playing, no start recomputes it.
        job->flow_seconds_per_position = 0.01;
        job->state = AnimationJobState::Playing;
        job->playback_start_step = 1000;
        job->steps_per_position = 10.0;
        job->landed_step = 1000;
        job->pending_kind = PendingUpdateKind::Nothing;
        app.animation = job;
    }
    // A live build waits for a run that takes its model; the run held here never does.
    ~FullRouteWindow() {
        // The run goes first, so that finish_build has no run left to wait for. The published
        // animation is shared by the process and is cleared last, or the next test would find this
        // cube in its snapshots.
        app.solver.reset();
        finish_build(app);
        clear_published_animation();
        // A position's timeline would go on into the next test's lines.
        end_startup_timeline("test window closed");
    }

    // Does not block. An empty queue gives null, and so does a command of another kind, which is
    // used up by the call.
    std::unique_ptr<ModelChange> take_change() {
        auto command = commands->try_recv();
        if (!command) return nullptr;
        auto* change = std::get_if<std::unique_ptr<ModelChange>>(&*command);
        return change ? std::move(*change) : nullptr;
    }
};

TEST(AnimationPlaybackTick, AFullModelIsHandedToTheRunningFlowForItsDueStep) {
    QuietSwitches quiet;
    FullRouteWindow w;
    // A leftover id is planted here so that the check below can show the position clearing it.
    link_side(w.app).domain_model_id = nlohmann::json("anim");
    // The cube moves 0.02 m along Blender's y, and the log shows it as a shift along x: the domain
    // uses other axes than the job's matrices. With one position a frame, position 1 is printed as
    // frame 2.
    const std::string out = tick(w.app);
    EXPECT_NE(out.find("domain kept, shift 0.0200 0.0000 0.0000 m, clearance 0.0000 m (animation frame)\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Animation: frame 2 requested at step 1000 for step 1010 (+0 in flight; frame 1 landed at "
                       "step 1000)\n"),
              std::string::npos)
        << out;
    ASSERT_EQ(w.app.animation, w.job);
    AnimationJob& job = *w.job;
    EXPECT_EQ(job.pending_kind, PendingUpdateKind::UpdateAwaited);
    EXPECT_EQ(job.pending_position, 1u);
    // The awaited update is known by the generation of the posed mesh, which is already the
    // scene's mesh although the run has not taken it yet.
    EXPECT_EQ(job.pending_model, std::optional<std::uint64_t>(w.app.scene_source->shared_mesh->generation.value()));
    EXPECT_EQ(job.next_position, 2u);
    EXPECT_EQ(job.requested_count, 1u);
    // Zero here against one request shows that the position went by the full model and not by
    // matrices.
    EXPECT_EQ(job.matrices_count, 0u);
    EXPECT_TRUE(job.prefetch_on);
    EXPECT_FALSE(link_side(w.app).domain_model_id.has_value());
    // The hand-over flag and its due step belong to the hand-over only; both are down again once
    // the tick returns.
    EXPECT_FALSE(w.app.animation_frame_hand_over);
    EXPECT_FALSE(w.app.animation_frame_due_step.has_value());
    // The status names the landed frame, still 1, while frame 2 is only requested.
    EXPECT_EQ(w.app.status_message, "Animation: frame 1 of 3");
    EXPECT_EQ(moving_parts_snapshot().size(), 1u);
    ASSERT_EQ(animation_entries_snapshot().size(), 1u);
    EXPECT_EQ(animation_entries_snapshot()[0].first, 0u);
    EXPECT_TRUE(window_sweep_box().has_value());

    std::unique_ptr<ModelChange> change = w.take_change();
    ASSERT_NE(change, nullptr);
    EXPECT_EQ(change->mesh, w.app.scene_source->shared_mesh) << "the posed model is the scene's model now";
    // Position 1 is due at 1000 + 1 × 10. The step travels with the model, so the run can take it
    // then and not on arrival.
    EXPECT_EQ(change->apply_at_step, std::optional<std::uint64_t>(1010));
}

TEST(AnimationPlaybackTick, AFrameThatCannotBeHandedOverStopsTheAnimation) {
    QuietSwitches quiet;
    const struct {
        const char* name;
        bool restart;
        std::string status;
    } cases[] = {
        {"the run's levels differ", true, "Animation stopped at frame 2: this model update restarts the run."},
        {"the settings are refused", false, "Animation stopped at frame 2: Unknown solver."},
    };
    for (const auto& c : cases) {
        FullRouteWindow w;
        if (c.restart) {
            // The job's header asks for one level; making the run look like a three-level one
            // means the update could only be applied by a restart, which a playing animation
            // refuses.
            for (std::string& arg : w.app.solver->args) {
                if (arg.starts_with("--levels=")) arg = "--levels=3";
            }
        } else {
            // Here the run is left alone and the refusal comes from reading the header, so its
            // message becomes the reason in the status.
            w.job->header["settings"] = nlohmann::json::parse(R"({"solver":"slow"})");
        }
        const std::string out = tick(w.app);
        // Both refusals end the job in the same tick and empty the published parts, with frame 2
        // named because position 1 was the one being handed over.
        EXPECT_EQ(w.app.animation, nullptr) << c.name;
        EXPECT_EQ(w.app.status_message, c.status) << c.name;
        EXPECT_NE(out.find(c.status + "\n"), std::string::npos) << c.name << ": " << out;
        EXPECT_TRUE(moving_parts_snapshot().empty()) << c.name;
    }
}

// The memory log reads its switch once per process: a position goes by the full model route
// in a fresh copy of this program, with the switch set and unset.
TEST(AnimationPlaybackFreshProcess, DISABLED_FullModelPosition) {
    // Carries the DISABLED_ prefix so that a normal run passes it by; the test below starts it by
    // name. It leaves out QuietSwitches, which would hide the memory switch given by the parent,
    // and calls the tick directly because a capture would keep the lines from the parent.
    FullRouteWindow w;
    tick_animation_job(w.app);
    EXPECT_EQ(w.job->pending_position, 1u);
}

TEST(AnimationPlaybackTick, TheMemoryLogFramesAFullModelPosition) {
    // A null value runs the child with the switch unset. The child's own result is checked too,
    // since a failed child could lack RAM lines for the wrong reason.
    const auto run = [](const char* value) {
        const test::FreshProcessOutput out = test::run_test_in_fresh_process(
            "AnimationPlaybackFreshProcess.DISABLED_FullModelPosition", {{"KESTRUM_RAM_LOG", value}});
        EXPECT_TRUE(out.passed) << out.out;
        return out.out;
    };
    EXPECT_EQ(run(nullptr).find("RAM "), std::string::npos);
    const std::string out = run("1");
    // The order shows the three moments of a position: before the frame is posed, after it, and
    // after the hand-over. The base mesh is listed at the first and again at the last.
    expect_in_order(out, {
        "RAM frame 2 before take_frame: ",
        "RAM   part source.mesh: ",
        "RAM   part animation.base (shared, ",
        "RAM   part static build handle held: ",
        "RAM frame 2 after take_frame: ",
        "(animation frame)\n",
        "Animation: frame 2 requested at step 1000 for step 1010",
        "RAM frame 2 handed over: ",
        "RAM   part animation.base (shared, ",
    });
}

TEST(AnimationPlaybackTick, AnyObjectMovesAfterLooksOnlyAtTheListedObjectsLaterMatrices) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<MovingObject> objects = {
        MovingObject{0, 1, {translation(0, 0, 0), translation(1, 0, 0), translation(1, 0, 0)}},
        MovingObject{1, 2, {translation(0, 0, 0), translation(0, 0, 0)}},
        MovingObject{2, 3, {translation(nan, 0, 0), translation(nan, 0, 0)}},
    };
    // The listed numbers are indexes into objects. Object 0 moves between 0 and 1 and then stands,
    // so it counts from position 0 but not from 1. With several listed, one that moves is enough,
    // and an empty list never moves.
    const struct {
        std::vector<std::uint64_t> listed;
        std::uint64_t position;
        bool moves;
    } cases[] = {
        {{0}, 0, true},   {{0}, 1, false}, {{0}, 2, false}, {{0}, 7, false},  // past its matrices: stands
        {{1}, 0, false},  {{1, 0}, 0, true}, {{2}, 0, true},                   // NaN never equals
        {{}, 0, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(any_object_moves_after(c.listed, objects, c.position), c.moves)
            << c.listed.size() << " objects from position " << c.position;
    }
}

TEST(AnimationPlaybackTick, SamePoseNeedsEveryObjectAtBothPositionsOrAtNeither) {
    // Object 1 has one matrix fewer than object 0, so position 2 exists for only one of them.
    // Taken alone at 5 and 3 it has no matrix at either, which counts as the same pose.
    const std::vector<MovingObject> objects = {
        MovingObject{0, 1, {translation(0, 0, 0), translation(0, 0, 0), translation(1, 0, 0)}},
        MovingObject{1, 2, {translation(0, 0, 0), translation(0, 0, 0)}},
    };
    EXPECT_TRUE(same_pose_at(objects, 1, 0));
    EXPECT_FALSE(same_pose_at(objects, 2, 1)) << "object 0 moved and object 1 has no matrix at 2";
    EXPECT_FALSE(same_pose_at(std::vector<MovingObject>{objects[1]}, 2, 1)) << "a matrix at only one of them";
    EXPECT_TRUE(same_pose_at(std::vector<MovingObject>{objects[1]}, 5, 3)) << "at neither";
}

TEST(AnimationPlaybackTick, TheRunStopsAtTheNextPositionOrTheVideoFrameWhicheverComesFirst) {
    // Position 3 is due at 1000 + 3 × 10 = 1030, but never earlier than two steps after the last
    // landing, hence 1042 after 1040. Video frames from 1010 next fall at 1022 and win; from 1024
    // the first falls at 1036 and the position wins.
    const struct {
        const char* name;
        bool playing;
        std::uint64_t landed_step;
        std::optional<std::uint64_t> video_base;  // video frames every 12 steps from here
        std::uint64_t acknowledged, in_flight;
        std::optional<std::uint64_t> cap;
        bool held;
    } cases[] = {
        {"position 3 at 10 steps each from 1000", true, 1000, std::nullopt, 1020, 0, 1030, false},
        {"steps asked reach it", true, 1000, std::nullopt, 1020, 10, 1030, true},
        {"the last landing + 2 is later", true, 1040, std::nullopt, 1020, 0, 1042, false},
        {"the video's frame comes first", true, 1000, 1010, 1020, 0, 1022, false},
        {"the position comes first", true, 1000, 1024, 1020, 0, 1030, false},
        {"no playing job: the video alone, nothing held", false, 1000, 1010, 1020, 20, 1022, false},
        {"neither", false, 1000, std::nullopt, 1020, 20, std::nullopt, false},
    };
    for (const auto& c : cases) {
        AppState app = default_app_state();
        Receiver<SolverCommand> commands = fake_run(app);
        run_at(app, c.acknowledged);
        if (c.in_flight > 0) app.solver->outstanding = {static_cast<std::uint32_t>(c.in_flight)};
        auto job = std::make_shared<AnimationJob>();
        // The job keeps the same numbers in both states, so the cases without playback show that
        // the state alone decides whether its position limits the run.
        job->state = c.playing ? AnimationJobState::Playing : AnimationJobState::Preparing;
        job->playback_start_step = 1000;
        job->steps_per_position = 10.0;
        job->landed_step = c.landed_step;
        job->pending_kind = PendingUpdateKind::UpdateAwaited;
        job->pending_position = 3;
        job->position_count = 10;
        app.animation = job;
        if (c.video_base) {
            app.video = std::make_shared<VideoRecorder>();
            app.video->timing = SimulationTime{12.0, *c.video_base, 1};
        }
        set_capture_step_limit(app);
        EXPECT_EQ(app.solver->step_cap, c.cap) << c.name;
        // Only a playing job marks the limit as the animation's and can hold the run: 1020 + 10
        // steps asked reach 1030 and hold it, while 1020 + 20 pass the video's 1022 without a
        // hold.
        EXPECT_EQ(app.solver->anim_limit, c.playing) << c.name;
        EXPECT_EQ(app.run_held, c.held) << c.name;
        EXPECT_EQ(capture_step_reached(app), c.held) << c.name;
    }
}

}  // namespace
}  // namespace kestrum
