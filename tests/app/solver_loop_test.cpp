/*
 * Checks the solver loop by running it on the test's own thread against a model that counts steps
 * instead of computing a flow. The usual path is to queue the commands, close the channel, let
 * serve_running_model work through them and then read the events and the console text it left.
 * Later tests cover what surrounds the loop: the pace estimate behind speed ramps, the queues of
 * announced positions, the preparation of a changed model and the rules for swapping it. The
 * pending-position counter, the geometry stores and the memory queries are shared by the whole
 * process, so tests that touch them undo their changes.
 */
#include "app/sim/solver_loop.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <stdexcept>
#include <thread>

#include "app/shell/gpu_devices.hpp"
#include "app/shell/vram.hpp"
#include "app/sim/solver_handle.hpp"
#include "core/diagnostic_logs.hpp"
#include "core/shared_state.hpp"
#include "geometry/mesh/mesh_file.hpp"
#include "refine/ahead/mesh_content_hash.hpp"
#include "refine/ahead/static_geometry.hpp"
#include "support/scoped_env.hpp"
#include "shared/fixture_paths.hpp"

namespace kestrum {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;

// A model that counts its steps and reports forces made from its step.
class CountingModel : public RunningModel {
public:
    // Records the factor and the ramp before the failure check, so a failed call is recorded too.
    // A batch that would pass fail_at_step fails as a whole and leaves steps_done alone: with a
    // limit of 40, the first 32 steps run and the next 32, ending at 64, do not.
    std::expected<AdvanceResult, std::string> advance(double speed_factor, std::uint32_t steps) override {
        factors.push_back(speed_factor);
        ramp_lengths.push_back(ramp);
        if (fail_at_step && steps_done + steps > *fail_at_step) return std::unexpected(std::string("dispatch failed"));
        steps_done += steps;
        const double s = static_cast<double>(steps_done);
        // Forces and coefficients are simple multiples of the step, so a test can tell which batch
        // an event belongs to: step 128 gives a drag of 128, cd 0.128 and cl -0.0128.
        return AdvanceResult{s, -s, steps_done, s / 1000.0, -s / 10000.0};
    }
    void set_speed_change_ramp(std::uint64_t steps) override { ramp = steps; }
    std::uint64_t step() const override { return steps_done; }
    ModelViews level_views() const override {
        ModelViews views;
        views.levels.resize(1);
        // The first dimension, 120, returns as the shortest speed ramp, and the inflow speed of
        // 0.06 sets the clamp in the wind change test.
        views.coarse_dims = {120, 40, 30};
        views.lattice_inflow_velocity = 0.06;
        return views;
    }
    StepStats step_stats() const override { return {12.5, 144000, 5'000'000}; }
    bool has_pose_window() const override { return false; }

