/*
 * Tests the life of a prefetch thread with bodies supplied by the test, so no real part has to be
 * made. A start gathers the process-wide animation settings and the fixture's model into a job,
 * runs the body on another thread and leaves a handle in a single slot; take_window_ahead empties
 * that slot and wait gives the result. The bodies record their job, throw, or spin until a stop is
 * requested, which covers refusal, replacement, failure and shutdown.
 */
#include "refine/window_ahead.hpp"

#include <atomic>
#include <mutex>

#include <gtest/gtest.h>

#include "core/heavy_parts.hpp"
#include "refine/scoped_env.hpp"
#include "support/voxel_fixtures.hpp"

namespace kestrum {
namespace {

class WindowAheadTest : public testing::Test {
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
        set_animation_entries({});
        set_animation_sweep_box(std::nullopt);
        set_heavy_parts_moving(false);
    }

    bool spawn(const WindowAheadBody& body) {
        return spawn_window_ahead_prefetch(mesh, placement, {16, 12, 8}, true, false, body);
    }

    // Records the job it ran on and makes nothing.
    WindowAheadBody recording_body() {
        // Runs on the prefetch thread and writes through `this`, so the fixture must outlive it.
        // The job is copied under `mutex` so that the test can read it after the body has ended.
        return [this](const WindowAheadJob& job, std::stop_token) -> std::shared_ptr<StaticWindowPart> {
            std::lock_guard lock(mutex);
            seen = job;
            return nullptr;
        };
    }

    TriangleMesh mesh = test::mesh_of(test::tetrahedron_triangles());
    GridPlacement placement = test::identity_axes_placement({6.0, 6.0, 4.0});
    std::mutex mutex;
    std::optional<WindowAheadJob> seen;
    ScopedEnv gpu_voxel{"KESTRUM_GPU_VOXEL", std::nullopt};
    ScopedEnv window_ahead{"KESTRUM_WINDOW_AHEAD", std::nullopt};
};

TEST_F(WindowAheadTest, StartsOneThreadOnACopyOfTheJobAndLeavesItInTheSlot) {
    ASSERT_TRUE(spawn(recording_body()));
    auto handle = take_window_ahead();
    ASSERT_TRUE(handle.has_value());
    const WindowAheadResult result = handle->wait();
    // A null part without `failed` is a valid outcome: the body ran to its end and had nothing to
    // give.
    EXPECT_EQ(result.part, nullptr);
    EXPECT_FALSE(result.failed);
    std::lock_guard lock(mutex);
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->mesh.triangles, mesh.triangles);
    ASSERT_EQ(seen->moving_ranges.size(), 1u);
    EXPECT_EQ(seen->moving_ranges[0].end, 3u);
    EXPECT_EQ(seen->swept_box.max[0], 0.5);
    EXPECT_EQ(seen->grid, (std::array<std::uint32_t, 3>{16, 12, 8}));
    EXPECT_TRUE(seen->mirror);
    EXPECT_FALSE(seen->model_closed);
    EXPECT_EQ(seen->placement.origin[0], 6.0);
}

TEST_F(WindowAheadTest, PoseListsTakePrecedenceOverTheSweepBox) {
    set_animation_pose_lists(AnimationPoseLists{{{0, 2}, {2, 4}}, {0, 1}, SweepBox{{1, 1, 1}, {2, 2, 2}}});
    ASSERT_TRUE(spawn(recording_body()));
    // The wait comes before the lock: a test holding `mutex` here would block the body that needs
    // it, and the wait would never return.
    take_window_ahead()->wait();
    std::lock_guard lock(mutex);
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->moving_ranges.size(), 2u);
    EXPECT_EQ(seen->swept_box.min[0], 1.0);
    // TearDown in this fixture leaves the pose lists alone, so the test that set them clears them.
    set_animation_pose_lists(std::nullopt);
}

TEST_F(WindowAheadTest, SwitchesAndMissingInputsStartNothing) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        bool starts;
    };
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
        SetUp();
        unsetenv("KESTRUM_WINDOW_AHEAD");
        unsetenv("KESTRUM_GPU_VOXEL");
        c.arrange();
        EXPECT_EQ(spawn(recording_body()), c.starts) << c.name;
        // A refused start must leave the slot empty too; after an accepted one, taking the handle
        // empties the slot for the next case.
        EXPECT_EQ(take_window_ahead().has_value(), c.starts) << c.name;
    }
}

TEST_F(WindowAheadTest, ANewStartStopsAndJoinsTheEarlierPrefetch) {
    // The first body must be seen running before it is replaced, or it might be stopped before it
    // could set either flag.
    std::atomic<bool> first_started{false};
    std::atomic<bool> first_saw_stop{false};
    // This body ends only on a stop request, so a second start that joined it without asking it to
    // stop would hang.
    ASSERT_TRUE(spawn([&](const WindowAheadJob&, std::stop_token stop) -> std::shared_ptr<StaticWindowPart> {
        first_started = true;
        while (!stop.stop_requested()) std::this_thread::yield();
        first_saw_stop = true;
        return nullptr;
    }));
    while (!first_started) std::this_thread::yield();
    ASSERT_TRUE(spawn(recording_body()));
    EXPECT_TRUE(first_saw_stop);  // ended before the second start returned
    auto handle = take_window_ahead();
    ASSERT_TRUE(handle.has_value());
    handle->wait();
    std::lock_guard lock(mutex);
    EXPECT_TRUE(seen.has_value());
    EXPECT_FALSE(take_window_ahead().has_value());
}

TEST_F(WindowAheadTest, AFailingBodyIsReportedToTheTakerAsFailed) {
    // An exception leaving a thread's function would end the program, so it has to be caught on
    // that thread and turned into `failed`, which sets it apart from a null part returned on
    // purpose.
    ASSERT_TRUE(spawn([](const WindowAheadJob&, std::stop_token) -> std::shared_ptr<StaticWindowPart> {
        throw std::runtime_error("broken");
    }));
    const WindowAheadResult result = take_window_ahead()->wait();
    EXPECT_TRUE(result.failed);
    EXPECT_EQ(result.part, nullptr);
}

TEST_F(WindowAheadTest, ShutdownStopsTheRunningPrefetchAndRefusesNewOnes) {
    // Shutdown is expected to refuse later starts in the same process, so it is tried in a child
    // process that the other tests do not share. Exit code 0 needs both a refused start and an
    // empty slot.
    EXPECT_EXIT(
        {
            std::atomic<bool> started{false};
            spawn([&](const WindowAheadJob&, std::stop_token stop) -> std::shared_ptr<StaticWindowPart> {
                started = true;
                while (!stop.stop_requested()) std::this_thread::yield();
                return nullptr;
            });
            while (!started) std::this_thread::yield();
            shut_down_window_ahead();
            const bool refused = !spawn(recording_body()) && !take_window_ahead().has_value();
            std::exit(refused ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kestrum
