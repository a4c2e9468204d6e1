// A Precise run of the sample cube on the solver thread: its publication, its batches with
// the forces of the same run stepped beside the thread, wind changes that wait for the first
// step and follow the window's live-speed range, and pose jobs on a run without a GPU window.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/precise_session.hpp"
#include "app/soft_start.hpp"
#include "app/sample_cube_run.hpp"
#include "app/sim/precise_run_loop.hpp"
#include "app/sim/run_setup.hpp"
#include "app/sim/solver_events.hpp"
#include "app/sim/solver_rates.hpp"
#include "app/sim/run_start.hpp"
#include "app/sim/solver_args.hpp"
#include "app/user_folder_fixture.hpp"
#include "app/window_device_pair.hpp"
#include "core/diagnostic_logs.hpp"
#include "precise/precise_run_build.hpp"
#include "precise/precise_run_steps.hpp"
#include "precise/precise_views.hpp"
#include "support/scoped_env.hpp"

namespace kestrum {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using test::count_of;
using test::precise_cube_settings;
using test::PreciseSession;
using test::soft_start_speed;

// The cube's run built and stepped beside the thread, three batches of 32 steps.
struct ReferenceRun {
    StepStats report;
    ModelViews views;
    std::vector<PreciseBatchForces> batches;
};

ReferenceRun build_reference_run(const Settings& settings) {
    auto description = check_start(settings, 1.0);
    if (!description) throw std::runtime_error(description.error());
    auto spec = assemble_model_spec(*description, test::cube_mesh(), SolverMode::Precise);
    if (!spec) throw std::runtime_error(spec.error());
    // Built while the test reads the console: its lines join the run's.
    auto run = precise_build_run(test::shared_gpu().device, test::shared_gpu().queue, PhysicalSettings{.run = *spec, .ddes_length = std::nullopt, .no_gpu_voxels = false});
    if (!run) throw std::runtime_error(run.error());
    ReferenceRun reference{precise_gpu_bytes(*run), precise_display_mask(*run), {}};
    // The lattice inflow as the run holds it (a 32-bit float), which the soft start aims at.
    const double u = run->solver.inflow;
    const auto levels = static_cast<int>(run->plan.levels.size());
    for (int i = 0; i < 3; ++i) {
        auto reduced = precise_run_steps(run->solver, 32);
        if (!reduced) throw std::runtime_error(reduced.error());
        // The coefficients take the inflow of the soft start at the batch's last step.
        const double q = 0.5 * std::pow(soft_start_speed(u, levels, 32 * (i + 1)), 2) * run->reference_area;
        // Along the flow and upwards; a half model counts twice.
        const double fx = run->symmetry_factor * (*reduced)[0];
        const double fy = run->symmetry_factor * (*reduced)[1];
        reference.batches.push_back({run->force_scale * fx, run->force_scale * fy, fx / q, fy / q});
    }
    return reference;
}

bool is_model_applied(const SolverEvent& e) { return std::holds_alternative<ModelApplied>(e); }

TEST(PreciseRunLoopGpu, PublishesTheRunAndAnswersBatchesWithTheForcesOfTheRunSteppedAlone) {
    const ScopedEnv forces("KESTRUM_PRINT_FORCES", "1");
    const Settings settings = precise_cube_settings();
    testing::internal::CaptureStdout();
    start_startup_timeline("precise run loop test");
    std::vector<BatchDone> done;
    std::string stopped;
    {
        PreciseSession session(settings);
        ASSERT_TRUE(session.published()) << session.stop_text();
        // An announced position does not touch the running flow.
        ASSERT_TRUE(session.send(std::make_unique<ModelUpdateRequest>(
            ModelUpdateRequest{.description = *check_start(settings, 1.0), .mesh = test::cube_mesh(), .step = 64})));
        for (int i = 0; i < 3; ++i) {
            auto batch = session.batch(32);
            ASSERT_TRUE(batch.has_value()) << session.stop_text();
            done.push_back(*batch);
        }
        end_startup_timeline("precise run loop test done");
        const std::vector<SolverEvent>& events = session.events();
        ASSERT_EQ(events.size(), 6u);
        const ReferenceRun reference = build_reference_run(settings);

        const auto& report = std::get<GridReport>(events[0]);
        EXPECT_EQ(report.cells, reference.report.cells);
        EXPECT_EQ(report.gpu_bytes, reference.report.gpu_bytes);
        EXPECT_EQ(report.finest_cell_mm, reference.report.finest_cell_mm);
        const ModelViews& views = std::get<LevelViews>(events[1]).views;
        ASSERT_EQ(views.levels.size(), reference.views.levels.size());
        EXPECT_EQ(views.coarse_dims, reference.views.coarse_dims);
        EXPECT_EQ(views.levels[0].fields[0].label(), "Precise base field");
        EXPECT_FALSE(std::get<PoseWindow>(events[2]).present);
        EXPECT_FALSE(precise_pose_window_flag.load());

        for (std::size_t i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            const PreciseBatchForces& expected = reference.batches[i];
            EXPECT_EQ(done[i].step, 32 * (i + 1));
            EXPECT_NEAR(done[i].drag_n, expected.drag_n, 1e-9 * std::abs(expected.drag_n) + 1e-12);
            EXPECT_NEAR(done[i].lift_n, expected.lift_n, 1e-9 * std::abs(expected.lift_n) + 1e-12);
            EXPECT_NEAR(done[i].cd, expected.cd, 1e-9 * std::abs(expected.cd) + 1e-12);
            EXPECT_NEAR(done[i].cl, expected.cl, 1e-9 * std::abs(expected.cl) + 1e-12);
            EXPECT_TRUE(std::isfinite(done[i].cd) && std::isfinite(done[i].cl));
        }
        EXPECT_GT(done[2].drag_n, 0.0);  // the wind pushes the cube downstream
    }
    const std::string console = testing::internal::GetCapturedStdout();
    for (const BatchDone& batch : done) {
        EXPECT_EQ(count_of(console, fmt::format("FORCES step {} cd {:.4f} cl {:.4f}\n", batch.step, batch.cd, batch.cl)),
                  1)
            << console;
    }
    EXPECT_EQ(count_of(console, "FORCES step"), 3);
    EXPECT_THAT(console, testing::ContainsRegex("Startup +[0-9.]+ s · solver thread: building the run\n(.|\n)*"
                                                "Startup +[0-9.]+ s · solver: Precise pipeline table made\n(.|\n)*"
                                                "Startup +[0-9.]+ s · solver thread: run built\n(.|\n)*"
                                                "Startup +[0-9.]+ s · solver: first batch requested by the window\n"
                                                "(.|\n)*Startup +[0-9.]+ s · solver: first batch done \\(32 coarse "
                                                "steps\\)\n"));
    EXPECT_EQ(count_of(console, "Solver stopped: Solver stopped.\n"), 1);
}

// The cube on the floor, run from the window's settings: once with a locally refined level
// around it and once with a dense refinement level of the same finest cell. Past the first
// batch of the soft start, whose forces are a few newtons of start-up waves, both runs must
// report the same forces: a local box that cut through the cube fed its fine level from the
// cells inside the body, which turned the drag into thousands of newtons against the wind.
TEST(PreciseRunLoopGpu, ALocallyRefinedRunReportsTheForcesOfTheDenseRunOnTheSameFinestCell) {
    constexpr double kFineMm = 1000.0 / 12.0;
    const auto third_batch = [](const char* lr, double cell_mm, const char* levels) -> std::optional<BatchDone> {
        const ScopedEnv local("KESTRUM_LR", lr);
        Settings settings = precise_cube_settings();
        settings.floor.set("1");
        settings.dom_side = 1.0;
        settings.dom_top = 1.0;
        settings.cell_min = cell_mm;
        settings.cell_levels.set(levels);
        testing::internal::CaptureStdout();
        PreciseSession session(settings);
        std::optional<BatchDone> batch;
        if (session.published()) {
            for (int i = 0; i < 3 && (i == 0 || batch); ++i) batch = session.batch(64);
        }
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(batch.has_value()) << session.stop_text() << "\n" << printed;
        return batch;
    };
    const std::optional<BatchDone> local = third_batch("abc", 2.0 * kFineMm, "0");
    const std::optional<BatchDone> dense = third_batch(nullptr, kFineMm, "1");
    ASSERT_TRUE(local && dense);
    ASSERT_EQ(local->step, 192u);
    ASSERT_EQ(dense->step, 192u);
    // The dense run's figures: some 390 N of drag and 640 N pressing the cube to the floor.
    ASSERT_GT(dense->drag_n, 100.0);
    EXPECT_NEAR(local->drag_n, dense->drag_n, 0.05 * dense->drag_n);
    EXPECT_NEAR(local->lift_n, dense->lift_n, 0.05 * std::abs(dense->lift_n));
    EXPECT_NEAR(local->cd, dense->cd, 0.05 * dense->cd);
}

// The coefficients are the force over ½·u²·A with the inflow u the flow meets at the batch's
// end: drag over its coefficient is proportional to u².
double reference_of(const BatchDone& batch) { return batch.drag_n / batch.cd; }

TEST(PreciseRunLoopGpu, WindChangesWaitForTheFirstStepAndStayInTheLiveSpeedRange) {
    const ScopedEnv forces("KESTRUM_PRINT_FORCES", "2");
    testing::internal::CaptureStdout();
    PreciseSession session(precise_cube_settings());  // 100 km/h
    ASSERT_TRUE(session.published()) << session.stop_text();

    // A request of 0 steps advances one; the first batch leaves the soft start alone, so its
    // speed factor of 1.5 shows only from the next batch on.
    const auto first = session.batch(0, 1000.0);
    ASSERT_TRUE(first.has_value()) << session.stop_text();
    EXPECT_EQ(first->step, 1u);
    ASSERT_NE(first->drag_n, 0.0);
    // The speed after the first step is the soft start's, which gives every later batch's speed
    // as a multiple of the run's setting.
    const auto views = std::find_if(session.events().begin(), session.events().end(),
                                    [](const SolverEvent& e) { return std::holds_alternative<LevelViews>(e); });
    ASSERT_NE(views, session.events().end());
    const auto levels = static_cast<int>(std::get<LevelViews>(*views).views.levels.size());
    const double first_speed = soft_start_speed(1.0, levels, 1);
    const auto speed_of = [&](const BatchDone& batch) {
        return first_speed * std::sqrt(reference_of(batch) / reference_of(*first));
    };

    struct Case {
        const char* name;
        std::optional<double> wind_kmh;
        double factor;  // of the run's setting, after the batch
    };
    const Case cases[] = {
        {"no change: the factor of the first request", std::nullopt, 1.5},
        {"NaN keeps the factor", std::numeric_limits<double>::quiet_NaN(), 1.5},
        {"infinity keeps the factor", std::numeric_limits<double>::infinity(), 1.5},
        {"10 km/h is raised to half the setting", 10.0, 0.5},
        {"1000 km/h is capped at 1.5 times the setting", 1000.0, 1.5},
    };
    // A wind change ramps from the speed reached towards the clamped factor, so the speed of
    // each batch lies between the previous batch's and that factor, and moves.
    std::uint64_t step = first->step;
    double before = first_speed;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto batch = session.batch(32, c.wind_kmh);
        ASSERT_TRUE(batch.has_value()) << session.stop_text();
        step += 32;
        EXPECT_EQ(batch->step, step);
        const double now = speed_of(*batch);
        EXPECT_GE(now, std::min(before, c.factor) - 1e-9) << now;
        EXPECT_LE(now, std::max(before, c.factor) + 1e-9) << now;
        if (std::abs(before - c.factor) > 1e-6) {
            EXPECT_NE(now, before);
        }
        before = now;
    }

