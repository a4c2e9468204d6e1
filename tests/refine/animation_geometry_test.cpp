// Positions of an animated model through the refinement geometry build: the sample car at
// 40 mm cells with its front wheels turning, against full builds of the same poses.
#include "refine/levels/animation_geometry.hpp"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <future>
#include <numbers>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/diagnostic_logs.hpp"
#include "refine/ahead/mesh_content_hash.hpp"
#include "refine/ahead/prefetch_stock.hpp"
#include "refine/ahead/static_geometry.hpp"
#include "refine/levels/refinement_geometry_build.hpp"
#include "support/scoped_env.hpp"
#include "refine/tunnel_fixture.hpp"
#include "shared/car_fixture.hpp"
#include "support/voxel_fixtures.hpp"

namespace kestrum {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Levels = std::vector<LevelGeometry>;
using BuildResult = std::expected<Levels, GeometryBuildError>;

constexpr double kDegree = std::numbers::pi / 180.0;

// Up +z, front -y: tunnel x is the car's y, tunnel y its z and tunnel z its x.
const ModelAxes kCarAxes{1.0, 1, -1, 2, 1};

// The plan's initializer reads the mesh, so mesh has to stay declared before plan: members are
// initialized in order of declaration.
struct Car {
    TriangleMesh mesh = test::read_asset("car.stl");
    RefinementPlan plan = plan_of(mesh, FloorKind::none);

