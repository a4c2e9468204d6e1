// The counting rules of the level step and the run loop that need no device: submission size,
// dispatch split, bulk coverage, the force work of a chunk's steps, the merge of the levels'
// reductions and the per-label pass totals.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "precise/precise_level_step.hpp"
#include "precise/precise_pass_timing.hpp"
#include "precise/precise_passes.hpp"
#include "precise/precise_run_steps.hpp"

namespace kestrum {
namespace {

// The limit is budget times average, clamped to 1'000'000 at the bottom and 160'000'000 at the
// top: 16'000 * 1000 passes as it is, 100 * 1000 is raised and 1'000'000 * 1000 is cut. A budget
// of 0 gives the top value whatever the average. A negative or NaN product ends at the bottom and
// an infinite one at the top.
TEST(PreciseLevelStep, SubmissionLimit) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::uint64_t budget;
        double average;
        std::uint64_t limit;
    };
    for (const Case& c : std::vector<Case>{{0, 1000.0, 160'000'000},
                                           {0, 0.0, 160'000'000},
                                           {16'000, 1000.0, 16'000'000},
                                           {100, 1000.0, 1'000'000},
                                           {1'000'000, 1000.0, 160'000'000},
                                           {5, -3.0, 1'000'000},
                                           {5, nan, 1'000'000},
                                           {5, inf, 160'000'000},
                                           {std::numeric_limits<std::uint64_t>::max(), 1e30, 160'000'000}}) {
        // The last case has a product near 1.8e49, which no 64-bit integer holds. Converting such
        // a double to an integer is undefined, so the clamp has to act while the value is still
        // floating point.
        EXPECT_EQ(precise_submission_limit(c.budget, c.average), c.limit) << c.budget << " " << c.average;
    }
}

TEST(PreciseLevelStep, DispatchSplit) {
    struct Case {
        std::uint64_t count;
        std::uint32_t size;
        std::uint32_t x;
        std::uint32_t y;
    };
    // The group count is count / size rounded up: 200'000 / 128 = 1562.5 gives 1563. Above 65'535
    // groups x stays at 65'535 and y takes the rows needed, so 70'000 groups become 65'535 * 2,
    // more than were asked for.
    for (const Case& c : std::vector<Case>{{200'000, 128, 1563, 1},
                                           {70'000, 1, 65'535, 2},
                                           {128, 128, 1, 1},
                                           {129, 128, 2, 1},
                                           {65'535ull * 128 + 1, 128, 65'535, 2},
                                           {1, 256, 1, 1}}) {
        const PreciseGroups groups = precise_dispatch_groups(c.count, c.size);
        EXPECT_EQ(groups.x, c.x) << c.count;
        EXPECT_EQ(groups.y, c.y) << c.count;
    }
}

TEST(PreciseLevelStep, BulkCoverage) {
    PreciseLevel level;
    level.dims = {8, 8, 8};
    level.cell_count = 512;
    // An axis of 8 cells counts three bricks and not two, so the dense count is larger than the
    // 512 cells of the level.
    EXPECT_EQ(precise_bulk_count(level), 1728u);  // 64 * 3 * 3 * 3
    level.dims = {10, 6, 2};                       // bricks 3, 2, 1
    EXPECT_EQ(precise_bulk_count(level), 64u * 3 * 2 * 1);
    // A sparse level without a bulk count of its own falls back to cell_count; once bulk_count is
    // set, it wins.
    level.sparse = true;
    EXPECT_EQ(precise_bulk_count(level), 512u);
    level.bulk_count = 77;
    EXPECT_EQ(precise_bulk_count(level), 77u);
    EXPECT_EQ(box_faces(2, 3, 4), 2u * (6 + 12 + 8));
}

// The two force modes sit at the end of a chunk, WriteForce before AverageForce. A chunk of one
// step has room for WriteForce only.
TEST(PreciseRunLoop, ChunkModes) {
    using M = PreciseStepMode;
    EXPECT_EQ(precise_chunk_modes(0), std::vector<M>{});
    EXPECT_EQ(precise_chunk_modes(1), std::vector<M>{M::WriteForce});
    EXPECT_EQ(precise_chunk_modes(2), (std::vector<M>{M::WriteForce, M::AverageForce}));
    EXPECT_EQ(precise_chunk_modes(5), (std::vector<M>{M::NoForce, M::NoForce, M::NoForce, M::WriteForce, M::AverageForce}));
}

TEST(PreciseRunLoop, MergeOfLevels) {
    const double inf = std::numeric_limits<double>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Without levels the minimum in slot 6 stays at infinity, the neutral value of a minimum, and
    // the other slots are 0.
    EXPECT_EQ(precise_merge_reductions({}), (PreciseReduction{0, 0, 0, 0, 0, 0, inf, 0}));

    // Equal force sums on three levels: f (1 + 1/4 + 1/16).
    const PreciseLevelReduction level{2.0f, -4.0f, 8.0f, 1.0f, 0.03f, 0.7f, -0.98f, 1.01f};
    const std::vector<PreciseLevelReduction> three(3, level);
    const PreciseReduction merged = precise_merge_reductions(three);
    // Each further level weighs its force sums a quarter of the one before, while slot 3 is a
    // plain sum: 1 + 1 + 1 = 3.
    EXPECT_DOUBLE_EQ(merged[0], 2.0 * 1.3125);
    EXPECT_DOUBLE_EQ(merged[1], -4.0 * 1.3125);
    EXPECT_DOUBLE_EQ(merged[2], 8.0 * 1.3125);
    EXPECT_DOUBLE_EQ(merged[3], 3.0);
    // A level hands in its minimum negated, and the merge turns the sign back. The expected value
    // is the float widened to double, because the double 0.98 differs from it.
    EXPECT_DOUBLE_EQ(merged[6], double{0.98f});

    // Largest and smallest over the levels; a NaN on one level hides none of the others.
    const std::vector<PreciseLevelReduction> mixed{
        {0, 0, 0, 0, 0.05f, 0.6f, -0.97f, 1.02f},
        {0, 0, 0, 2, nan, nan, nan, nan},
        {0, 0, 0, 1, 0.08f, 0.55f, -0.99f, 1.01f},
    };
    const PreciseReduction m = precise_merge_reductions(mixed);
    // The level with the NaNs still adds its 2 to slot 3: 0 + 2 + 1.
    EXPECT_DOUBLE_EQ(m[3], 3.0);
    EXPECT_DOUBLE_EQ(m[4], double{0.08f});
    EXPECT_DOUBLE_EQ(m[5], double{0.6f});
    EXPECT_DOUBLE_EQ(m[6], double{0.97f});
    EXPECT_DOUBLE_EQ(m[7], double{1.02f});
}

TEST(PreciseTiming, TotalsPerLabel) {
    PreciseTiming timing;
    timing.period_ns = 2.0f;
    timing.labels = {"bulkE", "faceKE", "bulkE", "stepOWall"};
    // bulkE 1000 ticks, faceKE backwards, bulkE again (another level) 500 ticks, stepOWall 0.
    const std::vector<std::uint64_t> stamps{100, 1100, 900, 800, 2000, 2500, 7, 7};
    // Stamps come in begin and end pairs, one pair per label in label order. An end before its
    // begin, as 900 to 800, counts as zero time instead of wrapping around, but the pass is still
    // counted.
    precise_timing_accumulate(timing, stamps);
    EXPECT_TRUE(timing.labels.empty());
    ASSERT_EQ(timing.totals.size(), 3u);
    EXPECT_EQ(timing.totals[0].label, "bulkE");
    // 1000 + 500 ticks of 2 ns are 3000 ns, or 0.003 ms.
    EXPECT_DOUBLE_EQ(timing.totals[0].milliseconds, 2.0 * 1500 * 1e-6);
    EXPECT_EQ(timing.totals[0].count, 2u);
    EXPECT_EQ(timing.totals[1].label, "faceKE");
    EXPECT_DOUBLE_EQ(timing.totals[1].milliseconds, 0.0);
    EXPECT_EQ(timing.totals[1].count, 1u);
    EXPECT_EQ(timing.totals[2].label, "stepOWall");
    EXPECT_EQ(timing.totals[2].count, 1u);

    // A later submission adds to the same entries, in their first order.
    timing.labels = {"faceKE"};
    precise_timing_accumulate(timing, std::vector<std::uint64_t>{0, 10});
    EXPECT_DOUBLE_EQ(timing.totals[1].milliseconds, 2.0 * 10 * 1e-6);
    EXPECT_EQ(timing.totals[1].count, 2u);
}

}  // namespace
}  // namespace kestrum
