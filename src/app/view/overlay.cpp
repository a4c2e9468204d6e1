/*
 * Draws the flat overlays on the 3D view through Dear ImGui: orientation marks, the slice's
 * outline and drag arrow, wheel outlines and the colour legend. Each overlay first computes plain
 * geometry or text from the camera matrix, the domain and the settings, then a paint function
 * turns that into draw calls. Outline, arrow and wheels go to the background list through
 * background_layer(), whose clip rectangle must be popped again; marks and legend live in windows
 * held between begin_area() and end_area(). Input flows back as a return value (chosen camera
 * angles, a legend click) or, for the arrow, straight into `settings.position`.
 */
#include "app/view/overlay.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <numbers>

#include "app/panels/number_text.hpp"
#include "app/panels/panels.hpp"
#include "app/view/slice_palettes.hpp"
#include "geometry/vec3.hpp"

namespace kestrum {
namespace {

// The overlays' own areas: fixed, never moved, never raised above the panels, no frame.
constexpr ImGuiWindowFlags kAreaFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground |
                                        ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                                        ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav |
                                        ImGuiWindowFlags_NoBringToFrontOnFocus;

constexpr ImU32 kWhite = IM_COL32(255, 255, 255, 255);

// An area at a fixed place and size with no padding, outline or minimum size; ends with
// end_area().
void begin_area(const char* id, ImVec2 min, ImVec2 size, ImGuiWindowFlags extra = 0) {
    // Position and size apply to the next Begin(), so both have to be set before it.
    ImGui::SetNextWindowPos(min);
    ImGui::SetNextWindowSize(size);
    // The three pushes stay in force until end_area(), which pops exactly three; a push added or
    // removed here needs the count changed there.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowMinSize, ImVec2(0, 0));
    ImGui::Begin(id, nullptr, kAreaFlags | extra);
}

// End() is due whatever Begin() returned, which is why begin_area() ignores its result; the styles
// are popped once the window is closed.
void end_area() {
    ImGui::End();
    ImGui::PopStyleVar(3);
}

}  // namespace

// `align` is the share of the text's own size that lies left of and above the anchor: (0, 0) hangs
// it from its top left corner, (0.5, 0.5) centres it, (1, 0.5) ends it at the anchor. A text 40
// points wide with align.x = 1 at anchor.x = 100 starts at 60.
void anchored_text(ImDrawList& list, int size, ImVec2 anchor, ImVec2 align, ImU32 colour, std::string_view text) {
    ImFont* font = panel_font(size);
    const float font_size = static_cast<float>(size);
    // The end pointer goes along to both calls because a string_view need not end in a null
    // character.
    const char* begin = text.data();
    const char* end = begin + text.size();
    const ImVec2 extent = font->CalcTextSizeA(font_size, FLT_MAX, 0.0f, begin, end);
    list.AddText(font, font_size, ImVec2(anchor.x - extent.x * align.x, anchor.y - extent.y * align.y), colour, begin,
                 end);
}

namespace {

// A polyline, solid or dashed (dash 4, gap 4), `width` points wide.
void stroke(ImDrawList& list, std::span<const ImVec2> points, ImU32 colour, bool dashed, float width) {
    if (!dashed) {
        list.AddPolyline(points.data(), static_cast<int>(points.size()), colour, ImDrawFlags_None, width);
        return;
    }
    // The dash pattern runs on around the corners, so the pieces come from the whole polyline and
    // not edge by edge.
    for (const auto& [a, b] : dashed_segments(points, 4.0f, 4.0f)) list.AddLine(a, b, colour, width);
}

// The background layer clipped to the window: beneath every panel and area.
ImDrawList& background_layer(const ScreenRect& window) {
    // The clip rectangle pushed here is left on the list for the caller's drawing; the caller pops
    // it when done, or it would clip whatever is drawn on this list later.
    ImDrawList& list = *ImGui::GetBackgroundDrawList();
    list.PushClipRect(window.min, window.max);
    return list;
}

// ---- marks ----

struct MarkRow {
    char label;
    Vec3f direction;
    ImU32 colour;
};
// The letters do not follow the view's own axes: Y lies along the view's −z and Z along its +y,
// the view's upward axis.
constexpr MarkRow kMarks[] = {
    {'X', {1.0f, 0.0f, 0.0f}, IM_COL32(230, 70, 80, 255)},
    {'Y', {0.0f, 0.0f, -1.0f}, IM_COL32(120, 200, 80, 255)},
    {'Z', {0.0f, 1.0f, 0.0f}, IM_COL32(70, 130, 240, 255)},
};
// Side of the square area. Its half, 58, has to hold the disc of radius 56 and the tips' click
// squares, which reach 38 + 9 = 47 along an axis.
constexpr float kMarksBox = 116.0f;
constexpr float kTipLength = 38.0f;
// In radians, about 89°: a camera sent to the upper or lower mark stops just short of the
// vertical.
constexpr float kPitchLimit = 1.553f;

// A float's place in the IEEE total order, as a signed integer.
std::int32_t total_order_key(float value) {
    // For a negative float a larger magnitude means larger bits, so its lower 31 bits are flipped
    // to reverse that order while the sign bit keeps it below the positives. −0.0 becomes −1, just
    // under +0.0 at 0. NaN gets a place too, so sorting by this key is always consistent.
    const auto bits = std::bit_cast<std::int32_t>(value);
    return bits < 0 ? bits ^ 0x7fffffff : bits;
}

// ---- legend ----

constexpr float kLegendWidth = 210.0f;
constexpr float kLegendHeight = 220.0f;
// The marks' area ends 10 + 116 = 126 points below the window's top, so the legend starts 2 points
// under it.
constexpr float kLegendTop = 128.0f;
constexpr float kBarWidth = 14.0f;
constexpr float kBarTopInBox = 40.0f;
constexpr float kBarBottomMargin = 6.0f;
// Bar positions from top to bottom, in multiples of the free stream speed here and in colour units
// for pressure. The first and last of each list are the bar's ends, so they go with `top` and
// `span` in legend_content().
constexpr float kSpeedTicks[] = {1.3f, 1.0f, 0.7f, 0.35f, 0.0f};
constexpr float kPressureTicks[] = {1.0f, 0.5f, 0.0f, -0.5f, -1.0f, -1.5f, -2.0f};

// Truncates instead of rounding: 0.5 gives 127, and 255 needs a full 1.
std::uint8_t channel_byte(float c) { return static_cast<std::uint8_t>(std::clamp(c, 0.0f, 1.0f) * 255.0f); }

// At 100 km/h the tick 0.7 reads "70 km/h · 0.7 U". `w` is formatted as a float, because widened
// to double it would print the digits of its rounding error.
std::string speed_tick_label(double speed_kmh, float w) {
    return fmt::format("{} km/h · {} U", fixed_decimals(speed_kmh * static_cast<double>(w), 0), w);
}

// The coefficient c = w / P that the tick at bar position w marks.
std::string pressure_tick_label(float w, float scale) {
    // `scale` must not be 0; legend_content() passes 1 or a positive scale. At a scale of 1 the
    // ticks print in their shortest form, as "+0.5"; otherwise two decimals keep quotients such as
    // 1/3 short.
    const float c = w / scale;
    std::string text = std::fabs(scale - 1.0f) < 0.001f ? fmt::format("{}", c) : fixed_decimals(c, 2);
    return c > 0.0f ? "+" + text : text;
}

}  // namespace

// Turns a colour premultiplied by its alpha into the straight alpha ImGui blends with. (13, 20,
// 33) at alpha 170 is scaled by 255/170 = 1.5 and rounded to (20, 30, 50). A channel above its
// alpha is capped at 255, and alpha 0 returns early since it would divide by zero.
ImU32 straight_colour(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
    if (a == 0) return IM_COL32(0, 0, 0, 0);
    const auto unmultiply = [a](std::uint8_t c) {
        return static_cast<std::uint32_t>(std::min(255.0, std::round(c * 255.0 / a)));
    };
    return IM_COL32(unmultiply(r), unmultiply(g), unmultiply(b), a);
}

// ---- orientation marks ----

std::array<AxisTip, 6> axis_mark_tips(ImVec2 centre, float yaw, float pitch) {
    // Turns both ends of each axis into screen positions by taking their parts along the camera's
    // right and up vectors, without perspective. The result is in painting order, not in the order
    // of kMarks, so callers go by `label` and `sign`.
    const CameraBasis basis = camera_basis(yaw, pitch);
    std::array<AxisTip, 6> tips;
    std::size_t n = 0;
    for (const MarkRow& row : kMarks) {
        for (const int sign : {1, -1}) {
            const float s = static_cast<float>(sign);
            const Vec3f d{s * row.direction[0], s * row.direction[1], s * row.direction[2]};
            // Screen y grows downwards, so the part along the camera's up vector is subtracted.
            tips[n++] = AxisTip{row.label,
                                sign,
                                d,
                                ImVec2(centre.x + kTipLength * dot(basis.right, d), centre.y - kTipLength * dot(basis.up, d)),
                                dot(basis.forward, d),
                                row.colour};
        }
    }
    // Tips are painted in this order, later ones over earlier ones. The sort is stable so that
    // tips of equal depth keep their table order and do not swap places.
    std::stable_sort(tips.begin(), tips.end(), [](const AxisTip& a, const AxisTip& b) {
        return total_order_key(a.depth) < total_order_key(b.depth);
    });
    return tips;
}

// Gives the angles that put the camera on the mark's side of its target. For Y+, d = (0, 0, −1),
// pitch is 0 and yaw atan2(−1, 0) = −π/2. For Z+, d = (0, 1, 0), the pitch asin(1) = 1.571 is cut
// to 1.553 and the yaw stays. The inner clamp keeps a component rounded past 1 from making asin
// return NaN.
CameraAngles angles_facing_mark(const Vec3f& d, float yaw) {
    const float pitch = std::clamp(std::asin(std::clamp(d[1], -1.0f, 1.0f)), -kPitchLimit, kPitchLimit);
    // Straight up or down the yaw is free: the camera keeps its own.
    if (std::fabs(d[1]) > 0.99f) return {yaw, pitch};
    return {std::atan2(d[2], d[0]), pitch};
}

// The area's right edge stays 40 points inside the window's, shifted by `x_offset`. In a window
// 1000 wide at the origin, with no offset, the centre is (1000 − 40 − 58, 10 + 58) = (902, 68).
ImVec2 axis_marks_centre(const ScreenRect& window, float x_offset) {
    const float right = window.max.x + x_offset - 40.0f;
    const float top = window.min.y + 10.0f;
    return ImVec2(right - kMarksBox / 2.0f, top + kMarksBox / 2.0f);
}

// Paints the marks and returns the angles of the one clicked in this frame, or nothing; moving the
// camera is left to the caller.
std::optional<CameraAngles> paint_axis_marks(float yaw, float pitch, float x_offset) {
    const ImVec2 c = axis_marks_centre(window_screen_rect(), x_offset);
    begin_area("##axis marks", ImVec2(c.x - kMarksBox / 2.0f, c.y - kMarksBox / 2.0f), ImVec2(kMarksBox, kMarksBox));
    ImDrawList& list = *ImGui::GetWindowDrawList();
    list.AddCircleFilled(c, 56.0f, straight_colour(13, 20, 33, 170), 64);
    const auto tips = axis_mark_tips(c, yaw, pitch);
    // All lines go first, in a pass of their own, so that none runs across a knob. Only the
    // positive ends get one.
    for (const AxisTip& t : tips) {
        if (t.sign > 0) list.AddLine(c, t.tip, t.colour, 2.0f);
    }
    std::optional<CameraAngles> chosen;
    for (const AxisTip& t : tips) {
        // Letter and sign together give each of the six buttons its own id within the area, as in
        // "X+" and "X-"; two buttons sharing an id would share their click state.
        const char id[] = {t.label, t.sign > 0 ? '+' : '-', '\0'};
        ImGui::SetCursorScreenPos(ImVec2(t.tip.x - 9.0f, t.tip.y - 9.0f));
        const bool clicked = ImGui::InvisibleButton(id, ImVec2(18.0f, 18.0f));
        if (t.sign > 0) {
            list.AddCircleFilled(t.tip, 8.0f, t.colour, 24);
            const char label[] = {t.label, '\0'};
            anchored_text(list, 10, t.tip, ImVec2(0.5f, 0.5f), kWhite, label);
        } else {
            list.AddCircle(t.tip, 7.0f, t.colour, 24, 1.5f);
        }
        if (clicked) chosen = angles_facing_mark(t.direction, yaw);
    }
    end_area();
    return chosen;
}

// ---- section outline ----

std::optional<ImVec2> project_slice_point(bool& failed, const Mat4& view_proj, const ScreenRect& rect,
                                          const Vec3f& corner) {
    // `failed` is set but never cleared, so one flag can collect the outcome of several corners;
    // the caller starts it at false.
    auto screen = project_view_point(view_proj, rect, corner);
    if (!screen) failed = true;
    return screen;
}

std::array<Vec3f, 5> section_outline_corners(const ViewDomain& domain, std::string_view plane, double position) {
    // Plane "1" is normal to y, "2" to x, and any other value to z. `u` and `v` are the two
    // remaining axes in cyclic order. normal_axis() holds the same mapping for the arrow; the two
    // must agree or the arrow leaves the outlined plane.
    const int a = plane == "1" ? 1 : plane == "2" ? 0 : 2;
    const int u = (a + 1) % 3;
    const int v = (a + 2) % 3;
    const double h = domain.scale;
    std::array<double, 3> low{}, high{};
    for (int k = 0; k < 3; ++k) {
        // Cells become view coordinates by subtracting the origin and multiplying by the scale,
        // the same conversion for the box and for the slice.
        low[k] = -domain.origin[k] * h;
        high[k] = (static_cast<double>(domain.dims[k]) - domain.origin[k]) * h;
    }
    // Mirrored at the symmetry plane the tunnel reaches as far below z = 0 as the grid is wide.
    if (domain.symmetric) low[2] = -static_cast<double>(domain.dims[2]) * h;
    // `position` counts in lengths of `cells_per_d` cells. With position 2, 20 cells per length,
    // origin 10 and scale 0.05 the plane lies at (40 − 10) × 0.05 = 1.5.
    const double on_plane = (position * domain.cells_per_d - domain.origin[a]) * h;
    // The fifth corner repeats the first to close the outline; the first four alone form the
    // filled quad.
    const std::array<std::array<double, 2>, 5> uv{{{low[u], low[v]},
                                                    {high[u], low[v]},
                                                    {high[u], high[v]},
                                                    {low[u], high[v]},
                                                    {low[u], low[v]}}};
    std::array<Vec3f, 5> corners{};
    for (std::size_t i = 0; i < uv.size(); ++i) {
        corners[i][a] = static_cast<float>(on_plane);
        corners[i][u] = static_cast<float>(uv[i][0]);
        corners[i][v] = static_cast<float>(uv[i][1]);
    }
    return corners;
}

// All or nothing: if one corner cannot be projected the outline is dropped, since its entry in
// `points` would still be (0, 0) and pull the quad towards the screen's corner.
std::optional<std::array<ImVec2, 5>> section_outline_points(const ViewDomain& domain, const Mat4& view_proj,
                                                            std::string_view plane, double position,
                                                            const ScreenRect& rect) {
    bool failed = false;
    std::array<ImVec2, 5> points{};
    const auto corners = section_outline_corners(domain, plane, position);
    for (std::size_t i = 0; i < corners.size(); ++i) {
        if (auto p = project_slice_point(failed, view_proj, rect, corners[i])) points[i] = *p;
    }
    if (failed) return std::nullopt;
    return points;
}

void paint_section_outline(const ViewDomain& domain, const Mat4& view_proj, std::string_view plane, double position) {
    const ScreenRect window = window_screen_rect();
    const auto points = section_outline_points(domain, view_proj, plane, position, window);
    if (!points) return;
    ImDrawList& list = background_layer(window);
    list.AddConvexPolyFilled(points->data(), 4, straight_colour(13, 19, 24, 28));
    list.AddPolyline(points->data(), 5, straight_colour(157, 173, 188, 200), ImDrawFlags_None, 1.5f);
    list.PopClipRect();
}

// ---- slice arrow ----

namespace {

// The arrow's colours: normal and highlighted.
struct ArrowColours {
    // `a` fills one half of the shaft and the dot at the base, `b` the shaft's other half, `c` the
    // ellipse at the head's foot, `d` and `e` the head's two halves. The differing shades make the
    // flat arrow look round.
    ImU32 a, b, c, d, e;
};
constexpr ArrowColours kArrowNormal{IM_COL32(217, 222, 231, 255), IM_COL32(154, 164, 181, 255),
                                    IM_COL32(141, 151, 168, 255), IM_COL32(255, 255, 255, 255),
                                    IM_COL32(184, 192, 204, 255)};
constexpr ArrowColours kArrowHot{IM_COL32(255, 212, 122, 255), IM_COL32(217, 164, 58, 255),
                                 IM_COL32(184, 131, 42, 255), IM_COL32(255, 212, 122, 255),
                                 IM_COL32(217, 164, 58, 255)};

ImVec2 plus(ImVec2 a, ImVec2 b) { return ImVec2(a.x + b.x, a.y + b.y); }
ImVec2 minus(ImVec2 a, ImVec2 b) { return ImVec2(a.x - b.x, a.y - b.y); }
ImVec2 times(ImVec2 a, float s) { return ImVec2(a.x * s, a.y * s); }

int normal_axis(std::string_view plane) { return plane == "1" ? 1 : plane == "2" ? 0 : 2; }

// Draws the arrow along `arrow.d` but with a length held between 30 and 70 points. A projected
// length of 120 is shown as 70 with a head of 18; one of 30 keeps its length and gets a head of
// 0.42 × 30 = 12.6.
void draw_slice_arrow(ImDrawList& list, const SliceArrow& arrow, bool hot) {
    const ArrowColours& colour = hot ? kArrowHot : kArrowNormal;
    const float len = std::hypot(arrow.d.x, arrow.d.y);
    // A zero vector is kept as it is instead of being divided by its length.
    const ImVec2 u = len > 0.0f ? times(arrow.d, 1.0f / len) : arrow.d;
    const float shown = std::clamp(len, 30.0f, 70.0f);
    const ImVec2 b = arrow.base;
    const ImVec2 t = plus(b, times(u, shown));
    const float head = std::clamp(0.42f * shown, 12.0f, 18.0f);
    const ImVec2 n = plus(b, times(u, shown - head));
    // The arrow's direction turned by a quarter, used to measure widths.
    const ImVec2 across(-u.y, u.x);
    const ImVec2 p = times(across, 2.6f);
    const ImVec2 first[] = {plus(b, p), plus(n, p), n, b};
    const ImVec2 second[] = {b, n, minus(n, p), minus(b, p)};
    list.AddConvexPolyFilled(first, 4, colour.a);
    list.AddConvexPolyFilled(second, 4, colour.b);
    std::array<ImVec2, 16> cone{};
    // Sixteen points, 22.5° apart, on an ellipse reaching 7.5 across the arrow and 2.6 along it:
    // the head's round foot seen at a slant. The head is painted after it and covers part of its
    // tipward side.
    for (int k = 0; k < 16; ++k) {
        const float angle = static_cast<float>(k) * 22.5f * std::numbers::pi_v<float> / 180.0f;
        cone[k] = plus(n, plus(times(across, 7.5f * std::cos(angle)), times(u, 2.6f * std::sin(angle))));
    }
    list.AddConvexPolyFilled(cone.data(), 16, colour.c);
    const ImVec2 wing_left = plus(n, times(across, 7.5f)), wing_right = minus(n, times(across, 7.5f));
    list.AddTriangleFilled(t, wing_left, n, colour.d);
    list.AddTriangleFilled(t, n, wing_right, colour.e);
    list.AddTriangle(t, wing_left, wing_right, straight_colour(9, 14, 22, 150), 1.0f);
    list.AddCircleFilled(b, 3.0f, colour.a, 12);
}

}  // namespace

// Sets the arrow where the camera's line of sight through its target meets the slice, and points
// it along the slice's normal towards the camera's side. Returns nothing if an end cannot be
// projected or the arrow would be under 5 points long on the screen.
std::optional<SliceArrow> slice_arrow_geometry(const ViewDomain& domain, const Mat4& view_proj, const ScreenRect& rect,
                                               const Camera& camera, std::string_view plane, double position) {
    const int a = normal_axis(plane);
    const double s = domain.scale;
    const float c = static_cast<float>((position * domain.cells_per_d - domain.origin[a]) * s);
    const float cp = std::cos(camera.pitch);
    const Vec3f dir{-cp * std::cos(camera.yaw), -std::sin(camera.pitch), -cp * std::sin(camera.yaw)};
    Vec3f eye{};
    for (int k = 0; k < 3; ++k) eye[k] = camera.target[k] - dir[k] * camera.distance;

    Vec3f p = camera.target;
    // With the sight line nearly parallel to the slice the crossing runs off into the distance, so
    // the target itself is used. The same holds for a crossing behind the eye (t ≤ 0).
    if (std::fabs(dir[a]) > 0.05f) {
        const float t = (c - eye[a]) / dir[a];
        if (t > 0.0f) {
            for (int k = 0; k < 3; ++k) p[k] = eye[k] + dir[k] * t;
        }
    }
    // Keeps the base within the tunnel, with the same bounds as section_outline_corners(),
    // mirrored half included.
    for (int k = 0; k < 3; ++k) {
        float low = static_cast<float>(-domain.origin[k] * s);
        const float high = static_cast<float>((static_cast<double>(domain.dims[k]) - domain.origin[k]) * s);
        if (k == 2 && domain.symmetric) low = static_cast<float>(-static_cast<double>(domain.dims[2]) * s);
        p[k] = std::clamp(p[k], low, high);
    }
    // The clamp, or a target that does not lie on the slice, can leave `p` off the plane; its
    // normal coordinate is put back before projecting.
    p[a] = c;
    const auto base = project_view_point(view_proj, rect, p);
    if (!base) return std::nullopt;
    const int sign = eye[a] < c ? -1 : 1;
    Vec3f q = p;
    // The tip lies 0.75 position units from the base. slice_position_dragged() uses the same 0.75
    // to turn points on the screen back into a position, so both change together.
    q[a] = c + static_cast<float>(sign) * 0.75f * static_cast<float>(domain.cells_per_d * s);
    const auto tip = project_view_point(view_proj, rect, q);
    if (!tip) return std::nullopt;
    const ImVec2 d = minus(*tip, *base);
    // Compares squares, 5² = 25. This also keeps the drag from dividing by a length near 0 when
    // the camera looks along the normal.
    if (d.x * d.x + d.y * d.y < 25.0f) return std::nullopt;
    return SliceArrow{*base, d, sign};
}

double slice_position_dragged(double position, const SliceArrow& arrow, ImVec2 delta) {
    const double along = static_cast<double>(arrow.d.x) * delta.x + static_cast<double>(arrow.d.y) * delta.y;
    const double length2 = static_cast<double>(arrow.d.x) * arrow.d.x + static_cast<double>(arrow.d.y) * arrow.d.y;
    return position + 0.75 * arrow.sign * along / length2;
}

// Repeats the length limits of draw_slice_arrow(), so that the handle sits on the tip as drawn and
// not on the projected one.
ImVec2 slice_arrow_tip(const SliceArrow& arrow) {
    const float len = std::hypot(arrow.d.x, arrow.d.y);
    const ImVec2 u = len > 0.0f ? times(arrow.d, 1.0f / len) : arrow.d;
    return plus(arrow.base, times(u, std::clamp(len, 30.0f, 70.0f)));
}

void paint_slice_arrow(Settings& settings, const ViewDomain& domain, const Mat4& view_proj, const Camera& camera) {
    const ScreenRect window = window_screen_rect();
    const auto arrow = slice_arrow_geometry(domain, view_proj, window, camera, settings.plane.value(), settings.position);
    if (!arrow) return;
    // The highlight is read before the handle is evaluated: a change shows in the next frame,
    // which is asked for at once.
    ImGuiStorage& memory = *ImGui::GetStateStorage();
    // Key and storage are both taken before begin_area(), while the surrounding window is current,
    // so the flag is kept there and not in the handle's own window.
    const ImGuiID hot_key = ImGui::GetID("sliceArrowHot");
    const bool was_hot = memory.GetBool(hot_key, false);
    ImDrawList& list = background_layer(window);
    draw_slice_arrow(list, *arrow, was_hot);
    list.PopClipRect();

    const ImVec2 tip = slice_arrow_tip(*arrow);
    // A square of 22 points centred on the tip, larger than the arrow's head so that it is easier
    // to hit.
    begin_area("sliceArrowHandle", ImVec2(tip.x - 11.0f, tip.y - 11.0f), ImVec2(22.0f, 22.0f));
    ImGui::InvisibleButton("handle", ImVec2(22.0f, 22.0f));
    const bool hovered = ImGui::IsItemHovered();
    // The item stays active while the button is held, even when the pointer has left the square,
    // so a fast drag is not lost.
    const bool dragged = ImGui::IsItemActive();
    end_area();
    const bool hot = hovered || dragged;
    memory.SetBool(hot_key, hot);
    if (hot != was_hot) request_panel_frame();
    // The toolkit has no grab cursors; the pointing hand stands in for them.
    if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    // Adds this frame's movement only; the arrow is computed afresh from the new position in the
    // next frame.
    if (dragged) settings.position = slice_position_dragged(settings.position, *arrow, ImGui::GetIO().MouseDelta);
}

// ---- wheel outlines ----

ImU32 wheel_colour(std::size_t index) {
    // The colours repeat after eight wheels: index 8 gets the colour of index 0.
    constexpr ImU32 kColours[] = {IM_COL32(46, 214, 255, 255),  IM_COL32(255, 166, 51, 255),
                                  IM_COL32(89, 235, 143, 255),  IM_COL32(240, 115, 201, 255),
                                  IM_COL32(179, 166, 255, 255), IM_COL32(255, 224, 102, 255),
                                  IM_COL32(255, 107, 107, 255), IM_COL32(123, 223, 242, 255)};
    return kColours[index % std::size(kColours)];
}

ImU32 still_wheel_colour() { return straight_colour(120, 127, 135, 191); }

// Gives up to three strokes for each wheel: the rims of its two faces, then its axle. Each stroke
// carries the wheel's index, and still wheels are dashed and grey.
std::vector<WheelStroke> wheel_outline_strokes(const Mat4& view_proj, const ScreenRect& rect,
                                               std::span<const WheelInView> wheels, bool skip_negative_z) {
    std::vector<WheelStroke> strokes;
    for (std::size_t i = 0; i < wheels.size(); ++i) {
        const WheelInView& wheel = wheels[i];
        // A skipped wheel still uses up its index, so the others keep their colours whether or not
        // the mirrored side is shown.
        if (skip_negative_z && wheel.centre[2] < 0.0) continue;
        const ImU32 colour = wheel.rotates ? wheel_colour(i) : still_wheel_colour();
        const bool dashed = !wheel.rotates;
        const Vec3& axis = wheel.axis;
        // The cross product with a reference parallel to the axis would vanish, so an axis close
        // to y is crossed with x instead. The floor of 1e-12 keeps a zero axis from dividing by
        // zero.
        const Vec3 reference = std::fabs(axis[1]) < 0.9 ? Vec3{0.0, 1.0, 0.0} : Vec3{1.0, 0.0, 0.0};
        const Vec3 across = cross(axis, reference);
        const Vec3 b1 = scaled(across, 1.0 / std::max(std::sqrt(dot(across, across)), 1e-12));
        Circle48 circle{&view_proj, rect, wheel.centre, axis, b1, cross(axis, b1), wheel.radius, 0.0};
        for (const double side : {-1.0, 1.0}) {
            circle.offset = side * wheel.half_width;
            bool behind = false;
            WheelStroke face{i, {}, colour, dashed};
            // Runs to 48 inclusive: stroke() draws an open polyline, so closing the rim rests on
            // the last point.
            for (int k = 0; k <= 48 && !behind; ++k) {
                if (auto p = paint_circle48(behind, circle, k)) face.points.push_back(*p);
                // A rim that starts behind the camera ends the outlines of this and the later wheels.
                if (behind && k == 0) return strokes;
            }
            // A rim that fails at a later point loses only this face; the other face and the axle
            // are still tried.
            if (!behind) strokes.push_back(std::move(face));
        }
        // The axle sticks out of each face by 0.4 of the half width, and is dropped unless both
        // its ends can be projected.
        const double reach = 1.4 * wheel.half_width;
        const auto axle_end = [&](double s) {
            return project_view_point(view_proj, rect,
                                      {static_cast<float>(wheel.centre[0] + s * reach * axis[0]),
                                       static_cast<float>(wheel.centre[1] + s * reach * axis[1]),
                                       static_cast<float>(wheel.centre[2] + s * reach * axis[2])});
        };
        const auto from = axle_end(-1.0), to = axle_end(1.0);
        if (from && to) strokes.push_back(WheelStroke{i, {*from, *to}, colour, dashed});
    }
    return strokes;
}

// Cuts a polyline into its dashes. With dash and gap 4, an edge of 10 gives 0–4 and 8–10, and the
// next edge begins with the 2 points left of that dash, because `drawing` and `left` outlive the
// edge. Both lengths should be above 0, as the walk advances by them. Fewer than two points give
// no segments.
std::vector<std::array<ImVec2, 2>> dashed_segments(std::span<const ImVec2> points, float dash, float gap) {
    std::vector<std::array<ImVec2, 2>> segments;
    bool drawing = true;
    float left = dash;  // of the current dash or gap
    for (std::size_t i = 1; i < points.size(); ++i) {
        const ImVec2 a = points[i - 1], b = points[i];
        const float length = std::hypot(b.x - a.x, b.y - a.y);
        float at = 0.0f;
        // An edge of length 0 never enters the loop, so the divisions by `length` below are not
        // reached for it.
        while (at < length) {
            const float step = std::min(left, length - at);
            if (drawing) {
                const float t0 = at / length, t1 = (at + step) / length;
                segments.push_back({ImVec2(a.x + (b.x - a.x) * t0, a.y + (b.y - a.y) * t0),
                                    ImVec2(a.x + (b.x - a.x) * t1, a.y + (b.y - a.y) * t1)});
            }
            at += step;
            left -= step;
            if (left <= 0.0f) {
                drawing = !drawing;
                left = drawing ? dash : gap;
            }
        }
    }
    return segments;
}

void paint_wheel_outlines(const Mat4& view_proj, std::span<const WheelInView> wheels, bool skip_negative_z) {
    const ScreenRect window = window_screen_rect();
    const auto strokes = wheel_outline_strokes(view_proj, window, wheels, skip_negative_z);
    ImDrawList& list = background_layer(window);
    for (const WheelStroke& s : strokes) stroke(list, s.points, s.colour, s.dashed, 2.0f);
    list.PopClipRect();
}

// ---- colour legend ----

LegendSettings legend_settings_of(const Settings& settings) {
    return {settings.view_mode.value(), settings.color.value(), settings.color_map.value(),
            settings.pressure_scale.value()};
}

// The slice shows pressure only with colour "1"; every other combination gets the speed legend.
bool shows_pressure_legend(const LegendSettings& s) {
    return s.view_mode == "pressure" || (s.view_mode == "slice" && s.color == "1");
}

// Finds the caption for the chosen palette. Only values of one character are looked up; anything
// else gets entry 0 for pressure or 5 for speed, the same defaults as in legend_colour_index().
std::string_view legend_option_label(std::string_view value, bool pressure) {
    const std::span<const SettingOption> table = pressure ? std::span<const SettingOption>(kPressureScaleOptions)
                                                          : std::span<const SettingOption>(kColorMapOptions);
    if (value.size() == 1) {
        for (const SettingOption& option : table) {
            if (option.value == value) return option.label;
        }
    }
    return pressure ? table[0].label : table[5].label;
}

// Reads the palette number: "+3" gives 3, while an empty text, "-1", "2a" or a number too large
// for 32 bits gives the default. The plus is removed first because from_chars does not accept one.
// The number is not checked against the option table.
std::uint32_t legend_colour_index(std::string_view value, bool pressure) {
    const std::uint32_t fallback = pressure ? 0 : 5;
    if (value.starts_with('+')) value.remove_prefix(1);
    if (value.empty() || !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return fallback;
    std::uint32_t index = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), index);
    if (error != std::errc() || end != value.data() + value.size()) return fallback;
    return index;
}

