// Positions handed to the running flow by matrices: the moving-part records of a position, its
// due step, the frontal area of the posed model, the reuse of standing objects, the view's
// pieces, and every way the position falls back to the full model route.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "app/link/pose_by_matrices.hpp"
#include "core/shared_state.hpp"
#include "geometry/mesh/pose_verify_mesh.hpp"
#include "link/pose_fixtures.hpp"
#include "support/scoped_env.hpp"

namespace kestrum {
namespace {

using test::translation;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

// Applies three rows of four to a point, with elements 3, 7 and 11 added as the constant term. It
// serves both halves of a MovingPart: to_rest turns a posed point into a rest point, and velocity
// turns the same posed point into a speed.
Point3 apply_rows(const std::array<double, 12>& r, const Point3& p) {
    return {r[0] * p[0] + r[1] * p[1] + r[2] * p[2] + r[3], r[4] * p[0] + r[5] * p[1] + r[6] * p[2] + r[7],
            r[8] * p[0] + r[9] * p[1] + r[10] * p[2] + r[11]};
}

// One object per entry: its group and its matrices.
AnimationJob grouped_job(std::vector<std::uint64_t> groups, std::vector<std::vector<AnimationMatrix>> matrices,
                         std::vector<SweepBox> boxes, double seconds = 0.1) {
    // The triangle ranges stay 0 to 0 and no base mesh is set, because the moving-part records are
    // built from matrices, groups, boxes and the flow time alone. The three lists run parallel:
    // entry i of each belongs to object i.
    AnimationJob job;
    for (auto& m : matrices) job.moving_objects.push_back(MovingObject{0, 0, std::move(m)});
    job.part_numbers = std::move(groups);
    job.rest_boxes = std::move(boxes);
    job.flow_seconds_per_position = seconds;
    return job;
}

// The velocity comes from the difference to the next matrix divided by the flow time, here (1.5 -
// 1) / 0.1 = 5 along x. The other elements must come out 0, since a pure translation moves each
// point alike.
TEST(MovingPartsForFrame, TranslationGivesItsInverseAndItsVelocity) {
    // 0.5 m along x per position from t = (1, 2, 3), 0.1 s of flow per position.
    const AnimationJob job = grouped_job(
        {0}, {{translation(1, 2, 3), translation(1.5, 2, 3), translation(2, 2, 3)}}, {SweepBox{{0, 0, 0}, {1, 1, 1}}});
    const std::vector<MovingPart> parts = moving_parts_for_frame(job, 0);
    ASSERT_EQ(parts.size(), 1u);
    const std::array<double, 12> inverse{1, 0, 0, -1, 0, 1, 0, -2, 0, 0, 1, -3};
    // The inverse is compared exactly, since negating 1, 2 and 3 needs no rounding. The velocity
    // below gets a few units in the last place, because 0.1 has no exact binary form.
    for (std::size_t e = 0; e < 12; ++e) EXPECT_EQ(parts[0].to_rest[e], inverse[e]) << e;
    const std::array<double, 12> velocity{0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0};
    for (std::size_t e = 0; e < 12; ++e) EXPECT_DOUBLE_EQ(parts[0].velocity[e], velocity[e]) << e;
    EXPECT_EQ(parts[0].rest_min, (std::array<double, 3>{0, 0, 0}));
    EXPECT_EQ(parts[0].rest_max, (std::array<double, 3>{1, 1, 1}));

    // Position 2 is the last of three, so there is no next matrix to move towards and the part
    // must stand: its velocity is zero throughout. Its inverse still comes from its own matrix, x
    // = 2 giving -2.
    const std::vector<MovingPart> last = moving_parts_for_frame(job, 2);
    ASSERT_EQ(last.size(), 1u);
    for (std::size_t e = 0; e < 12; ++e) EXPECT_EQ(last[0].velocity[e], 0.0) << e;
    EXPECT_EQ(last[0].to_rest[3], -2.0);
}

// A turned, stretched and moved part: the inverse takes a posed point back to rest, and the
// velocity times the flow time takes it to its place at the next position.
TEST(MovingPartsForFrame, GeneralMatrixMapsBackAndForward) {
    // Elements 0, 4 and 8 form the first column, so the two factors of 2 stretch the part along
    // its own x axis. With the shear and the halved z, the inverse is not the transposed rotation,
    // and a shortcut that assumed so would fail here.
    AnimationMatrix m = test::rotation_z(0.3);
    m[0] *= 2.0;
    m[4] *= 2.0;
    m[8] = 0.25;  // a shear, so that no row or column order can be mistaken
    m[10] = 0.5;
    m[3] = 0.7;
    m[7] = -1.2;
    m[11] = 2.5;
    // The next matrix has neither stretch nor shear, so the part also changes shape between the
    // positions. The velocity record must therefore carry a full linear part, not just a turn and
    // a shift.
    AnimationMatrix n = test::rotation_z(0.35);
    n[3] = 0.9;
    n[7] = -1.0;
    n[11] = 2.4;
    const double seconds = 0.04;
    const AnimationJob job = grouped_job({0}, {{m, n}}, {SweepBox{}}, seconds);
    const MovingPart part = moving_parts_for_frame(job, 0).at(0);
    for (const Point3& rest : {Point3{0.1, 0.2, 0.3}, Point3{-1.5, 2.0, 0.75}}) {
        const Point3 posed = pose_point(m, rest);
        const Point3 back = apply_rows(part.to_rest, posed);
        const Point3 next = pose_point(n, rest);
        // The velocity is a function of the posed point, not of the rest point. Feeding it the
        // rest point would agree only by chance, since the two differ in this test.
        const Point3 speed = apply_rows(part.velocity, posed);
        for (int a = 0; a < 3; ++a) {
            EXPECT_NEAR(back[a], rest[a], 1e-12) << a;
            // The tolerance is wider than for the way back because the difference of two places is
            // divided by 0.04, which enlarges its rounding error 25 times.
            EXPECT_NEAR(speed[a], (next[a] - posed[a]) / seconds, 1e-9) << a;
        }
    }
}

// Objects of one group share a single record: the matrix is that of the group's first object, and
// the rest box encloses the boxes of all its objects. Records are ordered by group number, and a
// number without objects leaves no empty record, so the index in the list is not the group number.
TEST(MovingPartsForFrame, GroupsInAscendingNumberFromTheirFirstObject) {
    const SweepBox a{{0, 0, 0}, {1, 1, 1}};
    const SweepBox b{{-2, 0.5, kNan}, {0.5, 3, 4}};
    const SweepBox c{{kNan, -1, 1}, {kNan, 2, 2}};
    // Objects in message order carry groups 2, 0, 2: group 1 is carried by none.
    const AnimationJob job = grouped_job({2, 0, 2},
                                         {{translation(7, 0, 0)}, {translation(1, 0, 0)}, {translation(9, 9, 9)}},
                                         {a, b, c});
    const std::vector<MovingPart> parts = moving_parts_for_frame(job, 0);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].to_rest[3], -1.0);  // group 0: its only object
    EXPECT_EQ(parts[0].rest_min[0], -2.0);
    // Box b is the only one in group 0, so nothing replaces the infinity that the minimum starts
    // from.
    EXPECT_EQ(parts[0].rest_min[2], kInf);  // a NaN minimum is skipped
    EXPECT_EQ(parts[1].to_rest[3], -7.0);   // group 2: the first of its objects
    EXPECT_EQ(parts[1].to_rest[7], 0.0);
    // Boxes a and c merge element by element: the x minimum is 0 from a because c has NaN there, y
    // is min(0, -1) = -1 and z is min(0, 1) = 0. The maxima become 1, 2 and 2 in the same way.
    EXPECT_EQ(parts[1].rest_min, (std::array<double, 3>{0, -1, 0}));
    EXPECT_EQ(parts[1].rest_max, (std::array<double, 3>{1, 2, 2}));

