#pragma once
// How the viewport's 2D overlays take a point of the 3D view to the screen: the window's
// rectangle in GUI points, the projection of a view-space point through the camera's matrix,
// and the rim points of the 48-segment circles the wheel outlines are drawn with.
#include <imgui.h>

#include <array>
#include <optional>

#include "app/view/camera.hpp"

namespace kestrum {

// A rectangle of the GUI in points.
struct ScreenRect {
    ImVec2 min{};
    ImVec2 max{};
};

// The rectangle with each edge snapped to the nearest multiple of 1/32 point.
ScreenRect snapped_screen_rect(ImVec2 min, ImVec2 max);

// The current GUI context's window content rectangle, snapped.
ScreenRect window_screen_rect();

// The screen point of view-space point `p`: clip = M · (p, 1); none when clip.w ≤ 0 (behind
// the camera, or not a number); otherwise (c.x + W/2 · x/w, c.y − H/2 · y/w) with c the
// rectangle's centre and W × H its size. No depth test: points beyond the near or far plane
// still project.
std::optional<ImVec2> project_view_point(const Mat4& view_proj, const ScreenRect& rect, const Vec3f& p);

// One face circle of a wheel: its centre, unit axis and the two unit vectors across it (view
// space, double precision), its radius and the face's offset along the axis, with the
// projection it is drawn through.
struct Circle48 {
    const Mat4* view_proj = nullptr;
    ScreenRect rect{};
    std::array<double, 3> centre{};
    std::array<double, 3> axis{};
    std::array<double, 3> b1{};
    std::array<double, 3> b2{};
    double radius = 0.0;
    double offset = 0.0;
};

// Rim point k (0 … 48, where 48 closes the circle at the point of 0): the point
// C + offset × axis + radius × (cos θ × b1 + sin θ × b2), θ = 2π k / 48, computed in double
// precision and projected as project_view_point does. A point behind the camera gives none
// and sets `behind`.
std::optional<ImVec2> paint_circle48(bool& behind, const Circle48& circle, int k);

}  // namespace kestrum