// Works out all that the legend shows, without drawing: captions, ticks and one colour per bar
// segment. A bar position `w` runs from `top` at the upper end down to `top − span`.
LegendContent legend_content(const LegendSettings& settings, double speed_kmh, float pressure_scale) {
    LegendContent content;
    content.pressure = shows_pressure_legend(settings);
    const std::string_view value = content.pressure ? settings.pressure_scale : settings.color_map;
    const std::string_view label = legend_option_label(value, content.pressure);
    const std::uint32_t index = legend_colour_index(value, content.pressure);
    if (content.pressure) {
        const bool surface = settings.view_mode == "pressure";
        content.caption_title =
            fmt::format("{} · {} (click)", surface ? "Surface pressure" : "Pressure coefficient Cp", label);
        content.caption_speed = "pressure coefficient Cp";
        content.top = 1.0f;
        content.span = 3.0f;
        // Surface colours are taken for Cp × P; the slice's never are.
        const float scale = surface && pressure_scale > 0.0f ? pressure_scale : 1.0f;
        // With a surface scale of 2 the top tick, w = 1, is labelled +0.50 and the bottom one, w =
        // −2, is labelled -1.00: the colours stay in place and the labels change.
        for (const float w : kPressureTicks) content.ticks.push_back({w, pressure_tick_label(w, scale)});
    } else {
        content.caption_title = fmt::format("Velocity magnitude · {} (click)", label);
        content.caption_speed = fmt::format("U = {} km/h (free stream)", fixed_decimals(speed_kmh, 0));
        content.top = 1.3f;
        content.span = 1.3f;
        for (const float w : kSpeedTicks) content.ticks.push_back({w, speed_tick_label(speed_kmh, w)});
    }
    for (int i = 0; i < kLegendSegments; ++i) {
        // Each segment takes the colour at its middle, hence the half, so neither end of the bar
        // is favoured.
        const float w = content.top - content.span * (static_cast<float>(i) + 0.5f) / kLegendSegments;
        const PaletteRgb c = content.pressure ? pressure_colour(index, w) : speed_colour(index, w);
        content.segments[i] = {channel_byte(c[0]), channel_byte(c[1]), channel_byte(c[2])};
    }
    return content;
}

