/*
 * Checks the window's side of a solver run: how much work it requests, what speed it estimates,
 * how it stops the solver thread and which commands it sends for a new model or pose. Most tests
 * use a SolverHandle with no thread behind it; WiredHandle keeps the receiving end of the command
 * channel, so a test calls a function and then reads what was queued. The stop tests launch a real
 * thread with a small function in the solver's place, and the trace test reruns a disabled test in
 * a fresh process to read its output.
 */
#include "app/sim/solver_handle.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "app/sim/solver_thread.hpp"
#include "core/shared_state.hpp"
#include "support/fresh_process.hpp"

namespace kestrum {
namespace {

using namespace std::chrono_literals;

// A handle whose commands end in `commands` instead of a solver thread.
struct WiredHandle {
    SolverHandle handle;
    Receiver<SolverCommand> commands;

    WiredHandle() {
        auto [tx, rx] = make_channel<SolverCommand>();
        handle.transport.commands = std::move(tx);
        commands = std::move(rx);
    }

    // Empties the channel without waiting, so a second call returns just what was queued since the
    // first. std::get throws on any other command, so this suits tests that send nothing but
    // batches.
    std::vector<Batch> sent() {
        std::vector<Batch> batches;
        while (auto command = commands.try_recv()) batches.push_back(std::get<Batch>(*command));
        return batches;
    }
};

// One row sets the handle's state and the batch sizes it must lead to. The queued steps are
// last_step plus the sum of outstanding; ahead is the number of pending requests to fill up to,
// those already on their way included.
struct RequestCase {
    const char* name;
    std::uint64_t last_step;
    std::vector<std::uint32_t> outstanding;
    std::optional<std::uint64_t> cap;
    bool anim_limit;
    std::optional<double> rate;
    std::uint8_t ahead;
    std::vector<std::uint32_t> expected_steps;
};

// A batch is the smallest of the full 32 steps, the room under the cap and, with a rate known, the
// animation limit. Reaching the cap ends the filling early and still counts as success.
TEST(RequestBatch, StepsFollowTheCapAndTheAnimationLimit) {
    // Worked row: last_step 10 with 32 outstanding gives 42 queued steps, so a cap of 50 leaves 8.
    // After that batch the queue stands at 50 and no third request follows, although ahead is 3.
    const RequestCase cases[] = {
        {"no cap fills ahead with full batches", 0, {}, std::nullopt, false, std::nullopt, 3, {32, 32, 32}},
        {"requests already on their way count", 0, {32}, std::nullopt, false, std::nullopt, 2, {32}},
        {"cap equal to the queued steps holds", 64, {}, 64, false, std::nullopt, 2, {}},
        {"cap below the queued steps holds", 32, {32}, 40, false, std::nullopt, 3, {}},
        {"cap five above sends five, then holds", 64, {}, 69, false, std::nullopt, 2, {5}},
        {"cap counts the outstanding steps", 10, {32}, 50, false, std::nullopt, 3, {8}},
        {"animation at 100 steps/s", 0, {}, std::nullopt, true, 100.0, 1, {24}},
        {"animation at 10 steps/s", 0, {}, std::nullopt, true, 10.0, 1, {8}},
        {"animation at 1000 steps/s", 0, {}, std::nullopt, true, 1000.0, 1, {32}},
        {"animation limit below a cap", 0, {}, 5, true, 100.0, 1, {5}},
        {"animation limit without a rate", 0, {}, std::nullopt, true, std::nullopt, 1, {32}},
        {"animation limit off", 0, {}, std::nullopt, false, 10.0, 1, {32}},
    };
    for (const RequestCase& c : cases) {
        SCOPED_TRACE(c.name);
        WiredHandle wired;
        SolverHandle& h = wired.handle;
        h.last_step = c.last_step;
        h.outstanding.assign(c.outstanding.begin(), c.outstanding.end());
        // pending_requests counts the entries of outstanding, so the two are set together, and
        // request_batch must keep them equal.
        h.pending_requests = static_cast<std::uint8_t>(c.outstanding.size());
        h.step_cap = c.cap;
        h.anim_limit = c.anim_limit;
        h.rate = c.rate;
        ASSERT_TRUE(request_batch(h, true, std::nullopt, c.ahead).has_value());
        std::vector<std::uint32_t> steps;
        for (const Batch& batch : wired.sent()) steps.push_back(batch.steps);
        EXPECT_EQ(steps, c.expected_steps);
        EXPECT_EQ(h.pending_requests, c.outstanding.size() + c.expected_steps.size());
        EXPECT_EQ(h.outstanding.size(), h.pending_requests);
    }
}

TEST(RequestBatch, CarriesTheWindAndDoesNothingWhenDisabled) {
    WiredHandle wired;
    ASSERT_TRUE(request_batch(wired.handle, false, 120.0, 2).has_value());
    EXPECT_TRUE(wired.sent().empty());
    ASSERT_TRUE(request_batch(wired.handle, true, 120.0, 1).has_value());
    const auto sent = wired.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].wind_kmh, 120.0);
    // Taking the batch from the channel does not make it done: its 32 steps stay outstanding in
    // the handle. A null handle counts as no steps.
    EXPECT_EQ(outstanding_steps(&wired.handle), 32u);
    EXPECT_EQ(outstanding_steps(nullptr), 0u);
}