    // Closing the command channel ends the run normally.
    session.handle().transport.commands.reset();
    EXPECT_EQ(session.stop_text(), "Solver stopped.");
    const std::string console = testing::internal::GetCapturedStdout();
    // Every second block of 32 steps: steps 1 and 65 and 129, not 33, 97 or 161.
    EXPECT_EQ(count_of(console, "FORCES step "), 3) << console;
    for (const char* line : {"FORCES step 1 ", "FORCES step 65 ", "FORCES step 129 "}) {
        EXPECT_EQ(count_of(console, line), 1) << line;
    }
}

// The window's live-speed range for Precise and the loop's clamp of a requested wind share
// their ends.
TEST(PreciseRunLoop, WindRequestsAreClampedToTheLiveSpeedRange) {
    struct Case {
        double setting_kmh;
        double lo_kmh;
        double hi_kmh;
    };
    const Case cases[] = {
        {100.0, 50.0, 150.0},  // half and one and a half times the setting
        {300.0, 150.0, 330.0},  // capped at 330 km/h
        {40.0, 30.0, 60.0},     // raised to 30 km/h
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting_kmh);
        EXPECT_EQ(live_speed_range_of(c.setting_kmh, true), std::make_pair(c.lo_kmh, c.hi_kmh));
        EXPECT_DOUBLE_EQ(clamp_speed_change(1.0, true, 1000.0, c.setting_kmh, "precise"), c.hi_kmh / c.setting_kmh);
        EXPECT_DOUBLE_EQ(clamp_speed_change(1.0, true, 10.0, c.setting_kmh, "precise"), c.lo_kmh / c.setting_kmh);
    }
    EXPECT_DOUBLE_EQ(clamp_speed_change(1.0, true, 1000.0, 100.0, "precise"), 1.5);
    EXPECT_DOUBLE_EQ(clamp_speed_change(1.0, true, 10.0, 100.0, "precise"), 0.5);
    EXPECT_DOUBLE_EQ(clamp_speed_change(1.0, true, 1000.0, 300.0, "precise"), 1.1);
}

