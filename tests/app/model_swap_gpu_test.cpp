#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "amr/model_advance.hpp"
#include "app/shell/vram.hpp"
#include "app/sim/prefetch_lanes.hpp"
#include "app/sim/solver_loop.hpp"
#include "app/sim/solver_thread.hpp"
#include "core/channel.hpp"
#include "core/diagnostic_logs.hpp"
#include "core/shared_state.hpp"
#include "geometry/mesh/mesh_file.hpp"
#include "refine/ahead/mesh_content_hash.hpp"
#include "refine/ahead/prefetch_stock.hpp"
#include "refine/ahead/static_geometry.hpp"
#include "app/sample_cube_run.hpp"
#include "app/solver_session.hpp"
#include "support/gpu_test_device.hpp"
#include "support/scoped_env.hpp"
#include "shared/car_fixture.hpp"
#include "shared/fixture_paths.hpp"

namespace kestrum {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

using test::count_of;
using test::cube_settings;
using test::cube_mesh;
using test::one_device;


// A run of the sample cube on the solver thread, driven as the window drives it.
class CubeSession : public test::SolverSession {
public:
    explicit CubeSession(const Settings& settings = cube_settings(),
                         std::shared_ptr<const TriangleMesh> mesh = cube_mesh())
        : SolverSession(settings, std::move(mesh)) {}
};

bool is_model_applied(const SolverEvent& e) { return std::holds_alternative<ModelApplied>(e); }

// The kinds of the events from the first `ModelApplied`'s publication on: report, views,
// applied, pose window.
std::vector<std::size_t> publication_after(const std::vector<SolverEvent>& events, std::size_t from) {
    std::vector<std::size_t> kinds;
    for (std::size_t i = from; i < events.size(); ++i) kinds.push_back(events[i].index());
    return kinds;
}

struct ReadbackCase {
    const char* name;
    const char* no_full;
    const char* expected_line;
};

TEST(ModelSwapGpu, TheSameModelIsSwappedInAroundTheReadBackFlowAndTheStepsGoOn) {
    const std::vector<ReadbackCase> cases = {
        {"full state", nullptr, "Model update: full flow state carried over via the CPU ("},
        {"velocity and density", "1", "KESTRUM_NO_FULL; the new run starts from velocity and density only\n"},
    };
    for (const ReadbackCase& c : cases) {
        SCOPED_TRACE(c.name);
        const ScopedEnv no_room("KESTRUM_NO_ROOM", "1");
        const ScopedEnv no_full("KESTRUM_NO_FULL", c.no_full);
        testing::internal::CaptureStdout();
        start_startup_timeline("model swap test");
        CubeSession session;
        ASSERT_TRUE(session.run_to_step(96)) << session.stop_text();
        const std::size_t before = session.events().size();
        // No batch is asked for until the swap has been published.
        session.asking_ = false;
        ASSERT_TRUE(session.send_change(std::nullopt));
        ASSERT_TRUE(session.run_until([](const SolverEvent& e) { return std::holds_alternative<PoseWindow>(e); }))
            << session.stop_text();
        session.asking_ = true;
        ASSERT_TRUE(session.run_to_step(128)) << session.stop_text();
        end_startup_timeline("model swap test done");
        const std::string console = testing::internal::GetCapturedStdout();

        const std::vector<SolverEvent>& events = session.events();
        const std::vector<std::size_t> kinds = publication_after(events, before);
        ASSERT_EQ(kinds.size(), 5u);
        EXPECT_EQ(kinds, (std::vector<std::size_t>{0, 2, 5, 6, 1}));
        const auto& applied = std::get<ModelApplied>(events[before + 2]);
        EXPECT_EQ(applied.step, 96u);
        EXPECT_EQ(applied.mesh, cube_mesh());
        EXPECT_FALSE(applied.kept_on_gpu);
        EXPECT_EQ(std::get<BatchDone>(events[before + 4]).step, 128u);
        EXPECT_GT(std::get<BatchDone>(events[before + 4]).drag_n, 0.0);

        EXPECT_EQ(count_of(console, c.expected_line), 1);
        EXPECT_THAT(console, testing::ContainsRegex("Model update: continued from step 96 in [0-9]+\\.[0-9]{3} s "
                                                    "\\(prepared in the background in [0-9]+\\.[0-9]{2} s\\)\n"));
        EXPECT_EQ(count_of(console, "solver: first batch requested by the window"), 1);
        EXPECT_EQ(count_of(console, "solver: first batch done"), 1);
    }
}

TEST(ModelSwapGpu, WithRoomTheFlowIsHandedOverOnTheGpuUnlessTheStepIsOdd) {
    const ScopedEnv no_room("KESTRUM_NO_ROOM", nullptr);
    const ScopedEnv patch("KESTRUM_CPU_PATCH", nullptr);
    set_gpu_memory_query([] { return std::optional<GpuMemoryFigures>(GpuMemoryFigures{1'000'000'000'000, 0}); });
    struct HandOverCase {
        std::uint32_t steps;
        bool kept_on_gpu;
    };
    for (const HandOverCase c : {HandOverCase{32, true}, HandOverCase{5, false}}) {
        SCOPED_TRACE(c.steps);
        testing::internal::CaptureStdout();
        CubeSession session;
        ASSERT_TRUE(session.run_to_step(c.steps, c.steps)) << session.stop_text();
        session.asking_ = false;
        ASSERT_TRUE(session.send_change(std::nullopt));
        ASSERT_TRUE(session.run_until(is_model_applied)) << session.stop_text();
        const auto applied = std::get<ModelApplied>(session.events().back());
        session.asking_ = true;
        ASSERT_TRUE(session.run_to_step(c.steps + 32)) << session.stop_text();
        const std::string console = testing::internal::GetCapturedStdout();

        EXPECT_EQ(applied.step, c.steps);
        EXPECT_EQ(applied.kept_on_gpu, c.kept_on_gpu);
        EXPECT_EQ(std::get<BatchDone>(session.events().back()).step, c.steps + 32u);
        const int refused = c.kept_on_gpu ? 0 : 1;
        EXPECT_EQ(count_of(console, "Model update: step parity differs; continuing from a readback\n"), refused);
        EXPECT_EQ(count_of(console, "Model update: step parity differs; the new run starts from velocity and "
                                    "density only\n"),
                  refused);
        EXPECT_THAT(console, HasSubstr(fmt::format("Model update: continued from step {} in ", c.steps)));
    }
    set_gpu_memory_query({});
}

// The sample cube stepped for real, noting the speed-change ramp each batch was given.
class RampNotingRun final : public FastMidRun {
public:
    explicit RampNotingRun(FastMidModel model) : FastMidRun(std::move(model)) {}
    std::expected<AdvanceResult, std::string> advance(double speed_factor, std::uint32_t steps) override {
        ramps.push_back(swappable_model()->speed_change_ramp);
        return FastMidRun::advance(speed_factor, steps);
    }

