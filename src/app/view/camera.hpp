#pragma once
// The orbit camera of the 3D view and the view-projection matrix every 3D pass, overlay and
// pick uses. View space is right-handed with y up: x along the flow, z across.
#include <array>
#include <cmath>
#include <cstdint>
#include <span>

#include "core/triangle.hpp"

namespace kestrum {

struct Camera {
    float yaw = -0.75f;    // around the vertical axis, radians
    float pitch = 0.38f;   // elevation, radians
    float distance = 2.6f;  // eye to target, view units
    std::array<float, 3> target{};
    float size = 1.0f;  // size of what is shown; sets the depth range

    friend bool operator==(const Camera&, const Camera&) = default;
};

// Single-precision vectors of view space, and the arithmetic the camera, the picks and the
// overlays share.
using Vec3f = std::array<float, 3>;

inline Vec3f sub(const Vec3f& a, const Vec3f& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
inline float dot(const Vec3f& a, const Vec3f& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
inline Vec3f cross(const Vec3f& a, const Vec3f& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
// A zero vector stays zero: the length is floored at 1e-12 before the division.
inline Vec3f normalize(const Vec3f& v) {
    const float length = std::fmax(std::sqrt(dot(v, v)), 1e-12f);
    return {v[0] / length, v[1] / length, v[2] / length};
}

// Column-major 4 × 4 (element (row r, column c) at 4c + r), the layout of a WGSL mat4x4f.
using Mat4 = std::array<float, 16>;

// The eye: target + distance × (cos pitch cos yaw, sin pitch, cos pitch sin yaw).
std::array<float, 3> camera_eye(const Camera& camera);

// View space to clip space, depth 0 at the near plane and 1 at the far plane. The horizontal
// half-angle has tangent 0.364 whatever the window's shape.
Mat4 view_projection_matrix(const Camera& camera, float aspect, bool orthographic);

// max(width, 1) / max(height, 1) of a window in pixels.
float window_aspect(std::uint32_t width, std::uint32_t height);

// An on-screen size `base` scaled by how much of the view a box of full extents `extents`,
// centred on the view-space origin, fills under `view_proj`: the full size while the box
// spans 80 % of the view's half-size or more, less as it looks smaller, kept within
// 0.25 … 16; 0 for a base of 0 or less.
float screen_extent_of_box(float base, const std::array<float, 3>& extents, const Mat4& view_proj);

// Moves the target within the view plane so that the scene follows a pointer movement of
// (dx, dy) pixels (y down) in a view `height` pixels high (0 counts as 1). A view straight
// down or up has no right vector: the target stays.
void camera_pan(Camera& camera, float dx, float dy, float height);

// Moves the eye towards the target (positive `amount`) or away from it: the distance times
// e^(−0.1 amount), kept within 0.05 … 40 times the camera's size.
void camera_zoom(Camera& camera, float amount);

// A direction to look from: the orbit camera's yaw and pitch.
struct CameraAngles {
    float yaw = 0.0f;
    float pitch = 0.0f;
    friend bool operator==(const CameraAngles&, const CameraAngles&) = default;
};

// The orbit camera's right, up and forward vectors for a yaw and a pitch: forward points from
// the eye to the target, right = forward × (0, 1, 0) normalised, up = right × forward (not
// normalised again). Looking straight up or down gives zero right and up vectors.
struct CameraBasis {
    Vec3f right{};
    Vec3f up{};
    Vec3f forward{};
};
CameraBasis camera_basis(float yaw, float pitch);

// Whether `point` lies inside the closed surface of `triangles` (view space): an odd number of
// crossings of the ray from the point along +x. Every triangle is tested; an empty list is
// outside.
bool point_inside_model(const Vec3f& point, std::span<const Triangle> triangles);

}  // namespace kestrum
