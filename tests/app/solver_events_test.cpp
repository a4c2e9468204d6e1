// The window's side of a run, driven frame by frame against a solver handle whose thread is
// the test itself: events go in through the handle's channel, batch requests come out.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include "app/sim/solver_args.hpp"
#include "app/sim/solver_events.hpp"
#include "app/sim/solver_process.hpp"
#include "app/sim/solver_rates.hpp"
#include "app/user_folder_fixture.hpp"
#include "lbm/soft_start.hpp"
#include "support/program_paths.hpp"

namespace kestrum {
namespace {

using namespace std::chrono_literals;
using Instant = RunClock::time_point;

// D = 10 cells, u = 0.1 cells per step, L = 100 cells: one D/U is 100 steps, one flow-through
// 1000 steps; the convergence window is 500 steps and the warm-up ends at R + 1000.
ModelViews sample_views() {
    ModelViews views;
    views.cells_per_reference_length = 10.0;
    views.lattice_inflow_velocity = 0.1;
    views.coarse_dims = {100, 40, 40};
    return views;
}

// A run far past its warm-up, so that every batch is averaged.
constexpr std::uint64_t kLateStep = 100000;

struct FakeRun {
    AppState state;
    std::shared_ptr<SolverHandle> handle = std::make_shared<SolverHandle>();
    Sender<SolverEvent> events;
    Receiver<SolverCommand> commands;

    FakeRun() {
        auto [command_tx, command_rx] = make_channel<SolverCommand>();
        auto [event_tx, event_rx] = make_channel<SolverEvent>();
        handle->transport.commands = std::move(command_tx);
        handle->events = std::move(event_rx);
        handle->args = {"--run-stl", "m.stl", "--solver=fast", "--speed-kmh=100"};
        events = std::move(event_tx);
        commands = std::move(command_rx);
        state.solver = handle;
        state.run_wanted = true;
    }

