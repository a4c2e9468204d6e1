// The camera's pan and zoom, and the side view KESTRUM_CAMERA_SIDE holds it in.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "app/view/camera.hpp"
#include "app/view/camera_side.hpp"

namespace kestrum {
namespace {

Camera looking_along_minus_x() {
    Camera camera;
    camera.yaw = 0.0f;  // the eye on +x: right is −z, up is +y
    camera.pitch = 0.0f;
    camera.distance = 2.6f;
    camera.target = {1.0f, 2.0f, 3.0f};
    return camera;
}

TEST(CameraPan, TheTargetFollowsThePointerAcrossTheViewPlane) {
    struct Case {
        const char* name;
        float dx, dy, height;
        std::array<float, 3> moved;
    };
    // One pixel covers 2 × 2.6 × 0.364 / height view units at the target.
    const std::vector<Case> cases = {
        {"right: against the right vector (−z)", 10.0f, 0.0f, 1000.0f, {0.0f, 0.0f, 0.018928f}},
        {"down: along the up vector", 0.0f, 10.0f, 1000.0f, {0.0f, 0.018928f, 0.0f}},
        {"height 0 counts as 1", 1.0f, 0.0f, 0.0f, {0.0f, 0.0f, 1.8928f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Camera camera = looking_along_minus_x();
        const auto before = camera.target;
        // The target moves against the right vector and along the up vector, so the scene follows
        // the pointer: 10 × 0.0018928 = 0.018928 along +z, as right is −z. The distance must not
        // change, or panning would also zoom.
        camera_pan(camera, c.dx, c.dy, c.height);
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(camera.target[i] - before[i], c.moved[i], 1e-5);
        EXPECT_EQ(camera.distance, 2.6f);
    }
    // Straight down on a target far from the origin the eye's tiny horizontal offset rounds
    // away: the forward vector is exactly vertical and there is no right vector.
    Camera vertical = looking_along_minus_x();
    // The cosine of π/2 in float is about −4.4e-8, so the eye's offset is roughly 1e-7, far below
    // the float spacing of about 8e-6 at 100. Neither part of the drag may then move the target or
    // turn it into NaN.
    vertical.pitch = std::numbers::pi_v<float> / 2.0f;
    vertical.target = {100.0f, 0.0f, 100.0f};
    camera_pan(vertical, 10.0f, 10.0f, 1000.0f);
    EXPECT_EQ(vertical.target, (std::array{100.0f, 0.0f, 100.0f}));
}

TEST(CameraZoom, ScalesTheDistanceWithinTheSizeLimits) {
    struct Case {
        float amount, distance, size, expected;
    };
    // The factor is e^(−amount / 10), and for size 1 the result is held between 0.05 and 40. An
    // amount of −100 gives 2.6 × e^10, about 57,000, and ends at 40. With size 0 the distance is
    // forced to 0.
    const std::vector<Case> cases = {
        {10.0f, 2.6f, 1.0f, 0.956490f},  // 2.6 × e^−1
        {-100.0f, 2.6f, 1.0f, 40.0f},
        {100.0f, 2.6f, 1.0f, 0.05f},
        {0.0f, 2.6f, 1.0f, 2.6f},
        {10.0f, 2.6f, 0.0f, 0.0f},
    };
    for (const Case& c : cases) {
        Camera camera;
        camera.distance = c.distance;
        camera.size = c.size;
        camera_zoom(camera, c.amount);
        EXPECT_NEAR(camera.distance, c.expected, 1e-5) << c.amount << " with size " << c.size;
    }
}

TEST(CameraSide, ReadsTheShareAndThePlaceOfTheFinestBox) {
    // The share must be above 0 and at most 1. A missing place, or an unreadable first one, takes
    // its default instead of rejecting the whole text.
    EXPECT_FALSE(parse_camera_side("1.2").has_value());
    EXPECT_FALSE(parse_camera_side("abc").has_value());
    EXPECT_FALSE(parse_camera_side("0").has_value());
    EXPECT_FALSE(parse_camera_side("").has_value());
    const auto whole = parse_camera_side("1");
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(whole->across, 0.38);
    EXPECT_EQ(whole->above, 0.04);
    const auto given = parse_camera_side(" 0.5, 0.5, 0.1 ");
    ASSERT_TRUE(given.has_value());
    EXPECT_EQ(given->fraction, 0.5);
    EXPECT_EQ(given->across, 0.5);
    EXPECT_EQ(given->above, 0.1);
    const auto partly = parse_camera_side("0.5,x");
    EXPECT_EQ(partly->across, 0.38);
}

ViewDomain with_finest_box() {
    ViewDomain d;
    // The boxes are in coarse cells; the origin is subtracted before scaling. The second box is
    // the finest, and its bottom lies at (10 − 0) × 0.01 = 0.1.
    d.scale = 0.01;
    d.origin = {50.0, 0.0, 20.0};
    d.dims = {400, 100, 80};
    d.levels = {LevelBox{{20.0, 0.0, 0.0}, {200.0, 60.0, 60.0}}, LevelBox{{40.0, 10.0, 10.0}, {100.0, 30.0, 30.0}}};
    return d;
}

TEST(CameraSide, TheFinestBoxFillsItsShareOfTheWidth) {
    const ViewDomain d = with_finest_box();
    Camera camera;
    camera.target[2] = 0.7f;
    bool orthographic = false;
    const auto line = apply_camera_side(camera, orthographic, *parse_camera_side("0.5"), d, 2.0);
    ASSERT_TRUE(line.has_value());
    // Half width 100 × 0.01 × 0.5 / 0.5 = 1 m; the box's centre at x = (50 + 40 − 50) × 0.01.
    const double centre = 0.4;
    // The distance is 1 / 0.364 = 2.747, and aspect 2 makes the view 1 m high. With the box's
    // centre at 0.38 of the width, the target lies (0.5 − 0.38) × 2 = 0.24 to its right; with its
    // bottom 0.04 above the lower edge, the target lies 0.5 − 0.04 = 0.46 above that bottom.
    EXPECT_NEAR(camera.distance, 2.747, 1e-3);
    EXPECT_NEAR(camera.target[0], centre + 0.24, 1e-6);
    EXPECT_NEAR(camera.target[1], 0.1 + 0.5 * 0.92, 1e-6);
    EXPECT_EQ(camera.target[2], 0.7f);
    EXPECT_EQ(camera.yaw, 1.5707964f);
    EXPECT_EQ(camera.pitch, 0.0f);
    EXPECT_TRUE(orthographic);
    EXPECT_TRUE(line->starts_with("Camera side: levels 2 · finest box lo [40, 10, 10] size [100, 30, 30] (coarse "
                                  "cells, dx 0.0100 m, center [50, 0, 20]) · tunnel [400, 100, 80] · aspect 2.000 · "
                                  "half width 1.000 m · target ["))
        << *line;

    bool centred_orthographic = false;
    apply_camera_side(camera, centred_orthographic, *parse_camera_side("0.5, 0.5, 0.1"), d, 2.0);
    EXPECT_NEAR(camera.target[0], centre, 1e-6);
    // The box's bottom a tenth of the view's height (2 × 1 / 2) above its bottom edge.
    const double view_bottom = camera.target[1] - 1.0 / 2.0;
    EXPECT_NEAR(0.1 - view_bottom, 0.1, 1e-6);
}

TEST(CameraSide, NoLevelBoxLeavesTheCameraAlone) {
    ViewDomain d = with_finest_box();
    d.levels.clear();
    Camera camera;
    bool orthographic = false;
    // Without a box there is nothing to fit, so the camera and the projection flag must both keep
    // their values.
    EXPECT_FALSE(apply_camera_side(camera, orthographic, *parse_camera_side("0.5"), d, 1.0).has_value());
    EXPECT_EQ(camera, Camera{});
    EXPECT_FALSE(orthographic);
}

TEST(CameraSide, TheLineIsPrintedOnlyWhenItChanges) {
    testing::internal::CaptureStdout();
    // The last line is remembered between calls, so this test relies on a first text that no
    // earlier call in the process printed last.
    print_camera_side_once("Camera side: a");
    print_camera_side_once("Camera side: a");
    print_camera_side_once("Camera side: b");
    print_camera_side_once("Camera side: b");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Camera side: a\nCamera side: b\n");
}

}  // namespace
}  // namespace kestrum
