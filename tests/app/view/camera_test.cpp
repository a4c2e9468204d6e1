// The orbit camera's view-projection matrix, checked by projecting points whose clip-space
// coordinates follow by hand from the camera's definition.
#include "app/view/camera.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <numbers>
#include <span>
#include <vector>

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

TEST(CameraBasis, RightUpAndForwardOfTheOrbitCamera) {
    struct Case {
        float yaw, pitch;
        Vec3f right, up, forward;
    };
    const float c = std::cos(0.5f), s = std::sin(0.5f);
    const Case cases[] = {
        // Looking along −x from the +x side: right is −z.
        {0.0f, 0.0f, {0, 0, -1}, {0, 1, 0}, {-1, 0, 0}},
        // From the +z side (yaw π/2) looking along −z: right is +x.
        {std::numbers::pi_v<float> / 2, 0.0f, {1, 0, 0}, {0, 1, 0}, {0, 0, -1}},
        // Pitched 0.5 up over +x: forward dips, up leans towards the target.
        {0.0f, 0.5f, {0, 0, -1}, {-s, c, 0}, {-c, -s, 0}},
    };
    for (const Case& k : cases) {
        const CameraBasis b = camera_basis(k.yaw, k.pitch);
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(b.right[i], k.right[i], 1e-6f) << k.yaw << " " << k.pitch << " right " << i;
            EXPECT_NEAR(b.up[i], k.up[i], 1e-6f) << k.yaw << " " << k.pitch << " up " << i;
            EXPECT_NEAR(b.forward[i], k.forward[i], 1e-6f) << k.yaw << " " << k.pitch << " forward " << i;
        }
    }
}

TEST(CameraBasis, LookingStraightDownStaysFiniteAndAZeroSideVectorStaysZero) {
    for (const float pitch : {std::numbers::pi_v<float> / 2, -std::numbers::pi_v<float> / 2}) {
        // cos(π/2) in single precision is about −4.4e-8, not 0: the basis stays finite.
        const CameraBasis b = camera_basis(0.3f, pitch);
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(std::isfinite(b.right[i]) && std::isfinite(b.up[i])) << pitch;
        EXPECT_NEAR(std::fabs(b.forward[1]), 1.0f, 1e-6f);
        EXPECT_NEAR(dot(b.right, b.forward), 0.0f, 1e-6f);
    }
    // With cos pitch exactly 0 the side vector is zero, and so is up = right × forward.
    const Vec3f forward{0.0f, -1.0f, 0.0f};
    const Vec3f right = normalize(cross(forward, {0.0f, 1.0f, 0.0f}));
    EXPECT_EQ(right, (Vec3f{0, 0, 0}));
    EXPECT_EQ(cross(right, forward), (Vec3f{0, 0, 0}));
}

// The closed unit cube [0, 1]³ as twelve triangles.
std::vector<Triangle> unit_cube() {
    const auto quad = [](Vec3f a, Vec3f b, Vec3f c, Vec3f d) {
        return std::array<Triangle, 2>{Triangle{{a, b, c}}, Triangle{{a, c, d}}};
    };
    std::vector<Triangle> out;
    for (const auto& q : {quad({0, 0, 0}, {0, 1, 0}, {1, 1, 0}, {1, 0, 0}), quad({0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}),
                          quad({0, 0, 0}, {0, 0, 1}, {0, 1, 1}, {0, 1, 0}), quad({1, 0, 0}, {1, 1, 0}, {1, 1, 1}, {1, 0, 1}),
                          quad({0, 0, 0}, {1, 0, 0}, {1, 0, 1}, {0, 0, 1}), quad({0, 1, 0}, {0, 1, 1}, {1, 1, 1}, {1, 1, 0})})
        out.insert(out.end(), q.begin(), q.end());
    return out;
}

TEST(PointInsideModel, CountsCrossingsAlongPlusX) {
    const auto cube = unit_cube();
    struct Case {
        const char* name;
        Vec3f point;
        bool inside;
    };
    const Case cases[] = {
        {"centre: one crossing", {0.5f, 0.4f, 0.3f}, true},
        {"before the cube: two crossings", {-2.0f, 0.4f, 0.3f}, false},
        {"behind the cube: none", {3.0f, 0.4f, 0.3f}, false},
        {"beside the cube: none", {0.5f, 2.0f, 0.3f}, false},
        // A crossing closer than 1e-5 along the ray does not count.
        {"on the far face", {1.0f, 0.4f, 0.3f}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(point_inside_model(c.point, cube), c.inside) << c.name;
    EXPECT_FALSE(point_inside_model({0.5f, 0.5f, 0.5f}, {}));
}

TEST(PointInsideModel, ARayThroughASharedEdgeCountsBothTriangles) {
    // The ray from (−1, 0.5, 0.5) meets the face x = 0 on the diagonal both triangles share:
    // two crossings, so a point before a single face counts as outside.
    const Triangle a{{Vec3f{0, 0, 0}, Vec3f{0, 1, 1}, Vec3f{0, 0, 1}}};
    const Triangle b{{Vec3f{0, 0, 0}, Vec3f{0, 1, 0}, Vec3f{0, 1, 1}}};
    const std::vector<Triangle> face{a, b};
    EXPECT_FALSE(point_inside_model({-1.0f, 0.5f, 0.5f}, face));
    EXPECT_TRUE(point_inside_model({-1.0f, 0.25f, 0.5f}, std::span(&a, 1)));
}

}  // namespace
}  // namespace kestrum
