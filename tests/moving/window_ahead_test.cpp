/*
 * Checks the key that identifies the input of a voxel window, and the single slot through which a
 * static part computed on another thread reaches the window check. start_window_ahead fills the
 * slot, take_window_ahead empties it and returns a handle whose wait() gives the result, and
 * check_gpu_voxel_window empties the slot itself. The slot belongs to the process and not to a
 * test, so the hand-over tests clear it before they rely on it. Which way the check went shows
 * only in its printed lines, so those tests capture stdout and match the text.
 */
#include "moving/window_ahead.hpp"

#include <atomic>
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "moving/gpu_voxel_window.hpp"
#include "support/voxel_fixtures.hpp"
#include "support/wall_fixtures.hpp"

namespace kestrum {
namespace {

using testing::HasSubstr;
using testing::Not;

TEST(GpuVoxelKey, KnownValueAndWhatChangesIt) {
    const VoxelWindowBoxes boxes{{0, 0, 0}, {10, 10, 10}, {1, 1, 1}, {9, 9, 9}};
    // Pins the key to an exact number for an empty triangle list, so a change to how the key is
    // computed fails here even if it still tells inputs apart.
    EXPECT_EQ(gpu_voxel_key({}, {10, 10, 10}, false, boxes), 0x8498062c8d9ea4b2ull);

    const Triangle a{{Vertex{1, 2, 3}, Vertex{4, 5, 6}, Vertex{7, 8, 9}}};
    // Differs from `a` in the very last coordinate only, 10 instead of 9. Below, `ab` and `ba`
    // hold the same two triangles, so their keys can differ only through the order.
    const Triangle b{{Vertex{1, 2, 3}, Vertex{4, 5, 6}, Vertex{7, 8, 10}}};
    const std::vector<Triangle> ab{a, b};
    const std::vector<Triangle> ba{b, a};
    const std::uint64_t key = gpu_voxel_key(ab, {10, 10, 10}, false, boxes);
    EXPECT_NE(gpu_voxel_key(ba, {10, 10, 10}, false, boxes), key);
    EXPECT_NE(gpu_voxel_key(ab, {10, 10, 10}, true, boxes), key);
    VoxelWindowBoxes shifted = boxes;
    shifted.win_hi[2] = 8;
    EXPECT_NE(gpu_voxel_key(ab, {10, 10, 10}, false, shifted), key);
    EXPECT_EQ(gpu_voxel_key(ab, {10, 10, 10}, false, boxes), key);
}

// A model of a static sphere and one small moving triangle (index 0), placed so that model
// and lattice coordinates agree; its static part ahead for the moving triangle's window.
class WindowAheadHandOver : public testing::Test {
protected:
    // A part left in the slot by another test would be picked up by check(), so the slot is
    // emptied on both sides of each test.
    void SetUp() override { take_window_ahead(); }
    void TearDown() override { take_window_ahead(); }

    WindowAheadHandOver() {
        std::vector<Triangle> triangles{Triangle{{Vertex{11, 10, 10}, Vertex{12, 10, 10}, Vertex{11, 11, 10}}}};
        // The moving triangle has to stay first: the range {0, 1}, the index 0 in `moving` and the
        // copy from begin() + 1 all count on it.
        for (const Triangle& t : test::sphere_triangles({14.0, 14.0, 14.0}, 5.0, 8, 16)) triangles.push_back(t);
        job.mesh = test::mesh_of(std::move(triangles));
        job.placement = test::identity_placement(job.mesh);
        job.moving_ranges = {{0, 1}};
        // The exact bounds of the moving triangle: x 11 to 12, y 10 to 11, and z flat at 10.
        job.swept_box = SweepBox{{11, 10, 10}, {12, 11, 10}};
        job.grid = {28, 28, 28};
        job.model_closed = true;
        // Keeps the mesh order, since the key changes with the order of the triangles.
        static_triangles.assign(job.mesh.triangles.begin() + 1, job.mesh.triangles.end());
        moving = {MovingTriangle{job.mesh.triangles[0], 0}};
        mask.assign(28 * 28 * 28, 0u);
    }

    // The window check with the swept cell box of the job, shifted by `offset` cells.
    std::string check(std::int64_t offset = 0) {
        CellBox swept = *part_frame_placement(job.mesh, job.placement, job.grid, job.swept_box);
        // Moves only the low x bound. The default 0 keeps the job's own window, while 1 is enough
        // to make it a different one.
        swept.lo[0] += offset;
        // GoogleTest allows one stdout capture at a time, so a caller must end its own before
        // calling check().
        testing::internal::CaptureStdout();
        EXPECT_TRUE(check_gpu_voxel_window(static_triangles, moving, job.grid, false, mask, swept, 0.766, 0,
                                           std::nullopt)
                        .has_value());
        EXPECT_FALSE(take_window_ahead().has_value());  // every check leaves the slot empty
        return testing::internal::GetCapturedStdout();
    }