    std::vector<std::uint64_t> ramps;  // written by the loop's thread, read after it ended
};

// The ramp of a speed change is half a second of steps at the pace the window asks for
// batches. A swapped-in model runs on at that pace: after the swap the ramp still comes from
// the pace measured before it, not from the tunnel's length alone as at a run's start.
TEST(ModelSwapGpu, AFullSwapKeepsThePaceOfTheRunItReplaces) {
    const ScopedEnv no_room("KESTRUM_NO_ROOM", "1");
    const ScopedEnv patch("KESTRUM_CPU_PATCH", nullptr);
    auto description = check_start(cube_settings(), 1.0);
    ASSERT_TRUE(description.has_value()) << description.error();
    const std::shared_ptr<const GpuDevices> devices = one_device();
    RampNotingRun run(test::built_fast_model(*description, cube_mesh(), true));
    const std::uint64_t tunnel_length = run.level_views().coarse_dims[0];
    // The kernels compile at their first dispatch, which on a loaded machine can take seconds:
    // step once before the loop takes the run, so that the short batch below measures a step.
    ASSERT_TRUE(run.FastMidRun::advance(1.0, 1).has_value());

    test::ServedRun served(run, devices.get(), *description);
    // A one-step batch and a long one asked for at once: the long one's request comes as soon as
    // the short one is done, a fast pace even on a slow device.
    ASSERT_TRUE(served.send(Batch{std::nullopt, 1}));
    ASSERT_TRUE(served.send(Batch{std::nullopt, 640}));
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(served.wait_for(test::is_batch_done).has_value());
    ASSERT_TRUE(served.send(std::make_unique<ModelChange>(
        ModelChange{.description = *description, .mesh = cube_mesh(), .apply_at_step = std::nullopt})));
    ASSERT_TRUE(served.wait_for(is_model_applied).has_value());
    ASSERT_TRUE(served.send(Batch{std::nullopt, 1}));
    ASSERT_TRUE(served.wait_for(test::is_batch_done).has_value());
    const auto outcome = served.finish();
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    ASSERT_EQ(run.ramps.size(), 3u);
    // The first request has no pace yet: the tunnel's length in coarse steps.
    EXPECT_EQ(run.ramps[0], tunnel_length);
    ASSERT_GT(run.ramps[1], tunnel_length);
    // However long the swap took, the pace before it keeps 70 % of its weight.
    EXPECT_GE(static_cast<double>(run.ramps[2]) + 1.0, 0.7 * static_cast<double>(run.ramps[1]));
}

// One moving part over the cube's rear face, its sweep stored for the run's slot layout and
// the in-place patch switched on (the parts move by their wall velocity, not re-voxelised on
// the GPU); all of it undone when the test ends.
class MovingRearFace {
public:
    MovingRearFace()
        : patch_("KESTRUM_CPU_PATCH", "1"),
          no_room_("KESTRUM_NO_ROOM", "1"),
          no_spec_("KESTRUM_NO_SPEC", nullptr),
          gpu_voxel_("KESTRUM_GPU_VOXEL", "0") {
        const SweepBox box{{0.3, -0.2, -0.2}, {0.5, 0.2, 0.2}};
        MovingPart part;
        part.to_rest = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
        part.rest_min = box.min;
        part.rest_max = box.max;
        set_animation_sweep_box(box);
        set_moving_parts({part});
    }
    ~MovingRearFace() {
        set_moving_parts({});
        set_animation_sweep_box(std::nullopt);
        auto stock = lock_prefetch_stock();
        if (!stock.poisoned()) stock.value().clear();
    }

private:
    ScopedEnv patch_;
    ScopedEnv no_room_;
    ScopedEnv no_spec_;
    ScopedEnv gpu_voxel_;
};

std::shared_ptr<const TriangleMesh> grown_cube(float grow) {
    TriangleMesh mesh = *cube_mesh();
    for (Triangle& t : mesh.triangles) {
        for (Vertex& v : t.v) v = {v[0] * grow, v[1] * grow, v[2] * grow};
    }
    for (int a = 0; a < 3; ++a) {
        mesh.min[a] *= grow;
        mesh.max[a] *= grow;
    }
    return std::make_shared<const TriangleMesh>(std::move(mesh));
}

TEST(ModelSwapGpu, WithMovingPartsTheGeometryIsPatchedInTheSameSession) {
    const MovingRearFace moving;
    Settings settings = cube_settings();
    settings.solver_mode.set("mid");
    const std::uint64_t pending = positions_pending_ahead().load();
    testing::internal::CaptureStdout();
    CubeSession session(settings);
    const bool started = session.run_to_step(32);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(started) << session.stop_text();
    // The same cube twice: first alone, then after a position of another mesh was announced
    // and its geometry built ahead.
    struct Case {
        const char* name;
        bool other_position_ahead;
        std::uint64_t step;
    };
    for (const Case c : {Case{"no position ahead", false, 32}, Case{"another position built ahead", true, 64}}) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStdout();
        const std::size_t before = session.events().size();
        session.asking_ = false;
        if (c.other_position_ahead) {
            const auto other = grown_cube(1.1f);
            StockEntry stocked;
            stocked.fingerprint = mesh_content_hash_cached(*other);
            prefetch_store(std::move(stocked));
            ASSERT_TRUE(session.send_position(other, c.step + 32));
        }
        ASSERT_TRUE(session.send_change(std::nullopt));
        ASSERT_TRUE(session.run_until(is_model_applied)) << session.stop_text();
        session.asking_ = true;
        ASSERT_TRUE(session.run_to_step(c.step + 32)) << session.stop_text();
        const std::string console = testing::internal::GetCapturedStdout();

        // Views and the applied model only: the session, its grid and its step stay.
        const std::vector<SolverEvent>& events = session.events();
        ASSERT_EQ(events.size(), before + 3);
        EXPECT_TRUE(std::holds_alternative<LevelViews>(events[before]));
        const auto* applied = std::get_if<ModelApplied>(&events[before + 1]);
        ASSERT_NE(applied, nullptr);
        EXPECT_EQ(applied->step, c.step);
        EXPECT_EQ(applied->mesh, cube_mesh());
        EXPECT_TRUE(applied->kept_on_gpu);
        EXPECT_EQ(std::get<BatchDone>(events[before + 2]).step, c.step + 32);

        EXPECT_EQ(count_of(console, fmt::format("CPU geometry patch: continued in the same session at step {}\n", c.step)),
                  1)
            << console;
        EXPECT_EQ(count_of(console, "Model update: continued from step"), 0);
        EXPECT_EQ(count_of(console, "Animation: position prepared ahead was another one (dropped)\n"),
                  c.other_position_ahead ? 1 : 0);
    }
    positions_pending_ahead().store(pending);
}

