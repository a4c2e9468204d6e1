// A new model for a running Precise run of the sample cube: built beside the running flow and
// handed over on the GPU where the memory figures leave room, else rebuilt around the flow
// read back to the CPU.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/fresh_gpu_memory_figures.hpp"
#include "app/precise_session.hpp"
#include "app/sample_cube_run.hpp"
#include "app/sim/background_model_update.hpp"
#include "app/sim/precise_run_loop.hpp"
#include "app/sim/run_setup.hpp"
#include "core/prepare_timing.hpp"
#include "gpu/gpu_test_helpers.hpp"
#include "precise/imem_run_fixture.hpp"
#include "precise/precise_flow_handover.hpp"
#include "precise/precise_lr_layout.hpp"
#include "precise/precise_passes.hpp"
#include "precise/precise_run_build.hpp"
#include "precise/precise_run_steps.hpp"
#include "refine/plan/local_refine.hpp"
#include "support/scoped_env.hpp"

namespace kestrum {
namespace {

using namespace std::chrono_literals;
using test::count_of;
using test::precise_cube_settings;
using test::PreciseSession;

// Everything but cell_min stays as in the cube's own settings, so a grid that differs comes from
// the cell size alone. The tests below use 140 mm for a grid with other buffer sizes, 75 mm with
// one refined level for another level count, and 200 mm for a size the build refuses.
Settings cube_settings_with_cell(double cell_mm) {
    Settings settings = precise_cube_settings();
    settings.cell_min = cell_mm;
    return settings;
}

// The settings go through check_start with the same 1.0 as in build_cube_run, so a change and a
// directly built run describe the model alike. Without apply_at_step the change is taken at the
// step the run has reached; with it the old run goes on until that step.
std::unique_ptr<ModelChange> change_to(const Settings& settings, std::shared_ptr<const TriangleMesh> mesh,
                                       std::optional<std::uint64_t> apply_at_step = std::nullopt) {
    auto description = check_start(settings, 1.0);
    // A refused description throws, which GoogleTest reports as a failure of the calling test, so
    // callers may pass the result straight to send without checking it.
    if (!description) throw std::runtime_error(description.error());
    return std::make_unique<ModelChange>(
        ModelChange{.description = std::move(*description), .mesh = std::move(mesh), .apply_at_step = apply_at_step});
}

// Another copy of the cube: the run must end up with this very mesh, not the one it started with.
std::shared_ptr<const TriangleMesh> cube_copy() { return std::make_shared<const TriangleMesh>(*test::cube_mesh()); }

// Memory figures that leave room for any second run.
class RoomOnTheGpu {
public:
    // The member fresh_ is constructed before this body runs, so the query is installed on top of
    // it, and it is destroyed with the object when the test's scope ends. Keep an object of this
    // class alive for as long as the session may ask for figures.
    RoomOnTheGpu() {
        // With nothing in use and a budget of 2^50 bytes, usage plus five quarters of the run
        // stays below the budget for a run of any size these tests build.
        set_gpu_memory_query([] { return std::optional<GpuMemoryFigures>(GpuMemoryFigures{.budget = 1ull << 50, .usage = 0}); });
    }

private:
    test::FreshGpuMemoryFigures fresh_;
};

// Searches from the newest event backwards, so of several applied models the last one is returned,
// or null when none was applied. The pointer points into the given vector and holds only while
// that vector is left unchanged.
const ModelApplied* last_model_applied(const std::vector<SolverEvent>& events) {
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
        if (const auto* applied = std::get_if<ModelApplied>(&*it)) return applied;
    }
    return nullptr;
}

// Serves as the stop condition for receive_until. The tests then take the event from
// events().back() with std::get, which relies on the matching event being the last one received
// and throws if it is of another kind.
bool is_model_applied(const SolverEvent& e) { return std::holds_alternative<ModelApplied>(e); }

// Builds a run without a session or solver thread: settings are checked, turned into a model spec
// around the cube's mesh, then built. Each stage's error is thrown with its own text. All runs
// made here share one device and queue, so two of them can stand side by side and pass their flow
// on by GPU copies.
PreciseRun build_cube_run(const Settings& settings) {
    auto description = check_start(settings, 1.0);
    if (!description) throw std::runtime_error(description.error());
    auto spec = assemble_model_spec(*description, test::cube_mesh(), SolverMode::Precise);
    if (!spec) throw std::runtime_error(spec.error());
    auto run = precise_build_run(test::shared_gpu().device, test::shared_gpu().queue,
                                 PhysicalSettings{.run = *spec, .ddes_length = std::nullopt, .no_gpu_voxels = false});
    if (!run) throw std::runtime_error(run.error());
    return std::move(*run);
}

// Runs the CPU path twice, first with the full flow state and then with KESTRUM_NO_FULL, where
// velocity and density are all that is carried over. In both passes the step count must go on and
// the cube must still feel drag; the console lines tell the two ways apart.
TEST(PreciseModelUpdateGpu, WithoutRoomTheFlowIsReadBackAndTheRunRebuiltAroundIt) {
    const ScopedEnv no_room("KESTRUM_NO_ROOM", "1");
    for (const bool no_full : {false, true}) {
        SCOPED_TRACE(no_full);
        const ScopedEnv no_full_env("KESTRUM_NO_FULL", no_full ? "1" : nullptr);
        // Figures with room: the switch alone keeps the build off the worker.
        const RoomOnTheGpu room;
        // Capture begins before the session exists and the text is fetched after the inner block
        // has destroyed it, so lines printed while the session starts or ends are counted too.
        testing::internal::CaptureStdout();
        {
            PreciseSession session(precise_cube_settings());
            ASSERT_TRUE(session.published()) << session.stop_text();
            ASSERT_TRUE(session.batch(32).has_value()) << session.stop_text();
            ASSERT_TRUE(session.batch(32).has_value()) << session.stop_text();
            // Kept in a local so that the applied event can be compared with it. The comparison is
            // between shared pointers, so an equal cube at another address would not pass.
            const auto mesh = cube_copy();
            ASSERT_TRUE(session.send(change_to(precise_cube_settings(), mesh)));
            ASSERT_TRUE(session.receive_until(is_model_applied)) << session.stop_text();
            const auto& applied = std::get<ModelApplied>(session.events().back());
            // Two batches of 32 steps bring the old run to 64, and the change carries no step of
            // its own, so it is applied right there.
            EXPECT_EQ(applied.step, 64u);
            EXPECT_EQ(applied.mesh, mesh);
            EXPECT_FALSE(applied.kept_on_gpu);
            const auto next = session.batch(32);
            ASSERT_TRUE(next.has_value()) << session.stop_text();
            // 64 + 32 = 96: the rebuilt run takes over the old step count. A run that began afresh
            // would report 32 here.
            EXPECT_EQ(next->step, 96u);
            EXPECT_TRUE(std::isfinite(next->cd) && std::isfinite(next->cl));
            EXPECT_GT(next->drag_n, 0.0) << "the continued flow still pushes the cube downstream";
        }
        const std::string console = testing::internal::GetCapturedStdout();
        EXPECT_EQ(count_of(console, "Model update: continued from step 64\n"), 1) << console;
        EXPECT_EQ(count_of(console, "Model update: prepared in the background"), 0);
        // Exactly one of this line and the next expected one appears per pass: the full state when
        // the switch is off, the notice about velocity and density when it is on.
        EXPECT_EQ(count_of(console, "Model update: full flow state carried over via the CPU ("), no_full ? 0 : 1)
            << console;
        EXPECT_EQ(count_of(console, "KESTRUM_NO_FULL (test); the new run starts from velocity and density only\n"),
                  no_full ? 1 : 0)
            << console;
    }
}

// The batches of the cube's run stepped alone beside the thread: 32 steps each.
std::vector<PreciseBatchForces> forces_of_run_stepped_alone(int batches) {
    // Entry i of the result covers steps 32·i + 1 to 32·(i + 1), so entry 1 holds steps 33 to 64.
    // Stepping in the same batches of 32 as the session keeps the averaging windows equal.
    PreciseRun run = build_cube_run(precise_cube_settings());
    const double u = run.solver.inflow;
    std::vector<PreciseBatchForces> forces;
    for (int i = 0; i < batches; ++i) {
        auto reduced = precise_run_steps(run.solver, 32);
        if (!reduced) throw std::runtime_error(reduced.error());
        // Slots 0 and 1 of the reduction are the force sums; the run's own area, symmetry factor
        // and scale turn them into the same quantities a session's batch reports, which makes
        // drag_n comparable between the two.
        forces.push_back(precise_batch_forces((*reduced)[0], (*reduced)[1], u, run.reference_area,
                                              run.symmetry_factor, run.force_scale));
    }
    return forces;
}

// Follows the GPU path: the build happens on a worker beside the running flow, the swap comes at
// step 32, and the next batch is then held against a run that was never swapped.
TEST(PreciseModelUpdateGpu, WithRoomTheNewRunIsBuiltBesideAndTakesOverTheFlowOnTheGpu) {
    const RoomOnTheGpu room;
    testing::internal::CaptureStdout();
    // Declared outside the block because the batch is compared with the run stepped alone only
    // after the session is gone.
    std::optional<BatchDone> next;
    {
        PreciseSession session(precise_cube_settings());
        ASSERT_TRUE(session.published()) << session.stop_text();
        ASSERT_TRUE(session.batch(32).has_value()) << session.stop_text();
        const auto mesh = cube_copy();
        ASSERT_TRUE(session.send(change_to(precise_cube_settings(), mesh)));
        ASSERT_TRUE(session.receive_until(is_model_applied)) << session.stop_text();
        const auto& applied = std::get<ModelApplied>(session.events().back());
        EXPECT_EQ(applied.step, 32u);
        EXPECT_EQ(applied.mesh, mesh);
        EXPECT_TRUE(applied.kept_on_gpu);
        next = session.batch(32);
        ASSERT_TRUE(next.has_value()) << session.stop_text();
    }
    const std::string console = testing::internal::GetCapturedStdout();
    EXPECT_THAT(console, testing::ContainsRegex("Model update: prepared in the background in [0-9]+\\.[0-9]{2} s\n"));
    EXPECT_EQ(count_of(console, "Model update: continued from step 32\n"), 1) << console;
    // Together with kept_on_gpu this shows that the flow did not take the detour through the CPU:
    // that path would have printed this line.
    EXPECT_EQ(count_of(console, "full flow state carried over via the CPU"), 0);
    EXPECT_GT(last_prepare_micros.load(), 0u);

    EXPECT_EQ(next->step, 64u);
    ASSERT_TRUE(std::isfinite(next->cd) && std::isfinite(next->cl));
    // The same model with the old flow, steps and parities goes on as the old run would have:
    // only the walls' one snap pass after the hand-over differs.
    const std::vector<PreciseBatchForces> alone = forces_of_run_stepped_alone(2);
    // The session's batch after the swap covers steps 33 to 64, the same as entry 1 of the lone
    // run. The margin is two percent of the lone run's drag: at 10 N the two may lie 0.2 N apart.
    EXPECT_NEAR(next->drag_n, alone[1].drag_n, 0.02 * std::abs(alone[1].drag_n));
}

// Sends two changes in a row while the old run stands at step 32. The first would be due at once
// but is replaced by the second, which is due at step 96, so two ordinary batches must pass before
// the swap and the first build must leave no trace in the run or on the console.
TEST(PreciseModelUpdateGpu, ABuildWaitsForItsStepAndALaterChangeLeavesAnEarlierBuildUnused) {
    const RoomOnTheGpu room;
    testing::internal::CaptureStdout();
    {
        PreciseSession session(precise_cube_settings());
        ASSERT_TRUE(session.published()) << session.stop_text();
        ASSERT_TRUE(session.batch(32).has_value()) << session.stop_text();
        // The first change's grid could not take the flow over: were its run used, the run would end.
        ASSERT_TRUE(session.send(change_to(cube_settings_with_cell(140.0), test::cube_mesh())));
        // A time left by an earlier build in this process would end the wait below at once, so the
        // value is cleared before the second change is sent.
        last_prepare_micros.store(0);
        const auto mesh = cube_copy();
        ASSERT_TRUE(session.send(change_to(precise_cube_settings(), mesh, 96)));
        // Both builds end while the old run waits; only the second is joined.
        const auto deadline = std::chrono::steady_clock::now() + 600s;
        // Polls the build time with a limit of 600 s, so a build that does not end cannot hang the
        // test; the expectations further down then decide the outcome.
        while (last_prepare_micros.load() == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        std::this_thread::sleep_for(50ms);
        // The old run goes from 32 to 64 and then to 96 without a swap. The batch that ends at
        // step 96 is still the old run's and is reported before the applied event, which is why no
        // such event may be present even after the second pass.
        for (const std::uint64_t step : {64u, 96u}) {
            const auto batch = session.batch(32);
            ASSERT_TRUE(batch.has_value()) << session.stop_text();
            EXPECT_EQ(batch->step, step);
            EXPECT_EQ(last_model_applied(session.events()), nullptr) << "swapped before step 96";
        }
        ASSERT_TRUE(session.receive_until(is_model_applied)) << session.stop_text();
        const auto& applied = std::get<ModelApplied>(session.events().back());
        EXPECT_EQ(applied.step, 96u);
        EXPECT_EQ(applied.mesh, mesh);
        EXPECT_TRUE(applied.kept_on_gpu);
        const auto next = session.batch(32);
        ASSERT_TRUE(next.has_value()) << session.stop_text();
        // 96 + 32 = 128: the step count runs on across the delayed swap just as it does across an
        // immediate one.
        EXPECT_EQ(next->step, 128u);
    }
    const std::string console = testing::internal::GetCapturedStdout();
    // Two builds were started, but the line may appear once: the replaced build is dropped without
    // being reported as prepared.
    EXPECT_EQ(count_of(console, "Model update: prepared in the background"), 1) << console;
    EXPECT_EQ(count_of(console, "Model update: continued from step 96\n"), 1) << console;
}

// A 140 mm cell gives buffers of other sizes, so the build itself succeeds and the hand-over is
// what refuses. The session then ends with the hand-over's own error text.
TEST(PreciseModelUpdateGpu, ANewModelOfAnotherGridEndsTheRun) {
    const RoomOnTheGpu room;
    testing::internal::CaptureStdout();
    std::string stopped;
    {
        PreciseSession session(precise_cube_settings());
        // The conditions are chained so that stop_text is asked for only once the change has been
        // sent. If an earlier part fails, stopped stays empty and the comparison below fails with
        // the console text beside it.
        if (session.published() && session.batch(32) &&
            session.send(change_to(cube_settings_with_cell(140.0), test::cube_mesh()))) {
            stopped = session.stop_text();
        }
    }
    const std::string console = testing::internal::GetCapturedStdout();
    EXPECT_EQ(stopped, "Model update: the new grid does not match the old one") << console;
}

// The new run cannot be built: the flow is read back at once and the rebuild, which meets the
// same refusal, ends the run with it.
TEST(PreciseModelUpdateGpu, AFailedBackgroundBuildReadsTheFlowBack) {
    // Room is granted so that the background build is tried at all; without it the change would go
    // straight to the read-back and the failure line checked below would not be printed.
    const RoomOnTheGpu room;
    testing::internal::CaptureStdout();
    std::string stopped;
    {
        PreciseSession session(precise_cube_settings());
        if (session.published() && session.batch(32) &&
            session.send(change_to(cube_settings_with_cell(200.0), test::cube_mesh()))) {
            stopped = session.stop_text();
        }
    }
    const std::string console = testing::internal::GetCapturedStdout();
    // The same text is expected in two places: as the reason given by the background build on the
    // console, and as the text the run stops with after the rebuild has met the same refusal.
    const std::string refusal =
        "smallest cell size is too large for 6 coarse cells across the model; choose a smaller cell size";
    EXPECT_EQ(stopped, refusal) << console;
    EXPECT_EQ(count_of(console, fmt::format("Model update in the background failed ({}); reading the flow back\n",
                                            refusal)),
              1)
        << console;
    EXPECT_EQ(count_of(console, "the new run starts from velocity and density only"), 0) << console;
}

// The hand-over on its own: after it both runs hold the same flow, steps and parities, so the
// same steps give the same forces once the old run, too, snaps its walls. A flow, step, parity
// or geometry word left behind shows in the forces of the very next steps.
constexpr std::uint64_t kOddStep = 3;
// Five steps pass through both parities more than once, so a wrong parity or a buffer of the other
// parity has the chance to show in the forces.
constexpr std::uint32_t kStepsAfterHandOver = 5;

// Calls the hand-over directly on two runs of the same model, without a session. After three
// steps, an odd number, the old run has parity 1; an even number would leave a parity that a fresh
// run has as well, and a parity that was not carried over would go unseen.
TEST(PreciseModelUpdateGpu, TheHandOverCarriesTheWholeFlowWithItsStepsAndParities) {
    testing::internal::CaptureStdout();
    PreciseRun old_run = build_cube_run(precise_cube_settings());
    PreciseRun new_run = build_cube_run(precise_cube_settings());
    ASSERT_TRUE(precise_run_steps(old_run.solver, kOddStep).has_value());  // parity 1

    // The old run comes first and the new one second. The old run stays usable afterwards, which
    // the test needs, as it steps both on from here.
    ASSERT_TRUE(hand_over_precise_flow(old_run.solver, new_run.solver).has_value());
    EXPECT_EQ(new_run.solver.step_counter, kOddStep);
    ASSERT_EQ(new_run.solver.levels.size(), old_run.solver.levels.size());
    for (std::size_t k = 0; k < old_run.solver.levels.size(); ++k) {
        EXPECT_EQ(new_run.solver.levels[k].step_count, old_run.solver.levels[k].step_count);
        EXPECT_EQ(new_run.solver.levels[k].parity, old_run.solver.levels[k].parity);
        // The flow now meets walls that belong to the new run, so the hand-over leaves a snap pass
        // pending on each level, to be done in the steps that follow.
        EXPECT_TRUE(new_run.solver.levels[k].wall_snap_pending);
    }
    EXPECT_EQ(new_run.solver.ramp.target_speed, old_run.solver.ramp.target_speed);
    EXPECT_EQ(new_run.solver.ramp.start_step, old_run.solver.ramp.start_step);

    // The new run has this pass ahead of it and the old one does not. Without the same flag here,
    // and the geometry buffers restored before the next step, the two would differ for a reason
    // that has nothing to do with a lost word.
    for (PreciseLevel& level : old_run.solver.levels) level.wall_snap_pending = true;
    precise_restore_geometry_buffers(old_run.solver);
    const auto old_forces = precise_run_steps(old_run.solver, kStepsAfterHandOver);
    const auto new_forces = precise_run_steps(new_run.solver, kStepsAfterHandOver);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(old_forces.has_value() && new_forces.has_value());
    // Two forces of zero would match without proving anything, so the old run's drag must differ
    // from zero before the comparison counts.
    EXPECT_NE((*old_forces)[0], 0.0);
    // EXPECT_DOUBLE_EQ allows four units in the last place, so this is in effect equality: same
    // device, same state, same steps, unlike the two percent allowed where the snap pass is on one
    // side only.
    EXPECT_DOUBLE_EQ((*new_forces)[0], (*old_forces)[0]);
    EXPECT_DOUBLE_EQ((*new_forces)[1], (*old_forces)[1]);
}

// Covers both ways in which grids can differ: the same single level with other buffer sizes, and a
// second level that the old run lacks. In either case the new run must be left as it was built.
TEST(PreciseModelUpdateGpu, AnotherGridIsRefusedBeforeAnythingIsCopied) {
    struct Case {
        const char* name;
        Settings settings;
        std::size_t levels;
    };
    Settings refined = cube_settings_with_cell(75.0);
    refined.cell_levels.set("1");
    const Case cases[] = {
        {"other buffer sizes", cube_settings_with_cell(140.0), 1},
        {"another level count", refined, 2},
    };
    testing::internal::CaptureStdout();
    PreciseRun old_run = build_cube_run(precise_cube_settings());
    // The old run is moved on so that its step count and field differ from those of a new run;
    // otherwise a copy made by mistake could not be told from no copy.
    ASSERT_TRUE(precise_run_steps(old_run.solver, 32).has_value());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PreciseRun new_run = build_cube_run(c.settings);
        // Makes sure the settings really give the case that is named: one level for the 140 mm
        // cell, two for the refined one.
        ASSERT_EQ(new_run.solver.levels.size(), c.levels);
        // The new run's recorded work is submitted before its field is read, so the words taken as
        // reference already include it and the later comparison sees the hand-over's effect alone.
        precise_submit(new_run.solver);
        const std::vector<std::uint32_t> field = test::read_words(new_run.solver.device, new_run.solver.levels[0].field);

        const auto handed = hand_over_precise_flow(old_run.solver, new_run.solver);
        ASSERT_FALSE(handed.has_value());
        EXPECT_EQ(handed.error(), "Model update: the new grid does not match the old one");
        EXPECT_EQ(new_run.solver.step_counter, 0u);
        for (const PreciseLevel& level : new_run.solver.levels) EXPECT_EQ(level.step_count, 0u);
        // Word-by-word comparison with the reference shows that the refusal came before the first
        // copy and not halfway through.
        EXPECT_EQ(test::read_words(new_run.solver.device, new_run.solver.levels[0].field), field);
    }
    testing::internal::GetCapturedStdout();
}

// Local refinement along the model's edges with the local level in bricks; the plan the
// builds publish goes with the switches.
class LocalRefinementOn {
public:
    // The published plan is state outside this object and would otherwise stay for the next test
    // that builds a run. A destructor's body runs before its members are destroyed, so the plan is
    // cleared, under its lock, while the switches are still set.
    ~LocalRefinementOn() {
        auto guard = lock_local_refinement_mask();
        guard.value() = std::nullopt;
    }

private:
    ScopedEnv lr_{"KESTRUM_LR", "abc"};  // the planner's defaults
    ScopedEnv brick_{"KESTRUM_LR_BRICK", "0"};
    ScopedEnv sparse_{"KESTRUM_LR_SPARSE", nullptr};
};

// The sample cube refined locally: `mom` carries the local-refinement image, whose header and
// tables follow from the geometry.
class LocallyRefinedCube {
public:
    // With no flow given the run starts afresh; with one it is built around that flow, which must
    // stay alive for the call. The object must outlive its builds, because lr_ holds the switches
    // that make them refine locally.
    PreciseRun build(const VelocityDensity* flow = nullptr) const {
        PhysicalSettings settings = test::unit_cube_settings();
        // 1000 / 16 = 62.5 mm.
        settings.run.tunnel.smallest_cell_mm = 1000.0 / 16.0;
        auto run = precise_build_run(test::shared_gpu().device, test::shared_gpu().queue, settings, flow);
        if (!run) throw std::runtime_error(run.error());
        return std::move(*run);
    }

private:
    LocalRefinementOn lr_;
};

// What a run of another geometry with the same buffer sizes would hold in the image's header and
// tables; the saved parent populations and ghost slots between them are left as they are.
void overwrite_lr_tables(PreciseBase& base, std::uint32_t word) {
    // Offsets count words from the start of `mom`, and the saved-shell entry counts groups of
    // four. With the image at word 1000, 600 words long, a saved-shell entry of 260 and shell
    // codes at 1500, the header is words 1000 to 1039 and the tables are words 1500 to 1599. The
    // image must not be empty and the parts must lie in this order, or the unsigned lengths would
    // wrap. The factor 4 in the writes turns words into bytes.
    const std::span<const std::uint32_t> image(base.lr_image);
    const std::uint64_t at = base.lr_image_word;
    const std::uint64_t header_end = 4 * std::uint64_t{image[kLrSavedShell]};
    const std::uint64_t tables = image[kLrShellCodes];
    const std::vector<std::uint32_t> header(header_end - at, word);
    const std::vector<std::uint32_t> rest(at + image.size() - tables, word);
    base.queue.write_buffer(base.mom, 4 * at, std::as_bytes(std::span(header)));
    base.queue.write_buffer(base.mom, 4 * tables, std::as_bytes(std::span(rest)));
}

// With local refinement `mom` holds both flow and geometry, so it cannot simply be copied whole:
// the new run has to receive the flow parts and keep its own header and tables.
TEST(PreciseModelUpdateGpu, TheHandOverOfALocallyRefinedRunStepsWithTheNewRunsOwnImage) {
    testing::internal::CaptureStdout();
    const LocallyRefinedCube cube;
    PreciseRun old_run = cube.build();
    PreciseRun new_run = cube.build();
    ASSERT_EQ(old_run.solver.levels.size(), 2u);
    ASSERT_TRUE(old_run.solver.levels.back().local_layer);
    ASSERT_FALSE(new_run.solver.lr_image.empty());
    ASSERT_TRUE(precise_run_steps(old_run.solver, kOddStep).has_value());

    // Zeros stand in for another geometry's tables. If the hand-over copied them along, the new
    // run would step with them and its forces would part from those of the old run, which gets its
    // tables back below.
    overwrite_lr_tables(old_run.solver, 0u);
    ASSERT_TRUE(hand_over_precise_flow(old_run.solver, new_run.solver).has_value());
    // The old run takes its own image back and snaps its walls as the new one does.
    precise_restore_geometry_buffers(old_run.solver);
    for (PreciseLevel& level : old_run.solver.levels) level.wall_snap_pending = true;
    const auto old_forces = precise_run_steps(old_run.solver, kStepsAfterHandOver);
    const auto new_forces = precise_run_steps(new_run.solver, kStepsAfterHandOver);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(old_forces.has_value() && new_forces.has_value());
    EXPECT_EQ((*old_forces)[3], 0.0);  // no unhealthy cell
    EXPECT_NE((*old_forces)[0], 0.0);
    // All eight slots are compared, not just the two forces, so a difference in another reduced
    // quantity is caught as well.
    for (std::size_t k = 0; k < 8; ++k) EXPECT_DOUBLE_EQ((*new_forces)[k], (*old_forces)[k]) << k;
}

// The fine level of a locally refined run read back, rebuilt around and stepped on; the old run
// steps on beside it for comparison.
struct LocalRebuild {
    // Filled from a read-back error or an exception. The early returns for an unexpected level
    // layout or a failed step leave it empty, so an empty text alone does not mean the rebuild was
    // finished; the field sizes have to be checked too.
    std::string failure;
    std::size_t old_levels = 0;
    GridDims fine_dims;
    VelocityDensity read;
    VelocityDensity continued;  // the rebuilt run's flow before its first step
    PreciseReduction old_forces{};
    PreciseReduction new_forces{};
};

// Failures are stored in the result and not asserted here, so the caller gets to end its console
// capture before it checks anything. Whatever was not reached keeps its empty or zero value and
// fails the caller's size or force checks.
LocalRebuild rebuild_locally_refined_cube() {
    LocalRebuild out;
    try {
        const LocallyRefinedCube cube;
        PreciseRun old_run = cube.build();
        out.old_levels = old_run.solver.levels.size();
        if (out.old_levels != 2 || !old_run.solver.levels.back().sparse) return out;
        out.fine_dims = old_run.solver.levels.back().dims;
        if (!precise_run_steps(old_run.solver, 32)) return out;
        // Reading back leaves the old run able to step on, which is what the comparison forces
        // need further down.
        auto read = read_back_precise_run(old_run);
        if (!read) {
            out.failure = read.error();
            return out;
        }
        out.read = std::move(read->flow);
        // The flow is moved into the result first and the build is given its address there, so one
        // copy serves both as the starting flow and as the reference for the comparison.
        PreciseRun new_run = cube.build(&out.read);
        // Read before the new run's first step, so the difference from the old flow shows what the
        // rebuild itself changes and no flow development is mixed in.
        auto continued = read_back_precise_run(new_run);
        if (continued) out.continued = std::move(continued->flow);
        const auto old_forces = precise_run_steps(old_run.solver, 32);
        const auto new_forces = precise_run_steps(new_run.solver, 32);
        if (old_forces && new_forces) {
            out.old_forces = *old_forces;
            out.new_forces = *new_forces;
        }
    } catch (const std::runtime_error& e) {
        out.failure = e.what();
    }
    return out;
}

// Compares the three velocity components one by one and leaves out the fourth value, the density.
// For (1.0, 0, 0, 1) against (0.7, 0.1, 0, 1) the result is 0.3, not the length of the difference
// vector. Solid cells are skipped. `b` and `solid` must be at least as long as `a`.
float largest_speed_difference(std::span<const FlowRecord> a, std::span<const FlowRecord> b,
                               std::span<const std::uint8_t> solid) {
    float largest = 0.0f;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (solid[i] != 0) continue;
        for (int c = 0; c < 3; ++c) largest = std::max(largest, std::abs(a[i][c] - b[i][c]));
    }
    return largest;
}

