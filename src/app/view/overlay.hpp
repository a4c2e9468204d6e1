#pragma once
// The 2D overlays that explain the 3D view, painted with the GUI's painter over the rendered
// view: the orientation marks (a click turns the camera), the outline of the slice plane,
// the wheel outlines and the colour legend with its captions. Each painter has a pure part
// that computes its shapes and texts, and the part that paints them in the current GUI frame.
#include <imgui.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/settings.hpp"
#include "app/view/camera.hpp"
#include "app/view/view_domain.hpp"
#include "app/view/viewport.hpp"

namespace kestrum {

// A colour given as the GUI's stored bytes with alpha premultiplied, turned into the
// toolkit's straight alpha (each channel × 255 / alpha, rounded); alpha 0 gives nothing.
ImU32 straight_colour(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a);

// Text of the panels' font at `size` points anchored by a point of its box: (0, 0) top left,
// (1, 0) top right, (1, 0.5) right centre, (0.5, 0.5) centre.
void anchored_text(ImDrawList& list, int size, ImVec2 anchor, ImVec2 align, ImU32 colour, std::string_view text);

// ---- orientation marks ----

// One tip of the marks: the mark's label, the side (+1 the axis, −1 its opposite), the
// direction d in view space, the tip's screen point and its depth F · d.
struct AxisTip {
    char label = 'X';
    int sign = 1;
    Vec3f direction{};
    ImVec2 tip{};
    float depth = 0.0f;
    ImU32 colour = 0;
};

// The six tips around the marks' centre for a camera yaw and pitch, sorted by ascending depth
// (the IEEE total order of the single-precision depth, equal depths in table order): the
// tips that point towards the viewer first.
std::array<AxisTip, 6> axis_mark_tips(ImVec2 centre, float yaw, float pitch);

// The camera angles that look along −d, from the side of the mark with direction d; the
// pitch is kept within ±1.553 and a nearly vertical d keeps `yaw`.
CameraAngles angles_facing_mark(const Vec3f& d, float yaw);

// The marks' area: right edge at the window's right + x − 40, top 10 below the window's top,
// 116 × 116 points; its centre.
ImVec2 axis_marks_centre(const ScreenRect& window, float x_offset);

// Paints the marks for the camera's yaw and pitch with the legend's horizontal offset
// (negative: from the right edge); the angles of a clicked mark, none without a click.
std::optional<CameraAngles> paint_axis_marks(float yaw, float pitch, float x_offset);

// ---- section outline ----

// The screen point of one corner of the outline; a corner behind the camera sets `failed`.
std::optional<ImVec2> project_slice_point(bool& failed, const Mat4& view_proj, const ScreenRect& rect,
                                          const Vec3f& corner);

// The slice plane's five outline points inside the tunnel box (the first repeated last), in
// view space: the plane's normal axis from `plane` ("1" y, "2" x, any other z), at `position`
// reference lengths.
std::array<Vec3f, 5> section_outline_corners(const ViewDomain& domain, std::string_view plane, double position);

// The five corners projected; none when any lies behind the camera.
std::optional<std::array<ImVec2, 5>> section_outline_points(const ViewDomain& domain, const Mat4& view_proj,
                                                            std::string_view plane, double position,
                                                            const ScreenRect& rect);

// Paints the outline (a faint fill and a line around it) behind every window.
void paint_section_outline(const ViewDomain& domain, const Mat4& view_proj, std::string_view plane, double position);

// ---- slice arrow ----

// The arrow standing on the slice plane, pointing to the camera's side of it: its base on the
// screen, the unclamped screen vector d to its tip (0.75 reference lengths along the plane's
// normal) and the side (+1 along the normal axis, −1 against it).
struct SliceArrow {
    ImVec2 base{};
    ImVec2 d{};
    int sign = 1;
};

// The arrow, anchored where the central view ray meets the plane (at the orbit target when the
// camera looks almost along the plane), kept within the tunnel; none when the base or the tip
// is behind the camera or the arrow is shorter than 5 points on the screen.
std::optional<SliceArrow> slice_arrow_geometry(const ViewDomain& domain, const Mat4& view_proj, const ScreenRect& rect,
                                               const Camera& camera, std::string_view plane, double position);

// The plane position after the arrow was dragged by `delta` points: a drag by the arrow's full
// projected length moves the plane 0.75 reference lengths.
double slice_position_dragged(double position, const SliceArrow& arrow, ImVec2 delta);

// The drawn tip: the arrow kept 30 … 70 points long on the screen.
ImVec2 slice_arrow_tip(const SliceArrow& arrow);

// Paints the arrow with its drag handle; a drag moves `position`.
void paint_slice_arrow(Settings& settings, const ViewDomain& domain, const Mat4& view_proj, const Camera& camera);

// ---- wheel outlines ----

// The outline colour of wheel i of the list.
ImU32 wheel_colour(std::size_t index);
// A wheel that does not rotate: translucent grey.
ImU32 still_wheel_colour();

// A line through screen points: a face circle (49 points) or an axle (2 points).
struct WheelStroke {
    std::size_t wheel = 0;  // index in the list
    std::vector<ImVec2> points;
    ImU32 colour = 0;
    bool dashed = false;  // dash 4, gap 4
};

// The strokes of the wheels' outlines in painting order. With `skip_negative_z`, wheels whose
// centre lies at z < 0 are passed over (they still count for the colours). A face with a rim
// point behind the camera is left out; a face whose first rim point is behind it ends the
// outlines of that wheel and of all wheels after it.
std::vector<WheelStroke> wheel_outline_strokes(const Mat4& view_proj, const ScreenRect& rect,
                                               std::span<const WheelInView> wheels, bool skip_negative_z);

// The dashes along a polyline (dash and gap in points, the pattern running on across its
// corners), as segment pairs.
std::vector<std::array<ImVec2, 2>> dashed_segments(std::span<const ImVec2> points, float dash, float gap);

// Paints the outlines, 2 points wide, behind every window.
void paint_wheel_outlines(const Mat4& view_proj, std::span<const WheelInView> wheels, bool skip_negative_z);

// ---- colour legend ----

// The option values the legend reads, as their texts.
struct LegendSettings {
    std::string_view view_mode;
    std::string_view color;
    std::string_view color_map;
    std::string_view pressure_scale;
};
LegendSettings legend_settings_of(const Settings& settings);

// Whether the legend shows pressure: the surface-pressure view, or the slice coloured by Cp.
bool shows_pressure_legend(const LegendSettings& settings);

// The label of an option value: a one-character value of the table gives its label, any other
// value the fall-back ("kestrum" for colour maps, the first palette for pressure).
std::string_view legend_option_label(std::string_view value, bool pressure);

// The index the colours are chosen by: the value as an unsigned 32-bit decimal (an optional
// leading "+", then digits only); otherwise 5 for colour maps and 0 for palettes.
std::uint32_t legend_colour_index(std::string_view value, bool pressure);

struct LegendTick {
    float value = 0.0f;  // on the bar's scale
    std::string label;
};

struct LegendContent {
    bool pressure = false;
    std::string caption_title;  // line 1
    std::string caption_speed;  // line 2
    float top = 0.0f;           // value at the bar's top
    float span = 0.0f;          // values over the bar's height
    std::array<std::array<std::uint8_t, 3>, 48> segments{};  // top to bottom
    std::vector<LegendTick> ticks;
};

inline constexpr int kLegendSegments = 48;

// What the legend shows for the options, the free-stream speed U in km/h and the pressure
// colour scale P.
LegendContent legend_content(const LegendSettings& settings, double speed_kmh, float pressure_scale);

// The legend's two areas: the box (210 × 220) and the click zone over the colour bar
// (14 × 174), their top-right corners at (R + x, T + 128) and (R + x, T + 168).
struct LegendLayout {
    ScreenRect box;
    ScreenRect bar;
};
LegendLayout legend_layout(const ScreenRect& window, float x_offset);

// Paints the legend and its captions at the top right; true when the colour bar was clicked
// with the primary button in this frame. Clicks elsewhere in the box pass through to the view.
bool overlay_legend(const Settings& settings, double speed_kmh, float x_offset, float pressure_scale);

}  // namespace kestrum