    std::uint64_t steps_done = 0;
    std::uint64_t ramp = 0;
    std::optional<std::uint64_t> fail_at_step;
    std::vector<double> factors;
    std::vector<std::uint64_t> ramp_lengths;
};

struct LoopRun {
    std::expected<void, std::string> outcome;
    std::vector<SolverEvent> events;
    std::string console;
    int redraws = 0;
};

// Queues the commands, closes the channel and serves them to the end.
LoopRun serve(CountingModel& model, std::vector<SolverCommand> commands, double base_kmh = 100.0,
              bool stop = false) {
    // The commands are queued before the loop starts and the sender is destroyed, so the loop ends
    // when it has served them; with the sender alive it would wait for more.
    auto [command_tx, command_rx] = make_channel<SolverCommand>();
    auto [event_tx, event_rx] = make_channel<SolverEvent>();
    for (SolverCommand& command : commands) EXPECT_TRUE(command_tx.send(std::move(command)));
    { auto closed = std::move(command_tx); }
    std::atomic<bool> stop_flag{stop};
    LoopRun run;
    const RedrawRequest redraw = [&run] { ++run.redraws; };
    testing::internal::CaptureStdout();
    run.outcome = serve_running_model(model, SolverLoopIo{command_rx, event_tx, &stop_flag, redraw}, base_kmh, "fast");
    run.console = testing::internal::GetCapturedStdout();
    while (auto event = event_rx.try_recv()) run.events.push_back(std::move(*event));
    return run;
}

std::vector<SolverCommand> batches(std::size_t count, std::uint32_t steps) {
    std::vector<SolverCommand> commands;
    for (std::size_t i = 0; i < count; ++i) commands.emplace_back(Batch{std::nullopt, steps});
    return commands;
}

std::vector<BatchDone> batch_events(const LoopRun& run) {
    std::vector<BatchDone> done;
    for (const SolverEvent& event : run.events) {
        if (const auto* batch = std::get_if<BatchDone>(&event)) done.push_back(*batch);
    }
    return done;
}

int count_of(const std::string& text, const std::string& piece) {
    int count = 0;
    for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++count;
    return count;
}

// The loop first sends the grid report, the level views and the pose window flag, in that order,
// and then one BatchDone per batch: 3 + 3 = 6 events.
TEST(SolverLoop, PublishesTheRunThenAnswersEveryBatch) {
    CountingModel model;
    // The first-batch lines checked below belong to the startup timeline, so it is open while the
    // loop runs. They come once, not once per batch.
    start_startup_timeline("test run");
    LoopRun run = serve(model, batches(3, 32));
    end_startup_timeline("test end");
    ASSERT_TRUE(run.outcome.has_value()) << run.outcome.error();
    ASSERT_EQ(run.events.size(), 6u);
    const auto& report = std::get<GridReport>(run.events[0]);
    EXPECT_EQ(report.finest_cell_mm, 12.5);
    EXPECT_EQ(report.cells, 144000u);
    EXPECT_EQ(report.gpu_bytes, 5'000'000u);
    EXPECT_EQ(std::get<LevelViews>(run.events[1]).views.levels.size(), 1u);
    EXPECT_FALSE(std::get<PoseWindow>(run.events[2]).present);
    const auto done = batch_events(run);
    ASSERT_EQ(done.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(done[i].step, 32 * (i + 1));
        EXPECT_EQ(done[i].drag_n, 32.0 * (i + 1));
        EXPECT_EQ(done[i].lift_n, -32.0 * (i + 1));
        EXPECT_EQ(done[i].cd, 0.032 * (i + 1));
    }
    EXPECT_EQ(count_of(run.console, "solver: first batch requested by the window\n"), 1);
    EXPECT_EQ(count_of(run.console, "solver: first batch done (32 coarse steps)\n"), 1);
    EXPECT_THAT(run.console, Not(HasSubstr("FORCES")));
    // One redraw for the publication and one per batch.
    EXPECT_EQ(run.redraws, 4);
    // The first request after the publication gives no rate sample: the ramp is the
    // coarse grid's length along the flow.
    EXPECT_EQ(model.ramp_lengths.front(), 120u);
}

TEST(SolverLoop, PrintsForcesOnlyInTheChosenBlocksOf32Steps) {
    ScopedEnv forces("KESTRUM_PRINT_FORCES", "4");
    // Batches of 16 steps can put two ends into one block of 32, so a chosen block can print
    // twice: 128 and 144 both fall into block 4. Step 16 prints because it lies in block 0, while
    // 160 is already in block 5.
    CountingModel model;
    LoopRun run = serve(model, batches(10, 16));
    // Batch ends 16, 32, ..., 160; ⌊step/32⌋ is a multiple of 4 at 16, 128 and 144.
    const std::regex line("FORCES step (\\d+) cd (-?\\d+\\.\\d{4}) cl (-?\\d+\\.\\d{4})\n");
    std::vector<std::string> steps;
    for (std::sregex_iterator it(run.console.begin(), run.console.end(), line), end; it != end; ++it) {
        steps.push_back((*it)[1]);
    }
    EXPECT_EQ(steps, (std::vector<std::string>{"16", "128", "144"}));
    EXPECT_THAT(run.console, HasSubstr("FORCES step 128 cd 0.1280 cl -0.0128\n"));
}

// Lines come at full fifties and carry the running total, so 101 batches give 50 and 100 and the
// last batch prints nothing. The times depend on the machine, which is why the pattern leaves them
// open.
TEST(SolverLoop, ReportsSolverTimingAfterEveryFiftyBatches) {
    ScopedEnv timing("KESTRUM_SOLVER_TIMING", "");
    CountingModel few;
    EXPECT_THAT(serve(few, batches(49, 1)).console, Not(HasSubstr("SOLVER TIMING")));
    CountingModel enough;
    const std::string console = serve(enough, batches(101, 1)).console;
    const std::regex line("SOLVER TIMING (\\d+) batches: wait \\d+\\.\\d{2} ms, step \\d+\\.\\d{2} ms, "
                          "publish \\d+\\.\\d{2} ms per batch\n");
    std::vector<std::string> counts;
    for (std::sregex_iterator it(console.begin(), console.end(), line), end; it != end; ++it) counts.push_back((*it)[1]);
    EXPECT_EQ(counts, (std::vector<std::string>{"50", "100"}));
}

TEST(SolverLoop, AWindChangeFarAboveTheRangeRunsAtTheClampedFactor) {
    CountingModel model;
    // A batch without a wind keeps the last factor, so the third batch still runs at the second
    // one's. 1000 km/h asks for a factor of 10 and is held at 0.08 / 0.06 = 1.333, which is below
    // 1.5; 10 km/h asks for 0.1 and is raised to 0.5.
    std::vector<SolverCommand> commands;
    commands.emplace_back(Batch{std::nullopt, 8});
    commands.emplace_back(Batch{1000.0, 8});
    commands.emplace_back(Batch{std::nullopt, 8});
    commands.emplace_back(Batch{10.0, 8});
    LoopRun run = serve(model, std::move(commands), 100.0);
    ASSERT_TRUE(run.outcome.has_value());
    // Fast at 100 km/h: at most min(0.08 / 0.06, 1.5) × 100 km/h up, at least 50 km/h down.
    ASSERT_EQ(model.factors.size(), 4u);
    EXPECT_DOUBLE_EQ(model.factors[0], 1.0);
    EXPECT_DOUBLE_EQ(model.factors[1], 0.08 / 0.06);
    EXPECT_DOUBLE_EQ(model.factors[2], 0.08 / 0.06);
    EXPECT_DOUBLE_EQ(model.factors[3], 0.5);
}

TEST(SolverLoop, EndsOnAnAdvanceErrorOrAStopAndDropsCommandsItCannotServe) {
    CountingModel failing;
    // The first batch ends at step 32 and succeeds, the second would end at 64 and fails. The
    // error becomes the outcome of the run, one BatchDone is left and the third batch is not
    // served.
    failing.fail_at_step = 40;
    LoopRun failed = serve(failing, batches(3, 32));
    EXPECT_EQ(failed.outcome.error(), "dispatch failed");
    EXPECT_EQ(batch_events(failed).size(), 1u);

    CountingModel stopped;
    // The flag is set from the start: the run ends normally, no batch is served and not even the
    // publication asks for a redraw.
    LoopRun stop = serve(stopped, batches(3, 32), 100.0, true);
    EXPECT_TRUE(stop.outcome.has_value());
    EXPECT_TRUE(batch_events(stop).empty());
    EXPECT_EQ(stop.redraws, 0);

    CountingModel model;
    std::vector<SolverCommand> commands;
    auto matrices_only = std::make_unique<PoseJob>();
    // The area marks the job as one to apply by matrices, which this run cannot do, so it is
    // dropped with a message. The update request is dropped without one, as the exact match of the
    // console shows, and the batch behind them still runs.
    matrices_only->frontal_area = 1.0;
    commands.emplace_back(std::move(matrices_only));
    commands.emplace_back(std::make_unique<ModelUpdateRequest>());
    commands.emplace_back(Batch{std::nullopt, 4});
    LoopRun dropped = serve(model, std::move(commands));
    EXPECT_EQ(dropped.console, "GPU pose: position by matrices not applied (no window in this run)\n");
    EXPECT_EQ(batch_events(dropped).size(), 1u);

    // A model that cannot be swapped cannot take a new model, nor a pose to be built as one:
    // the run ends saying so.
    for (const bool as_pose : {false, true}) {
        SCOPED_TRACE(as_pose ? "a pose without an area" : "a model change");
        CountingModel fixed;
        std::vector<SolverCommand> change;
        if (as_pose) {
            change.emplace_back(std::make_unique<PoseJob>());
        } else {
            change.emplace_back(std::make_unique<ModelChange>());
        }
        change.emplace_back(Batch{std::nullopt, 4});
        LoopRun refused = serve(fixed, std::move(change));
        EXPECT_EQ(refused.outcome.error(), "Model update: this run cannot change its model");
        EXPECT_TRUE(batch_events(refused).empty());
    }
}

// A window that is gone counts as a normal end. The loop notices it when it sends its first events
// and returns with the queued batch untouched.
TEST(SolverLoop, AGoneWindowEndsTheLoopNormally) {
    CountingModel model;
    auto [command_tx, command_rx] = make_channel<SolverCommand>();
    auto [event_tx, event_rx] = make_channel<SolverEvent>();
    ASSERT_TRUE(command_tx.send(Batch{std::nullopt, 32}));
    { auto gone = std::move(event_rx); }
    const RedrawRequest redraw;
    const auto outcome = serve_running_model(model, SolverLoopIo{command_rx, event_tx, nullptr, redraw}, 100.0, "fast");
    EXPECT_TRUE(outcome.has_value());
    EXPECT_EQ(model.steps_done, 0u);  // the publication failed: no batch ran
}

// The sums are cleared whether or not a line is printed, so the next phase starts from zero. The
// average divides by at least one step: 12.5 ms over 64 steps is 0.20 ms, and 3 ms over no steps
// is given as 3.00 ms.
TEST(SolverTimingPrint, ReportsTheBatchesBeforeAPoseOrSwapAndStartsAgain) {
    struct Case {
        bool on;
        PoseTimingSums sums;
        const char* phase;
        std::string expected;
    };
    const Case cases[] = {
        {true, {12.5, 2, 64}, "position", "GPU pose time: before position: 2 batches, 64 coarse steps, 12.5 ms (0.20 ms per coarse step)\n"},
        {true, {3.0, 1, 0}, "model swap", "GPU pose time: before model swap: 1 batches, 0 coarse steps, 3 ms (3.00 ms per coarse step)\n"},
        {true, {0.0, 0, 0}, "position", ""},
        {false, {12.5, 2, 64}, "in-place model swap", ""},
    };
    for (Case c : cases) {
        SCOPED_TRACE(c.phase);
        testing::internal::CaptureStdout();
        solver_timing_print(c.on, c.phase, c.sums);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.expected);
        EXPECT_EQ(c.sums.batches, 0u);
        EXPECT_EQ(c.sums.coarse_steps, 0u);
        EXPECT_EQ(c.sums.ms, 0.0);
    }
}