    // A job without moving objects is a valid input and gives an empty list.
    EXPECT_TRUE(moving_parts_for_frame(AnimationJob{}, 0).empty());
}

// A record is usable only if its posed points can be taken back to rest. A matrix that flattens
// the part has no inverse, and one with NaN or infinity gives an inverse that is not finite; both
// must be recognised before a pose is sent.
TEST(MovingPartsInvertible, MatricesWithoutAFiniteInverseAreRefused) {
    struct Case {
        const char* name;
        AnimationMatrix m;
        bool invertible;
    };
    AnimationMatrix zero_column = test::kIdentityMatrix;
    // Elements 1, 5 and 9 are the y column. With them at zero, all rest points that differ only in
    // y land on one posed point, so the determinant is 0.
    zero_column[1] = zero_column[5] = zero_column[9] = 0.0;
    AnimationMatrix flat = test::uniform_scale(0.0);
    AnimationMatrix nan_element = test::kIdentityMatrix;
    nan_element[6] = kNan;
    AnimationMatrix infinite_move = translation(kInf, 0, 0);
    const Case cases[] = {
        {"identity", test::kIdentityMatrix, true},
        {"scaled and moved", translation(4, 5, 6), true},
        {"a zero column", zero_column, false},
        {"all zero", flat, false},
        {"a NaN element", nan_element, false},
        {"an infinite translation", infinite_move, false},
    };
    for (const Case& c : cases) {
        // Each job has one matrix, so position 0 is also the last and has no motion. The verdict
        // then depends on the inverse alone.
        const AnimationJob job = grouped_job({0}, {{c.m}}, {SweepBox{}});
        EXPECT_EQ(moving_parts_invertible(moving_parts_for_frame(job, 0)), c.invertible) << c.name;
    }
}

