#include "app/view/camera.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kestrum {

namespace {

using Vec3 = std::array<float, 3>;

// Tangent of the horizontal half-angle of the view.
constexpr float kHalfWidth = 0.364f;

Vec3 sub(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
float dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
Vec3 cross(const Vec3& a, const Vec3& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
// A camera looking straight up or down gives a zero side vector instead of a division by zero.
Vec3 normalize(const Vec3& v) {
    const float length = std::max(std::sqrt(dot(v, v)), 1e-12f);
    return {v[0] / length, v[1] / length, v[2] / length};
}

Mat4 multiply(const Mat4& a, const Mat4& b) {
    Mat4 out{};
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r) {
            float sum = 0.0f;
            for (int k = 0; k < 4; ++k) sum += a[4 * k + r] * b[4 * c + k];
            out[4 * c + r] = sum;
        }
    return out;
}

// Right-handed look-at with world up (0, 1, 0): rows s, u, −f.
Mat4 look_at(const Vec3& eye, const Vec3& target) {
    const Vec3 f = normalize(sub(target, eye));
    const Vec3 s = normalize(cross(f, {0.0f, 1.0f, 0.0f}));
    const Vec3 u = cross(s, f);
    Mat4 m{};
    for (int c = 0; c < 3; ++c) {
        m[4 * c + 0] = s[c];
        m[4 * c + 1] = u[c];
        m[4 * c + 2] = -f[c];
    }
    m[12] = -dot(s, eye);
    m[13] = -dot(u, eye);
    m[14] = dot(f, eye);
    m[15] = 1.0f;
    return m;
}

Mat4 projection(const Camera& camera, float aspect, bool orthographic) {
    const float far = 20.0f * camera.size + camera.distance;
    Mat4 p{};
    if (orthographic) {
        // The half-width at every depth is the perspective one at the target.
        p[0] = 1.0f / (kHalfWidth * camera.distance);
        p[5] = aspect / (kHalfWidth * camera.distance);
        p[10] = -1.0f / (2.0f * far);
        p[14] = 0.5f;
        p[15] = 1.0f;
    } else {
        const float near = 0.01f * camera.size;
        p[0] = 1.0f / kHalfWidth;
        p[5] = aspect / kHalfWidth;
        p[10] = far / (near - far);
        p[11] = -1.0f;
        p[14] = near * far / (near - far);
    }
    return p;
}

}  // namespace

std::array<float, 3> camera_eye(const Camera& camera) {
    const float cp = std::cos(camera.pitch);
    return {camera.target[0] + camera.distance * cp * std::cos(camera.yaw),
            camera.target[1] + camera.distance * std::sin(camera.pitch),
            camera.target[2] + camera.distance * cp * std::sin(camera.yaw)};
}

Mat4 view_projection_matrix(const Camera& camera, float aspect, bool orthographic) {
    return multiply(projection(camera, aspect, orthographic), look_at(camera_eye(camera), camera.target));
}

float window_aspect(std::uint32_t width, std::uint32_t height) {
    return static_cast<float>(std::max<std::uint32_t>(width, 1)) / static_cast<float>(std::max<std::uint32_t>(height, 1));
}

float screen_extent_of_box(float base, const std::array<float, 3>& extents, const Mat4& view_proj) {
    if (!(base > 0.0f)) return 0.0f;
    float min_x = std::numeric_limits<float>::infinity(), max_x = -min_x;
    float min_y = min_x, max_y = -min_x;
    for (int corner = 0; corner < 8; ++corner) {
        const Vec3 p{(corner & 1 ? 0.5f : -0.5f) * extents[0], (corner & 2 ? 0.5f : -0.5f) * extents[1],
                     (corner & 4 ? 0.5f : -0.5f) * extents[2]};
        const auto row = [&](int r) { return view_proj[r] * p[0] + view_proj[4 + r] * p[1] + view_proj[8 + r] * p[2] + view_proj[12 + r]; };
        // Corners behind the camera are divided by a tiny w rather than skipped.
        const float w = std::max(row(3), 0.001f);
        const float x = row(0) / w;
        const float y = row(1) / w;
        if (!std::isnan(x)) {
            min_x = std::min(min_x, x);
            max_x = std::max(max_x, x);
        }
        if (!std::isnan(y)) {
            min_y = std::min(min_y, y);
            max_y = std::max(max_y, y);
        }
    }
    const float e = std::max((max_x - min_x) / 2.0f, (max_y - min_y) / 2.0f);
    return std::clamp(base * std::min(e / 0.8f, 1.0f), 0.25f, 16.0f);
}

}  // namespace kestrum