// The ramp is half a second of steps at the estimated pace, but never below the minimum passed in.
// The first sample is taken as it is; later ones are blended in with a weight of 0.3.
TEST(BatchRate, SizesTheSpeedChangeRampFromTheRequestPace) {
    BatchRate rate;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(note_batch_request(rate, 32, t0, 100), 100u);  // no sample yet
    EXPECT_EQ(note_batch_request(rate, 32, t0 + 100ms, 100), 160u);  // 320 steps/s, half a second
    // 0.3 × 640 + 0.7 × 320 = 416 steps/s.
    EXPECT_EQ(note_batch_request(rate, 32, t0 + 150ms, 100), 208u);
    EXPECT_DOUBLE_EQ(rate.estimate, 416.0);
    // A request at the same instant gives no sample.
    EXPECT_EQ(note_batch_request(rate, 32, t0 + 150ms, 10), 208u);
    EXPECT_EQ(note_batch_request(rate, 32, t0 + 150ms, 1000), 1000u);
}

// The 0.1 s passed without work and must pull the estimate down. Skipping the request would leave
// the pace at 320 steps/s and the ramp at 160.
TEST(BatchRate, ARequestOfNoStepsCountsAsNoneInThePace) {
    BatchRate rate;
    const auto t0 = std::chrono::steady_clock::now();
    note_batch_request(rate, 32, t0, 100);
    note_batch_request(rate, 32, t0 + 100ms, 100);  // 320 steps/s
    // 0.7 × 320 + 0.3 × 0 = 224 steps/s: a ramp of 112 steps (one step would give 227).
    EXPECT_EQ(note_batch_request(rate, 0, t0 + 200ms, 100), 112u);
    EXPECT_DOUBLE_EQ(rate.estimate, 224.0);
}