    void send(SolverEvent event) { ASSERT_TRUE(events.send(std::move(event))); }
    void batch(std::uint64_t step, double cd = 0.3, double cl = 0.1) {
        send(BatchDone{.drag_n = 10.0, .lift_n = 2.0, .step = step, .cd = cd, .cl = cl});
    }
    void frame(Instant now) { handle_solver_events(state, now); }
};

const Instant t0 = RunClock::time_point{} + 1000s;

TEST(BatchesInFlight, CoverAFrameAndATenthOfASecond) {
    struct Case {
        double seconds_per_batch;
        double frame_interval;
        int limit;
    };
    const Case cases[] = {
        {0.05, 0.02, 3},    // ceil(0.13 / 0.05)
        {0.5, 0.02, 2},     // 1, raised to 2
        {0.001, 0.02, 16},  // 130, lowered to 16
        {0.01, 0.0, 10},    // no interval known yet: 0.1 s
        {0.0, 0.02, 16},    // no pace yet
    };
    for (const Case& c : cases) {
        EXPECT_EQ(batches_in_flight_limit(c.seconds_per_batch, c.frame_interval), c.limit) << c.seconds_per_batch;
    }
}

TEST(SolverEvents, BatchesOfOneFrameShareTheTimeSinceThePreviousBatchFrame) {
    FakeRun run;
    run.batch(32);
    run.frame(t0);
    EXPECT_DOUBLE_EQ(run.handle->timing.seconds_per_batch, 0.016);  // the first pace is assumed

    run.batch(64);
    run.batch(96);
    run.batch(128);
    run.frame(t0 + 60ms);
    // Three batches in 60 ms count 20 ms each: 0.3 × 0.02 + 0.7 × 0.016.
    EXPECT_NEAR(run.handle->timing.seconds_per_batch, 0.0172, 1e-12);
    // Frame interval 0.2 × 0.06; limit ceil((0.1 + 1.5 × 0.012) ÷ 0.0172) = 7.
    EXPECT_NEAR(run.handle->timing.frame_interval, 0.012, 1e-12);
    EXPECT_EQ(run.handle->ahead, 7);
    EXPECT_EQ(run.handle->last_step, 128u);
    EXPECT_EQ(run.state.force_history.size(), 4u);
}

TEST(SolverEvents, TheFrameAsksForBatchesUpToTheLimit) {
    FakeRun run;
    run.frame(t0);
    int asked = 0;
    while (auto command = run.commands.try_recv()) {
        ASSERT_TRUE(std::holds_alternative<Batch>(*command));
        ++asked;
    }
    EXPECT_EQ(asked, 2);  // the starting limit
    EXPECT_EQ(run.state.scene_status, "Preparing mesh and solver...");

    run.state.run_wanted = false;
    run.frame(t0 + 20ms);
    EXPECT_FALSE(run.commands.try_recv());
    EXPECT_EQ(run.state.scene_status, "Pausing after the current batch...");
}

// Messages of actions and of the animation share the status line with the run, whose own
// text is written again every frame: they stay while the run steps, and the run's text
// keeps moving on beside them.
TEST(SolverEvents, MessagesStayWhileTheRunSteps) {
    const std::string messages[] = {
        "Save failed: Project \"wing\" already exists in this location. Use another name for Save As.",
        "Saved project \"wing\" in /home/u/wing.",
        "Save the project first (give it a name), then try again.",
        "Save cancelled.",
        "Animation: settling before playback \u00b7 77 %",
        "Model from Blender: 12 triangles \u00b7 flow continues",
    };
    for (const std::string& message : messages) {
        FakeRun run;
        run.frame(t0);
        ASSERT_EQ(run.state.scene_status, "Preparing mesh and solver...");
        run.state.status_message = message;
        run.batch(32);
        run.frame(t0 + 20ms);
        EXPECT_EQ(run.state.scene_status, "") << "the run reported its first batch";
        run.batch(64);
        run.frame(t0 + 40ms);
        EXPECT_EQ(run.state.status_message, message);
        EXPECT_EQ(status_line(run.state), message);
        EXPECT_EQ(run.state.run_info->steps, 64u);
    }
}

// A run text of its own that comes after a message is the newer news and takes the line.
TEST(SolverEvents, APauseOrAStopReplacesAnOlderMessage) {
    FakeRun run;
    run.batch(32);
    run.frame(t0);
    run.state.status_message = "Saved project \"wing\" in /home/u/wing.";
    run.state.run_wanted = false;
    run.send(BatchDone{.step = 64});
    run.frame(t0 + 20ms);
    EXPECT_EQ(status_line(run.state), "Pausing after the current batch...");
    EXPECT_EQ(run.state.status_message, "");

    run.state.status_message = "Save cancelled.";
    run.send(Stopped{"Solver stopped: out of luck"});
    run.frame(t0 + 40ms);
    EXPECT_EQ(status_line(run.state), "Solver stopped: out of luck");
}

TEST(ForceHistory, IsThinnedToEverySecondRecordPastTwentyThousand) {
    std::vector<ForceSample> history;
    for (int i = 0; i < 20000; ++i) append_force_sample(history, ForceSample{.cd = double(i)});
    ASSERT_EQ(history.size(), 20000u);
    append_force_sample(history, ForceSample{.cd = 20000.0});
    ASSERT_EQ(history.size(), 10001u);
    EXPECT_EQ(history[1].cd, 2.0);
    EXPECT_EQ(history.back().cd, 20000.0);
}

TEST(ForceHistory, BatchesAreCountedPastTheThinning) {
    FakeRun run;
    for (std::uint64_t i = 1; i <= 20001; ++i) run.batch(i * 32);
    run.frame(t0);
    EXPECT_EQ(run.state.force_history.size(), 10001u);
    EXPECT_EQ(batches_taken(run.state), 20001u);
    run.batch(20002 * 32);
    run.frame(t0 + 20ms);
    EXPECT_EQ(batches_taken(run.state), 20002u);

    // A history started over counts from nothing.
    run.state.force_history.clear();
    reset_force_chart(run.state);
    EXPECT_EQ(batches_taken(run.state), 0u);
}

TEST(SolverEvents, ANonFiniteCoefficientStopsTheRunAsDiverged) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::pair<double, double> cases[] = {{0.3, nan}, {inf, 0.1}, {nan, nan}};
    for (const auto& [cd, cl] : cases) {
        FakeRun run;
        run.batch(32, cd, cl);
        run.send(GridReport{.finest_cell_mm = 180.0, .cells = 1, .gpu_bytes = 2});  // dropped with the stop
        run.frame(t0);
        EXPECT_FALSE(run.state.solver) << cd << " " << cl;
        EXPECT_FALSE(run.state.run_wanted);
        EXPECT_EQ(run.state.last_error, kDivergedText);
        EXPECT_EQ(run.state.scene_status, kDivergedText);
        EXPECT_FALSE(run.state.grid_report);
        EXPECT_TRUE(run.state.force_history.empty());
    }
}

TEST(SolverEvents, AStoppedEventOrAClosedConnectionEndsTheRunWithItsText) {
    FakeRun stopped;
    stopped.send(Stopped{"Solver stopped: out of luck"});
    stopped.frame(t0);
    EXPECT_FALSE(stopped.state.solver);
    EXPECT_EQ(stopped.state.last_error, "Solver stopped: out of luck");

    FakeRun closed;
    closed.commands = Receiver<SolverCommand>();
    closed.frame(t0);
    EXPECT_FALSE(closed.state.solver);
    EXPECT_EQ(closed.state.scene_status, "Solver connection closed.");
    EXPECT_FALSE(closed.state.run_wanted);
}

TEST(SolverEvents, ForceRecordsCarryTheTimeInReferenceLengths) {
    FakeRun run;
    run.batch(32);  // before the views: time 0
    run.send(LevelViews{sample_views()});
    run.batch(500, 0.31, 0.12);
    run.frame(t0);
    ASSERT_EQ(run.state.force_history.size(), 2u);
    EXPECT_EQ(run.state.force_history[0].time_du, 0.0);
    EXPECT_DOUBLE_EQ(run.state.force_history[1].time_du, 5.0);  // 500 × 0.1 ÷ 10
    EXPECT_EQ(run.state.force_history[1].cd, 0.31);
    EXPECT_EQ(run.state.force_history[1].lift_n, 2.0);
    ASSERT_TRUE(run.state.run_info);
    EXPECT_EQ(run.state.run_info->steps, 500u);
    EXPECT_EQ(run.state.run_info->phase, RunPhase::WarmingUp);
    EXPECT_EQ(run.state.run_info->first_flow_through_percent, 50u);  // 500 × 0.1 ÷ 100
}

// The wind column: the run's "--speed-kmh=" value along the inflow ramp; nothing is known
// before the solver thread's views.
TEST(SolverEvents, ForceRecordsOfTheSolverThreadCarryTheRunsWind) {
    FakeRun run;
    run.state.run_wanted = false;
    run.batch(32);
    run.send(LevelViews{sample_views()});
    run.batch(500);
    run.frame(t0);
    // A wind change to 120 km/h at step 500 over 200 steps: u 0.1 → 0.12 (lattice units).
    run.handle->ramp_override = InflowRamp{.start_step = 500, .from = 0.1, .to = 0.12, .steps = 200};
    run.batch(600);
    run.batch(700);
    run.frame(t0 + 1s);
    ASSERT_EQ(run.state.force_history.size(), 4u);
    EXPECT_EQ(run.state.force_history[0].wind_kmh, 0.0);
    EXPECT_DOUBLE_EQ(run.state.force_history[1].wind_kmh, 100.0);
    EXPECT_DOUBLE_EQ(run.state.force_history[2].wind_kmh, 110.0);  // half-way: smoothstep ½
    EXPECT_DOUBLE_EQ(run.state.force_history[3].wind_kmh, 120.0);
}

// The separate solver sends no views: a run of 0.5 m with 25 mm cells on one refinement level
// has 10 coarse cells per reference length and u = 0.06, so 0.006 D/U a step; its inflow
// starts from rest over 1600 ÷ 2 = 800 coarse steps.
TEST(SolverEvents, ForceRecordsOfTheSeparateSolverCarryTimeAndWindFromItsArguments) {
    FakeRun run;
    auto started = start_solver_process(kestrum::test::scripted_solver_path(), {"wait"}, {});
    ASSERT_TRUE(started) << started.error();
    std::shared_ptr<SolverHandle> child = std::move(*started);
    child->events = std::move(run.handle->events);
    child->args = {"--run-stl",         "m.stl", "--solver=fast", "--levels=1", "--speed-kmh=100",
                   "--reference-length=0.5", "--smallest-cell-mm=25"};
    run.handle = child;
    run.state.solver = child;
    run.state.run_wanted = false;
    for (std::uint64_t step : {0u, 200u, 400u, 800u, 960u}) run.batch(step);
    run.frame(t0);
    struct Row {
        double time_du, wind_kmh;
    };
    const Row rows[] = {
        {0.0, 0.1},                                  // a thousandth of the wind
        {1.2, 100.0 * (0.001 + 0.999 * 0.15625)},   // s = ¼: s²(3 − 2s)
        {2.4, 100.0 * (0.001 + 0.999 * 0.5)},
        {4.8, 100.0},
        {5.76, 100.0},
    };
    ASSERT_EQ(run.state.force_history.size(), std::size(rows));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        EXPECT_NEAR(run.state.force_history[i].time_du, rows[i].time_du, 1e-12) << i;
        EXPECT_NEAR(run.state.force_history[i].wind_kmh, rows[i].wind_kmh, 1e-9) << i;
    }
}

