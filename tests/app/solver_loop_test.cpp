#include "app/sim/solver_loop.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "core/diagnostic_logs.hpp"
#include "support/scoped_env.hpp"

namespace kestrum {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;

// A model that counts its steps and reports forces made from its step.
class CountingModel : public RunningModel {
public:
    std::expected<AdvanceResult, std::string> advance(double speed_factor, std::uint32_t steps) override {
        factors.push_back(speed_factor);
        ramp_lengths.push_back(ramp);
        if (fail_at_step && steps_done + steps > *fail_at_step) return std::unexpected(std::string("dispatch failed"));
        steps_done += steps;
        const double s = static_cast<double>(steps_done);
        return AdvanceResult{s, -s, steps_done, s / 1000.0, -s / 10000.0};
    }
    void set_speed_change_ramp(std::uint64_t steps) override { ramp = steps; }
    std::uint64_t step() const override { return steps_done; }
    ModelViews level_views() const override {
        ModelViews views;
        views.levels.resize(1);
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

TEST(SolverLoop, PublishesTheRunThenAnswersEveryBatch) {
    CountingModel model;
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
    failing.fail_at_step = 40;
    LoopRun failed = serve(failing, batches(3, 32));
    EXPECT_EQ(failed.outcome.error(), "dispatch failed");
    EXPECT_EQ(batch_events(failed).size(), 1u);

    CountingModel stopped;
    LoopRun stop = serve(stopped, batches(3, 32), 100.0, true);
    EXPECT_TRUE(stop.outcome.has_value());
    EXPECT_TRUE(batch_events(stop).empty());
    EXPECT_EQ(stop.redraws, 0);

    CountingModel model;
    std::vector<SolverCommand> commands;
    commands.emplace_back(std::make_unique<PoseJob>());
    commands.emplace_back(std::make_unique<ModelChange>());
    commands.emplace_back(std::make_unique<ModelUpdateRequest>());
    commands.emplace_back(Batch{std::nullopt, 4});
    LoopRun dropped = serve(model, std::move(commands));
    EXPECT_EQ(count_of(dropped.console, " dropped: "), 3);
    EXPECT_EQ(batch_events(dropped).size(), 1u);
}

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

}  // namespace
}  // namespace kestrum
