// Workers that pose the coming positions ahead: how many and which positions get one, the
// pruning of the list, what a worker makes, and the window thread taking a prepared position.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/link/pose_ahead_workers.hpp"
#include "app/link/pose_by_matrices.hpp"
#include "core/shared_state.hpp"
#include "link/pose_fixtures.hpp"
#include "support/scoped_env.hpp"

namespace kestrum {
namespace {

// Checks the workers that pose coming animation positions on other threads, from choosing the
// positions to handing a result to the window thread. Starting workers first prunes the pending
// list, then adds entries for the next positions; posing a position takes its entry if there is
// one and does the work itself if not. Most list tests use workers that only return a marked area,
// so an entry can be told from another at the same position. The PreparedPoses tests share one
// global list, which has to be emptied between them.
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

// Takes the lock itself and gives the positions in list order, which the tests compare exactly.
std::vector<std::uint64_t> positions_in(PendingPoseStore& store) {
    std::vector<std::uint64_t> positions;
    PendingPoseStore::Guard guard = store.lock();
    for (const PendingPose& entry : guard.value()) positions.push_back(entry.position);
    return positions;
}

// A worker that prepares nothing real: its area names it.
PoseAheadWorker marked_worker(double area) {
    // The area is captured by value, as the worker may run after this function has returned.
    return PoseAheadWorker::start([area] { return std::optional<PoseAheadResult>(PoseAheadResult{std::nullopt, area}); });
}

// Joins the worker. A worker that failed and one that prepared nothing both give -1, a value that
// no marked worker here uses.
double marked_area(PoseAheadWorker& worker) {
    auto result = worker.join();
    return result && *result ? (*result)->frontal_area : -1.0;
}

// Reads through frontal_raster without a check, so the job must have its frontal image.
PoseAheadInput input_for(const AnimationJob& job, std::uint64_t position, bool view) {
    return PoseAheadInput{view,     AxisChoice{kBlenderUp, kBlenderFront}, 1.0, job.moving_objects, *job.frontal_raster,
                          job.base, job.base,                              position};
}

// One leading plus is accepted. A minus, a second plus, trailing letters, an empty text and a
// number too big for 64 bits all fall back to 6, while a plain 0 is kept and means no workers.
TEST(PoseAheadCount, ReadsAnUnsignedNumberElseSix) {
    struct Case {
        const char* value;
        std::uint64_t n;
    };
    const Case cases[] = {{nullptr, 6}, {"0", 0},  {"+4", 4},  {"12", 12}, {"-3", 6},
                          {"6x", 6},    {"", 6},   {"+", 6},   {"++4", 6}, {"99999999999999999999", 6}};
    for (const Case& c : cases) {
        ScopedEnv env("KESTRUM_POSE_AHEAD", c.value);
        EXPECT_EQ(pose_ahead_count(), c.n) << (c.value ? c.value : "(unset)");
    }
}

class PoseAheadSpawn : public ::testing::Test {
protected:
    // Positions run from 0 to 19 and every second one is played.
    PoseAheadSpawn() {
        job_.position_count = 20;
        job_.stride = 2;
    }
    void spawn(std::uint64_t position) { spawn_pose_ahead_worker(settings_, job_, position, job_.base, store_); }
    // Entries of this job's model whose workers prepared an area equal to their position.
    void seed(PendingPoseStore& store, std::vector<std::uint64_t> positions) {
        // Locks the store, so a caller must let go of its own guard first.
        PendingPoseStore::Guard guard = store.lock();
        for (const std::uint64_t q : positions) {
            guard.value().push_back(PendingPose{pose_owner(*job_.base), q, marked_worker(static_cast<double>(q))});
        }
    }