TEST(ModelSwapGpu, ALaterChangeReplacesAnEarlierOneThatIsNotDueYet) {
    const ScopedEnv no_room("KESTRUM_NO_ROOM", "1");
    testing::internal::CaptureStdout();
    CubeSession session;
    ASSERT_TRUE(session.run_to_step(32)) << session.stop_text();
    ASSERT_TRUE(session.send_change(1000));
    ASSERT_TRUE(session.send_change(160));
    ASSERT_TRUE(session.run_until(is_model_applied)) << session.stop_text();
    const auto applied = std::get<ModelApplied>(session.events().back());
    const std::string console = testing::internal::GetCapturedStdout();

    EXPECT_EQ(applied.step, 160u);
    EXPECT_EQ(session.handle().last_step, 160u);  // the old model stepped up to the step
    EXPECT_EQ(count_of(console, "Model update: continued from step "), 1);
    EXPECT_THAT(console, HasSubstr("Model update: continued from step 160 in "));
}

TEST(ModelSwapGpu, AChangeWhoseModelCannotBePlacedEndsTheRun) {
    testing::internal::CaptureStdout();
    CubeSession session;
    ASSERT_TRUE(session.run_to_step(32)) << session.stop_text();
    ASSERT_TRUE(session.send_change(std::nullopt, -1.0));
    EXPECT_FALSE(session.run_to_step(1000));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(session.stop_text(), "model unit must be positive, finite and yield finite metric extents");
}

