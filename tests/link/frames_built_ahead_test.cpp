// Positions of an animation posed ahead on worker threads: the build-ahead worker of the
// position handed over next, collected or replaced when it is due, and the prefetch workers
// for the positions ahead at which a heavy object moves, within the in-flight limit.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "app/link/blender_model_load.hpp"
#include "app/link/frames_built_ahead.hpp"
#include "app/project/model_import.hpp"
#include "app/shell/app_state.hpp"
#include "app/sim/prefetch_lanes.hpp"
#include "link/animation_matrices.hpp"
#include "link/link_app_fixtures.hpp"
#include "support/scoped_env.hpp"
#include "support/voxel_fixtures.hpp"

namespace kestrum {
namespace {

using test::kIdentityMatrix;
using test::translation;
using Json = nlohmann::json;

// Positions run from 0 to 11, so 12 is the first one past the end.
constexpr std::uint64_t kPositions = 12;

std::vector<Triangle> cube_triangles() { return test::box_triangles({-0.5f, -0.5f, -0.5f}, {0.5f, 0.5f, 0.5f}); }

// The cube moving 5 mm along y at every position, standing still from position 5 to 9.
std::vector<AnimationMatrix> stepping_matrices() {
    std::vector<AnimationMatrix> matrices;
    for (std::uint64_t q = 0; q < kPositions; ++q) {
        // Positions 6 to 9 repeat the matrix of 5, at 25 mm. Position 10 then jumps to 50 mm
        // instead of 30, so a result names its position by its y, except within the standing
        // stretch.
        const std::uint64_t moved = (q >= 5 && q <= 9) ? 5 : q;
        matrices.push_back(translation(0, 0.005 * static_cast<double>(moved), 0));
    }
    return matrices;
}

// One object that covers the whole cube and is also the heavy one, so each step of the matrices is
// a change the prefetch walk looks for. The position count must match the number of matrices.
AnimationJob stepping_job() {
    AnimationJob job;
    job.base = std::make_shared<const TriangleMesh>(test::mesh_of(cube_triangles()));
    job.moving_objects = {MovingObject{0, 12, stepping_matrices()}};
    job.heavy_objects = {HeavyObject{0, 0}};
    job.position_count = kPositions;
    return job;
}

// The lower y of the cube at position q of stepping_matrices.
float posed_min_y(std::uint64_t q) {
    const double moved = (q >= 5 && q <= 9) ? 5.0 : static_cast<double>(q);
    // The sum is made in double and rounded to float once, because the tests compare exactly.
    // Position 3 gives -0.485, and position 7 the same -0.475 as position 5.
    return static_cast<float>(-0.5 + 0.005 * moved);
}

// The positions in the order in which their workers were started, whether those have finished or
// not.
std::vector<std::uint64_t> positions_of(const AnimationJob& job) {
    std::vector<std::uint64_t> positions;
    for (const PrefetchWorker& entry : job.prefetch_workers) positions.push_back(entry.position);
    return positions;
}

// What the window collects of the job's prefetch workers, waiting for each.
std::vector<PreparedPosition> collect_all(AnimationJob& job) {
    std::vector<PreparedPosition> results;
    for (PrefetchWorker& entry : job.prefetch_workers) {
        // Joining gives an empty result when the worker failed. Such an entry is reported and left
        // out, so the results may be fewer than the workers.
        auto result = entry.worker.join();
        EXPECT_TRUE(result.has_value()) << entry.position;
        if (result) results.push_back(std::move(*result));
    }
    // Clearing the list also frees the places the entries took under the in-flight limit; a later
    // prefetch call can then start new workers.
    job.prefetch_workers.clear();
    return results;
}

class FramesBuiltAhead : public ::testing::Test {
protected:
    static void SetUpTestSuite() { cube_ = new LoadedCube(load_blender_cube()); }
    static void TearDownTestSuite() { delete cube_; }
    // The counter belongs to the process, not to a job. A value left by another test would use up
    // part of the limit and fewer workers would start.
    void SetUp() override { positions_pending_ahead().store(0); }
    void TearDown() override { positions_pending_ahead().store(0); }