    AnimationJob job_ = test::posing_job(20);
    Settings settings_{};
    PendingPoseStore store_;
    // Unset for the whole test, so that a value from the environment of the test run cannot
    // replace the default of 6.
    ScopedEnv ahead_{"KESTRUM_POSE_AHEAD", nullptr};
};

// Six candidates from 10 would be 12, 14, 16, 18, 20 and 22; the last two lie past position 19 and
// are dropped.
TEST_F(PoseAheadSpawn, CandidatesByStrideUpToTheLastPosition) {
    spawn(10);
    EXPECT_EQ(positions_in(store_), (std::vector<std::uint64_t>{12, 14, 16, 18}));
}

// The pending workers stay as they were (their areas name them); each considered candidate
// uses up one of the count, pending or not.
TEST_F(PoseAheadSpawn, PendingPositionsAreSkippedAndCountAgainstN) {
    struct Case {
        const char* ahead;
        std::vector<std::uint64_t> positions;
    };
    const Case cases[] = {{nullptr, {12, 14, 16, 18}}, {"3", {12, 14, 16}}};
    for (const Case& c : cases) {
        ScopedEnv ahead("KESTRUM_POSE_AHEAD", c.ahead);
        PendingPoseStore store;
        seed(store, {12, 14});
        // With a count of 3 the candidates are 12, 14 and 16. The first two are pending already,
        // so only 16 starts, and the count is not stretched to reach 18.
        spawn_pose_ahead_worker(settings_, job_, 10, job_.base, store);
        PendingPoseStore::Guard guard = store.lock();
        PendingPoseList& list = guard.value();
        ASSERT_EQ(list.size(), c.positions.size());
        for (std::size_t k = 0; k < list.size(); ++k) EXPECT_EQ(list[k].position, c.positions[k]);
        EXPECT_EQ(marked_area(list[0].worker), 12.0);
        EXPECT_EQ(marked_area(list[1].worker), 14.0);
    }
}

// From 18 the next candidate is 20, already past the end, though position 19 exists. A missing
// frontal image stops the start even with a count of 50.
TEST_F(PoseAheadSpawn, NothingStartsWhenNothingIsAhead) {
    struct Case {
        const char* name;
        const char* ahead;
        std::uint64_t position;
        bool image;
    };
    const Case cases[] = {
        {"a count of 0", "0", 10, true},
        {"the last position", nullptr, 19, true},
        {"the last position but one, stride 2", nullptr, 18, true},
        {"no frontal image yet", "50", 10, false},
    };
    for (const Case& c : cases) {
        ScopedEnv ahead("KESTRUM_POSE_AHEAD", c.ahead);
        AnimationJob job = test::posing_job(20);
        job.stride = 2;
        if (!c.image) job.frontal_raster.reset();
        PendingPoseStore store;
        spawn_pose_ahead_worker(settings_, job, c.position, job.base, store);
        EXPECT_TRUE(positions_in(store).empty()) << c.name;
    }
}

// Taken literally, a stride of 0 would give position 4 again and again. Counted as 1, it gives 5,
// 6 and 7.
TEST_F(PoseAheadSpawn, StrideZeroCountsAsOne) {
    job_.stride = 0;
    ScopedEnv ahead("KESTRUM_POSE_AHEAD", "+3");
    spawn(4);
    EXPECT_EQ(positions_in(store_), (std::vector<std::uint64_t>{5, 6, 7}));
}

// Of the four entries, 9 is behind, 10 is the current position and one 16 belongs to another
// model, so those three go. The model's own 16 stays, although a count of 2 reaches only 12 and
// 14, and the new entries are added after it.
TEST_F(PoseAheadSpawn, PruningKeepsOnlyThisModelsPositionsAhead) {
    const AnimationJob other = test::posing_job(20);
    seed(store_, {9});
    {
        // The inner block releases the guard before seed locks the store again.
        PendingPoseStore::Guard guard = store_.lock();
        guard.value().push_back(PendingPose{pose_owner(*other.base), 16, marked_worker(-16.0)});
    }
    seed(store_, {16, 10});
    ScopedEnv ahead("KESTRUM_POSE_AHEAD", "2");
    spawn(10);
    PendingPoseStore::Guard guard = store_.lock();
    PendingPoseList& list = guard.value();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].position, 16u);
    // The other model's entry at 16 would give -16, so the area shows which of the two was kept.
    EXPECT_EQ(marked_area(list[0].worker), 16.0);  // kept
    EXPECT_EQ(list[1].position, 12u);
    EXPECT_EQ(list[2].position, 14u);
}

