/*
 * Draws the nozzle's drag handles over the view and turns mouse drags on them into new values of
 * its five fractions. Each frame paint_nozzle_gizmo places the nozzle in grid coordinates, picks
 * the handle of the running drag or the one under the pointer, and draws it highlighted. An
 * invisible ImGui button then catches the press, and drag_nozzle applies the mouse movement. The
 * drag state, kept per ImGui context between frames, holds the values at the press and the
 * movement summed since. Drawing and hit testing work from the same grid points, so a handle moved
 * in one has to be moved in the other.
 */
#include "app/view/nozzle_gizmo.hpp"

#include <algorithm>
#include <cmath>
#include <map>

namespace kestrum {
namespace {

constexpr ImU32 kHighlight = IM_COL32(255, 234, 114, 255);
constexpr ImU32 kOutline = IM_COL32(68, 172, 210, 255);
// Axis colours x, y, z, as × 255 truncated.
constexpr std::array<std::array<int, 3>, 3> kAxisRgb{{{255, 91, 91}, {102, 158, 255}, {102, 242, 114}}};

ImU32 with_alpha(const std::array<int, 3>& rgb, int alpha) { return IM_COL32(rgb[0], rgb[1], rgb[2], alpha); }
ImU32 highlight_with_alpha(int alpha) { return IM_COL32(255, 234, 114, alpha); }

GridPoint offset(const GridPoint& p, double x, double y, double z) { return {p[0] + x, p[1] + y, p[2] + z}; }
GridPoint along(const GridPoint& p, int axis, double length) {
    GridPoint q = p;
    q[axis] += length;
    return q;
}

std::optional<ImVec2> project(const NozzleView& v, const GridPoint& p) {
    return project_grid_point(*v.view_proj, *v.domain, v.rect, p);
}

float distance(ImVec2 a, ImVec2 b) { return std::hypot(a.x - b.x, a.y - b.y); }

// Distance from p to the nearest point of the segment, ends included: from (5, 3) to the segment
// (0, 0)–(10, 0), t is 50 / 100 and the result 3. The floor on the squared length avoids a
// division by zero when both ends fall on one pixel.
float segment_distance(ImVec2 p, ImVec2 a, ImVec2 b) {
    const ImVec2 ab(b.x - a.x, b.y - a.y);
    const float length2 = std::max(ab.x * ab.x + ab.y * ab.y, 1e-6f);
    const float t = std::clamp(((p.x - a.x) * ab.x + (p.y - a.y) * ab.y) / length2, 0.0f, 1.0f);
    return distance(p, ImVec2(a.x + ab.x * t, a.y + ab.y * t));
}

// The screen vector from the centre to the centre moved `arm` along `axis`; zero when either is
// not visible.
ImVec2 screen_direction(const NozzleView& v, int axis) {
    // The zero vector returned for hidden points is no special case for drag_nozzle: its minimum
    // length and determinant tests reject it.
    const auto c = project(v, v.placement.centre);
    const auto e = project(v, along(v.placement.centre, axis, v.arm));
    if (!c || !e) return ImVec2(0, 0);
    return ImVec2(e->x - c->x, e->y - c->y);
}

// The drags in progress, one per GUI context.
std::map<const ImGuiContext*, NozzleDrag>& drags() {
    // Static, so that a drag outlives the frame that started it. An entry exists only while a drag
    // runs, and its presence is what marks one.
    static std::map<const ImGuiContext*, NozzleDrag> all;
    return all;
}

void draw_gizmo(ImDrawList& list, const NozzleView& v, NozzleHandle hot) {
    const NozzlePlacement& n = v.placement;
    const GridPoint& c = n.centre;
    // The nozzle's rectangle, when all its corners show.
    std::array<ImVec2, 5> outline{};
    bool whole = true;
    // The first corner is repeated at the end to close the line.
    const std::array<std::array<double, 2>, 5> corners{{{-1, -1}, {1, -1}, {1, 1}, {-1, 1}, {-1, -1}}};
    for (std::size_t i = 0; i < corners.size(); ++i) {
        // Clamped to the range the fractions can reach, so a nozzle near a wall is drawn cut off
        // there instead of reaching outside the domain.
        const GridPoint p{c[0], std::clamp(c[1] + corners[i][0] * n.half_height, 0.5, n.span[1] + 0.5),
                          std::clamp(c[2] + corners[i][1] * n.half_width, n.z_low, n.z_low + n.span[2])};
        if (auto s = project(v, p)) {
            outline[i] = *s;
        } else {
            whole = false;
        }
    }
    if (whole) list.AddPolyline(outline.data(), 5, kOutline, ImDrawFlags_None, 1.5f);
    // Plane squares: y–z in x's colour, x–y in z's colour.
    const std::array<std::pair<NozzleHandle, int>, 2> planes{{{{NozzleHandleKind::Plane, 1, 2}, 0},
                                                              {{NozzleHandleKind::Plane, 0, 1}, 2}}};
    for (const auto& [plane, colour_axis] : planes) {
        std::array<ImVec2, 4> square{};
        bool shown = true;
        // Corners as shares of the arm. Their middle, 0.33, is the point nozzle_hot_handle
        // measures to.
        const std::array<std::array<double, 2>, 4> f{{{0.24, 0.24}, {0.42, 0.24}, {0.42, 0.42}, {0.24, 0.42}}};
        for (int i = 0; i < 4; ++i) {
            const auto s = project(v, along(along(c, plane.a, v.arm * f[i][0]), plane.b, v.arm * f[i][1]));
            if (!s) shown = false;
            else square[i] = *s;
        }
        if (!shown) continue;
        list.AddConvexPolyFilled(square.data(), 4, hot == plane ? highlight_with_alpha(216)
                                                                : with_alpha(kAxisRgb[colour_axis], 140));
    }
    // Axis arrows.
    for (int axis = 0; axis < 3; ++axis) {
        // The shaft runs from 0.16 to 0.72 of the arm and the head from there to the tip. The gap
        // at the centre keeps the three arrows from running into each other.
        const auto a = project(v, along(c, axis, 0.16 * v.arm));
        const auto b = project(v, along(c, axis, 0.72 * v.arm));
        const auto t = project(v, along(c, axis, v.arm));
        if (!a || !b || !t) continue;
        const ImVec2 bt(t->x - b->x, t->y - b->y);
        const float length2 = bt.x * bt.x + bt.y * bt.y;
        // An axis that points almost straight at the camera has no usable screen direction, and
        // dividing by its length would give a wild arrowhead.
        if (length2 < 1e-4f) continue;
        const bool lit = hot == NozzleHandle{NozzleHandleKind::Axis, axis, 0};
        const ImU32 colour = lit ? highlight_with_alpha(242) : with_alpha(kAxisRgb[axis], 242);
        const float width = lit ? 4.5f : 3.0f, half = lit ? 8.0f : 6.5f;
        const float length = std::sqrt(length2);
        // The head's half width, turned at right angles to the shaft: (x, y) becomes (-y, x),
        // scaled to `half` pixels.
        const ImVec2 across(-bt.y / length * half, bt.x / length * half);
        list.AddLine(*a, *b, colour, width);
        list.AddTriangleFilled(ImVec2(b->x + across.x, b->y + across.y), *t, ImVec2(b->x - across.x, b->y - across.y),
                               colour);
    }
    // Edge squares: width, then height.
    const std::array<std::pair<NozzleHandleKind, GridPoint>, 2> edges{
        {{NozzleHandleKind::Width, offset(c, 0, 0, n.half_width)}, {NozzleHandleKind::Height, offset(c, 0, n.half_height, 0)}}};
    for (const auto& [kind, point] : edges) {
        const auto s = project(v, point);
        if (!s) continue;
        const bool lit = hot.kind == kind;
        const float half = lit ? 8.0f : 6.0f;
        list.AddRectFilled(ImVec2(s->x - half, s->y - half), ImVec2(s->x + half, s->y + half),
                           lit ? IM_COL32(255, 255, 255, 255) : IM_COL32(255, 204, 56, 242));
    }
}

}  // namespace

// Converts the fractions to grid coordinates: 0 and 1 on an axis are the centres of its first and
// last cell, hence the 0.5 offsets and the spans of one cell less than the size. Spans are floored
// at zero for domains one cell thick or less.
NozzlePlacement nozzle_placement(const ViewDomain& domain, const NozzleValues& n) {
    NozzlePlacement p;
    const double nx = domain.dims[0], ny = domain.dims[1], nz = domain.dims[2];
    p.span[0] = std::max(nx - 1.0, 0.0);
    p.span[1] = std::max(ny - 1.0, 0.0);
    // Under symmetry the range also covers the mirrored half. For nz = 64 it runs from -63.5 to
    // 63.5, a span of 127 with fraction 0.5 on the plane z = 0; otherwise it is 0.5 to 63.5, a
    // span of 63.
    p.z_low = domain.symmetric ? 0.5 - nz : 0.5;
    p.z_span_raw = nz - 0.5 - p.z_low;
    p.span[2] = std::max(p.z_span_raw, 0.0);
    p.centre = {n[0] * p.span[0] + 0.5, n[1] * p.span[1] + 0.5, n[2] * p.span[2] + p.z_low};
    // Width is measured along z and height along y, each as a share of the full span: 0.25 of 63
    // cells gives a half width of 7.875.
    p.half_width = 0.5 * n[3] * p.span[2];
    p.half_height = 0.5 * n[4] * p.span[1];
    return p;
}

std::optional<NozzleView> nozzle_view(const Mat4& view_proj, const ViewDomain& domain, const ScreenRect& rect,
                                      const NozzleValues& nozzle) {
    // The view keeps pointers to the matrix and the domain, so both must outlive it.
    NozzleView v{&view_proj, &domain, rect, nozzle_placement(domain, nozzle), 0.0};
    if (!project(v, v.placement.centre)) return std::nullopt;
    // How many points one view unit along the screen's x direction spans at the centre.
    const Vec3f r = normalize({view_proj[0], view_proj[4], view_proj[8]});
    const Vec3f c = grid_to_view(domain, v.placement.centre);
    const auto a = project_view_point(view_proj, rect, c);
    const auto b = project_view_point(view_proj, rect, {c[0] + r[0], c[1] + r[1], c[2] + r[2]});
    const double per_unit = a && b ? std::max(static_cast<double>(distance(*a, *b)), 1e-6) : 1e-6;
    // Sizes the arm on the screen, so the handles stay about as large at any zoom: 13 % of half
    // the window width, or 104 pixels at 1600. At 200 pixels per view unit that is 0.52 units, and
    // with a domain scale of 0.01 it is 52 cells.
    v.arm = 0.13 * (rect.max.x - rect.min.x) * 0.5 / per_unit / domain.scale;
    return v;
}

// Works in two passes. A pointer on an edge square takes it at once, width before height;
// otherwise the nearest handle within its own reach wins, and none when all are too far.
NozzleHandle nozzle_hot_handle(const NozzleView& v, ImVec2 p) {
    const GridPoint& c = v.placement.centre;
    const auto w = project(v, offset(c, 0, 0, v.placement.half_width));
    const auto h = project(v, offset(c, 0, v.placement.half_height, 0));
    const auto square_near = [&](const std::optional<ImVec2>& s) {
        // Compares the larger of the two offsets, which makes the target a square of 11 pixels
        // each way, somewhat larger than the one drawn.
        return s && std::max(std::fabs(s->x - p.x), std::fabs(s->y - p.y)) <= 11.0f;
    };
    if (square_near(w)) return {NozzleHandleKind::Width};
    if (square_near(h)) return {NozzleHandleKind::Height};

    NozzleHandle best{};
    float best_distance = 0.0f;
    const auto offer = [&](NozzleHandle handle, float d, float reach) {
        // A tie keeps the handle offered earlier. With the width square 13 pixels away and an
        // arrow 5, both in reach, the arrow wins.
        if (d < reach && (best.kind == NozzleHandleKind::None || d < best_distance)) {
            best = handle;
            best_distance = d;
        }
    };
    if (w) offer({NozzleHandleKind::Width}, distance(*w, p), 16.0f);
    if (h) offer({NozzleHandleKind::Height}, distance(*h, p), 16.0f);
    const double k = 0.33 * v.arm;
    if (const auto s = project(v, offset(c, 0, k, k))) offer({NozzleHandleKind::Plane, 1, 2}, distance(*s, p), 18.0f);
    if (const auto s = project(v, offset(c, k, k, 0))) offer({NozzleHandleKind::Plane, 0, 1}, distance(*s, p), 18.0f);
    for (int axis = 0; axis < 3; ++axis) {
        const auto a = project(v, along(c, axis, 0.16 * v.arm));
        const auto b = project(v, along(c, axis, v.arm));
        if (a && b) offer({NozzleHandleKind::Axis, axis, 0}, segment_distance(p, *a, *b), 12.0f);
    }
    return best;
}

// Adds this frame's mouse movement to the drag's total and sets the fractions from the values at
// the press plus that total. Nothing changes when the handle's direction cannot be read off the
// screen.
void drag_nozzle(NozzleValues& n, NozzleDrag& drag, const NozzleView& v, ImVec2 delta) {
    const NozzlePlacement& place = v.placement;
    const double step = 0.2 * v.arm;
    const auto along_direction = [&](int axis) -> std::optional<double> {
        const ImVec2 d = screen_direction(v, axis);
        const double length2 = static_cast<double>(d.x) * d.x + static_cast<double>(d.y) * d.y;
        // An arm shorter than 2 pixels on the screen is seen nearly end-on, where a small mouse
        // movement would turn into a huge one.
        if (length2 < 4.0) return std::nullopt;
        // The part of the movement that runs along the arm, as a share of its screen length: for
        // an arm of (100, 0), a movement of (10, 7) gives 0.1.
        return (static_cast<double>(d.x) * delta.x + static_cast<double>(d.y) * delta.y) / length2;
    };
    const auto move = [&](int axis, double amount) {
        // Only the result is clamped, not the total. From 0.9 on a span of 100, a total of 20
        // stops at 1.0, and coming back to 5 gives 0.95. A zero span would divide by zero, so that
        // fraction is left alone.
        if (place.span[axis] > 0.0) n[axis] = std::clamp(drag.start[axis] + amount / place.span[axis], 0.0, 1.0);
    };
    const double cells_per_d = v.domain->cells_per_d;
    switch (drag.handle.kind) {
        case NozzleHandleKind::Axis: {
            const auto t = along_direction(drag.handle.a);
            if (!t) return;
            drag.amount[0] += step * *t;
            move(drag.handle.a, drag.amount[0]);
            return;
        }
        case NozzleHandleKind::Width:
        case NozzleHandleKind::Height: {
            const bool width = drag.handle.kind == NozzleHandleKind::Width;
            const auto t = along_direction(width ? 2 : 1);
            if (!t) return;
            drag.amount[0] += step * *t;
            const double span = width ? place.span[2] : place.span[1];
            if (!(span > 0.0)) return;
            // Never below 0.002 reference lengths (or the whole span when that is less).
            const double full = width ? place.z_span_raw : static_cast<double>(v.domain->dims[1]) - 1.0;
            // Capped at 1 because std::clamp needs its lower bound not above the upper. With 50
            // cells per reference length and 100 cells across, the smallest fraction is 0.001.
            const double low = std::min(0.002 * cells_per_d / std::max(full, 1e-9), 1.0);
            const int index = width ? 3 : 4;
            // Doubled because the handle sits half a width from the fixed centre and both edges
            // move: 3.15 cells on a span of 63 add 0.1.
            n[index] = std::clamp(drag.start[index] + 2.0 * drag.amount[0] / span, low, 1.0);
            return;
        }
        case NozzleHandleKind::Plane: {
            const ImVec2 va = screen_direction(v, drag.handle.a), vb = screen_direction(v, drag.handle.b);
            // Solves alpha × va + beta × vb = delta for the two shares by Cramer's rule. With va =
            // (100, 0), vb = (0, -50) and a movement of (10, 5), alpha is 0.1 and beta -0.1.
            const double det = static_cast<double>(va.x) * vb.y - static_cast<double>(va.y) * vb.x;
            // When both axes fall on nearly the same screen line, the movement cannot be split
            // between them.
            if (std::fabs(det) < 1.0) return;
            const double alpha = (static_cast<double>(delta.x) * vb.y - static_cast<double>(delta.y) * vb.x) / det;
            const double beta = (static_cast<double>(va.x) * delta.y - static_cast<double>(va.y) * delta.x) / det;
            drag.amount[0] += step * alpha;
            drag.amount[1] += step * beta;
            move(drag.handle.a, drag.amount[0]);
            move(drag.handle.b, drag.amount[1]);
            return;
        }
        case NozzleHandleKind::None: return;
    }
}

void paint_nozzle_gizmo(Settings& settings, const ViewDomain& domain, const Mat4& view_proj) {
    const ScreenRect window = window_screen_rect();
    const auto view = nozzle_view(view_proj, domain, window, settings.particle_nozzle);
    if (!view) return;
    auto& all = drags();
    ImGuiContext* context = ImGui::GetCurrentContext();
    const auto found = all.find(context);
    const ImGuiIO& io = ImGui::GetIO();
    const bool pointer_known = ImGui::IsMousePosValid(&io.MousePos);
    // A running drag keeps its handle wherever the pointer goes; hit testing applies only between
    // drags.
    NozzleHandle hot = found != all.end() ? found->second.handle
                       : pointer_known  ? nozzle_hot_handle(*view, io.MousePos)
                                        : NozzleHandle{};

    // The background list lies behind all ImGui windows, so panels cover the gizmo.
    ImDrawList& list = *ImGui::GetBackgroundDrawList();
    list.PushClipRect(window.min, window.max);
    draw_gizmo(list, *view, hot);
    list.PopClipRect();
    // Without a handle in reach no area is created, and clicks there are left to the rest of the
    // view.
    if (hot.kind == NozzleHandleKind::None && found == all.end()) return;

    // During a drag the area covers the view, so a quick pointer keeps the drag.
    ImVec2 min, size;
    if (found != all.end()) {
        min = window.min;
        size = ImVec2(window.max.x - window.min.x, window.max.y - window.min.y);
    } else {
        const ImVec2 at = pointer_known ? io.MousePos : *project(*view, view->placement.centre);
        // A 32-pixel square centred on the pointer, so a press always lands on the button whatever
        // the handle's shape.
        min = ImVec2(at.x - 16.0f, at.y - 16.0f);
        size = ImVec2(32.0f, 32.0f);
    }
    ImGui::SetNextWindowPos(min);
    ImGui::SetNextWindowSize(size);
    // Without padding, border or minimum size the window is exactly as large as the button inside
    // it.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowMinSize, ImVec2(0, 0));
    // The window and button names must stay the same from frame to frame: ImGui tracks the pressed
    // button by them, even as the area grows from the small square to the whole view.
    ImGui::Begin("nozzle_gizmo_area", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoMove |
                     ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav |
                     ImGuiWindowFlags_NoBringToFrontOnFocus);
    ImGui::InvisibleButton("gizmo", size);
    const bool started = ImGui::IsItemActivated();
    const bool active = ImGui::IsItemActive();
    // The toolkit has no grab cursors; the pointing hand stands in for both.
    if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    ImGui::End();
    ImGui::PopStyleVar(3);

    // Stores the fractions as they are at the press, the base for all later changes of this drag.
    if (started && hot.kind != NozzleHandleKind::None) all[context] = NozzleDrag{hot, settings.particle_nozzle, {0.0, 0.0}};
    const auto drag = all.find(context);
    if (drag == all.end()) return;
    // The button is no longer held, so the drag ends here with the values last written.
    if (!active) {
        all.erase(drag);
        return;
    }
    // Runs after the drawing, so the gizmo shows the new values from the next frame on.
    drag_nozzle(settings.particle_nozzle, drag->second, *view, io.MouseDelta);
}

}  // namespace kestrum