TEST(ModelSwapGpu, AMultiLevelRunSwapsAChangeAtItsStepAndNotBefore) {
    const ScopedEnv no_room("KESTRUM_NO_ROOM", "1");
    Settings settings = cube_settings();
    settings.cell_levels.set("1");
    settings.cell_min = 75.0;
    auto sphere = read_stl_file(kestrum::test::assets_dir() + "/sphere.stl");
    ASSERT_TRUE(sphere.has_value());
    testing::internal::CaptureStdout();
    CubeSession session(settings, std::make_shared<const TriangleMesh>(std::move(*sphere)));
    ASSERT_TRUE(session.run_to_step(32)) << session.stop_text();
    ASSERT_TRUE(std::get<LevelViews>(session.events()[1]).views.levels.size() == 2u);
    ASSERT_TRUE(session.send_change(64));
    ASSERT_TRUE(session.run_until(is_model_applied)) << session.stop_text();
    const auto applied = std::get<ModelApplied>(session.events().back());
    const std::string console = testing::internal::GetCapturedStdout();
    EXPECT_EQ(applied.step, 64u);
    EXPECT_EQ(session.handle().last_step, 64u);
    EXPECT_THAT(console, HasSubstr("Model update: continued from step 64 in "));
}

// The sample car at 40 mm cells on one grid in a short free-flight tunnel, its front wheels
// the animation's moving parts with the box they sweep; all of it undone at the end.
class CarWheelAnimation {
public:
    CarWheelAnimation()
        : gpu_voxel_("KESTRUM_GPU_VOXEL", "0"),
          no_room_("KESTRUM_NO_ROOM", "1"),
          patch_("KESTRUM_CPU_PATCH", nullptr),
          nowait_("KESTRUM_PREFETCH_NOWAIT", nullptr) {
        auto read = read_stl_file(kestrum::test::assets_dir() + "/car.stl");
        if (!read) throw std::runtime_error("no sample car");
        mesh = std::make_shared<const TriangleMesh>(std::move(*read));
        SweepBox box = test::triangle_bounds(*mesh, test::kCarFrontWheelRange.first, test::kCarFrontWheelRange.end);
        for (int a = 0; a < 3; ++a) {
            box.min[a] -= 0.02;
            box.max[a] += 0.02;
        }
        set_animation_entries({test::kCarFrontWheelRange});
        set_window_sweep_box(SweepBox{{mesh->min[0], mesh->min[1], mesh->min[2]}, {mesh->max[0], mesh->max[1], mesh->max[2]}});
        set_animation_sweep_box(box);
        clear_kept_geometry();
    }
    ~CarWheelAnimation() {
        set_animation_entries({});
        set_window_sweep_box(std::nullopt);
        set_animation_sweep_box(std::nullopt);
        clear_kept_geometry();
    }

