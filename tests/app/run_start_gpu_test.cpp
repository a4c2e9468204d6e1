// Starting a wanted run: the refusals in their order and the state after a start, on the
// Vulkan device with a solver thread whose work is the test's.
#include <pthread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/sim/run_start.hpp"
#include "app/sim/solver_args.hpp"
#include "geometry/mesh/mesh_file.hpp"
#include "platform/child_process.hpp"
#include "support/gpu_test_device.hpp"
#include "shared/fixture_paths.hpp"

namespace kestrum {
namespace {

// Builds a new GpuDevices around a test device. With a count given, an adapter is opened first
// just to copy its limits, so that the storage-buffer limit is the one value changed; with nullopt
// the options keep their defaults. A device that cannot be opened throws, which gtest reports as a
// failure of the calling test.
std::shared_ptr<GpuDevices> devices_with(std::optional<std::uint32_t> storage_buffers) {
    test::TestDeviceOptions options;
    if (storage_buffers) {
        auto adapter = test::open_test_device();
        if (!adapter) throw std::runtime_error(adapter.error().message);
        gpu::Limits limits = adapter->adapter.limits();
        limits.max_storage_buffers_per_shader_stage = *storage_buffers;
        options.limits = limits;
    }
    auto opened = test::open_test_device(options);
    if (!opened) throw std::runtime_error(opened.error().message);
    auto devices = std::make_shared<GpuDevices>();
    devices->view_device = opened->device;
    devices->view_queue = opened->queue;
    devices->adapter = opened->adapter;
    return devices;
}

// One device for the whole test program, opened at the first call. If opening throws, the static
// stays uninitialised and the next caller tries again.
const std::shared_ptr<GpuDevices>& full_devices() {
    static const std::shared_ptr<GpuDevices> devices = devices_with(std::nullopt);
    return devices;
}

// The sample cube of 1 m at 180 mm cells, wanted to run.
AppState cube_state(std::shared_ptr<GpuDevices> devices) {
    AppState state;
    auto mesh = read_stl_file(kestrum::test::assets_dir() + "/cube.stl");
    if (!mesh) throw std::runtime_error(message(mesh.error()));
    state.scene_source.emplace();
    state.scene_source->path = kestrum::test::assets_dir() + "/cube.stl";
    state.scene_source->mesh = std::make_shared<TriangleMesh>(std::move(*mesh));
    state.settings.unit.set("1");
    // 1000 / 180 = 5.6, so six whole cells across the cube, the fewest the grid accepts.
    state.settings.cell_min = 180.0;
    state.devices = std::move(devices);
    state.run_wanted = true;
    // A marker: a refusal that left the status alone would still show this text in expect_refused.
    state.scene_status = "before";
    return state;
}

// Needs scene_source to be set. The scale 1.0 goes with the unit "1" of cube_state. The arguments
// are a snapshot, so tests change the settings before they call this.
RunArguments current_args(const AppState& state) {
    return settings_to_args(state.scene_source->path, state.settings, 1.0);
}

// A solver thread body that notes that it ran and on which thread.
struct BodyProbe {
    // Shared with the body, which may run on after the probe is out of scope. The name is a plain
    // string without a lock, so it may be read only once the solver thread has been joined.
    std::shared_ptr<std::atomic<int>> runs = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::string> thread_name = std::make_shared<std::string>();