TEST_F(PoseAheadSpawn, AnAbandonedListStartsAndPrunesNothing) {
    seed(store_, {3});
    try {
        PendingPoseStore::Guard guard = store_.lock();
        // Leaving the scope by an exception while the guard is held marks the store as poisoned.
        throw std::runtime_error("a thread fails while it holds the list");
    } catch (const std::runtime_error&) {
    }
    spawn(10);
    PendingPoseStore::Guard guard = store_.lock();
    ASSERT_TRUE(guard.poisoned());
    // Position 3 is behind 10 and would normally be pruned; that it is still there shows the list
    // was not touched at all.
    ASSERT_EQ(guard.value().size(), 1u);
    EXPECT_EQ(guard.value()[0].position, 3u);
}

// Owner and position must both match. Two entries match here, and the earlier one, with area 2, is
// taken; the later one stays for another call.
TEST(TakePendingPose, TakesTheFirstMatchAndKeepsTheOrder) {
    PendingPoseList list;
    list.push_back(PendingPose{1, 5, marked_worker(1.0)});
    list.push_back(PendingPose{2, 5, marked_worker(2.0)});
    list.push_back(PendingPose{1, 6, marked_worker(3.0)});
    list.push_back(PendingPose{2, 5, marked_worker(4.0)});
    std::optional<PoseAheadWorker> taken = take_pending_pose(2, 5, list);
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(marked_area(*taken), 2.0);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(marked_area(list[0].worker), 1.0);
    EXPECT_EQ(marked_area(list[1].worker), 3.0);
    EXPECT_EQ(marked_area(list[2].worker), 4.0);
    EXPECT_FALSE(take_pending_pose(3, 5, list).has_value());
    EXPECT_EQ(list.size(), 3u);
}

TEST(PoseAheadThread, PreparesWhatTheWindowThreadWouldMake) {
    const AnimationJob job = test::posing_job();
    // Called directly on the test's thread, so the result can be checked without a join.
    const std::optional<PoseAheadResult> result = pose_ahead_thread(input_for(job, 2, true));
    ASSERT_TRUE(result.has_value());
    EXPECT_NEAR(result->frontal_area, 1.08, 1e-12);
    ASSERT_TRUE(result->pieces.has_value());
    ASSERT_EQ(result->pieces->size(), 2u);
    // The second piece starts at triangle 24 of the base mesh, which is where the expected
    // triangles below are cut from.
    EXPECT_EQ((*result->pieces)[1].first, 24u);
    std::vector<Triangle> posed(job.base->triangles.begin() + 24, job.base->triangles.end());
    pose_triangles(posed, job.moving_objects[1].matrices[2]);
    const auto expected = posed_view_vertices(*job.base, posed, 1.0, AxisChoice{kBlenderUp, kBlenderFront});
    ASSERT_TRUE(expected.has_value());
    // Compared exactly, since both sides apply the same matrix and the same placement to the same
    // triangles.
    EXPECT_EQ((*result->pieces)[1].vertices, *expected);

    const std::optional<PoseAheadResult> no_view = pose_ahead_thread(input_for(job, 2, false));
    ASSERT_TRUE(no_view.has_value());
    EXPECT_FALSE(no_view->pieces.has_value());
    // Leaving out the view pieces must not change the area.
    EXPECT_EQ(no_view->frontal_area, result->frontal_area);
}