    // Sizes the tunnel from the mesh bounds with the axes swapped as in kCarAxes, so the reference
    // length is the car's extent along its own y. A plan that fails is reported with EXPECT,
    // because a function that returns a value can't use ASSERT. The caller then gets an empty
    // plan, which SetUp catches by asking for exactly one level.
    static RefinementPlan plan_of(const TriangleMesh& mesh, FloorKind floor) {
        TunnelSpec tunnel = sample_tunnel();
        const double x = mesh.max[1] - mesh.min[1], y = mesh.max[2] - mesh.min[2], z = mesh.max[0] - mesh.min[0];
        tunnel.reference_length = x;
        tunnel.model_extents = {x, y, z};
        tunnel.smallest_cell_mm = 40.0;
        tunnel.levels = 0;
        tunnel.floor = floor;
        RefinementOptions options;
        auto plan = plan_refinement(tunnel, options, SolverMode::Fast);
        EXPECT_TRUE(plan.has_value());
        return plan ? std::move(*plan) : RefinementPlan{};
    }
};

// The asset is read and planned once, on the first call, and shared by the tests as a const
// object. Tests that need another pose turn a copy of the mesh.
const Car& car() {
    static const Car c;
    return c;
}

BuildResult build(const TriangleMesh& mesh, const RefinementPlan& plan = car().plan, const WheelSet& wheels = {},
                  FloorKind floor = FloorKind::none) {
    return build_refinement_geometry(mesh, plan, kCarAxes, false, floor, wheels, kFastMidSharpCosine);
}

struct Captured {
    BuildResult result;
    std::string printed;
};

// The timeline is started before the capture and ended after it, so text printed by those two
// calls stays out of what is returned. GoogleTest allows one stdout capture at a time, so a caller
// must end its own capture before calling this.
Captured build_captured(const TriangleMesh& mesh, const RefinementPlan& plan = car().plan,
                        const WheelSet& wheels = {}, FloorKind floor = FloorKind::none) {
    start_startup_timeline("test");
    testing::internal::CaptureStdout();
    BuildResult result = build(mesh, plan, wheels, floor);
    std::string printed = testing::internal::GetCapturedStdout();
    end_startup_timeline("test");
    return Captured{std::move(result), std::move(printed)};
}

// A build on a thread that builds positions ahead.
BuildResult build_ahead(const TriangleMesh& mesh) {
    // The lambda writes the result by reference, so the join has to come before the return. The
    // flag is raised on the new thread itself, before its build begins.
    BuildResult result;
    std::thread ahead([&] {
        set_building_ahead(true);
        result = build(mesh);
    });
    ahead.join();
    return result;
}

// With a default record in place the next build finds no previous position to start from.
void forget_last_geometry() { lock_geometry_cache().value() = LastGeometry{}; }

// The background build is joined before the store is reset, so a build that is still running can't
// fill the store after it was emptied.
void empty_static_split_store() {
    if (auto pending = take_static_build_handle()) pending->join();
    lock_static_split_store().value().reset();
}

SweepBox model_box(const TriangleMesh& mesh) {
    return SweepBox{{mesh.min[0], mesh.min[1], mesh.min[2]}, {mesh.max[0], mesh.max[1], mesh.max[2]}};
}

// The front wheels and the box they sweep, grown a little.
SweepBox wheel_sweep_box() {
    // The bounds are in the mesh's own axes. Each side moves out by 0.02, so an extent of 0.60
    // becomes 0.64.
    SweepBox box = test::triangle_bounds(car().mesh, test::kCarFrontWheelRange.first, test::kCarFrontWheelRange.end);
    for (int a = 0; a < 3; ++a) {
        box.min[a] -= 0.02;
        box.max[a] += 0.02;
    }
    return box;
}

// The record of the last geometry, the static split store, the prefetch stock, the entries and the
// sweep boxes are shared state reached through free functions, so one test would see what another
// left. SetUp therefore brings them to a known start: the front wheels as the one moving range, a
// window box around the whole model and no animation box. Tests that need static data set the
// animation box themselves.
class CarAnimation : public testing::Test {
protected:
    void SetUp() override {
        // These two checks end a test before its body runs when the asset or the plan failed,
        // since the bodies index level 0 of their results.
        ASSERT_FALSE(car().mesh.triangles.empty());
        ASSERT_EQ(car().plan.levels.size(), 1u);
        set_animation_entries({test::kCarFrontWheelRange});
        set_window_sweep_box(model_box(car().mesh));
        set_animation_sweep_box(std::nullopt);
        forget_last_geometry();
        empty_static_split_store();
        lock_prefetch_stock().value().clear();
    }
    void TearDown() override {
        // Goes first because it joins a background build, which then ends while the entries and
        // boxes it was started under are still set.
        empty_static_split_store();
        set_animation_entries({});
        set_window_sweep_box(std::nullopt);
        set_animation_sweep_box(std::nullopt);
        lock_prefetch_stock().value().clear();
    }
    // A full build of the pose, from nothing kept.
    Levels full(const TriangleMesh& mesh) {
        // Starting from an empty record rules out reuse of an earlier position. The build then
        // leaves its own record, so tests also call this just to set up the previous position for
        // the next build. The streamed message is evaluated only on failure, so error() isn't
        // called on a result that holds a value.
        forget_last_geometry();
        auto result = build(mesh);
        EXPECT_TRUE(result.has_value()) << message(result.error());
        return result ? std::move(*result) : Levels{};
    }
    // These members are constructed before SetUp and destroyed after TearDown, so they cover the
    // whole test. A test that needs one of the variables sets it with a local ScopedEnv on top.
    ScopedEnv no_box_incremental{"KESTRUM_BOX_INCREMENTAL", std::nullopt};
    ScopedEnv no_wait{"KESTRUM_PREFETCH_NOWAIT", std::nullopt};
    ScopedEnv no_strict{"KESTRUM_PLINTH_STRICT", std::nullopt};
    ScopedEnv gpu_voxel{"KESTRUM_GPU_VOXEL", std::nullopt};
    PrefetchFloorAt2Gb floor;
};

// No animation sweep box is set here, so the rebuild after the wheels turn works without static
// data. Mask, link words and normals must then equal the full build exactly, with no tolerance.
TEST_F(CarAnimation, LongWayEqualsAFullBuildOfTheTurnedPose) {
    const TriangleMesh turned = test::turned_front_wheels(car().mesh, 10 * kDegree);
    // The result is dropped on purpose. What counts is the record of the unturned pose, which
    // makes the next build a moving-parts one.
    full(car().mesh);
    const Captured rebuilt = build_captured(turned);
    ASSERT_TRUE(rebuilt.result.has_value()) << message(rebuilt.result.error());
    EXPECT_THAT(rebuilt.printed, HasSubstr("solver: level 0 (moving parts only): "));
    EXPECT_THAT(rebuilt.printed, Not(HasSubstr("static data")));
    const Levels expected = full(turned);
    ASSERT_EQ(rebuilt.result->size(), 1u);
    ASSERT_EQ(expected.size(), 1u);
    const LevelGeometry& got = (*rebuilt.result)[0];
    EXPECT_EQ(got.mask, expected[0].mask);
    EXPECT_EQ(got.links, expected[0].links);
    EXPECT_EQ(got.cell_normal, expected[0].cell_normal);
}

TEST_F(CarAnimation, SplitBuildMatchesAFullBuildWhereTheStaticDataServes) {
    ScopedEnv cpu_voxels("KESTRUM_GPU_VOXEL", "0");
    set_animation_sweep_box(wheel_sweep_box());
    const TriangleMesh turned = test::turned_front_wheels(car().mesh, 10 * kDegree);
    testing::internal::CaptureStdout();
    full(car().mesh);  // starts the static geometry in the background
    const std::string started = testing::internal::GetCapturedStdout();
    EXPECT_THAT(started, HasSubstr("Animation: static geometry started in the background"));
    // The capture above had to end first, because build_captured opens one of its own.
    const Captured rebuilt = build_captured(turned);
    ASSERT_TRUE(rebuilt.result.has_value()) << message(rebuilt.result.error());
    // The static data of the background build serves every dirty wall cell of the car.
    EXPECT_THAT(rebuilt.printed, Not(HasSubstr("static data incomplete")));
    EXPECT_THAT(rebuilt.printed, HasSubstr("(moving parts only, static data)"));
    ASSERT_TRUE(lock_static_split_store().value().has_value());  // kept for the next position

    set_window_sweep_box(std::nullopt);
    const Levels expected = full(turned);
    const LevelGeometry& got = (*rebuilt.result)[0];
    // An ASSERT, because the loop below compares record r of one build with record r of the other.
    // That pairing holds only when both masks number their wall cells alike.
    ASSERT_EQ(got.mask, expected[0].mask);
    std::size_t off_by_more = 0;
    // Goes through the 27 link bytes of each wall cell and allows a difference of one step: 127
    // against 128 passes, 127 against 129 is counted.
    for (std::uint32_t r = 0; r < got.boundary_count; ++r)
        for (std::size_t q = 0; q < 27; ++q)
            if (std::abs(int(link_byte(got.links, r, q)) - int(link_byte(expected[0].links, r, q))) > 1) ++off_by_more;
    EXPECT_EQ(off_by_more, 0u);
}

// The window box spans the whole model and no animation box narrows it, so every triangle counts
// as near and no wall cell can be carried over. The build's own check must still report zero
// differences.
TEST_F(CarAnimation, BoxIncrementalOverTheWholeModelKeepsNothingAndMatchesTheFullBuild) {
    ScopedEnv box("KESTRUM_BOX_INCREMENTAL", "");
    ScopedEnv check("KESTRUM_CHECK_INCREMENTAL", "");
    const TriangleMesh turned = test::turned_front_wheels(car().mesh, 10 * kDegree);
    full(car().mesh);
    const Captured rebuilt = build_captured(turned);
    ASSERT_TRUE(rebuilt.result.has_value()) << message(rebuilt.result.error());
    // The expected text takes its counts from the result and the mesh, so it doesn't depend on a
    // fixed number for the asset.
    const std::uint32_t b = (*rebuilt.result)[0].boundary_count;
    EXPECT_THAT(rebuilt.printed, HasSubstr(fmt::format("solver: level 0 (moving parts only): {} triangles near, 0 of {} "
                                                       "wall cells kept, ",
                                                       turned.triangles.size(), b)));
    EXPECT_THAT(rebuilt.printed,
                HasSubstr(fmt::format("Incremental check level 0: {} wall cells, 0 mask, 0 link, 0 normal differences\n", b)));
    // The position is recorded without bands.
    EXPECT_FALSE(lock_geometry_cache().value().band_lists);
}

TEST_F(CarAnimation, PositionBuiltAheadIsTakenAndBecomesThePreviousPosition) {
    ScopedEnv cpu_voxels("KESTRUM_GPU_VOXEL", "0");
    set_animation_sweep_box(wheel_sweep_box());
    testing::internal::CaptureStdout();
    full(car().mesh);
    // This second build leaves two things the build ahead relies on: a previous position and the
    // filled static store, which is asserted just below.
    ASSERT_TRUE(build(test::turned_front_wheels(car().mesh, 10 * kDegree)).has_value());
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(lock_static_split_store().value().has_value());

    const TriangleMesh next = test::turned_front_wheels(car().mesh, 20 * kDegree);
    const std::size_t stocked = prefetch_stock_len();
    testing::internal::CaptureStdout();
    const BuildResult ahead = build_ahead(next);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ahead.has_value()) << message(ahead.error());
    // A build ahead succeeds with an empty list of levels, as its outcome goes into the stock and
    // not to the caller.
    EXPECT_TRUE(ahead->empty());
    ASSERT_EQ(prefetch_stock_len(), stocked + 1);
    // Held from before the take, so that the record can be compared with the stocked lattices once
    // the entry has left the stock.
    SharedLattices stocked_lattices = lock_prefetch_stock().value().back().lattices;

