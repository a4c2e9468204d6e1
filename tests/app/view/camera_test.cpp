// The orbit camera's view-projection matrix, checked by projecting points whose clip-space
// coordinates follow by hand from the camera's definition.
#include "app/view/camera.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <numbers>

namespace kestrum {
namespace {

using Vec4 = std::array<float, 4>;

Vec4 project(const Mat4& m, float x, float y, float z) {
    Vec4 clip{};
    for (int r = 0; r < 4; ++r) clip[r] = m[r] * x + m[4 + r] * y + m[8 + r] * z + m[12 + r];
    return clip;
}

// Looking along −x from (4, 0, 0): view x is world −z, view y is world y, view depth 4 − x.
Camera side_camera() {
    Camera c;
    c.yaw = 0.0f;
    c.pitch = 0.0f;
    c.distance = 4.0f;
    c.target = {0.0f, 0.0f, 0.0f};
    c.size = 1.0f;
    return c;
}

TEST(CameraEye, SitsAtDistanceAlongYawAndPitch) {
    struct Case {
        float yaw, pitch;
        std::array<float, 3> eye;
    };
    const float half_pi = std::numbers::pi_v<float> / 2;
    const Case cases[] = {
        {0.0f, 0.0f, {1.0f + 4.0f, 2.0f, 3.0f}},
        {half_pi, 0.0f, {1.0f, 2.0f, 3.0f + 4.0f}},
        {0.0f, half_pi, {1.0f, 2.0f + 4.0f, 3.0f}},
    };
    for (const Case& c : cases) {
        Camera camera = side_camera();
        camera.yaw = c.yaw;
        camera.pitch = c.pitch;
        camera.target = {1.0f, 2.0f, 3.0f};
        const auto eye = camera_eye(camera);
        for (int a = 0; a < 3; ++a) EXPECT_NEAR(eye[a], c.eye[a], 1e-5f) << "yaw " << c.yaw << " pitch " << c.pitch;
    }
}

TEST(ViewProjection, PerspectiveScalesXByTheFixedHalfAngleAndYByTheAspect) {
    // 1600 × 800 pixels: aspect 2. The point sits one unit right of and above the view axis at depth 4.
    const Mat4 m = view_projection_matrix(side_camera(), window_aspect(1600, 800), false);
    const Vec4 clip = project(m, 0.0f, 1.0f, -1.0f);
    EXPECT_NEAR(clip[0], 2.7472527f, 1e-5f);
    EXPECT_NEAR(clip[1], 5.4945054f, 1e-5f);
    EXPECT_NEAR(clip[3], 4.0f, 1e-5f);
    // The target lies in the middle of the view.
    const Vec4 target = project(m, 0.0f, 0.0f, 0.0f);
    EXPECT_NEAR(target[0], 0.0f, 1e-6f);
    EXPECT_NEAR(target[1], 0.0f, 1e-6f);
}

TEST(ViewProjection, PerspectiveDepthRunsFromNearToFar) {
    // Size 1, distance 4: near 0.01, far 20 × 1 + 4 = 24, measured from the eye at x = 4.
    const Mat4 m = view_projection_matrix(side_camera(), 1.0f, false);
    struct Case {
        float x;
        float depth;
    };
    for (const Case c : {Case{4.0f - 0.01f, 0.0f}, Case{4.0f - 24.0f, 1.0f}}) {
        const Vec4 clip = project(m, c.x, 0.0f, 0.0f);
        EXPECT_NEAR(clip[2] / clip[3], c.depth, 1e-4f) << "x " << c.x;
    }
}

TEST(ViewProjection, OrthographicShowsTheTargetsHalfWidthAtEveryDepth) {
    Camera camera = side_camera();
    camera.distance = 10.0f;
    const Mat4 m = view_projection_matrix(camera, 1.0f, true);
    // 3.64 view units beside the target reach the edge, near and far alike.
    for (const float x : {0.0f, 5.0f, -5.0f}) {
        const Vec4 clip = project(m, x, 3.64f, -3.64f);
        EXPECT_NEAR(clip[0] / clip[3], 1.0f, 1e-5f) << "x " << x;
        EXPECT_NEAR(clip[1] / clip[3], 1.0f, 1e-5f) << "x " << x;
    }
    // Depth spans view z from +far to −far: the target (view z −10, far 30) at 10 / 60 + 0.5.
    EXPECT_NEAR(project(m, 0.0f, 0.0f, 0.0f)[2], 10.0f / 60.0f + 0.5f, 1e-6f);
}

TEST(ViewProjection, AWindowOfNoHeightCountsAsOnePixelHigh) {
    EXPECT_EQ(window_aspect(1600, 0), 1600.0f);
    EXPECT_EQ(window_aspect(0, 800), 1.0f / 800.0f);
}

TEST(ViewProjection, AnEyeOnTheTargetGivesAFiniteMatrix) {
    Camera camera = side_camera();
    camera.distance = 0.0f;
    for (const float v : view_projection_matrix(camera, 1.0f, false)) EXPECT_TRUE(std::isfinite(v));
}

TEST(ScreenExtentOfBox, ScalesTheBaseByHowMuchOfTheViewTheBoxFills) {
    const Mat4 identity{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    struct Case {
        float base;
        std::array<float, 3> extents;
        float size;
    };
    const Case cases[] = {
        {2.0f, {2.0f, 2.0f, 2.0f}, 2.0f},    // fills the view
        {2.0f, {0.4f, 0.1f, 0.1f}, 0.5f},    // larger half extent 0.2
        {2.0f, {0.1f, 0.4f, 0.3f}, 0.5f},    // the larger of the two screen axes counts
        {2.0f, {1.6f, 0.0f, 0.0f}, 2.0f},    // 80 % of the half-size is enough
        {100.0f, {2.0f, 2.0f, 2.0f}, 16.0f},  // at most 16
        {2.0f, {0.0f, 0.0f, 0.0f}, 0.25f},   // at least 0.25
        {0.0f, {2.0f, 2.0f, 2.0f}, 0.0f},
        {-3.0f, {2.0f, 2.0f, 2.0f}, 0.0f},
    };
    for (const Case& c : cases)
        EXPECT_FLOAT_EQ(screen_extent_of_box(c.base, c.extents, identity), c.size)
            << c.base << " (" << c.extents[0] << ", " << c.extents[1] << ", " << c.extents[2] << ")";
    // A camera twice as far sees a box half as large: w divides.
    Mat4 far = identity;
    far[15] = 2.0f;
    EXPECT_FLOAT_EQ(screen_extent_of_box(2.0f, {0.8f, 0.8f, 0.8f}, far), 0.5f);
    // Corners behind the camera are divided by 0.001 and make the box fill the view.
    Mat4 behind = identity;
    behind[11] = 1.0f;  // w = z
    behind[15] = 0.0f;
    EXPECT_FLOAT_EQ(screen_extent_of_box(4.0f, {0.2f, 0.2f, 0.2f}, behind), 4.0f);
}

}  // namespace
}  // namespace kestrum