TEST(PoseAheadThread, NoResultPastTheMatricesOrForUnprojectablePoses) {
    AnimationJob job = test::posing_job();
    // The moving objects have no matrix for position 8, so there is nothing to pose.
    EXPECT_FALSE(pose_ahead_thread(input_for(job, 8, false)).has_value());
    // One NaN in the matrix of a single object is enough to lose the result for position 3.
    job.moving_objects[0].matrices[3][0] = kNan;
    EXPECT_FALSE(pose_ahead_thread(input_for(job, 3, false)).has_value());
    // A placement that fails gives an empty list, not a failed position.
    PoseAheadInput same_axis = input_for(job, 2, true);
    // Up and front lie on the same axis, so the view cannot be placed. The area does not depend on
    // that, and the result is still there.
    same_axis.axes = AxisChoice{SignedAxis{1, 1}, SignedAxis{1, -1}};
    const auto result = pose_ahead_thread(same_axis);
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(result->pieces.has_value());
    EXPECT_TRUE(result->pieces->empty());
}

class PreparedPoses : public ::testing::Test {
protected:
    // Both the pending list and the moving parts outlive a test, so they are cleared before each
    // one and, through TearDown, after it.
    void SetUp() override {
        test::clear_pending_poses();
        set_moving_parts({});
    }
    void TearDown() override { SetUp(); }

    void seed(std::uint64_t position, PoseAheadWorker worker) {
        PendingPoseStore::Guard guard = pending_pose_list().lock();
        guard.value().push_back(PendingPose{pose_owner(*job_.base), position, std::move(worker)});
    }

    bool pose(std::uint64_t position) {
        ::testing::internal::CaptureStdout();
        const bool taken = pose_moving_parts_by_matrices(window_.app, job_, position);
        ::testing::internal::GetCapturedStdout();
        return taken;
    }

    AnimationJob job_ = test::posing_job();
    // Built from job_, so it must be declared after it.
    test::PosingWindow window_{job_};
    ScopedEnv ahead_{"KESTRUM_POSE_AHEAD", "2"};
    // Unset here, because a value from outside would make the window thread ignore the prepared
    // positions.
    ScopedEnv verify_{"KESTRUM_POSE_VERIFY", nullptr};
    ScopedEnv view_{"KESTRUM_VIEW_BYTES", nullptr};
};

// The worker's area of 42 is one that posing this job would not give, so finding it in the sent
// pose proves the prepared result was used. The parts still get their matrices from the job, and
// the empty moved_cache shows that no triangles were transformed here.
TEST_F(PreparedPoses, APreparedPositionIsTakenAndNothingIsTransformed) {
    seed(3, PoseAheadWorker::start([] {
        return std::optional<PoseAheadResult>(PoseAheadResult{std::vector<ViewPiece>{ViewPiece{12, {1.0f}}}, 42.0});
    }));
    ASSERT_TRUE(pose(3));
    const auto sent = window_.take_pose();
    ASSERT_NE(sent, nullptr);
    EXPECT_EQ(sent->frontal_area, 42.0);
    EXPECT_EQ(sent->parts.size(), 2u);
    EXPECT_EQ(sent->parts[0].to_rest[3], -0.75);
    EXPECT_TRUE(job_.moved_cache.empty());
    // Without KESTRUM_VIEW_BYTES the worker's pieces give way to the matrices.
    EXPECT_FALSE(job_.pending_view.has_value());
    EXPECT_EQ(job_.view_matrix_frame, 3u);
    // The workers of the next positions were started.
    EXPECT_EQ(test::pending_positions(), (std::vector<std::uint64_t>{4, 5}));
}