// A solver in its own process publishes no views: its batches still give the run's step and
// forces, which the forces panel and the CSV export read.
TEST(SolverEvents, ARunWithoutViewsKeepsItsStepAndForces) {
    FakeRun run;
    run.batch(32);
    run.batch(64, 0.31, -0.08);
    run.frame(t0);
    ASSERT_TRUE(run.state.run_info);
    EXPECT_EQ(run.state.run_info->steps, 64u);
    EXPECT_EQ(run.state.run_info->cd, 0.31);
    EXPECT_EQ(run.state.run_info->cl, -0.08);
    EXPECT_EQ(run.state.run_info->drag_n, 10.0);
    EXPECT_EQ(run.state.run_info->lift_n, 2.0);
    EXPECT_FALSE(run.state.run_info->averaging);
    EXPECT_EQ(run.state.force_history.size(), 2u);
}

// The measured rate goes to the solver rates as cell updates a second: a finer level of 1000
// cells does two updates per coarse step, so 1000 coarse + 1000 × 2 fine = 3000 per step,
// not the 2000 cells of the run.
TEST(SolverEvents, TheSolverRateCountsTheUpdatesOfEveryLevelPerStep) {
    test::EnvOverride env;
    env.set("APPDATA", std::nullopt);
    env.set("XDG_CONFIG_HOME", "/nonexistent-kestrum-test");
    env.set("HOME", "/nonexistent-kestrum-test");
    set_solver_rates({0.0, 0.0, 0.0});
    FakeRun run;
    SetupSummary summary;
    summary.total_cells = 2000;
    summary.updates_per_step = 3000.0;
    run.state.setup_summary = summary;
    run.state.running_solver_mode = "mid";
    run.send(LevelViews{sample_views()});
    run.batch(32);
    run.frame(t0);
    run.batch(1032);  // 1000 steps in 1 s
    run.frame(t0 + 1s);
    ASSERT_EQ(run.handle->rate, std::optional<double>(1000.0));
    EXPECT_DOUBLE_EQ(solver_rates()[1], 3.0e6);
    set_solver_rates({0.0, 0.0, 0.0});
}