TEST(RequestBatch, AClosedConnectionIsAnError) {
    WiredHandle receiver_gone;
    { auto dropped = std::move(receiver_gone.commands); }
    const auto closed = request_batch(receiver_gone.handle, true, std::nullopt, 1);
    EXPECT_EQ(closed.error(), "Solver connection closed.");
    // A failed send must not be counted, or it would fill one of the places under ahead.
    EXPECT_EQ(receiver_gone.handle.pending_requests, 0);

    SolverHandle stopped;
    EXPECT_EQ(request_batch(stopped, true, std::nullopt, 1).error(), "Solver connection closed.");
}

TEST(AnimMinBatch, ReadsAnUnsignedNumberClampedToTwoToThirtyTwo) {
    // Unset or unreadable text falls back to 8, a negative number included. A readable number is
    // clamped, so 1 becomes 2 and 99 becomes 32, and a leading plus is accepted.
    const std::pair<std::optional<std::string_view>, std::uint32_t> cases[] = {
        {std::nullopt, 8}, {"1", 2}, {"99", 32}, {"-3", 8}, {"abc", 8}, {"+12", 12}, {"", 8}, {"16", 16},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text.value_or("(unset)"));
        EXPECT_EQ(anim_min_batch_from_text(text), expected);
    }
    // A higher minimum lifts slow animations; the limit stays even.
    EXPECT_EQ(animation_batch_limit(10.0, 2), 2u);
    // Evenness wins over the minimum, so 13 is rounded down to 12. The huge rate after it must end
    // at the upper limit rather than overflow the 32-bit count.
    EXPECT_EQ(animation_batch_limit(10.0, 13), 12u);
    EXPECT_EQ(animation_batch_limit(1e12, 8), 32u);
}

ModelViews views_with(double u, std::uint32_t cells_along_flow, std::size_t levels) {
    ModelViews views;
    views.lattice_inflow_velocity = u;
    views.coarse_dims = {cells_along_flow, 10, 10};
    views.levels.resize(levels);
    return views;
}

// A speed argument alone gives no estimate. With the views present and no ramp, the inflow speed
// comes from the views and the wind from the arguments.
TEST(RunEstimates, NeedTheLevelViews) {
    SolverHandle h;
    h.args = {"--speed-kmh=100"};
    EXPECT_EQ(estimated_inflow_speed(h), std::nullopt);
    EXPECT_EQ(current_wind_kmh(h), std::nullopt);
    h.views = ViewsCopy{views_with(0.05, 100, 1), 1};
    EXPECT_DOUBLE_EQ(*estimated_inflow_speed(h), 0.05);
    EXPECT_DOUBLE_EQ(*current_wind_kmh(h), 100.0);
    h.args = {"--speed-kmh=fast"};
    EXPECT_EQ(current_wind_kmh(h), std::nullopt);
}