TEST_F(PreparedPoses, WithViewBytesTheWorkersPiecesGoToTheView) {
    // An empty value counts as set.
    ScopedEnv view("KESTRUM_VIEW_BYTES", "");
    // A value other than 3, so that a write by this pose would be noticed.
    job_.view_matrix_frame = 1;
    seed(3, PoseAheadWorker::start([] {
        return std::optional<PoseAheadResult>(PoseAheadResult{std::vector<ViewPiece>{ViewPiece{12, {1.0f}}}, 42.0});
    }));
    ASSERT_TRUE(pose(3));
    ASSERT_TRUE(job_.pending_view.has_value());
    ASSERT_EQ(job_.pending_view->size(), 1u);
    EXPECT_EQ((*job_.pending_view)[0].vertices, std::vector<float>{1.0f});
    EXPECT_EQ(job_.view_matrix_frame, 1u);  // kept as it was
}

// A worker that throws and one that returns nothing have the same effect: the pose is still sent,
// with the area worked out on the window thread.
TEST_F(PreparedPoses, AFailedOrEmptyWorkerLeavesThePositionToTheWindowThread) {
    struct Case {
        const char* name;
        // A function rather than a worker, so each case starts its own when its turn comes.
        PoseAheadWorker (*worker)();
    };
    const Case cases[] = {
        {"failed", [] { return PoseAheadWorker::start([]() -> std::optional<PoseAheadResult> {
                      throw std::runtime_error("lost");
                  }); }},
        {"nothing prepared",
         [] { return PoseAheadWorker::start([] { return std::optional<PoseAheadResult>(); }); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::clear_pending_poses();
        // Emptied so that the two entries found afterwards come from this round's posing.
        job_.moved_cache.clear();
        seed(3, c.worker());
        ASSERT_TRUE(pose(3));
        const auto sent = window_.take_pose();
        ASSERT_NE(sent, nullptr);
        EXPECT_NEAR(sent->frontal_area.value_or(0.0), 1.08, 1e-12);
        EXPECT_EQ(job_.moved_cache.size(), 2u);
    }
}

// The prepared 42 is passed over and the area is computed as 1.08, so the check never relies on a
// worker's result.
TEST_F(PreparedPoses, PoseVerifyTakesNoPreparedPoseButStillStartsWorkers) {
    ScopedEnv verify("KESTRUM_POSE_VERIFY", "");
    seed(3, marked_worker(42.0));
    ASSERT_TRUE(pose(3));
    const auto sent = window_.take_pose();
    ASSERT_NE(sent, nullptr);
    EXPECT_NEAR(sent->frontal_area.value_or(0.0), 1.08, 1e-12);
    // The untaken entry at 3 is pruned by the start of the workers for 4 and 5.
    EXPECT_EQ(test::pending_positions(), (std::vector<std::uint64_t>{4, 5}));
}

TEST_F(PreparedPoses, WorkersAheadPrepareTheSameAreaAsTheWindowThread) {
    ASSERT_TRUE(pose(3));
    const auto first = window_.take_pose();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(test::pending_positions(), (std::vector<std::uint64_t>{4, 5}));
    ASSERT_TRUE(pose(4));
    const auto prepared = window_.take_pose();
    ASSERT_NE(prepared, nullptr);
    // The cache still holds the matrix of position 3, the last one transformed on this thread.
    EXPECT_EQ(job_.moved_cache[0]->matrix, job_.moving_objects[0].matrices[3]);  // 4 was not posed here

    // The same position posed on the window thread gives the same area to the bit.
    AnimationJob fresh = test::posing_job();
    test::PosingWindow window(fresh);
    // With no workers and an emptied list, position 4 has to be computed on this thread.
    ScopedEnv none("KESTRUM_POSE_AHEAD", "0");
    test::clear_pending_poses();
    ::testing::internal::CaptureStdout();
    // Called directly because the fixture's pose() works on job_ and window_, not on the fresh
    // pair.
    ASSERT_TRUE(pose_moving_parts_by_matrices(window.app, fresh, 4));
    ::testing::internal::GetCapturedStdout();
    const auto computed = window.take_pose();
    ASSERT_NE(computed, nullptr);
    EXPECT_EQ(prepared->frontal_area, computed->frontal_area);
}

}  // namespace
}  // namespace kestrum