    const Captured taken = build_captured(next);
    ASSERT_TRUE(taken.result.has_value()) << message(taken.result.error());
    EXPECT_THAT(taken.printed, HasSubstr("Animation geometry: position built ahead taken (0 more ready)\n"));
    {
        // The guard lives in its own block because full() below locks the same cache through
        // forget_last_geometry, so it has to be released by then.
        auto guard = lock_geometry_cache();
        const LastGeometry& record = guard.value();
        ASSERT_TRUE(record.entries.has_value());
        ASSERT_EQ(record.entries->size(), 1u);
        EXPECT_EQ((*record.entries)[0].first, test::kCarFrontWheelRange.first);
        EXPECT_EQ(record.lattices, stocked_lattices);
        ASSERT_EQ(record.normals_list.size(), 1u);
        EXPECT_TRUE(record.band_lists);
    }
    // What was taken is the pose a full build gives.
    const Levels expected = full(next);
    EXPECT_EQ((*taken.result)[0].mask, expected[0].mask);
}

// Walks through the refusals in the order the build meets them: no record at all, a record for
// other entries, and a matching record without static data. Each step removes the previous
// obstacle, so the next message can appear.
TEST_F(CarAnimation, BuildingAheadNeedsAPreviousPositionAndStaticData) {
    set_animation_sweep_box(wheel_sweep_box());
    const TriangleMesh turned = test::turned_front_wheels(car().mesh, 10 * kDegree);

    // Returns "built" on success, so an unexpected success shows up as a plain text mismatch and
    // error() isn't called on a value.
    auto ahead_error = [&] {
        testing::internal::CaptureStdout();
        const BuildResult result = build_ahead(turned);
        testing::internal::GetCapturedStdout();
        return result ? std::string("built") : message(result.error());
    };
    EXPECT_EQ(ahead_error(), "prefetch: no previous position (no cache)");

    full(car().mesh);
    set_animation_entries({{test::kCarFrontWheels, test::kCarFrontWheels + test::kCarWheelTriangles}});
    EXPECT_THAT(ahead_error(), testing::StartsWith("prefetch: no previous position (cache tri "));
    set_animation_entries({test::kCarFrontWheelRange});

    // The full build above may have started static geometry in the background, so the store is
    // emptied again, which also waits for that build.
    empty_static_split_store();
    EXPECT_EQ(ahead_error(), "prefetch: no static data yet");
}

