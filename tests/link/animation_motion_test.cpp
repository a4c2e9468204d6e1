// The travel of moving objects, the box they cover at two positions and the split of Blender
// frames into positions.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "link/animation_matrices.hpp"
#include "app/link/animation_motion.hpp"

namespace kestrum {
namespace {

using test::kIdentityMatrix;
using test::translation;
using test::rotation_z;

// Objects is taken by value so the matrix lists can be moved out of it. Boxes and objects are
// pushed together, so the same index in rest_boxes and moving_objects means one object.
AnimationJob job_of(std::vector<std::pair<SweepBox, std::vector<AnimationMatrix>>> objects) {
    AnimationJob job;
    for (auto& [box, matrices] : objects) {
        job.moving_objects.push_back(MovingObject{0, 0, std::move(matrices)});
        job.rest_boxes.push_back(box);
    }
    // The count comes from the first object alone. A later object may have fewer matrices than
    // that, as in the case of several steps and objects below, where the lists hold 3 and 2.
    job.position_count = job.moving_objects.empty() ? 0 : job.moving_objects[0].matrices.size();
    job.flow_seconds_per_position = 0.04;
    return job;
}

const SweepBox kUnitBox{{0, 0, 0}, {1, 1, 1}};

TEST(LargestPartStep, FollowsTheFarthestCorner) {
    // Box of half sizes 1 and 2 around the z axis: its far corners lie √5 from the axis, and a
    // quarter turn moves them √2 · √5.
    const SweepBox on_axis{{-1, -2, 0}, {1, 2, 1}};
    struct Case {
        const char* name;
        AnimationJob job;
        double expected;
    };
    // The result is the largest single step, not a sum: in the fourth case the steps are 0.1 and
    // 0.7 for one object and 0.6 for the other, so 0.7 is expected. With one matrix or no object
    // there is no pair to compare, and the step is 0.
    const Case cases[] = {
        {"equal matrices", job_of({{kUnitBox, {translation(1, 2, 3), translation(1, 2, 3)}}}), 0.0},
        {"translation by (0.3, 0.4, 0)", job_of({{kUnitBox, {kIdentityMatrix, translation(0.3, 0.4, 0)}}}), 0.5},
        {"quarter turn about z", job_of({{on_axis, {kIdentityMatrix, rotation_z(std::numbers::pi / 2)}}}), std::sqrt(10.0)},
        {"largest of several steps and objects",
         job_of({{kUnitBox, {kIdentityMatrix, translation(0.1, 0, 0), translation(0.1, 0.7, 0)}},
                 {kUnitBox, {kIdentityMatrix, translation(0, 0, -0.6)}}}),
         0.7},
        {"no moving objects", job_of({}), 0.0},
        {"one matrix only", job_of({{kUnitBox, {translation(5, 0, 0)}}}), 0.0},
    };
    for (const Case& c : cases) EXPECT_NEAR(largest_part_step(c.job), c.expected, 1e-12) << c.name;
}

TEST(SweepBoxBetweenPositions, CoversBothPosesOfEveryObject) {
    const SweepBox second_box{{2, 2, 2}, {3, 4, 5}};
    // At position 1 the unit box spans (1, 0, 0) to (2, 1, 1) and the second box (2, 3, 2) to (3,
    // 5, 5). Asking for 1 and 1 must therefore give the union of both objects at that one
    // position.
    const AnimationJob job = job_of({{kUnitBox, {kIdentityMatrix, translation(1, 0, 0), translation(0, 0, -2)}},
                                     {second_box, {kIdentityMatrix, translation(0, 1, 0), kIdentityMatrix}}});

    const auto same = sweep_box_between_positions(job, 1, 1);
    ASSERT_TRUE(same.has_value());
    EXPECT_EQ(same->min, (std::array<double, 3>{1, 0, 0}));
    EXPECT_EQ(same->max, (std::array<double, 3>{3, 5, 5}));

    // Position 2 adds the unit box at (0, 0, -2) and the second box back at rest. The minimum
    // drops to the new pose, while the 5 in y still comes from position 1.
    const auto apart = sweep_box_between_positions(job, 1, 2);
    ASSERT_TRUE(apart.has_value());
    EXPECT_EQ(apart->min, (std::array<double, 3>{0, 0, -2}));
    EXPECT_EQ(apart->max, (std::array<double, 3>{3, 5, 5}));

    // The matrices end at position 2, so 3 is refused as either argument. A job without objects
    // has no box even at position 0.
    EXPECT_FALSE(sweep_box_between_positions(job, 0, 3).has_value());
    EXPECT_FALSE(sweep_box_between_positions(job, 3, 3).has_value());
    EXPECT_FALSE(sweep_box_between_positions(job_of({}), 0, 0).has_value());
}

TEST(SweepBoxBetweenPositions, AnInfiniteBoxIsNoBox) {
    // One infinite translation at one of the two positions is enough to void the whole box; the
    // finite pose at position 0 does not rescue it.
    AnimationMatrix infinite = kIdentityMatrix;
    infinite[3] = -std::numeric_limits<double>::infinity();
    const AnimationJob job = job_of({{kUnitBox, {kIdentityMatrix, infinite}}});
    EXPECT_FALSE(sweep_box_between_positions(job, 0, 1).has_value());
}

TEST(SubdivideAnimationPositions, ATranslationSplitsEvenly) {
    AnimationJob job = job_of({{kUnitBox, {kIdentityMatrix, translation(1, 0, 0)}}});
    // One interval cut in four gives 1 × 4 + 1 = 5 matrices, and the flow time per position
    // shrinks by the same factor, from 0.04 s to 0.01 s.
    subdivide_animation_positions(job, 4);
    const auto& m = job.moving_objects[0].matrices;
    ASSERT_EQ(m.size(), 5u);
    const double expected[] = {0.0, 0.25, 0.5, 0.75, 1.0};
    for (std::size_t k = 0; k < 5; ++k) {
        EXPECT_DOUBLE_EQ(m[k][3], expected[k]) << k;
        EXPECT_EQ(m[k][7], 0.0);
        EXPECT_EQ(m[k][0], 1.0);
        EXPECT_EQ(m[k][15], 1.0);
    }
    EXPECT_EQ(job.position_count, 5u);
    EXPECT_DOUBLE_EQ(job.flow_seconds_per_position, 0.01);
    EXPECT_EQ(job.positions_per_frame, 4u);
}

TEST(SubdivideAnimationPositions, AQuarterTurnPassesHalfWay) {
    // The rest box sits off the axis, centred on (2, 0, 0): its centre travels from (2, 0, 0)
    // to (0, 2, 0) on a straight line while the orientation turns about z.
    const SweepBox off_axis{{1.5, -0.5, -0.5}, {2.5, 0.5, 0.5}};
    AnimationJob job = job_of({{off_axis, {kIdentityMatrix, rotation_z(std::numbers::pi / 2)}}});
    subdivide_animation_positions(job, 2);
    const auto& m = job.moving_objects[0].matrices;
    ASSERT_EQ(m.size(), 3u);
    const AnimationMatrix half = rotation_z(std::numbers::pi / 4);
    // Indices 3, 7 and 11 are left out because the translation of the middle matrix is not that of
    // a plain 45° turn. Such a turn about the origin would carry the centre to (√2, √2, 0); the
    // straight path needs (1, 1, 0), checked below through pose_point.
    for (int i : {0, 1, 2, 4, 5, 6, 8, 9, 10}) EXPECT_NEAR(m[1][i], half[i], 1e-12) << i;
    const Point3 centre = pose_point(m[1], {2, 0, 0});
    EXPECT_NEAR(centre[0], 1.0, 1e-12);
    EXPECT_NEAR(centre[1], 1.0, 1e-12);
    EXPECT_NEAR(centre[2], 0.0, 1e-12);
    EXPECT_EQ(job.position_count, 3u);
}

TEST(SubdivideAnimationPositions, EachGroupStartsOnItsFrame) {
    AnimationMatrix turned = rotation_z(0.7);
    turned[3] = 0.3;
    turned[11] = -1.2;
    const std::vector<AnimationMatrix> frames{translation(0.1, 0.2, 0.3), turned, rotation_z(-2.5)};
    AnimationJob job = job_of({{SweepBox{{0.2, -1, 0}, {0.9, 3, 2}}, frames}});
    subdivide_animation_positions(job, 3);
    const auto& m = job.moving_objects[0].matrices;
    ASSERT_EQ(m.size(), 7u);
    // Three frames cut in three give 2 × 3 + 1 = 7 matrices, with the original frames at 0, 3 and
    // 6. Rounding is tolerated there.
    for (std::size_t k = 0; k < frames.size(); ++k) {
        for (int i = 0; i < 16; ++i) EXPECT_NEAR(m[3 * k][i], frames[k][i], 1e-12) << k << " " << i;
    }
    // The closing frame is compared exactly: it has to come through bit for bit.
    EXPECT_EQ(m[6], frames[2]);
}

TEST(SubdivideAnimationPositions, AHalfTurnKeepsItsAxis) {
    // A half turn has no sine part: the axis comes from the diagonal and stays z.
    AnimationJob job = job_of({{kUnitBox, {kIdentityMatrix, rotation_z(std::numbers::pi)}}});
    subdivide_animation_positions(job, 2);
    const AnimationMatrix quarter = rotation_z(std::numbers::pi / 2);
    const auto& middle = job.moving_objects[0].matrices[1];
    // The tolerance is wider than in the quarter turn test, as the sine of a floating-point π is
    // tiny but not zero.
    for (int i : {0, 1, 2, 4, 5, 6, 8, 9, 10}) EXPECT_NEAR(middle[i], quarter[i], 1e-9) << i;
}

TEST(SubdivideAnimationPositions, OneOrNoSplitChangesNothing) {
    // Both 0 and 1 must leave the job as it was, so the times are compared exactly and
    // positions_per_frame stays 1.
    for (std::uint64_t n : {0u, 1u}) {
        AnimationJob job = job_of({{kUnitBox, {kIdentityMatrix, translation(1, 0, 0)}}});
        subdivide_animation_positions(job, n);
        EXPECT_EQ(job.moving_objects[0].matrices.size(), 2u) << n;
        EXPECT_EQ(job.position_count, 2u) << n;
        EXPECT_EQ(job.positions_per_frame, 1u) << n;
        EXPECT_EQ(job.flow_seconds_per_position, 0.04) << n;
    }
}

}  // namespace
}  // namespace kestrum