TEST(PreciseRunLoop, BatchForcesTurnTheLatticeForceIntoNewtonsAndCoefficients) {
    // F = (2, -1), u = 0.04, A = 100 cells, s = 2, k = 3: q = 0.5 · 0.0016 · 100 = 0.08,
    // F' = (4, -2), newtons (12, -6), coefficients (50, -25).
    const PreciseBatchForces forces = precise_batch_forces(2.0, -1.0, 0.04, 100.0, 2.0, 3.0);
    EXPECT_DOUBLE_EQ(forces.drag_n, 12.0);
    EXPECT_DOUBLE_EQ(forces.lift_n, -6.0);
    EXPECT_DOUBLE_EQ(forces.cd, 50.0);
    EXPECT_DOUBLE_EQ(forces.cl, -25.0);
}

// A pose job on a run that was built without a GPU pose window is announced, then ends the
// run, whether or not the pose would be skipped.
TEST(PreciseRunLoopGpu, APoseOnARunWithoutAWindowEndsTheRun) {
    const ScopedEnv log("KESTRUM_POSE_LOG", "1");
    for (const bool skip : {false, true}) {
        SCOPED_TRACE(skip);
        const ScopedEnv skip_env("KESTRUM_POSE_SKIP", skip ? "1" : nullptr);
        testing::internal::CaptureStdout();
        PreciseSession session(precise_cube_settings());
        ASSERT_TRUE(session.published()) << session.stop_text();
        ASSERT_TRUE(session.batch(32).has_value()) << session.stop_text();
        ASSERT_TRUE(session.send(std::make_unique<PoseJob>(PoseJob{.description = *check_start(precise_cube_settings(), 1.0),
                                                                   .apply_at_step = {},
                                                                   .parts = {},
                                                                   .mesh = test::cube_mesh(),
                                                                   .frontal_area = 1.0})));
        ASSERT_TRUE(session.receive_until(is_model_applied)) << session.stop_text();
        EXPECT_EQ(std::get<ModelApplied>(session.events().back()).step, 32u);
        EXPECT_TRUE(std::get<ModelApplied>(session.events().back()).kept_on_gpu);
        EXPECT_EQ(session.stop_text(), "GPU voxels: this Precise run has no window");
        const std::string console = testing::internal::GetCapturedStdout();
        EXPECT_EQ(count_of(console, "GPU pose (Precise) at step 32\n"), 1);
        EXPECT_EQ(count_of(console, "Solver stopped: GPU voxels: this Precise run has no window\n"), 1);
    }
}