// The due step is the playback start plus the steps up to the position, but not before a point
// just after the latest landing: 1100 gives 1102. An awaited update names its position itself;
// otherwise it follows from next_position and stride, held to the last position.
TEST(FrameTargetStep, DueStepOfTheRequestedOrAwaitedPosition) {
    struct Case {
        const char* name;
        PendingUpdateKind kind;
        std::uint64_t pending_position;
        std::uint64_t next_position;
        std::uint64_t stride;
        std::uint64_t landed_step;
        double steps_per_position;
        std::optional<std::uint64_t> expected;
    };
    constexpr auto awaited = PendingUpdateKind::UpdateAwaited;
    constexpr auto nothing = PendingUpdateKind::Nothing;
    // The expected values fit a distance counted in pairs of steps. Position 1 at 5 steps is 2.5
    // pairs, rounded to 3, hence 1000 + 6 = 1006 and not 1005; position 3 at 10 steps is 15 pairs,
    // hence 1030. With next_position 20 the limit of 19 no longer pulls the result back, so the
    // distance is 200.
    const Case cases[] = {
        {"awaited position 3", awaited, 3, 0, 1, 0, 10.0, 1030},
        {"a later landing wins", awaited, 3, 0, 1, 1100, 10.0, 1102},
        {"half steps round away from zero", awaited, 1, 0, 1, 0, 5.0, 1006},  // 2.5 -> 3
        {"requested next + stride - 1", nothing, 0, 2, 2, 0, 10.0, 1030},
        {"requested within the positions", nothing, 0, 18, 4, 0, 10.0, 1190},  // min(19, 21)
        {"past the last position", nothing, 0, 20, 1, 0, 10.0, 1200},
        {"NaN steps count as 0", awaited, 3, 0, 1, 0, kNan, 1000},
        {"negative steps count as 0", awaited, 3, 0, 1, 0, -10.0, 1000},
    };
    for (const Case& c : cases) {
        AnimationJob job;
        job.playback_start_step = 1000;
        job.position_count = 20;
        job.pending_kind = c.kind;
        job.pending_position = c.pending_position;
        job.next_position = c.next_position;
        job.stride = c.stride;
        job.landed_step = c.landed_step;
        job.steps_per_position = c.steps_per_position;
        EXPECT_EQ(frame_target_step(job), c.expected) << c.name;
    }
    // No playback start is set here, so there is nothing to count from. The answer is no step at
    // all rather than a step counted from 0.
    AnimationJob before_playback;
    before_playback.steps_per_position = 10.0;
    before_playback.pending_position = 3;
    EXPECT_EQ(frame_target_step(before_playback), std::nullopt);
}