// Two checks work together here: the flow read back must be far from a uniform stream, and the
// rebuilt run must start close to that flow. Either alone could be met by a run that had lost its
// flow.
TEST(PreciseModelUpdateGpu, ALocallyRefinedRunIsRebuiltAroundItsReadBackFlow) {
    testing::internal::CaptureStdout();
    const LocalRebuild rebuilt = rebuild_locally_refined_cube();
    const std::string console = testing::internal::GetCapturedStdout();
    ASSERT_EQ(rebuilt.old_levels, 2u);
    ASSERT_EQ(rebuilt.failure, "") << console;
    // The level the display leaves out comes back over its dense grid.
    ASSERT_EQ(rebuilt.read.fields.size(), 2u);
    ASSERT_EQ(rebuilt.read.fields[1].size(), rebuilt.fine_dims.cells());
    ASSERT_EQ(rebuilt.continued.fields.size(), 2u);
    ASSERT_EQ(rebuilt.continued.fields[1].size(), rebuilt.fine_dims.cells());

    // After 32 steps the flow round the cube is far from the uniform stream a fresh start
    // would hold; the rebuilt run starts from it, not from equilibrium at the inflow.
    const std::vector<FlowRecord> uniform(rebuilt.read.fields[1].size(),
                                          FlowRecord{static_cast<float>(rebuilt.read.inflow_speed), 0.0f, 0.0f, 1.0f});
    const std::span<const std::uint8_t> fine_solid(rebuilt.read.solid[1]);
    // Somewhere in the fluid a component must differ from the uniform stream by more than a fifth
    // of the inflow speed; at a speed of 0.05 that is 0.01.
    EXPECT_GT(largest_speed_difference(rebuilt.read.fields[1], uniform, fine_solid), 0.2f * rebuilt.read.inflow_speed);
    for (std::size_t k = 0; k < 2; ++k) {
        SCOPED_TRACE(k);
        // The margin is 0.2 percent of the inflow speed plus a small fixed part: at a speed of
        // 0.05 it is 1e-4 + 1e-5 = 1.1e-4, about a hundredth of the departure from uniform flow
        // asked for above.
        EXPECT_LT(largest_speed_difference(rebuilt.continued.fields[k], rebuilt.read.fields[k], rebuilt.read.solid[k]),
                  2e-3f * rebuilt.read.inflow_speed + 1e-5f);
    }

    // The rebuilt run goes on: finite forces, every cell healthy, the cube still pushed downstream.
    for (const double value : rebuilt.new_forces) EXPECT_TRUE(std::isfinite(value));
    EXPECT_EQ(rebuilt.new_forces[3], 0.0);
    EXPECT_GT(rebuilt.new_forces[0], 0.0);
    // The two drags are printed for the reader and not compared by an expectation. The capture has
    // ended by now, so the line reaches the real console.
    std::cout << fmt::format("drag over 32 steps after the rebuild {:.6g}, old run stepped on {:.6g}\n",
                             rebuilt.new_forces[0], rebuilt.old_forces[0]);
}