    // Settings that keep the loaded domain, or none without the record.
    static FrameSettings frame(bool with_record) {
        // With or without the record is how the tests mark their input: settings come out of a
        // computation only if the record went in.
        return {cube_->settings, std::nullopt,
                with_record ? std::optional<DomainRecord>(cube_->record) : std::nullopt};
    }

    static inline LoadedCube* cube_ = nullptr;
    ScopedEnv no_ahead_{"KESTRUM_NO_AHEAD", nullptr};
    // Four prefetch workers are the base for the numbers below: the in-flight limit is then 4 + 2
    // = 6. A test that sets one of these variables itself gets this value back when its own guard
    // ends.
    ScopedEnv prefetch_{"KESTRUM_PREFETCH", "4"};
    ScopedEnv look_{"KESTRUM_PREFETCH_AHEAD", nullptr};
};

TEST_F(FramesBuiltAhead, NoAheadStartsNoWorkerAndTheWindowComputesThePosition) {
    // Set to empty text, which must count just as "1" does.
    ScopedEnv no_ahead("KESTRUM_NO_AHEAD", "");
    AnimationJob job = stepping_job();
    // A true result does not mean that a worker was started. Nothing to do is a success too, so
    // the slot and the list have to be looked at.
    ASSERT_TRUE(spawn_animation_build_ahead(job, 3, frame(true)));
    ASSERT_TRUE(spawn_animation_prefetch(job, 1, frame(false)));
    EXPECT_FALSE(job.build_ahead_slot.has_value());
    EXPECT_TRUE(job.prefetch_workers.empty());
    EXPECT_EQ(job.prefetched_up_to, 0u);

    // With an empty slot the pose is computed in this call. The caller gets the same model and
    // merely waits longer for it.
    const FrameGeometry geometry = take_frame(job, 3, frame(false));
    ASSERT_NE(geometry.posed, nullptr);
    EXPECT_EQ(geometry.posed->min[1], posed_min_y(3));
    EXPECT_FALSE(geometry.settings.has_value());
}

TEST_F(FramesBuiltAhead, PrefetchCountZeroStartsNoPrefetchButStillBuildsAhead) {
    ScopedEnv none("KESTRUM_PREFETCH", "0");
    AnimationJob job = stepping_job();
    // The count of zero stops the prefetch workers alone; the single build-ahead slot below does
    // not depend on it.
    ASSERT_TRUE(spawn_animation_prefetch(job, 1, frame(false)));
    EXPECT_TRUE(job.prefetch_workers.empty());
    ASSERT_TRUE(spawn_animation_build_ahead(job, 2, frame(false)));
    ASSERT_TRUE(job.build_ahead_slot.has_value());
    EXPECT_EQ(job.build_ahead_slot->position, 2u);
    EXPECT_EQ(take_frame(job, 2, frame(false)).posed->min[1], posed_min_y(2));
}

TEST_F(FramesBuiltAhead, NothingIsBuiltAheadPastTheLastPosition) {
    AnimationJob job = stepping_job();
    ASSERT_TRUE(spawn_animation_build_ahead(job, kPositions, frame(false)));
    EXPECT_FALSE(job.build_ahead_slot.has_value());
}

// The worker was given the domain record and the window's own record is left without one:
// settings in the result show whose work it is.
TEST_F(FramesBuiltAhead, TheDuePositionWaitsForItsOwnWorker) {
    AnimationJob job = stepping_job();
    ASSERT_TRUE(spawn_animation_build_ahead(job, 3, frame(true)));
    const FrameGeometry geometry = take_frame(job, 3, frame(false));
    EXPECT_FALSE(job.build_ahead_slot.has_value());
    ASSERT_NE(geometry.posed, nullptr);
    EXPECT_EQ(geometry.posed->min[1], posed_min_y(3));
    ASSERT_TRUE(geometry.settings.has_value());
    // Three steps of 5 mm. The window passed no record, so settings can have come from the worker
    // alone.
    EXPECT_NEAR(geometry.settings->shift_x, 0.015, 1e-6);  // Blender +y runs downstream
}

TEST_F(FramesBuiltAhead, AWorkerForAnotherPositionIsReleasedAndTheWindowComputes) {
    AnimationJob job = stepping_job();
    ASSERT_TRUE(spawn_animation_build_ahead(job, 4, frame(true)));
    // A newer worker replaces the slot's worker unfinished or not.
    ASSERT_TRUE(spawn_animation_build_ahead(job, 2, frame(true)));
    ASSERT_EQ(job.build_ahead_slot->position, 2u);
    // Position 3 is due but the slot holds 2. The slot is emptied all the same, and the missing
    // settings show that the window's own computation was used, since both workers had been given
    // the record.
    const FrameGeometry geometry = take_frame(job, 3, frame(false));
    EXPECT_FALSE(job.build_ahead_slot.has_value());
    EXPECT_EQ(geometry.posed->min[1], posed_min_y(3));
    EXPECT_FALSE(geometry.settings.has_value());
}

TEST_F(FramesBuiltAhead, AFailedWorkerCostsOnlyTime) {
    AnimationJob job = stepping_job();
    // The exception stays inside the worker and shows up as an empty join. Because the worker
    // delivers nothing, the settings checked below must come from the window's own record.
    job.build_ahead_slot = BuildAheadWorker{
        3, WatchedWorker<FrameGeometry>::start([]() -> FrameGeometry { throw std::runtime_error("lost"); })};
    const FrameGeometry geometry = take_frame(job, 3, frame(true));
    ASSERT_NE(geometry.posed, nullptr);
    EXPECT_EQ(geometry.posed->min[1], posed_min_y(3));
    EXPECT_TRUE(geometry.settings.has_value());
}

// Position 0 has no position before it to differ from, so the walk cannot begin there.
TEST_F(FramesBuiltAhead, PositionsZeroAndOneBothStartTheWalkAtOne) {
    for (const std::uint64_t from : {0u, 1u}) {
        AnimationJob job = stepping_job();
        ASSERT_TRUE(spawn_animation_prefetch(job, from, frame(false)));
        ASSERT_FALSE(job.prefetch_workers.empty()) << from;
        EXPECT_EQ(job.prefetch_workers.front().position, 1u) << from;
        // The workers are joined before the job goes out of scope, so none is still running when
        // the next round starts.
        collect_all(job);
    }
}

TEST_F(FramesBuiltAhead, StandingPositionsAreSkippedAndTheLimitCountsEveryEntry) {
    AnimationJob job = stepping_job();
    ASSERT_TRUE(spawn_animation_prefetch(job, 0, frame(false)));
    // 1 to 5 move, 6 to 9 stand, 10 moves: six entries reach c + 2.
    EXPECT_EQ(positions_of(job), (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 10}));
    // The mark is the last position the walk took, not a count of workers: six workers reach
    // position 10 because the four standing ones cost no place.
    EXPECT_EQ(job.prefetched_up_to, 10u);