// 3 × 1e300 steps do not fit in 64 bits. Converting such a double to an integer is undefined in
// C++, and adding the start step to a full counter would wrap round to a small one, so the result
// has to stop at the largest value.
TEST(FrameTargetStep, HugeStepCountsSaturate) {
    AnimationJob job;
    job.playback_start_step = 1000;
    job.pending_kind = PendingUpdateKind::UpdateAwaited;
    job.pending_position = 3;
    job.steps_per_position = 1e300;
    EXPECT_EQ(frame_target_step(job), std::numeric_limits<std::uint64_t>::max());
}

// A heavy object stands if its matrix at the asked position equals the one at its reference
// position, element by element and without a tolerance. Values are compared, not bytes: a matrix
// with a NaN counts as moved even against itself.
TEST(HeavyGroupsStandStill, OnlyBitEqualMatricesPass) {
    AnimationMatrix last_bit = translation(0.5, 0, 0);
    // The neighbouring double above 0.5 is the smallest change the comparison can meet, and it
    // must already count as movement.
    last_bit[3] = std::nextafter(0.5, 1.0);
    AnimationMatrix nan_element = translation(0.5, 0, 0);
    nan_element[0] = kNan;
    struct Case {
        const char* name;
        std::vector<AnimationMatrix> matrices;
        std::uint64_t reference;
        std::uint64_t position;
        bool stands;
    };
    // A position beyond the matrices has no matrix. Two missing ones count as equal, one missing
    // and one present as different.
    const Case cases[] = {
        {"equal", {translation(0.5, 0, 0), translation(0.5, 0, 0)}, 0, 1, true},
        {"last bit of one element", {translation(0.5, 0, 0), last_bit}, 0, 1, false},
        {"NaN never equals itself", {nan_element, nan_element}, 0, 0, false},
        {"both past the matrices", {translation(0.5, 0, 0)}, 3, 2, true},
        {"position past, reference within", {translation(0.5, 0, 0)}, 0, 2, false},
        {"reference past, position within", {translation(0.5, 0, 0)}, 2, 0, false},
    };
    for (const Case& c : cases) {
        AnimationJob job;
        // The heavy entry names object 1, and object 0 has no matrices. If the index were ignored,
        // object 0 would be missing a matrix on both sides and seem to stand in each case, so the
        // rows that expect false would fail.
        job.moving_objects = {MovingObject{0, 0, {}}, MovingObject{0, 0, c.matrices}};
        job.heavy_objects = {HeavyObject{1, c.reference}};
        EXPECT_EQ(heavy_groups_stand_still(job, c.position), c.stands) << c.name;
    }
}

TEST(PosedFrontalArea, StaticCubeAloneIsOneSquareMetre) {
    // The bounds are the cube's own, so the cube fills the image and the area is exactly 1.
    auto raster = frontal_raster_new({0, 0, 0}, {1, 1, 1}, 1.0, kBlenderUp, kBlenderFront);
    ASSERT_TRUE(raster.has_value());
    const auto cube = test::box_triangles({0, 0, 0}, {1, 1, 1});
    ASSERT_TRUE(rasterize_frontal_triangles(*raster, cube).has_value());
    // No posed triangles are given, so the result is the area of what was already rasterized into
    // the image.
    EXPECT_EQ(posed_frontal_area(*raster, {}), 1.0);

    // One infinite corner makes the triangle impossible to place in the image. The whole area is
    // then withheld, not computed without that triangle.
    Triangle lost = cube[0];
    lost.v[1][2] = std::numeric_limits<float>::infinity();
    EXPECT_EQ(posed_frontal_area(*raster, std::vector<Triangle>{lost}), std::nullopt);
}

