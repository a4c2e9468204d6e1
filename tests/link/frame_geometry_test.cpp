// The posed model of an animation position, the settings that keep the loaded Blender model's
// domain for it, and its placement.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "link/animation_matrices.hpp"
#include "link/link_app_fixtures.hpp"
#include "app/link/blender_model_load.hpp"
#include "app/link/frame_geometry.hpp"
#include "app/project/model_build_job.hpp"
#include "app/project/model_import.hpp"
#include "app/shell/app_state.hpp"
#include "app/sim/application_tick.hpp"
#include "support/stl_bytes.hpp"
#include "support/voxel_fixtures.hpp"

namespace kestrum {
namespace {

using test::kIdentityMatrix;
using test::translation;
using test::uniform_scale;

using Json = nlohmann::json;

// The 1 m cube as the add-on sends it, centred on the origin: 12 triangles.
std::vector<Triangle> cube_triangles() { return test::box_triangles({-0.5f, -0.5f, -0.5f}, {0.5f, 0.5f, 0.5f}); }

// Position 1 is asked for, so the first object's 1 m shift, which belongs to position 0, must stay
// unused. Its range 0 to 5 overlaps the second's 3 to 12, so triangles 3 and 4 pass through two
// identities and still have to come out unchanged.
TEST(ApplyPartTransforms, IdentityMatricesGiveTheRestModelBitForBit) {
    std::vector<Triangle> rest = cube_triangles();
    rest[3].v[1] = {0.1f, 1e-7f, -0.3333333f};  // values a round trip through 64 bits must keep
    const TriangleMesh rest_mesh = test::mesh_of(rest);
    const std::vector<MovingObject> objects{{0, 5, {translation(1, 0, 0), kIdentityMatrix}},
                                            {3, 12, {kIdentityMatrix, kIdentityMatrix}}};
    const TriangleMesh posed = apply_part_transforms(rest, objects, 1);
    EXPECT_EQ(posed.triangles, rest);
    // The box is compared exactly as well: the posed model carries its own bounds, and an unmoved
    // pose must not widen them by rounding.
    EXPECT_EQ(posed.min, rest_mesh.min);
    EXPECT_EQ(posed.max, rest_mesh.max);
}

TEST(ApplyPartTransforms, OverlappingObjectsApplyInOrderAndEmptyRangesNothing) {
    const std::vector<Triangle> rest = cube_triangles();
    // Triangles 0..3 move by +1 in x, then 2..5 double: 2 and 3 take both, the later on the
    // earlier's result. The empty range at 8 would throw the model far away.
    const std::vector<MovingObject> objects{
        {0, 4, {translation(1, 0, 0)}}, {2, 6, {uniform_scale(2)}}, {8, 8, {translation(100, 0, 0)}}};
    const TriangleMesh posed = apply_part_transforms(rest, objects, 0);
    ASSERT_EQ(posed.triangles.size(), rest.size());
    // The expected vertices follow the list order. A corner at x = 0.5 of triangle 2 becomes (0.5
    // + 1) · 2 = 3; with the objects swapped it would be 0.5 · 2 + 1 = 2. Triangle 0 takes the
    // shift alone (1.5) and triangle 5 the doubling alone (1.0).
    for (std::size_t k = 0; k < rest.size(); ++k) {
        for (int c = 0; c < 3; ++c) {
            Vertex expected = rest[k].v[c];
            if (k < 4) expected[0] += 1.0f;
            if (k >= 2 && k < 6) {
                for (float& f : expected) f *= 2.0f;
            }
            EXPECT_EQ(posed.triangles[k].v[c], expected) << k << " " << c;
        }
    }
    EXPECT_EQ(posed.max[0], 3.0f);  // (0.5 + 1) · 2
    // The shift is along x, so y is changed by the doubling alone: -0.5 · 2. A box carried over
    // from the rest model would still say -0.5.
    EXPECT_EQ(posed.min[1], -1.0f);
}

TEST(PlaceFrameModel, AxesMustBeExactlySignAndLowerCaseLetter) {
    const TriangleMesh cube = test::mesh_of(cube_triangles());
    // One spelling per kind of mistake: wrong case, missing sign, a letter too many, and empty
    // text. None is corrected or replaced by a default; each gives the same message.
    for (const char* up : {"+Z", "z", "+zz", ""}) {
        const auto placed = place_frame_model(cube, "1", up, "-y");
        ASSERT_FALSE(placed.has_value()) << up;
        EXPECT_EQ(placed.error(), "axis must be +x, -x, +y, -y, +z or -z") << up;
    }
    // The front axis is held to the same rule as the up axis, so a bare letter is refused there
    // too.
    EXPECT_FALSE(place_frame_model(cube, "1", "+z", "y").has_value());
    const auto placed = place_frame_model(cube, "1", "+z", "-y");
    ASSERT_TRUE(placed.has_value()) << placed.error();
    // 12 triangles with 3 corners each: corners shared by neighbouring triangles are counted once
    // per triangle.
    EXPECT_EQ(placed->vertex_count, 36u);
    // At scale 1, turning the axes leaves a 1 m cube 1 m long on each of them, so the check needs
    // no knowledge of which axis went where.
    for (double e : placed->extents) EXPECT_NEAR(e, 1.0, 1e-6);
}

// Replaces the whole list under its mutex. The list is shared by the process, so whatever a test
// puts here stays until the next call; TearDown empties it.
void set_run_wheels(std::vector<std::pair<VehicleWheel, bool>> wheels) {
    SharedWheelList& shared = shared_wheel_list();
    std::lock_guard lock(shared.mutex);
    shared.wheels = std::move(wheels);
}

// The cube is loaded once for the suite and the tests share it, so a test must change its own
// settings or record and leave cube_ as loaded. The rest model is made anew for each test.
class FrameGeometryForLoader : public ::testing::Test {
protected:
    static void SetUpTestSuite() { cube_ = new LoadedCube(load_blender_cube("3")); }
    static void TearDownTestSuite() { delete cube_; }
    // Cleaning up here instead of at the end of a test also covers an ASSERT that leaves the test
    // early. A variable or wheel left behind would change the settings worked out by later tests
    // in the process.
    void TearDown() override {
        set_run_wheels({});
        unsetenv("KESTRUM_WHEELS_LAG");
    }