// The panels' wind follows the run: the speed it started with, then each live change the
// frame applies to it.
TEST(SolverEvents, TheRunSpeedIsTheWindLastAppliedToTheRun) {
    FakeRun run;
    run.frame(t0);
    EXPECT_EQ(run.state.run_speed_kmh, 100.0);  // from the run's "--speed-kmh=" argument
    run.send(LevelViews{sample_views()});
    run.batch(640);
    run.state.live_speed_target = 120.0;
    run.frame(t0 + 1s);
    EXPECT_EQ(run.state.run_speed_kmh, 120.0);
    run.state.live_speed_target.reset();
    run.frame(t0 + 2s);
    EXPECT_EQ(run.state.run_speed_kmh, 120.0);
}

// The scales the forces panel reads: a tunnel of 100 coarse cells and 10 cells per D gives
// 10 D/U per flow-through; 10 cells of 5 cm make D 0.5 m; a finest level of 4 cells per
// coarse cell makes the smallest cell 12.5 mm.
TEST(SolverEvents, RunStatisticsCarryTheRunsScales) {
    SolverHandle handle;
    ModelViews views = sample_views();
    views.cell_size = 0.05;
    views.levels.resize(3);
    views.levels[1].scale = 2;
    views.levels[2].scale = 4;
    handle.views = ViewsCopy{views, 0};
    update_run_stats(handle, BatchDone{.step = 32, .cd = 0.3}, 32);
    ASSERT_TRUE(handle.stats);
    EXPECT_DOUBLE_EQ(handle.stats->flow_through_du, 10.0);
    EXPECT_DOUBLE_EQ(handle.stats->reference_length_m, 0.5);
    EXPECT_DOUBLE_EQ(handle.stats->smallest_cell_mm, 12.5);
    EXPECT_FALSE(handle.stats->model_update_read_back);
    handle.last_model_applied = AppliedModel{nullptr, false};
    update_run_stats(handle, BatchDone{.step = 64, .cd = 0.3}, 32);
    EXPECT_TRUE(handle.stats->model_update_read_back);
    handle.last_model_applied = AppliedModel{nullptr, true};
    update_run_stats(handle, BatchDone{.step = 96, .cd = 0.3}, 32);
    EXPECT_FALSE(handle.stats->model_update_read_back);
}