// In a window 1000 wide at the origin with no offset, the box spans x 790–1000 and y 128–348, the
// bar x 986–1000 and y 168–342. The room above the bar holds the two captions.
LegendLayout legend_layout(const ScreenRect& window, float x_offset) {
    const float right = window.max.x + x_offset;
    const float top = window.min.y + kLegendTop;
    LegendLayout layout;
    layout.box = {ImVec2(right - kLegendWidth, top), ImVec2(right, top + kLegendHeight)};
    layout.bar = {ImVec2(right - kBarWidth, top + kBarTopInBox), ImVec2(right, top + kLegendHeight - kBarBottomMargin)};
    return layout;
}

// Paints the legend and returns true in the frame its bar is clicked; changing the palette is left
// to the caller.
bool overlay_legend(const Settings& settings, double speed_kmh, float x_offset, float pressure_scale) {
    const LegendLayout layout = legend_layout(window_screen_rect(), x_offset);
    const LegendContent content = legend_content(legend_settings_of(settings), speed_kmh, pressure_scale);
    const ImVec2 bar_size(layout.bar.max.x - layout.bar.min.x, layout.bar.max.y - layout.bar.min.y);

    // The click zone first, under the box, which takes no input so that clicks beside the bar
    // reach the 3D view.
    begin_area("##legend bar", layout.bar.min, bar_size);
    ImGui::SetCursorScreenPos(layout.bar.min);
    const bool clicked = ImGui::InvisibleButton("bar", bar_size);
    if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    end_area();

    begin_area("##legend", layout.box.min,
               ImVec2(layout.box.max.x - layout.box.min.x, layout.box.max.y - layout.box.min.y),
               ImGuiWindowFlags_NoInputs);
    ImDrawList& list = *ImGui::GetWindowDrawList();
    // Captions and tick labels may reach beyond the box.
    list.PushClipRectFullScreen();
    const float bar_top = layout.bar.min.y;
    const float bar_height = bar_size.y;
    for (int i = 0; i < kLegendSegments; ++i) {
        const float y0 = bar_top + bar_height * static_cast<float>(i) / kLegendSegments;
        // Each segment reaches half a point into the next, so that no seam shows where an edge
        // falls between pixels.
        const float y1 = bar_top + bar_height * static_cast<float>(i + 1) / kLegendSegments + 0.5f;
        const auto& rgb = content.segments[i];
        list.AddRectFilled(ImVec2(layout.bar.min.x, y0), ImVec2(layout.bar.max.x, y1),
                           IM_COL32(rgb[0], rgb[1], rgb[2], 255));
    }
    for (const LegendTick& tick : content.ticks) {
        // The same scale as the segments: the pressure tick 0 lies (1 − 0)/3 of the bar's 174
        // points down, at 58.
        const float y = bar_top + (content.top - tick.value) / content.span * bar_height;
        list.AddLine(ImVec2(layout.bar.min.x - 4.0f, y), ImVec2(layout.bar.min.x, y), kWhite, 1.0f);
        anchored_text(list, 11, ImVec2(layout.bar.min.x - 6.0f, y), ImVec2(1.0f, 0.5f), kWhite, tick.label);
    }
    anchored_text(list, 12, ImVec2(layout.box.max.x, layout.box.min.y), ImVec2(1.0f, 0.0f), kWhite,
                  content.caption_title);
    anchored_text(list, 11, ImVec2(layout.box.max.x, layout.box.min.y + 16.0f), ImVec2(1.0f, 0.0f),
                  IM_COL32(200, 210, 225, 255), content.caption_speed);
    // Undoes the full-screen clip while the legend's window is still the current one.
    list.PopClipRect();
    end_area();
    return clicked;
}

}  // namespace kestrum