    static Settings settings() {
        Settings s = cube_settings();
        s.solver_mode.set("mid");
        s.cell_min = 40.0;
        s.floor.set("0");
        s.sym.set("0");
        s.domain_preset.set("custom");
        s.length = 1.0;
        s.dom_front = 1.0;
        s.dom_back = 2.0;
        s.dom_side = 0.5;
        s.dom_top = 0.5;
        return s;
    }

    std::shared_ptr<const TriangleMesh> turned(double degrees) const {
        return std::make_shared<const TriangleMesh>(test::turned_front_wheels(*mesh, degrees * 3.14159265358979 / 180.0));
    }

    std::shared_ptr<const TriangleMesh> mesh;

private:
    static void clear_kept_geometry() {
        if (auto pending = take_static_build_handle()) pending->join();
        lock_static_split_store().value().reset();
        lock_geometry_cache().value() = LastGeometry{};
        lock_prefetch_stock().value().clear();
    }
    ScopedEnv gpu_voxel_;
    ScopedEnv no_room_;
    ScopedEnv patch_;
    ScopedEnv nowait_;
};

bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

TEST(PrefetchLanesGpu, AnnouncedWheelPositionsAreBuiltOnLanesTakenByTheChangeOrRetriedAfterASwap) {
    const CarWheelAnimation animation;
    const std::uint64_t pending = positions_pending_ahead().exchange(0);
    testing::internal::CaptureStdout();
    CubeSession session(CarWheelAnimation::settings(), animation.mesh);
    session.asking_ = false;
    const bool ready = session.run_until([](const SolverEvent& e) { return std::holds_alternative<PoseWindow>(e); });
    const std::string started = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ready) << session.stop_text() << started;

    // Without the CPU patch no frontal area is kept; with it the area of the position is.
    struct Case {
        const char* cpu_patch;
        double degrees;
        bool area;
    };
    std::shared_ptr<const TriangleMesh> last;
    for (const Case c : {Case{nullptr, 10.0, false}, Case{"1", 20.0, true}}) {
        SCOPED_TRACE(c.degrees);
        const ScopedEnv patch("KESTRUM_CPU_PATCH", c.cpu_patch);
        // The spec-ahead worker would take the area first.
        const ScopedEnv no_spec("KESTRUM_NO_SPEC", "1");
        const std::size_t stocked = prefetch_stock_len();
        last = animation.turned(c.degrees);
        testing::internal::CaptureStdout();
        ASSERT_TRUE(session.send_position(last, 64));
        // The stock takes the position before the lane counts it down.
        const bool built = wait_for(
            [&] { return prefetch_stock_len() == stocked + 1 && positions_pending_ahead().load() == 0; }, 300s);
        const std::string console = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(built) << console;
        EXPECT_THAT(console, testing::ContainsRegex(fmt::format("Animation geometry: position built ahead in "
                                                                "[0-9]+\\.[0-9]{{2}} s \\({} ready, [0-9.inf]+ GB "
                                                                "RAM free\\)\n",
                                                                stocked + 1)));
        // The static data built in the background at the start is taken over once.
        EXPECT_EQ(count_of(console, "Animation geometry: static data taken over for building ahead\n"),
                  c.cpu_patch ? 0 : 1);
        const std::optional<double> area = take_frontal_area_ahead(mesh_content_hash(*last), 1.0);
        EXPECT_EQ(area.has_value(), c.area);
    }

    testing::internal::CaptureStdout();
    auto description = check_start(CarWheelAnimation::settings(), 1.0);
    ASSERT_TRUE(description.has_value());
    ASSERT_TRUE(session.handle().transport.commands->send(std::make_unique<ModelChange>(
        ModelChange{.description = *description, .mesh = last, .apply_at_step = std::nullopt})));
    const bool applied = session.run_until(is_model_applied);
    std::fflush(stdout);
    const std::string console = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(applied) << session.stop_text() << console;
    EXPECT_THAT(console, HasSubstr("Animation geometry: position built ahead taken (1 more ready)\n"));

    // Only one wheel moves now: the position before has other parts, so the lane waits for a
    // base, which the next swap brings; the entry is then built.
    set_animation_entries({{test::kCarFrontWheels, test::kCarFrontWheels + test::kCarWheelTriangles}});
    const auto one_wheel = animation.turned(30.0);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(session.send_position(one_wheel, 64));
    const bool waits = wait_for([&] { return positions_pending_ahead().load() == 1; }, 300s) &&
                       !wait_for([&] { return positions_pending_ahead().load() == 0; }, 2s);
    std::fflush(stdout);
    const std::string waiting = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(waits) << waiting;
    EXPECT_EQ(count_of(waiting, "Animation geometry: build ahead waits for a base (prefetch: no previous position ("), 1)
        << waiting;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(session.handle().transport.commands->send(std::make_unique<ModelChange>(
        ModelChange{.description = *description, .mesh = one_wheel, .apply_at_step = std::nullopt})));
    const bool swapped = session.run_until(is_model_applied);
    const bool rebuilt = swapped && wait_for([&] { return positions_pending_ahead().load() == 0; }, 300s);
    std::fflush(stdout);
    const std::string after = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(rebuilt) << session.stop_text() << after;
    EXPECT_THAT(after, HasSubstr("Animation geometry: position built ahead in "));
    EXPECT_EQ(count_of(after, "waits for a base"), 0);
    positions_pending_ahead().store(pending);
}

}  // namespace
}  // namespace kestrum
