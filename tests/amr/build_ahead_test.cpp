/*
 * Checks that a run's geometry, or with room its whole model, can be prepared before it is needed,
 * and that the log lines and stored frontal areas behave. The bodies are disabled tests that print
 * result lines; the checks at the end start them in a new process, with the log switches set or
 * cleared, and search the output. That printed text is the link between the two halves, so a
 * change to its format must be made on both sides. The timing check alone builds in its own
 * process.
 */
#include "amr/build_ahead.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/prepare_timing.hpp"
#include "core/shared_state.hpp"
#include "geometry/mesh/mesh_file.hpp"
#include "geometry/mesh/placement.hpp"
#include "refine/ahead/mesh_content_hash.hpp"
#include "refine/tunnel_fixture.hpp"
#include "support/fresh_process.hpp"
#include "support/gpu_test_device.hpp"
#include "shared/fixture_paths.hpp"

namespace kestrum {
namespace {

// The sample cube at 0.2 m, six cells across it: a small single grid.
AheadRun cube_run(SolverMode mode = SolverMode::Fast) {
    auto mesh = read_stl_file(kestrum::test::assets_dir() + "/cube.stl");
    if (!mesh) throw std::runtime_error("assets/cube.stl does not read");
    AheadRun run;
    run.mode = mode;
    run.settings.mesh = std::make_shared<const TriangleMesh>(std::move(*mesh));
    // The scale, both reference lengths and the extents carry the same 0.2 and must change
    // together; the area check below relies on a face of 0.2 * 0.2 = 0.04 m².
    run.settings.axes.unit_scale = 0.2;
    run.settings.tunnel = sample_tunnel();
    run.settings.tunnel.levels = 0;
    run.settings.tunnel.reference_length = 0.2;
    run.settings.tunnel.ref_len = 0.2;
    run.settings.tunnel.model_extents = {0.2, 0.2, 0.2};
    run.settings.tunnel.smallest_cell_mm = 200.0 / 6.0;
    return run;
}

// The cube resting on a no-slip floor (no clearance): its lowest cells are solid.
AheadRun cube_on_floor() {
    AheadRun run = cube_run();
    run.settings.tunnel.floor = FloorKind::no_slip;
    return run;
}

PrepareAheadInput prepare_input(AheadRun run, bool room, bool want_area) {
    // Device and queue keep their defaults here; only the body that builds with room fills them
    // in.
    PrepareAheadInput input;
    input.run = std::move(run);
    input.room = room;
    input.want_area = want_area;
    return input;
}

// One line saying which form a result has, with what the checks need of it.
std::string describe(const AheadResult& result) {
    if (const auto* model = std::get_if<FastMidModel>(&result)) {
        return fmt::format("result: model kind {}\n", static_cast<int>(model->kind()));
    }
    if (const auto* geometry = std::get_if<AheadGeometry>(&result)) {
        return fmt::format("result: geometry levels {} area {}\n", geometry->levels.size(),
                           geometry->area_present ? fmt::format("{:.6f}", geometry->area_m2) : "absent");
    }
    return fmt::format("result: failed {}\n", std::get<AheadFailed>(result).text);
}

void print_result(const AheadResult& result) {
    std::fputs(describe(result).c_str(), stdout);
    // Flushing at once gets the line out even if the process ends badly afterwards.
    std::fflush(stdout);
}

// Runs one of the DISABLED_ tests below in a fresh copy of this program with both log
// switches set or both unset, and returns what it printed: the pose trace reads its switch
// once per process.
std::string fresh_process_output(const char* test, bool logs_on) {
    const char* value = logs_on ? "1" : nullptr;
    // A null value stands for an unset variable. The DISABLED_ prefix keeps the bodies out of a
    // normal run, so each has to be asked for by name.
    const test::FreshProcessOutput run = test::run_test_in_fresh_process(
        std::string("BuildAheadFreshProcess.DISABLED_") + test, {{"KESTRUM_RAM_LOG", value}, {"KESTRUM_POSE_TRACE", value}});
    EXPECT_TRUE(run.passed) << run.out;
    return run.out;
}

bool has(const std::string& out, const std::string& text) { return out.find(text) != std::string::npos; }

// ---- bodies run in a fresh process -----------------------------------------------------------

// Builds the run ahead with room for a whole model on a test device and prints the result.
void print_built_with_room(AheadRun run) {
    // The ASSERT leaves only this helper, which is why it returns void; without a device nothing
    // is printed and the caller's search for a result line fails.
    auto gpu = test::open_test_device();
    ASSERT_TRUE(gpu.has_value()) << gpu.error().message;
    PrepareAheadInput input = prepare_input(std::move(run), true, false);
    input.device = gpu->device;
    input.queue = gpu->queue;
    print_result(prepare_geometry_ahead(std::move(input)));
}

TEST(BuildAheadFreshProcess, DISABLED_RoomWithoutArea) { print_built_with_room(cube_run()); }

TEST(BuildAheadFreshProcess, DISABLED_RoomOnTheFloor) { print_built_with_room(cube_on_floor()); }

TEST(BuildAheadFreshProcess, DISABLED_NoRoom) {
    print_result(prepare_geometry_ahead(prepare_input(cube_run(), false, false)));
}

TEST(BuildAheadFreshProcess, DISABLED_AreaStoredAheadIsTakenOnce) {
    const AheadRun run = cube_run();
    // 1.5 is far from the cube's true 0.04, so the printed area shows which source was used. The
    // stored value serves the first call, and the same input then has to compute its own.
    put_frontal_area_ahead({mesh_content_hash(*run.settings.mesh), 0.2, 1.5});
    print_result(prepare_geometry_ahead(prepare_input(run, false, true)));
    print_result(prepare_geometry_ahead(prepare_input(run, false, true)));
}

TEST(BuildAheadFreshProcess, DISABLED_PreciseRun) {
    print_result(prepare_geometry_ahead(prepare_input(cube_run(SolverMode::Precise), false, false)));
}

TEST(BuildAheadFreshProcess, DISABLED_SpecByKey) {
    const AheadRun run = cube_run();
    const std::uint64_t hash = mesh_content_hash(*run.settings.mesh);
    put_frontal_area_ahead({hash, 0.2, 2.5});
    put_frontal_area_ahead({hash ^ 1, 0.2, 3.5});
    // The key passed in differs from the mesh's real hash by one bit. Getting 3.5 back shows that
    // the key is used as given and not replaced by the mesh's own hash.
    print_result(build_spec_ahead({run, hash ^ 1}));
    // The entry under the mesh's own hash is still there.
    const auto left = take_frontal_area_ahead(hash, 0.2);
    std::fputs(fmt::format("result: left {}\n", left ? fmt::format("{:.1f}", *left) : "none").c_str(), stdout);
}

// ---- checks ---------------------------------------------------------------------------------

TEST(BuildAhead, RoomAndNoAreaGiveTheWholeModel) {
    const std::string out = fresh_process_output("RoomWithoutArea", true);
    EXPECT_TRUE(has(out, "result: model kind 0\n")) << out;
    EXPECT_TRUE(has(out, "RAM prepare start (room true):")) << out;
    EXPECT_TRUE(has(out, " prepare start\n")) << out;
    // With room the result is a model, so the line that closes a geometry-only build must be
    // absent.
    EXPECT_FALSE(has(out, "prepare geometry done")) << out;
    EXPECT_FALSE(has(out, "prepare area")) << out;
}

// The floor-contact check refuses a model on the floor only when the floor is off for the
// builders; built ahead, the model on an enabled floor builds as it did at the start.
TEST(BuildAhead, AModelOnAnEnabledFloorBuildsAhead) {
    const std::string out = fresh_process_output("RoomOnTheFloor", false);
    EXPECT_TRUE(has(out, "result: model kind 0\n")) << out;
    EXPECT_FALSE(has(out, "floor-contact")) << out;
}

TEST(BuildAhead, NoRoomGivesTheGeometryWithoutArea) {
    const std::string out = fresh_process_output("NoRoom", true);
    // Zero refinement levels still give one entry, the base grid.
    EXPECT_TRUE(has(out, "result: geometry levels 1 area absent\n")) << out;
    EXPECT_TRUE(has(out, "RAM prepare start (room false):")) << out;
    EXPECT_TRUE(has(out, " prepare geometry done\n")) << out;
    EXPECT_FALSE(has(out, "prepare area")) << out;
}

TEST(BuildAhead, FrontalAreaStoredAheadIsTakenAndRemoved) {
    const std::string out = fresh_process_output("AreaStoredAheadIsTakenOnce", true);
    // 0.2 m cube seen along the flow: 0.04 m².
    const std::size_t hit = out.find("prepare area ahead hit");
    const std::size_t stored = out.find("result: geometry levels 1 area 1.500000\n");
    const std::size_t miss = out.find("prepare area computed (miss)");
    const std::size_t computed = out.find("result: geometry levels 1 area 0.040000\n");
    // A missing text yields npos, the largest size_t, which would pass the last comparison below,
    // so presence is checked before order.
    ASSERT_TRUE(hit != std::string::npos && stored != std::string::npos && miss != std::string::npos &&
                computed != std::string::npos)
        << out;
    EXPECT_LT(hit, stored);
    EXPECT_LT(stored, miss);
    EXPECT_LT(miss, computed);
}

TEST(BuildAhead, RunCheckErrorFailsAndStillLogsTheEnd) {
    const std::string out = fresh_process_output("PreciseRun", true);
    // The failure comes back as a result and not as an exception, and both closing log lines still
    // appear.
    EXPECT_TRUE(has(out, "result: failed Fast/Mid model execution does not run Precise\n")) << out;
    EXPECT_TRUE(has(out, "RAM prepare done:")) << out;
    EXPECT_TRUE(has(out, " prepare done\n")) << out;
    EXPECT_FALSE(has(out, "prepare geometry done")) << out;
}

TEST(BuildAhead, SpecTrustsItsKey) {
    const std::string out = fresh_process_output("SpecByKey", true);
    // Both lines are searched for as one text, so nothing may be printed between them.
    EXPECT_TRUE(has(out, "result: geometry levels 1 area 3.500000\nresult: left 2.5\n")) << out;
    EXPECT_TRUE(has(out, " spec done\n")) << out;
}

TEST(BuildAhead, QuietWithoutTheLogSwitches) {
    for (const char* test : {"NoRoom", "PreciseRun", "SpecByKey"}) {
        const std::string out = fresh_process_output(test, false);
        EXPECT_TRUE(has(out, "result: ")) << out;
        EXPECT_FALSE(has(out, "RAM ")) << out;
        EXPECT_FALSE(has(out, "POSE TRACE")) << out;
    }
}

TEST(BuildAhead, StoresTheTimeOfTheLastBuild) {
    // The largest value acts as a marker: if the build stored nothing, the upper bound below would
    // fail. Key 7 has no area stored under it here, and the captured output is dropped.
    last_prepare_micros.store(std::numeric_limits<std::uint64_t>::max());
    const auto start = std::chrono::steady_clock::now();
    testing::internal::CaptureStdout();
    const AheadResult result = build_spec_ahead({cube_run(), 7});
    testing::internal::GetCapturedStdout();
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(std::holds_alternative<AheadGeometry>(result)) << describe(result);
    // The build runs wholly inside the outer interval, so its time cut to whole microseconds
    // cannot exceed the outer one cut the same way.
    EXPECT_LE(last_prepare_micros.load(),
              static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(took).count()));
    EXPECT_GT(last_prepare_micros.load(), 0u);
}

}  // namespace
}  // namespace kestrum
