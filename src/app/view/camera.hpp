#pragma once
// The orbit camera of the 3D view and the view-projection matrix every 3D pass, overlay and
// pick uses. View space is right-handed with y up: x along the flow, z across.
#include <array>
#include <cstdint>

namespace kestrum {

struct Camera {
    float yaw = -0.75f;    // around the vertical axis, radians
    float pitch = 0.38f;   // elevation, radians
    float distance = 2.6f;  // eye to target, view units
    std::array<float, 3> target{};
    float size = 1.0f;  // size of what is shown; sets the depth range

    friend bool operator==(const Camera&, const Camera&) = default;
};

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

}  // namespace kestrum