    // Finished but uncollected entries still count.
    for (PrefetchWorker& entry : job.prefetch_workers) {
        while (!entry.worker.finished()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The walk starts from the mark and not from the position passed in, but all six places are
    // still held by the uncollected entries, so neither list nor mark moves.
    ASSERT_TRUE(spawn_animation_prefetch(job, 0, frame(false)));
    EXPECT_EQ(job.prefetch_workers.size(), 6u);
    EXPECT_EQ(job.prefetched_up_to, 10u);

    const std::vector<PreparedPosition> prepared = collect_all(job);
    ASSERT_EQ(prepared.size(), 6u);
    EXPECT_EQ(prepared.back().posed->min[1], posed_min_y(10));
    EXPECT_FALSE(prepared.back().settings.has_value());

    // The solver side's positions pending ahead count against the same limit.
    positions_pending_ahead().store(6);
    ASSERT_TRUE(spawn_animation_prefetch(job, 0, frame(false)));
    EXPECT_TRUE(job.prefetch_workers.empty());
    // One place is left under the limit of six, so a single worker starts. It takes 11, because
    // the walk goes on behind position 10 instead of repeating it.
    positions_pending_ahead().store(5);
    ASSERT_TRUE(spawn_animation_prefetch(job, 0, frame(false)));
    EXPECT_EQ(positions_of(job), (std::vector<std::uint64_t>{11}));
    EXPECT_EQ(job.prefetched_up_to, 11u);
    collect_all(job);
}

TEST_F(FramesBuiltAhead, AWalkFromAStandingPositionSkipsToTheNextMove) {
    AnimationJob job = stepping_job();
    // As if an earlier walk had ended at the last moving position before the standstill.
    job.prefetched_up_to = 5;
    ASSERT_TRUE(spawn_animation_prefetch(job, 6, frame(true)));
    // Two workers although six places are free: after 10 and 11 the animation has no further
    // position.
    EXPECT_EQ(positions_of(job), (std::vector<std::uint64_t>{10, 11}));
    EXPECT_EQ(job.prefetched_up_to, 11u);
    const std::vector<PreparedPosition> prepared = collect_all(job);
    ASSERT_EQ(prepared.size(), 2u);
    ASSERT_TRUE(prepared[0].settings.has_value());
    // Position 10 has moved ten steps of 5 mm. The settings travel with the prepared pose because
    // these workers were given the record.
    EXPECT_NEAR(prepared[0].settings->shift_x, 0.05, 1e-6);
}

TEST_F(FramesBuiltAhead, TheLookAheadIsRaisedToThePrefetchCount) {
    // One changing position asked for, raised to four: the end is past position 4.
    ScopedEnv look("KESTRUM_PREFETCH_AHEAD", "+1");
    AnimationJob job = stepping_job();
    ASSERT_TRUE(spawn_animation_prefetch(job, 0, frame(false)));
    // The same walk reached six positions without the variable, so here it is the look-ahead of
    // four that ends it and not the in-flight limit.
    EXPECT_EQ(positions_of(job), (std::vector<std::uint64_t>{1, 2, 3, 4}));
    collect_all(job);
}

TEST_F(FramesBuiltAhead, AJobWithoutHeavyObjectsPrefetchesNothing) {
    AnimationJob job = stepping_job();
    // The cube still moves, but the walk looks at heavy objects alone, so no position counts as a
    // change and the mark stays at 0.
    job.heavy_objects.clear();
    ASSERT_TRUE(spawn_animation_prefetch(job, 0, frame(false)));
    EXPECT_TRUE(job.prefetch_workers.empty());
    EXPECT_EQ(job.prefetched_up_to, 0u);
}

TEST(HeavyPoseChanges, NaNAndTheEndOfTheMatricesCountAsChanges) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    AnimationMatrix with_nan = kIdentityMatrix;
    with_nan[7] = nan;
    AnimationJob job;
    // The triangle range is empty and the job has no base model: the question is answered from the
    // matrices alone.
    job.moving_objects = {MovingObject{0, 0, {kIdentityMatrix, kIdentityMatrix, with_nan, with_nan}}};
    job.heavy_objects = {HeavyObject{0, 0}};
    // Each position is compared with the one before. 2 goes from a number to NaN; 3 has NaN on
    // both sides, and NaN does not equal itself; 4 has no matrix while 3 has one; 5 and 4 both lie
    // past the end and so do not differ.
    const struct {
        std::uint64_t q;
        bool changes;
    } cases[] = {{1, false}, {2, true}, {3, true}, {4, true}, {5, false}};
    for (const auto& c : cases) EXPECT_EQ(heavy_pose_changes(job, c.q), c.changes) << c.q;
}

}  // namespace
}  // namespace kestrum
