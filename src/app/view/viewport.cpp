/*
 * Projects grid and view points to the screen and lays the GUI over the 3D view. Grid points go to
 * view space, then to clip coordinates, and only after a test of w to screen points; box edges are
 * clipped before that division. Once a frame, the viewport function paints the boxes, hint, axis
 * marks, legend, tools, wheels, top bar, dialog and splash in that order. It also writes the
 * legend, axis marks and import answer back into its inputs, and the legend and axis painters
 * serve the video overlay too.
 */
#include "app/view/viewport.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>

#include "app/panels/section_header.hpp"
#include "app/panels/splash.hpp"
#include "app/panels/top_bar.hpp"
#include "app/shell/app_state.hpp"
#include "app/sim/run_setup.hpp"
#include "app/sim/solver_handle.hpp"
#include "app/view/nozzle_gizmo.hpp"
#include "app/view/overlay.hpp"
#include "app/view/slice.hpp"

namespace kestrum {
namespace {

// Rounds to the nearest 1/32 of a point: 10.02 becomes 321 / 32 = 10.03125.
float snap(float v) { return std::round(v * 32.0f) / 32.0f; }

using Clip = std::array<float, 4>;

// The matrix is stored by columns: `m[4 + r]` is row r of the second column. The point's w is
// taken as 1, which adds the last column whole.
Clip clip_of(const Mat4& m, const Vec3f& p) {
    Clip c{};
    for (int r = 0; r < 4; ++r) c[r] = m[r] * p[0] + m[4 + r] * p[1] + m[8 + r] * p[2] + m[12 + r];
    return c;
}

// Callers make sure that w is above 0 before this division. Screen y grows downwards, hence the
// minus. In a rectangle from 0 to 800, x / w = 0.5 lands at 400 + 800 × 0.5 × 0.5 = 600.
ImVec2 screen_of(const Clip& c, const ScreenRect& rect) {
    const float cx = (rect.min.x + rect.max.x) * 0.5f;
    const float cy = (rect.min.y + rect.max.y) * 0.5f;
    return ImVec2(cx + (rect.max.x - rect.min.x) * (c[0] / c[3]) * 0.5f,
                  cy - (rect.max.y - rect.min.y) * (c[1] / c[3]) * 0.5f);
}

// The six planes of the view volume as distances that are ≥ 0 inside it.
std::array<float, 6> plane_distances(const Clip& c) {
    // Left, right, bottom, top, near and far, with depth running from 0 to w. Each is linear in
    // the clip coordinates, so a crossing along an edge can be found by interpolation.
    return {c[0] + c[3], c[3] - c[0], c[1] + c[3], c[3] - c[1], c[2], c[3] - c[2]};
}

constexpr ImU32 kTunnelBoxColour = IM_COL32(93, 148, 185, 255);
constexpr ImU32 kLevelBoxColours[] = {IM_COL32(255, 215, 0, 255), IM_COL32(144, 238, 144, 255),
                                      IM_COL32(173, 216, 230, 255)};

}  // namespace

ScreenRect snapped_screen_rect(ImVec2 min, ImVec2 max) {
    return {{snap(min.x), snap(min.y)}, {snap(max.x), snap(max.y)}};
}

ScreenRect window_screen_rect() {
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    // The main viewport's position need not be zero, so the far corner is position plus size.
    const ImVec2 min = viewport->Pos;
    return snapped_screen_rect(min, ImVec2(min.x + viewport->Size.x, min.y + viewport->Size.y));
}

std::optional<ImVec2> project_view_point(const Mat4& m, const ScreenRect& rect, const Vec3f& p) {
    const Clip c = clip_of(m, p);
    // The negated test also rejects a w that is not a number. Points beyond the window's sides or
    // the depth range still get a position here.
    if (!(c[3] > 0.0f)) return std::nullopt;
    return screen_of(c, rect);
}

// `behind` is set but never cleared, so one flag can gather the answer over all points of a
// circle; the caller must start it at false.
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

Vec3f grid_to_view(const ViewDomain& domain, const GridPoint& p) {
    Vec3f v{};
    // With origin 25 and scale 0.5, grid coordinate 35 becomes view coordinate 5.
    for (int k = 0; k < 3; ++k) v[k] = static_cast<float>((p[k] - domain.origin[k]) * domain.scale);
    return v;
}

std::optional<ImVec2> project_grid_point(const Mat4& view_proj, const ViewDomain& domain, const ScreenRect& rect,
                                         const GridPoint& p) {
    const Clip c = clip_of(view_proj, grid_to_view(domain, p));
    // Written so that a coordinate that is not a number fails.
    if (!(c[3] > 0.0f && c[2] >= 0.0f && c[2] <= c[3])) return std::nullopt;
    return screen_of(c, rect);
}

std::vector<std::array<ImVec2, 2>> projected_box_segments(const Mat4& view_proj, const ViewDomain& domain,
                                                          const ScreenRect& rect, const GridPoint& min,
                                                          const GridPoint& max) {
    std::array<Clip, 8> corners{};
    for (int i = 0; i < 8; ++i) {
        // Bits 0, 1 and 2 of the index choose the high side in x, y and z: corner 5 is high x, low
        // y, high z.
        const GridPoint p{i & 1 ? max[0] : min[0], i & 2 ? max[1] : min[1], i & 4 ? max[2] : min[2]};
        corners[i] = clip_of(view_proj, grid_to_view(domain, p));
    }
    std::vector<std::array<ImVec2, 2>> segments;
    for (int i = 0; i < 8; ++i) {
        for (const int bit : {1, 2, 4}) {
            // An edge starts at the corner whose bit is clear, so each of the 12 edges comes up
            // once.
            if (i & bit) continue;
            const Clip& a = corners[i];
            const Clip& b = corners[i | bit];
            const auto da = plane_distances(a), db = plane_distances(b);
            // The visible part of the edge runs from t0 to t1. Clipping before the division by w
            // cuts an edge that passes behind the eye, which would otherwise project to the wrong
            // side.
            float t0 = 0.0f, t1 = 1.0f;
            bool outside = false;
            for (int k = 0; k < 6; ++k) {
                const float d0 = da[k], d1 = db[k];
                // Both ends beyond the same plane means that no part of the edge can be visible.
                if (d0 < 0.0f && d1 < 0.0f) {
                    outside = true;
                    break;
                }
                // At most one end is negative here, so the divisor is not zero. Distances -1 and 3
                // raise t0 to -1 / -4 = 0.25; 3 and -1 lower t1 to 3 / 4 = 0.75.
                if (d0 < 0.0f) t0 = std::max(t0, d0 / (d0 - d1));
                if (d1 < 0.0f) t1 = std::min(t1, d0 / (d0 - d1));
            }
            // An edge can miss the volume although no single plane excludes it; its entry then
            // lies after its exit.
            if (outside || !(t0 <= t1)) continue;
            const auto at = [&](float t) {
                Clip c{};
                for (int k = 0; k < 4; ++k) c[k] = a[k] + (b[k] - a[k]) * t;
                return c;
            };
            const Clip from = at(t0), to = at(t1);
            // Lying inside all planes still allows w = 0, which the screen division cannot take.
            if (!(from[3] > 0.0f && to[3] > 0.0f)) continue;
            segments.push_back({screen_of(from, rect), screen_of(to, rect)});
        }
    }
    return segments;
}

void paint_projected_box(ImDrawList& list, const Mat4& view_proj, const ViewDomain& domain, const ScreenRect& rect,
                         const GridPoint& min, const GridPoint& max, ImU32 colour) {
    for (const auto& [a, b] : projected_box_segments(view_proj, domain, rect, min, max)) list.AddLine(a, b, colour, 1.25f);
}

std::vector<GridBox> overlay_boxes(const ViewDomain& domain, bool show_domain, bool show_refinement) {
    std::vector<GridBox> boxes;
    if (show_domain) {
        const GridPoint max{double(domain.dims[0]), double(domain.dims[1]), double(domain.dims[2])};
        // A half model's tunnel is shown whole: with 40 cells in z the box runs from -40 to 40.
        boxes.push_back({{0.0, 0.0, domain.symmetric ? -max[2] : 0.0}, max, kTunnelBoxColour});
    }
    if (!show_refinement) return boxes;
    for (std::size_t i = 0; i < domain.levels.size(); ++i) {
        const LevelBox& level = domain.levels[i];
        // The colours repeat after three, so the fourth level box takes the first colour again.
        const ImU32 colour = kLevelBoxColours[i % std::size(kLevelBoxColours)];
        GridPoint lo = level.origin, hi{};
        for (int k = 0; k < 3; ++k) hi[k] = level.origin[k] + level.size[k];
        if (!domain.symmetric) {
            boxes.push_back({lo, hi, colour});
        } else if (std::fabs(level.origin[2]) < 1e-8) {
            // A box on the symmetry plane spans both halves as one box.
            boxes.push_back({{lo[0], lo[1], -hi[2]}, hi, colour});
        } else {
            boxes.push_back({lo, hi, colour});
            // The mirrored box swaps the z bounds as it negates them, so that min stays below max:
            // 4 to 10 becomes -10 to -4.
            boxes.push_back({{lo[0], lo[1], -hi[2]}, {hi[0], hi[1], -lo[2]}, colour});
        }
    }
    return boxes;
}

// ---- the GUI over the view ----

float legend_offset(bool show_panels) { return show_panels ? -352.0f : -12.0f; }

// The wind actually shown wins, then the live speed target, then the speed setting converted to
// km/h.
double legend_speed_kmh(const AppState& state, const std::optional<double>& shown_wind_kmh) {
    if (shown_wind_kmh) return *shown_wind_kmh;
    if (state.live_speed_target) return *state.live_speed_target;
    return speed_kmh_of(state.settings.speed, state.settings.speed_unit.value());
}

// Steps to the following option and wraps from the last to the first. A value not in the list
// counts as the first, so the second is returned. The list must not be empty, because the index is
// taken modulo its size.
std::string_view next_option_value(std::span<const SettingOption> options, std::string_view current) {
    std::size_t index = 0;
    for (std::size_t i = 0; i < options.size(); ++i) {
        if (options[i].value == current) index = i;
    }
    return options[(index + 1) % options.size()].value;
}

void step_legend_palette(Settings& settings) {
    // The step goes to the setting behind the legend on display, so the pressure scale and the
    // colour map keep separate choices.
    if (shows_pressure_legend(legend_settings_of(settings))) {
        settings.pressure_scale.set(next_option_value(kPressureScaleOptions, settings.pressure_scale.value()));
    } else {
        settings.color_map.set(next_option_value(kColorMapOptions, settings.color_map.value()));
    }
}

namespace {

void paint_box_overlay(const ViewportInputs& in, const ScreenRect& window) {
    const Settings& s = in.state->settings;
    if (!in.view_proj || !in.domain || !(s.show_domain || s.show_refinement)) return;
    // ImGui draws the background list beneath all its windows, so the boxes never cover a panel.
    ImDrawList& list = *ImGui::GetBackgroundDrawList();
    list.PushClipRect(window.min, window.max);
    for (const GridBox& box : overlay_boxes(*in.domain, s.show_domain, s.show_refinement))
        paint_projected_box(list, *in.view_proj, *in.domain, window, box.min, box.max, box.colour);
    list.PopClipRect();
}

void paint_wheels(const ViewportInputs& in) {
    const AppState& state = *in.state;
    if (!in.view_proj || !in.wheels) return;
    if (in.batch) {
        // Over a flow only with the moving ground and the wheels section open.
        if (state.wheels_open && state.settings.floor == "2")
            paint_wheel_outlines(*in.view_proj, *in.wheels, in.batch->views.symmetry);
    } else if (!in.wheels->empty()) {
        // Without a batch there are no model views to ask for symmetry, so the flag is false.
        paint_wheel_outlines(*in.view_proj, *in.wheels, false);
    }
}

}  // namespace

void video_overlay_pass(const Settings& settings, const LegendInfo& legend, const std::optional<CameraAngles>& camera,
                        bool model_loaded, float pressure_scale) {
    if (camera && model_loaded) (void)paint_axis_marks(camera->yaw, camera->pitch, legend.offset);
    // The legend's answer, which steps the palette on screen, is dropped here: painting a video
    // frame must not change the settings.
    if (legend.speed_kmh) (void)overlay_legend(settings, *legend.speed_kmh, legend.offset, pressure_scale);
}

bool shows_nozzle_gizmo(const AppState& state) {
    const Settings& s = state.settings;
    const bool particles = s.view_mode == "lines" || s.view_mode == "smoke";
    return !state.pending_import && state.show_panels && particles;
}

void paint_tool_hint(std::string_view hint) {
    const ImGuiViewport* view = ImGui::GetMainViewport();
    // The pivot (0.5, 0) places the hint's top centre at this point, which keeps it centred
    // whatever the text's width.
    ImGui::SetNextWindowPos(ImVec2(view->Pos.x + view->Size.x * 0.5f, view->Pos.y + 14.0f), ImGuiCond_Always,
                            ImVec2(0.5f, 0.0f));
    // The fill (11, 18, 33) at alpha 235; the outline white at alpha 23 (9 %).
    ImGui::PushStyleColor(ImGuiCol_WindowBg, ImVec4(11.0f / 255.0f, 18.0f / 255.0f, 33.0f / 255.0f, 235.0f / 255.0f));
    ImGui::PushStyleColor(ImGuiCol_Border, ImVec4(1.0f, 1.0f, 1.0f, 23.0f / 255.0f));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 8.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(12.0f, 6.0f));
    ImGui::Begin("tool hint", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav |
                     ImGuiWindowFlags_NoInputs);
    // Raised on every frame, so a window brought forward earlier does not stay above the hint.
    ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
    overlay_hint_contents(hint);
    ImGui::End();
    // The counts must match the three style variables and two colours pushed above, or ImGui's
    // style stacks go out of balance.
    ImGui::PopStyleVar(3);
    ImGui::PopStyleColor(2);
}