// The same through the solver thread: without room for a second run the model change waits
// for a rebuild around the read-back flow, with the full state and from velocity and density.
struct SessionRebuild {
    // True only if the first batch was completed as well, not just the start of the session.
    bool published = false;
    bool applied = false;
    std::optional<ModelApplied> model_applied;
    std::optional<BatchDone> next;
    std::string stop_text;
    std::string console;
};

// Does not switch local refinement on itself: the caller must hold LocalRefinementOn and the room
// switches throughout. As above, the result is returned unasserted so that the capture ends on
// every path.
SessionRebuild rebuild_locally_refined_session(const std::shared_ptr<const TriangleMesh>& mesh) {
    SessionRebuild out;
    testing::internal::CaptureStdout();
    {
        PreciseSession session(precise_cube_settings());
        // One batch gives the flow a step count and a shape of its own to carry over.
        out.published = session.published() && session.batch(32);
        if (out.published && session.send(change_to(precise_cube_settings(), mesh)) &&
            session.receive_until(is_model_applied)) {
            out.applied = true;
            out.model_applied = std::get<ModelApplied>(session.events().back());
            out.next = session.batch(32);
        }
        // Asked for only when the batch after the change is missing; after a full pass the text
        // stays empty.
        if (!out.next) out.stop_text = session.stop_text();
    }
    out.console = testing::internal::GetCapturedStdout();
    return out;
}