class PoseByMatrices : public ::testing::Test {
protected:
    // The pending poses, the moving parts and the verification mesh belong to the process, not to
    // a test. They are emptied before and after each test, so that one test's records cannot
    // satisfy or spoil the checks of another.
    void SetUp() override {
        test::clear_pending_poses();
        set_moving_parts({});
        set_pose_verify_mesh(std::nullopt);
    }
    void TearDown() override { SetUp(); }

    // The pose of `position`, with what the window printed meanwhile.
    bool pose(AnimationJob& job, std::uint64_t position) {
        ::testing::internal::CaptureStdout();
        // The job is passed by reference and changed by the call: the cache of moved triangles and
        // the choice for the view remain in it for the next position. Tests that pose twice in a
        // row depend on this.
        const bool taken = pose_moving_parts_by_matrices(window_.app, job, position);
        out_ = ::testing::internal::GetCapturedStdout();
        return taken;
    }

    // The job has to stay declared before the window, because members are built in this order and
    // the window reads the job's base mesh in its constructor.
    AnimationJob job_ = test::posing_job();
    test::PosingWindow window_{job_};
    std::string out_;
    // These hold the environment at a known state for the whole test, whatever the shell has set.
    // A test that needs one of the variables puts its own ScopedEnv on top, which ends before
    // these do.
    ScopedEnv ahead_{"KESTRUM_POSE_AHEAD", "0"};
    ScopedEnv verify_{"KESTRUM_POSE_VERIFY", nullptr};
    ScopedEnv timing_{"KESTRUM_ANIM_TIMING", nullptr};
    ScopedEnv view_{"KESTRUM_VIEW_BYTES", nullptr};
};

TEST_F(PoseByMatrices, APositionGoesToTheSolverWithItsRecordsAndArea) {
    // Position 2 at 10 steps per position is due 20 steps after the start, which gives the 1020
    // checked below.
    job_.playback_start_step = 1000;
    job_.steps_per_position = 10.0;
    job_.pending_kind = PendingUpdateKind::UpdateAwaited;
    job_.pending_position = 2;
    ASSERT_TRUE(pose(job_, 2)) << out_;
    EXPECT_EQ(out_, "");
    const auto sent = window_.take_pose();
    ASSERT_NE(sent, nullptr);
    EXPECT_EQ(sent->apply_at_step, 1020u);
    // The cube (100 × 400 cells) and two boxes of 20 × 80 cells each.
    ASSERT_TRUE(sent->frontal_area.has_value());
    // The cube gives 1.0 and each box 0.2 × 0.2 = 0.04, together 1.08. The sum holds because at
    // position 2 the boxes are at x 2.5 and 3.5, inside the image and hiding neither the cube nor
    // each other.
    EXPECT_NEAR(*sent->frontal_area, 1.08, 1e-12);
    ASSERT_EQ(sent->parts.size(), 2u);
    // Two positions of 0.25 m put the part at 0.5, so its way back is -0.5. The rest box below
    // stays at 3.0, because it describes the part before any movement.
    EXPECT_EQ(sent->parts[0].to_rest[3], -0.5);
    EXPECT_EQ(sent->parts[1].rest_min[0], 3.0);
    // The pointers are compared: the pose shares the loaded model's mesh instead of carrying a
    // copy.
    EXPECT_EQ(sent->mesh, window_.app.scene_source->shared_mesh);
    EXPECT_EQ(moving_parts_snapshot().size(), 2u);
    // Without KESTRUM_VIEW_BYTES the view draws the position by its matrices.
    EXPECT_FALSE(job_.pending_view.has_value());
    EXPECT_EQ(job_.view_matrix_frame, 2u);
    ASSERT_EQ(job_.moved_cache.size(), 2u);
    ASSERT_TRUE(job_.moved_cache[0].has_value());
    EXPECT_EQ(job_.moved_cache[0]->triangles[0].v[0][0], 2.5f);
    // The cache keeps the matrix beside the triangles it produced, so the next position can tell
    // whether the object still stands.
    EXPECT_EQ(job_.moved_cache[0]->matrix, job_.moving_objects[0].matrices[2]);
}

