#pragma once
// What the GUI shows over the 3D view, built once a frame by viewport_ui: the tunnel and level
// boxes, the axis marks and the colour legend, the slice outline, the wheel outlines and the
// window-level panels; with how those overlays take a point of the 3D view or of the tunnel
// grid to the screen.
#include <imgui.h>

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/panels/import_dialog.hpp"
#include "app/shell/settings.hpp"
#include "app/view/camera.hpp"
#include "app/view/view_domain.hpp"

namespace kestrum {

struct AppState;
struct ViewsCopy;

// A wheel in view space, as the frame prepares it for the wheel outlines.
struct WheelInView {
    std::array<double, 3> centre{};
    std::array<double, 3> axis{};  // unit length
    double radius = 0.0;
    double half_width = 0.0;
    bool rotates = false;  // turns with the moving ground
    friend bool operator==(const WheelInView&, const WheelInView&) = default;
};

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

// ---- the tunnel grid on the screen ----

using GridPoint = std::array<double, 3>;  // coarse cells: x along the flow, y up, z across

// The view-space point of a grid point: (p − origin) × scale, per axis in double precision.
Vec3f grid_to_view(const ViewDomain& domain, const GridPoint& p);

// The screen point of a grid point, only when it lies in front of the camera and between the
// near and far planes (0 ≤ z ≤ w).
std::optional<ImVec2> project_grid_point(const Mat4& view_proj, const ViewDomain& domain, const ScreenRect& rect,
                                         const GridPoint& p);

// The 12 edges of the grid box [min, max] cut to the view volume, as screen segments; edges
// wholly outside it are left out.
std::vector<std::array<ImVec2, 2>> projected_box_segments(const Mat4& view_proj, const ViewDomain& domain,
                                                          const ScreenRect& rect, const GridPoint& min,
                                                          const GridPoint& max);

// The box's edges as lines 1.25 points wide.
void paint_projected_box(ImDrawList& list, const Mat4& view_proj, const ViewDomain& domain, const ScreenRect& rect,
                         const GridPoint& min, const GridPoint& max, ImU32 colour);

// A box of the overlay in grid coordinates with its colour.
struct GridBox {
    GridPoint min{};
    GridPoint max{};
    ImU32 colour = 0;
    friend bool operator==(const GridBox&, const GridBox&) = default;
};

// The tunnel box (with `show_domain`) and the refinement level boxes (with `show_refinement`):
// mirrored at z = 0 when the run uses the symmetry plane, a level box touching the plane as one
// box over both halves.
std::vector<GridBox> overlay_boxes(const ViewDomain& domain, bool show_domain, bool show_refinement);

// ---- the GUI over the view ----

// Where the legend was painted and with which speed, for the video overlay of the same frame.
struct LegendInfo {
    float offset = 0.0f;                // points from the window's right edge (negative)
    std::optional<double> speed_kmh{};  // none: no legend shown
};

// What the frame hands to the viewport for one GUI run, and the slots it takes back.
struct ViewportInputs {
    AppState* state = nullptr;
    std::optional<Mat4> view_proj{};    // none while the window has no size
    const ViewDomain* domain = nullptr;  // none without a model
    const ViewsCopy* batch = nullptr;    // the published batch: a flow is on display
    std::optional<Camera> camera{};
    std::optional<double> shown_wind_kmh{};
    const std::vector<WheelInView>* wheels = nullptr;
    int escape_presses = 0;  // handed on to the top bar
    std::optional<std::string> tool_hint{};  // the move and scale tool's line while it is active
    // Outputs.
    LegendInfo legend{};
    std::optional<CameraAngles> axis_marks{};  // a direction chosen on the axis marks
    std::optional<ImportAnswer> import_answer{};  // the import dialog's answer of this frame
};

// The legend's horizontal offset: 352 points from the right edge while the side panels show,
// 12 while they are hidden.
float legend_offset(bool show_panels);

// The wind speed the legend shows: the shown run's, else the live speed target, else the
// `speed` setting in km/h.
double legend_speed_kmh(const AppState& state, const std::optional<double>& shown_wind_kmh);

// The value after `current` in an option table, wrapping; a value not in the table counts as
// the first entry.
std::string_view next_option_value(std::span<const SettingOption> options, std::string_view current);

// Steps the palette a legend click asks for: `pressure_scale` while the pressure legend shows,
// else `color_map`.
void step_legend_palette(Settings& settings);

// The overlay of a recorded video frame: the axis marks (when the camera's angles are given and
// a model is loaded) and, when the viewport showed it in that frame, the legend, both with the
// values the viewport used; their clicks are ignored.
void video_overlay_pass(const Settings& settings, const LegendInfo& legend, const std::optional<CameraAngles>& camera,
                        bool model_loaded, float pressure_scale);

// Whether the smoke nozzle's gizmo shows: in the smoke and streamline views, with the side
// panels shown and no import dialog waiting.
bool shows_nozzle_gizmo(const AppState& state);

// The move and scale tool's hint line at the top centre of the window, 14 points down.
void paint_tool_hint(std::string_view hint);

// Builds this frame's GUI over the view, in order: the boxes, the tool's hint line, the axis
// marks, the legend, the slice outline, the wheel outlines, the top bar with its panels, the
// modal import dialog and the start-up splash.
void viewport_ui(ViewportInputs& inputs);

}  // namespace kestrum