TEST(PreciseModelUpdateGpu, WithoutRoomALocallyRefinedRunContinuesItsFlow) {
    const LocalRefinementOn lr;
    // The figures below would allow a second run, so this switch alone is what sends the change
    // down the read-back path.
    const ScopedEnv no_room("KESTRUM_NO_ROOM", "1");
    const RoomOnTheGpu room;
    for (const bool no_full : {false, true}) {
        SCOPED_TRACE(no_full);
        const ScopedEnv no_full_env("KESTRUM_NO_FULL", no_full ? "1" : nullptr);
        const auto mesh = cube_copy();
        const SessionRebuild run = rebuild_locally_refined_session(mesh);
        ASSERT_TRUE(run.published) << run.stop_text << run.console;
        // One such line comes from the first build and one from the rebuild. A single line would
        // mean that the second run had lost its local level.
        EXPECT_EQ(count_of(run.console, "LR sectie: "), 2) << "both runs refine locally\n" << run.console;
        ASSERT_TRUE(run.applied) << run.stop_text;
        EXPECT_EQ(run.model_applied->step, 32u);
        EXPECT_EQ(run.model_applied->mesh, mesh);
        EXPECT_FALSE(run.model_applied->kept_on_gpu);
        ASSERT_TRUE(run.next.has_value()) << run.stop_text;
        EXPECT_EQ(run.next->step, 64u);
        EXPECT_TRUE(std::isfinite(run.next->cd) && std::isfinite(run.next->cl));
        EXPECT_GT(run.next->drag_n, 0.0) << "the continued flow still pushes the cube downstream";
        EXPECT_EQ(count_of(run.console, "Model update: continued from step 32\n"), 1) << run.console;
        EXPECT_EQ(count_of(run.console, "Model update: full flow state carried over via the CPU ("), no_full ? 0 : 1)
            << run.console;
    }
}