// A handle with views whose convergence ring holds Cd 1 in the newer window and `older` in
// the one before; the batch at kLateStep has Cd 1.
void measure(SolverHandle& handle, double older) {
    handle.convergence.clear();
    for (std::uint64_t s = kLateStep - 950; s <= kLateStep - 500; s += 50) handle.convergence.emplace_back(s, older);
    for (std::uint64_t s = kLateStep - 450; s < kLateStep; s += 50) handle.convergence.emplace_back(s, 1.0);
    update_run_stats(handle, BatchDone{.step = kLateStep, .cd = 1.0}, 32);
}

TEST(Convergence, ALatchedRunStaysConvergedUntilTheChangePassesFourPercent) {
    SolverHandle handle;
    handle.views = ViewsCopy{sample_views(), 0};
    struct Step {
        double older;  // d = 1 − older
        ConvergenceState state;
    };
    const Step steps[] = {
        {0.97, ConvergenceState::NotConverged},   // d 0.03 before any latch
        {0.99, ConvergenceState::Converged},      // d 0.01 latches
        {0.97, ConvergenceState::Converged},      // d 0.03 keeps it
        {0.959, ConvergenceState::NotConverged},  // d 0.041 clears it
        {0.97, ConvergenceState::NotConverged},
    };
    for (const Step& step : steps) {
        measure(handle, step.older);
        EXPECT_EQ(handle.stats->convergence, step.state) << step.older;
        EXPECT_NEAR(handle.stats->convergence_change, 1.0 - step.older, 1e-12);
    }
}

TEST(Convergence, WarmsUpForThreeFlowThroughsThenWaitsForBothWindows) {
    SolverHandle handle;
    ModelViews slow = sample_views();
    slow.lattice_inflow_velocity = 0.05;  // a flow-through is 2000 steps
    handle.views = ViewsCopy{slow, 0};
    ASSERT_LT(soft_start_ramp_steps(0) + 2000, 4800u);
    update_run_stats(handle, BatchDone{.step = 4800, .cd = 1.0}, 32);
    EXPECT_EQ(handle.stats->convergence, ConvergenceState::WarmingUp);
    EXPECT_EQ(handle.stats->convergence_progress, 80u);  // 4800 of 6000 steps

    handle.views = ViewsCopy{sample_views(), 0};
    update_run_stats(handle, BatchDone{.step = kLateStep, .cd = 1.0}, 32);
    EXPECT_EQ(handle.stats->convergence, ConvergenceState::Measuring);  // the older window is empty
    EXPECT_EQ(handle.convergence.size(), 1u);  // the sample at 4800 is two windows behind
}

