#pragma once
// The "Model & tunnel" section of the left side panel, in which the user sets up a run: the
// solver, the wind speed with its unit and the live slider, the refinement, the stop rule,
// the refined region, the model's axes, the estimates, the tunnel domain and ground with the
// wheels, and the summary of the setup. It writes the settings the user changes in the
// frame they change; whether a run takes them is decided by the tick.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kestrum {

struct AppState;

// Whether the refinement level `level` (its option text) may be chosen for a model of
// `length_mm` with a smallest cell of `smallest_cell_mm`: the coarse grid must then have 6
// to 256 cells across the model. Every level is allowed while either length is not above 0.
bool refinement_level_allowed(double length_mm, double smallest_cell_mm, std::string_view level);

// The label of a solver mode value: "Fast", "Mid", "Precise", or the text itself.
std::string_view solver_mode_label(std::string_view mode);

// "{} is still running · click Apply to switch" while a run of another mode exists.
std::optional<std::string> running_mode_note(const std::optional<std::string>& running, std::string_view chosen);

// The two axes name the same axis, whatever their signs.
bool same_axis(std::string_view up, std::string_view front);

inline constexpr std::string_view kSameAxisWarning =
    "\u26a0 Up axis and Front faces use the same axis: choose two different axes.";

// The live slider's range in km/h: the running solver's, else 30 to 330.
std::pair<double, double> live_slider_range(const std::optional<std::pair<double, double>>& live_range);

// A range end of the live slider in `speed_unit`: the number of km/h divided by the unit's
// factor, with one decimal for m/s and none otherwise, and the unit's label.
std::string live_range_end_text(double kmh, std::string_view speed_unit);

// The stop value of the "At step" rule: a whole number of at least 1.
double whole_stop_steps(double stop_n);

// The height of the section's scroll area for a drawing area `window_height` high.
float panel_scroll_height(float window_height);

// The least width of the panel, in points.
inline constexpr float kModelTunnelPanelWidth = 286.0f;

// Draws the section inside the current window (the left side panel).
void model_tunnel_panel(AppState& state);

}  // namespace kestrum