TEST_F(CarAnimation, AMissInTheStockIsExplainedAndNeverWaitsWithNoWait) {
    ScopedEnv swap("KESTRUM_SWAP_TIMING", "");
    ScopedEnv nowait("KESTRUM_PREFETCH_NOWAIT", "");
    full(car().mesh);
    const TriangleMesh turned = test::turned_front_wheels(car().mesh, 10 * kDegree);
    // A build ahead of this very pose is in flight and never ends.
    const std::uint64_t fingerprint = mesh_content_hash(turned);
    // Marks this pose as in flight under its content hash, the key a build of the same mesh would
    // look for. Nothing ends it until the test does.
    begin_build_ahead(fingerprint);
    auto done = std::async(std::launch::async, [&] { return build_captured(turned); });
    // The time limit turns an endless wait into a failed check. The pose is marked as ended before
    // the ASSERT because the future from std::async blocks in its destructor until its task is
    // done, so an early return would hang if the task were still waiting.
    const bool finished = done.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    end_build_ahead(fingerprint);
    ASSERT_TRUE(finished);
    const Captured out = done.get();
    ASSERT_TRUE(out.result.has_value());
    EXPECT_THAT(out.printed,
                HasSubstr("Animation geometry: no position built ahead for this model (0 in store, 0 same model)\n"));
}

// The two wheel sets differ in one value, 0.4 against 0.41. By default the second build still
// starts from the recorded position and redoes the moving parts, while the strict setting makes it
// voxelize the level anew.
TEST_F(CarAnimation, OtherWheelsKeepThePreviousPositionUnlessStrict) {
    const RefinementPlan floor_plan = Car::plan_of(car().mesh, FloorKind::no_slip);
    ASSERT_EQ(floor_plan.levels.size(), 1u);
    const WheelSet first{{WheelPlinth{0.0, 0.0, 0.4, 0.05, 0.02}}, 0};
    const WheelSet second{{WheelPlinth{0.0, 0.0, 0.41, 0.05, 0.02}}, 0};
    for (const bool strict : {false, true}) {
        ScopedEnv plinth_strict("KESTRUM_PLINTH_STRICT", strict ? std::optional<std::string>("") : std::nullopt);
        // Each round starts from an empty record, so the strict round can't build on what the
        // first round left.
        forget_last_geometry();
        ASSERT_TRUE(build(car().mesh, floor_plan, first, FloorKind::no_slip).has_value());
        const Captured next = build_captured(test::turned_front_wheels(car().mesh, 10 * kDegree), floor_plan, second, FloorKind::no_slip);
        ASSERT_TRUE(next.result.has_value());
        if (strict) {
            EXPECT_THAT(next.printed, HasSubstr("solver: level 0: voxels "));
        } else {
            EXPECT_THAT(next.printed, HasSubstr("solver: level 0 (moving parts only): "));
        }
    }
}

}  // namespace
}  // namespace kestrum
