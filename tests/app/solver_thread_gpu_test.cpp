/*
 * Runs the solver thread on the shared test GPU and checks the events, console lines and shared
 * buffers it leaves behind. The batch tests receive events until the pose window arrives, ask for
 * three batches at once, and drop the handle before they judge what came. The expected forces come
 * from a second model that is built without the thread and stepped directly to step 96. That model
 * is a static shared by two tests: one reads its stored results, the other changes its ramp and
 * symmetry flag and asks for zero steps only.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include "amr/model_advance.hpp"
#include "app/shell/window_setup.hpp"
#include "app/sim/dual_device.hpp"
#include "app/sim/solver_thread.hpp"
#include "gpu/vulkan/native_access.hpp"
#include "core/diagnostic_logs.hpp"
#include "core/refinement_factors.hpp"
#include "geometry/mesh/mesh_file.hpp"
#include "lbm/d3q19_model_step.hpp"
#include "precise/precise_pipeline_table.hpp"
#include "app/sample_cube_run.hpp"
#include "app/window_device_pair.hpp"
#include "support/gpu_test_device.hpp"

namespace kestrum {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

using test::count_of;
using test::cube_path;
using test::cube_settings;
using test::one_device;
using test::shared_gpu;

// The same run built beside the thread and stepped by the batch step alone: its forces are
// what the thread's batches must report.
struct ReferenceRun {
    FastMidModel model;
    // Results after steps 32, 64 and 96, kept as values, so later changes to the model leave them
    // as they were.
    std::vector<AdvanceResult> batches;
};

// Failures are thrown, because GoogleTest's fatal assertions return void and can't be used in a
// function that returns a value.
ReferenceRun build_reference_run(const Settings& settings) {
    auto description = check_start(settings, 1.0);
    if (!description) throw std::runtime_error(description.error());
    auto mesh = read_stl_file(cube_path());
    if (!mesh) throw std::runtime_error(message(mesh.error()));
    auto spec = assemble_model_spec(*description, std::make_shared<const TriangleMesh>(std::move(*mesh)),
                                    SolverMode::Fast);
    if (!spec) throw std::runtime_error(spec.error());
    const RefinementOptions factors{.margin_factor = refinement_margin_factor(),
                                    .downstream_factor = refinement_downstream_factor()};
    // GoogleTest allows one stdout capture at a time, so a caller must have closed its own before
    // the first call gets here.
    testing::internal::CaptureStdout();
    auto model = build_model(std::nullopt, nullptr, factors, shared_gpu().device, shared_gpu().queue, *spec, nullptr,
                             true, SolverMode::Fast);
    testing::internal::GetCapturedStdout();
    if (!model) throw std::runtime_error(model.error());
    ReferenceRun run{std::move(*model), {}};
    D3q19Model& m = *run.model.single_grid();
    for (int i = 0; i < 3; ++i) {
        // The start-up ramp is 1600 steps long: its slices of 100 steps hold a whole batch.
        auto stepped = step_uniform_model(m, 32);
        if (!stepped) throw std::runtime_error(stepped.error());
        // A half model on the symmetry plane counts twice.
        const double fx = (m.symmetry ? 2.0 : 1.0) * m.force[0];
        const double fy = (m.symmetry ? 2.0 : 1.0) * m.force[1];
        // The forces carry force_scale while the coefficients divide the unscaled force by the
        // pressure area; the doubling sits in fx and fy and so reaches both pairs.
        run.batches.push_back({m.force_scale * fx, m.force_scale * fy, m.step, fx / m.pressure_area,
                               fy / m.pressure_area});
    }
    return run;
}

// Built once for the test program: a model build compiles its kernels.
ReferenceRun& reference_run() {
    // If the build throws, the static stays uninitialised and the next caller tries the build
    // again.
    static ReferenceRun run = build_reference_run(cube_settings());
    return run;
}

TEST(SolverThreadGpu, RunsTheSampleCubeBatchByBatchAndStopsWhenDropped) {
    const Settings settings = cube_settings();
    testing::internal::CaptureStdout();
    start_startup_timeline("solver thread test");
    auto handle = start_solver_thread(settings, 1.0, RunModel{nullptr, cube_path()}, {"--speed-kmh=216"},
                                      one_device(), {});
    ASSERT_TRUE(handle.has_value()) << handle.error();
    SolverHandle& h = **handle;

    std::vector<SolverEvent> events;
    std::vector<BatchDone> done;
    // One request covers all three batches; the flag keeps a further pose window from asking
    // again.
    bool requested = false;
    while (done.size() < 3) {
        auto event = h.events.recv_for(600s);
        ASSERT_TRUE(event.has_value()) << "the solver thread went quiet";
        if (const auto* stopped = std::get_if<Stopped>(&*event)) FAIL() << "run ended: " << stopped->text;
        if (const auto* batch = std::get_if<BatchDone>(&*event)) done.push_back(*batch);
        if (std::holds_alternative<PoseWindow>(*event) && !requested) {
            ASSERT_TRUE(request_batch(h, true, std::nullopt, 3).has_value());
            requested = true;
        }
        events.push_back(std::move(*event));
    }
    end_startup_timeline("solver thread test done");
    // The handle goes before the capture is read, since the stop line counted below is written as
    // the run ends. The reference h dangles from here on.
    handle->reset();
    const std::string console = testing::internal::GetCapturedStdout();

    // A grid report, the level views, a pose window and three batches make six; the first three
    // are read by position.
    ASSERT_GE(events.size(), 6u);
    const auto& report = std::get<GridReport>(events[0]);
    EXPECT_GT(report.cells, 30000u);
    EXPECT_LT(report.cells, 50000u);
    EXPECT_DOUBLE_EQ(report.finest_cell_mm, 1000.0 / 7.0);
    EXPECT_GT(report.gpu_bytes, 0u);
    const ModelViews& views = std::get<LevelViews>(events[1]).views;
    ASSERT_EQ(views.levels.size(), 1u);
    EXPECT_EQ(views.levels[0].origin, (std::array<double, 3>{0.0, 0.0, 0.0}));
    EXPECT_EQ(views.levels[0].scale, 1u);
    EXPECT_EQ(std::uint64_t{views.coarse_dims[0]} * views.coarse_dims[1] * views.coarse_dims[2], report.cells);
    EXPECT_FALSE(std::get<PoseWindow>(events[2]).present);

    const ReferenceRun& reference = reference_run();
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const AdvanceResult& expected = reference.batches[i];
        EXPECT_EQ(done[i].step, 32 * (i + 1));
        // The relative part allows for rounding, and the added 1e-12 keeps the tolerance above
        // zero when an expected value is zero.
        EXPECT_NEAR(done[i].drag_n, expected.drag_n, 1e-9 * std::abs(expected.drag_n) + 1e-12);
        EXPECT_NEAR(done[i].lift_n, expected.lift_n, 1e-9 * std::abs(expected.lift_n) + 1e-12);
        EXPECT_NEAR(done[i].cd, expected.cd, 1e-9 * std::abs(expected.cd) + 1e-12);
        EXPECT_NEAR(done[i].cl, expected.cl, 1e-9 * std::abs(expected.cl) + 1e-12);
    }
    EXPECT_GT(done[2].drag_n, 0.0);  // the wind pushes the cube downstream

    EXPECT_THAT(console, testing::ContainsRegex("Startup +[0-9.]+ s · solver thread: building the run\n"));
    EXPECT_THAT(console, testing::ContainsRegex("Startup +[0-9.]+ s · solver thread: run built\n"));
    EXPECT_EQ(count_of(console, "solver: first batch requested by the window\n"), 1);
    EXPECT_EQ(count_of(console, "solver: first batch done (32 coarse steps)\n"), 1);
    // The two counts together say that there is one stop line and that it has this text.
    EXPECT_EQ(count_of(console, "Solver stopped: "), 1);
    EXPECT_EQ(count_of(console, "Solver stopped: Solver stopped.\n"), 1);
}

bool precise_set_stored() {
    return precise_pipeline_store()
        .with([](std::optional<StoredPrecisePipelines>& stored) { return stored.has_value(); })
        .value_or(false);
}

TEST(SolverThreadGpu, AFastRunLetsTheStoredPrecisePipelinesGo) {
    // What an earlier Precise run on this device left for reuse.
    precise_pipeline_store().set(StoredPrecisePipelines{"earlier Precise run", shared_gpu().device, {}});
    // Without this the last check would also pass on a store that never took the set.
    ASSERT_TRUE(precise_set_stored());
    testing::internal::CaptureStdout();
    auto handle = start_solver_thread(cube_settings(), 1.0, RunModel{nullptr, cube_path()}, {"--speed-kmh=216"},
                                      one_device(), {});
    ASSERT_TRUE(handle.has_value()) << handle.error();
    auto event = (*handle)->events.recv_for(600s);
    handle->reset();
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(event.has_value()) << "the solver thread went quiet";
    ASSERT_TRUE(std::holds_alternative<GridReport>(*event)) << "the Fast run was not built";
    EXPECT_FALSE(precise_set_stored());
}

TEST(SolverThreadGpu, TwoDevicesPublishTheFieldsIntoTheSharedSlots) {
    auto pair = test::open_window_device_pair(shared_gpu().adapter);
    ASSERT_TRUE(pair.has_value()) << pair.error();
    const std::shared_ptr<const GpuDevices> devices = *pair;

    testing::internal::CaptureStdout();
    auto handle = start_solver_thread(cube_settings(), 1.0, RunModel{nullptr, cube_path()}, {"--speed-kmh=216"},
                                      devices, {});
    ASSERT_TRUE(handle.has_value()) << handle.error();
    SolverHandle& h = **handle;
    std::vector<SolverEvent> events;
    int batches = 0;
    bool requested = false;
    while (batches < 3) {
        auto event = h.events.recv_for(600s);
        ASSERT_TRUE(event.has_value()) << "the solver thread went quiet";
        if (const auto* stopped = std::get_if<Stopped>(&*event)) FAIL() << "run ended: " << stopped->text;
        if (std::holds_alternative<BatchDone>(*event)) ++batches;
        if (std::holds_alternative<PoseWindow>(*event) && !requested) {
            ASSERT_TRUE(request_batch(h, true, std::nullopt, 3).has_value());
            requested = true;
        }
        events.push_back(std::move(*event));
    }
    // The events keep the views and the slot state used below after the handle is gone; h must not
    // be used any more.
    handle->reset();
    testing::internal::GetCapturedStdout();

    ASSERT_GE(events.size(), 3u);
    const ModelViews& views = std::get<LevelViews>(events[1]).views;
    const auto* ready = std::get_if<SlotsReady>(&events[2]);
    ASSERT_NE(ready, nullptr) << "SlotsReady follows the level views";
    ASSERT_EQ(views.levels.size(), 1u);
    ASSERT_EQ(ready->display_masks.size(), 1u);
    const ModelLevelView& level = views.levels[0];
    auto mask = resume_readback(devices->solver_device(), devices->solver_queue(), level.mask, level.mask.size());
    ASSERT_TRUE(mask.has_value()) << mask.error();
    // Equal sizes are settled first, since memcmp reads mask->size() bytes from both sides.
    ASSERT_EQ(ready->display_masks[0].size(), mask->size());
    EXPECT_EQ(std::memcmp(ready->display_masks[0].data(), mask->data(), mask->size()), 0);
    std::uint32_t tag = 0;
    ASSERT_GE(mask->size(), 4u);
    std::memcpy(&tag, mask->data(), 4);
    EXPECT_EQ(tag, 0x4D303800u) << "the single grid's packed mask";

    auto guard = test::finished_publication_guard(*devices, ready->state);
    ASSERT_TRUE(guard.has_value());
    EXPECT_EQ(guard->step, 96u) << "the last finished publication";
    const SharedSlotsState& state = *ready->state;
    // The field buffer is picked by the parity of the step: 96 % 2 is 0, so the first one is
    // compared.
    auto field = resume_readback(devices->solver_device(), devices->solver_queue(), level.fields[96 % 2],
                                 state.sizes[0]);
    ASSERT_TRUE(field.has_value()) << field.error();
    // Queued on the view queue ahead of the readback there, with the guard's own value and ticket,
    // so the sync comes before the read of the copy.
    queue_a_sync(state, devices->view_queue, guard->value, guard->ticket);
    auto copy = resume_readback(devices->view_device, devices->view_queue, state.view_buffers[guard->copy][0],
                                state.sizes[0]);
    // Unlocked only after the readback, so the slot stays held while it is read, and ahead of the
    // assertion, so a failed readback of the copy still releases it.
    shared_slot_unlock(*guard);
    ASSERT_TRUE(copy.has_value()) << copy.error();
    EXPECT_EQ(*copy, *field);
}

// Works on the shared reference model as it stands at step 96. Zero steps leave the forces as last
// read back, so the differences between the results come from the symmetry flag or the speed ratio
// changed in between.
TEST(AdvanceStepsWithRampGpu, ZeroStepsReportTheLastReadBackAndAHalfModelCountsTwice) {
    ReferenceRun& run = reference_run();
    D3q19Model& m = *run.model.single_grid();
    run.model.speed_change_ramp = 500;
    // A copy, because the call with ratio 1.2 rewrites m.soft_start and the old ramp is still
    // needed to work out the expected start speed.
    const SoftStart ramp_before = m.soft_start;
    const auto same = advance_steps_with_ramp(run.model, 1.0, 0);
    ASSERT_TRUE(same.has_value()) << same.error();
    EXPECT_EQ(same->step, 96u);
    EXPECT_DOUBLE_EQ(same->drag_n, run.batches[2].drag_n);
    EXPECT_DOUBLE_EQ(same->cd, run.batches[2].cd);
    // The same speed ratio leaves the start-up ramp as it was.
    EXPECT_EQ(m.soft_start.start_step, ramp_before.start_step);
    EXPECT_EQ(m.soft_start.target_speed, ramp_before.target_speed);
    EXPECT_EQ(m.soft_start.from_rest, ramp_before.from_rest);

    const bool built_symmetric = m.symmetry;
    m.symmetry = false;
    const auto whole = advance_steps_with_ramp(run.model, 1.0, 0);
    m.symmetry = true;
    const auto half = advance_steps_with_ramp(run.model, 1.0, 0);
    // Put back as built before the speed change, since the doubling would otherwise enter the
    // comparison with the first result.
    m.symmetry = built_symmetric;
    ASSERT_TRUE(whole.has_value() && half.has_value());
    EXPECT_DOUBLE_EQ(half->drag_n, 2.0 * whole->drag_n);
    EXPECT_DOUBLE_EQ(half->lift_n, 2.0 * whole->lift_n);
    EXPECT_DOUBLE_EQ(half->cd, 2.0 * whole->cd);
    EXPECT_DOUBLE_EQ(half->cl, 2.0 * whole->cl);

    // A speed change restarts the ramp from where the start-up ramp stands, over the
    // speed-change length; the coefficients refer to the new speed.
    const auto faster = advance_steps_with_ramp(run.model, 1.2, 0);
    ASSERT_TRUE(faster.has_value());
    EXPECT_EQ(m.soft_start.start_step, 96u);
    EXPECT_EQ(m.soft_start.length, 500u);
    EXPECT_FALSE(m.soft_start.from_rest);
    EXPECT_DOUBLE_EQ(m.soft_start.target_speed, 1.2 * m.u_lat);
    // The old ramp's value at step 96 is where the new ramp begins, so the speed doesn't jump.
    EXPECT_DOUBLE_EQ(m.soft_start.start_speed, soft_start_value(ramp_before, 96));
    // The force is unchanged without a step, while the coefficient's reference grows with the
    // square of the speed: 1.2 × 1.2 = 1.44.
    EXPECT_DOUBLE_EQ(faster->cd, same->cd / 1.44);
}

}  // namespace
}  // namespace kestrum