TEST(Averaging, WeighsEachBatchByItsSteps) {
    SolverHandle handle;
    handle.views = ViewsCopy{sample_views(), 0};
    update_run_stats(handle, BatchDone{.drag_n = 10.0, .step = kLateStep, .cd = 0.2}, 100);
    update_run_stats(handle, BatchDone{.drag_n = 40.0, .step = kLateStep + 300, .cd = 0.6}, 300);
    const RunStats& stats = *handle.stats;
    EXPECT_EQ(stats.phase, RunPhase::Averaging);
    EXPECT_DOUBLE_EQ(stats.avg_cd, (100 * 0.2 + 300 * 0.6) / 400);
    EXPECT_DOUBLE_EQ(stats.avg_drag_n, (100 * 10.0 + 300 * 40.0) / 400);
    EXPECT_DOUBLE_EQ(stats.avg_start_du, 0.1 * (kLateStep - 100) / 10.0);
    EXPECT_DOUBLE_EQ(stats.avg_duration_du, 0.1 * 400 / 10.0);
}

// Averaging starts after the start-up ramp (1600 steps halved per level below the coarse
// one) and one flow-through, ceil(L ÷ u) steps: the batch that ends before that point still
// warms up, the one that reaches it starts the averages at its own first step.
TEST(Averaging, StartsAfterTheRampAndOneFlowThrough) {
    struct Case {
        std::size_t levels;
        double u;
        std::uint32_t l_cells;
        std::uint64_t start;  // R + ceil(L ÷ u), by hand
    };
    const Case cases[] = {
        {1, 0.1, 100, 1600 + 1000},
        {1, 0.07, 100, 1600 + 1429},  // 100 ÷ 0.07 = 1428.6
        {2, 0.05, 64, 800 + 1280},
        {3, 0.06, 50, 400 + 834},  // 50 ÷ 0.06 = 833.3
    };
    ASSERT_EQ(soft_start_ramp_steps(0), 1600u) << "the ramp factor is not the built-in one";
    for (const Case& c : cases) {
        ModelViews views = sample_views();
        views.levels.resize(c.levels);
        views.lattice_inflow_velocity = c.u;
        views.coarse_dims[0] = c.l_cells;
        SolverHandle before;
        before.views = ViewsCopy{views, 0};
        update_run_stats(before, BatchDone{.step = c.start - 1, .cd = 0.3}, 32);
        EXPECT_EQ(before.stats->phase, RunPhase::WarmingUp) << c.start;
        EXPECT_FALSE(before.stats->averaging) << c.start;

        SolverHandle at;
        at.views = ViewsCopy{views, 0};
        update_run_stats(at, BatchDone{.step = c.start, .cd = 0.3}, 32);
        EXPECT_EQ(at.stats->phase, RunPhase::Averaging) << c.start;
        ASSERT_TRUE(at.stats->averaging) << c.start;
        EXPECT_DOUBLE_EQ(at.stats->avg_start_du, c.u * static_cast<double>(c.start - 32) / 10.0) << c.start;
    }
}

TEST(LiveSpeed, TheRangeFollowsTheRunsSpeedAndSolver) {
    struct Case {
        double kmh;
        bool precise;
        double lo, hi;
    };
    const Case cases[] = {
        {100, true, 50, 150},
        {100, false, 50, 100 * 0.08 / 0.06},
        {300, false, 150, 330},
        {40, false, 30, 40 * 0.08 / 0.06},
    };
    for (const Case& c : cases) {
        const auto [lo, hi] = live_speed_range_of(c.kmh, c.precise);
        EXPECT_DOUBLE_EQ(lo, c.lo) << c.kmh;
        EXPECT_NEAR(hi, c.hi, 1e-12) << c.kmh;
    }
}

