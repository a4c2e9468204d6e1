/*
 * Checks which settings yield a window-ahead job and that the job can run on a thread. The fixture
 * puts animation ranges, sweep box and heavy-parts flag into process-wide state, and
 * window_ahead_job combines them with the mesh, placement and grid passed in. The last test starts
 * a prefetch without supplying a body, takes its handle from the slot and waits for a part.
 * Settings and slot outlive a test, so they are reset before and after each one.
 */
#include "refine/ahead/window_ahead_prefetch.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "core/heavy_parts.hpp"
#include "support/scoped_env.hpp"
#include "support/voxel_fixtures.hpp"

namespace kestrum {
namespace {

class WindowAheadPrefetchTest : public testing::Test {
protected:
    void SetUp() override {
        take_window_ahead();
        set_animation_pose_lists(std::nullopt);
        set_animation_entries({{1, 3}});
        set_animation_sweep_box(SweepBox{{0.0, 0.0, 0.0}, {0.5, 0.5, 0.5}});
        set_heavy_parts_moving(false);
    }
    void TearDown() override {
        take_window_ahead();
        set_animation_pose_lists(std::nullopt);
        set_animation_entries({});
        set_animation_sweep_box(std::nullopt);
        set_heavy_parts_moving(false);
    }

    // The two flags differ, as do the three grid sizes, so swapped arguments would show in the
    // job's fields.
    std::optional<WindowAheadJob> job() { return window_ahead_job(mesh, placement, {16, 12, 8}, true, false); }

    TriangleMesh mesh = test::mesh_of(test::tetrahedron_triangles());
    GridPlacement placement = test::identity_axes_placement({6.0, 6.0, 4.0});
    ScopedEnv gpu_voxel{"KESTRUM_GPU_VOXEL", std::nullopt};
    ScopedEnv window_ahead{"KESTRUM_WINDOW_AHEAD", std::nullopt};
};

TEST_F(WindowAheadPrefetchTest, JobCopiesTheModelTheFinestLevelAndTheAnimation) {
    const auto made = job();
    ASSERT_TRUE(made.has_value());
    EXPECT_EQ(made->mesh.triangles, mesh.triangles);
    ASSERT_EQ(made->moving_ranges.size(), 1u);
    EXPECT_EQ(made->moving_ranges[0].end, 3u);
    EXPECT_EQ(made->swept_box.max[0], 0.5);
    EXPECT_EQ(made->grid, (std::array<std::uint32_t, 3>{16, 12, 8}));
    EXPECT_TRUE(made->mirror);
    EXPECT_FALSE(made->model_closed);
    EXPECT_EQ(made->placement.origin[0], 6.0);
}

TEST_F(WindowAheadPrefetchTest, PoseListsTakePrecedenceOverTheSweepBox) {
    // Two ranges and a box starting at 1.0, against the fixture's one range and box starting at
    // 0.0, let the expectations tell which source the job used.
    set_animation_pose_lists(AnimationPoseLists{{{0, 2}, {2, 4}}, {0, 1}, SweepBox{{1, 1, 1}, {2, 2, 2}}});
    const auto made = job();
    ASSERT_TRUE(made.has_value());
    EXPECT_EQ(made->moving_ranges.size(), 2u);
    EXPECT_EQ(made->swept_box.min[0], 1.0);
}

TEST_F(WindowAheadPrefetchTest, SwitchesAndMissingInputsGiveNoJob) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        bool starts;
    };
    // "00" still starts, so the switch is matched as text and not as a number. {0, 5} is refused
    // because a tetrahedron has 4 triangles, while the pose list range {2, 4} above, which ends
    // exactly at 4, is accepted.
    const Case cases[] = {
        {"window ahead 00", [] { setenv("KESTRUM_WINDOW_AHEAD", "00", 1); }, true},
        {"window ahead 0", [] { setenv("KESTRUM_WINDOW_AHEAD", "0", 1); }, false},
        {"gpu voxel 0", [] { setenv("KESTRUM_GPU_VOXEL", "0", 1); }, false},
        {"gpu voxel empty", [] { setenv("KESTRUM_GPU_VOXEL", "", 1); }, true},
        {"heavy part moves", [] { set_heavy_parts_moving(true); }, false},
        {"no sweep box", [] { set_animation_sweep_box(std::nullopt); }, false},
        {"no entries", [] { set_animation_entries({}); }, false},
        {"range beyond the mesh", [] { set_animation_entries({{0, 5}}); }, false},
    };
    for (const auto& c : cases) {
        // Cases change process-wide state, so each begins from the fixture's settings; a leftover
        // could make a later refusal pass for the wrong reason.
        SetUp();
        unsetenv("KESTRUM_WINDOW_AHEAD");
        unsetenv("KESTRUM_GPU_VOXEL");
        c.arrange();
        EXPECT_EQ(job().has_value(), c.starts) << c.name;
    }
}

TEST_F(WindowAheadPrefetchTest, StartsTheWindowAheadThreadIntoTheSlot) {
    ASSERT_TRUE(spawn_window_ahead_prefetch(mesh, placement, {16, 12, 8}, true, false));
    auto handle = take_window_ahead();
    ASSERT_TRUE(handle.has_value());
    const WindowAheadResult result = handle->wait();
    EXPECT_FALSE(result.failed);
    ASSERT_TRUE(result.part.has_value());
    EXPECT_NE(result.part->key, 0u);
    // The handle has already left the slot, so finding it empty below shows that the refused start
    // put nothing there.
    setenv("KESTRUM_GPU_VOXEL", "0", 1);
    EXPECT_FALSE(spawn_window_ahead_prefetch(mesh, placement, {16, 12, 8}, true, false));
    EXPECT_FALSE(take_window_ahead().has_value());
}

}  // namespace
}  // namespace kestrum