// The run the announced positions belong to: the sample cube's settings in the Fast mode.
ModelChangeContext cube_run_context() {
    Settings settings;
    settings.solver_mode.set("fast");
    settings.unit.set("1");
    auto description = check_start(settings, 1.0);
    EXPECT_TRUE(description.has_value());
    return ModelChangeContext{.devices = nullptr, .description = *description, .mode = SolverMode::Fast, .prepare = {}, .build_ahead = {}};
}

// Scales the cube about the origin by a positive factor. Different factors give different meshes
// and so different content hashes, which lets a test tell the requests apart.
std::shared_ptr<const TriangleMesh> cube_mesh(double grow) {
    auto mesh = read_stl_file(kestrum::test::assets_dir() + "/cube.stl");
    EXPECT_TRUE(mesh.has_value());
    const auto g = static_cast<float>(grow);
    for (Triangle& t : mesh->triangles) {
        for (Vertex& v : t.v) v = {v[0] * g, v[1] * g, v[2] * g};
    }
    // The bounds get the same float factor as the vertices, so they go on matching the mesh.
    for (int a = 0; a < 3; ++a) {
        mesh->min[a] *= g;
        mesh->max[a] *= g;
    }
    return std::make_shared<const TriangleMesh>(std::move(*mesh));
}