    WindowAheadJob job;
    std::vector<Triangle> static_triangles;
    std::vector<MovingTriangle> moving;
    std::vector<std::uint32_t> mask;
};

TEST_F(WindowAheadHandOver, APartMadeAheadForTheSameWindowIsTaken) {
    testing::internal::CaptureStdout();
    // The result wraps a bool, so both an empty result and a false one (a refused start) fail this
    // comparison.
    ASSERT_EQ(start_window_ahead(job), true);
    auto handle = take_window_ahead();
    ASSERT_TRUE(handle.has_value());
    // The capture may end only after wait() returns, because the worker's line is sure to be
    // printed only then.
    WindowAheadResult ahead = handle->wait();
    const std::string made = testing::internal::GetCapturedStdout();
    // MatchesRegex covers the whole output, so this must be the only line, and the count of near
    // triangles must not be zero.
    EXPECT_THAT(made, testing::MatchesRegex("GPU voxels: static links \\+ normals made ahead in [0-9]+ ms "
                                            "\\([1-9][0-9]* near triangles\\)\n"));
    ASSERT_TRUE(ahead.part.has_value());

    // The same thread's part, put back, is taken by the check of that window.
    ASSERT_EQ(start_window_ahead(job), true);
    const std::string taken = check();
    // Searches within the output instead of matching all of it, because the worker may still be
    // running when check() begins its capture and its own line can come first.
    EXPECT_THAT(taken, testing::ContainsRegex("static links \\+ normals taken from ahead \\(waited [0-9]+ ms\\)\n"
                                              "GPU voxels: prepare "));
    EXPECT_THAT(taken, Not(HasSubstr("made again")));
}

TEST_F(WindowAheadHandOver, APartMadeForAWindowOneCellOffIsMadeAgain) {
    testing::internal::CaptureStdout();
    ASSERT_EQ(start_window_ahead(job), true);
    const std::string made = testing::internal::GetCapturedStdout();
    const std::string taken = check(1);
    EXPECT_THAT(taken, HasSubstr("GPU voxels: static part made ahead does not match (key); made again\n"));
    EXPECT_THAT(taken, Not(HasSubstr("taken from ahead")));
}

TEST_F(WindowAheadHandOver, NothingUsableAheadRecomputesSilently) {
    const struct {
        const char* name;
        // No body means that no thread is started, which leaves the slot empty for that case.
        std::optional<WindowAheadBody> body;
    } cases[] = {
        {"empty slot", std::nullopt},
        {"made nothing", WindowAheadBody([](const WindowAheadJob&, std::stop_token) {
             return std::optional<StaticWindowPart>{};
         })},
        {"failed", WindowAheadBody([](const WindowAheadJob&, std::stop_token) -> std::optional<StaticWindowPart> {
             // An exception that leaves a thread's function ends the process, so this case passes
             // only if the throw is caught on the worker's side.
             throw std::runtime_error("broken");
         })},
    };
    for (const auto& c : cases) {
        if (c.body) {
            ASSERT_EQ(start_window_ahead(job, *c.body), true) << c.name;
        }
        const std::string out = check();
        // StartsWith also rules out any message before the usual prepare line.
        EXPECT_THAT(out, testing::StartsWith("GPU voxels: prepare ")) << c.name;
        EXPECT_THAT(out, Not(HasSubstr("ahead"))) << c.name;
    }
}

TEST_F(WindowAheadHandOver, LatticeWorkerGivesNothingWithoutAWindow) {
    WindowAheadJob bad_axes = job;
    // Two equal axes span no orientation, so no window can be derived from this placement.
    bad_axes.placement.front_axis = bad_axes.placement.up_axis;
    EXPECT_FALSE(lattice_worker(bad_axes).has_value());
    WindowAheadJob stopped = job;
    std::stop_source stop;
    stop.request_stop();
    EXPECT_FALSE(lattice_worker(stopped, stop.get_token()).has_value());
}

TEST(WindowAheadSlot, ANewStartStopsAndJoinsTheEarlierThread) {
    // This test has no fixture to clear the slot for it.
    take_window_ahead();
    std::atomic<bool> first_started{false};
    std::atomic<bool> first_saw_stop{false};
    ASSERT_EQ(start_window_ahead(WindowAheadJob{},
                                 [&](const WindowAheadJob&, std::stop_token stop) -> std::optional<StaticWindowPart> {
                                     // The test waits for this flag before the second start, so
                                     // that the stop meets a body already in its loop. The
                                     // captured locals stay valid because that second start joins
                                     // this thread.
                                     first_started = true;
                                     while (!stop.stop_requested()) std::this_thread::yield();
                                     first_saw_stop = true;
                                     return std::nullopt;
                                 }),
              true);
    while (!first_started) std::this_thread::yield();
    ASSERT_EQ(start_window_ahead(WindowAheadJob{},
                                 [](const WindowAheadJob&, std::stop_token) {
                                     return std::optional<StaticWindowPart>(StaticWindowPart{});
                                 }),
              true);
    EXPECT_TRUE(first_saw_stop);  // ended before the second start returned
    auto handle = take_window_ahead();
    ASSERT_TRUE(handle.has_value());
    // The first body returns nothing, so a part here can only come from the second.
    EXPECT_TRUE(handle->wait().part.has_value());
    EXPECT_FALSE(take_window_ahead().has_value());
}

TEST(WindowAheadSlot, ShutdownStopsTheRunningThreadAndRefusesNewOnes) {
    // Earlier tests of this process leave the GPU driver's threads running; a forked child of a
    // threaded process may crash in them, so the child starts this binary afresh.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The statement runs in a child process, so its findings come back as the exit code: 0 if the
    // new start was refused and the slot stayed empty, otherwise 1.
    EXPECT_EXIT(
        {
            std::atomic<bool> started{false};
            (void)start_window_ahead(WindowAheadJob{},
                                     [&](const WindowAheadJob&, std::stop_token stop) -> std::optional<StaticWindowPart> {
                                         started = true;
                                         while (!stop.stop_requested()) std::this_thread::yield();
                                         return std::nullopt;
                                     });
            while (!started) std::this_thread::yield();
            shut_down_window_ahead();
            const auto again = start_window_ahead(WindowAheadJob{});
            const bool refused = again.has_value() && !*again && !take_window_ahead().has_value();
            std::exit(refused ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kestrum