TEST(RunEstimates, FollowTheWindowsRampAfterAWindChange) {
    SolverHandle h;
    h.args = {"--solver=fast", "--speed-kmh=100"};
    h.views = ViewsCopy{views_with(0.05, 100, 1), 1};
    h.ramp_override = InflowRamp{.start_step = 100, .from = 0.05, .to = 0.075, .steps = 200};
    // (step, expected speed): s = (step - 100) / 200, smoothstep s²(3 - 2s).
    const std::pair<std::uint64_t, double> cases[] = {
        {50, 0.05}, {100, 0.05}, {150, 0.05 + 0.025 * 0.15625}, {200, 0.0625}, {300, 0.075}, {1000, 0.075},
    };
    // At step 150, s is 0.25 and the smoothstep 0.0625 × 2.5 = 0.15625, which gives a speed of
    // 0.05390625. The speed holds at its start value before the ramp and at its end value after
    // it.
    for (const auto& [step, expected] : cases) {
        SCOPED_TRACE(step);
        h.last_step = step;
        EXPECT_NEAR(*estimated_inflow_speed(h), expected, 1e-12);
        // The wind scales with the speed relative to the 0.05 in the views: 0.0625 at step 200
        // means 125 km/h, and 0.075 after the ramp means 150 km/h.
        EXPECT_NEAR(*current_wind_kmh(h), 100.0 * expected / 0.05, 1e-9);
    }
    // Without shared slots the requests on their way count as reached.
    h.last_step = 100;
    // 32 + 32 + 36 = 100 steps on top of last_step 100 reach step 200, the middle of the ramp.
    h.outstanding = {32, 32, 36};
    EXPECT_NEAR(*estimated_inflow_speed(h), 0.0625, 1e-12);
}

// A new frame discards the force average and the convergence history, since values from the old
// frame would mix with the new one's.
TEST(BeginAnimationFrame, StartsANewSettlingPeriod) {
    SolverHandle h;
    h.force_average = ForceAverage{.start_step = 3, .weight_sum = 1.0};
    h.convergence = {{1, 0.3}, {2, 0.31}};
    h.converged = true;
    begin_animation_frame(h, 500);
    EXPECT_EQ(h.frame_count, 1u);
    EXPECT_EQ(h.frame_settle_until, 500.0);  // no views: no settling length known
    EXPECT_FALSE(h.force_average);
    EXPECT_TRUE(h.convergence.empty());
    EXPECT_FALSE(h.converged);

    // With views, the settling length is the number of steps the inflow needs to cross the coarse
    // grid: 100 / 0.06 = 1666.7, rounded up to 1667, so settling ends at step 2307.
    h.views = ViewsCopy{views_with(0.06, 100, 1), 1};
    begin_animation_frame(h, 640);
    EXPECT_EQ(h.frame_count, 2u);
    EXPECT_EQ(h.frame_start_step, 640u);
    EXPECT_EQ(h.frame_settle_until, 640.0 + 1667.0);  // ceil(100 / 0.06)
}

// The message of an error code differs between platforms, so the expectation is built from the
// same code rather than from fixed words.
TEST(SolverThreadStartError, NamesTheSystemError) {
    const std::system_error error(std::make_error_code(std::errc::resource_unavailable_try_again));
    EXPECT_EQ(solver_thread_start_error(error),
              "Could not start the solver thread: " + std::make_error_code(std::errc::resource_unavailable_try_again).message());
}

TEST(ShortDuration, UsesTheShortNotation) {
    EXPECT_EQ(short_duration_text(60s), "60s");
    EXPECT_EQ(short_duration_text(200ms), "200ms");
    EXPECT_EQ(short_duration_text(1500ms), "1.5s");
}

RunDescription any_description() {
    RunDescription d;
    d.solver_mode = "fast";
    return d;
}