std::unique_ptr<ModelUpdateRequest> position(const ModelChangeContext& run, std::shared_ptr<const TriangleMesh> mesh,
                                             std::uint64_t step, double unit = 1.0) {
    auto request = std::make_unique<ModelUpdateRequest>();
    request->description = run.description;
    request->description.unit_scale = unit;
    request->mesh = std::move(mesh);
    request->step = step;
    return request;
}

TEST(PositionQueues, AnUnplaceableRequestIsIgnoredAndAPlacedOneIsQueuedAndCounted) {
    const ScopedEnv patch("KESTRUM_CPU_PATCH", "1");
    const ScopedEnv spec("KESTRUM_NO_SPEC", nullptr);
    const ModelChangeContext run = cube_run_context();
    PositionQueues queues;
    const std::uint64_t before = positions_pending_ahead().load();
    // A unit scale of -1 cannot be placed: the request enters neither queue and does not count as
    // pending.
    handle_model_update_request(queues, *position(run, cube_mesh(1.0), 64, -1.0), run);
    EXPECT_TRUE(queues.prefetch.empty());
    EXPECT_TRUE(queues.spec_ahead.empty());
    EXPECT_EQ(positions_pending_ahead().load(), before);

    handle_model_update_request(queues, *position(run, cube_mesh(1.0), 64), run);
    ASSERT_EQ(queues.prefetch.size(), 1u);
    EXPECT_EQ(queues.prefetch[0].value, 0u);
    EXPECT_EQ(positions_pending_ahead().load(), before + 1);
    // No lane will take this entry, so the test takes it off the shared counter itself.
    positions_pending_ahead().fetch_sub(1);
}

