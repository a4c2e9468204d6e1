/*
 * Checks the background build of static geometry: its inputs are moved into a thread, a builder
 * callback makes the levels one by one by index, and join returns the finished geometry, or null
 * if a level failed. A process-wide slot holds at most one pending build, and shutdown closes it
 * to new ones. The remaining tests cover the helpers that collect triangles, summarise a build for
 * later comparison and decide whether a split is allowed.
 */
#include "refine/ahead/static_geometry.hpp"

#include <atomic>
#include <cmath>

#include <gtest/gtest.h>

#include "core/fatal_error.hpp"
#include "core/precise_tuning.hpp"
#include "support/scoped_env.hpp"
#include "support/voxel_fixtures.hpp"

namespace kestrum {
namespace {

// The two levels differ on purpose, so that swapped or repeated levels show up: origin x is 4 and
// 8, nx is 8 and 16, and symmetry is 0 and 1. The builder is a parameter because the tests differ
// mainly in how it behaves.
StaticBuildInputs two_level_inputs(StaticLevelBuilder builder) {
    StaticBuildInputs inputs;
    inputs.entries = {{1, 3}};
    inputs.model = test::mesh_of(test::tetrahedron_triangles());
    for (std::uint32_t level = 0; level < 2; ++level) {
        StaticLevelInput input;
        input.placement = test::identity_axes_placement({4.0 * (level + 1), 4.0, 4.0});
        input.key.nx = 8 << level;
        input.key.ny = input.key.nz = 8;
        input.key.symmetry = static_cast<std::uint8_t>(level);
        inputs.levels.push_back(input);
    }
    inputs.lattices = std::make_shared<std::vector<LevelLattice>>(2);
    inputs.sweep_box = SweepBox{{0.0, 0.0, 0.0}, {1.0, 2.0, 3.0}};
    inputs.fill_mode = 2;
    inputs.build_level = std::move(builder);
    return inputs;
}

std::optional<StaticLevel> level_with_marker(const StaticBuildInputs&, std::size_t level, std::stop_token) {
    StaticLevel data;
    // The marker tells which level a result came from: 0 for level 0 and 10 for level 1.
    data.near_cells = {level * 10};
    return data;
}

TEST(StaticGeometryThread, BuildsEveryLevelAndKeepsTheInputsItWasStartedWith) {
    auto inputs = two_level_inputs(level_with_marker);
    // Keys and centre are worked out before the spawn, because the inputs are moved into it and
    // the reference to the model must not be read afterwards.
    const auto expected_keys = std::vector<StaticLevelKey>{inputs.levels[0].key, inputs.levels[1].key};
    const TriangleMesh& model = inputs.model;
    const std::array<double, 3> centre{(double(model.min[0]) + model.max[0]) / 2,
                                       (double(model.min[1]) + model.max[1]) / 2,
                                       (double(model.min[2]) + model.max[2]) / 2};
    // The ready message comes from the build, so the capture starts before the spawn and ends
    // after the join.
    testing::internal::CaptureStdout();
    auto handle = spawn_static_geometry_thread(std::move(inputs));
    ASSERT_TRUE(handle.has_value());
    auto geometry = handle->join();
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_NE(geometry, nullptr);
    // rfind with position 0 can match only at the start, which makes this a prefix test. The time
    // that follows varies, so the tail is looked up separately.
    EXPECT_EQ(out.rfind("Animation: static geometry ready in ", 0), 0u) << out;
    EXPECT_NE(out.find(" s (background)\n"), std::string::npos);
    ASSERT_EQ(geometry->levels.size(), 2u);
    EXPECT_EQ(geometry->levels[1].near_cells, std::vector<std::uint64_t>{10});
    EXPECT_EQ(geometry->level_keys, expected_keys);
    EXPECT_EQ(geometry->placements[1].origin[0], 8.0);
    EXPECT_EQ(geometry->triangle_count, 4u);
    EXPECT_EQ(geometry->fill_mode, 2);
    EXPECT_EQ(geometry->sweep_box.max[2], 3.0);
    EXPECT_EQ(geometry->model_centre, centre);
    ASSERT_EQ(geometry->entries.size(), 1u);
    EXPECT_EQ(geometry->entries[0].end, 3u);
}

TEST(StaticGeometryThread, LevelCountIsTheSmallerOfInputsAndLattices) {
    auto inputs = two_level_inputs(level_with_marker);
    inputs.lattices = std::make_shared<std::vector<LevelLattice>>(1);
    testing::internal::CaptureStdout();
    // The workers are called directly, without the handle. A default stop_token has no stop state,
    // so it cannot ask for a stop. Two levels and one lattice give min(2, 1) = 1 level.
    auto geometry = static_geometry_workers(inputs, {});
    testing::internal::GetCapturedStdout();
    ASSERT_NE(geometry, nullptr);
    EXPECT_EQ(geometry->levels.size(), 1u);
}

TEST(StaticGeometryThread, AFailedOrAbnormalLevelYieldsNoStaticGeometry) {
    // One builder gives up on level 1, the other throws on level 0. In both cases the other level
    // can be built, yet no partial geometry may come out and no ready message may be printed. The
    // exception has to be caught inside the build, since one that leaves a thread function ends
    // the program.
    const StaticLevelBuilder failing = [](const StaticBuildInputs& in, std::size_t level, std::stop_token stop)
        -> std::optional<StaticLevel> {
        if (level == 1) return std::nullopt;
        return level_with_marker(in, level, stop);
    };
    const StaticLevelBuilder throwing = [](const StaticBuildInputs&, std::size_t level, std::stop_token)
        -> std::optional<StaticLevel> {
        if (level == 0) throw FatalError("level broke");
        return StaticLevel{};
    };
    for (const auto& builder : {failing, throwing}) {
        testing::internal::CaptureStdout();
        auto handle = spawn_static_geometry_thread(two_level_inputs(builder));
        ASSERT_TRUE(handle.has_value());
        EXPECT_EQ(handle->join(), nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    }
}

TEST(StaticGeometryThread, DroppingTheHandleStopsAndJoinsTheThread) {
    // Both flags are declared outside the inner block, so they outlive the handle and the thread
    // that writes to them through references.
    std::atomic<bool> saw_stop{false};
    std::atomic<bool> started{false};
    {
        auto handle = spawn_static_geometry_thread(two_level_inputs(
            [&](const StaticBuildInputs&, std::size_t, std::stop_token stop) -> std::optional<StaticLevel> {
                // The test waits for this flag before it drops the handle. Otherwise the stop
                // could arrive before the builder ran, and saw_stop would stay false.
                started = true;
                while (!stop.stop_requested()) std::this_thread::yield();
                saw_stop = true;
                return std::nullopt;
            }));
        ASSERT_TRUE(handle.has_value());
        while (!started) std::this_thread::yield();
    }
    // No wait is needed: the handle's destructor has joined the thread, so the flag has its final
    // value.
    EXPECT_TRUE(saw_stop);
}

TEST(StaticGeometryBackground, ASecondStartWhileOneIsPendingStartsNothing) {
    // Empties the slot first, since a build left pending by another test would make the first
    // start fail.
    take_static_build_handle();
    testing::internal::CaptureStdout();
    EXPECT_TRUE(start_static_geometry_in_background(two_level_inputs(level_with_marker)));
    EXPECT_FALSE(start_static_geometry_in_background(two_level_inputs(level_with_marker)));
    auto handle = take_static_build_handle();
    ASSERT_TRUE(handle.has_value());
    EXPECT_NE(handle->join(), nullptr);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("Animation: static geometry started in the background\n"), 0u);
    // Searching again from just behind the first hit shows that the refused start printed no
    // message of its own.
    const auto first = out.find("started in the background");
    EXPECT_EQ(out.find("started in the background", first + 1), std::string::npos) << out;
    EXPECT_FALSE(take_static_build_handle().has_value());
}

TEST(StaticGeometryBackground, NothingStartsOnceShutdownHasBegun) {
    // Shutdown lasts for the rest of the process, so it runs in a child process and leaves the
    // other tests able to start builds. Exit code 0 means the start was refused.
    EXPECT_EXIT(
        {
            shut_down_static_geometry_thread();
            const bool started = start_static_geometry_in_background(two_level_inputs(level_with_marker));
            std::exit(started ? 1 : 0);
        },
        testing::ExitedWithCode(0), "");
}

TEST(GatherTriangleRanges, CopiesRangeAfterRangeAndRefusesRangesOutsideTheList) {
    std::vector<Triangle> triangles(6);
    // Each triangle carries its index as first coordinate, so the output shows where it came from.
    for (std::size_t i = 0; i < triangles.size(); ++i) triangles[i].v[0][0] = static_cast<float>(i);
    // Ranges are half-open and taken in the order given, not sorted: {4, 6} yields 4 and 5, {1, 2}
    // yields 1, and the empty {3, 3} yields nothing.
    const std::vector<AnimationEntry> ranges{{4, 6}, {1, 2}, {3, 3}};
    const auto gathered = gather_triangle_ranges(triangles, ranges);
    ASSERT_EQ(gathered.size(), 3u);
    EXPECT_EQ(gathered[0].v[0][0], 4.0f);
    EXPECT_EQ(gathered[1].v[0][0], 5.0f);
    EXPECT_EQ(gathered[2].v[0][0], 1.0f);
    const std::vector<AnimationEntry> beyond{{2, 7}};
    // Both ends lie inside the list here; it is refused because it ends before it begins.
    const std::vector<AnimationEntry> reversed{{3, 2}};
    EXPECT_THROW(gather_triangle_ranges(triangles, beyond), FatalError);
    EXPECT_THROW(gather_triangle_ranges(triangles, reversed), FatalError);
}

TEST(StaticBuildSummary, TakesOneKeyPerLevelOfTheShorterListAndZeroesAMissingBox) {
    std::vector<RefinementLevel> levels(3);
    levels[1].nx = 5;
    levels[1].ny = 6;
    levels[1].nz = 7;
    const std::vector<WheelPlinth> wheels(1);
    std::vector<LevelBuildParams> params(2);
    params[1].wheels = wheels;
    params[1].has_child_box = 1;
    params[1].child_lo = {-1, 2, 3};
    params[1].child_hi = {4, 5, 6};
    params[1].symmetry = 1;
    params[0].plinth = 0;
    const std::vector<AnimationEntry> entries{{0, 2}};
    // Three levels against two parameter sets give two keys. The missing sweep box is stored as
    // zeros, so the summary cannot tell it from a box that really is all zero.
    const auto summary = static_build_summary(entries, std::nullopt, 9, levels, params, 3);
    ASSERT_EQ(summary.level_keys.size(), 2u);
    EXPECT_EQ(summary.level_keys[0].wheels, 0);
    const StaticLevelKey key = summary.level_keys[1];
    EXPECT_EQ(key.nx, 5u);
    EXPECT_EQ(key.nz, 7u);
    EXPECT_EQ(key.has_child_box, 1u);
    EXPECT_EQ(key.child_lo, (std::array<std::int32_t, 3>{-1, 2, 3}));
    EXPECT_EQ(key.wheels, 1);
    EXPECT_EQ(key.symmetry, 1);
    EXPECT_EQ(summary.sweep_box.max, (std::array<double, 3>{0.0, 0.0, 0.0}));
    EXPECT_EQ(summary.triangle_count, 9u);
    EXPECT_EQ(summary.flag, 3);
    // The wheels entry of a key is set by wheels or by a plinth: level 0 has no wheels, and
    // turning on its plinth alone raises it from 0 to 1.
    params[0].plinth = 1;
    EXPECT_EQ(static_build_summary(entries, std::nullopt, 9, levels, params, 3).level_keys[0].wheels, 1);
    EXPECT_FALSE(static_build_summary(entries, SweepBox{{0, 0, 0}, {1, 1, 1}}, 9, levels, params, 3) == summary);
}

TEST(SplitAllowed, RefusedForThePreciseSharpCosineUnderSharpTreatmentOrWithTheSwitch) {
    // The settings and the environment are shared by the whole process, so they are changed in a
    // child process. Each failed check sets its own bit in the exit code: 20, for instance, would
    // be 4 + 16, the shadow and the ramp check. The order matters, as each step builds on the
    // settings left by the one before.
    EXPECT_EXIT(
        {
            unsetenv("KESTRUM_NO_SPLIT");
            int fault = 0;
            const double cosine = 0.5;
            if (!split_allowed(cosine)) fault |= 1;  // nothing recorded yet
            set_precise_sharp_cosine(cosine);
            if (!split_allowed(cosine)) fault |= 2;  // neither shadow nor ramp
            precise_tuning().sharp_shadow = 1;
            if (split_allowed(cosine)) fault |= 4;
            if (!split_allowed(std::nextafter(cosine, 1.0))) fault |= 8;  // another threshold
            precise_tuning().sharp_shadow = 0;
            set_sharp_ramp(2.0);
            if (split_allowed(cosine)) fault |= 16;
            set_sharp_ramp(0.0);
            setenv("KESTRUM_NO_SPLIT", "", 1);
            if (split_allowed(cosine)) fault |= 32;
            std::exit(fault);
        },
        testing::ExitedWithCode(0), "");
}

TEST(LevelGridRecords, OnePlacementPerLevelInOrder) {
    std::vector<LevelBuildParams> params(2);
    // Different resolutions make a swapped order visible.
    params[0].placement.resolution = 3.0;
    params[1].placement.resolution = 5.0;
    const auto records = level_grid_records(params);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].resolution, 5.0);
}

}  // namespace
}  // namespace kestrum