TEST(StopSolverThread, AThreadThatEndsIsJoinedAndItsQueuedEventsDropped) {
    // The thread writes this local by reference, which works because reset() joins the thread
    // before the test returns.
    std::atomic<bool> saw_stop{false};
    auto handle = launch_solver_thread(
        any_description(), RunModel{}, {}, nullptr, {}, [&](SolverThreadStart start) {
            ASSERT_TRUE(start.events.send(PoseWindow{true}));
            // The window closes the commands when it stops the run.
            while (start.commands.recv()) {
            }
            // recv() comes back empty once the sender is gone. The flag must be set by then, so
            // the handle has to raise it before it closes the commands; the other order could read
            // false here.
            saw_stop = start.stop->load();
            (void)start.done.send(SolverThreadDone{});
        });
    ASSERT_TRUE(handle.has_value());
    testing::internal::CaptureStdout();
    const auto begin = std::chrono::steady_clock::now();
    handle->reset();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(saw_stop);
}

TEST(StopSolverThread, AThreadThatIgnoresTheStopIsLeftRunningAfterTheLimit) {
    // Shared ownership, because the thread goes on reading the flag after the handle is gone. It
    // looks at neither the stop flag nor the commands, so the stop ends through its limit,
    // shortened below to 100 ms.
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto handle = launch_solver_thread(any_description(), RunModel{}, {}, nullptr, {},
                                       [release](SolverThreadStart start) {
                                           while (!release->load()) std::this_thread::sleep_for(1ms);
                                           (void)start.done.send(SolverThreadDone{});
                                       });
    ASSERT_TRUE(handle.has_value());
    (*handle)->transport.stop_limit = 100ms;
    testing::internal::CaptureStdout();
    const auto begin = std::chrono::steady_clock::now();
    handle->reset();
    const auto waited = std::chrono::steady_clock::now() - begin;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "kestrum: solver thread did not stop within 100ms\n");
    // The lower bound shows that the limit was waited out, the upper one that the handle did not
    // wait for the thread itself.
    EXPECT_GE(waited, 100ms);
    EXPECT_LT(waited, 10s);
    // At the end of the process the kept thread is joined once it has ended.
    release->store(true);
    // The thread polls the flag about once a millisecond, so this pause gives it time to leave its
    // loop before the kept threads are released.
    std::this_thread::sleep_for(20ms);
    release_left_solver_threads();
}

}  // namespace
}  // namespace kestrum

