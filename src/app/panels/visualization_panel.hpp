#pragma once
// The right-hand column "Visualization": what the 3D view shows and how (display mode,
// colouring, camera and the chosen mode's options) above the forces area. It edits the
// view settings in place and leaves two requests for the view: re-fit the camera and trace
// the streamlines again.
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "app/shell/app_state.hpp"

namespace kestrum {

// The column's width in points.
inline constexpr float kVisualizationWidth = 286.0f;

// The heights of a drawing area H high (points): d = max(H − 235, 120) for the whole column
// below its header, e = max(d − 245, 35) at most for the options.
struct VisualizationHeights {
    float column = 0.0f;   // d
    float options = 0.0f;  // e
};
VisualizationHeights visualization_heights(float drawing_height);

// The forces area's largest height once the options took `options_used`: max(d − h − 8, 60).
float forces_area_height(float column, float options_used);

// The drawing area's height with its top and bottom edges rounded to 1/32 point.
float rounded_drawing_height(float top, float bottom);

// ---- the rows ----

// Pressure colouring: the surface-pressure view, or the slice coloured by Cp.
bool pressure_colouring(const Settings& settings);

// "Position · {:.1} D".
std::string position_label(double position);

// The slice position slider's range: the one the view keeps for the grid, else 0.1 to 5.9.
std::pair<double, double> slice_slider_range(const AppState& state);

// "Camera: orthographic" or "Camera: perspective 50 mm".
std::string_view camera_button_label(bool orthographic);
// Its text where the full one does not fit the cell: "Perspective 50 mm" or "Orthographic".
std::string_view camera_button_short_label(bool orthographic);

// The camera button's text and font scale for `available` points of text (the cell less the
// button's padding), given the full text's width at the full font size: the full text, in a
// font narrowed to at most 70 % (the smallest panel text for the body size) where that makes
// it fit, else the short one.
struct CameraButtonText {
    std::string_view label;
    float font_scale = 1.0f;
};
inline constexpr float kNarrowestCameraFont = 0.7f;
CameraButtonText camera_button_text(bool orthographic, float full_width, float available);

// The upper part: display grid, "Color map" row, camera row and the mode's options; then
// the frame's reset and recompute requests.
void visualization_panel(AppState& state);

// The whole column: header, the options in a scroll area at most e high, a separator and
// the forces area.
void visualization_section(AppState& state);

}  // namespace kestrum