void viewport_ui(ViewportInputs& in) {
    AppState& state = *in.state;
    const ScreenRect window = window_screen_rect();
    paint_box_overlay(in, window);
    if (in.tool_hint) paint_tool_hint(*in.tool_hint);

    const float offset = legend_offset(state.show_panels);
    // Reset on every frame, so that no speed, and with it no legend, is carried over once the flow
    // is gone.
    in.legend = LegendInfo{offset, std::nullopt};
    const bool model_loaded = state.scene_source && state.scene_source->mesh;
    if (in.camera && model_loaded) in.axis_marks = paint_axis_marks(in.camera->yaw, in.camera->pitch, offset);

    const bool flow_shown = in.batch != nullptr;
    if (flow_shown) {
        const double speed = legend_speed_kmh(state, in.shown_wind_kmh);
        in.legend.speed_kmh = speed;
        const float scale = state.view_renderer ? state.view_renderer->pressure_scale : 1.0f;
        // A true answer steps the palette after this legend has been painted, so the legend shows
        // the new choice from its next painting.
        if (overlay_legend(state.settings, speed, offset, scale)) step_legend_palette(state.settings);
    }

    const Settings& s = state.settings;
    // A pending import hides the slice tools, as it does the nozzle gizmo.
    const bool slice_tools = s.view_mode == "slice" && !state.pending_import && in.camera && in.domain && in.view_proj;
    // The outline stands in for the slice while no flow is shown; the arrow appears in both cases.
    if (slice_tools && !flow_shown) paint_section_outline(*in.domain, *in.view_proj, s.plane.value(), s.position);
    if (slice_tools) paint_slice_arrow(state.settings, *in.domain, *in.view_proj, *in.camera);
    if (shows_nozzle_gizmo(state) && in.view_proj && in.domain)
        paint_nozzle_gizmo(state.settings, *in.domain, *in.view_proj);

    paint_wheels(in);
    top_bar(state, in.escape_presses);
    in.import_answer = import_dialog_modal(state, in.escape_presses);
    paint_splash(state, splash_clock(), std::chrono::steady_clock::now());
}

}  // namespace kestrum