// Shows first that the list of state buffers can be read in full, then that one unreadable buffer
// added at its end turns the whole read into an error, so no partly filled state can be taken for
// a full one.
TEST(PreciseModelUpdateGpu, AStateBufferThatCannotBeCopiedFromLeavesTheFullStateOut) {
    testing::internal::CaptureStdout();
    PreciseRun run = build_cube_run(precise_cube_settings());
    ASSERT_TRUE(precise_run_steps(run.solver, 3).has_value());
    precise_submit(run.solver);
    std::vector<gpu::Buffer> buffers = precise_state_buffers(run.solver);

    // The whole list reads back in order with every level's step and parity (an odd step too).
    const auto full = read_precise_state_images(run.solver, buffers);
    ASSERT_TRUE(full.has_value()) << full.error();
    ASSERT_EQ(full->buffer_images.size(), buffers.size());
    for (std::size_t i = 0; i < buffers.size(); ++i) EXPECT_EQ(full->buffer_images[i].size(), buffers[i].size());
    ASSERT_EQ(full->level_steps.size(), run.solver.levels.size());
    // Each entry of level_steps is a pair, the step count first and the parity second.
    EXPECT_EQ(full->level_steps[0][0], run.solver.levels[0].step_count);
    EXPECT_EQ(full->level_steps[0][1], run.solver.levels[0].parity);

    // Created without COPY_SRC, so its contents cannot be copied out for reading. It goes last,
    // after buffers that are known to read back.
    buffers.push_back(run.solver.device.create_buffer(
        {.label = "storage only", .size = 256, .usage = gpu::BufferUsage::STORAGE | gpu::BufferUsage::COPY_DST}));
    const auto unreadable = read_precise_state_images(run.solver, buffers);
    testing::internal::GetCapturedStdout();
    ASSERT_FALSE(unreadable.has_value());
    EXPECT_EQ(unreadable.error(), "Model update: a flow buffer cannot be read");
}