TEST(PositionQueues, SpecAheadEntriesAreSortedByStepInArrivalOrderOnlyWhenTheFeatureIsOn) {
    const ModelChangeContext run = cube_run_context();
    // Steps 96, 32, 96, 64, 32 must come out as 32, 32, 64, 96, 96. Equal steps keep their arrival
    // order, so the sorted queue holds arrivals 1, 4, 3, 0, 2.
    const std::vector<std::pair<std::uint64_t, double>> arrivals = {{96, 1.0}, {32, 1.1}, {96, 1.2}, {64, 1.3},
                                                                    {32, 1.4}};
    struct Switches {
        const char* patch;
        const char* no_spec;
        bool queued;
    };
    // The feature needs KESTRUM_CPU_PATCH on and KESTRUM_NO_SPEC absent. The prefetch queue takes
    // the requests in all three settings.
    for (const Switches& c : {Switches{"1", nullptr, true}, Switches{nullptr, nullptr, false},
                              Switches{"1", "1", false}}) {
        const ScopedEnv patch("KESTRUM_CPU_PATCH", c.patch);
        const ScopedEnv spec("KESTRUM_NO_SPEC", c.no_spec);
        PositionQueues queues;
        std::vector<std::uint64_t> hashes;
        for (const auto& [step, grow] : arrivals) {
            auto mesh = cube_mesh(grow);
            hashes.push_back(mesh_content_hash_cached(*mesh));
            handle_model_update_request(queues, *position(run, mesh, step), run);
        }
        positions_pending_ahead().fetch_sub(arrivals.size());
        EXPECT_EQ(queues.prefetch.size(), arrivals.size());
        if (!c.queued) {
            EXPECT_TRUE(queues.spec_ahead.empty());
            continue;
        }
        ASSERT_EQ(queues.spec_ahead.size(), arrivals.size());
        const std::vector<std::size_t> order = {1, 4, 3, 0, 2};
        for (std::size_t i = 0; i < order.size(); ++i) {
            EXPECT_EQ(queues.spec_ahead[i].step, arrivals[order[i]].first);
            EXPECT_EQ(queues.spec_ahead[i].hash, hashes[order[i]]);
        }
        // Positions at or before the last matched step are behind the run already.
        queues.last_matched_step = 64;
        handle_model_update_request(queues, *position(run, cube_mesh(2.0), 64), run);
        positions_pending_ahead().fetch_sub(1);
        // Step 64 is not past the last matched step, so the request skips this queue, yet it still
        // joins the prefetch queue, which grows to 6.
        EXPECT_EQ(queues.spec_ahead.size(), arrivals.size());
        EXPECT_EQ(queues.prefetch.size(), arrivals.size() + 1);
    }
}

// A counting model that a model change may replace (it never gets that far here).
class ChangeableModel : public CountingModel {
public:
    // With a model to swap, the loop goes on to the preparation instead of refusing the change as
    // it does for a plain CountingModel.
    FastMidModel* swappable_model() override { return &model_; }

private:
    FastMidModel model_;
};

struct ChangeRun {
    std::expected<void, std::string> outcome;
    std::vector<SolverEvent> events;
};

// Serves a model change of the cube and one batch after it. The command channel stays open: the loop
// ends on the failed preparation alone.
ChangeRun serve_one_change(const ModelChangeContext& context) {
    // context.prepare has to fail in the end: command_tx lives until this function returns, so
    // after a successful preparation the loop would go on waiting for commands.
    ChangeableModel model;
    auto [command_tx, command_rx] = make_channel<SolverCommand>();
    auto [event_tx, event_rx] = make_channel<SolverEvent>();
    std::atomic<bool> stop{false};
    const RedrawRequest redraw = [] {};
    EXPECT_TRUE(command_tx.send(std::make_unique<ModelChange>(
        ModelChange{.description = context.description, .mesh = cube_mesh(1.0), .apply_at_step = std::nullopt})));
    EXPECT_TRUE(command_tx.send(Batch{std::nullopt, 8}));
    ChangeRun run;
    run.outcome = serve_running_model(model, SolverLoopIo{command_rx, event_tx, &stop, redraw, nullptr, &context},
                                      100.0, "fast");
    while (auto event = event_rx.try_recv()) run.events.push_back(std::move(*event));
    return run;
}