TEST(LiveSpeed, AChangeRampsTheInflowAndRestartsTheAverages) {
    SolverHandle handle;
    handle.args = {"--solver=fast", "--speed-kmh=100"};
    ModelViews views = sample_views();
    views.lattice_inflow_velocity = 0.05;
    handle.views = ViewsCopy{views, 0};
    handle.force_average = ForceAverage{.start_step = 3, .weight_sum = 1.0};
    handle.convergence = {{1, 0.3}};
    handle.converged = true;

    apply_live_speed(handle, 120.0, true);  // nothing acknowledged yet: only recorded
    EXPECT_EQ(handle.applied_wind, 120.0);
    EXPECT_FALSE(handle.ramp_override);

    handle.applied_wind.reset();
    handle.last_step = 640;
    apply_live_speed(handle, 120.0, true);
    ASSERT_TRUE(handle.ramp_override);
    EXPECT_EQ(handle.ramp_override->start_step, 640u);
    EXPECT_DOUBLE_EQ(handle.ramp_override->from, 0.05);
    EXPECT_DOUBLE_EQ(handle.ramp_override->to, 0.06);
    EXPECT_DOUBLE_EQ(handle.ramp_override->steps, 100.0);  // L before any statistics
    ASSERT_TRUE(handle.wind_change);
    EXPECT_EQ(handle.wind_change->count, 1u);
    EXPECT_DOUBLE_EQ(handle.wind_change->settle_until, 640.0 + 100.0 + 1667.0);  // ceil(100 ÷ 0.06)
    EXPECT_FALSE(handle.force_average);
    EXPECT_TRUE(handle.convergence.empty());
    EXPECT_FALSE(handle.converged);

    apply_live_speed(handle, 120.0, true);  // the same target again changes nothing
    EXPECT_EQ(handle.wind_change->count, 1u);
    apply_live_speed(handle, 500.0, true);  // clamped to 1.33 × 100
    EXPECT_NEAR(*handle.applied_wind, 100.0 * 0.08 / 0.06, 1e-9);
    EXPECT_EQ(handle.wind_change->count, 2u);
}

// The solver's ramp after a wind change, written out here: it starts where the change reaches
// it, from the speed it runs at there, and follows a smoothstep to the new speed.
struct SolverRamp {
    double start, from, to, length;
    double at(double step) const {
        const double s = std::clamp((step - start) / length, 0.0, 1.0);
        return from + (to - from) * s * s * (3.0 - 2.0 * s);
    }
};

// Two changes in a row, the second during the first's ramp, then a third after the second's
// ramp with two batches still on their way: the window's estimate of the inflow, and the wind
// it gives the chart and the CSV, follow the solver's own ramps.
TEST(LiveSpeed, ALaterChangeRampsOnFromTheSpeedTheSolverHas) {
    SolverHandle handle;
    handle.args = {"--solver=fast", "--speed-kmh=100"};
    ModelViews views = sample_views();  // L = 100 cells: each ramp is 100 steps long
    views.lattice_inflow_velocity = 0.05;
    handle.views = ViewsCopy{views, 0};
    const auto expect_on = [&](const SolverRamp& ramp, std::uint64_t step) {
        handle.last_step = step;
        ASSERT_TRUE(estimated_inflow_speed(handle));
        EXPECT_NEAR(*estimated_inflow_speed(handle), ramp.at(static_cast<double>(step)), 1e-12) << step;
        EXPECT_NEAR(*current_wind_kmh(handle), 100.0 * ramp.at(static_cast<double>(step)) / 0.05, 1e-9) << step;
    };

    handle.last_step = 4000;  // the start-up ramp has long ended
    apply_live_speed(handle, 120.0, true);
    const SolverRamp first{4000, 0.05, 0.06, 100};
    expect_on(first, 4040);

    apply_live_speed(handle, 90.0, true);
    // 40 steps into the first ramp: 0.05 + 0.01 × 0.4² × (3 − 0.8) = 0.05352.
    const SolverRamp second{4040, 0.05352, 0.045, 100};
    for (const std::uint64_t step : {4040u, 4065u, 4090u, 4140u, 4200u}) expect_on(second, step);

    handle.last_step = 4300;
    handle.outstanding = {32, 32};  // asked for at the old wind: the solver turns at step 4364
    apply_live_speed(handle, 110.0, true);
    EXPECT_NEAR(*estimated_inflow_speed(handle), 0.045, 1e-12);
    handle.outstanding.clear();
    const SolverRamp third{4364, 0.045, 0.055, 100};
    for (const std::uint64_t step : {4364u, 4414u, 4464u, 5000u}) expect_on(third, step);
    EXPECT_EQ(handle.wind_change->count, 3u);
}