    SolverThreadBody body() const {
        return [runs = runs, name = thread_name](SolverThreadStart) {
            // A Linux thread name has at most 15 characters and a terminator, so nothing is cut:
            // "kestrum solver" has 14.
            char text[32] = {};
            pthread_getname_np(pthread_self(), text, sizeof text);
            *name = text;
            runs->fetch_add(1);
        };
    }
};

// The whole state after a refusal: no solver, the wish to run withdrawn, and one and the same text
// as last error, scene status and notice body.
void expect_refused(AppState& state, const std::string& text, const char* name) {
    EXPECT_FALSE(state.solver) << name;
    EXPECT_FALSE(state.run_wanted) << name;
    EXPECT_EQ(state.last_error, text) << name;
    EXPECT_EQ(state.scene_status, text) << name;
    // The status cell may shorten the reason: the notice shows it whole.
    EXPECT_EQ(state.notice, (Notice{"Could not start the run", text})) << name;
}

// Each block builds its own state, because a refusal changes the wish, the error and the notice,
// and spoils one condition so that the text tells which check answered.
TEST(RunStart, RefusesWithTheFirstFailingCheck) {
    {
        AppState state = cube_state(nullptr);
        start_wanted_run(state, current_args(state));
        expect_refused(state, "No GPU device.", "no device");
    }
    {
        AppState state = cube_state(full_devices());
        // 10 km/h lies under the lower bound of 30.
        state.settings.speed = 10.0;
        start_wanted_run(state, current_args(state));
        expect_refused(state, "Wind speed must be 30–330 km/h (8.3–91.7 m/s, 18.6–205.1 mph).", "slow wind");
    }
    {
        // One less than the 16 needed, the largest count that must still be refused.
        AppState state = cube_state(devices_with(15));
        start_wanted_run(state, current_args(state));
        expect_refused(state, "Model execution requires 16 storage buffers per stage", "15 storage buffers");
    }
}

// The grid's refusal is longer than the status cell: the notice holds it whole.
TEST(RunStart, AGridRefusalIsShownWholeInTheNotice) {
    AppState state = cube_state(full_devices());
    state.settings.cell_min = 900.0;  // under 6 coarse cells across the 1 m cube
    start_wanted_run(state, current_args(state));
    ASSERT_TRUE(state.last_error);
    EXPECT_TRUE(state.last_error->starts_with("Could not build the grid: ")) << *state.last_error;
    // The grid's own wording is not repeated here. Passing the state's error back in checks that
    // the status and the notice carry that same text uncut.
    expect_refused(state, *state.last_error, "grid");
}

TEST(RunStart, AMemoryRefusalComesBeforeAnySolverThread) {
    AppState state = cube_state(full_devices());
    state.settings.gpu_mem = 0.0001;  // 100 kB
    BodyProbe probe;
    start_wanted_run(state, current_args(state), probe.body());
    ASSERT_TRUE(state.last_error);
    EXPECT_TRUE(state.last_error->starts_with("Not enough GPU memory: needs")) << *state.last_error;
    EXPECT_EQ(state.scene_status, *state.last_error);
    EXPECT_FALSE(state.solver);
    EXPECT_FALSE(state.run_wanted);
    EXPECT_EQ(probe.runs->load(), 0);
}

// Both starts get the same probe. cube_state leaves the solver mode at its default, here the fast
// one, which must fail on the missing executable without falling back to the thread.
TEST(RunStart, AFastRunGoesToTheSeparateSolverBesideTheProgram) {
    ::setenv("KESTRUM_UI_CHILD_SOLVER", "", 1);
    // No separate solver lies beside the test program: the start names its path.
    AppState fast = cube_state(full_devices());
    BodyProbe probe;
    start_wanted_run(fast, current_args(fast), probe.body());
    const auto exe = platform::current_executable();
    ASSERT_TRUE(exe);
    expect_refused(fast,
                   "Could not start " + (exe->parent_path() / "kestrum-gpu-smoke").string() +
                       ": No such file or directory",
                   "fast");

    // Precise runs always take the thread.
    AppState precise = cube_state(full_devices());
    precise.settings.solver_mode.set("precise");
    start_wanted_run(precise, current_args(precise), probe.body());
    ::unsetenv("KESTRUM_UI_CHILD_SOLVER");
    EXPECT_TRUE(precise.solver);
    EXPECT_FALSE(precise.solver->child);
    precise.solver.reset();  // joins the thread
    // One and not two: the precise run called the body, the fast one did not.
    EXPECT_EQ(probe.runs->load(), 1);
}

// The state is first filled with the leftovers of an earlier run, so that each expectation after
// the start shows a value that was really cleared.
TEST(RunStart, AStartedRunOwnsTheSolverThreadAndStartsAfresh) {
    AppState state = cube_state(full_devices());
    state.force_history.resize(4);
    state.history_from_project = true;
    state.grid_report = GridReport{};
    state.live_speed_target = 120.0;
    state.last_error = "earlier";
    state.stop_reason = "Stopped: step 5";
    state.stopped_by_rule = true;
    state.solving_seconds = 30.0;
    BodyProbe probe;
    start_wanted_run(state, current_args(state), probe.body());
    ASSERT_TRUE(state.solver);
    EXPECT_TRUE(state.run_wanted);
    EXPECT_TRUE(state.force_history.empty());
    EXPECT_FALSE(state.history_from_project);
    EXPECT_FALSE(state.grid_report);
    EXPECT_FALSE(state.live_speed_target);
    EXPECT_FALSE(state.last_error);
    EXPECT_FALSE(state.stop_reason);
    EXPECT_FALSE(state.stopped_by_rule);
    EXPECT_EQ(state.solving_seconds, 0.0);
    ASSERT_TRUE(state.applied_settings);
    EXPECT_EQ(settings_text(*state.applied_settings), settings_text(state.settings));
    EXPECT_EQ(state.solver->ahead, 2);
    // The default wind of 216 km/h, not the live target of 120 left over from before.
    EXPECT_EQ(speed_arg_value(state.solver->args), 216.0);
    // Joins the thread; the count and the name are final only after this.
    state.solver.reset();
    EXPECT_EQ(probe.runs->load(), 1);
    EXPECT_EQ(*probe.thread_name, "kestrum solver");
}

}  // namespace
}  // namespace kestrum
