#include "app/view/viewport.hpp"

#include <cmath>
#include <numbers>

namespace kestrum {
namespace {

float snap(float v) { return std::round(v * 32.0f) / 32.0f; }

}  // namespace

ScreenRect snapped_screen_rect(ImVec2 min, ImVec2 max) {
    return {{snap(min.x), snap(min.y)}, {snap(max.x), snap(max.y)}};
}

ScreenRect window_screen_rect() {
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    const ImVec2 min = viewport->Pos;
    return snapped_screen_rect(min, ImVec2(min.x + viewport->Size.x, min.y + viewport->Size.y));
}

std::optional<ImVec2> project_view_point(const Mat4& m, const ScreenRect& rect, const Vec3f& p) {
    const auto row = [&](int r) { return m[r] * p[0] + m[4 + r] * p[1] + m[8 + r] * p[2] + m[12 + r]; };
    const float w = row(3);
    if (!(w > 0.0f)) return std::nullopt;
    const float cx = (rect.min.x + rect.max.x) * 0.5f;
    const float cy = (rect.min.y + rect.max.y) * 0.5f;
    const float half_w = (rect.max.x - rect.min.x) * 0.5f;
    const float half_h = (rect.max.y - rect.min.y) * 0.5f;
    return ImVec2(cx + half_w * (row(0) / w), cy - half_h * (row(1) / w));
}

std::optional<ImVec2> paint_circle48(bool& behind, const Circle48& circle, int k) {
    // Point 48 is point 0 again, exactly, so that the circle closes.
    const double theta = 2.0 * std::numbers::pi * static_cast<double>(k % 48) / 48.0;
    const double c = std::cos(theta), s = std::sin(theta);
    Vec3f p;
    for (int i = 0; i < 3; ++i) {
        const double v = circle.centre[i] + circle.offset * circle.axis[i] +
                         circle.radius * (c * circle.b1[i] + s * circle.b2[i]);
        p[i] = static_cast<float>(v);
    }
    auto screen = project_view_point(*circle.view_proj, circle.rect, p);
    if (!screen) behind = true;
    return screen;
}

}  // namespace kestrum
