/*
 * Turns the orbit camera's yaw, pitch, distance and target into matrices, and answers questions
 * about what the view shows. camera_eye is the common starting point: the view-projection matrix
 * and panning both derive their axes from the eye it returns. Panning and zooming change only the
 * target or the distance, so matrices must be built again afterwards. Matrices are column-major
 * and act on column vectors.
 */
#include "app/view/camera.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kestrum {

namespace {

// Tangent of the horizontal half-angle of the view.
constexpr float kHalfWidth = 0.364f;

// Column c of the result is a applied to column c of b, so in a product the right-hand matrix acts
// on a point first.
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
Mat4 look_at(const Vec3f& eye, const Vec3f& target) {
    const Vec3f f = normalize(sub(target, eye));
    // When f is vertical the cross product is zero; normalize keeps it zero, and u becomes zero as
    // well.
    const Vec3f s = normalize(cross(f, {0.0f, 1.0f, 0.0f}));
    const Vec3f u = cross(s, f);
    Mat4 m{};
    for (int c = 0; c < 3; ++c) {
        m[4 * c + 0] = s[c];
        m[4 * c + 1] = u[c];
        m[4 * c + 2] = -f[c];
    }
    // These terms bring the eye to the origin. The third has the opposite sign because its row is
    // −f, which puts points ahead of the eye at negative z.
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
        // Multiplying by width over height makes a unit equally long in both directions. At
        // distance 2.6 the half-width is 0.9464, and with aspect 2 the half-height is 0.4732.
        p[5] = aspect / (kHalfWidth * camera.distance);
        // Depth runs from 0 at z = +far to 1 at z = −far with the eye at 0.5, so geometry behind
        // the eye is drawn too.
        p[10] = -1.0f / (2.0f * far);
        p[14] = 0.5f;
        p[15] = 1.0f;
    } else {
        const float near = 0.01f * camera.size;
        p[0] = 1.0f / kHalfWidth;
        p[5] = aspect / kHalfWidth;
        // At z = −near the two terms cancel to depth 0; at z = −far they give far, which the
        // division by w = far turns into 1.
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
    // Written as a negated comparison so that a NaN base also gives 0.
    if (!(base > 0.0f)) return 0.0f;
    // The ranges start inverted, so the first usable corner sets both ends. If none is usable, e
    // is minus infinity and the clamp returns 0.25.
    float min_x = std::numeric_limits<float>::infinity(), max_x = -min_x;
    float min_y = min_x, max_y = -min_x;
    for (int corner = 0; corner < 8; ++corner) {
        // The bits of corner pick the signs: 5 is +x, −y, +z.
        const Vec3f p{(corner & 1 ? 0.5f : -0.5f) * extents[0], (corner & 2 ? 0.5f : -0.5f) * extents[1],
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
    // Half the clip-space span: a box from −0.4 to 0.4 gives e = 0.4 and so half of base.
    const float e = std::max((max_x - min_x) / 2.0f, (max_y - min_y) / 2.0f);
    return std::clamp(base * std::min(e / 0.8f, 1.0f), 0.25f, 16.0f);
}

CameraBasis camera_basis(float yaw, float pitch) {
    const float cy = std::cos(yaw), sy = std::sin(yaw);
    const float cp = std::cos(pitch), sp = std::sin(pitch);
    CameraBasis basis;
    // The exact opposite of the offset camera_eye adds to the target.
    basis.forward = {-cp * cy, -sp, -cp * sy};
    basis.right = normalize(cross(basis.forward, {0.0f, 1.0f, 0.0f}));
    basis.up = cross(basis.right, basis.forward);
    return basis;
}

void camera_pan(Camera& camera, float dx, float dy, float height) {
    const Vec3f eye = camera_eye(camera);
    const Vec3f forward = normalize(sub(camera.target, eye));
    const Vec3f right = normalize(cross(forward, {0.0f, 1.0f, 0.0f}));
    const Vec3f up = cross(right, forward);
    // The view units one pixel covers at the target's distance.
    const float per_pixel = 2.0f * camera.distance * kHalfWidth / std::max(height, 1.0f);
    // Dragging right moves the target left, and dragging down moves it up, so the scene goes with
    // the pointer.
    for (int i = 0; i < 3; ++i) camera.target[i] += per_pixel * (dy * up[i] - dx * right[i]);
}

void camera_zoom(Camera& camera, float amount) {
    const float lo = 0.05f * camera.size;
    const float hi = 40.0f * camera.size;
    // An amount of 1 takes 2.6 to about 2.35, and −1 takes it back unless a limit was hit.
    camera.distance = std::min(hi, std::max(lo, camera.distance * std::exp(-0.1f * amount)));
}

bool point_inside_model(const Vec3f& point, std::span<const Triangle> triangles) {
    if (triangles.empty()) return false;
    // The ray's length is what adding 10000 to x gives in single precision.
    const Vec3f d{(point[0] + 10000.0f) - point[0], 0.0f, 0.0f};
    std::size_t crossings = 0;
    for (const Triangle& t : triangles) {
        const Vec3f e1 = sub(t.v[1], t.v[0]);
        const Vec3f e2 = sub(t.v[2], t.v[0]);
        const Vec3f q = cross(d, e2);
        // Near zero when the ray runs parallel to the triangle or the triangle has no area;
        // skipping these avoids dividing by almost nothing.
        const float det = dot(e1, q);
        if (std::fabs(det) < 1e-12f) continue;
        const float inv = 1.0f / det;
        const Vec3f s = sub(point, t.v[0]);
        const float u = dot(s, q) * inv;
        // u and v are the hit's weights for the second and third vertex; the hit is within the
        // triangle when neither is negative and their sum is at most 1.
        if (u < 0.0f || u > 1.0f) continue;
        const Vec3f r = cross(s, e1);
        const float v = dot(d, r) * inv;
        if (v < 0.0f || u + v > 1.0f) continue;
        // t is in units of the ray, so crossings nearer than 1e-5 along it do not count.
        if (dot(e2, r) * inv > 1e-9f) ++crossings;
    }
    return crossings % 2 == 1;
}

}  // namespace kestrum