namespace kestrum {
namespace {

// Runs in a fresh process (the pose trace reads its switch once): a cap five steps above
// the queued ones, then an animation limit.
TEST(RequestBatchTraceFreshProcess, DISABLED_CapThenHold) {
    // The DISABLED_ prefix keeps this out of normal runs. With 64 steps queued under a cap of 69
    // the first request becomes a batch of 5, and the second finds the cap reached.
    WiredHandle wired;
    wired.handle.last_step = 64;
    wired.handle.step_cap = 69;
    ASSERT_TRUE(request_batch(wired.handle, true, std::nullopt, 2).has_value());
}

TEST(RequestBatch, TracesItsRequestsAndHoldsWithThePoseTrace) {
    const auto on = test::run_test_in_fresh_process("RequestBatchTraceFreshProcess.DISABLED_CapThenHold",
                                                    {{"KESTRUM_POSE_TRACE", "1"}});
    EXPECT_TRUE(on.passed) << on.out;
    // The line gives the queued steps before the batch and the pending count after it, hence 64
    // and 1. The hold that follows reports 64 + 5 = 69.
    EXPECT_THAT(on.out, testing::ContainsRegex("POSE TRACE [0-9]+ request batch 5 \\(queued 64, cap Some\\(69\\), "
                                               "pending 1, ahead 2\\)\n"));
    EXPECT_THAT(on.out, testing::ContainsRegex("POSE TRACE [0-9]+ request held at cap 69 \\(queued 69, pending 1\\)\n"));
    const auto off = test::run_test_in_fresh_process("RequestBatchTraceFreshProcess.DISABLED_CapThenHold",
                                                     {{"KESTRUM_POSE_TRACE", nullptr}});
    EXPECT_TRUE(off.passed) << off.out;
    EXPECT_THAT(off.out, testing::Not(testing::HasSubstr("POSE TRACE")));
}

// Settings a run continues from: the Fast solver at the default wind.
Settings fast_settings(const char* mode = "fast") {
    Settings settings;
    settings.solver_mode.set(mode);
    return settings;
}

// A row names the running arguments, the mode of the new settings and whether the handle has a
// sender. The new settings are Fast throughout, so the first three refusals come from the running
// arguments.
struct DescriptionRefusal {
    const char* name;
    std::vector<std::string> args;
    const char* settings_mode;
    bool sender;
    const char* error;
};

TEST(SendRunDescription, RefusesARunThatCannotContinueTheFlow) {
    const std::vector<DescriptionRefusal> cases = {
        {"no solver argument", {"--speed-kmh=100"}, "fast", true, "this solver does not continue the flow"},
        {"a Mid run given Fast settings", {"--solver=mid"}, "fast", true, "this solver does not continue the flow"},
        {"an unknown solver", {"--solver=slow"}, "fast", true, "this solver does not continue the flow"},
        {"no command sender", {"--solver=fast"}, "fast", false, "the solver runs in its own process"},
    };
    for (const DescriptionRefusal& c : cases) {
        SCOPED_TRACE(c.name);
        WiredHandle wired;
        wired.handle.args = c.args;
        if (!c.sender) wired.handle.transport.commands.reset();
        const auto sent = send_run_description(wired.handle, std::make_shared<const TriangleMesh>(),
                                               fast_settings(c.settings_mode), {"--solver=mid"}, std::nullopt);
        ASSERT_FALSE(sent.has_value());
        EXPECT_EQ(sent.error(), c.error);
        EXPECT_EQ(wired.handle.args, c.args);
        EXPECT_FALSE(wired.commands.try_recv().has_value());
    }
}

// A pose window together with moving parts makes the change a PoseJob; otherwise it goes out as a
// ModelChange. The handle takes the new arguments once the command is sent.
TEST(SendRunDescription, SendsAModelChangeOrAPoseJobAndTakesTheNewArguments) {
    auto mesh = std::make_shared<const TriangleMesh>();
    const std::vector<std::string> next_args = {"--solver=fast", "--speed-kmh=120"};
    // The parts live outside the handle, so they reach the job without being passed in and must be
    // cleared before the cases after the loop.
    set_moving_parts({MovingPart{}});
    for (const bool pose_window : {false, true}) {
        SCOPED_TRACE(pose_window);
        WiredHandle wired;
        wired.handle.args = {"--solver=fast"};
        wired.handle.pose_window = pose_window;
        const auto sent = send_run_description(wired.handle, mesh, fast_settings(), next_args, 640);
        ASSERT_TRUE(sent.has_value()) << sent.error();
        EXPECT_EQ(wired.handle.args, next_args);
        auto command = wired.commands.try_recv();
        ASSERT_TRUE(command.has_value());
        if (pose_window) {
            const PoseJob& job = *std::get<std::unique_ptr<PoseJob>>(*command);
            EXPECT_EQ(job.apply_at_step, 640u);
            EXPECT_EQ(job.parts.size(), 1u);
            EXPECT_EQ(job.mesh, mesh);
            // No area is given on this path, unlike in send_pose_to_solver. The loop takes a pose
            // without an area as a model to build.
            EXPECT_FALSE(job.frontal_area.has_value());
        } else {
            const ModelChange& change = *std::get<std::unique_ptr<ModelChange>>(*command);
            EXPECT_EQ(change.apply_at_step, 640u);
            EXPECT_EQ(change.mesh, mesh);
            EXPECT_EQ(change.description.solver_mode, "fast");
        }
    }
    set_moving_parts({});

    // A pose window without moving parts still takes the model as a change.
    WiredHandle still;
    still.handle.args = {"--solver=fast"};
    still.handle.pose_window = true;
    ASSERT_TRUE(send_run_description(still.handle, mesh, fast_settings(), next_args, std::nullopt).has_value());
    auto command = still.commands.try_recv();
    ASSERT_TRUE(command.has_value());
    EXPECT_TRUE(std::holds_alternative<std::unique_ptr<ModelChange>>(*command));

    // A solver thread that has ended leaves the channel closed.
    WiredHandle closed;
    closed.handle.args = {"--solver=fast"};
    { auto gone = std::move(closed.commands); }
    const auto refused = send_run_description(closed.handle, mesh, fast_settings(), next_args, std::nullopt);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "Solver connection closed.");
    EXPECT_EQ(closed.handle.args, std::vector<std::string>{"--solver=fast"});
}

struct PoseRefusal {
    const char* name;
    bool pose_window;
    std::size_t parts;
    double speed_kmh;
    bool sender;
    bool channel_open;
    const char* error;
};

// Each row departs from a valid call in one respect, so the error can come from that one alone.
TEST(SendPoseToSolver, RefusesWhatTheRunCannotTake) {
    const std::vector<PoseRefusal> cases = {
        {"no pose window", false, 1, 100.0, true, true, "this run takes no poses"},
        {"no moving part", true, 0, 100.0, true, true, "this run takes no poses"},
        {"no command sender", true, 1, 100.0, false, true, "the solver runs in its own process"},
        {"a wind the run refuses", true, 1, 400.0, true, true,
         "Wind speed must be 30–330 km/h (8.3–91.7 m/s, 18.6–205.1 mph)."},
        {"a closed channel", true, 1, 100.0, true, false, "Solver connection closed."},
    };
    for (const PoseRefusal& c : cases) {
        SCOPED_TRACE(c.name);
        WiredHandle wired;
        wired.handle.pose_window = c.pose_window;
        // A missing sender and a closed channel give different errors: the first means that the
        // solver runs in another process, the second that the receiver is gone.
        if (!c.sender) wired.handle.transport.commands.reset();
        if (!c.channel_open) {
            auto gone = std::move(wired.commands);
        }
        Settings settings = fast_settings();
        settings.speed = c.speed_kmh;
        const auto sent = send_pose_to_solver(wired.handle, std::make_shared<const TriangleMesh>(), settings, 64,
                                              std::vector<MovingPart>(c.parts), 1.5);
        ASSERT_FALSE(sent.has_value());
        EXPECT_EQ(sent.error(), c.error);
        // With the channel closed, the receiver has been moved away and destroyed, so there is
        // nothing to read from.
        if (c.channel_open) {
            EXPECT_FALSE(wired.commands.try_recv().has_value());
        }
    }
}

// The parts come with the call and not from set_moving_parts, and the area given here ends up in
// the job.
TEST(SendPoseToSolver, SendsOnePoseJobWithTheFrontalArea) {
    WiredHandle wired;
    wired.handle.pose_window = true;
    auto mesh = std::make_shared<const TriangleMesh>();
    MovingPart part;
    part.rest_min = {1.0, 2.0, 3.0};
    const auto sent = send_pose_to_solver(wired.handle, mesh, fast_settings(), 96, {part, MovingPart{}}, 2.25);
    ASSERT_TRUE(sent.has_value()) << sent.error();
    auto command = wired.commands.try_recv();
    ASSERT_TRUE(command.has_value());
    const PoseJob& job = *std::get<std::unique_ptr<PoseJob>>(*command);
    EXPECT_EQ(job.apply_at_step, 96u);
    ASSERT_EQ(job.parts.size(), 2u);
    EXPECT_EQ(job.parts[0].rest_min, part.rest_min);
    EXPECT_EQ(job.mesh, mesh);
    EXPECT_EQ(job.frontal_area, 2.25);
    EXPECT_EQ(job.description.solver_mode, "fast");
    EXPECT_FALSE(wired.commands.try_recv().has_value());
}

}  // namespace
}  // namespace kestrum