TEST(StopRule, StepsShowsTheStepAndTheSetCountWithSeparators) {
    FakeRun run;
    run.state.settings.stop_when.set("steps");
    run.state.settings.stop_n = 12000;
    run.send(LevelViews{sample_views()});
    run.batch(12004);
    testing::internal::CaptureStdout();
    run.frame(t0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Check stop: Stopped: step 12004\n"), std::string::npos) << out;
    EXPECT_TRUE(run.state.stopped_by_rule);
    EXPECT_FALSE(run.state.run_wanted);
    EXPECT_TRUE(run.state.solver);  // the rule keeps the solver
    EXPECT_EQ(run.state.scene_status, "Stopped: step 12,004 (set 12,000)");
    run.frame(t0 + 20ms);
    EXPECT_EQ(run.state.scene_status, "Stopped: step 12,004 (set 12,000)");
}

TEST(StopRule, TheSolvingClockStandsWhileFreezePlays) {
    FakeRun run;
    run.send(LevelViews{sample_views()});
    run.batch(kLateStep);
    testing::internal::CaptureStdout();
    Instant now = t0;
    run.frame(now);
    run.frame(now += 500ms);
    EXPECT_DOUBLE_EQ(run.state.solving_seconds, 0.5);
    run.state.freeze_playing = true;
    for (int i = 0; i < 10; ++i) run.frame(now += 500ms);
    EXPECT_DOUBLE_EQ(run.state.solving_seconds, 0.5);
    run.state.freeze_playing = false;
    run.frame(now += 500ms);  // the first frame after playback counts nothing
    run.frame(now += 500ms);
    EXPECT_DOUBLE_EQ(run.state.solving_seconds, 1.0);
    testing::internal::GetCapturedStdout();
}

TEST(StopRule, TimeCountsSolvingFramesAtMostOneSecondEachAndNotWhilePaused) {
    FakeRun run;
    run.state.settings.stop_when.set("time");
    run.state.settings.stop_n = 2;
    run.send(LevelViews{sample_views()});
    run.batch(kLateStep);
    testing::internal::CaptureStdout();
    Instant now = t0;
    run.frame(now);  // the first solving frame counts nothing
    for (int i = 0; i < 100; ++i) run.frame(now += 500ms);  // 50 s
    now += 30s;
    run.frame(now);  // a long frame counts 1 s
    run.state.run_wanted = false;
    for (int i = 0; i < 10; ++i) run.frame(now += 500ms);  // paused
    run.state.run_wanted = true;
    run.frame(now += 5s);  // the first frame after the pause counts nothing
    EXPECT_DOUBLE_EQ(run.state.solving_seconds, 51.0);
    int frames = 0;
    while (!run.state.stopped_by_rule && frames < 1000) {
        run.frame(now += 500ms);
        ++frames;
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(frames, 138);  // 51 s + 138 × 0.5 s = 120 s
    EXPECT_NE(out.find("Check stop: Stopped: 2.0 min of solving\n"), std::string::npos) << out;
}

TEST(SolverEvents, AModelUpdateStartsSettlingUnlessItIsAGpuVoxelWindow) {
    FakeRun run;
    run.send(LevelViews{sample_views()});
    run.send(ModelApplied{.step = 2000, .mesh = nullptr});
    testing::internal::CaptureStdout();
    run.frame(t0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Window: model update at step 2000, settling until step 3000\n");
    EXPECT_TRUE(run.state.model_updated);
    run.batch(2500);
    run.frame(t0 + 20ms);
    ASSERT_TRUE(run.state.run_info);
    EXPECT_EQ(run.state.run_info->phase, RunPhase::SettlingAfterUpdate);
    EXPECT_DOUBLE_EQ(run.state.run_info->settle_fraction, 0.5);

    run.handle->awaiting_pose_window = true;
    run.send(ModelApplied{.step = 2600, .mesh = nullptr});
    testing::internal::CaptureStdout();
    run.frame(t0 + 40ms);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Window: GPU voxel window in the run at step 2600 (no new settling)\n");
    EXPECT_EQ(run.handle->update_settle_until, 3000.0);
}

TEST(SolverEvents, PublishedBatchesTakeIncreasingPublicationNumbers) {
    FakeRun run;
    run.send(LevelViews{sample_views()});
    run.frame(t0);
    const std::uint64_t first = run.handle->views->generation;
    run.send(LevelViews{sample_views()});
    run.frame(t0 + 20ms);
    EXPECT_GT(run.handle->views->generation, first);
    EXPECT_EQ(run.handle->first_views_generation, first);
}

}  // namespace
}  // namespace kestrum