    // The loaded settings, an optional settings object sent with the frame, and the record of the
    // domain the cube was loaded into. The record is what lets a pose keep that domain.
    FrameSettings frame(std::optional<Json> object = std::nullopt) const {
        return {cube_->settings, std::move(object), cube_->record};
    }

    static inline LoadedCube* cube_ = nullptr;
    const std::vector<Triangle> rest_ = cube_triangles();
};

TEST_F(FrameGeometryForLoader, APoseInsideTheLevelKeepsTheDomainAndPlacesTheModel) {
    // Position 1 is used: the whole cube 50 mm along Blender's +y, with position 0 at rest.
    const std::vector<MovingObject> objects{{0, 12, {kIdentityMatrix, translation(0, 0.05, 0)}}};
    ::testing::internal::CaptureStdout();
    const auto geometry = model_geometry_for_loader(rest_, objects, 1, frame());
    ::testing::internal::GetCapturedStdout();
    ASSERT_NE(geometry.posed, nullptr);
    // Written as a float sum because the posed vertices are floats and the comparison is exact;
    // the double value -0.45 need not match it.
    EXPECT_EQ(geometry.posed->min[1], 0.05f - 0.5f);
    ASSERT_TRUE(geometry.settings.has_value());
    // The settings must still describe the loaded placement: their text equals the key stored with
    // the record, even though the shift has changed.
    EXPECT_EQ(placement_text(*geometry.settings), cube_->record.key);
    // Blender's front is -y, so +y is downstream: the move becomes a shift along the flow.
    EXPECT_NEAR(geometry.settings->shift_x, 0.05, 1e-6);
    EXPECT_NEAR(geometry.settings->shift_y, 0.0, 1e-9);
    // There are two layers to look through: the outer optional says whether a placement was made
    // for this pose, the inner expected whether it succeeded.
    ASSERT_TRUE(geometry.placed.has_value());
    ASSERT_TRUE(geometry.placed->has_value()) << geometry.placed->error();
    EXPECT_EQ((*geometry.placed)->vertex_count, 36u);
}

TEST_F(FrameGeometryForLoader, APoseOutOfTheLevelOrChangedLevelsGiveNoSettingsAndNoPlacement) {
    struct Case {
        const char* name;
        AnimationMatrix matrix;
        std::optional<Json> object;
    };
    // The first two cases fail through the pose with unchanged settings, the last two through the
    // settings with the cube at rest, so each cause is tested alone.
    const Case cases[] = {
        {"out of the finest level", translation(0, 5, 0), std::nullopt},
        {"below the ground", translation(0, 0, -3), std::nullopt},
        {"levels changed", kIdentityMatrix, Json::parse(R"({"levels":2,"smallest_cell_mm":50})")},
        {"settings object refused", kIdentityMatrix, Json::parse(R"({"levels":9})")},
    };
    for (const Case& c : cases) {
        const std::vector<MovingObject> objects{{0, 12, {c.matrix}}};
        ::testing::internal::CaptureStdout();
        const auto geometry = model_geometry_for_loader(rest_, objects, 0, frame(c.object));
        ::testing::internal::GetCapturedStdout();
        // The posed model is due in every case: without kept settings it is what remains to be
        // loaded by the other route.
        ASSERT_NE(geometry.posed, nullptr) << c.name;
        EXPECT_EQ(geometry.posed->triangles.size(), 12u) << c.name;
        EXPECT_FALSE(geometry.settings.has_value()) << c.name;
        EXPECT_FALSE(geometry.placed.has_value()) << c.name;
    }
}

TEST_F(FrameGeometryForLoader, WithoutARecordOnlyThePosedModelComes) {
    const std::vector<MovingObject> objects{{0, 12, {translation(0.05, 0, 0)}}};
    FrameSettings no_record = frame();
    // Resets the record in the test's own settings; the fixture's cube keeps its record for the
    // other tests.
    no_record.record.reset();
    const auto geometry = model_geometry_for_loader(rest_, objects, 0, no_record);
    ASSERT_NE(geometry.posed, nullptr);
    EXPECT_EQ(geometry.posed->max[0], 0.55f);
    EXPECT_FALSE(geometry.settings.has_value());
    EXPECT_FALSE(geometry.placed.has_value());
}

TEST_F(FrameGeometryForLoader, TheWheelsComeFromTheRunUnlessTheyLag) {
    // Only a moving floor turns wheels: the cube's domain is worked out anew with one.
    const LoadedCube rolling = load_blender_cube("2");
    Settings base = rolling.settings;
    // This wheel differs from the run's in centre and radius (0.3 against 0.1), so the radius in
    // the result tells which of the two lists was used.
    base.wheels = {TunnelWheel{{1, 2, 3}, 0.3, {0, 0, 1}, 0.2}};
    // A wheel under the cube whose axle runs along Blender's x, the tunnel's lateral axis.
    set_run_wheels({{VehicleWheel{{0.3, -0.3, -0.4}, {1, 0, 0}, 0.1, 0.08, 1.0}, true}});
    const TriangleMesh cube = test::mesh_of(rest_);
    ::testing::internal::CaptureStdout();
    const auto from_run = blender_frame_settings(base, nullptr, rolling.record, cube);
    // An empty value is enough: the variable counts by being set, not by its text. The call before
    // and the one after differ in nothing else.
    setenv("KESTRUM_WHEELS_LAG", "", 1);
    const auto lagging = blender_frame_settings(base, nullptr, rolling.record, cube);
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(from_run.has_value());
    ASSERT_TRUE(lagging.has_value());
    ASSERT_EQ(from_run->wheels.size(), 1u);
    EXPECT_NEAR(from_run->wheels[0].radius, 0.1, 1e-9);
    // Blender's x ends up on the tunnel's third axis. The absolute value accepts either direction
    // along it, since the test fixes the axle's line and not its sign.
    EXPECT_NEAR(std::abs(from_run->wheels[0].axis[2]), 1.0, 1e-9);
    ASSERT_EQ(lagging->wheels.size(), 1u);
    // With the lag, the wheel already in the base settings comes through as it was, compared
    // exactly because nothing is worked out anew.
    EXPECT_EQ(lagging->wheels[0].centre, base.wheels[0].centre);
    EXPECT_EQ(lagging->wheels[0].radius, 0.3);
}

}  // namespace
}  // namespace kestrum