// With two devices every batch publishes the fields into the shared slots at its step.
TEST(PreciseRunLoopGpu, TwoDevicesPublishEveryBatchIntoTheSharedSlots) {
    auto pair = test::open_window_device_pair(test::shared_gpu().adapter);
    ASSERT_TRUE(pair.has_value()) << pair.error();
    const std::shared_ptr<const GpuDevices> devices = *pair;

    testing::internal::CaptureStdout();
    PreciseSession session(precise_cube_settings(), devices);
    ASSERT_TRUE(session.published()) << session.stop_text();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(session.batch(32).has_value()) << session.stop_text();
    testing::internal::GetCapturedStdout();

    const std::vector<SolverEvent>& events = session.events();
    const auto* ready = std::get_if<SlotsReady>(&events[2]);
    ASSERT_NE(ready, nullptr) << "SlotsReady follows the level views";
    EXPECT_EQ(ready->display_masks.size(), std::get<LevelViews>(events[1]).views.levels.size());
    auto guard = test::finished_publication_guard(*devices, ready->state);
    ASSERT_TRUE(guard.has_value());
    EXPECT_EQ(guard->step, 96u) << "the last batch's publication";
    shared_slot_unlock(*guard);
}

class PreciseSolverRates : public test::UserFolderTest {};