// Needs no GPU. A worker can fail in two ways: by an exception, whose text "boom" is replaced with
// a general reason, or by a returned error, whose text is passed on unchanged.
TEST(PreciseModelUpdate, AWorkerThatFailsGivesItsReasonOrThreadFailed) {
    auto failing = WatchedWorker<BackgroundBuildResult>::start([]() -> BackgroundBuildResult {
        throw std::runtime_error("boom");
    });
    auto refusing = WatchedWorker<BackgroundBuildResult>::start(
        []() -> BackgroundBuildResult { return std::unexpected(std::string("Precise run: the run has no model")); });
    while (!failing.finished() || !refusing.finished()) std::this_thread::sleep_for(1ms);
    // Joined only once both workers report that they have finished, so the join itself has nothing
    // left to wait for.
    EXPECT_EQ(background_failure(failing.join()), "thread failed");
    EXPECT_EQ(background_failure(refusing.join()), "Precise run: the run has no model");
}

// The comparison is strict and the five quarters are computed in whole bytes, rounded down.
// Missing figures count as no room, and the switch overrides figures that would allow the run, as
// the last case shows with 1 byte against 1000.
TEST(PreciseModelUpdate, RoomMeansUsagePlusFiveQuartersOfTheRunBelowTheBudget) {
    struct Case {
        const char* name;
        std::optional<GpuMemoryFigures> figures;
        std::uint64_t run_bytes;
        bool no_room_switch;
        bool room;
    };
    // In 64 bits 5 · 2^63 would wrap to 2^63, and a quarter of that, 2^61, would look as if it
    // fitted. The true need is 2^63 + 2^61, exactly the budget in that case, and so not below it.
    const std::uint64_t huge = std::uint64_t{1} << 63;
    const Case cases[] = {
        {"400 + 500 < 1000", GpuMemoryFigures{.budget = 1000, .usage = 400}, 400, false, true},
        {"400 + 500 = 900 is not below 900", GpuMemoryFigures{.budget = 900, .usage = 400}, 400, false, false},
        {"5 × 3 / 4 rounds down to 3: 3 < 4", GpuMemoryFigures{.budget = 4, .usage = 0}, 3, false, true},
        {"usage beyond the budget", GpuMemoryFigures{.budget = 100, .usage = 200}, 0, false, false},
        {"5 × 2^63 / 4 does not wrap round", GpuMemoryFigures{.budget = huge + huge / 4, .usage = 0}, huge, false,
         false},
        {"no figures", std::nullopt, 1, false, false},
        {"KESTRUM_NO_ROOM", GpuMemoryFigures{.budget = 1000, .usage = 0}, 1, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each case and before the query is set, so one case's figures do not carry
        // over into the next.
        const test::FreshGpuMemoryFigures fresh;
        const ScopedEnv no_room("KESTRUM_NO_ROOM", c.no_room_switch ? "1" : nullptr);
        set_gpu_memory_query([figures = c.figures] { return figures; });
        EXPECT_EQ(room_for_background_build(c.run_bytes), c.room);
    }
}

}  // namespace
}  // namespace kestrum