// Each row takes away one precondition, and the call must decline before it has any effect: no
// printed line, no command to the run and no published records. The caller can then take the full
// route as if nothing had been tried.
TEST_F(PoseByMatrices, WhatTheRunOrTheModelLacksGivesFalseWithoutALine) {
    struct Case {
        const char* name;
        void (*spoil)(AppState&, AnimationJob&);
    };
    const Case cases[] = {
        {"no frontal image yet", [](AppState&, AnimationJob& job) { job.frontal_raster.reset(); }},
        {"no run", [](AppState& app, AnimationJob&) { app.solver.reset(); }},
        {"a run without poses", [](AppState& app, AnimationJob&) { app.solver->pose_window = false; }},
        {"no loaded model", [](AppState& app, AnimationJob&) { app.scene_source.reset(); }},
        {"a model without its shared mesh", [](AppState& app, AnimationJob&) { app.scene_source->shared_mesh.reset(); }},
        {"another triangle count",
         [](AppState& app, AnimationJob&) {
             // Twelve triangles stand against the 36 of the job's base, so the triangle ranges of
             // the moving objects would not fit this mesh.
             app.scene_source->shared_mesh = std::make_shared<const TriangleMesh>(
                 test::mesh_of(test::box_triangles({0, 0, 0}, {1, 1, 1})));
         }},
        {"a position past the matrices", [](AppState&, AnimationJob& job) { job.moving_objects[1].matrices.resize(2); }},
        {"a heavy group that moved",
         [](AppState&, AnimationJob& job) { job.heavy_objects = {HeavyObject{0, 0}}; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh job and window for each row, because the spoiling is permanent and would
        // otherwise add up from row to row.
        AnimationJob job = test::posing_job();
        test::PosingWindow window(job);
        c.spoil(window.app, job);
        ::testing::internal::CaptureStdout();
        EXPECT_FALSE(pose_moving_parts_by_matrices(window.app, job, 3));
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
        // In the row without a run there is no solver that could have received a pose.
        if (window.app.solver) {
            EXPECT_EQ(window.take_pose(), nullptr);
        }
        EXPECT_TRUE(moving_parts_snapshot().empty());
    }
}

TEST_F(PoseByMatrices, MatrixWithAZeroColumnGoesToTheFullRoute) {
    AnimationMatrix& m = job_.moving_objects[1].matrices[3];
    // The y column of the second box becomes zero, so its matrix has no inverse. One such part is
    // enough to refuse the whole position, although the first box is in order, and neither the
    // records nor the view's position may be set by then.
    m[1] = m[5] = m[9] = 0.0;
    EXPECT_FALSE(pose(job_, 3));
    EXPECT_EQ(window_.take_pose(), nullptr);
    EXPECT_TRUE(moving_parts_snapshot().empty());
    EXPECT_FALSE(job_.view_matrix_frame.has_value());
}

TEST_F(PoseByMatrices, RefusedHandOverPrintsTheNotPossibleLine) {
    // Without moving objects there is no record to send: the run refuses the pose.
    job_.moving_objects.clear();
    // Groups and boxes are cleared with the objects, because the three lists must keep the same
    // length.
    job_.part_numbers.clear();
    job_.rest_boxes.clear();
    EXPECT_FALSE(pose(job_, 1));
    // Unlike the missing preconditions above, a refusal at the hand-over itself is reported, so
    // the reason for the slower route can be seen.
    EXPECT_EQ(out_, "Animation: position by matrices not possible (this run takes no poses); the full frame route is "
                    "used\n");
    EXPECT_EQ(window_.take_pose(), nullptr);
    EXPECT_FALSE(job_.view_matrix_frame.has_value());
}

TEST_F(PoseByMatrices, StandingObjectsAreReusedNotTransformed) {
    ScopedEnv timing("KESTRUM_ANIM_TIMING", "");
    ScopedEnv verify("KESTRUM_POSE_VERIFY", "");
    // Both boxes get the same matrix at positions 3 and 4, so position 4 needs no new triangles.
    // Position 3 comes first to fill the cache, which is empty until then.
    job_.moving_objects[0].matrices[4] = job_.moving_objects[0].matrices[3];
    job_.moving_objects[1].matrices[4] = job_.moving_objects[1].matrices[3];
    ASSERT_TRUE(pose(job_, 3));
    EXPECT_EQ(out_, "");  // everything was transformed
    window_.take_pose();

    // Reused triangles come from the cache: a marker put there shows in the verification mesh.
    job_.moved_cache[1]->triangles[0].v[0][1] = 0.125f;
    ASSERT_TRUE(pose(job_, 4));
    // Two boxes of 12 triangles each make the 24.
    EXPECT_EQ(out_, "Animation: frame 4: 24 standing triangles reused (not transformed)\n");
    const std::optional<TriangleMesh> verify_mesh = take_pose_verify_mesh();
    ASSERT_TRUE(verify_mesh.has_value());
    // The verification mesh keeps the order of the base: the static cube at 0, the first box from
    // 12, the second from 24. The marker therefore shows at 24, and the untouched cube at 0.
    EXPECT_EQ(verify_mesh->triangles[24].v[0][1], 0.125f);
    EXPECT_EQ(verify_mesh->triangles[12].v[0][0], job_.moved_cache[0]->triangles[0].v[0][0]);
    EXPECT_EQ(verify_mesh->triangles[0], job_.base->triangles[0]);
    // The bounds are taken over from the loaded model, not recomputed from the posed triangles.
    EXPECT_EQ(verify_mesh->min, window_.app.scene_source->shared_mesh->min);
}

TEST_F(PoseByMatrices, NanMatrixNeverStandsAndGoesToTheFullRoute) {
    ScopedEnv timing("KESTRUM_ANIM_TIMING", "");
    // Both positions carry the same NaN, so a comparison by bytes would reuse the triangles at
    // position 4. By value the matrix differs from itself, and without a finite inverse neither
    // position reaches the run.
    job_.moving_objects[1].matrices[3][2] = kNan;
    job_.moving_objects[1].matrices[4] = job_.moving_objects[1].matrices[3];
    for (const std::uint64_t position : {3u, 4u}) {
        EXPECT_FALSE(pose(job_, position)) << position;
        // Object 0 moved between 3 and 4; object 1's NaN matrix is transformed again.
        EXPECT_EQ(out_, "") << position;
    }
    EXPECT_EQ(window_.take_pose(), nullptr);
}

TEST_F(PoseByMatrices, ViewPiecesWhenTheViewTakesTriangles) {
    ScopedEnv view("KESTRUM_VIEW_BYTES", "");
    // An earlier position left the view drawing by matrices. Once triangles are handed over this
    // must be cleared, or the view would hold two answers for what to draw.
    job_.view_matrix_frame = 1;
    ASSERT_TRUE(pose(job_, 2));
    ASSERT_TRUE(job_.pending_view.has_value());
    ASSERT_EQ(job_.pending_view->size(), 2u);
    // Each piece names the first triangle it replaces in the whole model, the boxes starting at 12
    // and 24. It carries 18 floats per triangle, so 12 × 18 = 216.
    EXPECT_EQ((*job_.pending_view)[0].first, 12u);
    EXPECT_EQ((*job_.pending_view)[1].first, 24u);
    EXPECT_EQ((*job_.pending_view)[0].vertices.size(), 12u * 18u);
    EXPECT_FALSE(job_.view_matrix_frame.has_value());
    // The pieces are the view's placement of the posed box, by the loaded model's box.
    const auto expected = posed_view_vertices(*window_.app.scene_source->shared_mesh, job_.moved_cache[0]->triangles,
                                              0.001, AxisChoice{kBlenderUp, kBlenderFront});
    ASSERT_TRUE(expected.has_value());
    EXPECT_EQ((*job_.pending_view)[0].vertices, *expected);
    ASSERT_TRUE(job_.moved_cache[0]->view_vertices.has_value());
    EXPECT_EQ(*job_.moved_cache[0]->view_vertices, *expected);

    // A standing object's vertices come from its cache entry.
    job_.moving_objects[0].matrices[3] = job_.moving_objects[0].matrices[2];
    job_.moved_cache[0]->view_vertices = std::vector<float>{1.0f, 2.0f};
    window_.take_pose();
    ASSERT_TRUE(pose(job_, 3));
    EXPECT_EQ((*job_.pending_view)[0].vertices, (std::vector<float>{1.0f, 2.0f}));
    EXPECT_EQ((*job_.pending_view)[1].vertices.size(), 12u * 18u);
}

// Both texts are valid axes, but they lie on one line and span no view. The pose still goes to the
// solver, and the view gets a list that is present but empty, unlike the missing list for texts
// that are no axes at all.
TEST_F(PoseByMatrices, UpAndFrontOnOneAxisGiveAnEmptyList) {
    ScopedEnv view("KESTRUM_VIEW_BYTES", "");
    ASSERT_TRUE(window_.app.settings.up.set("+y"));
    ASSERT_TRUE(window_.app.settings.front.set("-y"));
    ASSERT_TRUE(pose(job_, 2));
    ASSERT_TRUE(job_.pending_view.has_value());
    EXPECT_TRUE(job_.pending_view->empty());
    EXPECT_FALSE(job_.view_matrix_frame.has_value());
}

TEST(RecordPosedView, AxisTextsThatAreNotAxesGiveNoList) {
    ScopedEnv view("KESTRUM_VIEW_BYTES", "");
    struct Case {
        const char* up;
        const char* front;
        bool valid;
    };
    // An axis is exactly a sign followed by x, y or z. The refused rows have the sign last, no
    // sign, a letter too many, a wrong sign and a wrong letter.
    const Case cases[] = {{"+z", "-y", true}, {"x+", "-y", false}, {"+z", "y", false},
                          {"+zz", "-y", false}, {"+z", "*y", false}, {"+w", "-y", false}};
    for (const Case& c : cases) {
        const ViewPlacement placement = view_placement("1", c.up, c.front);
        EXPECT_EQ(placement.axes.has_value(), c.valid) << c.up << " " << c.front;
        AnimationJob job = test::posing_job();
        // The old position and the old list are planted so that leaving them untouched would be
        // noticed. With unusable axes both must be gone, not just left unwritten.
        job.view_matrix_frame = 5;
        job.pending_view = std::vector<ViewPiece>{ViewPiece{}};
        // The range ties the twelve posed triangles to the model's triangles from 12 on, the first
        // moving box.
        const std::vector<PosedRange> ranges{PosedRange{12, 0, 12}};
        const auto posed = test::box_triangles({2, 0, 0}, {2.2f, 0.2f, 0.2f});
        record_posed_view(job, placement, ranges, *job.base, posed, 2);
        EXPECT_EQ(job.pending_view.has_value(), c.valid) << c.up;
        EXPECT_FALSE(job.view_matrix_frame.has_value()) << c.up;
    }
}

// The whole text must be a number. A reader that stopped at the first odd character would turn 2x
// into 2, but the expected unit is 1.
TEST(ViewPlacementUnit, UnitTextReadsAsDecimalElseOne) {
    EXPECT_EQ(view_placement("0.0254", "+z", "-y").unit, 0.0254);
    EXPECT_EQ(view_placement("mm", "+z", "-y").unit, 1.0);
    EXPECT_EQ(view_placement("", "+z", "-y").unit, 1.0);
    EXPECT_EQ(view_placement("2x", "+z", "-y").unit, 1.0);
}

}  // namespace
}  // namespace kestrum