// The window's handling of the run's batches measures the Precise solver's speed, which the
// run summary reads.
TEST_F(PreciseSolverRates, TheWindowsBatchHandlingFillsThePreciseRate) {
    set_solver_rates({0.0, 0.0, 0.0});
    AppState state;
    state.scene_source.emplace();
    state.scene_source->path = test::cube_path();
    state.scene_source->mesh = std::make_shared<TriangleMesh>(*test::cube_mesh());
    state.settings = precise_cube_settings();
    state.devices = std::make_shared<GpuDevices>(*test::one_device());
    state.run_wanted = true;
    state.setup_summary = setup_warnings(state.settings, *test::cube_mesh(), 1.0);
    ASSERT_TRUE(state.setup_summary->has_value()) << state.setup_summary->error();
    testing::internal::CaptureStdout();
    start_wanted_run(state, settings_to_args(state.scene_source->path, state.settings, 1.0));
    ASSERT_TRUE(state.solver) << state.last_error.value_or("");
    const auto deadline = std::chrono::steady_clock::now() + 600s;
    while (solver_rates()[2] == 0.0 && state.solver && std::chrono::steady_clock::now() < deadline) {
        handle_solver_events(state);
        std::this_thread::sleep_for(5ms);
    }
    const bool measured = solver_rates()[2] > 0.0;
    const std::uint64_t step = state.solver ? state.solver->last_step : 0;
    state.solver.reset();
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(measured) << state.last_error.value_or("no error");
    EXPECT_GT(step, 0u);
    EXPECT_EQ(solver_rates()[0], 0.0);
    EXPECT_EQ(solver_rates()[1], 0.0);
}

}  // namespace
}  // namespace kestrum