// An exception is replaced by a fixed text, while an AheadFailed passes its own text on. Both end
// the run, and no ModelApplied event may appear.
TEST(ModelChangePreparation, APreparationThatFailsEndsTheRunWithoutASwap) {
    struct Case {
        const char* name;
        std::function<AheadResult(PrepareAheadInput)> prepare;
        std::string stop_text;
    };
    const std::vector<Case> cases = {
        {"thread failed unexpectedly", [](PrepareAheadInput) -> AheadResult { throw std::runtime_error("lost"); },
         "Model update: preparing the new model failed"},
        {"preparation's own error", [](PrepareAheadInput) -> AheadResult { return AheadFailed{"no cells left"}; },
         "no cells left"},
    };
    const GpuDevices devices;
    for (const Case& c : cases) {
        ModelChangeContext context = cube_run_context();
        context.devices = &devices;
        context.prepare = c.prepare;
        const ChangeRun run = serve_one_change(context);
        ASSERT_FALSE(run.outcome.has_value()) << c.name;
        EXPECT_EQ(run.outcome.error(), c.stop_text) << c.name;
        for (const SolverEvent& event : run.events) EXPECT_FALSE(std::holds_alternative<ModelApplied>(event)) << c.name;
    }
}

TEST(ModelChangePreparation, HowLongThePreparationTookIsKeptForTheAnimationStride) {
    const GpuDevices devices;
    ModelChangeContext context = cube_run_context();
    context.devices = &devices;
    context.prepare = [](PrepareAheadInput) -> AheadResult {
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        return AheadFailed{"no cells left"};
    };
    // The figure is shared by the process, so it is cleared first; a value left by an earlier test
    // could pass the check for 40 ms. It is kept even though the preparation fails.
    last_position_build_us.store(0);
    (void)serve_one_change(context);
    EXPECT_GE(last_position_build_us.load(), 40'000u);
    EXPECT_LT(last_position_build_us.load(), 60'000'000u);
}

// Putting the returned entries in front one after another would give 2, 1, 7; they have to go back
// as a group to give 1, 2, 7.
TEST(PositionQueues, ReturnedEntriesGoBackInFrontInTheirOrder) {
    PositionQueues queues;
    queues.prefetch.push_back(PrefetchEntry{.run = {}, .value = 7});
    queues.returned->entries.push_back(PrefetchEntry{.run = {}, .value = 1});
    queues.returned->entries.push_back(PrefetchEntry{.run = {}, .value = 2});
    requeue_returned_entries(queues);
    ASSERT_EQ(queues.prefetch.size(), 3u);
    EXPECT_EQ(queues.prefetch[0].value, 1u);
    EXPECT_EQ(queues.prefetch[1].value, 2u);
    EXPECT_EQ(queues.prefetch[2].value, 7u);
    EXPECT_TRUE(queues.returned->entries.empty());
}

// Announces three positions of the cube and closes the channel; the loop serves them and
// ends. With `ready` the static data and a moving triangle are there, so lanes may start.
std::string serve_three_positions(const ModelChangeContext& context, bool ready) {
    if (ready) {
        static_geometry_store().set(KeptStaticGeometry{std::make_shared<StaticGeometry>(), {}});
        lock_geometry_cache().value().moved_triangles = std::make_shared<const std::vector<Triangle>>(1);
    }
    CountingModel model;
    auto [command_tx, command_rx] = make_channel<SolverCommand>();
    auto [event_tx, event_rx] = make_channel<SolverEvent>();
    for (const double grow : {1.1, 1.2, 1.3}) EXPECT_TRUE(command_tx.send(position(context, cube_mesh(grow), 64)));
    { auto closed = std::move(command_tx); }
    std::atomic<bool> stop{false};
    const RedrawRequest redraw = [] {};
    testing::internal::CaptureStdout();
    const auto outcome = serve_running_model(
        model, SolverLoopIo{command_rx, event_tx, &stop, redraw, nullptr, &context}, 100.0, "fast");
    EXPECT_TRUE(outcome.has_value());
    std::string console = testing::internal::GetCapturedStdout();
    // Both stores outlive the loop, so they are emptied here; otherwise a run meant to have no
    // static data would find what another test left.
    static_geometry_store().set(std::nullopt);
    lock_geometry_cache().value().moved_triangles = nullptr;
    return console;
}

TEST(PrefetchWork, ARunThatEndsWithEntriesQueuedTakesThemOffThePendingCounter) {
    const ScopedEnv patch("KESTRUM_CPU_PATCH", nullptr);
    const std::uint64_t before = positions_pending_ahead().load();
    // No static data: no lane starts, the three entries are still queued at the end.
    serve_three_positions(cube_run_context(), false);
    // The three entries still queued are subtracted when the run ends; without that the shared
    // counter would stay 3 too high.
    EXPECT_EQ(positions_pending_ahead().load(), before);
}

TEST(PrefetchWork, TheLoopHandsAnnouncedPositionsToLanesThatCountThemDown) {
    const ScopedEnv patch("KESTRUM_CPU_PATCH", nullptr);
    const ScopedEnv prefetch("KESTRUM_PREFETCH", "3");
    set_available_ram_query([] { return 1000.0; });
    ModelChangeContext context = cube_run_context();
    // Differs from the Fast mode in the description, so the check of mid shows that a lane gets
    // its mode from the context.
    context.mode = SolverMode::Mid;
    // Lanes write these from their own threads, hence the atomics. They are captured by reference,
    // so the test must not return while a lane may still build, which is what the wait on the
    // counter is for.
    std::atomic<int> built{0};
    std::atomic<bool> mid{true};
    context.build_ahead = [&](const RunSettings&, SolverMode mode, bool) -> std::expected<void, std::string> {
        if (mode != SolverMode::Mid) mid = false;
        built += 1;
        return {};
    };
    const std::uint64_t before = positions_pending_ahead().load();
    serve_three_positions(context, true);
    // Lanes still running at the end count their own entries down.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Bounded, so that a lane that fails to count down makes the test fail instead of hang.
    while (positions_pending_ahead().load() != before && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    set_available_ram_query({});
    EXPECT_EQ(positions_pending_ahead().load(), before);
    EXPECT_EQ(built.load(), 3);
    EXPECT_TRUE(mid.load());
}

// The model's size plus a quarter must stay below what is left of the memory, 10,000 - 1,000 =
// 9,000. 7,200 × 1.25 is exactly 9,000 and gets no room, while 7,199 comes to 8,998.75 and does.
// Unknown figures mean no room.
TEST(ModelSwapRules, RoomForASecondModelNeedsFiguresAndAQuarterToSpare) {
    struct RoomCase {
        const char* name;
        std::optional<GpuMemoryFigures> figures;
        std::uint64_t model_bytes;
        const char* no_room;
        bool room;
    };
    const std::vector<RoomCase> cases = {
        {"no figures", std::nullopt, 1, nullptr, false},
        {"plenty", GpuMemoryFigures{10'000, 1'000}, 1'000, nullptr, true},
        {"just below the budget", GpuMemoryFigures{10'000, 1'000}, 7'199, nullptr, true},
        {"exactly the budget", GpuMemoryFigures{10'000, 1'000}, 7'200, nullptr, false},
        {"KESTRUM_NO_ROOM", GpuMemoryFigures{10'000, 1'000}, 1'000, "", false},
    };
    for (const RoomCase& c : cases) {
        SCOPED_TRACE(c.name);
        const ScopedEnv no_room("KESTRUM_NO_ROOM", c.no_room);
        set_gpu_memory_query([figures = c.figures] { return figures; });
        EXPECT_EQ(room_for_second_model(c.model_bytes), c.room);
    }
    set_gpu_memory_query({});

    FullFlowState state;
    state.buffer_images = {{1, 2, 3}};
    {
        // The variable counts by being set: even 0 drops the state, and the error carries the
        // variable's name. The block ends this setting before the next one begins.
        const ScopedEnv no_full("KESTRUM_NO_FULL", "0");
        const auto dropped = no_full_flag(state);
        ASSERT_FALSE(dropped.has_value());
        EXPECT_EQ(dropped.error(), "KESTRUM_NO_FULL");
    }
    const ScopedEnv no_full("KESTRUM_NO_FULL", nullptr);
    const auto kept = no_full_flag(state);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->buffer_images, state.buffer_images);
}

}  // namespace
}  // namespace kestrum
